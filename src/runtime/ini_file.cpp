// Parsing the [PGSQL] section into a CIniFile.
#include <cstdlib>
#include <cstring>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/event_log.h"
#include "runtime/host_calls.h"
#include "runtime/ini_file.h"
#include "runtime/text_helpers.h"
#include "runtime/trace.h"

namespace {

// Each keyword's number selects its case in StoreValue; the numbers have gaps, and the shown code
// relies only on their being distinct.
enum IniKeyword {
    kServer = 2,
    kDatabase = 3,
    kPort = 5,
    kUser = 8,
    kPassword = 9,
    kSqlMaxCursors = 14,
    kTableDefinition = 17,
    kAutoReconnect = 18,
    kAutoReconnectDialog = 19,
    kUseRowCountInTransactions = 20,
    kForceFieldsNotNull = 21,
    kForceFieldsASCNull = 22,
    kForceFieldsBCDNull = 23,
    kForceFieldsDATNull = 24,
    kIcfEnabled = 25,
    kIcfCheckPoint = 26,
    kIcfColumnLife = 27,
    kPerformanceCounters = 28,
    kTraceOn = 29,
    kTraceLevel = 30,
    kTraceFlush = 31,
    kTraceIcf = 32,
    kTraceOnCmd = 33,
    kTraceDumpFileAsXml = 34,
    kDisableExceptionHandler = 35,
    kSuppressPopups = 36,
    kTableCasing = 38,
    kForceDateFormatInit = 40,
    kLazyOpenMode = 42,
    kFixedFileRecordsUsed = 44,
    kConnectionTimeout = 45,
    kTraceSql = 46,
};

// KeywordEntry pairs a keyword as it is spelled in the file with its number; RegisterIniKeywords
// turns these pairs into the lookup table.
struct KeywordEntry {
    const char* keyword;
    IniKeyword number;
};

// Lookups use the lower-cased spelling, so "trace_on" and "TRACE_ON" both match kTraceOn. Because
// emplace keeps an existing entry, a spelling repeated in any case would keep its first number.
constexpr KeywordEntry kKeywords[] = {
    {"Server", kServer},
    {"Database", kDatabase},
    {"Port", kPort},
    {"User", kUser},
    {"Password", kPassword},
    {"SqlMaxCursors", kSqlMaxCursors},
    {"TableDefinition", kTableDefinition},
    {"AutoReconnect", kAutoReconnect},
    {"AutoReconnectDialog", kAutoReconnectDialog},
    {"UseRowCountInTransactions", kUseRowCountInTransactions},
    {"ForceFieldsNotNull", kForceFieldsNotNull},
    {"ForceFieldsASCNull", kForceFieldsASCNull},
    {"ForceFieldsBCDNull", kForceFieldsBCDNull},
    {"ForceFieldsDATNull", kForceFieldsDATNull},
    {"IcfEnabled", kIcfEnabled},
    {"IcfCheckPoint", kIcfCheckPoint},
    {"IcfColumnLife", kIcfColumnLife},
    {"PerformanceCounters", kPerformanceCounters},
    {"TRACE_ON", kTraceOn},
    {"TRACE_LEVEL", kTraceLevel},
    {"TRACE_FLUSH", kTraceFlush},
    {"TRACE_ICF", kTraceIcf},
    {"TRACE_ON_CMD", kTraceOnCmd},
    {"TRACE_DUMP_FILE_AS_XML", kTraceDumpFileAsXml},
    {"DisableExceptionHandler", kDisableExceptionHandler},
    {"SuppressPopups", kSuppressPopups},
    {"TableCasing", kTableCasing},
    {"ForceDateFormatInit", kForceDateFormatInit},
    {"LazyOpenMode", kLazyOpenMode},
    {"FixedFileRecordsUsed", kFixedFileRecordsUsed},
    {"ConnectionTimeout", kConnectionTimeout},
    {"TRACE_SQL", kTraceSql},
};

// Built once, kept until the driver unloads.
std::unordered_map<std::string, IniKeyword>& KeywordTable() {
    // The map is allocated once and never deleted, so its destructor never runs and a lookup made
    // late in process exit still finds it.
    static auto* const table = new std::unordered_map<std::string, IniKeyword>;
    return *table;
}

// RegisterIniKeywords uses this flag, and both parse entry points call RegisterIniKeywords. The
// table is therefore filled exactly once, even when threads race to parse.
std::once_flag g_KeywordsRegistered;

// The lengths are compared first, so the lower-cased copies are made only for equal lengths; "yes"
// equals "YES".
bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ToLowerCopy(a) == ToLowerCopy(b);
}

