// The open of a DataFlex file: name form, stored definition or ".int"
// header, login, database and namespace, the record's metadata (now or on
// first use), and attaching the record to the runtime's handle.
#include "dbdk/file_open.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "dbdk/definition_logins.h"
#include "dbdk/entry_frame.h"
#include "dbdk/int_reader.h"
#include "dbdk/int_writer.h"
#include "dbdk/deleted_handles.h"
#include "dbdk/open_failures.h"
#include "dbdk/server_login.h"
#include "dbdk/table_metadata.h"
#include "model/driver_file.h"
#include "model/field_value_buffer.h"
#include "model/icf.h"
#include "model/record_buffer.h"
#include "model/table_definition.h"
#include "model/td_cache.h"
#include "model/td_retrieval.h"
#include "model/dbms.h"
#include "runtime/charset.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/perf_counters.h"
#include "runtime/settings.h"
#include "runtime/studio.h"
#include "runtime/text_helpers.h"
#include "runtime/trace.h"

int32_t ForceDefinitionReload = 0;

namespace {

constexpr uint16_t kCancelled = 0xFFFF;

// Copies text into a fixed-width name; false (target emptied) when it does
// not fit: a cut name could name another table.
template <size_t N>
bool CopyName(char (&target)[N], const std::string& text) {
    std::memset(target, 0, N);
    if (text.size() >= N) return false;
    std::memcpy(target, text.data(), text.size());
    return true;
}

template <size_t N>
std::string Text(const char (&name)[N]) {
    return std::string(name, strnlen(name, N));
}

// The state of one open, from the name to the exit.
struct OpenState {
    std::string name;
    int32_t* handlePointer = nullptr;
    int32_t handle = 0;
    CDriverFile* file = nullptr;
    IntFileHeader header{};
    std::optional<IntFileScope> intScope;
    bool intRead = false;
    bool linked = false;
    // The recovery of an interrupted End ran; it placed a new ".int", so
    // the open starts again from it.
    bool recovered = false;
    bool restart = false;
};

void SetDriverErrorCode(uint16_t code) {
    if (DriverState* state = GetDriverState()) {
        state->lastErrorCode = code;
        state->lastErrorText[0] = '\0';
    }
}

std::string TableOfName(const std::string& name) {
    size_t slash = name.find_last_of("/\\");
    std::string table = slash == std::string::npos ? name : name.substr(slash + 1);
    // Linux names the file with its extension; the table is named without it.
    if (table.size() > 4 && strcasecmp(table.c_str() + table.size() - 4, ".int") == 0) table.resize(table.size() - 4);
    return table;
}

// The login of the table's server, made by the automatic login when there is
// none. None (75 raised) when there is no login or the user gave up.
CServerLogin* FindTableLogin(OpenState& s) {
    CDriverFile* file = s.file;
    IntFileHeader& header = s.header;
    const int32_t before = *s.handlePointer;
    uint16_t result = 0;
    CServerLogin* login = nullptr;
    if (!header.serverName[0]) {
        file->omitServerName = 1;
        if (CurrentServerName[0]) {
            login = FindServerLogin(CurrentServerName);
            if (!login) {
                result = EnsureServerLoggedIn(CurrentServerName);
                login = FindServerLogin(CurrentServerName);
            }
        } else {
            login = FirstServerLogin();
            if (!login) {
                result = EnsureServerLoggedIn("");
                login = FirstServerLogin();
            }
        }
    } else {
        login = FindServerLogin(header.serverName);
        if (!login) {
            result = EnsureServerLoggedIn(header.serverName);
            login = FindServerLogin(header.serverName);
        }
    }
    if (result == kCancelled || !login || !login->dbms) {
        if (result == kCancelled) TraceLine(0, "ERROR: doCheckHasLoggedIn failed", "");
        HostReportError(kHostErrorNoLogin, nullptr);
        return nullptr;
    }
    if (IsRunningUnderStudio() && *s.handlePointer != before) {
        TraceLine(0, "WARNING : hFile handle modified by VDF Studio. Restoring it.", "");
        *s.handlePointer = before;
    }
    return login;
}

// Owner, database and namespace of the table; false after an error.
bool SelectTableDatabase(OpenState& s, CServerLogin* login) {
    CDriverFile* file = s.file;
    IntFileHeader& header = s.header;
    if (!header.ownerName[0]) file->omitSchemaName = 1;
    if (DefaultOwnerName[0]) {
        CopyName(header.ownerName, Text(DefaultOwnerName));
    } else if (!header.ownerName[0] && login->userName) {
        if (!CopyName(header.ownerName, login->userName)) {
            HostReportError(kHostErrorBadDefinition, login->userName);
            return false;
        }
    }

    // An ".int" without ENCODING_ID (-1), like a direct name, keeps the
    // connection's encoding: 0 would switch it to SQL_ASCII for every table.
    const int32_t ownEncoding = file->definitionFromStore ? file->encodingId : header.encodingId;
    std::string database;
    int32_t encoding = header.encodingId;
    bool connectionCode = false;
    std::string intDatabase;
    if (DatabaseNameOverride[0]) {
        database = Text(DatabaseNameOverride);
        intDatabase = Text(header.databaseName);
        if (!header.databaseName[0]) file->omitDatabaseName = 1;
    } else if (header.databaseName[0]) {
        database = intDatabase = Text(header.databaseName);
        connectionCode = true;
    } else {
        database = intDatabase = ConnectionDatabase[0] ? Text(ConnectionDatabase) : Text(LoginDatabase);
        encoding = ownEncoding;
        file->omitDatabaseName = 1;
    }
    CDBMS* dbms = login->dbms;
    int32_t entry = dbms->SelectDatabase(database.c_str(), encoding);
    if (entry == -1) {
        HostReportError(connectionCode ? dbms->m_HostError : kHostErrorServer, dbms->m_ErrorText);
        TraceLine(0, "ERROR: SelectDatabase failed", "");
        return false;
    }
    file->databaseEntry = entry;
    CopyName(file->databaseName, database);
    CopyName(file->intDatabaseName, intDatabase);

    CopyName(file->serverName, Text(header.serverName));
    CopyName(file->ownerName, Text(header.ownerName));
    std::string nspace = DefaultNamespace[0]          ? Text(DefaultNamespace)
                         : header.pgNamespace[0]      ? Text(header.pgNamespace)
                                                      : g_DriverSettings.m_DefaultSchema;
    if (!header.pgNamespace[0]) file->omitNamespace = 1;
    if (!CopyName(file->namespaceName, nspace)) {
        HostReportError(kHostErrorBadDefinition, nspace.c_str());
        return false;
    }
    file->indexHints = header.hintsEnabled;
    return true;
}

// Steps of the open up to attaching the record; the exit decides by the
// runtime's pending error.
void OpenSteps(OpenState& s) {
    IntFileHeader& header = s.header;
    ClearIntFileHeader(&header);

    CDriverFile* file = AllocateDriverFile();
    if (!file) return;  // error 10 raised
    s.file = file;
    file->maxRows = 10;
    file->rowCaching = 1;

    // Name form.
    bool intForm = true;
    std::string path;    // lower-cased: the key of the stored definitions
    std::string onDisk;  // the ".int" as the name gives it
    if (s.handle >= 1 && IsDirectTableName(s.name.c_str())) {
        intForm = false;
        DirectTableName direct = ParseDirectTableName(s.name.c_str());
        std::string nspace = direct.owner.empty() ? g_DriverSettings.m_DefaultSchema : direct.owner;
        if (!CopyName(header.serverName, direct.server) || !CopyName(header.databaseName, direct.database) ||
            !CopyName(header.ownerName, direct.owner) || !CopyName(header.pgNamespace, nspace) ||
            !CopyName(header.tableName, direct.table)) {
            HostReportError(kHostErrorBadDefinition, s.name.c_str());
            return;
        }
        header.numberOfDfFields = direct.fields;
        // A direct name says nothing of the encoding: the connection keeps its own.
        header.encodingId = -1;
        path = Utf8ToLower(direct.table.data(), direct.table.size());
        if (path.empty()) path = ToLowerCopy(direct.table);
    } else if (s.handle >= 0) {
        path = IntPathOfName(s.name.c_str());
        onDisk = IntPathAsGiven(s.name.c_str());
    } else {
        path = s.name;
        s.handle = -s.handle;
    }
    file->physicalName = static_cast<char*>(std::malloc(path.size() + 1));
    if (!file->physicalName) {
        HostReportError(kHostErrorOutOfMemory, nullptr);
        return;
    }
    std::memcpy(file->physicalName, path.c_str(), path.size() + 1);
    file->primaryKey = -1;
    file->fileHandle = s.handle;
    if (intForm) {
        // Linux names keep their case: the file is the path as given when
        // it exists, else the one whose folders and name match it without
        // regard to case. Its ".td" file lies beside it.
        std::string found = FindPathIgnoringCase(onDisk.empty() ? path : onDisk);
        if (!found.empty()) {
            file->intFilePath = static_cast<char*>(std::malloc(found.size() + 1));
            if (!file->intFilePath) {
                HostReportError(kHostErrorOutOfMemory, nullptr);
                return;
            }
            std::memcpy(file->intFilePath, found.c_str(), found.size() + 1);
        }
    }

    // An End of this table killed after its commit, or left without its
    // commit's answer, may have left its ".int" beside the old one (or
    // where none was yet): learned now when the server has a login, placed
    // before the ".int" is read, the definition stored for the old one
    // forgotten. Without a login it is learned once the open has made one.
    const std::string onPath = !intForm ? std::string() : file->intFilePath ? file->intFilePath
                                                      : onDisk.empty()     ? path
                                                                           : onDisk;
    if (intForm && !s.recovered && RecoverInterruptedEnd(onPath) == EndRecovery::kPlaced) {
        s.recovered = true;
        DeleteTableDefinitionFile(path.c_str());
    }

    // The stored definition, else the ".int" header. A ".td" file is
    // known by its ".int" file's name only, so it is asked for once the
    // ".int" has said which table it is (with the table's metadata).
    if (intForm) {
        int32_t stored = -1;
        if (ForceDefinitionReload == 1) {
            ClearTableDefinitionCache();
        } else if (CurrentTableDefinitionMode() != kTableDefinitionTdFile) {
            uint8_t dump = 1;
            stored = GetTableDefinition(file, &dump, ServerLoginsForDefinitions());
            if (stored == kDriverFailed) return;  // no login for its server: 75 raised
        }
        if (stored == 0) {
            if (path.find(".int") != std::string::npos) HostIntFileDone(0);
            CopyName(header.tableName, Text(file->tableName));
            CopyName(header.ownerName, Text(file->ownerName));
            CopyName(header.serverName, Text(file->serverName));
            CopyName(header.databaseName, Text(file->databaseName));
            CopyName(header.pgNamespace, Text(file->namespaceName));
            header.encodingId = file->encodingId;
            header.hintsEnabled = file->indexHints;
            file->definitionFromStore = 1;
        } else {
            s.intScope.emplace();
            if (!OpenIntFile(*s.intScope, file->intFilePath ? file->intFilePath : path.c_str())) {
                HostReportError(kHostErrorBadDefinition, path.c_str());
                TraceLine(0, "ERROR: Trouble opening INT file (", (path + ")").c_str());
                return;
            }
            s.intRead = true;
            int32_t pending = ParseIntHeader(&header);
            if (pending < 0) return;  // another driver's file, or a line not taken: raised
            file->pendingCode = static_cast<uint16_t>(pending);
        }
    }

    // Server and login.
    CServerLogin* login = FindTableLogin(s);
    if (!login) return;
    file->login = login;
    file->dbms = login->dbms;
    file->indexHints = login->tableDefinitionCheck;
    if (!EnsureLoginConnection(login->dbms)) return;

    if (!SelectTableDatabase(s, login)) return;

    // The note of such an End, learned once the open has its login (the
    // automatic login's too) and its database, where a transaction the
    // server no longer knows is decided by the table's shape: placed, the
    // definition stored for the old file is forgotten and the open starts
    // again from the new one.
    if (intForm && !s.recovered) {
        s.recovered = true;
        const EndRecovery recovery = RecoverInterruptedEnd(onPath, true);
        if (recovery == EndRecovery::kRefused) return;
        if (recovery == EndRecovery::kPlaced) {
            DeleteTableDefinitionFile(path.c_str());
            s.restart = true;
            return;
        }
    }

    if (IsTraceLevel(0)) {
        std::string line = Text(file->namespaceName) + "." + Text(header.tableName);
        if (g_DriverSettings.m_LazyOpenMode) line += " -->>> Lazy Open Mode";
        TraceLine(0, "OpenTable: ", line.c_str());
    }

    if (!file->definitionFromStore) {
        if (!header.tableName[0]) CopyName(header.tableName, TableOfName(s.name));
        CopyName(file->tableName, Text(header.tableName));
        file->systemFile = header.systemFile;
        file->encodingId = header.encodingId;
        file->numFields = header.numberOfDfFields;
        file->epochDay = -1;
    }
    file->openedFromIntFile = s.intRead || file->definitionFromStore ? 1 : 0;
    file->fileHandle = s.handle;

    if (file->definitionFromStore) {
        if (GetFileInformations(file) == -1) {
            TraceLine(0, "ERROR: siGetFileInformations failed", "");
            return;
        }
        if (file->tableDefinition) {
            file->dbms->SetTableRowState(file->tableDefinition, 2);
            file->icf = &TableIcf(*file->tableDefinition);
        }
    } else {
        file->numFieldsActual = header.numberOfDfFields;
        file->intHeader = header;
        if (!g_DriverSettings.m_LazyOpenMode) {
            if (!GetTableMetadata(file)) {
                TraceLine(0, "ERROR: GetTableMetaData failed", "");
                return;
            }
        } else {
            file->lazyOpen = 1;
            if (!file->openedFromIntFile && !BuildBareFieldArray(file, file->numFields)) return;
        }
    }
    if (s.intRead && CurrentIntStream()) IntFileDoneAndClose();
    s.intScope.reset();

    TraceLine(0, "OpenTable: ", (Text(file->namespaceName) + "." + Text(file->tableName) + " OK").c_str());
    file->retrieveRecnum = file->retrieveRecByIndex == 0 ? 1 : 0;
    file->allowNull = 1;
    // Empty values of nullable columns are saved as the column's default
    // (NULL unless it has one), as the save's NULL switches expect.
    file->emptyAsNull = 1;
    file->lockType = 2;
    file->tableLetterCasing = -1;
    TraceLine(0, "hFileHandle: ", std::to_string(s.handle).c_str());

    LinkLoginFile(login, file);
    s.linked = true;
    HostSetFileData(s.handle, file);
    file->committedState = 1;
    file->lockRows = 0;
    WriteEndLine("FileOpen");
}

// Drops the record of an open that failed or starts again.
void ReleaseOpenRecord(OpenState& s) {
    CDriverFile* file = s.file;
    if (s.linked) UnlinkLoginFile(file);
    s.linked = false;
    // The definition the open listed on the login goes with the record.
    if (file->tableDefinition && file->dbms) file->dbms->CloseTable(file->tableDefinition);
    FreeDriverFile(file);
    s.file = nullptr;
}

void CloseIntScope(OpenState& s) {
    if (s.intScope) {
        if (CurrentIntStream()) IntFileDoneAndClose();
        s.intScope.reset();
    }
    s.intRead = false;
}

// Every way out: a pending error fails the open and releases the record.
void FinishOpen(OpenState& s) {
    CloseIntScope(s);
    if (HostGetLastError() != 0 && s.file) {
        TraceLine(0, "ERROR: CAN NOT OpenTable: ",
                  (Text(s.file->namespaceName) + "." + Text(s.header.tableName)).c_str());
        ReleaseOpenRecord(s);
        if (s.handle > 0) HostReleaseFileData(s.handle);
    }
    WriteSeparator();
}

// The steps once more from the name, after the recovery placed the ".int".
void RestartOpen(OpenState& s) {
    CloseIntScope(s);
    if (s.file) ReleaseOpenRecord(s);
    s.restart = false;
    s.handle = *s.handlePointer;
    OpenSteps(s);
}

}  // namespace

