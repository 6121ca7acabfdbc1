// Naming, writing, loading and forgetting stored table definitions.
#include "model/td_retrieval.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "model/dbms.h"
#include "model/driver_file.h"
#include "model/error_record.h"
#include "model/table_definition.h"
#include "model/table_options.h"
#include "model/td_cache.h"
#include "model/td_file.h"
#include "platform/folder_walk.h"
#include "runtime/charset.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "runtime/file_search.h"
#include "runtime/text_helpers.h"
#include "runtime/trace.h"

char DefaultNamespace[256] = {};

namespace {

// The current folder is shown instead of a leading "." in the trace.
std::string DisplayName(const std::string& name) {
    if (name.empty() || name[0] != '.') return name;
    char folder[1024];
    if (!getcwd(folder, sizeof(folder))) return name;
    return std::string(folder) + name.substr(1);
}

void TraceFileError(const char* separator, const char* errorText) {
    if (!IsTraceLevel(0)) return;
    int code = errno;
    std::string line = "Open File Error ";
    if (code == ENOENT)
        line += "No such file or directory";
    else if (code == EACCES)
        line += "Permission denied";
    else
        line += std::to_string(code);
    if (errorText && *errorText) {
        line += separator;
        line += errorText;
    }
    if (line.find('\n') == std::string::npos) line += "\n";
    TraceBeginLine(line.c_str());
}

}  // namespace

uint64_t IntTextFingerprint(int descriptor) {
    struct stat info {};
    if (descriptor < 0 || fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    uint64_t hash = 14695981039346656037ull;
    char buffer[8192];
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(descriptor, buffer, sizeof buffer, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
        at += n;
    }
    return hash ? hash : 1;
}

uint64_t IntFileFingerprint(const char* path) {
    if (!path || !*path) return 0;
    // Not held up by a FIFO or a device under the name: only a regular file
    // is read.
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) return 0;
    const uint64_t fingerprint = IntTextFingerprint(descriptor);
    ::close(descriptor);
    return fingerprint;
}

namespace {
TableStampReader g_StampReader = nullptr;
std::atomic<uint64_t> g_Forgotten{0};
}  // namespace

uint64_t StoredDefinitionsForgotten() { return g_Forgotten.load(std::memory_order_relaxed); }
void NoteStoredDefinitionsForgotten() { g_Forgotten.fetch_add(1, std::memory_order_relaxed); }

void SetTableStampReader(TableStampReader reader) { g_StampReader = reader; }

std::string DefinitionOrigin(CDriverFile* file, CDBMS* dbms, const char* nspace, const char* table,
                             uint64_t intText, bool fresh) {
    if (!file || !dbms || !nspace || !table || !g_StampReader || intText == 0) return std::string();
    std::string stamp, address;
    try {
        if (!g_StampReader(dbms, nspace, table, fresh ? StampAge::kNow : StampAge::kMoment, &stamp, &address) ||
            stamp.empty() || address.empty())
            return std::string();
    } catch (const CDBMSException&) {  // the login's error record has it; nothing is stored or used
        return std::string();
    }
    char head[64];
    std::snprintf(head, sizeof head, "kvx-origin int=%016llx stamp=", static_cast<unsigned long long>(intText));
    std::string origin = head + stamp + " server=" + address;
    // It must fit the spare name; a longer one (a long socket path) stores
    // nothing, and the definition is read from the catalogue each time.
    return origin.size() < sizeof(CTableOptions::spareName) ? origin : std::string();
}

bool TableStillAsDefined(CDriverFile* file, TableUse use) {
    CTableDefinition* table = file ? file->tableDefinition : nullptr;
    if (!table || !file->dbms || !g_StampReader) return true;
    const CTableOptions& options = table->options;
    const std::string origin(options.spareName, strnlen(options.spareName, sizeof options.spareName));
    const size_t held = origin.find(" stamp=");
    if (origin.rfind("kvx-origin ", 0) != 0 || held == std::string::npos) return true;
    std::string stamp, address;
    try {
        // A connection found lost here is made again by the call itself,
        // whose results then show the columns as they are.
        if (!g_StampReader(file->dbms, table->schemaName, table->tableName, StampAge::kMoment, &stamp, &address))
            return true;
    } catch (const CDBMSException&) {
        file->dbms->ClearError();
        return true;
    }
    if (origin.compare(held, std::string::npos, " stamp=" + stamp + " server=" + address) == 0) return true;
    // The second half of the stamp is the indexes' (see the stamp's
    // question).
    constexpr size_t kHalf = 16;
    const size_t at = held + 7;
    if (use == TableUse::kFind && stamp.size() == 2 * kHalf && origin.size() > at + kHalf &&
        origin.compare(at + kHalf, std::string::npos, stamp.substr(kHalf) + " server=" + address) == 0)
        return true;
    const std::string text = "The table " + std::string(table->tableName) +
                             " was changed by another program since this program opened it (its columns, "
                             "indexes or key are not the ones it holds): close the table and open it again.";
    ReportDriverError(kHostErrorServer, text.c_str());
    return false;
}

