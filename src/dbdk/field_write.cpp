// The cores of the field puts: a text or a number into a field, in the
// form the field buffer keeps for the server.
#include "dbdk/field_write.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "dbdk/field_read.h"
#include "dbdk/field_write_internal.h"
#include "kvx/loader_globals.h"
#include "model/date_texts.h"
#include "model/driver_file.h"
#include "model/field_value_buffer.h"
#include "model/field_values.h"
#include "runtime/charset.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"
#include "model/zero_over_unheld.h"

using namespace field_write_detail;

namespace {

constexpr int32_t kLongestDateText = 31;
constexpr int32_t kHostTextSize = 128;

bool ValidField(const CDriverFile* file, int32_t k) { return file && file->fields && k >= 0 && k <= file->numFields; }

size_t Utf8CharacterBytes(unsigned char lead) {
    if ((lead & 0xF8) == 0xF0) return 4;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xE0) == 0xC0) return 2;
    return 1;
}

// The bytes of the text the put takes: binary and overlap values byte for
// byte, others whole characters up to the text's zero (OEM text converted
// to ANSI when the table asks for it). The bytes are the caller's, or held's
// for converted text.
[[gnu::always_inline]] inline std::string_view TakeInput(const CDriverFile* file, const CDriverField& field,
                                                        const char* text, int32_t length, std::string* held) {
    if (!text) return std::string_view();
    if (field.dataType == kDfBinary || field.dataType == kDfOverlap)
        return std::string_view(text, static_cast<size_t>(std::max(length, 0)));
    const size_t end = std::strlen(text);
    if (TranslatesFieldText(file)) {
        const size_t n = length > 0 ? std::min(end, static_cast<size_t>(length)) : end;
        held->assign(n, '\0');
        OEMToAnsi(text, held->data(), static_cast<int32_t>(n));
        return *held;
    }
    // ASCII bytes are one character each; the rest is walked by its lead bytes.
    size_t bytes = 0;
    int32_t characters = 0;
    const size_t plain = length > 0 ? std::min(end, static_cast<size_t>(length)) : end;
    while (bytes < plain && static_cast<unsigned char>(text[bytes]) < 0x80) ++bytes;
    characters = static_cast<int32_t>(bytes);
    for (; bytes < end && (length <= 0 || characters < length); ++characters) {
        const size_t step = Utf8CharacterBytes(static_cast<unsigned char>(text[bytes]));
        if (bytes + step > end) break;  // a character cut by the zero
        bytes += step;
    }
    return std::string_view(text, bytes);
}

// The longest length up to n that does not end inside a UTF-8 character.
int32_t WholeCharacters(std::string_view text, int32_t n) {
    if (n >= static_cast<int32_t>(text.size())) return static_cast<int32_t>(text.size());
    while (n > 0 && (static_cast<unsigned char>(text[static_cast<size_t>(n)]) & 0xC0) == 0x80) --n;
    return n;
}

uint16_t Store(CDriverFile* file, int32_t k, const char* text, int32_t length) {
    return static_cast<uint16_t>(PutFieldValue(file, k, text, length));
}

uint16_t PutPlainText(CDriverFile* file, int32_t k, std::string_view text, int32_t offset) {
    const CDriverField& field = file->fields[k];
    int32_t length = static_cast<int32_t>(text.size());
    if (offset < field.bufferLength) {
        length = std::min(length, field.bufferLength);
        if (offset > 0 && offset + length > field.bufferLength) length = field.bufferLength - offset;
        if (field.dataType != kDfBinary) length = WholeCharacters(text, length);
    }
    return Store(file, k, text.data(), length);
}

uint16_t RefuseNumber(const CDriverFile* file, const CDriverField& field, const std::string& text) {
    ReportNumberNotHeld(file, field, text, "is no number the field can store");
    return kDriverFailed;
}

// Blanks around a text dropped.
std::string Trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::string();
    return std::string(text.substr(first, text.find_last_not_of(" \t") + 1 - first));
}

// Digits, with one "." among them when point is given; at least one digit.
bool DigitsOnly(std::string_view part, bool point) {
    bool any = false;
    for (const char c : part) {
        if (c == '.' && point) {
            point = false;
        } else if (c >= '0' && c <= '9') {
            any = true;
        } else {
            return false;
        }
    }
    return any;
}

