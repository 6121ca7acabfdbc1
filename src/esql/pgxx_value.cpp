/*
 * Converts between the bytes a Value holds and the automation VARIANTs a program passes in and
 * reads back. Store keeps an owned copy and installs an accessor over it, and Bytes() reads
 * through that accessor, which a column value may replace with one over its statement's current
 * row. ToVariant converts by the automation type fixed from the OID at construction, while
 * FromVariant chooses by the VARIANT's own type and stores text or binary bytes. Two cases keep
 * extra state on the value: a refcursor fetches its rows when set, and an escaped bytea is
 * unescaped into a buffer the value owns.
 */
#include "esql/pgxx_value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "esql/esql_dates.h"
#include "runtime/sql_text.h"

namespace pgxx {
namespace {

using kvx::automation::BstrAssignUtf8;
using kvx::automation::BstrFromUtf8;
using kvx::automation::ToUtf16;
using kvx::automation::Utf8FromBstr;

// COM failures leave as _com_error, one of the two exception types ToVariant's callers are told to
// expect.
void Check(HRESULT hr) {
    if (FAILED(hr)) throw _com_error(hr);
}

// An optional "-" and digits; reading stops at anything else. No digit, or
// a number outside 64 bits, gives 0.
int64_t ParseSigned(std::string_view text) {
    size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) i = 1;
    // The 128-bit accumulator cannot overflow before the bound test below. The bound 2^63 is
    // allowed so that "-9223372036854775808" can reach INT64_MIN.
    unsigned __int128 magnitude = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        magnitude = magnitude * 10 + static_cast<unsigned>(text[i] - '0');
        if (magnitude > (static_cast<unsigned __int128>(1) << 63)) return 0;
    }
    if (digits == 0) return 0;
    // Example: "-12x" stops at 'x' with magnitude 12 and gives -12, and "-" alone has no digit and
    // gives 0.
    if (negative) return magnitude == (static_cast<unsigned __int128>(1) << 63)
                             ? std::numeric_limits<int64_t>::min()
                             : -static_cast<int64_t>(magnitude);
    // Positive 2^63 does not fit int64_t, so it gives 0 like any other oversized number.
    return magnitude == (static_cast<unsigned __int128>(1) << 63) ? 0 : static_cast<int64_t>(magnitude);
}

double ParseDouble(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // Only a text where strtod consumed nothing gives 0; "3.5abc" still gives 3.5.
    return end == text.c_str() ? 0.0 : value;
}

// "%f" keeps the text the server reads best, but it would turn 1e-9 into 0:
// only when it reads back as the same double, else the shortest round trip.
std::string FloatText(double value) {
    char text[512];
    std::snprintf(text, sizeof text, "%f", value);
    // Example: 1e-9 prints as "0.000000", which reads back as 0, so to_chars gives "1e-09"
    // instead. A non-finite value always goes to to_chars.
    if (std::isfinite(value) && std::strtod(text, nullptr) == value) return text;
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return ec == std::errc() ? std::string(text, end) : std::string(text);
}

// A numeric reaches a DECIMAL exactly while it fits (29 digits, scale up to
// 28); only a larger one goes through a double.
void NumericToDecimal(const std::string& text, VARIANT* out) {
    DECIMAL exact{};
    // A text that does not fit a DECIMAL makes VarDecFromStr fail, and the double path below then
    // either rounds it or throws through Check.
    if (SUCCEEDED(VarDecFromStr(ToUtf16(text).c_str(), 0, LOCALE_NOUSEROVERRIDE, &exact))) {
        out->decVal = exact;
        out->vt = VT_DECIMAL;
        return;
    }
    VARIANT real;
    VariantInit(&real);
    real.vt = VT_R8;
    real.dblVal = ParseDouble(text);
    Check(VariantChangeType(out, &real, 0, VT_DECIMAL));
}

}  // namespace

// int4 and oid share VT_I4, and the three date and time OIDs all read as the timestamp record.
VARTYPE VarTypeOfOid(Oid typeOid) {
    switch (typeOid) {
    case oid::kBool: return VT_BOOL;
    case oid::kBytea: return VT_ARRAY | VT_UI1;
    case oid::kInt8: return VT_I8;
    case oid::kInt2: return VT_I2;
    case oid::kInt4:
    case oid::kOid: return VT_I4;
    case oid::kFloat4: return VT_R4;
    case oid::kFloat8: return VT_R8;
    case oid::kDate:
    case oid::kTimestamp:
    case oid::kTimestampTz: return VT_RECORD;
    case oid::kNumeric: return VT_DECIMAL;
    case oid::kRefcursor: return VT_DISPATCH;
    default: return VT_BSTR;
    }
}

