// Reading the settings from their three sources.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/registry.h"
#include "platform/shared_load_block.h"
#include "runtime/file_search.h"
#include "runtime/ini_file.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

namespace {

// Registry value limits, in characters (the buffers hold one byte more).
constexpr size_t kPerformanceCountersMax = 4095;
constexpr size_t kCommandTargetMax = 255;

RegistryKey OpenDriverKey() {
    RegistryKey key;
    RegistryKey::Create(RegHive::CurrentUser, DriverRegistryKey(), &key);  // made when missing
    return key;
}

// A value of the driver's key as text (a REG_DWORD as its decimal text).
// A value that does not fit is not used at all: cut, a path would name
// another file. Values of another type are not read as "off" either: they
// are skipped with a warning.
bool ReadDriverValue(const RegistryKey& key, const char* name, size_t maxChars, std::string* value) {
    std::string text;
    // A value of the wrong type comes back as InvalidData, which keeps it apart from a value that
    // is simply absent and passes without a warning.
    RegStatus status = ReadRegistryText(key, name, &text);
    if (status == RegStatus::InvalidData) {
        TraceLine(0, "WARNING: ",
                  (std::string("Registry value ") + name + " is neither REG_SZ nor REG_DWORD and is ignored")
                      .c_str());
        return false;
    }
    // A missing value or any other failed read leaves *value as it was.
    if (status != RegStatus::Ok) return false;
    // With maxChars 255, for example, a 256-character value is dropped whole, and the caller keeps
    // its earlier or default value.
    if (text.size() > maxChars) {
        TraceLine(0, "WARNING: ",
                  (std::string("Registry value ") + name + " is too long and is ignored").c_str());
        return false;
    }
    *value = std::move(text);
    return true;
}

// Only the first character counts: "1", "10" and "1x" are on, while "0", "true" and an empty text
// are off.
bool FirstIsOne(const std::string& text) {
    return !text.empty() && text[0] == '1';
}

// "korvex.exe" in the path of the first program that loaded the driver on
// this machine: the INI file belongs to that product and is not read.
bool FirstHostIsKorvex() {
    const SharedLoadBlock* block = GetSharedLoadBlock();
    // firstHostPath may lack a terminator, so strnlen bounds the copy by the size of the field.
    std::string first(block->firstHostPath, strnlen(block->firstHostPath, sizeof block->firstHostPath));
    // The match is case-sensitive and may fall anywhere in the path.
    return first.find("korvex.exe") != std::string::npos;
}

}  // namespace

bool ReadSetting(const char* name, std::string* value, uint32_t* sources) {
    // An environment variable that exists wins even when it is empty, and the registry is then not
    // read. An overlong variable makes the whole read fail instead of falling back to the
    // registry.
    if (const char* env = std::getenv(name)) {
        if (std::strlen(env) > kSettingValueMax) return false;  // a cut value is not the setting
        *value = env;
        if (sources) *sources |= kSourceEnvironment;
        return true;
    }
    RegistryKey key = OpenDriverKey();
    // When the key could not be opened, or the value is missing, of the wrong type or too long,
    // the answer is false and both *value and *sources stay untouched.
    if (!key.IsOpen() || !ReadDriverValue(key, name, kSettingValueMax, value)) return false;
    if (sources) *sources |= kSourceRegistry;
    return true;
}

void ReadTraceSettings(std::string* target, std::string* level, bool* icf, bool* flush,
                       bool* dumpXml) {
    RegistryKey key = OpenDriverKey();
    std::string text;
    // Only the registry is read here, never the environment. text is reused, but each result is
    // taken only when its own read succeeded, so no value carries over from the one before.
    if (ReadDriverValue(key, "TRACE_ON", kTraceTargetMax, &text)) *target = text;
    if (ReadDriverValue(key, "TRACE_LEVEL", kTraceTargetMax, &text)) *level = text;
    if (ReadDriverValue(key, "TRACE_FLUSH", kSettingValueMax, &text)) *flush = FirstIsOne(text);
    *icf = ReadDriverValue(key, "TRACE_ICF", kSettingValueMax, &text) && FirstIsOne(text);
    if (ReadDriverValue(key, "TRACE_DUMP_FILE_AS_XML", kSettingValueMax, &text))
        *dumpXml = FirstIsOne(text);
}

void ReadRegistrySettings() {
    CConfigSettings& config = g_ConfigSettings;
    RegistryKey key = OpenDriverKey();
    std::string text;
    // PerformanceCounters is read from the registry only, up to 4095 characters.
    if (ReadDriverValue(key, "PerformanceCounters", kPerformanceCountersMax, &text)) {
        config.PerformanceCounters = text;
        config.sourceMask |= kSourceRegistry;
    }

    struct FlagSetting {
        const char* name;
        bool* flag;
    };
    // Each flag goes through ReadSetting, so the environment comes before the registry and the
    // matching source bit is added. A flag found in neither keeps its current value.
    const FlagSetting flags[] = {
        {"USE_ROWCOUNT_IN_TRANSACTIONS", &config.UseRowCountInTransactions},
        {"FORCE_FIELDS_NOT_NULL", &config.ForceFieldsNotNull},
        {"FORCE_FIELDS_ASC_NULL", &config.ForceFieldsASCNull},
        {"FORCE_FIELDS_BCD_NULL", &config.ForceFieldsBCDNull},
        {"FORCE_FIELDS_DAT_NULL", &config.ForceFieldsDATNull},
    };
    for (const FlagSetting& setting : flags)
        if (ReadSetting(setting.name, &text, &config.sourceMask)) *setting.flag = FirstIsOne(text);

    // A variable that exists counts as a source even when it is empty, and ReadSetting's length
    // limit does not apply to it.
    if (const char* env = std::getenv("TRACE_ON_CMD")) {
        config.TRACE_ON_CMD = env;
        config.sourceMask |= kSourceEnvironment;
    }
    // The registry is read only when the environment gave no text, so an empty variable also falls
    // back to it. An empty registry value adds no source bit.
    if (config.TRACE_ON_CMD.empty() && ReadDriverValue(key, "TRACE_ON_CMD", kCommandTargetMax, &text) &&
        !text.empty()) {
        config.TRACE_ON_CMD = text;
        config.sourceMask |= kSourceRegistry;
    }
}