// A text the server reads as a number that is no decimal the driver reads
// (CanonicalDecimal): NaN, an infinity (as the server spells them, in any
// case), or a decimal whose exponent is past any float's.
bool ServerNumberNoDecimal(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const size_t sign = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    const std::string_view word = std::string_view(text).substr(sign);
    if (word == "nan" || word == "inf" || word == "infinity") return true;
    const size_t e = word.find('e');
    if (e == std::string_view::npos) return false;
    std::string_view exponent = word.substr(e + 1);
    if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.remove_prefix(1);
    return DigitsOnly(word.substr(0, e), true) && DigitsOnly(exponent, false);
}

// Digits with a leading minus at most.
bool PlainInteger(std::string_view text) {
    size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// A number text in the runtime's form with "." as its decimal point.
std::string ServerDecimalText(std::string_view text) {
    std::string plain = Trimmed(text);
    if (HostAttributeGetNumeric(DF_DECIMAL_SEPARATOR) == ',')
        for (char& c : plain) c = c == ',' ? '.' : c == '.' ? ',' : c;
    return plain;
}

// Whether the runtime read a decimal text as the number it spells, up to
// the field's decimals: a runtime number has room for only so many digits,
// and a text it cannot hold must not be stored as another number. Other
// texts are the runtime's to read, but for those the server reads as a
// number no field holds (NaN, an infinity, 1e999): the runtime would make
// another number of them.
bool RuntimeReadWhole(const std::string& input, const std::string& hostText, int32_t scale) {
    // A whole number the runtime gave back digit for digit: the forms
    // compared below are equal, without building them.
    if (input == hostText && PlainInteger(input)) return true;
    const std::string text = ServerDecimalText(input);
    std::string form, given, read;
    if (!CanonicalDecimal(text.data(), static_cast<int32_t>(text.size()), &form)) return !ServerNumberNoDecimal(text);
    const std::string wanted = NumberAtScale(form, scale);
    const std::string kept = NumberAtScale(hostText, scale);
    return CanonicalDecimal(wanted.data(), static_cast<int32_t>(wanted.size()), &given) &&
           CanonicalDecimal(kept.data(), static_cast<int32_t>(kept.size()), &read) && given == read;
}

uint16_t PutNumberText(CDriverFile* file, int32_t k, const std::string& hostText) {
    // A whole positive number is its own form at scale 0.
    if (file->fields[k].dfScale <= 0 && hostText[0] != '-' && PlainInteger(hostText))
        return Store(file, k, hostText.data(), static_cast<int32_t>(hostText.size()));
    const std::string text = NumberAtScale(hostText, file->fields[k].dfScale);
    return Store(file, k, text.data(), static_cast<int32_t>(text.size()));
}

std::string ServerDate(const CDriverFile* file, const char* hostDate) {
    char out[kNormalizedDateTextSize] = {};
    const int32_t n = NormalizeDateText(hostDate, HostAttributeGetNumeric(DF_DATE_FORMAT), out,
                                        ServerDateFormat(file->dbms), '-');
    return std::string(out, static_cast<size_t>(std::max(n, 0)));
}

// The runtime's day number of a two-digit-year date as a full date: the
// 20th century, or the 21st up to the table's epoch (EPOCH_YEAR).
int32_t FullDayNumber(const CDriverFile* file, int32_t day) {
    if (day < 1 || day > kLastTwoDigitYearDay) return day;
    if (file->epochDay > 0 && file->epochDay >= day + kDay19000101) return day + kDay20000101;
    return day + kDay19000101;
}

std::string HostDateText(int32_t day) {
    char text[kHostTextSize] = {};
    HostDateNumberToText(day, text);
    text[sizeof text - 1] = '\0';
    return text;
}

bool IsCalendarDate(int32_t year, int32_t month, int32_t day) {
    static const int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= (month == 2 && leap ? 29 : kDays[month - 1]);
}

// A date in the runtime's date format (or a day number, or nothing).
uint16_t PutDateText(CDriverFile* file, int32_t k, std::string text) {
    const CDriverField& field = file->fields[k];
    if (text.empty() || text == "0") return Store(file, k, "", 0);
    const char separator = static_cast<char>(HostAttributeGetNumeric(DF_DATE_SEPARATOR));
    if ((separator == '\0' || text.find(separator) == std::string::npos) && text.find('-') == std::string::npos) {
        const HostNumber number = HostTextNumber(text.c_str());
        return PutFieldNumber(file, k, &number);
    }
    const int32_t format = HostAttributeGetNumeric(DF_DATE_FORMAT);
    DateTimeParts parts{};
    ParseDatePart(text.c_str(), static_cast<int32_t>(text.size()), format, &parts);
    int32_t day = HostDateTextToNumber(text.c_str());
    if (day == 0) {
        // Day 0 is 0001-01-01, the empty date; any other text the runtime
        // cannot read is refused instead of clearing the field.
        if (parts.year == 1 && parts.month == 1 && parts.day == 1) return Store(file, k, "", 0);
        HostReportError(field.dataType == kDfDateTime ? kHostErrorBadDateTime : kHostErrorBadDate, nullptr);
        return kDriverFailed;
    }
    day = FullDayNumber(file, day);
    // The text is the runtime's again, in its date format.
    const std::string hostDate = HostDateText(day);
    if (field.dataType == kDfDate && hostDate.size() > 10) {
        HostReportError(kHostErrorInvalidValue, nullptr);
        return kDriverFailed;
    }
    const std::string serverDate = ServerDate(file, hostDate.c_str());
    return Store(file, k, serverDate.data(), static_cast<int32_t>(serverDate.size()));
}

uint16_t PutDate(CDriverFile* file, int32_t k, const std::string& text) {
    const CDriverField& field = file->fields[k];
    const int32_t length = static_cast<int32_t>(text.size());
    if (length > field.bufferLength || length > kLongestDateText) {
        HostReportError(kHostErrorInvalidValue, nullptr);
        return kDriverFailed;
    }
    const bool hasTime = text.find(' ') != std::string::npos;
    if (length == 0 || (!field.isDateTimeColumn && (field.dataType == kDfDate || !hasTime)))
        return PutDateText(file, k, text);
    // A date the calendar does not have would only fail at the server.
    DateTimeParts parts{};
    if (ParseDateWithHostFormat(text.c_str(), &parts, field.dataType) && parts.year && parts.month && parts.day &&
        !IsCalendarDate(parts.year, parts.month, parts.day)) {
        HostReportError(field.dataType == kDfDateTime ? kHostErrorBadDateTime : kHostErrorBadDate, nullptr);
        return kDriverFailed;
    }
    char out[kNormalizedDateTextSize + 8] = {};
    int32_t outLength = 0;
    if (FormatDateText(file->dbms, field.dataType, field.dfScale != 0, text.c_str(), out, sizeof out, &outLength) != 0)
        return kDriverFailed;
    return Store(file, k, out, outLength);
}

bool NeedsQuoting(unsigned char c) { return c == '"' || c < 0x20 || c == 0x7F; }

}  // namespace

