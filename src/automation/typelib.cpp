// ITypeLib and ITypeInfo over a compiled-in library description, and the
// Invoke engine: member lookup by DISPID and call kind, argument count and
// named-argument rules, coercion of each argument to its declared type, the
// call through the function table, and the failing member's error
// information turned into DISP_E_EXCEPTION.
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "automation_internal.h"
#include "kvx/automation/typelib.h"

using namespace kvx::automation;
using namespace kvx::automation::detail;

namespace {

// Uses ICU's default case folding, so names match regardless of case, for non-ASCII letters as
// well. Both strings must end in a null.
bool SameNameNoCase(const OLECHAR* a, const OLECHAR* b) {
    return u_strcasecmp(reinterpret_cast<const UChar*>(a), reinterpret_cast<const UChar*>(b), U_FOLD_CASE_DEFAULT) == 0;
}

class TypeLib;

// One type of the library. Dispatch interfaces get function descriptions, while enums and records
// get variable descriptions. All are built once in Resolve and handed out as pointers into this
// object, so the matching Release calls do nothing.
class TypeInfo final : public ITypeInfo {
public:
    // A dispatch member with its parameter descriptions prepared for Invoke;
    // funcdesc.lprgelemdescParam points into elements.
    struct Member {
        const MemberDescription* description;
        FUNCDESC funcdesc;
        std::vector<ELEMDESC> elements;
        std::vector<VARTYPE> coerce;    // per parameter: the type the argument is changed to
        std::vector<const IID*> iids;   // per parameter: the interface asked for, or null
        int inCount;                    // parameters the caller passes (all but the result)
        int retval;                     // index of the result parameter, or -1
    };

    // The tables stay empty until Resolve fills them.
    TypeInfo(TypeLib& lib, UINT index, const TypeDescription& type) : lib_(lib), index_(index), type_(type) {}
    void Resolve(const LibraryDescription& library);

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return QueryOne<ITypeInfo>(this, riid, IID_ITypeInfo, ppv);
    }
    // The type info has no count of its own, because AddRef and Release go to the library. A type
    // info therefore lives as long as its library.
    ULONG AddRef() override;
    ULONG Release() override;

    // Points at attr_, which stays valid while the library lives, so ReleaseTypeAttr has nothing
    // to free.
    HRESULT GetTypeAttr(TYPEATTR** out) override {
        if (!out) return E_INVALIDARG;
        *out = &attr_;
        return S_OK;
    }
    void ReleaseTypeAttr(TYPEATTR*) override {}
    HRESULT GetFuncDesc(UINT index, FUNCDESC** out) override {
        if (!out) return E_INVALIDARG;
        if (index >= members_.size()) return TYPE_E_ELEMENTNOTFOUND;
        *out = &members_[index].funcdesc;
        return S_OK;
    }
    void ReleaseFuncDesc(FUNCDESC*) override {}
    HRESULT GetVarDesc(UINT index, VARDESC** out) override {
        if (!out) return E_INVALIDARG;
        if (index >= vars_.size()) return TYPE_E_ELEMENTNOTFOUND;
        *out = &vars_[index];
        return S_OK;
    }
    void ReleaseVarDesc(VARDESC*) override {}
    HRESULT GetNames(MEMBERID memid, BSTR* names, UINT max, UINT* count) override;
    HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override;
    HRESULT Invoke(PVOID instance, MEMBERID memid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excepinfo, UINT* argErr) override;
    HRESULT GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* context, BSTR* file) override;
    HRESULT GetRefTypeInfo(HREFTYPE href, ITypeInfo** out) override;
    HRESULT GetContainingTypeLib(ITypeLib** lib, UINT* index) override;

    const TypeDescription& Type() const { return type_; }

private:
    const Member* Find(MEMBERID memid, WORD flags) const;

    TypeLib& lib_;
    UINT index_;
    // Descriptions are held by reference, so a library description must outlive every library made
    // from it.
    const TypeDescription& type_;
    TYPEATTR attr_{};
    std::vector<Member> members_;
    std::vector<VARDESC> vars_;
    // Holds the enum constants that vars_ point at through lpvarValue. It is sized once in
    // Resolve, so those pointers stay valid.
    std::vector<VARIANT> values_;
};

