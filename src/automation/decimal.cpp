// DECIMAL and CY values: exact 96-bit decimal arithmetic, number texts and
// the conversions from double and from text.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "automation_internal.h"

namespace kvx::automation::detail {

namespace {
u128 Pow10(int n) {
    u128 p = 1;
    while (n-- > 0) p *= 10;
    return p;
}
}  // namespace

// The 32-bit high word goes above the 64-bit low word to form one mantissa. Scale and sign are
// copied as stored and are not checked here.
Dec FromDecimal(const DECIMAL& d) {
    Dec out;
    out.mantissa = (u128(d.Hi32) << 64) | d.Lo64;
    out.scale = d.scale;
    out.negative = (d.sign & DECIMAL_NEG) != 0;
    return out;
}

// Accepts only a 96-bit mantissa with 0 to 28 decimals. A zero is stored without the sign bit.
// wReserved carries VT_DECIMAL because a DECIMAL overlays a VARIANT's type word.
bool ToDecimal(Dec d, DECIMAL& out) {
    if (d.mantissa > kDecimalMax || d.scale < 0 || d.scale > 28) return false;
    out.wReserved = VT_DECIMAL;
    out.scale = static_cast<BYTE>(d.scale);
    out.sign = d.negative && d.mantissa ? DECIMAL_NEG : 0;
    out.Hi32 = static_cast<ULONG>(d.mantissa >> 64);
    out.Lo64 = static_cast<ULONGLONG>(d.mantissa);
    return true;
}

// Raising the scale multiplies by ten per step. Lowering it divides once by ten to the difference
// and rounds the remainder half to even: 1.25 to one decimal gives q 12 and r 5, so 1.2, while
// 1.35 gives 1.4. Lowering never fails.
bool Rescale(Dec& d, int scale) {
    if (scale > d.scale) {
        for (; d.scale < scale; ++d.scale) {
            // The bound leaves a factor of a thousand spare in 128 bits at every step. The 96-bit
            // limit itself is left to callers.
            if (d.mantissa > (~u128(0)) / 10 / 1000) return false;  // keep room in 128 bits
            d.mantissa *= 10;
        }
        return true;
    }
    if (scale < d.scale) {
        u128 divisor = Pow10(d.scale - scale);
        u128 q = d.mantissa / divisor, r = d.mantissa % divisor;
        u128 half = divisor / 2;
        if (r > half || (r == half && (q & 1))) ++q;  // half to even, as the platform rounds
        d.mantissa = q;
        d.scale = scale;
    }
    return true;
}

// Builds the mantissa's digits, then places the point scale digits from the right, padding with
// leading zeros. Mantissa 5 at scale 3 goes "5", "0005", "0.005"; 12300 at scale 4 goes "1.2300",
// then "1.23". A negative zero prints "0".
std::string DecText(const Dec& d) {
    std::string digits;
    u128 m = d.mantissa;
    do {
        digits.insert(digits.begin(), char('0' + int(m % 10)));
        m /= 10;
    } while (m);
    if (d.scale > 0) {
        if (int(digits.size()) <= d.scale) digits.insert(0, size_t(d.scale - digits.size() + 1), '0');
        digits.insert(digits.size() - d.scale, 1, '.');
        while (digits.back() == '0') digits.pop_back();
        if (digits.back() == '.') digits.pop_back();
    }
    if (d.negative && digits != "0") digits.insert(0, 1, '-');
    return digits;
}

// Reads an optional sign, then integer digits with commas allowed only after the first digit. An
// optional fraction and an optional exponent, capped at 100000, may follow, and any leftover text
// fails. real rebuilds the parts, so "-1,234.5e3" gives "-1234.5e3".
bool ParseNumber(std::u16string_view text, std::string& real, Dec& dec, bool& decFits) {
    size_t i = 0, n = text.size();
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    while (i < n && blank(text[i])) ++i;
    while (n > i && blank(text[n - 1])) --n;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    std::string intDigits, fracDigits;
    bool anyDigit = false;
    for (; i < n; ++i) {
        char16_t c = text[i];
        if (c >= u'0' && c <= u'9') {
            intDigits += char(c);
            anyDigit = true;
        } else if (c == u',' && anyDigit) {
            continue;  // thousands separator
        } else {
            break;
        }
    }
    if (i < n && text[i] == u'.') {
        for (++i; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i) {
            fracDigits += char(text[i]);
            anyDigit = true;
        }
    }
    if (!anyDigit) return false;
    long exponent = 0;
    if (i < n && (text[i] == u'e' || text[i] == u'E')) {
        ++i;
        bool expNegative = false;
        if (i < n && (text[i] == u'+' || text[i] == u'-')) expNegative = text[i++] == u'-';
        if (i >= n || text[i] < u'0' || text[i] > u'9') return false;
        for (; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i)
            exponent = std::min(exponent * 10 + (text[i] - u'0'), 100000L);
        if (expNegative) exponent = -exponent;
    }
    if (i != n) return false;

    real = (negative ? "-" : "") + (intDigits.empty() ? std::string("0") : intDigits) + "." + fracDigits + "e" +
           std::to_string(exponent);

    // Exact value: significant digits with a power-of-ten scale.
    std::string digits = intDigits + fracDigits;
    // The exact value is digits times ten to the minus scale. For "-1,234.5e3", digits is "12345"
    // and scale is 1 - 3 = -2.
    long scale = long(fracDigits.size()) - exponent;
    size_t first = digits.find_first_not_of('0');
    digits = first == std::string::npos ? std::string() : digits.substr(first);
    Dec value;
    value.negative = negative;
    decFits = false;
    // Digits past the 29th, or past 28 decimals, are rounded away.
    long keep = std::min<long>(long(digits.size()), long(digits.size()) - (scale - 28));
    keep = std::min<long>(keep, 29);
    // keep below zero means the first significant digit lies past the 29th decimal, which is below
    // half of the smallest step, so the value is zero.
    if (keep < 0) {  // below half of the smallest step: zero
        digits.clear();
        keep = 0;
        scale = 28;
    }
    u128 m = 0;
    for (long k = 0; k < keep; ++k) m = m * 10 + u128(digits[k] - '0');
    long dropped = long(digits.size()) - keep;
    scale -= dropped;
    // The first dropped digit decides the rounding. Above 5 rounds up, and exactly 5 rounds up
    // when later digits are non-zero or the kept mantissa is odd.
    if (dropped > 0) {
        char next = digits[keep];
        bool rest = digits.find_first_not_of('0', keep + 1) != std::string::npos;
        if (next > '5' || (next == '5' && (rest || (m & 1)))) ++m;
    }
    if (m == 0 && scale > 28) scale = 28;
    // A negative scale is folded into the mantissa, so 12345 at -2 becomes 1234500 at 0. If it
    // outgrows 96 bits, the text still counts as a number but decFits stays false.
    while (scale < 0) {
        if (m > kDecimalMax) return true;
        m *= 10;
        ++scale;
    }
    while (m > kDecimalMax && scale > 0) {  // 29 digits that do not fit: one fewer
        u128 r = m % 10;
        m /= 10;
        --scale;
        if (r > 5 || (r == 5 && (m & 1))) ++m;
    }
    if (m > kDecimalMax) return true;
    value.mantissa = m;
    value.scale = int(scale);
    dec = value;
    decFits = true;
    return true;
}

}  // namespace kvx::automation::detail

