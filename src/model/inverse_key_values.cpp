// The values of a field's inverse-key columns, computed on the client
// exactly as the server's FINVERSE_* functions compute them: the structure
// edit fills the columns on the server, saves fill them here, and a find
// compares the one with the other.
//
// The server functions work on character codes (ASCII() and CHR() of a
// UTF8 or LATIN1 database give Unicode code points), so the text keys here
// are made character by character, never byte by byte:
//  - upper-casing maps a-z and the letters of FINVERSE_KEY_UPPER's table,
//    nothing else;
//  - descending inverts each code c of 1..255 to 256 - c. The server cannot
//    invert a code above 255; such a character becomes U+0001, the lowest
//    code a text may hold, so that it still sorts before the rest.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "kvx/loader_globals.h"
#include "model/date_texts.h"
#include "model/driver_file.h"
#include "model/field_value_buffer.h"
#include "model/field_values.h"
#include "model/type_mapping.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/host_calls.h"

namespace {

// FINVERSE_KEY_UPPER's letters beyond a-z (OEM code page positions).
constexpr uint16_t kUpperMap[][2] = {
    {129, 154}, {130, 144}, {131, 182}, {132, 142}, {133, 183}, {134, 143}, {135, 128}, {136, 210},
    {137, 211}, {138, 212}, {139, 216}, {140, 215}, {141, 222}, {145, 146}, {147, 226}, {148, 153},
    {149, 227}, {150, 234}, {151, 235}, {155, 157}, {160, 181}, {161, 214}, {162, 224}, {163, 233},
    {164, 165}, {208, 209}, {231, 232}, {236, 237},
};

uint32_t UpperCode(uint32_t code) {
    if (code >= 97 && code <= 122) return code - 32;
    for (const auto& pair : kUpperMap)
        if (pair[0] == code) return pair[1];
    return code;
}

uint32_t InvertedCode(uint32_t code) {
    if (code >= 1 && code <= 255) return 256 - code;
    return code == 0 ? 0 : 1;
}

// The next character's code; a byte that starts no valid UTF-8 sequence
// stands for itself.
uint32_t NextCode(const std::string& text, size_t& i) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t extra = lead >= 0xC2 && lead <= 0xDF ? 1 : lead >= 0xE0 && lead <= 0xEF ? 2 : lead >= 0xF0 && lead <= 0xF4 ? 3 : 0;
    if (extra == 0 || i + extra >= text.size()) {
        ++i;
        return lead;
    }
    uint32_t code = lead & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
        unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            ++i;
            return lead;
        }
        code = (code << 6) | (next & 0x3F);
    }
    i += extra + 1;
    return code;
}

void AppendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::string MapCodes(const std::string& text, bool upper, bool invert) {
    std::string out;
    out.reserve(text.size() * 2);
    for (size_t i = 0; i < text.size();) {
        uint32_t code = NextCode(text, i);
        if (upper) code = UpperCode(code);
        if (invert) code = InvertedCode(code);
        AppendUtf8(out, code);
    }
    return out;
}

std::string TrimmedText(const char* value, int32_t length) {
    size_t n = value && length > 0 ? strnlen(value, static_cast<size_t>(length)) : 0;
    while (n > 0 && value[n - 1] == ' ') --n;
    return std::string(value ? value : "", n);
}

bool IsIntegerType(int32_t oid) {
    return oid == static_cast<int32_t>(kPgInt2) || oid == static_cast<int32_t>(kPgInt4) ||
           oid == static_cast<int32_t>(kPgInt8);
}

// The negated number, as FINVERSE_KEY_NUM gives it. Only the negation of an
// integer column's smallest value leaves the column's range (the server
// cannot store it); it becomes the largest value.
std::string NumberKey(CDriverFile* file, const CDriverField& field, const CInverseKeyColumn& column, const char* value,
                      int32_t length) {
    if (IsEmptyFieldValue(file->dbms, &field, value, length)) return "0";
    std::string text = TrimmedText(value, length);
    std::string form;
    if (CanonicalDecimal(text.c_str(), static_cast<int32_t>(text.size()), &form) && form == "0") return "0";
    std::string key = !text.empty() && text[0] == '-' ? text.substr(1) : "-" + text;
    int32_t oid = column.nativeDataType;
    if (IsIntegerType(oid) && !DecimalFitsColumnType(key.c_str(), static_cast<int32_t>(key.size()), oid)) {
        const char* bound = key[0] == '-' ? PgTypeMinValue(static_cast<uint32_t>(oid), std::numeric_limits<int32_t>::max())
                                          : PgTypeMaxValue(static_cast<uint32_t>(oid), std::numeric_limits<int32_t>::max());
        if (bound) key = bound;
    }
    return key;
}