// The library and its type descriptions share one count, which starts at 0.
class TypeLib final : public ComObject<TypeLib, ITypeLib, IID_ITypeLib> {
public:
    // Creates one type info per described type in order, so a type's index is its HREFTYPE.
    explicit TypeLib(const LibraryDescription& description) : ComObject(0), description_(description) {
        for (size_t i = 0; i < description.types.size(); ++i)
            infos_.push_back(std::make_unique<TypeInfo>(*this, UINT(i), description.types[i]));
        for (auto& info : infos_) info->Resolve(description);
        attr_.guid = description.guid;
        attr_.lcid = description.lcid;
        attr_.syskind = SYS_WIN64;
        attr_.wMajorVerNum = description.major;
        attr_.wMinorVerNum = description.minor;
    }

    UINT GetTypeInfoCount() override { return UINT(infos_.size()); }
    HRESULT GetTypeInfo(UINT index, ITypeInfo** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        if (index >= infos_.size()) return TYPE_E_ELEMENTNOTFOUND;
        *out = infos_[index].get();
        // The type info shares the library's count, so the library gains the reference.
        AddRef();
        return S_OK;
    }
    HRESULT GetTypeInfoType(UINT index, TYPEKIND* kind) override {
        if (!kind) return E_INVALIDARG;
        if (index >= infos_.size()) return TYPE_E_ELEMENTNOTFOUND;
        *kind = description_.types[index].kind;
        return S_OK;
    }
    HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        for (size_t i = 0; i < infos_.size(); ++i)
            if (!(guid == GUID_NULL) && description_.types[i].guid == guid) return GetTypeInfo(UINT(i), out);
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT GetLibAttr(TLIBATTR** out) override {
        if (!out) return E_INVALIDARG;
        *out = &attr_;
        return S_OK;
    }
    void ReleaseTLibAttr(TLIBATTR*) override {}
    HRESULT GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* context, BSTR* file) override {
        // Index -1 names the library itself; the other texts are always empty.
        if (index < -1 || index >= INT(infos_.size())) return TYPE_E_ELEMENTNOTFOUND;
        if (name) *name = SysAllocString(index == -1 ? description_.name : description_.types[index].name);
        if (doc) *doc = nullptr;
        if (context) *context = 0;
        if (file) *file = nullptr;
        return S_OK;
    }

    const LibraryDescription& Description() const { return description_; }

private:
    friend ComObject;
    ~TypeLib() = default;
    const LibraryDescription& description_;
    std::vector<std::unique_ptr<TypeInfo>> infos_;
    TLIBATTR attr_{};
};

ULONG TypeInfo::AddRef() { return lib_.AddRef(); }
ULONG TypeInfo::Release() { return lib_.Release(); }

