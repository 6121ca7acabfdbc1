// The INI file reader: section [PGSQL] of "orvane.ini", parsed once per path
// into a CIniFile kept in a process-wide cache.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One parsed INI file. Numbers and YES/NO values are -1 until the file gives
// them (TRACE_LEVEL, TableDefinition and LazyOpenMode start at 0); texts
// start empty.
class CIniFile {
public:
    explicit CIniFile(std::string path);
    virtual ~CIniFile() = default;

    std::string m_Folder;  // the path up to its last "/" or "\"
    std::string m_Path;    // as given

    // The connection.
    std::string Server;
    std::string Database;
    std::string User;
    std::string Password;  // the cipher text, decoded from hexadecimal
    int32_t Port = -1;
    // Connection values that no keyword fills; kept at their defaults.
    std::string DefaultOwner;
    std::string UnixPort;
    int32_t Trusted = -1;
    std::string Extra1;
    std::string Extra2;

    int32_t SqlMaxCursors = -1;
    int32_t TableDefinition = 0;
    int32_t AutoReconnect = -1;
    int32_t AutoReconnectDialog = -1;
    int32_t UseRowCountInTransactions = -1;
    int32_t ForceFieldsNotNull = -1;
    int32_t ForceFieldsASCNull = -1;
    int32_t ForceFieldsBCDNull = -1;
    int32_t ForceFieldsDATNull = -1;
    int32_t IcfEnabled = -1;
    int32_t IcfCheckPoint = -1;
    int32_t IcfColumnLife = -1;
    std::string PerformanceCounters;
    std::string TRACE_ON;
    int32_t TRACE_LEVEL = 0;
    int32_t TRACE_FLUSH = -1;
    int32_t TRACE_ICF = -1;
    std::string TRACE_ON_CMD;
    int32_t TRACE_DUMP_FILE_AS_XML = -1;
    int32_t DisableExceptionHandler = -1;
    int32_t SuppressPopups = -1;
    int32_t TableCasing = -1;
    int32_t ForceDateFormatInit = -1;
    int32_t LazyOpenMode = 0;
    int32_t FixedFileRecordsUsed = -1;
    bool FixedFileRecordsUsedGiven = false;
    int32_t ConnectionTimeout = -1;
    int32_t TRACE_SQL = -1;
    int32_t LockTimeout = -1;  // no keyword
    int32_t IndexHint = -1;    // no keyword
};

// The section reader's limits: a section list of 2000 bytes and lines of at
// most 499 characters (a longer line is read as several).
constexpr size_t kIniSectionBufferSize = 2000;
constexpr size_t kIniLineBufferSize = 500;

// ReadIniSection's answers.
constexpr uint16_t kIniSectionFound = 0;
constexpr uint16_t kIniSectionTooLarge = 10;
constexpr uint16_t kIniSectionNotFound = 25;
constexpr uint16_t kIniFileNotOpened = 4119;

// The parsed file of a path (looked up without regard to case), parsed and
// cached on first use. false with *result null when it cannot be parsed.
// The record stays valid until ClearIniFileCache.
bool GetIniFile(const char* path, CIniFile** result);
// Fills the record from the [PGSQL] section of the file at its m_Path.
bool ParseIniSettings(CIniFile* record);
// Reads one section into list (kIniSectionBufferSize bytes): zero-terminated
// lines closed by an empty one. Answers one of the kIniSection* codes above.
uint16_t ReadIniSection(const char* section, char* list, const char* path);
// The same, with cutLines as for ReadIniSectionFrom.
uint16_t ReadIniSection(const char* section, char* list, const char* path,
                        std::vector<bool>* cutLines);
void RegisterIniKeywords();
// Destroys every cached record (de-initialisation).
void ClearIniFileCache();

// The stream form of ReadIniSection; cutLines, when given, receives one flag
// per listed line: true for a fragment of a line longer than the line buffer.
uint16_t ReadIniSectionFrom(FILE* file, const char* section, char* list,
                            std::vector<bool>* cutLines);
// Applies the entries of a section list to the record (the per-line part of
// ParseIniSettings). A path value that comes from a cut line is not used.
bool ParseIniEntries(CIniFile* record, const char* list, const std::vector<bool>* cutLines);
