// IRecordInfo over a record entry of a type library: fixed-size records of
// scalar fields (numbers, booleans, dates, currency), read and written by
// field name.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "automation_internal.h"
#include "kvx/automation/typelib.h"

using namespace kvx::automation::detail;

namespace {

// Describes one record type to callers that hold record data as raw bytes. Every field is a scalar
// at a fixed offset, so init, copy and clear work on the whole block without per-field handling.
class RecordInfo final : public ComObject<RecordInfo, IRecordInfo, IID_IRecordInfo> {
public:
    // One record field: its name as the type library gives it, its scalar type, and its byte
    // offset in the record.
    struct Field {
        std::u16string name;
        VARTYPE vt;
        ULONG offset;
    };

    // Holds a reference on the type info for its whole life; the destructor releases it.
    RecordInfo(ITypeInfo* info, std::u16string name, GUID guid, ULONG size, std::vector<Field> fields)
        : info_(info), name_(std::move(name)), guid_(guid), size_(size), fields_(std::move(fields)) {
        info_->AddRef();
    }

    HRESULT RecordInit(PVOID pvNew) override {
        if (!pvNew) return E_INVALIDARG;
        // Zero bytes are a valid value for every field type the builder accepts.
        std::memset(pvNew, 0, size_);
        return S_OK;
    }
    HRESULT RecordClear(PVOID pvExisting) override {
        if (!pvExisting) return E_INVALIDARG;
        return S_OK;  // scalar fields own nothing
    }
    HRESULT RecordCopy(PVOID pvExisting, PVOID pvNew) override {
        if (!pvExisting || !pvNew) return E_INVALIDARG;
        // Uses memmove, so the same or overlapping buffers are allowed.
        std::memmove(pvNew, pvExisting, size_);
        return S_OK;
    }
    HRESULT GetGuid(GUID* pguid) override {
        if (!pguid) return E_INVALIDARG;
        *pguid = guid_;
        return S_OK;
    }
    HRESULT GetName(BSTR* pbstrName) override {
        if (!pbstrName) return E_INVALIDARG;
        *pbstrName = SysAllocStringLen(name_.data(), UINT(name_.size()));
        return *pbstrName ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT GetSize(ULONG* pcbSize) override {
        if (!pcbSize) return E_INVALIDARG;
        *pcbSize = size_;
        return S_OK;
    }
    HRESULT GetTypeInfo(ITypeInfo** ppTypeInfo) override {
        if (!ppTypeInfo) return E_INVALIDARG;
        *ppTypeInfo = info_;
        info_->AddRef();
        return S_OK;
    }
    HRESULT GetField(PVOID pvData, LPCOLESTR szFieldName, VARIANT* pvarField) override {
        if (!pvData || !szFieldName || !pvarField) return E_INVALIDARG;
        const Field* f = Find(szFieldName);
        if (!f) return TYPE_E_ELEMENTNOTFOUND;
        // Whatever the output variant held is freed before it is overwritten.
        HRESULT hr = VariantClear(pvarField);
        if (FAILED(hr)) return hr;
        // The scalar members of the VARIANT union share its start, so copying the field's bytes to
        // llVal fills lVal, dblVal or boolVal alike. A VT_I2 field copies 2 bytes.
        std::memcpy(&pvarField->llVal, static_cast<char*>(pvData) + f->offset, ElementSize(f->vt));
        pvarField->vt = f->vt;
        return S_OK;
    }
    HRESULT PutField(ULONG, PVOID pvData, LPCOLESTR szFieldName, VARIANT* pvarField) override {
        if (!pvData || !szFieldName || !pvarField) return E_INVALIDARG;
        const Field* f = Find(szFieldName);
        if (!f) return TYPE_E_ELEMENTNOTFOUND;
        VARIANT value;
        VariantInit(&value);
        // Converts the given value to the field's type. If the conversion fails, the record is
        // left unchanged and the conversion's error is returned.
        HRESULT hr = VariantChangeType(&value, pvarField, 0, f->vt);
        if (FAILED(hr)) return hr;
        std::memcpy(static_cast<char*>(pvData) + f->offset, &value.llVal, ElementSize(f->vt));
        return S_OK;
    }
    HRESULT GetFieldNames(ULONG* pcNames, BSTR* rgBstrNames) override {
        if (!pcNames) return E_INVALIDARG;
        // Called first without an array to learn the count, then with an array of at least that
        // many. Names past *pcNames are dropped, and the caller frees the BSTRs.
        if (!rgBstrNames) {
            *pcNames = ULONG(fields_.size());
            return S_OK;
        }
        ULONG n = std::min<ULONG>(*pcNames, ULONG(fields_.size()));
        for (ULONG i = 0; i < n; ++i)
            rgBstrNames[i] = SysAllocStringLen(fields_[i].name.data(), UINT(fields_[i].name.size()));
        *pcNames = n;
        return S_OK;
    }
    bool IsMatchingType(IRecordInfo* other) override {
        GUID g{};
        // Records match by GUID alone.
        return other && SUCCEEDED(other->GetGuid(&g)) && g == guid_;
    }
    // The block is zeroed like RecordInit and must be paired with RecordDestroy, which frees with
    // the same allocator.
    PVOID RecordCreate() override { return std::calloc(1, size_); }
    HRESULT RecordCreateCopy(PVOID pvSource, PVOID* ppvDest) override {
        if (!pvSource || !ppvDest) return E_INVALIDARG;
        *ppvDest = RecordCreate();
        if (!*ppvDest) return E_OUTOFMEMORY;
        std::memcpy(*ppvDest, pvSource, size_);
        return S_OK;
    }
    HRESULT RecordDestroy(PVOID pvRecord) override {
        std::free(pvRecord);
        return S_OK;
    }

private:
    friend ComObject;
    // Only ComObject, a friend, can destroy the object.
    ~RecordInfo() { info_->Release(); }
    // Exact, case-sensitive comparison with the field names.
    const Field* Find(LPCOLESTR name) const {
        for (const Field& f : fields_)
            if (f.name == name) return &f;
        return nullptr;
    }

    ITypeInfo* info_;
    std::u16string name_;
    GUID guid_;
    ULONG size_;
    std::vector<Field> fields_;
};

}  // namespace

// Builds a RecordInfo from a record entry with one field per variable, taking each field's type,
// offset and name.
HRESULT GetRecordInfoFromTypeInfo(ITypeInfo* pTypeInfo, IRecordInfo** ppRecInfo) {
    if (!pTypeInfo || !ppRecInfo) return E_INVALIDARG;
    *ppRecInfo = nullptr;
    TYPEATTR* attr = nullptr;
    HRESULT hr = pTypeInfo->GetTypeAttr(&attr);
    if (FAILED(hr)) return hr;
    // Copied because the pointer must not be used after ReleaseTypeAttr.
    TYPEATTR a = *attr;
    pTypeInfo->ReleaseTypeAttr(attr);
    // Only record types are accepted.
    if (a.typekind != TKIND_RECORD) return E_INVALIDARG;
    std::vector<RecordInfo::Field> fields;
    for (UINT i = 0; i < a.cVars; ++i) {
        VARDESC* var = nullptr;
        if (FAILED(hr = pTypeInfo->GetVarDesc(i, &var))) return hr;
        RecordInfo::Field f{{}, var->elemdescVar.tdesc.vt, var->oInst};
        // Kept before ReleaseVarDesc, after which var must not be read.
        MEMBERID id = var->memid;
        pTypeInfo->ReleaseVarDesc(var);
        switch (f.vt) {  // fields that own nothing
        case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_I8: case VT_UI8:
        case VT_INT: case VT_UINT: case VT_R4: case VT_R8: case VT_BOOL: case VT_DATE: case VT_CY:
            break;
        default:
            // Any field type outside this list makes the whole record unsupported. That keeps
            // RecordClear and RecordCopy correct as plain byte operations.
            return DISP_E_BADVARTYPE;
        }
        BSTR name = nullptr;
        UINT count = 0;
        // Asking for one name returns the field's own name.
        if (FAILED(hr = pTypeInfo->GetNames(id, &name, 1, &count))) return hr;
        f.name = kvx::automation::View(name);
        SysFreeString(name);
        fields.push_back(std::move(f));
    }
    BSTR name = nullptr;
    // MEMBERID_NIL asks for the record type's own name.
    pTypeInfo->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
    std::u16string recordName(kvx::automation::View(name));
    SysFreeString(name);
    // The constructor takes its own reference on pTypeInfo.
    auto* info = new (std::nothrow) RecordInfo(pTypeInfo, recordName, a.guid, a.cbSizeInstance, std::move(fields));
    if (!info) return E_OUTOFMEMORY;
    *ppRecInfo = info;
    return S_OK;
}