// Builds the attributes and member tables from the description. Dispatch members take vtable slots
// after the 7 that IUnknown and IDispatch use.
void TypeInfo::Resolve(const LibraryDescription& library) {
    attr_.guid = type_.guid;
    attr_.lcid = library.lcid;
    attr_.typekind = type_.kind;
    attr_.wMajorVerNum = library.major;
    attr_.wMinorVerNum = library.minor;
    // Finds a type by exact name and returns HREFTYPE(-1) for none, which makes library.types.at
    // throw std::out_of_range below.
    auto refOf = [&](const OLECHAR* name) -> HREFTYPE {
        for (size_t i = 0; i < library.types.size(); ++i)
            if (std::u16string_view(library.types[i].name) == name) return HREFTYPE(i);
        return HREFTYPE(-1);
    };
    if (type_.kind == TKIND_DISPATCH) {
        attr_.cbSizeInstance = sizeof(void*);
        attr_.cbAlignment = alignof(void*);
        attr_.cImplTypes = 1;
        attr_.wTypeFlags = TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
        attr_.cFuncs = WORD(type_.members.size());
        // With 3 members on a 64-bit build, this is (7 + 3) * 8 = 80 bytes.
        attr_.cbSizeVft = WORD((7 + type_.members.size()) * sizeof(void*));
        members_.reserve(type_.members.size());
        for (size_t f = 0; f < type_.members.size(); ++f) {
            const MemberDescription& m = type_.members[f];
            Member r{&m, {}, {}, {}, {}, 0, -1};
            for (size_t p = 0; p < m.params.size(); ++p) {
                const ParamDescription& pd = m.params[p];
                ELEMDESC e{{pd.vt, 0}, {pd.flags}};
                VARTYPE coerce = pd.vt;
                const IID* iid = nullptr;
                if (pd.vt == VT_USERDEFINED) {
                    e.tdesc.hreftype = refOf(pd.typeName);
                    const TypeDescription& target = library.types.at(e.tdesc.hreftype);
                    // Enum arguments travel as 4-byte integers. Other user types travel as an
                    // interface, queried in Invoke by the target type's GUID.
                    if (target.kind == TKIND_ENUM) {
                        coerce = VT_I4;
                    } else {
                        coerce = VT_DISPATCH;
                        iid = &target.guid;
                    }
                }
                // The caller does not pass the result parameter. Example: Item(index, [retval]
                // value) gives inCount 1 and retval 1.
                if (pd.flags & PARAMFLAG_FRETVAL) r.retval = int(p);
                else ++r.inCount;
                r.elements.push_back(e);
                r.coerce.push_back(coerce);
                r.iids.push_back(iid);
            }
            r.funcdesc.memid = m.id;
            r.funcdesc.funckind = FUNC_PUREVIRTUAL;
            r.funcdesc.invkind = m.kind;
            r.funcdesc.cParams = SHORT(m.params.size());
            // Member 0 sits at slot 7, offset 56 on a 64-bit build.
            r.funcdesc.oVft = SHORT((7 + f) * sizeof(void*));
            r.funcdesc.elemdescFunc.tdesc.vt = VT_HRESULT;
            members_.push_back(std::move(r));
        }
        // Set after members_ is complete, pointing at each member's stored elements.
        for (Member& r : members_) r.funcdesc.lprgelemdescParam = r.elements.data();
    } else if (type_.kind == TKIND_ENUM) {
        attr_.cbSizeInstance = 4;
        attr_.cbAlignment = 4;
        attr_.cVars = WORD(type_.values.size());
        // Sized before any address is taken and never resized afterward.
        values_.resize(type_.values.size());
        for (size_t i = 0; i < type_.values.size(); ++i) {
            VariantInit(&values_[i]);
            values_[i].vt = VT_I4;
            values_[i].lVal = type_.values[i].value;
        }
        // Variable DISPIDs are 0x40000000 plus their index, the same scheme records use.
        for (size_t i = 0; i < type_.values.size(); ++i)
            vars_.push_back(VARDESC{MEMBERID(0x40000000 + i), VAR_CONST, 0, &values_[i], {{VT_I4, 0}, {0}}});
    } else {
        attr_.cbSizeInstance = type_.size;
        attr_.cbAlignment = type_.alignment;
        attr_.cVars = WORD(type_.fields.size());
        for (size_t i = 0; i < type_.fields.size(); ++i) {
            const FieldDescription& fd = type_.fields[i];
            // Record fields carry their byte offset in oInst, which GetRecordInfoFromTypeInfo
            // reads.
            vars_.push_back(VARDESC{MEMBERID(0x40000000 + i), VAR_PERINSTANCE, fd.offset, nullptr, {{fd.vt, 0}, {0}}});
        }
    }
}

