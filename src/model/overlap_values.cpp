// The value of an overlap field: the fields it covers, each in the form it
// takes in the DataFlex record (text padded to its length, numbers as their
// digits, dates as their day numbers), cut at the overlap's start and end.
#include <cstdio>
#include <cstring>
#include <string>

#include "kvx/loader_globals.h"
#include "model/date_texts.h"
#include "model/driver_file.h"
#include "model/driver_file_internal.h"
#include "model/field_value_buffer.h"
#include "model/field_values.h"
#include "runtime/driver_state.h"
#include "runtime/host_calls.h"

using namespace driver_file_detail;

namespace {

// Cap on the assembled value before it is cut to the overlap's own buffer.
constexpr size_t kMaxOverlapValue = 16384;

// Cuts the field's trailing blanks in its own buffer.
std::string TrimmedValue(CDriverField& field) {
    // An empty or missing value returns empty text and leaves the buffer alone.
    if (!field.value || field.valueLength <= 0) return std::string();
    size_t n = strnlen(field.value, static_cast<size_t>(field.valueLength));
    while (n > 0 && field.value[n - 1] == ' ') --n;
    field.value[n] = '\0';
    field.valueLength = static_cast<int32_t>(n);
    return std::string(field.value, n);
}

// Drops the sign and the decimal point, then pads or cuts the decimals to scale. For example,
// "-12.5" at scale 2 gives "1250", and "3.456" at scale 2 gives "345". Empty text counts as "0".
std::string NumberDigits(const std::string& text, int32_t scale) {
    std::string number = text.empty() ? "0" : text;
    if (number[0] == '-' || number[0] == '+') number.erase(0, 1);
    size_t point = number.find('.');
    std::string digits = number.substr(0, point);
    std::string decimals = point == std::string::npos ? std::string() : number.substr(point + 1);
    decimals.resize(static_cast<size_t>(scale > 0 ? scale : 0), '0');
    return digits + decimals;
}

// The day number of a field's date as decimal text, "0" for no date. The
// date goes to the runtime in the order its DateTextToNumber reads.
std::string DayNumberText(CDriverFile* file, const std::string& value) {
    // Only the text before the first blank is used. It is rewritten from the server's date format
    // into the runtime's current format and separator ('/' when the runtime gives none).
    if (value.empty()) return "0";
    std::string date = value.substr(0, value.find(' '));
    int32_t format = HostAttributeGetNumeric(DF_DATE_FORMAT);
    char separator = static_cast<char>(HostAttributeGetNumeric(DF_DATE_SEPARATOR));
    if (separator == '\0') separator = '/';
    char runtimeDate[kNormalizedDateTextSize];
    if (NormalizeDateText(date.c_str(), ServerDateFormat(file->dbms), runtimeDate, format, separator) == 0) return "0";
    if (!HostOffers(&LoaderGlobals::DateTextToNumber)) return "0";
    int32_t day = HostDateTextToNumber(runtimeDate);
    if (day == 0) return "0";
    char text[128] = {};
    // Uses the runtime's own number text when both calls are offered. It falls back to "%d" when
    // they are not offered or leave the text empty.
    if (HostOffers(&LoaderGlobals::IntegerToNumber) && HostOffers(&LoaderGlobals::NumberToText)) {
        HostNumber number{};
        HostIntegerToNumber(day, &number);
        HostNumberToText(&number, text);
        text[sizeof text - 1] = '\0';
    }
    if (!text[0]) std::snprintf(text, sizeof text, "%d", day);
    return text;
}

// As a side effect, the covered field's own value loses its trailing blanks. Types other than
// text, number and date contribute nothing.
std::string Contribution(CDriverFile* file, CDriverField& field) {
    std::string value = TrimmedValue(field);
    switch (field.dataType) {
    case kDfAscii: {
        size_t width = field.fieldLength > 0 ? static_cast<size_t>(field.fieldLength) : 0;
        if (value.size() < width) value.append(width - value.size(), ' ');
        return value;
    }
    case kDfNumeric: return NumberDigits(value, field.dfScale);
    case kDfDate:
    case kDfDateTime: return DayNumberText(file, value);
    default: return std::string();
    }
}

}  // namespace

// Joins the contributions of the fields from start to end. It skips the overlap itself, other
// overlaps and positions out of range, and it returns 0 on every path.
int32_t RebuildOverlapValue(CDriverFile* file, int32_t overlapPosition) {
    if (!file || !file->fields || overlapPosition < 0 || overlapPosition > file->numFields) return 0;
    int32_t start = file->fields[overlapPosition].startOverlap;
    int32_t end = file->fields[overlapPosition].endOverlap;

    std::string result;
    for (int32_t k = start; k <= end; ++k) {
        std::string part;
        if (k >= 0 && k <= file->numFields && k != overlapPosition && file->fields[k].dataType != kDfOverlap)
            part = Contribution(file, file->fields[k]);
        // Cuts the part so the running value never exceeds kMaxOverlapValue.
        if (result.size() + part.size() > kMaxOverlapValue) part.resize(kMaxOverlapValue - result.size());
        result += part;

        const CDriverField& o = file->fields[overlapPosition];
        // startOffSet counts from 1. An offset of 3 drops the first two characters of the first
        // field's part, and only when the value is at least that long.
        if (k == start && o.startOffSet >= 2 && static_cast<size_t>(o.startOffSet) <= result.size())
            result.erase(0, static_cast<size_t>(o.startOffSet - 1));
        if (k == end) {
            // With several fields, endOffSet counts within the last field's part. For example, a
            // last part of "ABCDE" with endOffSet 2 keeps "AB".
            if (start != end) {
                if (o.endOffSet >= 1 && static_cast<size_t>(o.endOffSet) <= part.size())
                    result.resize(result.size() - part.size() + static_cast<size_t>(o.endOffSet));
            } else if (o.endOffSet > 0) {
                // With one field, the value has already lost startOffSet - 1 characters, so end -
                // start + 1 remain. For example, offsets 3 and 6 keep 4 characters.
                int32_t keep = o.endOffSet - o.startOffSet + 1;
                if (keep >= 0 && result.size() > static_cast<size_t>(keep)) result.resize(static_cast<size_t>(keep));
            }
        }
    }

    CDriverField& o = file->fields[overlapPosition];
    size_t room = o.bufferLength > 0 ? static_cast<size_t>(o.bufferLength) : 0;
    // The value is cut to fit the overlap's buffer.
    if (result.size() > room) result.resize(room);
    size_t held = o.value && o.valueLength > 0 ? static_cast<size_t>(o.valueLength) : 0;
    bool same = held == result.size() && (held == 0 || std::memcmp(o.value, result.data(), held) == 0);
    // An unchanged value only refreshes valueState and does not set changed.
    if (same) {
        o.valueState = o.valueLength > 0 ? kValueSet : kValueEmpty;
        return 0;
    }
    // A buffer is allocated only when the overlap has none yet.
    if (!o.value && !EnsureValueCapacity(o, o.bufferLength)) return 0;
    std::memcpy(o.value, result.data(), result.size());
    o.value[result.size()] = '\0';
    o.valueLength = static_cast<int32_t>(result.size());
    o.valueState = result.empty() ? kValueEmpty : kValueSet;
    // Marks the overlap as changed, since its value differs from what it held.
    o.changed = 1;
    return 0;
}