void Value::Store(std::string bytes, bool binary) {
    // The string is shared with the lambda, so the bytes outlive any copy or move of the accessor.
    // present is true even for an empty text.
    auto kept = std::make_shared<std::string>(std::move(bytes));
    stored_ = kept;
    binary_ = binary;
    assigned_ = true;
    accessor_ = [kept] { return ValueBytes{kept->data(), static_cast<int32_t>(kept->size()), true}; };
}

void Value::SetText(std::string bytes, bool binary) {
    Store(std::move(bytes), binary);
    fetched_.reset();
    // fetched_ is cleared before the fetch, so a throwing fetch leaves no rows from an earlier
    // cursor behind.
    if (varType_ == VT_DISPATCH) fetched_ = FetchCursor();
}

void Value::SetNull() {
    binary_ = false;
    assigned_ = true;
    // With no accessor, Bytes() reports not present, which reads as SQL NULL. assigned_ stays
    // true, so a NULL given on purpose differs from a value never set.
    accessor_ = nullptr;
    stored_.reset();
    fetched_.reset();
}

ValueBytes Value::UnescapeBytea() {
    ValueBytes bytes = Bytes();
    // Binary bytes are already raw, and NULL passes through as not present.
    if (!bytes.present || binary_) return bytes;
    const std::string text(bytes.data, static_cast<size_t>(bytes.length));
    size_t length = 0;
    unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text.c_str()), &length);
    if (!raw) throw Exception("Out of memory");
    // Replacing the pointer frees the previous buffer with PQfreemem. The returned pointer stays
    // valid until the next call or until the value is destroyed.
    unescaped_.reset(raw);
    return ValueBytes{reinterpret_cast<const char*>(raw), static_cast<int32_t>(length), true};
}

Result Value::FetchCursor() {
    ValueBytes bytes = Bytes();
    // Absent bytes give an empty name, which is still quoted as an identifier.
    const std::string name = bytes.present ? std::string(bytes.data, static_cast<size_t>(bytes.length)) : "";
    // The cursor name comes from the server, but it still reaches SQL as a
    // quoted identifier, never as text.
    const std::string text = "fetch all in " + QuoteSqlIdentifier(name);
    return ExecQuery(*connection_, text.c_str());
}

void Value::ToVariant(VARIANT* out) {
    // A program reading a record set field by field into one VARIANT: a
    // text takes over the block of the text it replaces when that has room.
    if (varType_ == VT_BSTR && out->vt == VT_BSTR) {
        const ValueBytes bytes = Bytes();
        if (bytes.present) {
            const std::string_view text(bytes.data ? bytes.data : "", static_cast<size_t>(bytes.length));
            out->bstrVal = BstrAssignUtf8(out->bstrVal, text);
            if (out->bstrVal) return;
            // out is left as VT_EMPTY before the throw, so no stale text pointer remains in it.
            VariantInit(out);
            throw Exception("Out of memory");
        }
    }
    VariantClear(out);
    const ValueBytes bytes = Bytes();
    if (!bytes.present) {
        out->vt = VT_NULL;
        return;
    }
    // The bytes are read where they lie; only the conversions that need a
    // terminated text of their own make one.
    const std::string_view text(bytes.data ? bytes.data : "", static_cast<size_t>(bytes.length));
    switch (varType_) {
    case VT_I2:
        out->iVal = static_cast<SHORT>(ParseSigned(text));
        out->vt = VT_I2;
        return;
    case VT_I4:  // an oid above 2^31 wraps into the signed width
        out->lVal = static_cast<LONG>(ParseSigned(text));
        out->vt = VT_I4;
        return;
    case VT_I8:
        out->llVal = ParseSigned(text);
        out->vt = VT_I8;
        return;
    case VT_R4:
        out->fltVal = static_cast<FLOAT>(ParseDouble(std::string(text)));
        out->vt = VT_R4;
        return;
    case VT_R8:
        out->dblVal = ParseDouble(std::string(text));
        out->vt = VT_R8;
        return;
    case VT_BOOL:
        // The server's text form of a boolean is "t" or "f", and anything else reads as false.
        out->boolVal = text == "t" ? VARIANT_TRUE : VARIANT_FALSE;
        out->vt = VT_BOOL;
        return;
    case VT_BSTR: {
        BSTR b = BstrFromUtf8(text);
        if (!b) throw Exception("Out of memory");
        out->bstrVal = b;
        out->vt = VT_BSTR;
        return;
    }
    case VT_DECIMAL: NumericToDecimal(std::string(text), out); return;
    case VT_RECORD: {
        // The date parser needs a terminated text, hence the copy.
        ESqlTimestamp parts = ServerTextToDateParts(std::string(text).c_str());
        IRecordInfo* info = GetESqlTimestampRecordInfo();
        void* record = nullptr;
        Check(info->RecordCreateCopy(&parts, &record));
        // The VARIANT keeps its own reference to the record info, and VariantClear releases it.
        info->AddRef();
        out->pvRecord = record;
        out->pRecInfo = info;
        out->vt = VT_RECORD;
        return;
    }
    case VT_ARRAY | VT_UI1: {
        // UnescapeBytea returns stored binary bytes as they are and unescapes text ones.
        const ValueBytes raw = UnescapeBytea();
        SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(raw.length));
        if (!array) throw Exception("Out of memory");
        void* data = nullptr;
        HRESULT hr = SafeArrayAccessData(array, &data);
        if (FAILED(hr)) {
            SafeArrayDestroy(array);
            throw _com_error(hr);
        }
        // For a zero-length array the copy is skipped.
        if (raw.length > 0) std::memcpy(data, raw.data, static_cast<size_t>(raw.length));
        SafeArrayUnaccessData(array);
        out->parray = array;
        out->vt = VT_ARRAY | VT_UI1;
        return;
    }
    // A refcursor has no VARIANT form here, and its rows are read through FetchedRows.
    case VT_DISPATCH: throw Exception("Unexpected VARTYPE");
    default: throw Exception("Unexpected value type");
    }
}