// Functions come first: the member name, then the parameter names except the result, up to max.
// Where get and put share a DISPID, the first one listed answers. Example: Item(index, [retval]
// value) with max 3 gives Item and index, count 2. A variable gives one name.
HRESULT TypeInfo::GetNames(MEMBERID memid, BSTR* names, UINT max, UINT* count) {
    if (!names || !count) return E_INVALIDARG;
    *count = 0;
    for (const Member& m : members_) {
        if (m.description->id != memid) continue;
        if (max > 0) names[(*count)++] = SysAllocString(m.description->name);
        for (size_t p = 0; p < m.description->params.size() && *count < max; ++p)
            if (int(p) != m.retval) names[(*count)++] = SysAllocString(m.description->params[p].name);
        return S_OK;
    }
    for (size_t i = 0; i < vars_.size(); ++i) {
        if (vars_[i].memid != memid) continue;
        const OLECHAR* name = type_.kind == TKIND_ENUM ? type_.values[i].name : type_.fields[i].name;
        if (max > 0) names[(*count)++] = SysAllocString(name);
        return S_OK;
    }
    return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT TypeInfo::GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) {
    if (!names || !ids || count == 0) return E_INVALIDARG;
    // Every slot starts unknown, so a partial failure still shows which names matched.
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    const Member* found = nullptr;
    for (const Member& m : members_)
        if (names[0] && SameNameNoCase(m.description->name, names[0])) {
            // A property's put and get share the DISPID; the parameter
            // names are taken from the entry with the most of them.
            if (!found || m.inCount > found->inCount) found = &m;
        }
    if (!found) return DISP_E_UNKNOWNNAME;
    ids[0] = found->description->id;
    HRESULT hr = S_OK;
    // Parameter names map to their index in the declared list. A name that matches none stays
    // DISPID_UNKNOWN and makes the call return DISP_E_UNKNOWNNAME, while the other ids stay
    // filled.
    for (UINT i = 1; i < count; ++i) {
        for (size_t p = 0; p < found->description->params.size(); ++p)
            if (int(p) != found->retval && names[i] && SameNameNoCase(found->description->params[p].name, names[i]))
                ids[i] = MEMBERID(p);
        if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

const TypeInfo::Member* TypeInfo::Find(MEMBERID memid, WORD flags) const {
    // A put wins over a put by reference when both are asked for; a method
    // call may also reach a property get (clients often ask for both).
    static constexpr std::pair<WORD, INVOKEKIND> kOrder[] = {{DISPATCH_PROPERTYPUT, INVOKE_PROPERTYPUT},
                                                             {DISPATCH_PROPERTYPUTREF, INVOKE_PROPERTYPUTREF},
                                                             {DISPATCH_METHOD, INVOKE_FUNC},
                                                             {DISPATCH_PROPERTYGET, INVOKE_PROPERTYGET}};
    // Kinds are tried in kOrder, not in member order. Example: flags METHOD|PROPERTYGET on a
    // read-only property find no function and fall through to the get.
    for (auto [flag, kind] : kOrder) {
        if (!(flags & flag)) continue;
        for (const Member& m : members_)
            if (m.description->id == memid && m.description->kind == kind) return &m;
    }
    return nullptr;
}

HRESULT TypeInfo::Invoke(PVOID instance, MEMBERID memid, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* excepinfo, UINT* argErr) {
    // instance is passed straight to the member thunk.
    if (!instance || !params) return E_INVALIDARG;
    // Only dispatch types have members to call.
    if (type_.kind != TKIND_DISPATCH) return TYPE_E_WRONGTYPEKIND;
    const Member* m = Find(memid, flags);
    if (!m) return DISP_E_MEMBERNOTFOUND;
    const UINT cArgs = params->cArgs, cNamed = params->cNamedArgs;
    // Counts and arrays must agree before any element is read.
    if (cNamed > cArgs || (cArgs && !params->rgvarg) || (cNamed && !params->rgdispidNamedArgs)) return E_INVALIDARG;
    UINT scratch = 0;
    // badArg always names a writable place, so later steps assign it without checking argErr.
    UINT& badArg = argErr ? *argErr : scratch;

    const int n = m->inCount;
    const bool put = m->description->kind == INVOKE_PROPERTYPUT || m->description->kind == INVOKE_PROPERTYPUTREF;
    // Which element of rgvarg (last argument first, named ones leading)
    // feeds each declared parameter.
    std::vector<int> source(size_t(n), -1);
    if (put) {
        // A put carries exactly one named argument, DISPID_PROPERTYPUT, in rgvarg[0]. It feeds the
        // last parameter, and the others come in reverse order. Example: for n = 2 (index, value),
        // source[0] = 1 and source[1] = 0.
        if (cNamed != 1 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) return DISP_E_PARAMNOTFOUND;
        if (int(cArgs) != n) return DISP_E_BADPARAMCOUNT;
        for (int j = 0; j < n - 1; ++j) source[j] = int(cArgs) - 1 - j;
        source[n - 1] = 0;
    } else {
        // No parameter is optional, so the caller must pass every one.
        if (int(cArgs) != n) return DISP_E_BADPARAMCOUNT;
        const int positional = int(cArgs - cNamed);
        // Positional arguments sit at the end of rgvarg, last one first. Example: cArgs 3 and
        // cNamed 1 naming id 2 give source = {2, 1, 0}.
        for (int j = 0; j < positional; ++j) source[j] = int(cArgs) - 1 - j;
        for (UINT k = 0; k < cNamed; ++k) {
            DISPID id = params->rgdispidNamedArgs[k];
            // A named id must name a parameter after the positional ones, and only once. On
            // failure, badArg gets its position in the named list.
            if (id < positional || id >= n || source[id] != -1) {
                badArg = k;
                return DISP_E_PARAMNOTFOUND;
            }
            source[id] = int(k);
        }
    }

    // Arguments changed to their declared types; the member sees them in order.
    std::vector<VARIANT> args(m->elements.size() + 1);
    for (VARIANT& v : args) VariantInit(&v);
    // Only converted values are freed. VT_VARIANT parameters are shallow copies of the caller's
    // values and are left to the caller.
    std::vector<bool> owned(args.size(), false);
    auto release = [&] {
        for (size_t j = 0; j < args.size(); ++j) {
            if (!owned[j]) continue;
            // An interface argument holds the raw QueryInterface result in byref, so it is
            // released by hand.
            if (m->iids[j]) {
                if (args[j].byref) static_cast<IUnknown*>(args[j].byref)->Release();
            } else {
                VariantClear(&args[j]);
            }
        }
    };
    int in = 0;
    for (size_t p = 0; p < m->elements.size(); ++p) {
        if (int(p) == m->retval) continue;
        const VARIANT& given = params->rgvarg[source[in++]];
        VARTYPE vt = m->coerce[p];
        if (vt == VT_VARIANT) {
            args[p] = given;  // as the caller gave it
            continue;
        }
        HRESULT hr;
        if (m->iids[p]) {
            VARIANT object;
            VariantInit(&object);
            // Any object the argument holds is first taken as IUnknown, then asked for the
            // declared interface. A refusal becomes DISP_E_TYPEMISMATCH, and a null object passes
            // as a null pointer.
            hr = VariantChangeType(&object, &given, 0, VT_UNKNOWN);
            if (SUCCEEDED(hr)) {
                args[p].vt = VT_DISPATCH;
                args[p].byref = nullptr;
                if (object.punkVal && FAILED(object.punkVal->QueryInterface(*m->iids[p], &args[p].byref)))
                    hr = DISP_E_TYPEMISMATCH;
                VariantClear(&object);
            }
        } else {
            hr = VariantChangeType(&args[p], &given, 0, vt);
        }
        if (FAILED(hr)) {
            // in was already advanced, so source[in - 1] is this argument's place in rgvarg. A
            // conversion failure returns the conversion's own code, not DISP_E_EXCEPTION.
            badArg = UINT(source[in - 1]);
            release();
            return hr;
        }
        owned[p] = true;
    }

    VARIANT ret;
    VariantInit(&ret);
    if (m->retval >= 0) {
        VARTYPE vt = m->coerce[size_t(m->retval)];
        const IID* iid = m->iids[size_t(m->retval)];
        // The result is typed before the call, so the member knows what to store.
        ret.vt = iid ? VARTYPE(VT_DISPATCH) : vt;
    }
    // The member gets the arguments in declared order, and ret is passed separately, or null when
    // the member returns nothing.
    HRESULT hr = m->description->thunk(instance, args.data(), m->retval >= 0 ? &ret : nullptr);
    // Converted arguments are freed whether or not the call succeeded.
    release();
    if (FAILED(hr)) {
        VariantInit(&ret);  // a failing member hands out nothing
        if (excepinfo) {
            std::memset(excepinfo, 0, sizeof *excepinfo);
            // The member's own code goes in scode. Source, description and help come from the
            // thread's error information when there is any.
            excepinfo->scode = hr;
            IErrorInfo* info = nullptr;
            if (GetErrorInfo(0, &info) == S_OK && info) {
                info->GetSource(&excepinfo->bstrSource);
                info->GetDescription(&excepinfo->bstrDescription);
                info->GetHelpFile(&excepinfo->bstrHelpFile);
                info->GetHelpContext(&excepinfo->dwHelpContext);
                info->Release();
            }
        }
        // Every failing member is reported as DISP_E_EXCEPTION.
        return DISP_E_EXCEPTION;
    }
    // The caller takes ownership of the result; with no place to put it, it is freed.
    if (result) *result = ret;
    else VariantClear(&ret);
    // hr is the member's success code, passed through unchanged.
    return hr;
}

// MEMBERID_NIL gives the type's name, and a function DISPID gives the member's name; anything else
// is looked up among the variables. doc, context and file are always empty.
HRESULT TypeInfo::GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* context, BSTR* file) {
    const OLECHAR* text = nullptr;
    if (memid == MEMBERID_NIL) text = type_.name;
    for (const Member& m : members_)
        if (!text && m.description->id == memid) text = m.description->name;
    if (!text) {
        UINT count = 0;
        BSTR found = nullptr;
        if (FAILED(GetNames(memid, &found, 1, &count))) return TYPE_E_ELEMENTNOTFOUND;
        if (name) *name = found;
        else SysFreeString(found);
    } else if (name) {
        *name = SysAllocString(text);
    }
    if (doc) *doc = nullptr;
    if (context) *context = 0;
    if (file) *file = nullptr;
    return S_OK;
}

// HREFTYPEs are type indexes in the library, so this is just GetTypeInfo.
HRESULT TypeInfo::GetRefTypeInfo(HREFTYPE href, ITypeInfo** out) { return lib_.GetTypeInfo(href, out); }

HRESULT TypeInfo::GetContainingTypeLib(ITypeLib** lib, UINT* index) {
    if (lib) {
        *lib = &lib_;
        lib_.AddRef();
    }
    if (index) *index = index_;
    return S_OK;
}

// One library per description for the whole process, released at exit.
struct Libraries {
    std::mutex lock;
    // Keyed by the description's address. Each library keeps one reference for the process, given
    // back when the static object is destroyed at exit.
    std::map<const LibraryDescription*, TypeLib*> made;
    ~Libraries() {
        for (auto& [description, lib] : made) lib->Release();
    }
};
Libraries& AllLibraries() {
    // A function-local static, so it is built on first use.
    static Libraries libraries;
    return libraries;
}

}  // namespace

