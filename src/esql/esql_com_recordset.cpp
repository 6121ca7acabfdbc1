// The record-set, column-collection and column objects.
#include <optional>
#include <string>
#include <vector>

#include "esql/esql_com_objects.h"
#include "esql/esql_interface.h"

namespace {

// Turns a C++ bool into the automation form, where true is VARIANT_TRUE (all bits set) and not 1.
VARIANT_BOOL Bool(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }

// Values collected for a result, cleared unless handed on.
struct Values {
    // Each item is owned here until it is moved into the result array, so a failure part way
    // through frees every value already read.
    std::vector<VARIANT> items;
    ~Values() {
        for (VARIANT& v : items) VariantClear(&v);
    }
};

// Array data accessed for reading; released however the body ends.
struct ArrayAccess {
    SAFEARRAY* array = nullptr;
    void* data = nullptr;
    // A failed access throws from the constructor, so the destructor never unaccesses an array
    // that was not accessed.
    explicit ArrayAccess(SAFEARRAY* a) : array(a) {
        const HRESULT hr = SafeArrayAccessData(array, &data);
        if (FAILED(hr)) throw _com_error(hr);
    }
    ~ArrayAccess() { SafeArrayUnaccessData(array); }
    ArrayAccess(const ArrayAccess&) = delete;
    ArrayAccess& operator=(const ArrayAccess&) = delete;
};

// The element types a Fields array may have: strings, VARIANTs and integer types. Each VARIANT
// element is checked again item by item in GetRow.
bool IsIndexElementType(VARTYPE vt) {
    switch (vt) {
        case VT_BSTR: case VT_VARIANT: case VT_I2: case VT_I4: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8:
        case VT_INT: case VT_UINT:
            return true;
        default:
            return false;
    }
}

// The 1-based number an integer value holds, in 64 bits (an unsigned value
// stays unsigned); false for a value no column number can be.
bool ElementNumber(VARTYPE vt, const void* at, int64_t* number) {
    // Signed values are sign-extended. A negative value passes, yields a column below zero and is
    // refused by the caller's range check.
    switch (vt) {
        case VT_I2: *number = *static_cast<const int16_t*>(at); return true;
        case VT_UI2: *number = *static_cast<const uint16_t*>(at); return true;
        case VT_I4: case VT_INT: *number = *static_cast<const int32_t*>(at); return true;
        case VT_UI4: case VT_UINT: *number = *static_cast<const uint32_t*>(at); return true;
        case VT_I8: *number = *static_cast<const int64_t*>(at); return true;
        // A VT_UI8 value above INT64_MAX becomes 0 (for example 2^63 gives 0), so its column is -1
        // and it is refused like any other out-of-range number.
        case VT_UI8: {
            const uint64_t value = *static_cast<const uint64_t*>(at);
            *number = value > uint64_t(INT64_MAX) ? 0 : int64_t(value);
            return true;
        }
        default: return false;
    }
}

// Where the scalar of a VARIANT of one of the integer types lies.
const void* VariantScalar(const VARIANT& v) { return &v.llVal; }

}  // namespace

// ---- IESqlRecordSet ----

ComClassInfo& CESqlRecordSetCom::Class() {
    static ComClassInfo cls("IESqlRecordSet", IID_IESqlRecordSet);
    return cls;
}

// Releases the cached column collection once: exchange clears the pointer before Release, so a
// second FinalRelease finds nothing to release.
void CESqlRecordSetCom::FinalRelease() {
    CESqlComObject::FinalRelease();
    if (columns_) std::exchange(columns_, nullptr)->Release();
    recordSet_.reset();
}

CESqlPgRecordSet& CESqlRecordSetCom::RecordSet() const {
    // A missing record set is reported as closed, so every method that reaches the set through
    // here fails the same way.
    if (!recordSet_) throw _com_error(E_FAIL, u"RecordSet is closed");
    return *recordSet_;
}

