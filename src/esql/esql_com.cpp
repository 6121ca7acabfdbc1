/*
 * Shared dispatch support for the automation shells. Each interface's type information and member
 * names load once per process, names map to DISPIDs and back, and calls go through DispInvoke with
 * a level-3 trace. Failures and caught exceptions become thread error information plus the root's
 * error. ComTypeInfo must run before the name table is read, because DispIdToName and the fast
 * lookup read cls.names without loading it.
 */
#include "esql/esql_com.h"

#include <unicode/uchar.h>

#include <exception>
#include <string>

#include "esql/esql_interface.h"
#include "esql/esql_trace.h"
#include "runtime/errors.h"
#include "runtime/trace.h"

using kvx::automation::ToUtf16;
using kvx::automation::ToUtf8;

namespace {

// Loads the type information and the member-name table once per class.
void Load(ComClassInfo& cls) {
    ITypeLib* lib = nullptr;
    // The library is compiled in: the path is not read.
    HRESULT hr = LoadTypeLib(u"kvx_pg", &lib);
    if (SUCCEEDED(hr)) {
        hr = lib->GetTypeInfoOfGuid(cls.iid, &cls.info);
        // Only the library is released; the type information keeps its reference in cls.info.
        lib->Release();
    }
    if (SUCCEEDED(hr)) {
        TYPEATTR* attr = nullptr;
        if (SUCCEEDED(cls.info->GetTypeAttr(&attr))) {
            for (UINT f = 0; f < attr->cFuncs; ++f) {
                FUNCDESC* desc = nullptr;
                // A function whose description cannot be read is skipped, so names may hold fewer
                // entries than cFuncs.
                if (FAILED(cls.info->GetFuncDesc(f, &desc))) continue;
                BSTR name = nullptr;
                UINT count = 0;
                cls.info->GetNames(desc->memid, &name, 1, &count);
                cls.names.emplace_back(desc->memid, count ? kvx::automation::Utf8FromBstr(name) : std::string());
                SysFreeString(name);
                cls.info->ReleaseFuncDesc(desc);
            }
            cls.info->ReleaseTypeAttr(attr);
        }
    }
    // call_once never reruns Load, so this outcome is fixed for the process. A failed library load
    // stays failed. A failing GetTypeAttr leaves hr successful with an empty name table, and the
    // trace then shows numbers.
    cls.loaded = hr;
}

void TraceComLine(const std::string& text) { TraceLine(3, "[COM] ", text.c_str()); }

}  // namespace

HRESULT ComTypeInfo(ComClassInfo& cls, ITypeInfo** out) {
    // If Load throws, call_once leaves the flag unset and the next caller tries again.
    std::call_once(cls.once, [&cls] { Load(cls); });
    *out = SUCCEEDED(cls.loaded) ? cls.info : nullptr;
    return cls.loaded;
}

std::string DispIdToName(ComClassInfo& cls, DISPID id) {
    for (const auto& [memid, name] : cls.names)
        if (memid == id) return name;
    // With no matching entry, DISPID 7 gives the text "7".
    return std::to_string(id);
}

HRESULT ComGetIDsOfNames(ComClassInfo& cls, LPOLESTR* names, UINT count, DISPID* ids) {
    ITypeInfo* info = nullptr;
    const HRESULT hr = ComTypeInfo(cls, &info);
    if (FAILED(hr)) return hr;
    // The fast path serves one name with an exact, case-sensitive UTF-8 match. Several names, or
    // any other spelling, fall through to DispGetIDsOfNames.
    if (count == 1 && names && names[0] && ids) {
        const std::string wanted = ToUtf8(names[0]);
        for (const auto& [memid, name] : cls.names)
            if (name == wanted) {
                ids[0] = memid;
                return S_OK;
            }
    }
    return DispGetIDsOfNames(info, names, count, ids);
}