uint32_t CurrentTableDefinitionMode() {
    DriverState* state = GetDriverState();
    return state ? state->tableDefinitionMode : kTableDefinitionCached;
}

std::string TableDefinitionFileName(const char* intPath) {
    if (!intPath) return std::string();
    std::string path(intPath);
    size_t separator = path.find_last_of("\\/");
    std::string folder = separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
    std::string leaf = separator == std::string::npos ? path : path.substr(separator + 1);
    if (leaf.empty()) return std::string();
    std::string name = Utf8ToLower(leaf.data(), leaf.size());
    if (name.empty()) name = ToLowerCopy(leaf);
    // Only a final ".int" goes: "stw.internal.int" is another table's
    // file than "stw.int".
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".int") == 0) name.resize(name.size() - 4);
    name += ".td";
    std::string result = (LocalTdPath ? std::string(LocalTdPath) : folder) + name;
    if (result.size() >= PATH_MAX) return std::string();
    return result;
}

int32_t CreateTableDefinitionFile(CDriverFile* file) {
    if (!file || !file->physicalName || !file->tableDefinition || !file->dbms) return -1;
    try {
        std::string name = TableDefinitionFileName(file->intFilePath ? file->intFilePath : file->physicalName);
        if (name.empty()) return -1;
        // The file is written from a copy: the open table's own definition
        // keeps its schema name.
        const CTableDefinition& live = *file->tableDefinition;
        auto copy = std::make_unique<CTableDefinition>(live);
        copy->options.fileHandle = live.options.fileHandle;
        // A table in the default namespace is stored without one, so that
        // the stored definition follows the default.
        if (live.options.namespaceNameDefaulted) file->dbms->SetTableSchemaName(copy.get(), "");
        if (file->dbms->WriteTableDefinitionFile(name.c_str(), copy.get())) {
            // Said once it stands: a refused write is traced as such below.
            if (IsTraceLevel(0)) TraceLine(0, "Created Table Definition File: ", DisplayName(name).c_str());
            return 0;
        }
        TraceFileError(": ", file->dbms->m_ErrorText);
        return -1;
    } catch (const std::bad_alloc&) {
        return -1;
    } catch (const CDBMSException&) {
        return -1;
    }
}

std::unique_ptr<CTableDefinition> LoadTableDefinitionFile(CDriverFile* file) {
    if (!file || !file->physicalName) return nullptr;
    try {
        std::string name = TableDefinitionFileName(file->intFilePath ? file->intFilePath : file->physicalName);
        if (name.empty()) return nullptr;
        if (IsTraceLevel(0)) TraceLine(0, "Load Table Definition File: ", DisplayName(name).c_str());
        CErrorRecord errors;
        std::unique_ptr<CTableDefinition> table = ReadTdFileDefinition(name.c_str(), errors);
        if (!table) TraceFileError(" ", errors.m_ErrorText);
        return table;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

uint16_t DeleteTableDefinitionFile(const char* path) {
    if (!path) return 0;
    NoteStoredDefinitionsForgotten();
    try {
        switch (CurrentTableDefinitionMode()) {
        case kTableDefinitionTdFile: {
            // The name the definition was written under (LocalTdPath
            // included), so that a structure change cannot leave it behind.
            std::string name = TableDefinitionFileName(path);
            // Through no link another user made on the way: their link
            // would lead the removal to a file elsewhere.
            std::string leaf;
            const int folder = name.empty() ? -1 : OpenFolderOfPath(name.c_str(), false, &leaf);
            if (folder >= 0) {
                ::unlinkat(folder, leaf.c_str(), 0);  // a missing file is no error
                ::close(folder);
            }
            break;
        }
        case kTableDefinitionCached:
            // Every entry of the path: a second open may have cached it again.
            if (GetTableDefinitionCache().EntryCount() > 0)
                while (RemoveTableDefinitionCache(path)) {
                }
            break;
        default: break;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        ReportDriverError(kHostErrorOutOfMemory, nullptr);
        return kDriverFailed;
    }
}