HRESULT CESqlRecordSetCom::get_Columns(IESqlColumnCollection** ppRetval) {
    // The collection is filled with this object's root and record set, so each column object
    // shares the record set.
    return CachedCollection(columns_, &CreateESqlColumnCollectionObject, ppRetval,
                            [&](CESqlColumnCollectionCom& collection) { collection.Fill(root_, recordSet_); });
}

HRESULT CESqlRecordSetCom::Close() {
    return Call([&] { RecordSet().Close(); });
}
HRESULT CESqlRecordSetCom::MoveFirst() {
    return Call([&] { RecordSet().MoveFirst(); });
}
HRESULT CESqlRecordSetCom::MoveLast() {
    return Call([&] { RecordSet().MoveLast(); });
}
HRESULT CESqlRecordSetCom::MoveNext() {
    return Call([&] { RecordSet().MoveNext(); });
}
HRESULT CESqlRecordSetCom::MovePrevious() {
    return Call([&] { RecordSet().MovePrevious(); });
}
// Move, put_AbsolutePosition and Supports are refused with E_NOTIMPL whatever their arguments.
HRESULT CESqlRecordSetCom::Move(LONG) { return ReportSystem(E_NOTIMPL); }
HRESULT CESqlRecordSetCom::get_AbsolutePosition(LONGLONG* pValue) {
    // A null out pointer is reported as E_POINTER before the E_NOTIMPL refusal.
    return ReportSystem(pValue ? E_NOTIMPL : E_POINTER);
}
HRESULT CESqlRecordSetCom::put_AbsolutePosition(LONGLONG) { return ReportSystem(E_NOTIMPL); }
HRESULT CESqlRecordSetCom::get_EOF(VARIANT_BOOL* pValue) {
    return Guarded(pValue, [&] { *pValue = Bool(RecordSet().IsEOF()); });
}
HRESULT CESqlRecordSetCom::get_BOF(VARIANT_BOOL* pValue) {
    return Guarded(pValue, [&] { *pValue = Bool(RecordSet().IsBOF()); });
}
HRESULT CESqlRecordSetCom::get_FieldCount(LONG* pValue) {
    return Guarded(pValue, [&] { *pValue = RecordSet().GetFieldCount(); });
}
HRESULT CESqlRecordSetCom::get_RowCount(LONGLONG* pValue) {
    return Guarded(pValue, [&] { *pValue = RecordSet().GetRowCount(); });
}
HRESULT CESqlRecordSetCom::Supports(LONG, VARIANT_BOOL*) { return ReportSystem(E_NOTIMPL); }

HRESULT CESqlRecordSetCom::GetField(VARIANT Index, VARIANT* pField) {
    if (!pField) return ReportSystem(E_POINTER);
    // -1 marks "no column", so any path below that sets no column fails the range check at the
    // end.
    int64_t column = -1;
    // Refusals are kept aside rather than thrown, so they are reported after Call returns, each
    // with its own error and text.
    HRESULT refusal = S_OK;
    // The column is found before the value is read; a closed record set
    // fails here as it would in the body.
    HRESULT hr = Call([&] {
        switch (KindOfIndex(Index)) {
            case IndexKind::Name: column = RecordSet().FindColumn(Index.bstrVal); break;
            case IndexKind::Number: {
                int64_t number = 0;
                if (!IndexNumber(Index, &number)) {
                    refusal = DISP_E_BADINDEX;
                    return;
                }
                // Numbers are 1-based: Index 1 gives column 0, and Index 0 gives -1, which is
                // refused.
                column = number - 1;
                break;
            }
            case IndexKind::WrongType: refusal = E_INVALIDARG; return;
        }
        // A name that FindColumn does not match is caught by this same range check.
        if (column < 0 || column >= RecordSet().GetFieldCount()) refusal = DISP_E_BADINDEX;
    });
    if (FAILED(hr)) return hr;
    // A wrong index type gets its own message; a bad number or unknown name gets only the system
    // text for DISP_E_BADINDEX.
    if (refusal == E_INVALIDARG) return Report(E_INVALIDARG, kIndexTypeText);
    if (FAILED(refusal)) return ReportSystem(refusal);
    // By this point column lies in [0, field count), so the cast to int32_t keeps its value.
    return Call([&] { MoveResult(pField, [&](VARIANT* v) { RecordSet().GetFieldValue(int32_t(column), v); }); });
}

