/*
 * Builds the trace text of embedded-SQL values. VariantTraceText joins a VARIANT's type name from
 * VariantTypeTraceName with the value part from VariantValueTraceText; the value part dereferences
 * VT_BYREF and renders each kind of value. ParameterTraceLine turns a pgxx::Value into a temporary
 * VARIANT and reuses that value part after the server type's name. TraceESqlParameters writes that
 * line only when trace level 0 is on.
 */
#include "esql/esql_trace.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "esql/esql_dates.h"
#include "runtime/trace.h"

namespace {

// snprintf cuts the text to 63 characters, so "%f" of a very large double such as 1e300 shows only
// its leading digits.
std::string Number(const char* format, auto value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The fraction is printed as nine digits and then trimmed of trailing zeros: 500000000 becomes
// ".5", and 0 leaves no dot at all.
std::string TimestampValue(const ESqlTimestamp& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                  t.Second);
    std::string line = std::string(", Value=") + text;
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, "%09u", static_cast<unsigned>(t.Fraction));
    std::string digits = fraction;
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    if (!digits.empty()) line += "." + digits;
    return line;
}

// Frees the BSTR whether or not the conversion succeeded; a failed conversion gives ", Value="
// with nothing after it.
std::string NumberText(HRESULT hr, BSTR text) {
    std::string utf8 = SUCCEEDED(hr) ? kvx::automation::Utf8FromBstr(text) : std::string();
    SysFreeString(text);
    return ", Value=" + utf8;
}

}  // namespace

// A VT_ARRAY|VT_UI1 reads "array<ubyte>", while an array whose element type still carries VT_BYREF
// reads "unknown".
std::string VariantTypeTraceName(VARTYPE type) {
    if (type & VT_ARRAY) {
        const VARTYPE element = static_cast<VARTYPE>(type & ~VT_ARRAY);
        return (element & VT_BYREF) ? "unknown" : "array<" + VariantTypeTraceName(element) + ">";
    }
    // VT_BYREF is masked off, so a by-reference scalar has the same name as its plain form.
    // VT_RECORD is named "timestamp" because the value side reads it as an ESqlTimestamp.
    switch (type & ~VT_BYREF) {
    case VT_EMPTY: return "empty";
    case VT_NULL: return "null";
    case VT_I2: return "int16";
    case VT_I4: return "int32";
    case VT_R4: return "float";
    case VT_R8: return "double";
    case VT_CY: return "cy";
    case VT_DATE: return "date";
    case VT_BSTR: return "string";
    case VT_DISPATCH: return "object";
    case VT_BOOL: return "bool";
    case VT_DECIMAL: return "decimal";
    case VT_I1: return "byte";
    case VT_UI1: return "ubyte";
    case VT_UI2: return "uint16";
    case VT_UI4: return "uint32";
    case VT_I8: return "int64";
    case VT_UI8: return "uint64";
    case VT_INT: return "int";
    case VT_UINT: return "uint";
    case VT_RECORD: return "timestamp";
    case VT_VARIANT: return "variant";
    default: return "unknown";
    }
}