namespace kvx::automation {

HRESULT TypeLibFromDescription(const LibraryDescription& description, ITypeLib** out) {
    if (!out) return E_INVALIDARG;
    Libraries& all = AllLibraries();
    // Holding the lock across creation makes concurrent first calls share one library.
    std::lock_guard<std::mutex> guard(all.lock);
    // operator[] adds a null entry for a new description. The entry is erased again if creation
    // fails, so a later call retries.
    TypeLib*& lib = all.made[&description];
    if (!lib) {
        lib = new (std::nothrow) TypeLib(description);
        if (!lib) {
            all.made.erase(&description);
            *out = nullptr;
            return E_OUTOFMEMORY;
        }
        // Example: a new library goes from 0 to 1 here and to 2 for the caller, and each later
        // call adds one.
        lib->AddRef();  // the process's own reference
    }
    lib->AddRef();
    *out = lib;
    return S_OK;
}

}  // namespace kvx::automation

HRESULT DispGetIDsOfNames(ITypeInfo* ptinfo, LPOLESTR* rgszNames, UINT cNames, DISPID* rgdispid) {
    // A null type info is an argument error; everything else goes to the type info's
    // GetIDsOfNames.
    if (!ptinfo) return E_INVALIDARG;
    return ptinfo->GetIDsOfNames(rgszNames, cNames, rgdispid);
}

HRESULT DispInvoke(void* _this, ITypeInfo* ptinfo, DISPID dispidMember, WORD wFlags, DISPPARAMS* pparams,
                   VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr) {
    // Forwards to ITypeInfo::Invoke with the same arguments.
    if (!ptinfo) return E_INVALIDARG;
    return ptinfo->Invoke(_this, dispidMember, wFlags, pparams, pvarResult, pexcepinfo, puArgErr);
}