HRESULT CESqlRecordSetCom::GetRow(VARIANT Fields, VARIANT* pValues) {
    if (!pValues) return ReportSystem(E_POINTER);
    // An array passed by reference is read where it lies.
    SAFEARRAY* fields = nullptr;
    // With Fields empty or null, the row holds every column in order.
    if (Fields.vt != VT_EMPTY && Fields.vt != VT_NULL) {
        if (!(Fields.vt & VT_ARRAY)) return Report(E_INVALIDARG, u"Fields parameter must be an array");
        // A by-reference array whose pointer is null is left null and is refused by the next
        // check.
        fields = (Fields.vt & VT_BYREF) ? (Fields.pparray ? *Fields.pparray : nullptr) : Fields.parray;
        if (!fields || SafeArrayGetDim(fields) != 1)
            return Report(E_INVALIDARG, u"Fields array must be one dementional");
        VARTYPE vt = VT_EMPTY;
        if (FAILED(SafeArrayGetVartype(fields, &vt)) || !IsIndexElementType(vt))
            return Report(E_INVALIDARG, u"Fields array must contain either integers or strings");
    }
    return Call([&] {
        CESqlPgRecordSet& recordSet = RecordSet();
        const int64_t n = recordSet.GetFieldCount();
        // Example: with 5 columns, a missing or zero-length Fields gives k = 5 and all = true; a
        // 2-element array gives k = 2 and all = false.
        const int64_t k = fields && fields->rgsabound[0].cElements ? int64_t(fields->rgsabound[0].cElements) : n;
        const bool all = !fields || fields->rgsabound[0].cElements == 0;
        VARTYPE vt = VT_EMPTY;
        // The element type was already checked before Call, so its result is not tested again
        // here.
        if (!all) SafeArrayGetVartype(fields, &vt);
        Values values;
        values.items.reserve(size_t(k));
        {
            // The array is accessed only when items are read. This block ends, and the array is
            // unaccessed, before the result is built.
            std::optional<ArrayAccess> access;
            if (!all) access.emplace(fields);
            const auto* data = access ? static_cast<const BYTE*>(access->data) : nullptr;
            const ULONG size = access ? SafeArrayGetElemsize(fields) : 0;
            for (int64_t i = 0; i < k; ++i) {
                int64_t column = -1;
                if (all) {
                    column = i;
                } else {
                    // Elements are reached by byte offset: element i starts at i times the element
                    // size.
                    const void* at = data + size_t(i) * size;
                    int64_t number = 0;
                    if (vt == VT_BSTR) {
                        column = recordSet.FindColumn(*static_cast<const BSTR*>(at));
                    } else if (vt == VT_VARIANT) {
                        const VARIANT& item = *static_cast<const VARIANT*>(at);
                        // A VARIANT item may be a name or an integer of the types ElementNumber
                        // reads; any other type leaves column at -1.
                        if (item.vt == VT_BSTR) column = recordSet.FindColumn(item.bstrVal);
                        else if (ElementNumber(item.vt, VariantScalar(item), &number)) column = number - 1;
                    } else if (ElementNumber(vt, at, &number)) {
                        column = number - 1;
                    }
                }
                // Example: Fields [1, 4] on a 3-column row reads column 0, then fails with "Fields
                // array item #2 is incorrect".
                if (column < 0 || column >= n)
                    throw _com_error(E_INVALIDARG, u"Fields array item #" +
                                                       kvx::automation::ToUtf16(std::to_string(i + 1)) +
                                                       u" is incorrect");
                VARIANT value;
                VariantInit(&value);
                // The VARIANT is stored before it is filled, so if GetFieldValue throws, Values
                // still clears it.
                values.items.push_back(value);
                recordSet.GetFieldValue(int32_t(column), &values.items.back());
            }
        }
        // A zero-based vector; it may hold zero elements, and then its data is never accessed.
        SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, ULONG(values.items.size()));
        if (!array) throw _com_error(E_OUTOFMEMORY);
        if (!values.items.empty()) {
            void* data = nullptr;
            if (FAILED(SafeArrayAccessData(array, &data))) {
                SafeArrayDestroy(array);
                throw _com_error(E_OUTOFMEMORY);
            }
            auto* target = static_cast<VARIANT*>(data);
            for (size_t i = 0; i < values.items.size(); ++i) {
                target[i] = values.items[i];
                // The copy moves ownership into the array, and re-initialising the source keeps
                // Values from clearing what the array now holds.
                VariantInit(&values.items[i]);  // moved
            }
            SafeArrayUnaccessData(array);
        }
        // The caller's old value is cleared first. If that fails, the new array is destroyed and
        // pValues keeps its old value.
        const HRESULT hr = VariantClear(pValues);
        if (FAILED(hr)) {
            SafeArrayDestroy(array);
            throw _com_error(hr);
        }
        pValues->vt = VT_ARRAY | VT_VARIANT;
        pValues->parray = array;
    });
}

