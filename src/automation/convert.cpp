// VariantChangeType: numbers to numbers (overflow checked, halves rounded
// to even as the platform rounds), texts to and from numbers, booleans,
// DECIMAL, CY and DATE, and interface changes. Every other pair is a type
// mismatch.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "automation_internal.h"
#include "ole_date.h"

using namespace kvx::automation::detail;

namespace {

struct Num {
    enum Kind { Int, UInt, Real, Decimal } kind = Int;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    Dec dec;
};

// VT_EMPTY and VT_BOOL count as numbers here, so an empty variant converts as zero and a boolean
// converts as its stored word, which is -1 for true.
bool IsNumericType(VARTYPE vt) {
    switch (vt) {
    case VT_EMPTY: case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_I8:
    case VT_UI8: case VT_INT: case VT_UINT: case VT_R4: case VT_R8: case VT_CY: case VT_DATE: case VT_DECIMAL:
    case VT_BOOL:
        return true;
    default:
        return false;
    }
}

// Integer types up to VT_I8 widen into i with kind Int. Only VT_UI8 needs UInt, because its upper
// half does not fit int64. CY becomes an exact Dec of scale 4, so int64 -12345 gives -1.2345.
Num NumberOf(const VARIANT& s) {
    Num n;
    switch (s.vt) {
    case VT_I1: n.i = s.cVal; break;
    case VT_UI1: n.i = s.bVal; break;
    case VT_I2: case VT_BOOL: n.i = s.iVal; break;
    case VT_UI2: n.i = s.uiVal; break;
    case VT_I4: case VT_INT: n.i = s.lVal; break;
    case VT_UI4: case VT_UINT: n.i = s.ulVal; break;
    case VT_I8: n.i = s.llVal; break;
    case VT_UI8: n.kind = Num::UInt; n.u = s.ullVal; break;
    case VT_R4: n.kind = Num::Real; n.d = s.fltVal; break;
    case VT_R8: case VT_DATE: n.kind = Num::Real; n.d = s.dblVal; break;
    case VT_CY:
        n.kind = Num::Decimal;
        n.dec.negative = s.cyVal.int64 < 0;
        // Negating x+1 and adding one after widening avoids overflow when the value is INT64_MIN.
        n.dec.mantissa = n.dec.negative ? u128(-(s.cyVal.int64 + 1)) + 1 : u128(s.cyVal.int64);
        n.dec.scale = 4;
        break;
    case VT_DECIMAL: n.kind = Num::Decimal; n.dec = FromDecimal(s.decVal); break;
    default: break;  // VT_EMPTY: 0
    }
    return n;
}

double DoubleOf(const Num& n) {
    switch (n.kind) {
    case Num::Int: return double(n.i);
    case Num::UInt: return double(n.u);
    case Num::Real: return n.d;
    // The double is parsed by strtod from the exact decimal digits.
    case Num::Decimal: return std::strtod(DecText(n.dec).c_str(), nullptr);
    }
    return 0;
}

// Whole value as sign and magnitude; false on overflow (beyond 96 bits, NaN).
bool IntegerOf(const Num& n, bool& negative, u128& magnitude) {
    switch (n.kind) {
    case Num::Int:
        negative = n.i < 0;
        magnitude = negative ? u128(-(n.i + 1)) + 1 : u128(n.i);
        return true;
    case Num::UInt: negative = false; magnitude = n.u; return true;
    case Num::Real: {
        if (!std::isfinite(n.d)) return false;
        double r = std::nearbyint(n.d);  // half to even
        if (std::fabs(r) >= 79228162514264337593543950336.0) return false;
        negative = r < 0;
        magnitude = u128(std::fabs(r));
        return true;
    }
    case Num::Decimal: {
        Dec d = n.dec;
        // Rescaling to zero decimals rounds half to even, so 2.5 gives 2 and 3.5 gives 4. Lowering
        // the scale never fails. A negative value that rounds to 0 reports as non-negative.
        Rescale(d, 0);
        negative = d.negative && d.mantissa;
        magnitude = d.mantissa;
        return true;
    }
    }
    return false;
}

HRESULT ToInteger(const Num& n, VARTYPE vt, VARIANT& out) {
    bool negative = false;
    u128 m = 0;
    if (!IntegerOf(n, negative, m)) return DISP_E_OVERFLOW;
    // fits compares the magnitude with the range without forming -lo, which would overflow for
    // INT64_MIN. For example, -128 to VT_I1 gives m 128 and bound 127+1, so it fits and s becomes
    // -128.
    auto fits = [&](int64_t lo, uint64_t hi) {
        return negative ? (lo < 0 && m <= u128(-(lo + 1)) + 1) : m <= hi;
    };
    int64_t s = negative ? -int64_t(m - 1) - 1 : int64_t(m);  // valid only once a signed range fits
    switch (vt) {
    case VT_I1: if (!fits(INT8_MIN, INT8_MAX)) return DISP_E_OVERFLOW; out.cVal = CHAR(s); break;
    case VT_UI1: if (!fits(0, UINT8_MAX)) return DISP_E_OVERFLOW; out.bVal = BYTE(m); break;
    case VT_I2: if (!fits(INT16_MIN, INT16_MAX)) return DISP_E_OVERFLOW; out.iVal = SHORT(s); break;
    case VT_UI2: if (!fits(0, UINT16_MAX)) return DISP_E_OVERFLOW; out.uiVal = USHORT(m); break;
    case VT_I4: case VT_INT: if (!fits(INT32_MIN, INT32_MAX)) return DISP_E_OVERFLOW; out.lVal = LONG(s); break;
    case VT_UI4: case VT_UINT: if (!fits(0, UINT32_MAX)) return DISP_E_OVERFLOW; out.ulVal = ULONG(m); break;
    case VT_I8: if (!fits(INT64_MIN, INT64_MAX)) return DISP_E_OVERFLOW; out.llVal = s; break;
    case VT_UI8: if (!fits(0, UINT64_MAX)) return DISP_E_OVERFLOW; out.ullVal = ULONGLONG(m); break;
    default: return DISP_E_BADVARTYPE;
    }
    out.vt = vt;
    return S_OK;
}

// Dispatches on the target. Integers go through ToInteger and BOOL is set when the value is
// non-zero. R4, R8 and DATE go through a double. CY and DECIMAL are exact unless the source is
// itself a double.
HRESULT FromNumber(const Num& n, VARTYPE vt, VARIANT& out) {
    switch (vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_I8: case VT_UI8:
    case VT_INT: case VT_UINT:
        return ToInteger(n, vt, out);
    case VT_BOOL: {
        // The Decimal case looks only at the mantissa, so a negative zero gives false.
        bool nonzero = n.kind == Num::Real ? n.d != 0 : n.kind == Num::Decimal ? n.dec.mantissa != 0
                     : n.kind == Num::UInt ? n.u != 0 : n.i != 0;
        out.vt = VT_BOOL;
        out.boolVal = nonzero ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    case VT_R4: {
        double d = DoubleOf(n);
        // Only finite magnitudes above FLT_MAX are refused; non-finite values are narrowed as they
        // are.
        if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return DISP_E_OVERFLOW;
        out.vt = VT_R4;
        out.fltVal = float(d);
        return S_OK;
    }
    case VT_R8:
        out.vt = VT_R8;
        out.dblVal = DoubleOf(n);
        return S_OK;
    case VT_DATE: {
        double d = DoubleOf(n);
        // The negated form also refuses NaN, for which both comparisons are false.
        if (!(d >= -657434.0 && d < 2958466.0)) return DISP_E_OVERFLOW;
        out.vt = VT_DATE;
        out.date = d;
        return S_OK;
    }
    case VT_CY: {
        CY cy;
        // A double goes through VarCyFromR8, which scales and rounds half to even. Integers and
        // decimals are rescaled exactly to four decimals, so 7 becomes mantissa 70000.
        if (n.kind == Num::Real) {
            HRESULT hr = VarCyFromR8(n.d, &cy);
            if (FAILED(hr)) return hr;
        } else {
            Dec d = n.kind == Num::Decimal ? n.dec : Dec{};
            if (n.kind != Num::Decimal) {
                bool negative = false;
                u128 m = 0;
                IntegerOf(n, negative, m);
                d = Dec{m, 0, negative};
            }
            if (!Rescale(d, 4)) return DISP_E_OVERFLOW;
            // The negative bound is one larger, so -922337203685477.5808 still fits.
            u128 limit = d.negative ? (u128(1) << 63) : (u128(1) << 63) - 1;
            if (d.mantissa > limit) return DISP_E_OVERFLOW;
            cy.int64 = d.negative ? int64_t(-static_cast<__int128>(d.mantissa)) : int64_t(d.mantissa);
        }
        out.vt = VT_CY;
        out.cyVal = cy;
        return S_OK;
    }
    case VT_DECIMAL: {
        DECIMAL dec{};
        if (n.kind == Num::Real) {
            HRESULT hr = VarDecFromR8(n.d, &dec);
            if (FAILED(hr)) return hr;
        } else {
            Dec d = n.dec;
            if (n.kind != Num::Decimal) {
                bool negative = false;
                u128 m = 0;
                IntegerOf(n, negative, m);
                d = Dec{m, 0, negative};
            }
            if (!ToDecimal(d, dec)) return DISP_E_OVERFLOW;
        }
        out.decVal = dec;  // also sets the type word
        out.vt = VT_DECIMAL;
        return S_OK;
    }
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

// Produces the invariant text of a numeric variant. "%.7G" and "%.15G" keep at most 7 and 15
// significant digits and switch to exponent form for very large or small values. VT_EMPTY gives
// empty text, and a date with no text form fails with overflow.
HRESULT NumberText(const VARIANT& s, USHORT flags, std::string& text) {
    char buffer[64];
    switch (s.vt) {
    case VT_EMPTY: text.clear(); return S_OK;
    case VT_BOOL:
        // Without VARIANT_ALPHABOOL a boolean prints as a number, with any non-zero word printed
        // as -1.
        text = flags & VARIANT_ALPHABOOL ? (s.boolVal ? "True" : "False") : (s.boolVal ? "-1" : "0");
        return S_OK;
    case VT_R4: std::snprintf(buffer, sizeof buffer, "%.7G", double(s.fltVal)); text = buffer; return S_OK;
    case VT_R8: std::snprintf(buffer, sizeof buffer, "%.15G", s.dblVal); text = buffer; return S_OK;
    case VT_DATE:
        text = DateText(s.date);
        return text.empty() ? DISP_E_OVERFLOW : S_OK;
    case VT_CY: case VT_DECIMAL: text = DecText(NumberOf(s).dec); return S_OK;
    case VT_UI8: text = std::to_string(s.ullVal); return S_OK;
    default: text = std::to_string(NumberOf(s).i); return S_OK;
    }
}

// Only ASCII capitals in a are folded, so b must be lower case. "TRUE" matches "true" but "true "
// does not, which is why the caller trims first.
bool EqualsNoCase(std::u16string_view a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        char16_t c = a[i] >= u'A' && a[i] <= u'Z' ? char16_t(a[i] + 32) : a[i];
        if (c != char16_t(b[i])) return false;
    }
    return i == a.size() && !b[i];
}

// Dates go to the date parser untouched. Booleans first try the words true and false, then fall
// back to numbers, where any non-zero value is true.
HRESULT FromText(std::u16string_view text, VARTYPE vt, VARIANT& out) {
    if (vt == VT_DATE) {
        DATE date;
        if (!ParseDateText(text, date)) return DISP_E_TYPEMISMATCH;
        out.vt = VT_DATE;
        out.date = date;
        return S_OK;
    }
    std::u16string_view trimmed = text;
    while (!trimmed.empty() && trimmed.front() == u' ') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == u' ') trimmed.remove_suffix(1);
    if (vt == VT_BOOL) {
        if (EqualsNoCase(trimmed, "true") || EqualsNoCase(trimmed, "false")) {
            out.vt = VT_BOOL;
            out.boolVal = EqualsNoCase(trimmed, "true") ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        }
    }
    std::string real;
    Num n;
    bool fits = false;
    // The untrimmed text is passed because ParseNumber trims blanks itself.
    if (!ParseNumber(text, real, n.dec, fits)) return DISP_E_TYPEMISMATCH;
    // Integer, CY and DECIMAL targets use the exact decimal when it fits, so "2.5" to VT_I4 rounds
    // half to even to 2 without passing through a double. Floating targets and numbers too long
    // for 29 digits go through strtod.
    if (vt == VT_R4 || vt == VT_R8 || !fits) {
        n.kind = Num::Real;
        n.d = std::strtod(real.c_str(), nullptr);
        if (!std::isfinite(n.d)) return DISP_E_OVERFLOW;
    } else {
        n.kind = Num::Decimal;
    }
    return FromNumber(n, vt, out);
}

// The rules are checked in order, and each one ends the conversion. The same type is copied, and
// arrays or by-reference targets mismatch. An empty target leaves out empty, and NULL on either
// side mismatches. Interface, text and numeric changes follow.
HRESULT Convert(const VARIANT& s, VARTYPE vt, USHORT flags, VARIANT& out) {
    if (s.vt == vt) return VariantCopy(&out, &s);
    if ((vt & (VT_ARRAY | VT_BYREF)) || (s.vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
    if (!IsValidVariantType(vt) && vt != VT_VARIANT) return DISP_E_BADVARTYPE;
    if (vt == VT_EMPTY) return S_OK;
    if (s.vt == VT_NULL || vt == VT_NULL) return DISP_E_TYPEMISMATCH;
    if (vt == VT_UNKNOWN && s.vt == VT_DISPATCH) {
        // IDispatch derives from IUnknown, so the same pointer is stored with one added reference;
        // a null pointer stays null.
        if (s.pdispVal) s.pdispVal->AddRef();
        out.vt = VT_UNKNOWN;
        out.punkVal = s.pdispVal;
        return S_OK;
    }
    if (vt == VT_DISPATCH && s.vt == VT_UNKNOWN) {
        IDispatch* dispatch = nullptr;
        // A null IUnknown converts to a null IDispatch. Otherwise the reference that
        // QueryInterface adds becomes out's.
        if (s.punkVal && FAILED(s.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))))
            return DISP_E_TYPEMISMATCH;
        out.vt = VT_DISPATCH;
        out.pdispVal = dispatch;
        return S_OK;
    }
    if (vt == VT_BSTR) {
        // Only numbers, booleans and empty convert to text here. A text source going to text was
        // already handled as the same type.
        if (!IsNumericType(s.vt)) return DISP_E_TYPEMISMATCH;
        std::string text;
        HRESULT hr = NumberText(s, flags, text);
        if (FAILED(hr)) return hr;
        out.bstrVal = kvx::automation::BstrFromUtf8(text);
        if (!out.bstrVal) return E_OUTOFMEMORY;
        out.vt = VT_BSTR;
        return S_OK;
    }
    if (!IsNumericType(vt)) return DISP_E_TYPEMISMATCH;
    if (s.vt == VT_BSTR) return FromText(kvx::automation::View(s.bstrVal), vt, out);
    if (!IsNumericType(s.vt)) return DISP_E_TYPEMISMATCH;
    return FromNumber(NumberOf(s), vt, out);
}

}  // namespace

// The result is built in a local variant, and dest is cleared only after success, so a failed
// conversion leaves dest unchanged. Because result holds its own copies and references, dest may
// be the same variant as src. The locale is ignored.
HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID, USHORT flags, VARTYPE vt) {
    if (!dest || !src) return E_INVALIDARG;
    if (!IsValidVariantType(src->vt)) return DISP_E_BADVARTYPE;
    VARIANT shallow;
    if (!Dereference(*src, shallow)) return E_INVALIDARG;
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = Convert(shallow, vt, flags, result);
    if (FAILED(hr)) return hr;
    hr = VariantClear(dest);
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    *dest = result;
    return S_OK;
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt) {
    return VariantChangeTypeEx(dest, src, LOCALE_USER_DEFAULT, flags, vt);
}