// Only trailing blanks, tabs, CR and LF are removed. ParseIniEntries skips the leading separators
// before a value.
std::string_view TrimTrailing(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// A decimal integer as atoi reads it (text that is no number is 0), kept
// within 32 bits.
int32_t ParseInteger(const std::string& value) {
    // strtol skips leading whitespace, accepts a sign and stops at the first non-digit: "42abc"
    // gives 42 and "abc" gives 0. On a 64-bit long, "5000000000" is clamped here to INT32_MAX.
    long number = std::strtol(value.c_str(), nullptr, 10);
    if (number > INT32_MAX) return INT32_MAX;
    if (number < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(number);
}

// YES 1, NO 0; any other text leaves the field as it was.
void ParseYesNo(const std::string& value, int32_t* field) {
    // The comparison ignores case, so "yes" sets 1. "Y" or "true" leaves the field unchanged, for
    // example at its default of -1.
    if (EqualNoCase(value, "YES"))
        *field = 1;
    else if (EqualNoCase(value, "NO"))
        *field = 0;
}

// StoreValue stores the -1 for unknown text, so a later bad TableCasing line resets an earlier
// valid one: "Lowercase" gives 1, then "Mixed" gives -1.
int32_t ParseTableCasing(const std::string& value) {
    if (EqualNoCase(value, "Uppercase")) return 0;
    if (EqualNoCase(value, "Lowercase")) return 1;
    if (EqualNoCase(value, "KeepCase")) return 2;
    return -1;
}

// The first snprintf only measures the result. The string is sized to that length, and the second
// call is given one more byte so that its terminator lands in the string's own end slot. A
// negative length (a format error) yields an empty string. The format must take exactly two %s
// arguments.
std::string Format(const char* format, const std::string& a, const std::string& b) {
    int length = std::snprintf(nullptr, 0, format, a.c_str(), b.c_str());
    if (length < 0) return {};
    std::string text(static_cast<size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, format, a.c_str(), b.c_str());
    return text;
}

// Each INI error goes both to the event log and to the trace at level 0, prefixed "ERROR: ".
void ReportIniError(const std::string& text) {
    ReportToEventLog(text.c_str(), false);
    TraceLine(0, "ERROR: ", text.c_str());
}

// These three keywords take file paths as values; ParseIniEntries drops a cut value of theirs
// instead of storing it.
bool IsPathKeyword(IniKeyword keyword) {
    return keyword == kPerformanceCounters || keyword == kTraceOn || keyword == kTraceOnCmd;
}

// Text values are stored as given, numbers go through ParseInteger and YES/NO values through
// ParseYesNo. Password is hex-decoded.
void StoreValue(CIniFile* record, IniKeyword keyword, const std::string& value) {
    switch (keyword) {
        case kServer: record->Server = value; break;
        case kDatabase: record->Database = value; break;
        case kPort: record->Port = ParseInteger(value); break;
        case kUser: record->User = value; break;
        case kPassword: record->Password = HexDecode(value); break;
        case kSqlMaxCursors: record->SqlMaxCursors = ParseInteger(value); break;
        // An unrecognised TableDefinition value is reported and leaves the field at its previous
        // value (0 by default), unlike TableCasing, which stores -1.
        case kTableDefinition:
            if (EqualNoCase(value, "TdFile"))
                record->TableDefinition = 1;
            else if (EqualNoCase(value, "IntFile"))
                record->TableDefinition = 2;
            else if (EqualNoCase(value, "Cached"))
                record->TableDefinition = 0;
            else
                ReportIniError(Format("Invalid value (%s) for Table Schema setting in %s file", value,
                                      LeafName(record->m_Path)));
            break;
        case kAutoReconnect: ParseYesNo(value, &record->AutoReconnect); break;
        case kAutoReconnectDialog: ParseYesNo(value, &record->AutoReconnectDialog); break;
        case kUseRowCountInTransactions: ParseYesNo(value, &record->UseRowCountInTransactions); break;
        case kForceFieldsNotNull: ParseYesNo(value, &record->ForceFieldsNotNull); break;
        case kForceFieldsASCNull: ParseYesNo(value, &record->ForceFieldsASCNull); break;
        case kForceFieldsBCDNull: ParseYesNo(value, &record->ForceFieldsBCDNull); break;
        case kForceFieldsDATNull: ParseYesNo(value, &record->ForceFieldsDATNull); break;
        case kIcfEnabled: ParseYesNo(value, &record->IcfEnabled); break;
        case kIcfCheckPoint: record->IcfCheckPoint = ParseInteger(value); break;
        case kIcfColumnLife: record->IcfColumnLife = ParseInteger(value); break;
        case kPerformanceCounters: record->PerformanceCounters = value; break;
        case kTraceOn: record->TRACE_ON = value; break;
        case kTraceLevel: record->TRACE_LEVEL = ParseInteger(value); break;
        case kTraceFlush: ParseYesNo(value, &record->TRACE_FLUSH); break;
        case kTraceIcf: ParseYesNo(value, &record->TRACE_ICF); break;
        case kTraceOnCmd: record->TRACE_ON_CMD = value; break;
        case kTraceDumpFileAsXml: ParseYesNo(value, &record->TRACE_DUMP_FILE_AS_XML); break;
        case kDisableExceptionHandler: ParseYesNo(value, &record->DisableExceptionHandler); break;
        case kSuppressPopups: ParseYesNo(value, &record->SuppressPopups); break;
        case kTableCasing: record->TableCasing = ParseTableCasing(value); break;
        case kForceDateFormatInit: ParseYesNo(value, &record->ForceDateFormatInit); break;
        case kLazyOpenMode: ParseYesNo(value, &record->LazyOpenMode); break;
        case kFixedFileRecordsUsed:
            record->FixedFileRecordsUsed = ParseInteger(value);
            // Without this flag, a value of -1 given in the file could not be told apart from the
            // default of -1.
            record->FixedFileRecordsUsedGiven = true;
            break;
        case kConnectionTimeout: record->ConnectionTimeout = ParseInteger(value); break;
        case kTraceSql: ParseYesNo(value, &record->TRACE_SQL); break;
    }
}

}  // namespace

// m_Folder is declared before m_Path, so it is initialised first and reads path before the move
// empties it. Swapping their declaration order would hand ParentDirectory a moved-from string.
CIniFile::CIniFile(std::string path) : m_Folder(ParentDirectory(path)), m_Path(std::move(path)) {}

void RegisterIniKeywords() {
    // call_once also makes a concurrent second caller wait until the table is complete.
    std::call_once(g_KeywordsRegistered, [] {
        for (const KeywordEntry& entry : kKeywords)
            KeywordTable().emplace(ToLowerCopy(entry.keyword), entry.number);  // an existing entry stays
    });
}

// list holds zero-terminated lines closed by an empty one. index counts lines in step with
// cutLines, so flag i belongs to line i.
bool ParseIniEntries(CIniFile* record, const char* list, const std::vector<bool>* cutLines) {
    RegisterIniKeywords();
    const std::string fileName = LeafName(record->m_Path);
    size_t index = 0;
    // Stepping past each line's zero reaches the next line; the empty closing line stops the loop.
    for (const char* line = list; *line; line += std::strlen(line) + 1, ++index) {
        std::string_view text = line;
        // The keyword ends at the first '=', blank or tab. For "Port = 5432" the keyword is
        // "Port", and skipping "= " gives the value "5432". "Port==5" also yields "5". A line with
        // no separator has an empty value.
        size_t keywordEnd = text.find_first_of("= \t");
        std::string keyword(text.substr(0, keywordEnd));
        std::string value;
        if (keywordEnd != std::string_view::npos) {
            std::string_view rest = text.substr(keywordEnd);
            size_t valueStart = rest.find_first_not_of("= \t");
            if (valueStart != std::string_view::npos) value = TrimTrailing(rest.substr(valueStart));
        }
        std::string lowered = ToLowerCopy(keyword);

        auto found = KeywordTable().find(lowered);
        // With a null cutLines, or with fewer flags than lines, every line counts as whole.
        const bool cut = cutLines && index < cutLines->size() && (*cutLines)[index];
        // A line longer than the line buffer comes in pieces; a piece after
        // the first is the middle of a value (a password's cipher text among
        // them): never shown, in the trace or in an error.
        if (cut && found == KeywordTable().end()) continue;
        // Tracing comes before the empty-value check, so keywords without values are traced too. A
        // password is masked only when it is non-empty.
        if (IsTraceLevel(1)) {
            bool secret = lowered == "password" && !value.empty();
            TraceLine(1, "", ("\t" + keyword + " = " + (secret ? "********" : value)).c_str());
        }
        // A keyword with no value leaves its field at the default, and an unknown keyword with no
        // value is not reported.
        if (value.empty()) continue;

        if (found == KeywordTable().end()) {
            ReportIniError(Format("Invalid keyword '%s' in file (%s)", keyword, fileName));
        } else if (IsPathKeyword(found->second) && cut) {
            // Its value is a fragment of a path, which would name another file.
            TraceLine(0, "WARNING: ",
                      Format("Value of %s in file (%s) is too long and is ignored", keyword, fileName)
                          .c_str());
        } else {
            StoreValue(record, found->second, value);
        }
        // A pending host error ends the parse with false after the current line has been handled;
        // later lines are not applied.
        if (HostGetLastError() != 0) return false;
    }
    return true;
}

bool ParseIniSettings(CIniFile* record) {
    RegisterIniKeywords();
    // The unique_ptr frees the buffer with free on every return path.
    std::unique_ptr<char, void (*)(void*)> buffer(static_cast<char*>(std::malloc(kIniSectionBufferSize)),
                                                  std::free);
    char* list = buffer.get();
    if (!list) {
        ReportDriverError(kHostErrorOutOfMemory, nullptr);
        return false;
    }
    std::vector<bool> cutLines;
    // Any other status, such as kIniFileNotOpened, falls through both branches and returns false
    // with nothing reported here.
    uint16_t status = ReadIniSection("PGSQL", list, record->m_Path.c_str(), &cutLines);
    bool ok = false;
    // Both failures are reported twice: to the event log and as a driver error carrying the same
    // text.
    if (status == kIniSectionTooLarge || status == kIniSectionNotFound) {
        std::string text = Format("Could not read section %s from '%s'", "PGSQL", record->m_Path);
        ReportToEventLog(text.c_str(), false);
        ReportDriverError(kHostErrorBadDefinition, text.c_str());
    } else if (status == kIniSectionFound) {
        // Success depends only on the entries, so a found but empty section returns true with
        // every field at its default.
        ok = ParseIniEntries(record, list, &cutLines);
    }
    return ok;
}