void ReadIniFileSettings() {
    // When the first host is the product the helper checks for, no INI entry is read, and the
    // environment and registry values stand alone.
    if (FirstHostIsKorvex()) return;
    char path[kSearchPathMax + 1];
    // An INI file that is not found or cannot be loaded also leaves the settings unchanged and
    // adds no source bit.
    if (!FindDriverFile("orvane.ini", path, sizeof path)) return;
    CIniFile* ini = nullptr;
    if (!GetIniFile(path, &ini)) return;

    CConfigSettings& config = g_ConfigSettings;
    // The helpers read -1 (numbers and flags) and an empty text as "not in the file", so only
    // given entries override the earlier values. A flag is on only for exactly 1, so a value of 2
    // turns it off.
    auto number = [](int32_t parsed, int32_t& field) {
        if (parsed != -1) field = parsed;
    };
    auto flag = [](int32_t parsed, bool& field) {
        if (parsed != -1) field = parsed == 1;
    };
    auto text = [](const std::string& parsed, std::string& field) {
        if (!parsed.empty()) field = parsed;
    };

    number(ini->SqlMaxCursors, config.SqlMaxCursors);
    if (ini->TableDefinition != -1) config.TableDefinition = static_cast<uint32_t>(ini->TableDefinition);
    flag(ini->AutoReconnect, config.AutoReconnect);
    flag(ini->AutoReconnectDialog, config.AutoReconnectDialog);
    flag(ini->UseRowCountInTransactions, config.UseRowCountInTransactions);
    flag(ini->ForceFieldsNotNull, config.ForceFieldsNotNull);
    flag(ini->ForceFieldsASCNull, config.ForceFieldsASCNull);
    flag(ini->ForceFieldsBCDNull, config.ForceFieldsBCDNull);
    flag(ini->ForceFieldsDATNull, config.ForceFieldsDATNull);
    flag(ini->IcfEnabled, config.IcfEnabled);
    number(ini->IcfCheckPoint, config.IcfCheckPoint);
    number(ini->IcfColumnLife, config.IcfColumnLife);
    text(ini->PerformanceCounters, config.PerformanceCounters);
    text(ini->TRACE_ON, config.TRACE_ON);
    // TRACE_LEVEL here, and LazyOpenMode below, are taken without the -1 test. The file's value
    // replaces the earlier one whatever it is, and LazyOpenMode is off unless the entry is 1.
    config.TRACE_LEVEL = ini->TRACE_LEVEL;
    flag(ini->TRACE_FLUSH, config.TRACE_FLUSH);
    flag(ini->TRACE_ICF, config.TRACE_ICF);
    text(ini->TRACE_ON_CMD, config.TRACE_ON_CMD);
    flag(ini->TRACE_DUMP_FILE_AS_XML, config.TRACE_DUMP_FILE_AS_XML);
    flag(ini->DisableExceptionHandler, config.DisableExceptionHandler);
    flag(ini->SuppressPopups, config.SuppressPopups);
    number(ini->TableCasing, config.TableCasing);
    flag(ini->ForceDateFormatInit, config.ForceDateFormatInit);
    config.LazyOpenMode = ini->LazyOpenMode == 1;
    // A separate given flag stands in for the -1 test, so any number, -1 included, can be set.
    // ApplySettings copies the value only when this flag is set.
    if (ini->FixedFileRecordsUsedGiven) {
        config.FixedFileRecordsUsed = ini->FixedFileRecordsUsed;
        config.FixedFileRecordsUsedGiven = true;
    }
    number(ini->ConnectionTimeout, config.ConnectionTimeout);
    flag(ini->TRACE_SQL, config.TRACE_SQL);
    number(ini->LockTimeout, config.LockTimeout);
    number(ini->IndexHint, config.IndexHint);

    // The INI bit and path are recorded once the file has loaded, even when it set no entry.
    config.sourceMask |= kSourceIniFile;
    config.iniPath = ini->m_Path;
}

// Parts come in a fixed order (environment, registry, INI), joined by commas. For example, mask 5
// gives "Windows Registry, INI File (path)", and mask 0 gives the defaults text.
std::string DescribeSettingSources(const CSettingsSource& source) {
    std::string text;
    auto add = [&text](const std::string& part) {
        if (!text.empty()) text += ", ";
        text += part;
    };
    if (source.sourceMask & kSourceEnvironment) add("Environment Variables");
    if (source.sourceMask & kSourceRegistry) add("Windows Registry");
    if (source.sourceMask & kSourceIniFile) add("INI File (" + source.iniPath + ")");
    return text.empty() ? "Driver Defaults" : text;
}