void SetDateFormat(int32_t format) {
    HostAttributeSetNumeric(DF_DATE_FORMAT, format);
}

// The runtime's day number of a date text in the server date format.
int32_t DayNumber(CDBMS* dbms, const std::string& date) {
    if (!HostOffers(&LoaderGlobals::DateTextToNumber)) return 0;
    int32_t serverFormat = ServerDateFormat(dbms);
    int32_t hostFormat = HostAttributeGetNumeric(DF_DATE_FORMAT);
    if (hostFormat != serverFormat) SetDateFormat(serverFormat);
    int32_t day = HostDateTextToNumber(date.c_str());
    if (hostFormat != serverFormat) SetDateFormat(hostFormat);
    return day;
}

// The negated day number; a date-time adds the seconds of the day as five
// decimals, so that later times of a day give smaller keys.
std::string DateKey(CDriverFile* file, const CDriverField& field, const char* value, int32_t length) {
    if (IsEmptyFieldValue(file->dbms, &field, value, length)) return "0";
    std::string text = TrimmedText(value, length);
    size_t blank = text.find(' ');
    std::string date = text.substr(0, blank == std::string::npos ? text.size() : blank);
    int32_t day = DayNumber(file->dbms, date);

    bool timed = false;
    long seconds = 0;
    if (field.dataType == kDfDateTime && blank != std::string::npos) {
        DateTimeParts parts{};
        const char* time = text.c_str() + blank + 1;
        if (ParseTimePart(time, static_cast<int32_t>(std::strlen(time)), &parts)) {
            timed = true;
            seconds = (static_cast<long>(parts.hour) * 60 + parts.minute) * 60 + parts.second;
        }
    }
    char key[40];
    if (timed)
        std::snprintf(key, sizeof key, "-%ld.%05ld", static_cast<long>(day), seconds);
    else if (day == 0)
        std::snprintf(key, sizeof key, "0");
    else
        std::snprintf(key, sizeof key, "-%ld", static_cast<long>(day));
    return key;
}

std::string TextKey(const CDriverField& field, int32_t kind, const char* value, int32_t length, int32_t emptyLow) {
    std::string text(value ? value : "", value && length > 0 ? strnlen(value, static_cast<size_t>(length)) : 0);
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\0')) --end;
    text.resize(end);
    if (text.empty()) text = " ";
    bool upper = kind == kInverseKeyUpper || kind == kInverseKeyBoth;
    bool invert = kind == kInverseKeyDescending || kind == kInverseKeyBoth;
    // The lowest descending key for a find that starts before every record.
    if (invert && emptyLow == 1 && field.dataType != kDfOverlap && text == " ") return "\x01";
    return MapCodes(text, upper, invert);
}

void SetColumnValue(CInverseKeyColumn& column, const std::string& key) {
    size_t need = key.size();
    if (!column.value || static_cast<size_t>(column.bufferLength < 0 ? 0 : column.bufferLength) < need) {
        auto* grown = static_cast<char*>(std::realloc(column.value, need + 1));
        if (!grown) {
            HostReportError(kHostErrorOutOfMemory, nullptr);
            if (column.value) column.value[0] = '\0';
            column.valueLength = 0;
            return;
        }
        column.value = grown;
        column.bufferLength = static_cast<int32_t>(need);
    }
    std::memcpy(column.value, key.data(), need);
    column.value[need] = '\0';
    column.valueLength = static_cast<int32_t>(need);
}

}  // namespace

void ComputeInverseKeyValues(CDriverFile* file, const char* value, int32_t length, int32_t fieldPosition,
                             int32_t emptyLow) {
    if (!file || !file->fields || fieldPosition < 0 || fieldPosition > file->numFields) return;
    const CDriverField& field = file->fields[fieldPosition];
    if (field.inverseKeyField < 0) return;
    const int32_t entries[3] = {field.inverseKeyC, field.inverseKeyD, field.inverseKeyB};
    for (int32_t kind = kInverseKeyUpper; kind <= kInverseKeyBoth; ++kind) {
        int32_t entry = entries[kind];
        if (entry < 0 || entry >= file->numInvKFields || !file->inverseKeyColumns) continue;
        CInverseKeyColumn& column = file->inverseKeyColumns[entry];
        std::string key;
        switch (field.dataType) {
        case kDfNumeric: key = NumberKey(file, field, column, value, length); break;
        case kDfDate:
        case kDfDateTime: key = DateKey(file, field, value, length); break;
        case kDfAscii:
        case kDfText:
        case kDfOverlap: key = TextKey(field, kind, value, length, emptyLow); break;
        default: break;
        }
        SetColumnValue(column, key);
    }
}
