// The DataFlex OEM/ANSI translation: the code pages' own conversion, or two
// tables built from it in which the codes of the exception file map to
// themselves.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "runtime/charset.h"
#include "runtime/charset_tables.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/file_search.h"
#include "runtime/trace.h"

uint8_t OemToAnsiTable[256];
uint8_t AnsiToOemTable[256];

namespace {

std::atomic<int32_t> g_State{kOemTablesUnset};
// Builds run one at a time; conversions read the tables under the shared
// side of the table lock while a forced rebuild replaces them.
std::mutex g_BuildLock;
std::shared_mutex g_TableLock;

// The codes of the exception file: decimal numbers separated by white space,
// read up to the end or the first item that is not a number. Codes outside
// 1..255 are ignored.
bool ReadExceptionCodes(FILE* file, CodePageTables* tables) {
    bool marked = false;
    for (;;) {
        int c;
        do c = std::fgetc(file);
        while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f');
        if (c == EOF) break;
        std::string item;
        if (c == '+' || c == '-') {
            item += static_cast<char>(c);
            c = std::fgetc(file);
        }
        while (c >= '0' && c <= '9') {
            if (item.size() < 32) item += static_cast<char>(c);
            c = std::fgetc(file);
        }
        if (c != EOF) std::ungetc(c, file);
        if (item.empty() || item.back() < '0' || item.back() > '9') break;  // not a number
        errno = 0;
        long code = std::strtol(item.c_str(), nullptr, 10);
        if (errno == 0 && code >= 1 && code <= 255) {
            tables->oemToAnsi[code] = static_cast<uint8_t>(code);
            tables->ansiToOem[code] = static_cast<uint8_t>(code);
            marked = true;
        }
    }
    return marked;
}

void PublishTables(const CodePageTables& tables, int32_t state, bool setState) {
    std::unique_lock<std::shared_mutex> lock(g_TableLock);
    std::memcpy(OemToAnsiTable, tables.oemToAnsi, 256);
    std::memcpy(AnsiToOemTable, tables.ansiToOem, 256);
    if (setState) g_State.store(state);
}

// The caller holds g_BuildLock.
uint16_t BuildTables(bool force) {
    char path[kSearchPathMax + 1];
    bool found = GetCompleteFileName(kOemExceptionFile, path, sizeof path, 2) == kFileFound;
    if (!found && !force) {
        g_State.store(kOemTablesSystem);
        return 0;
    }

    CodePageTables tables = SystemCodePageTables();
    tables.oemToAnsi[0] = 0;
    tables.ansiToOem[0] = 0;
    if (!found) {
        PublishTables(tables, kOemTablesInUse, true);
        return 0;
    }

    FILE* file = std::fopen(path, "r");
    if (!file) {
        PublishTables(tables, 0, false);  // converted through meanwhile
        return kDriverFailed;
    }
    if (IsTraceLevel(0)) TraceLine(0, "OemToAnsiFile :", path);
    bool marked = ReadExceptionCodes(file, &tables);
    std::fclose(file);
    PublishTables(tables, (marked || force) ? kOemTablesInUse : kOemTablesSystem, true);
    return 0;
}

void Convert(const char* source, char* destination, int32_t n, bool toOem) {
    if (g_State.load() == kOemTablesUnset) {
        uint16_t status = 0;
        {
            std::lock_guard<std::mutex> build(g_BuildLock);
            if (g_State.load() == kOemTablesUnset) status = BuildTables(false);
        }
        if (status == kDriverFailed) ReportDriverError(kHostErrorServer, "Error during Initialization of OEM functions");
    }
    if (n < 0) n = 0;
    const CodePageTables& system = SystemCodePageTables();  // may read the settings: before the lock
    {
        std::shared_lock<std::shared_mutex> lock(g_TableLock);
        const uint8_t* table;
        if (g_State.load() != kOemTablesSystem)
            table = toOem ? AnsiToOemTable : OemToAnsiTable;
        else
            table = toOem ? system.ansiToOem : system.oemToAnsi;
        for (int32_t i = 0; i < n; ++i)
            destination[i] = static_cast<char>(table[static_cast<uint8_t>(source[i])]);
    }
    destination[n] = '\0';
    if (toOem)
        TraceLine(1, "AnsiToOEM Done", nullptr);
    else
        TraceLine(3, "OEMToAnsi Done", nullptr);
}

// The command that reads or sets an entry pair works on built tables.
void EnsureTablesInUse() {
    if (g_State.load() == kOemTablesInUse) return;
    std::lock_guard<std::mutex> build(g_BuildLock);
    if (g_State.load() != kOemTablesInUse) BuildTables(true);
}

}  // namespace

int32_t OemTablesState() {
    return g_State.load();
}

uint16_t OemToAnsiFile(bool force) {
    std::lock_guard<std::mutex> build(g_BuildLock);
    return BuildTables(force);
}

void AnsiToOEM(const char* source, char* destination, int32_t n) {
    Convert(source, destination, n, true);
}

void OEMToAnsi(const char* source, char* destination, int32_t n) {
    Convert(source, destination, n, false);
}

bool GetOemTablePair(int32_t code, uint8_t* oemToAnsi, uint8_t* ansiToOem) {
    if (code < 0 || code > 255) return false;
    EnsureTablesInUse();
    std::shared_lock<std::shared_mutex> lock(g_TableLock);
    if (oemToAnsi) *oemToAnsi = OemToAnsiTable[code];
    if (ansiToOem) *ansiToOem = AnsiToOemTable[code];
    return true;
}

bool SetOemTablePair(int32_t code, uint8_t oemToAnsi, uint8_t ansiToOem) {
    if (code < 0 || code > 255) return false;
    EnsureTablesInUse();
    std::unique_lock<std::shared_mutex> lock(g_TableLock);
    OemToAnsiTable[code] = oemToAnsi;
    AnsiToOemTable[code] = ansiToOem;
    return true;
}