bool BuildBareFieldArray(CDriverFile* file, int32_t count) {
    if (!file || count < 0) return false;
    auto* fields = static_cast<CDriverField*>(std::calloc(static_cast<size_t>(count) + 1, sizeof(CDriverField)));
    if (!fields) {
        SetDriverErrorCode(10);
        return false;
    }
    const int32_t typeOid = file->dbms ? static_cast<int32_t>(file->dbms->GetTypeOid(kDfAscii)) : 0;
    for (int32_t k = 0; k <= count; ++k) {
        CDriverField& field = fields[k];
        field.fieldNum = k;
        field.dataType = -1;
        field.nativeDataType = typeOid;
        field.nativeField = -1;
        field.inverseKeyField = field.inverseKeyC = field.inverseKeyD = field.inverseKeyB = -1;
        field.parameterNumber = -1;
        field.esqlColumn = -1;
    }
    FreeFieldArray(file);
    file->fields = fields;
    file->numFields = count;
    return true;
}

void OpenFile(const char* name, int32_t mode, int32_t* handle) {
    ClearDriverAndHostError();
    if (!EntryInitialize()) return;
    if (!handle) {
        HostReportError(kHostErrorNoOpenFile, nullptr);
        return;
    }
    OpenState s;
    s.name = name ? name : "";
    s.handlePointer = handle;
    s.handle = *handle;
    CPerfTimer timer("OPEN", s.name.c_str(), nullptr, nullptr, true);

    if (IsTraceLevel(1)) {
        WriteSeparator();
        TraceLine(1, "OpenFile: ", s.name.c_str());
    }
    WriteBeginLine("FileOpen");
    if (s.name.find(':') != std::string::npos)
        CommandTrace("open \"%s\" as %ld\n", s.name.c_str(), static_cast<long>(*handle));
    else
        CommandTrace("open \"%s:%s\" as %ld\n", "KVX_PG", s.name.c_str(), static_cast<long>(*handle));

    // Nothing may leave the open without its exit: a failure of a lower
    // layer becomes the open's error.
    try {
        OpenSteps(s);
        if (s.restart && HostGetLastError() == 0) RestartOpen(s);
    } catch (const CDBMSException& error) {
        HostReportError(kHostErrorServer, error.description[0] ? error.description : error.message);
    } catch (const std::exception& error) {
        HostReportError(kHostErrorOutOfMemory, error.what());
    }
    FinishOpen(s);
}

void OpenFileGuarded(const char* name, int32_t mode, int32_t* handle) {
    const int32_t asked = handle ? *handle : 0;
    try {
        OpenFile(name, mode, handle);
    } catch (const std::exception& error) {
        HostReportError(kHostErrorOutOfMemory, error.what());
    } catch (const CDBMSException& error) {
        HostReportError(kHostErrorServer, error.description[0] ? error.description : error.message);
    }
    NoteOpenOutcome(asked, name ? name : "");
    // A handle opened again is no longer the deleted file's.
    TakeDeletedHandle(asked);
}