void Value::FromVariant(const VARIANT& in) {
    // The text and the binary flag are built locally and stored only at the end, so a throw in any
    // case leaves the value as it was.
    std::string text;
    bool binary = false;
    switch (in.vt) {
    case VT_EMPTY:
        SetNull();
        // An empty VARIANT counts as never given, so a routine argument takes its default.
        assigned_ = false;
        return;
    case VT_NULL: SetNull(); return;
    case VT_I2: text = std::to_string(in.iVal); break;
    case VT_I4: text = std::to_string(in.lVal); break;
    case VT_I8: text = std::to_string(in.llVal); break;
    case VT_INT: text = std::to_string(in.intVal); break;
    case VT_UI2: text = std::to_string(in.uiVal); break;
    case VT_UI4: text = std::to_string(in.ulVal); break;
    case VT_UI8: text = std::to_string(in.ullVal); break;
    case VT_UINT: text = std::to_string(in.uintVal); break;
    case VT_R4: text = FloatText(in.fltVal); break;
    case VT_R8: text = FloatText(in.dblVal); break;
    case VT_CY:
    case VT_DECIMAL: {
        VARIANT changed;
        VariantInit(&changed);
        Check(VariantChangeType(&changed, &in, 0, VT_BSTR));
        text = Utf8FromBstr(changed.bstrVal);
        VariantClear(&changed);
        break;
    }
    case VT_BSTR: text = Utf8FromBstr(in.bstrVal); break;
    // VARIANT_TRUE is all bits set, and any other nonzero value is sent as "f".
    case VT_BOOL: text = static_cast<USHORT>(in.boolVal) == 0xFFFF ? "t" : "f"; break;
    case VT_DATE: {
        ESqlTimestamp parts{};
        if (!std::isfinite(in.date)) throw Exception("Error deconstructing OADate value");
        if (!OADateToDateParts(in.date, parts)) throw Exception("Timestamp out of range");
        text = FormatTimestampText(parts);
        break;
    }
    case VT_RECORD:
        if (!in.pvRecord) throw Exception("Unexpected value type");
        text = FormatTimestampText(TimestampRecordToDateParts(in.pRecInfo, in.pvRecord)); break;
    case VT_I1:
    case VT_UI1:
        // A single byte goes out as one binary byte, not as a number in text.
        text.assign(1, static_cast<char>(in.bVal));
        binary = true;
        break;
    case VT_ARRAY | VT_I1:
    case VT_ARRAY | VT_UI1: {
        SAFEARRAY* array = in.parray;
        void* data = nullptr;
        Check(SafeArrayAccessData(array, &data));
        // For a one-dimensional array this bound gives the element count, so the bytes are copied
        // as is.
        const ULONG count = array->rgsabound[array->cDims - 1].cElements;
        text.assign(static_cast<const char*>(data), count);
        SafeArrayUnaccessData(array);
        binary = true;
        break;
    }
    default: throw Exception("Unexpected value type");
    }
    Store(std::move(text), binary);
    // Rows fetched for an earlier refcursor value are dropped.
    fetched_.reset();
}

}  // namespace pgxx