using namespace kvx::automation::detail;

namespace {
HRESULT GiveText(const std::string& text, BSTR* out) {
    if (!out) return E_INVALIDARG;
    *out = kvx::automation::BstrFromUtf8(text);
    return *out ? S_OK : E_OUTOFMEMORY;
}
}  // namespace

// CY is an integer count of ten-thousandths, so it becomes a Dec of scale 4: 12345 prints "1.2345"
// and -50000 prints "-5".
HRESULT VarBstrFromCy(CY cyIn, LCID, ULONG, BSTR* pbstrOut) {
    Dec d;
    d.negative = cyIn.int64 < 0;
    d.mantissa = d.negative ? u128(-(cyIn.int64 + 1)) + 1 : u128(cyIn.int64);
    d.scale = 4;
    return GiveText(DecText(d), pbstrOut);
}

HRESULT VarBstrFromDec(const DECIMAL* pdecIn, LCID, ULONG, BSTR* pbstrOut) {
    if (!pdecIn) return E_INVALIDARG;
    Dec d = FromDecimal(*pdecIn);
    if (d.scale > 28 || d.mantissa > kDecimalMax) return E_INVALIDARG;
    return GiveText(DecText(d), pbstrOut);
}

HRESULT VarDecFromR8(double dblIn, DECIMAL* pdecOut) {
    if (!pdecOut) return E_INVALIDARG;
    if (!std::isfinite(dblIn) || std::fabs(dblIn) >= 7.9228162514264338e28) return DISP_E_OVERFLOW;
    // Fifteen significant digits, as the platform keeps of a double.
    char text[64];
    // Non-finite values and magnitudes from the bound up have already failed. "%.14e" writes one
    // digit before the point and fourteen after, so 0.1 becomes "1.00000000000000e-01", which is
    // read as 10^14 at scale 15 and reduced to 1 at scale 1.
    std::snprintf(text, sizeof text, "%.14e", dblIn);
    std::u16string wide(text, text + std::char_traits<char>::length(text));
    std::string real;
    Dec d;
    bool fits = false;
    if (!ParseNumber(wide, real, d, fits) || !fits) return DISP_E_OVERFLOW;
    // Drop the zeros the fixed digit count added.
    while (d.scale > 0 && d.mantissa % 10 == 0) {
        d.mantissa /= 10;
        --d.scale;
    }
    return ToDecimal(d, *pdecOut) ? S_OK : DISP_E_OVERFLOW;
}