// ---- IESqlColumnCollection ----

ComClassInfo& CESqlColumnCollectionCom::Class() {
    static ComClassInfo cls("IESqlColumnCollection", IID_IESqlColumnCollection);
    return cls;
}

void CESqlColumnCollectionCom::Fill(std::shared_ptr<CESqlInterface> root, const CESqlPgRecordSetPtr& recordSet) {
    root_ = std::move(root);
    // root_ is set before this refusal, so even a failed fill keeps the root for reporting.
    if (!recordSet) throw _com_error(E_FAIL, u"RecordSet is closed");
    const int32_t count = recordSet->GetFieldCount();
    for (int32_t i = 0; i < count; ++i)
        AppendNew(&CreateESqlColumnObject, [&](CESqlColumnCom& c) { c.SetColumn(recordSet, i); });
}

// ---- IESqlColumn ----

ComClassInfo& CESqlColumnCom::Class() {
    static ComClassInfo cls("IESqlColumn", IID_IESqlColumn);
    return cls;
}

void CESqlColumnCom::FinalRelease() {
    CESqlComObject::FinalRelease();
    column_.reset();
    recordSet_.reset();
}

const CESqlColumn& CESqlColumnCom::Column() {
    // The column is looked up on first use and cached. Later calls go back to the record set only
    // while column_ is empty, and then only to fetch it.
    if (!column_) {
        if (!recordSet_) throw _com_error(E_FAIL, u"RecordSet is closed");
        column_ = recordSet_->GetColumn(index_);
    }
    return *column_;
}

HRESULT CESqlColumnCom::get_Name(BSTR* pVal) {
    return Guarded(pVal, [&] {
        const std::u16string& name = Column().Name();
        *pVal = SysAllocStringLen(name.data(), UINT(name.size()));
        // A null result counts as out of memory only when the name has characters.
        if (!*pVal && !name.empty()) throw _com_error(E_OUTOFMEMORY);
    });
}
HRESULT CESqlColumnCom::get_Type(LONG* pVal) {
    return Guarded(pVal, [&] { *pVal = Column().Type(); });
}
HRESULT CESqlColumnCom::get_Precision(LONG* pVal) {
    return Guarded(pVal, [&] { *pVal = Column().Precision(); });
}
HRESULT CESqlColumnCom::get_Scale(LONG* pVal) {
    return Guarded(pVal, [&] { *pVal = Column().Scale(); });
}
HRESULT CESqlColumnCom::get_DefinedSize(LONG* pVal) {
    return Guarded(pVal, [&] { *pVal = Column().DefinedSize(); });
}
// Always refused: E_POINTER for a null pointer, E_NOTIMPL otherwise.
HRESULT CESqlColumnCom::get_ActualSize(LONG* pVal) { return ReportSystem(pVal ? E_NOTIMPL : E_POINTER); }
