// Driver settings: what was read from the environment, the registry and the
// INI file (CConfigSettings), and what the rest of the driver reads once they
// are applied (CDriverSettings and a few process-wide flags).
//
// Precedence: built-in defaults; then, for each value that has both, the
// environment variable before the registry value; then the INI file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

// Bits of CSettingsSource::sourceMask.
constexpr uint32_t kSourceRegistry = 1;
constexpr uint32_t kSourceEnvironment = 2;
constexpr uint32_t kSourceIniFile = 4;

// Where a settings record's values came from.
struct CSettingsSource {
    uint32_t sourceMask = 0;
    std::string iniPath;  // the INI file that contributed (with kSourceIniFile)
};

// The settings as read, each field named after the setting that fills it.
class CConfigSettings : public CSettingsSource {
public:
    virtual ~CConfigSettings() = default;

    int32_t LockTimeout = -1;
    int32_t ConnectionTimeout = -1;
    int32_t SqlMaxCursors = -1;
    uint32_t TableDefinition = 0;  // 0 Cached, 1 TdFile, 2 IntFile
    bool AutoReconnect = true;
    bool ForceDateFormatInit = false;
    bool AutoReconnectDialog = false;
    bool UseRowCountInTransactions = false;
    bool ForceFieldsNotNull = false;
    bool ForceFieldsASCNull = false;
    bool ForceFieldsBCDNull = false;
    bool ForceFieldsDATNull = false;
    bool IcfEnabled = true;
    int32_t IcfCheckPoint = 50;
    int32_t IcfColumnLife = 50;
    std::string PerformanceCounters;
    std::string TRACE_ON;
    int32_t TRACE_LEVEL = 0;
    bool TRACE_FLUSH = false;
    bool TRACE_ICF = false;
    std::string TRACE_ON_CMD;
    bool TRACE_SQL = false;
    bool TRACE_DUMP_FILE_AS_XML = false;
    bool DisableExceptionHandler = false;
    bool SuppressPopups = false;
    int32_t TableCasing = -1;  // 0 Uppercase, 1 Lowercase, 2 KeepCase
    int32_t IndexHint = -1;
    bool LazyOpenMode = false;
    int32_t FixedFileRecordsUsed = 0;
    bool FixedFileRecordsUsedGiven = false;
    bool ServiceMode = false;  // decided at initialisation
};

// The applied settings and other driver-wide values.
struct CDriverSettings {
    int32_t m_CommandState[4] = {0, 0, 0, 1};
    std::string m_DefaultDatabase = "template1";
    std::string m_DefaultSchema = "public";
    int32_t m_Port = 5432;
    std::optional<std::string> m_UnixSocket;
    // The program's character format: false (OEM) translates the text of
    // every table, field values and filters alike, between the OEM and the
    // ANSI code page. Off by default: the server connection speaks UTF-8,
    // which a byte-for-byte code-page translation would garble.
    bool m_AnsiFormat = true;
    bool m_AutoReconnect = true;
    bool m_SuppressPopups = false;
    bool m_IcfEnabled = true;
    int32_t m_IcfCheckPoint = 50;
    int32_t m_IcfColumnLife = 50;
    int32_t m_ConnectionTimeout = -1;
    int32_t m_LetterCasing = -1;  // -1: use TableCasing
    int32_t m_LoginMode = 2;
    bool m_LazyOpenMode = false;
    int32_t m_CitextOid = 0;
    std::string m_DefaultTablespace;
    std::string m_DefaultIndexTablespace;
    bool m_ScriptingMode = false;
    std::string m_StructureScript;
    std::string m_IntFileScript;
    std::string m_EsqlDatabase;
    int32_t m_FixedFileRecordsUsed = -1;
    std::string m_ToolsSchema;  // empty: m_DefaultSchema
    std::deque<std::string> m_ProcedureResults;
};

extern CConfigSettings g_ConfigSettings;
extern CDriverSettings g_DriverSettings;

// Applied flags, each 0 or 1.
extern int32_t UseRowCountFlag;
extern int32_t ForceFieldsNotNullFlag;
extern int32_t ForceNullByType[3];  // by field type: 0 ASCII, 1 numeric, 2 date
extern uint8_t PerformanceCountersOn;
extern char DefaultOwnerName[256];

// The driver's registry key below HKEY_CURRENT_USER, ending with "\".
std::string DriverRegistryKey();

// Longest value ReadSetting takes (its buffer holds 512 bytes).
constexpr size_t kSettingValueMax = 511;
// Longest trace target (the tracer keeps names in 256-byte fields).
constexpr size_t kTraceTargetMax = 255;

// Environment variable, else the value of the driver's registry key; sets
// kSourceEnvironment or kSourceRegistry in *sources when given. A value
// longer than kSettingValueMax is not used.
bool ReadSetting(const char* name, std::string* value, uint32_t* sources);
// The trace settings from the driver's registry key. target and level are
// set only when present; flush and dumpXml keep their value when absent,
// icf turns off.
void ReadTraceSettings(std::string* target, std::string* level, bool* icf, bool* flush,
                       bool* dumpXml);
void ReadRegistrySettings();
void ReadIniFileSettings();
std::string DescribeSettingSources(const CSettingsSource& source);

// What ApplySettings takes from the active saved connection.
struct ActiveConnectionSettings {
    std::string defaultOwner;
    int32_t port = 5432;
    std::string unixPort;
};
void ApplySettings(const ActiveConnectionSettings& active = {});