HRESULT VarR8FromDec(const DECIMAL* pdecIn, double* pdblOut) {
    if (!pdecIn || !pdblOut) return E_INVALIDARG;
    Dec d = FromDecimal(*pdecIn);
    if (d.scale > 28) return E_INVALIDARG;
    *pdblOut = std::strtod(DecText(d).c_str(), nullptr);
    return S_OK;
}

HRESULT VarDecFromStr(LPCOLESTR strIn, LCID, ULONG, DECIMAL* pdecOut) {
    if (!strIn || !pdecOut) return E_INVALIDARG;
    std::string real;
    Dec d;
    bool fits = false;
    if (!ParseNumber(strIn, real, d, fits)) return DISP_E_TYPEMISMATCH;
    if (!fits || !ToDecimal(d, *pdecOut)) return DISP_E_OVERFLOW;
    return S_OK;
}

HRESULT VarCyFromR8(double dblIn, CY* pcyOut) {
    if (!pcyOut) return E_INVALIDARG;
    // The range check runs on the scaled double before the cast. nearbyint rounds halves to even,
    // so a scaled 2.5 gives 2 and 3.5 gives 4.
    double scaled = dblIn * 10000.0;
    if (!std::isfinite(scaled) || scaled >= 9223372036854775808.0 || scaled < -9223372036854775808.0)
        return DISP_E_OVERFLOW;
    pcyOut->int64 = static_cast<LONGLONG>(std::nearbyint(scaled));  // half to even
    return S_OK;
}

HRESULT VarCyFromStr(LPCOLESTR strIn, LCID, ULONG, CY* pcyOut) {
    if (!strIn || !pcyOut) return E_INVALIDARG;
    std::string real;
    Dec d;
    bool fits = false;
    if (!ParseNumber(strIn, real, d, fits)) return DISP_E_TYPEMISMATCH;
    // Rescaling to four decimals rounds half to even exactly, so "0.00005" becomes 0 and "0.00015"
    // becomes 2 ten-thousandths.
    if (!fits || !Rescale(d, 4)) return DISP_E_OVERFLOW;
    u128 limit = d.negative ? (u128(1) << 63) : (u128(1) << 63) - 1;
    if (d.mantissa > limit) return DISP_E_OVERFLOW;
    pcyOut->int64 = d.negative ? static_cast<LONGLONG>(-static_cast<__int128>(d.mantissa))
                               : static_cast<LONGLONG>(d.mantissa);
    return S_OK;
}