namespace field_write_detail {

std::string HostNumberText(const HostNumber* number) {
    char text[kHostTextSize] = {};
    HostNumberToText(number, text);
    text[sizeof text - 1] = '\0';
    return text;
}

HostNumber HostTextNumber(const char* text) {
    HostNumber number{};
    HostTextToNumber(text ? text : "", &number);
    return number;
}

std::string NumberAtScale(std::string text, int32_t scale) {
    std::replace(text.begin(), text.end(), ',', '.');
    const size_t point = text.find('.');
    if (scale <= 0) {
        if (point != std::string::npos) text.resize(point);
    } else if (point == std::string::npos) {
        text += '.' + std::string(static_cast<size_t>(scale), '0');
    } else {
        text.resize(point + 1 + static_cast<size_t>(scale), '0');
    }
    // A negative number cut to nothing but zeros is 0.
    if (!text.empty() && text[0] == '-' && text.find_first_not_of("0.", 1) == std::string::npos) text.erase(0, 1);
    if (text.empty() || text == ".") text = "0";
    return text;
}

}  // namespace field_write_detail

namespace {

// The field length of a column declared without one.
constexpr int32_t kUnboundedFieldLength = 16384;

// Characters of the text a put passes (bytes for binary fields), at most
// length of them when length is given.
int64_t InputCharacters(const CDriverField& field, const char* text, int32_t length) {
    if (!text) return 0;
    if (field.dataType == kDfBinary) return std::max(length, 0);
    int64_t characters = 0;
    for (const char* p = text; *p && (length <= 0 || characters < length); ++p)
        characters += (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
    return characters;
}

// A put hands back what a read gave of a value the field cannot hold whole
// (the programs move every field of a record back before a save): the
// server's value stays as it is, for the read's text is no new value.

// A text or binary value longer than the field, put back as the last read
// gave it (a character the read cut in two dropped by the put).
bool PutsBackReadText(const CDriverFile* file, const CDriverField& field, const char* text, int32_t length) {
    const int32_t given = field.readGivenLength;
    if (!text || given <= 0 || !field.value || given > field.valueLength || field.valueLength <= field.fieldLength)
        return false;
    std::string held;
    const std::string_view input = TakeInput(file, field, text, field.dataType == kDfBinary ? length : 0, &held);
    const size_t whole = static_cast<size_t>(given);
    const size_t dropped = field.dataType == kDfBinary ? 0 : 3;  // a character cut in two
    if (input.empty() || input.size() > whole || whole - input.size() > dropped) return false;
    return std::memcmp(field.value, input.data(), input.size()) == 0;
}

// A NULL of the found record (read as an empty field, as an empty text is),
// put back as a read gave it: the empty text of the text road or the 0 of
// the number road. The column stays NULL, for other programs count NULLs
// (IS NULL, COUNT, AVG) and a view moves every field back before it saves.
// A cleared record's empty field is no read value, nor is one the program
// changed: a put into those is a new value, as ever.
bool PutsBackReadNull(const CDriverFile* file, const CDriverField& field, std::string_view input, bool numberRoad) {
    if (field.notNull || field.changed || field.valueLength > 0 || file->recordState == kNoRecord ||
        (field.valueState != kValueEmpty && field.valueState != kValueSet))
        return false;
    const std::string text = Trimmed(input);
    if (!numberRoad) return text.empty();
    std::string form;
    return CanonicalDecimal(text.data(), static_cast<int32_t>(text.size()), &form) && form == "0";
}

// A value the runtime's number cannot carry (NaN, an infinity, more digits
// than it keeps), which a read gives as 0 with error 11.
bool HoldsUnheldNumber(const CDriverField& field) {
    HostNumber unused{};
    return HostOffers(&LoaderGlobals::NumberToText) && ValueAsRuntimeNumber(field, &unused) != nullptr;
}

// A number put back as a read gave it: the server's text as the text road
// read it (whatever decimal point the runtime uses), the value whole, at the
// field's decimals (1/3 in a field of 8), or the 0 the number road reads of
// a value the runtime's number cannot carry. Also a value the field could
// not take as a new one (a real past 999999, 1e+300): it is the field's own.
// The server's value stays for the save; as a find's key it stays too,
// but for that 0 (marked on the field), which no row is read as otherwise.
bool PutsBackReadNumber(CDriverField& field, const std::string& number) {
    if (!field.value || field.valueLength <= 0 || field.valueState != kValueSet) return false;
    MarkZeroOverUnheld(field, false);
    const std::string_view held(field.value, static_cast<size_t>(field.valueLength));
    std::string plain = Trimmed(number);
    if (plain == held) return true;
    plain = ServerDecimalText(plain);
    std::string value, at, given, put;
    if (plain.empty()) {
        given = "0";
    } else if (!CanonicalDecimal(plain.data(), static_cast<int32_t>(plain.size()), &given)) {
        return false;
    }
    if (CanonicalDecimal(field.value, field.valueLength, &value)) {
        if (given == value) return true;
        const int32_t scale = std::max(field.dfScale, 0);
        const std::string cut = NumberAtScale(value, scale), putCut = NumberAtScale(given, scale);
        if (CanonicalDecimal(cut.data(), static_cast<int32_t>(cut.size()), &at) &&
            CanonicalDecimal(putCut.data(), static_cast<int32_t>(putCut.size()), &put) && put == at)
            return true;
    }
    const bool zero = given == "0" && HoldsUnheldNumber(field);
    MarkZeroOverUnheld(field, zero);
    return zero;
}

// The 0 the number road reads of a text that is no number (a time, a
// name) or of a number the runtime's number cannot carry (a json 1e400),
// put back: the text stays.
bool PutsBackReadZero(const CDriverField& field, const std::string& number) {
    if (!field.value || field.valueLength <= 0 || Trimmed(number) != "0") return false;
    const std::string held = Trimmed(std::string(field.value, static_cast<size_t>(field.valueLength)));
    std::string unused;
    return !held.empty() &&
           (!CanonicalDecimal(held.data(), static_cast<int32_t>(held.size()), &unused) || HoldsUnheldNumber(field));
}

// A day the runtime's calendar does not hold ("infinity", a year past 9999,
// one before Christ), which a read gives as no date.
bool HoldsUnheldDay(const CDriverFile* file, const CDriverField& field) {
    return field.value && field.valueLength > 0 &&
           !IsEmptyFieldValue(file->dbms, &field, field.value, field.valueLength) &&
           !IsCalendarDateText(field.value, field.valueLength, ServerDateFormat(file->dbms));
}

// A date-time put back as the read gave it: the read's text (the runtime's
// date order, milliseconds at most) of the value the field holds, whose
// microseconds that text cannot carry. The server's value stays, for the
// save and as a find's key, so that a walk that puts the key back goes on
// from the row it stands at.
bool PutsBackReadDateTime(const CDriverFile* file, const CDriverField& field, const std::string& input) {
    if (field.dataType != kDfDateTime || !field.value || field.valueLength <= 10 || field.valueState != kValueSet ||
        HoldsUnheldDay(file, field))
        return false;
    const std::string text = Trimmed(input);
    return !text.empty() && text == DateTimeReadText(file, field);
}

// A value longer than the field of a column without a declared length
// would reach the server cut short: it is refused.
bool RefuseTooLong(const CDriverFile* file, const CDriverField& field, const char* text, int32_t offset,
                   int32_t length) {
    if (field.fieldLength < kUnboundedFieldLength) return false;
    const int64_t end = int64_t{std::max(offset, 0)} + InputCharacters(field, text, length);
    if (end <= field.fieldLength) return false;
    const std::string message = std::string(file->tableName) + "." + (field.fieldName ? field.fieldName : "") +
                                ": a value of " + std::to_string(end) + " characters is longer than the field (" +
                                std::to_string(field.fieldLength) + ")";
    HostReportError(kHostErrorInvalidValue, message.c_str());
    return true;
}

// Text, memo and binary fields take the text cut to their length; the
// fields of columns without a declared length refuse a longer one.
uint16_t PutTextInput(CDriverFile* file, int32_t k, const char* text, int32_t offset, int32_t length) {
    const CDriverField& field = file->fields[k];
    if (offset <= 0 && PutsBackReadText(file, field, text, length)) return 0;
    std::string held;
    if (offset <= 0 && !field.notNull &&
        PutsBackReadNull(file, field, TakeInput(file, field, text, length, &held), false))
        return 0;
    if (RefuseTooLong(file, field, text, offset, length)) return kDriverFailed;
    if (field.fieldLength >= 0 && length > field.fieldLength) length = field.fieldLength;
    return PutPlainText(file, k, TakeInput(file, field, text, length, &held), offset);
}

// Numbers, dates and overlaps are converted: out of line, so that the text
// path above stays short (a put runs once per field of every record).
[[gnu::noinline]] uint16_t PutConvertedInput(CDriverFile* file, int32_t k, const char* text, int32_t length) {
    CDriverField& field = file->fields[k];
    // A date is not cut: a cut date would read as another date, so a date
    // longer than its buffer is refused below. Nor is a number: it is taken
    // whole, and refused when it does not fit.
    const bool whole = field.dataType == kDfDate || field.dataType == kDfDateTime || field.dataType == kDfNumeric;
    const int32_t most = field.dataType == kDfOverlap ? field.fieldLength : field.bufferLength;
    if (!whole && most >= 0 && length > most) length = most;
    std::string held;
    // Numbers and dates are short: they are worked on as strings.
    const std::string input(TakeInput(file, field, text, length, &held));
    if (PutsBackReadNull(file, field, input, false)) return 0;
    switch (field.dataType) {
    case kDfNumeric: {
        if (PutsBackReadNumber(field, input)) return 0;
        const HostNumber number = HostTextNumber(input.c_str());
        const std::string hostText = HostNumberText(&number);
        if (!RuntimeReadWhole(input, hostText, std::max(field.dfScale, 0))) return RefuseNumber(file, field, input);
        return PutNumberText(file, k, hostText);
    }
    case kDfDate:
    case kDfDateTime:
        if ((input.empty() || input == "0") && HoldsUnheldDay(file, field)) {
            // No change for the save; a find keys on the empty date.
            MarkZeroOverUnheld(field, true);
            return 0;
        }
        if (PutsBackReadDateTime(file, field, input)) return 0;
        return PutDate(file, k, input);
    case kDfOverlap: return PutOverlapText(file, k, input.data(), static_cast<int32_t>(input.size()));
    default: ReportNoFieldType(field); return kDriverFailed;
    }
}

}  // namespace

uint16_t PutFieldString(CDriverFile* file, int32_t k, const char* text, int32_t offset, int32_t length) {
    if (!ValidField(file, k)) return 0;
    if (MakeFieldCurrent(file, k, FieldUse::Write) == kHostErrorConnectionLost) return kHostErrorConnectionLost;
    switch (file->fields[k].dataType) {
    case kDfAscii:
    case kDfText:
    case kDfBinary: return PutTextInput(file, k, text, offset, length);
    default: return PutConvertedInput(file, k, text, length);
    }
}

uint16_t PutFieldNumber(CDriverFile* file, int32_t k, const HostNumber* number) {
    if (!ValidField(file, k) || !number) return 0;
    if (MakeFieldCurrent(file, k, FieldUse::Write) == kHostErrorConnectionLost) return kHostErrorConnectionLost;
    CDriverField& field = file->fields[k];
    if (field.dataType != kDfOverlap && PutsBackReadNull(file, field, HostNumberText(number), true)) return 0;
    switch (field.dataType) {
    case kDfAscii:
    case kDfText:
    case kDfBinary: {
        const std::string text = HostNumberText(number);
        if (PutsBackReadZero(field, text)) return 0;
        return Store(file, k, text.data(), static_cast<int32_t>(text.size()));
    }
    case kDfNumeric: {
        const std::string text = HostNumberText(number);
        if (PutsBackReadNumber(field, text)) return 0;
        return PutNumberText(file, k, text);
    }
    case kDfDate:
    case kDfDateTime: {
        if (field.isDateTimeColumn) {
            ReportDriverError(kHostErrorServer, "Datetime fields must be extracted to an ASCII field");
            return 0;
        }
        int32_t day = HostNumberToInteger(number);
        if (day == 0 && HoldsUnheldDay(file, field)) {
            MarkZeroOverUnheld(field, true);
            return 0;
        }
        if (day >= 1 && day <= kLastTwoDigitYearDay)
            day = FullDayNumber(file, day);
        else if (day > kLastTwoDigitYearDay && day <= 73049)
            day += kDay19000101;
        if (day == 0) return Store(file, k, "", 0);
        // A day the runtime has no date text for is refused, not replaced.
        const std::string hostDate = day > 0 ? HostDateText(day) : std::string();
        if (hostDate.empty() || hostDate.size() > 10) {
            HostReportError(kHostErrorBadDate, nullptr);
            return kDriverFailed;
        }
        const std::string serverDate = ServerDate(file, hostDate.c_str());
        return Store(file, k, serverDate.data(), static_cast<int32_t>(serverDate.size()));
    }
    case kDfOverlap: return 0;
    default: ReportNoFieldType(field); return kDriverFailed;
    }
}

std::string CommandTraceLiteral(const char* text, size_t length) {
    if (!text) return "\"\"";
    bool plain = true;
    for (size_t i = 0; i < length && plain; ++i) plain = !NeedsQuoting(static_cast<unsigned char>(text[i]));
    if (plain) return "\"" + std::string(text, length) + "\"";
    // Quotes and control characters go in as Character() values: inside a
    // literal a quote would end it and a line end would end the command.
    std::string expression = "(";
    bool inLiteral = false, first = true;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (NeedsQuoting(c)) {
            if (inLiteral) expression += '"';
            inLiteral = false;
            if (!first) expression += " + ";
            expression += "Character(" + std::to_string(c) + ")";
        } else {
            if (!inLiteral) {
                if (!first) expression += " + ";
                expression += '"';
                inLiteral = true;
            }
            expression += static_cast<char>(c);
        }
        first = false;
    }
    if (inLiteral) expression += '"';
    return expression + ")";
}