HRESULT InvokeWithTrace(ComClassInfo& cls, void* dual, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excepinfo, UINT* argErr) {
    ITypeInfo* info = nullptr;
    HRESULT hr = ComTypeInfo(cls, &info);
    // When the type information failed, hr is that failure and the call is still traced.
    if (SUCCEEDED(hr)) hr = DispInvoke(dual, info, id, flags, params, result, excepinfo, argErr);
    if (!IsTraceLevel(3)) return hr;
    std::string line = std::string(cls.name) + "::";
    if (flags & DISPATCH_PROPERTYPUT) line += "put_";
    else if (flags & DISPATCH_PROPERTYPUTREF) line += "putref_";
    line += DispIdToName(cls, id) + " [HRESULT=" + std::to_string(hr) + "]";
    TraceComLine(line);
    if (params && params->rgvarg) {
        // Invoke passes arguments in reverse, so Param[1] is rgvarg[0], the program's last
        // argument.
        for (UINT i = 0; i < params->cArgs; ++i)
            TraceLine(3, "-> Param[", (std::to_string(i + 1) + "]: " + VariantTraceText(&params->rgvarg[i])).c_str());
    }
    if (result) TraceLine(3, "<- Retval: ", VariantTraceText(result).c_str());
    return hr;
}

HRESULT ReportComError(CESqlInterface* root, const IID& iid, HRESULT hr, const OLECHAR* text) {
    // The root's previous error is cleared first; SetError at the end records this one.
    if (root) root->ClearError();
    if (IsTraceLevel(3)) {
        std::string line = "Error(" + std::to_string(hr) + "): ";
        if (text) line += ToUtf8(text);
        TraceComLine(line);
    }
    ICreateErrorInfo* create = nullptr;
    if (SUCCEEDED(CreateErrorInfo(&create))) {
        create->SetDescription(text ? text : u"Unknown Error");
        create->SetGUID(iid);
        IErrorInfo* info = nullptr;
        // SetErrorInfo keeps its own reference, so ours is released right after.
        if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
            SetErrorInfo(0, info);
            info->Release();
        }
        create->Release();
    }
    if (root) root->SetError(hr, text);
    return hr;
}

HRESULT ReportCurrentException(CESqlInterface* root, const IID& iid) {
    try {
        // Rethrows the exception in flight, so this must run inside a catch handler; with none,
        // std::terminate is called.
        throw;
    } catch (const _com_error& error) {
        return ReportComError(root, iid, error.Error(), error.Message());
    } catch (const std::exception& error) {
        return ReportComError(root, iid, E_FAIL, ToUtf16(error.what()));
    } catch (const CDBMSException& error) {
        return ReportComError(root, iid, E_FAIL, ToUtf16(error.description));
    } catch (...) {
        // Nothing more is known of it; the text says so.
        return ReportComError(root, iid, E_FAIL, u"Unexpected exception");
    }
}

IndexKind KindOfIndex(const VARIANT& index) {
    // Only plain types count: a by-reference VT_BYREF|VT_I4, VT_I1 or VT_UI1 gives WrongType.
    switch (index.vt) {
        case VT_BSTR: return IndexKind::Name;
        case VT_I2: case VT_I4: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
            return IndexKind::Number;
        default: return IndexKind::WrongType;
    }
}

bool IndexNumber(const VARIANT& index, int64_t* number) {
    // Changed on a copy: the caller's argument stays as given.
    VARIANT changed;
    VariantInit(&changed);
    // An unsigned 3000000000 does not fit VT_I4, so the change fails and false is returned.
    if (FAILED(VariantChangeType(&changed, &index, 0, VT_I4))) return false;
    *number = changed.lVal;
    return true;
}

bool SameTextNoCase(std::u16string_view a, std::u16string_view b) {
    // Folding is per UTF-16 unit: "Name" and "NAME" match, but texts of different length never do.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (u_foldCase(a[i], U_FOLD_CASE_DEFAULT) != u_foldCase(b[i], U_FOLD_CASE_DEFAULT)) return false;
    return true;
}
