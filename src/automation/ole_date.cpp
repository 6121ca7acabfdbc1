// OLE dates: days since 1899-12-30 with the time of day as the fraction
// (its absolute value for days before the epoch), years 100 to 9999, time
// rounded to the nearest second.
#include <cmath>
#include <cstdio>

#include "automation_internal.h"
#include "ole_date.h"

namespace kvx::automation::detail {

namespace {
// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counts years from March so the leap day falls last, with January and February belonging to
    // the year before. Example: 1970-01-01 becomes year 1969, and the function returns 0.
    y -= m <= 2;
    // Floor division into 400-year eras of 146097 days, so years before 0 still land in the right
    // era.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: 153 days per five months, with the +2 and /5 spreading the
    // 30/31 pattern. January gives (153*10+2)/5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
// Inverse of DaysFromCivil. It shifts to the March-based era, finds the year of the era from the
// day of the era with leap corrections, then finds month and day. An input of 0 gives 1970-01-01.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February were counted in the year before, so they move back.
    y += m <= 2;
}
constexpr int64_t kEpochOffset = 25569;  // 1899-12-30 to 1970-01-01
bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
}  // namespace

// The month must be 1 to 12, since it indexes the table directly. February gives 29 in leap years,
// so 1900 gives 28 and 2000 gives 29.
int DaysInMonth(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

bool DateFromParts(int y, int mo, int d, int h, int mi, int s, double fraction, DATE& out) {
    // The month is range-checked before DaysInMonth runs, and the short-circuit order keeps the
    // table from being indexed outside 1 to 12.
    if (y < 100 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h < 0 || h > 23 || mi < 0 ||
        mi > 59 || s < 0 || s > 59)
        return false;
    int64_t day = DaysFromCivil(y, unsigned(mo), unsigned(d)) + kEpochOffset;
    double time = (h * 3600.0 + mi * 60.0 + s + fraction) / 86400.0;
    // Before the epoch the time is subtracted, since the fraction is an absolute value there.
    // Example: 1899-12-29 06:00 is day -1 with time 0.25, giving -1.25.
    out = day >= 0 ? double(day) + time : double(day) - time;
    return true;
}

}  // namespace kvx::automation::detail

using namespace kvx::automation::detail;

int VariantTimeToSystemTime(DATE vtime, SYSTEMTIME* st) {
    // Values outside the years 100 to 9999 fail, and so does NaN, which fails both comparisons; st
    // is left untouched.
    if (!st || !(vtime >= -657434.0 && vtime < 2958466.0)) return 0;
    // The day part is truncated toward zero, so the fraction is the time of day on either side of
    // the epoch. Example: -1.25 gives day -1 and fraction 0.25, which is 21600 seconds, or 06:00.
    double dayPart = vtime < 0 ? std::ceil(vtime) : std::floor(vtime);
    double fraction = std::fabs(vtime - dayPart);
    // Nearest second, a half rounding up; the small allowance absorbs the
    // binary error of a fraction meant as an exact half second.
    int64_t seconds = static_cast<int64_t>(std::floor(fraction * 86400.0 + 0.5 + 1e-6));
    int64_t day = static_cast<int64_t>(dayPart);
    // Rounding can reach a full day. Example: 0.999999 rounds to 86400 seconds and becomes
    // 1899-12-31 00:00:00, while -1.999999 becomes day 0.
    if (seconds >= 86400) {
        seconds -= 86400;
        day += 1;  // the next calendar day, whichever side of the epoch
    }
    int64_t y;
    unsigned m, d;
    CivilFromDays(day - kEpochOffset, y, m, d);
    // A roll-over past 9999-12-31 lands in year 10000 and fails here.
    if (y < 100 || y > 9999) return 0;
    st->wYear = WORD(y);
    st->wMonth = WORD(m);
    st->wDay = WORD(d);
    // Sunday is 0, and adding 7 keeps the remainder positive for negative days. Example: day -1
    // gives (-1 + 13) % 7 = 5, a Friday.
    st->wDayOfWeek = WORD(((day % 7) + 7 + 6) % 7);  // 1899-12-30 was a Saturday
    st->wHour = WORD(seconds / 3600);
    st->wMinute = WORD(seconds / 60 % 60);
    st->wSecond = WORD(seconds % 60);
    // The time was rounded to whole seconds, so milliseconds are always 0.
    st->wMilliseconds = 0;
    return 1;
}

int SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* pvtime) {
    if (!st || !pvtime) return 0;
    DATE date;
    // Only the date and time-of-day fields are read; wMilliseconds and wDayOfWeek are ignored.
    if (!DateFromParts(st->wYear, st->wMonth, st->wDay, st->wHour, st->wMinute, st->wSecond, 0.0, date)) return 0;
    *pvtime = date;
    return 1;
}

namespace kvx::automation::detail {

std::string DateText(DATE date) {
    SYSTEMTIME st;
    // A date that cannot be converted gives the empty string.
    if (!VariantTimeToSystemTime(date, &st)) return {};
    char text[64];
    std::string out;
    // Day 0 (1899-12-30) counts as no date, so a pure time prints alone. Midnight prints the date
    // alone, and 0 prints 12/30/1899.
    bool hasDate = !(st.wYear == 1899 && st.wMonth == 12 && st.wDay == 30);
    bool hasTime = st.wHour || st.wMinute || st.wSecond;
    if (hasDate || !hasTime) {
        std::snprintf(text, sizeof text, "%u/%u/%u", st.wMonth, st.wDay, st.wYear);
        out = text;
    }
    if (hasTime) {
        // Hour 0 shows as 12 AM and hour 13 as 1 PM.
        unsigned hour12 = st.wHour % 12 == 0 ? 12 : st.wHour % 12;
        std::snprintf(text, sizeof text, "%s%u:%02u:%02u %s", out.empty() ? "" : " ", hour12, st.wMinute, st.wSecond,
                      st.wHour < 12 ? "AM" : "PM");
        out += text;
    }
    return out;
}

bool ParseDateText(std::u16string_view text, DATE& out) {
    std::string s = kvx::automation::ToUtf8(text);
    // trim
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    // Empty or all-blank text fails here.
    if (b == std::string::npos) return false;
    s = s.substr(b, e - b + 1);
    // The defaults are day 0 at midnight, so a time given alone lands on 1899-12-30.
    int y = 1899, mo = 12, d = 30, h = 0, mi = 0, sec = 0, used = 0;
    const char* p = s.c_str();
    int a1, a2, a3;
    // The dash form counts as ISO only when it spans at least eight characters, as in 2024-3-5.
    // Shorter dash forms fall through to the other branches.
    if (std::sscanf(p, "%d-%d-%d%n", &a1, &a2, &a3, &used) == 3 && used >= 8) {
        y = a1, mo = a2, d = a3;  // ISO order
    } else if (std::sscanf(p, "%d/%d/%d%n", &a1, &a2, &a3, &used) == 3) {
        mo = a1, d = a2, y = a3;  // month first, as English (US) writes it
    } else {
        // With no date, the whole text must be a time.
        used = 0;  // a time alone
    }
    p += used;
    if (*p == 'T' || *p == ' ') ++p;
    while (*p == ' ') ++p;
    double fraction = 0.0;
    if (*p) {
        int n = 0;
        // Once anything follows the date, hours and minutes are required; seconds and a fraction
        // are optional.
        if (std::sscanf(p, "%d:%d%n", &h, &mi, &n) != 2) return false;
        p += n;
        if (*p == ':') {
            ++p;
            if (std::sscanf(p, "%d%n", &sec, &n) != 1) return false;
            p += n;
            if (*p == '.') {
                char* end = nullptr;
                // strtod reads the leading dot as a decimal, so .250 adds 0.25 seconds to the
                // time.
                fraction = std::strtod(p, &end);
                p = end;
            }
        }
        while (*p == ' ') ++p;
        if ((p[0] == 'A' || p[0] == 'a' || p[0] == 'P' || p[0] == 'p') && (p[1] == 'M' || p[1] == 'm')) {
            // With AM or PM the hour must be 1 to 12. 12 AM becomes 0, and 12 PM stays 12.
            if (h < 1 || h > 12) return false;
            bool pm = p[0] == 'P' || p[0] == 'p';
            h = h % 12 + (pm ? 12 : 0);
            p += 2;
        }
        // Anything left over, such as a time zone, fails the parse.
        if (*p) return false;
    } else if (used == 0) {
        // Text with no date that is empty after a T or space separator fails.
        return false;
    }
    // The parts are range-checked there, so 2/30/2024 or 25:00 fails.
    return DateFromParts(y, mo, d, h, mi, sec, fraction, out);
}

}  // namespace kvx::automation::detail
