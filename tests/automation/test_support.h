// Readable forms of VARIANTs for table-driven checks.
#pragma once
#include <kvx/automation/automation.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace automation_test {

using kvx::automation::Utf8FromBstr;

// Renders a VARIANT as "TYPE:value" so a table row compares one string. Unlisted types come out as
// "vt" plus the number, and BOOL shows the raw short, so true is "BOOL:-1".
inline std::string Show(const VARIANT& v) {
    char b[96];
    switch (v.vt) {
    case VT_EMPTY: return "EMPTY";
    case VT_NULL: return "NULL";
    case VT_I1: return "I1:" + std::to_string(int(v.cVal));
    case VT_UI1: return "UI1:" + std::to_string(v.bVal);
    case VT_I2: return "I2:" + std::to_string(v.iVal);
    case VT_UI2: return "UI2:" + std::to_string(v.uiVal);
    case VT_I4: return "I4:" + std::to_string(v.lVal);
    case VT_UI4: return "UI4:" + std::to_string(v.ulVal);
    case VT_INT: return "INT:" + std::to_string(v.intVal);
    case VT_I8: return "I8:" + std::to_string(v.llVal);
    case VT_UI8: return "UI8:" + std::to_string(v.ullVal);
    // %.9g and %.17g give enough digits to tell any two floats or doubles apart; rows such as
    // "R8:0.10000000000000001" rely on this.
    case VT_R4: std::snprintf(b, sizeof b, "R4:%.9g", double(v.fltVal)); return b;
    case VT_R8: std::snprintf(b, sizeof b, "R8:%.17g", v.dblVal); return b;
    case VT_BOOL: return "BOOL:" + std::to_string(v.boolVal);
    case VT_BSTR: return "BSTR:" + Utf8FromBstr(v.bstrVal);
    case VT_CY: {
        BSTR t = nullptr;
        // Currency and DECIMAL use the platform's own text conversion with locale 0. DECIMAL also
        // appends its scale after a slash, so trailing zeros dropped from the text still show:
        // "-12.3450" reads "DEC:-12.345/4".
        VarBstrFromCy(v.cyVal, 0, 0, &t);
        std::string s = "CY:" + Utf8FromBstr(t);
        SysFreeString(t);
        return s;
    }
    case VT_DECIMAL: {
        BSTR t = nullptr;
        VarBstrFromDec(&v.decVal, 0, 0, &t);
        std::string s = "DEC:" + Utf8FromBstr(t) + "/" + std::to_string(v.decVal.scale);
        SysFreeString(t);
        return s;
    }
    case VT_DATE: {
        SYSTEMTIME st;
        // Dates that VariantTimeToSystemTime refuses come out as "DATE:?". Milliseconds are not
        // shown.
        if (!VariantTimeToSystemTime(v.date, &st)) return "DATE:?";
        std::snprintf(b, sizeof b, "DATE:%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour,
                      st.wMinute, st.wSecond);
        return b;
    }
    default: return "vt" + std::to_string(v.vt);
    }
}

// Builders return VARIANTs by value. Only Text allocates, a BSTR the caller must clear.
inline VARIANT I4(LONG x) { VARIANT v; VariantInit(&v); v.vt = VT_I4; v.lVal = x; return v; }
inline VARIANT I2(SHORT x) { VARIANT v; VariantInit(&v); v.vt = VT_I2; v.iVal = x; return v; }
inline VARIANT I8(LONGLONG x) { VARIANT v; VariantInit(&v); v.vt = VT_I8; v.llVal = x; return v; }
inline VARIANT UI8(ULONGLONG x) { VARIANT v; VariantInit(&v); v.vt = VT_UI8; v.ullVal = x; return v; }
inline VARIANT R8(double x) { VARIANT v; VariantInit(&v); v.vt = VT_R8; v.dblVal = x; return v; }
inline VARIANT R4(float x) { VARIANT v; VariantInit(&v); v.vt = VT_R4; v.fltVal = x; return v; }
// DATE shares the double's layout, so the value is built as R8 and then relabelled.
inline VARIANT Date(double x) { VARIANT v = R8(x); v.vt = VT_DATE; return v; }
inline VARIANT Bool(bool x) { VARIANT v; VariantInit(&v); v.vt = VT_BOOL; v.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE; return v; }
inline VARIANT Cy(LONGLONG scaled) { VARIANT v; VariantInit(&v); v.vt = VT_CY; v.cyVal.int64 = scaled; return v; }
inline VARIANT Empty() { VARIANT v; VariantInit(&v); return v; }
inline VARIANT Null() { VARIANT v; VariantInit(&v); v.vt = VT_NULL; return v; }
inline VARIANT Text(const char* utf8) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = kvx::automation::BstrFromUtf8(utf8);
    return v;
}
inline VARIANT Dec(const char16_t* text) {
    VARIANT v;
    VariantInit(&v);
    // The DECIMAL covers the whole VARIANT, vt included, so vt is set after parsing; setting it
    // first would be overwritten.
    VarDecFromStr(text, 0, 0, &v.decVal);
    v.vt = VT_DECIMAL;
    return v;
}

}  // namespace automation_test
