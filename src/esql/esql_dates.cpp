#include "esql/esql_dates.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

// The only file that sees libpgtypes: its header defines names (timestamp,
// date) that would collide elsewhere.
extern "C" {
#include <pgtypes_timestamp.h>
}

#include "esql/pgxx.h"

namespace pgxx {
namespace {

constexpr int64_t kSecondsFromYearOneTo1970 = 62135596800;
constexpr int64_t kLastSecondOfYear9999 = 315537897599;  // counted from year 1
constexpr int64_t kSecondsFrom1970To2000 = 946684800;
constexpr int64_t kOleDayOf1970 = 25569;  // days from 1899-12-30

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Day number since 1970-01-01 into the civil date (Gregorian, proleptic).
void CivilFromDays(int64_t z, int& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = FloorDiv(z, 146097);
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t year = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(year + (m <= 2));
}

struct RecordInfoCache {
    std::mutex lock;
    IRecordInfo* info = nullptr;
    ~RecordInfoCache() {
        if (info) info->Release();
    }
};
RecordInfoCache& Cache() {
    static RecordInfoCache cache;  // released at process exit
    return cache;
}

void Check(HRESULT hr) {
    if (FAILED(hr)) throw _com_error(hr);
}

}  // namespace

bool UnixTimeToDateParts(int64_t seconds, uint32_t nanoseconds, ESqlTimestamp& parts) {
    if (seconds < -kSecondsFromYearOneTo1970 || seconds > kLastSecondOfYear9999 - kSecondsFromYearOneTo1970)
        return false;
    const int64_t days = FloorDiv(seconds, 86400);
    const int64_t rest = seconds - days * 86400;
    int year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days, year, month, day);
    parts.Year = static_cast<SHORT>(year);
    parts.Month = static_cast<USHORT>(month);
    parts.Day = static_cast<USHORT>(day);
    parts.Hour = static_cast<USHORT>(rest / 3600);
    parts.Minute = static_cast<USHORT>(rest / 60 % 60);
    parts.Second = static_cast<USHORT>(rest % 60);
    parts.Fraction = nanoseconds;
    return true;
}

ESqlTimestamp ServerTextToDateParts(const char* text) {
    // The parser wants a writable text; it reports through errno only.
    std::string copy = text ? text : "";
    char* end = nullptr;
    errno = 0;
    const int64_t microseconds = PGTYPEStimestamp_from_asc(copy.data(), &end);
    ESqlTimestamp parts{};
    if (errno != 0) throw Exception("Timestamp out of range");
    const int64_t seconds = FloorDiv(microseconds, 1000000);
    // The remainder without multiplying back: infinity sits at the 64-bit ends.
    const auto micros = static_cast<uint32_t>((microseconds % 1000000 + 1000000) % 1000000);
    // Infinity arrives as the extreme 64-bit values: far out of the range.
    if (!UnixTimeToDateParts(seconds + kSecondsFrom1970To2000, micros * 1000, parts))
        throw Exception("Timestamp out of range");
    return parts;
}

bool OADateToDateParts(double date, ESqlTimestamp& parts) {
    if (!std::isfinite(date)) return false;
    // The day and the time of day separately: before 1899-12-30 the day
    // counts down while its time of day (the fraction's absolute value)
    // still counts up, so no correction may be applied to the whole number.
    const double day = std::trunc(date);
    if (std::fabs(day) > 1e7) return false;  // far outside the calendar; keeps the arithmetic exact
    const auto milliseconds = static_cast<int64_t>(std::llround(std::fabs(date - day) * 86400000.0));
    // Rounded up to midnight, the time of day becomes the next calendar day.
    const int64_t seconds = (static_cast<int64_t>(day) - kOleDayOf1970) * 86400 + milliseconds / 1000;
    return UnixTimeToDateParts(seconds, static_cast<uint32_t>(milliseconds % 1000) * 1000000u, parts);
}

ESqlTimestamp TimestampRecordToDateParts(IRecordInfo* info, void* record) {
    if (!info) info = GetESqlTimestampRecordInfo();
    ESqlTimestamp parts{};
    auto field = [&](const char16_t* name, VARTYPE type) {
        VARIANT value;
        VariantInit(&value);
        Check(info->GetField(record, name, &value));
        HRESULT hr = VariantChangeType(&value, &value, 0, type);
        if (FAILED(hr)) {
            VariantClear(&value);
            throw _com_error(hr);
        }
        return value;
    };
    parts.Year = field(u"Year", VT_I2).iVal;
    parts.Month = field(u"Month", VT_UI2).uiVal;
    parts.Day = field(u"Day", VT_UI2).uiVal;
    parts.Hour = field(u"Hour", VT_UI2).uiVal;
    parts.Minute = field(u"Minute", VT_UI2).uiVal;
    parts.Second = field(u"Second", VT_UI2).uiVal;
    parts.Fraction = field(u"Fraction", VT_UI4).ulVal;
    return parts;
}

std::string FormatTimestampText(const ESqlTimestamp& parts) {
    // The server reads a year of fewer than four digits as another year (or
    // refuses it), and years outside 1 to 9999 are no ESqlTimestamp's.
    if (parts.Year < 1 || parts.Year > 9999) throw Exception("Timestamp out of range");
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06u", parts.Year, parts.Month, parts.Day,
                  parts.Hour, parts.Minute, parts.Second, static_cast<unsigned>(parts.Fraction / 1000));
    return text;
}

IRecordInfo* GetESqlTimestampRecordInfo() {
    RecordInfoCache& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.lock);
    if (cache.info) return cache.info;
    // The type library is compiled into the automation layer: no file to name.
    ITypeLib* library = nullptr;
    Check(LoadTypeLib(u"", &library));
    ITypeInfo* type = nullptr;
    HRESULT hr = library->GetTypeInfoOfGuid(GUID_ESqlTimestamp, &type);
    library->Release();
    Check(hr);
    IRecordInfo* info = nullptr;
    hr = GetRecordInfoFromTypeInfo(type, &info);
    type->Release();
    Check(hr);
    cache.info = info;
    return info;
}

}  // namespace pgxx