std::string VariantValueTraceText(const VARIANT* v) {
    if (!v) return ", Value=null";
    std::string line;
    const VARTYPE type = v->vt;
    const bool byRef = type & VT_BYREF;
    // The "(byref)" prefix stays in front of whatever follows; a null reference pointer ends the
    // text there with ", Value=null".
    if (byRef) {
        line = "(byref)";
        if (!v->byref) return line + ", Value=null";
    }
    // Array elements are never shown, only the length of a one-dimensional array; an array with
    // more dimensions shows just the prefix.
    if (type & VT_ARRAY) {
        SAFEARRAY* array = byRef ? *v->pparray : v->parray;
        if (!array) return line + ", Value=null";
        if (array->cDims == 1) line += ", Length=" + std::to_string(array->rgsabound[0].cElements);
        return line;
    }
    switch (type & ~VT_BYREF) {
    case VT_I2: return line + ", Value=" + std::to_string(byRef ? *v->piVal : v->iVal);
    case VT_BOOL: return line + ", Value=" + std::to_string(byRef ? *v->pboolVal : v->boolVal);
    case VT_I4: return line + ", Value=" + std::to_string(byRef ? *v->plVal : v->lVal);
    case VT_INT: return line + ", Value=" + std::to_string(byRef ? *v->pintVal : v->intVal);
    case VT_I1: return line + ", Value=" + std::to_string(static_cast<int>(byRef ? *v->pcVal : v->cVal));
    case VT_UI1: return line + ", Value=" + std::to_string(static_cast<unsigned>(byRef ? *v->pbVal : v->bVal));
    case VT_UI2: return line + ", Value=" + std::to_string(byRef ? *v->puiVal : v->uiVal);
    case VT_UI4: return line + ", Value=" + std::to_string(byRef ? *v->pulVal : v->ulVal);
    case VT_UINT: return line + ", Value=" + std::to_string(byRef ? *v->puintVal : v->uintVal);
    case VT_I8: return line + ", Value=" + std::to_string(byRef ? *v->pllVal : v->llVal);
    case VT_UI8: return line + ", Value=" + std::to_string(byRef ? *v->pullVal : v->ullVal);
    // "%f" always prints six decimals, so 1.5 reads "1.500000".
    case VT_R4: return line + ", Value=" + Number("%f", static_cast<double>(byRef ? *v->pfltVal : v->fltVal));
    case VT_R8: return line + ", Value=" + Number("%f", byRef ? *v->pdblVal : v->dblVal);
    case VT_CY: {
        BSTR text = nullptr;
        HRESULT hr = VarBstrFromCy(byRef ? *v->pcyVal : v->cyVal, 0, LOCALE_NOUSEROVERRIDE, &text);
        return line + NumberText(hr, text);
    }
    case VT_DECIMAL: {
        BSTR text = nullptr;
        HRESULT hr = VarBstrFromDec(byRef ? v->pdecVal : &v->decVal, 0, LOCALE_NOUSEROVERRIDE, &text);
        return line + NumberText(hr, text);
    }
    case VT_BSTR: {
        BSTR b = byRef ? *v->pbstrVal : v->bstrVal;
        std::string text = kvx::automation::Utf8FromBstr(b);
        // Text over 256 bytes of UTF-8 is cut to 253 bytes plus "...", which is 256 in total.
        // Length still reports the full BSTR length in UTF-16 units from SysStringLen.
        if (text.size() > 256) text = text.substr(0, 253) + "...";
        return line + ", Length=" + std::to_string(SysStringLen(b)) + ", Value=" + text;
    }
    case VT_DATE: {
        ESqlTimestamp parts{};
        // A date that cannot be split into parts is traced as null instead of failing.
        if (!pgxx::OADateToDateParts(byRef ? *v->pdate : v->date, parts)) return line + ", Value=null";
        return line + TimestampValue(parts);
    }
    case VT_RECORD:
        if (!v->pvRecord) return line + ", Value=null";
        return line + TimestampValue(*static_cast<const ESqlTimestamp*>(v->pvRecord));
    // Only a by-reference VT_VARIANT points at another VARIANT. A plain one recurses with null and
    // reads ", Value=null".
    case VT_VARIANT: return line + VariantValueTraceText(byRef ? v->pvarVal : nullptr);
    case VT_DISPATCH:
        // An object shows no value, only whether it is null.
        if (!(byRef ? *v->ppdispVal : v->pdispVal)) return line + ", Value=null";
        return line;
    default: return line;
    }
}

// A null pointer reads "Type=empty, Value=null".
std::string VariantTraceText(const VARIANT* value) {
    return "Type=" + VariantTypeTraceName(value ? value->vt : VT_EMPTY) + VariantValueTraceText(value);
}

const char* ServerTypeTraceName(Oid typeOid) {
    switch (typeOid) {
    case 16: return "BOOLEAN";
    case 17: return "BYTEA";
    case 18: return "CHAR";
    case 19: return "NAME";
    case 20: return "BIGINT";
    case 21: return "SMALLINT";
    case 23: return "INTEGER";
    case 25: return "TEXT";
    case 26: return "OID";
    case 700: return "REAL";
    case 701: return "DOUBLE";
    case 790: return "MONEY";
    case 1042: return "BPCHAR";
    case 1043: return "VARCHAR";
    case 1082: return "DATE";
    case 1083: return "TIME";
    case 1114: return "TIMESTAMP";
    case 1184: return "TIMESTAMP WITH TIME ZONE";
    case 1186: return "INTERVAL";
    case 1266: return "TIME WITH TIME ZONE";
    case 1700: return "NUMERIC";
    case 1790: return "REFCURSOR";
    default: return "UNKNOWN";
    }
}

// With an empty name the number is shown, e.g. "-> Param[3]: Type=INTEGER".
std::string ParameterTraceLine(pgxx::Value& value, int32_t number, const std::u16string& name,
                               ESqlTraceDirection direction) {
    std::string line = direction == ESqlTraceDirection::In ? "-> Param[" : "<- Param[";
    line += name.empty() ? std::to_string(number) : kvx::automation::ToUtf8(name);
    line += "]: Type=";
    line += ServerTypeTraceName(value.TypeOid());
    // Object values stop after the type and are never converted to a VARIANT.
    if (value.VarType() == VT_DISPATCH) return line;
    VARIANT v;
    VariantInit(&v);
    try {
        value.ToVariant(&v);
        // A VT_NULL result is passed as a null pointer so that it reads ", Value=null".
        line += VariantValueTraceText(v.vt == VT_NULL ? nullptr : &v);
    } catch (const std::exception& e) {
        line += std::string(", Value=<") + e.what() + ">";
    } catch (const _com_error&) {
        // A value the trace cannot show must not fail the command it describes.
        line += ", Value=<unreadable>";
    }
    // This runs after both the success path and the caught failures, and releases whatever
    // ToVariant stored.
    VariantClear(&v);
    return line;
}

void TraceESqlParameters(pgxx::Value& value, int32_t number, const std::u16string& name,
                         ESqlTraceDirection direction) {
    // The level is checked first so that the line is never built while tracing is off.
    if (!IsTraceLevel(0)) return;
    TraceLine(0, nullptr, ParameterTraceLine(value, number, name, direction).c_str());
}
