// CALL_DRIVER 11: records of a file the runtime reaches written into a text
// file, one line per record, as CSV for COPY or as fixed-width OEM text; and
// the two line writers, which the data copy shares.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "commands/call_driver.h"
#include "commands/text_export.h"
#include "dbdk/entry_frame.h"
#include "dbdk/new_table_rows.h"
#include "model/date_texts.h"
#include "model/driver_file.h"
#include "model/field_value_buffer.h"
#include "model/field_values.h"
#include "platform/output_file.h"
#include "platform/private_file.h"
#include "runtime/charset.h"
#include "runtime/command_values.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"

namespace {

constexpr int32_t kFileOpened = 118;
constexpr int32_t kFileNumberFields = 111;
constexpr int32_t kFieldType = 202;
constexpr int32_t kFieldLength = 203;
constexpr int32_t kFieldPrecision = 204;
constexpr int32_t kFindGreater = 4;
constexpr int32_t kRecordsPerCall = 100;
constexpr int32_t kTwoDigitYearBase = 693975;
constexpr int32_t kTwoDigitYearCenturyBase = 730500;
constexpr int32_t kLastTwoDigitYearDay = 36524;
constexpr int32_t kNumberToIntegerError = 4354;
constexpr int16_t kCallbackError = 9;
constexpr size_t kFirstFieldBuffer = 65536;
constexpr size_t kLargeFieldBuffer = size_t{1} << 20;
constexpr size_t kLargestFieldValue = size_t{1} << 30;

// The one export at a time: its output file, none before a start.
FILE* g_TextExportFile = nullptr;

void ClearPendingError(uint16_t number) {
    if (HostGetLastError() == number) HostClearError();
}

// This driver's record of a handle, none for a free handle or another
// driver's file.
CDriverFile* SqlTable(int32_t handle) {
    if (handle <= 0 || !HostGetFileData(handle)) return nullptr;
    // The new table a conversion fills is open by the driver alone: the
    // runtime does not know the handle.
    if (const NewTableRowsHeld* rows = HeldNewTableRows(); rows && rows->Handle() == handle)
        return GetDriverTable(handle, true);
    char driver[32] = {};
    HostAttributeGetString(handle, DF_FILE_DRIVER, driver, sizeof driver);
    driver[sizeof driver - 1] = '\0';
    if (strcasecmp(driver, "KVX_PG") != 0) return nullptr;
    return GetDriverTable(handle, true);
}

constexpr size_t kNumberTextSize = 128;

// The runtime's text of a number field into text (kNumberTextSize bytes).
std::string_view NumberTextInto(int32_t source, int32_t field, char* text) {
    HostNumber number{};
    HostFieldGetBCD(source, field, &number);
    text[0] = '\0';
    HostNumberToText(&number, text);
    text[kNumberTextSize - 1] = '\0';
    return text;
}

std::string NumberText(int32_t source, int32_t field) {
    char text[kNumberTextSize];
    return std::string(NumberTextInto(source, field, text));
}

// The day number of a date field: 0 (no date) below 1, two-digit years
// moved into their century by the table's epoch.
int32_t DayNumber(int32_t source, int32_t field, const CDriverFile* table) {
    HostNumber number{};
    HostFieldGetBCD(source, field, &number);
    int32_t day = HostNumberToInteger(&number);
    ClearPendingError(kNumberToIntegerError);
    if (day < 1) {
        ClearPendingError(kHostErrorInvalidValue);
        return 0;
    }
    if (day <= kLastTwoDigitYearDay) {
        const bool nextCentury = table->epochDay > 0 && table->epochDay >= day + kTwoDigitYearBase;
        day += nextCentury ? kTwoDigitYearCenturyBase : kTwoDigitYearBase;
    }
    return day;
}

std::string DateText(int32_t day) {
    char text[64] = {};
    HostDateNumberToText(day, text);
    text[sizeof text - 1] = '\0';
    return text;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// A "YYYY-MM-DD..." text that names 29 February of a common year.
bool IsFalseLeapDay(std::string_view ymd) {
    if (ymd.size() < 10 || ymd.compare(5, 2, "02") != 0 || ymd.compare(8, 2, "29") != 0) return false;
    return !IsLeapYear(std::atoi(std::string(ymd.substr(0, 4)).c_str()));
}

// text in double quotes, its own quotes doubled, at the end of line.
void AppendQuoted(std::string& line, std::string_view text) {
    line += '"';
    for (size_t from = 0;;) {
        const size_t at = text.find('"', from);
        if (at == std::string_view::npos) {
            line.append(text.substr(from));
            break;
        }
        line.append(text.substr(from, at + 1 - from));
        line += '"';
        from = at + 1;
    }
    line += '"';
}

std::string HexOf(std::string_view bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex = "\\x";
    for (unsigned char b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

bool HasCompanions(const CDriverFile* table, int32_t field) {
    return field >= 1 && table->fields[field].inverseKeyField >= 0;
}

// The inverse-key companion columns a field writes after its own, in line
// order; the line writer and the COPY's column list both walk them so.
std::vector<int32_t> CompanionEntries(const CDriverFile* table, int32_t field) {
    std::vector<int32_t> entries;
    const CDriverField& f = table->fields[field];
    if (!HasCompanions(table, field)) return entries;
    for (int32_t entry : {f.inverseKeyC, f.inverseKeyD, f.inverseKeyB})
        if (entry >= 0 && entry < table->numInvKFields && !table->inverseKeyColumns[entry].isComputed)
            entries.push_back(entry);
    return entries;
}

// A pure overlap covers other fields' bytes and has no column of its own; a
// computed column takes no value (the server refuses a COPY naming it, and
// a COPY without a column list leaves it out), the server computes it.
bool WritesColumn(const CDriverField& f) { return (f.dataType != kDfOverlap || f.partialOverlap) && !f.isComputed; }

// The companions of a field with inverse-key columns, as extra columns.
void AppendInverseKeys(CDriverFile* table, int32_t field, std::string_view raw, bool quoted, std::string& line) {
    if (!HasCompanions(table, field)) return;
    const std::string value(raw);  // the computation wants its own terminated copy
    bool computed = false;
    for (int32_t entry : CompanionEntries(table, field)) {
        if (!computed) {
            ComputeInverseKeyValues(table, value.c_str(), static_cast<int32_t>(value.size()), field, 0);
            computed = true;
        }
        const CInverseKeyColumn& k = table->inverseKeyColumns[entry];
        const std::string_view text =
            k.value ? std::string_view(k.value, static_cast<size_t>(k.valueLength > 0 ? k.valueLength : 0))
                    : std::string_view();
        line += ',';
        if (quoted)
            AppendQuoted(line, text);
        else
            line.append(text);
    }
}

bool WriteLine(FILE* out, const std::string& line) {
    if (out && std::fwrite(line.data(), 1, line.size(), out) == line.size() &&
        std::fputs(kTextFileLineEnd, out) >= 0)
        return true;
    HostReportError(kHostErrorServer, "Can't write text File");
    return false;
}

int32_t SourceFieldCount(int32_t source) { return HostAttributeGetNumeric(source, 0, 0, kFileNumberFields); }

// The table must hold every field of the source: the columns follow them.
// lastField, when given, gets the source's last field number.
CDriverFile* TableFor(int32_t source, int32_t sqlHandle, bool assertOnMissing, int32_t* lastField = nullptr) {
    CDriverFile* table = SqlTable(sqlHandle);
    if (!table) {
        if (assertOnMissing) ReportAssert("ThisFile != NULL", __FILE__, __LINE__);
        HostReportError(kHostErrorNoOpenFile, nullptr);
        return nullptr;
    }
    const int32_t last = SourceFieldCount(source);
    if (lastField) *lastField = last;
    if (!table->fields || table->numFields < last) {
        HostReportError(kHostErrorBadFieldNumber, "The table has fewer fields than the exported file");
        return nullptr;
    }
    return table;
}

}  // namespace

// The runtime's whole text of a field, in a buffer of this thread that the
// next call overwrites. The walk asks for every text field of every record:
// a fresh 64 KB buffer each time, zeroed, cost more than all the rest of a
// line. The buffer grows until the value fits; one grown for an unusually
// long value goes back to its first size at the next call.
std::string_view CutTrailing(std::string_view text) {
    const size_t end = text.find_last_not_of(' ');
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::string_view RuntimeFieldTextView(int32_t source, int32_t field) {
    thread_local std::string buffer;
    if (buffer.size() < kFirstFieldBuffer) {
        buffer.resize(kFirstFieldBuffer);
    } else if (buffer.size() >= kLargeFieldBuffer) {
        buffer.assign(kFirstFieldBuffer, '\0');
        buffer.shrink_to_fit();
    }
    for (;;) {
        const int32_t size = static_cast<int32_t>(buffer.size());
        const int32_t length = HostFieldGetString(source, field, buffer.data(), size);
        if (length < size || buffer.size() >= kLargestFieldValue)
            return std::string_view(buffer.data(), length > 0 ? static_cast<size_t>(length) : 0);
        buffer.resize(buffer.size() * 2);
    }
}

std::string RuntimeFieldText(int32_t source, int32_t field) { return std::string(RuntimeFieldTextView(source, field)); }

// A default the driver may write as a value: a literal, not a server
// expression (a sequence's nextval or CURRENT_DATE are the server's to
// compute at insert, never data).
const char* LiteralFieldDefault(const CDriverField& f) {
    return f.defaultValue && !f.defaultIsExpression ? f.defaultValue : nullptr;
}

void EscapeCsvQuotes(std::string& text) {
    for (size_t at = text.find('"'); at != std::string::npos; at = text.find('"', at + 2)) text.insert(at, 1, '"');
}

bool WriteRecordAsText(int32_t source, int32_t sqlHandle, FILE* out, bool withRecnum, ProgressCallback callback,
                       std::string* line) {
    int32_t last = 0;
    CDriverFile* table = TableFor(source, sqlHandle, true, &last);
    if (!table) return false;
    const char decimal = static_cast<char>(HostAttributeGetNumeric(DF_DECIMAL_SEPARATOR));
    const int32_t dateFormat = HostAttributeGetNumeric(DF_DATE_FORMAT);
    // Values go straight onto the end of the line, one pass, no value of
    // its own: the COPY road writes a line per record into one block.
    std::string fileLine;
    std::string& text = line ? *line : fileLine;
    bool first = true;
    for (int32_t k = withRecnum ? 0 : 1; k <= last; ++k) {
        CDriverField& f = table->fields[k];
        if (!WritesColumn(f)) continue;
        if (!first) text += ',';
        first = false;
        switch (f.dataType) {
            case kDfNumeric: {
                char number[kNumberTextSize];
                const std::string_view raw = NumberTextInto(source, k, number);
                // The source's 0 is the value, never the column's default.
                const std::string_view column = raw;
                // A 0 is stored as 0, nullable or not, as the record save stores it.
                if (column == "0") {
                    text += '0';
                } else if (decimal != '.') {
                    const size_t at = column.find(decimal);
                    text += '"';
                    if (at == std::string_view::npos) {
                        text.append(column);
                    } else {
                        text.append(column.substr(0, at));
                        text += '.';
                        text.append(column.substr(at + 1));
                    }
                    text += '"';
                } else {
                    text.append(column);
                }
                AppendInverseKeys(table, k, raw, false, text);
                break;
            }
            case kDfDate:
            case kDfDateTime: {
                const int32_t day = DayNumber(source, k, table);
                char normal[kNormalizedDateTextSize] = {};
                std::string_view date;
                if (day > 0) {
                    std::string runtimeText = DateText(day);
                    if (HostAttributeGetNumeric(source, k, 0, kFieldType) == kDfDateTime) {
                        const std::string_view full = RuntimeFieldTextView(source, k);
                        const size_t blank = full.find(' ');
                        if (blank != std::string_view::npos) runtimeText.append(full.substr(blank));
                    }
                    NormalizeDateText(runtimeText.c_str(), dateFormat, normal, kDateFormatYmd, '-');
                    date = normal;
                    if (IsFalseLeapDay(date)) {
                        HostNumber recnum{};
                        HostFieldGetBCD(source, 0, &recnum);
                        char message[96];
                        std::snprintf(message, sizeof message, "RECNUM %ld - Error %d",
                                      static_cast<long>(HostNumberToInteger(&recnum)), kHostErrorInvalidValue);
                        TraceLine(0, message, nullptr);
                        if (callback) callback(message, kCallbackError);
                        date = {};
                    }
                }
                if (date.empty()) {
                    const char* fallback = LiteralFieldDefault(f);
                    date = f.nullable ? "" : fallback ? fallback : "0001-01-01";
                }
                text.append(date);
                AppendInverseKeys(table, k, date, false, text);
                break;
            }
            case kDfOverlap: {
                const std::string_view raw = RuntimeFieldTextView(source, k);
                AppendQuoted(text, raw);
                AppendInverseKeys(table, k, raw, true, text);
                break;
            }
            case kDfBinary: {
                const std::string_view raw = RuntimeFieldTextView(source, k);
                AppendQuoted(text, HexOf(raw));
                AppendInverseKeys(table, k, raw, true, text);
                break;
            }
            default: {
                // The runtime's text is UTF-8, as the server's: written as it is.
                const std::string_view raw = RuntimeFieldTextView(source, k);
                // Empty: as the record save stores it, the default when there
                // is one, NULL in a nullable column, else one blank.
                std::string_view value = CutTrailing(raw);
                if (value.empty() && LiteralFieldDefault(f)) value = LiteralFieldDefault(f);
                else if (value.empty() && !f.nullable) value = " ";
                const bool null = value.empty();
                if (f.dataType == kDfText) {
                    if (f.textSegmentCount == 0 && !null) AppendQuoted(text, value);
                } else if (!null) {
                    AppendQuoted(text, value);
                }
                AppendInverseKeys(table, k, raw, true, text);
                break;
            }
        }
    }
    if (line) {
        *line += '\n';
        return true;
    }
    return WriteLine(out, text);
}

bool CsvColumnNames(int32_t source, int32_t sqlHandle, bool withRecnum, std::vector<std::string>* names) {
    CDriverFile* table = TableFor(source, sqlHandle, true);
    if (!table) return false;
    names->clear();
    const int32_t last = SourceFieldCount(source);
    for (int32_t k = withRecnum ? 0 : 1; k <= last; ++k) {
        const CDriverField& f = table->fields[k];
        if (!WritesColumn(f)) continue;
        names->push_back(f.fieldName ? f.fieldName : "");
        for (int32_t entry : CompanionEntries(table, k)) {
            const char* name = table->inverseKeyColumns[entry].invkName;
            names->push_back(name ? name : "");
        }
    }
    return true;
}

bool WriteRecordAsOemText(int32_t source, int32_t sqlHandle, FILE* out, bool withRecnum) {
    CDriverFile* table = TableFor(source, sqlHandle, false);
    if (!table) return false;
    const char decimal = static_cast<char>(HostAttributeGetNumeric(DF_DECIMAL_SEPARATOR));
    const int32_t last = SourceFieldCount(source);
    std::string text;
    bool first = true;
    for (int32_t k = withRecnum ? 0 : 1; k <= last; ++k) {
        CDriverField& f = table->fields[k];
        const int32_t length = HostAttributeGetNumeric(source, k, 0, kFieldLength);
        std::string column;
        switch (f.dataType) {
            case kDfNumeric: {
                const int32_t precision = HostAttributeGetNumeric(source, k, 0, kFieldPrecision);
                const std::string number = NumberText(source, k);
                const size_t point = number.find(decimal);
                const size_t whole = point == std::string::npos ? number.size() : point;
                const size_t decimals = point == std::string::npos ? 0 : number.size() - point - 1;
                const int32_t before = length - precision - static_cast<int32_t>(whole);
                const int32_t after = precision - static_cast<int32_t>(decimals);
                column = std::string(before > 0 ? static_cast<size_t>(before) : 0, ' ') + number +
                         std::string(after > 0 ? static_cast<size_t>(after) : 0, ' ');
                if (point == std::string::npos) column += ' ';
                break;
            }
            case kDfDate:
            case kDfDateTime: {
                const int32_t day = DayNumber(source, k, table);
                column = day > 0 ? DateText(day) : "01/01/0001";
                break;
            }
            case kDfOverlap: continue;
            default: {
                column = RuntimeFieldText(source, k);
                if (f.dataType == kDfText || f.dataType == kDfBinary)
                    for (char& c : column)
                        if (c == '\r' || c == '\n') c = ' ';
                if (f.dataType != kDfBinary) column = Utf8ToMultiByte(column.data(), column.size(), kCodePageOem);
                // Padded to the field's length; a longer value is kept whole,
                // except a text kept in segments, which gets the room of the
                // table's field.
                if (static_cast<int32_t>(column.size()) < length) column.resize(static_cast<size_t>(length), ' ');
                if (f.dataType == kDfText && f.textSegmentCount > 0 && f.bufferLength >= 0 &&
                    column.size() > static_cast<size_t>(f.bufferLength))
                    column.resize(static_cast<size_t>(f.bufferLength));
                break;
            }
        }
        if (!first) text += " ";
        first = false;
        text += column;
    }
    return WriteLine(out, text);
}

namespace {

bool CloseExportFile() {
    FILE* file = g_TextExportFile;
    g_TextExportFile = nullptr;
    if (!file) return true;
    const bool flushed = std::fflush(file) == 0 && !std::ferror(file);
    const bool closed = std::fclose(file) == 0;
    return flushed && closed;
}

CommandAnswer Refuse25000(const char* text) {
    HostReportError(kHostErrorServer, text);
    return Result(-1);
}

CommandAnswer StartExport(DriverCommand& c) {
    int32_t source = c.handle;
    if (HostAttributeGetNumeric(source, 0, 0, kFileOpened) == 0) {
        if (c.string1 && *c.string1) HostFileOpen(c.string1, 0, &source);
        if (!c.string1 || !*c.string1 || HostGetLastError() != 0) {
            ClearDriverAndHostError();
            return Refuse25000("File not open");
        }
    }
    TraceLine(1, "StartingTextFileGeneration", nullptr);
    TraceLine(1, "CreatingTextFile :", c.string2 ? c.string2 : "");
    // One export at a time: a second start ends the first file properly.
    if (g_TextExportFile && !CloseExportFile()) HostReportError(kHostErrorServer, "Can't close text File");
    if (!c.string2 || !*c.string2) return Refuse25000("Can't create text File");
    g_TextExportFile = OpenOutputFile(c.string2);
    if (!g_TextExportFile) {
        const int error = errno;
        TraceLine(-1, "The text file was not created: ", PrivateFileFailureText(error));
        return Refuse25000("Can't create text File");
    }
    HostFileClear(source);
    if (TextExportFirstRecnum >= 1) {
        HostNumber first{};
        HostIntegerToNumber(TextExportFirstRecnum, &first);
        HostFieldPutBCD(source, 0, &first);
    }
    return Result(0);
}

// The runtime's date format is year-month-day while records are written.
class YmdDateFormat {
public:
    YmdDateFormat() : saved_(HostAttributeGetNumeric(DF_DATE_FORMAT)) {
        if (saved_ != kDateFormatYmd) HostAttributeSetNumeric(DF_DATE_FORMAT, kDateFormatYmd);
    }
    ~YmdDateFormat() {
        if (saved_ != kDateFormatYmd) HostAttributeSetNumeric(DF_DATE_FORMAT, saved_);
    }
    YmdDateFormat(const YmdDateFormat&) = delete;
    YmdDateFormat& operator=(const YmdDateFormat&) = delete;

private:
    int32_t saved_;
};

CommandAnswer WriteRecords(DriverCommand& c) {
    if (!HasText(c.string1, kHostErrorMissingText)) return Result(-1);
    const int32_t sqlHandle = std::atoi(c.string1);
    const bool withRecnum = c.number == 2 || c.number == 4;
    const bool oem = c.number == 3 || c.number == 4;
    YmdDateFormat ymd;
    int32_t written = 0;
    while (written < kRecordsPerCall) {
        TraceLine(1, "TextFileGeneration : dfRecordFind DF_GT", nullptr);
        HostRecordFind(c.handle, 0, kFindGreater);
        if (const uint16_t error = HostGetLastError()) {
            if (error == kHostErrorFindPastLast) HostClearError();
            break;
        }
        HostNumber number{};
        HostFieldGetBCD(c.handle, 0, &number);
        const int32_t recnum = HostNumberToInteger(&number);
        if (IsTraceLevel(3)) {
            TraceLine(3, "TextFileGeneration : ", "");
            TraceLine(3, "dfRecordFind [FOUND] RECNUM = ", std::to_string(recnum).c_str());
        }
        if (TextExportLastRecnum > 0 && recnum > TextExportLastRecnum) break;
        const bool ok = oem ? WriteRecordAsOemText(c.handle, sqlHandle, g_TextExportFile, withRecnum)
                            : WriteRecordAsText(c.handle, sqlHandle, g_TextExportFile, withRecnum, nullptr, nullptr);
        if (!ok) return Result(-1);
        ++written;
        if (HostGetLastError() != 0) break;  // a record's error ends the call; what is written stays
    }
    return Result(written);
}

CommandAnswer StopExport(DriverCommand& c) {
    TraceLine(1, "StopingTextFileGeneration", nullptr);
    HostFileClose(c.handle);
    if (!CloseExportFile()) return Refuse25000("Can't close text File");
    return Result(0);
}

}  // namespace

bool RunExportCommand(DriverCommand& c, CommandAnswer* answer) {
    if (c.function != 11) return false;
    if (c.number == 0) {
        *answer = StartExport(c);
    } else if (c.number >= 1 && c.number <= 5) {
        if (!g_TextExportFile) *answer = Refuse25000("Text Generation was not initialized");
        else *answer = c.number == 5 ? StopExport(c) : WriteRecords(c);
    } else {
        *answer = Refuse(kHostErrorBadArgument, Result(-1));
    }
    return true;
}
