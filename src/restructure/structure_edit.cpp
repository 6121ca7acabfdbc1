// DBDK_StructureStart, DBDK_StructureEnd and DBDK_StructureAbort: a program
// creates a table, or changes an open one, on a working copy of its record;
// the end turns the copy's change marks into DDL, run as one unit so that a
// failure leaves the table as it was and the edit still open.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbdk/entry_frame.h"
#include "dbdk/export_alias.h"
#include "dbdk/file_open.h"
#include "dbdk/int_writer.h"
#include "dbdk/new_table_rows.h"
#include "dbdk/new_table_records.h"
#include "dbdk/server_login.h"
#include "dbdk/table_shape_read.h"
#include "kvx/driver_entries.h"
#include "model/dbms.h"
#include "model/driver_file.h"
#include "model/table_definition.h"
#include "model/table_shape.h"
#include "model/td_retrieval.h"
#include "model/working_structure.h"
#include "platform/message_box.h"
#include "restructure/field_index_edit.h"
#include "restructure/foreign_keys.h"
#include "restructure/index_ddl.h"
#include "restructure/table_ddl.h"
#include "runtime/command_values.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/entry_lock.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/name_limit.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

namespace {

constexpr const char* kDriverId = "KVX_PG";
constexpr const char* kWarningText =
    "Restructuring will modify your existing table permanently.\n"
    "It is recommended that you back up your data before restructuring.\n"
    "Do you wish to continue?";
// Flags of the end of an edit.
constexpr int32_t kEndTableOnly = 0x08;     // a new table without its indexes
constexpr int32_t kEndIndexesOnly = 0x10;   // only the indexes of a table made earlier
constexpr int32_t kEndDropRecnum = 0x100;   // the table loses its RECNUM column

// Once per process, never in service mode or with popups suppressed: the
// program's user confirms that the table is changed for good.
bool ConfirmRestructure() {
    if (RestructureWarningShown != 0 || g_ConfigSettings.ServiceMode) return true;
    if (MessageBoxes().AskOkCancel("Warning", kWarningText) != MessageBoxAnswer::Ok) {
        HostReportError(kHostErrorNoStructureEdit, nullptr);
        return false;
    }
    RestructureWarningShown = 1;
    return true;
}

CServerLogin* NewTableLogin() {
    CServerLogin* login = CurrentServerName[0] ? FindServerLogin(CurrentServerName) : nullptr;
    return login ? login : FirstServerLogin();
}

template <size_t N>
void CopyText(char (&to)[N], const char* from) {
    const size_t length = from ? std::min(std::strlen(from), N - 1) : 0;
    if (length) std::memcpy(to, from, length);
    to[length] = '\0';
}

std::string Cased(const std::string& name) {
    return ApplyCasing(LetterCasing(nullptr), name);
}

// The record of a table the program is creating, with its defaults: a
// RECNUM field 0 and index 0, and nothing else yet.
CDriverFile* NewTableRecord(int32_t handle, CServerLogin* login) {
    CDriverFile* w = AllocateDriverFile();
    if (!w) return nullptr;
    w->fileHandle = handle;
    w->login = login;
    w->dbms = login->dbms;
    CopyText(w->serverName, login->serverName);
    CopyText(w->ownerName, login->userName);
    w->tableLetterCasing = -1;
    w->omitServerName = 1;
    w->epochDay = -1;
    w->primaryKey = -1;
    w->committedState = 1;
    w->hasRecnum = 1;
    w->maxRows = 10;
    w->rowCaching = 1;
    w->fetchOneRow = 0;
    CopyText(w->namespaceName,
             DefaultNamespace[0] ? DefaultNamespace : g_DriverSettings.m_DefaultSchema.c_str());
    const char* database = DatabaseNameOverride[0] ? DatabaseNameOverride
                           : ConnectionDatabase[0] ? ConnectionDatabase
                           : LoginDatabase[0]      ? LoginDatabase
                                                   : login->databaseName;
    if (database && database[0] && w->dbms) {
        CopyText(w->databaseName, database);
        w->databaseEntry = w->dbms->SelectDatabase(database, -1);
    }
    w->fields = static_cast<CDriverField*>(std::calloc(1, sizeof(CDriverField)));
    if (!w->fields) {
        FreeDriverFile(w);
        HostReportError(kHostErrorOutOfMemory, nullptr);
        return nullptr;
    }
    CDriverField& recnum = w->fields[0];
    recnum.fieldName = strdup(Cased("RECNUM").c_str());
    recnum.dataType = 1;
    recnum.fieldLength = 18;
    recnum.bufferLength = 12;
    recnum.nullable = 0;
    recnum.isIdentity = 1;
    recnum.nativeDataType = w->dbms ? static_cast<int32_t>(w->dbms->GetTypeOid(1)) : 1700;
    recnum.nativeField = -1;
    recnum.inverseKeyField = recnum.inverseKeyC = recnum.inverseKeyD = recnum.inverseKeyB = -1;
    recnum.value = static_cast<char*>(std::calloc(13, 1));
    AppendChangeMark(recnum.changeMarks, "|-1");
    ResetRecnumIndex(w);
    if (!recnum.fieldName || !recnum.value || !w->indexes) {
        FreeDriverFile(w);
        HostReportError(kHostErrorOutOfMemory, nullptr);
        return nullptr;
    }
    AppendChangeMark(w->indexes[0].changeMarks, "|-1");
    return w;
}

// The working structure of the handle's edit: the open record's copy, or
// the record of a table being created. None (4110 raised) without an edit.
CDriverFile* EditOf(int32_t handle, CDriverFile** open) {
    CDriverFile* file = GetDriverTable(handle, true);
    *open = handle > 0 ? file : nullptr;
    CDriverFile* w = handle > 0 ? (file && file->structureEditActive ? file->workingStructure : nullptr) : file;
    if (!w) HostReportError(kHostErrorNoStructureEdit, nullptr);
    return w;
}

// The server may have committed the End's change though its answer was
// lost: the new ".int" and its note stay for the next open to learn it.
void KeepWhenOutcomeUnknown(CDriverFile* w, PreparedIntFile& intFile) {
    if (w->dbms && w->dbms->CommitOutcomeUnknown()) intFile.KeepForRecovery();
}

// The login's error as its record holds it, else fallback.
void RaiseLoginError(CDBMS* dbms, const char* fallback) {
    HostReportError(dbms->m_HostError > 0 ? dbms->m_HostError : kHostErrorServer,
                    dbms->m_ErrorText[0] ? dbms->m_ErrorText : fallback);
}

// The table's shape on the server as the End's statements left it, read
// inside the End's transaction into shapes->after: the End's note keeps
// it, so that the table on the server can tell later whether the End
// committed. False, raised, when the server could not tell: the failed
// question has taken the End's transaction with it, so the End fails.
bool ShapeAfterStatements(CDriverFile* w, EndShapes* shapes) {
    // A script changes nothing on the server, and leaves no note.
    if (g_DriverSettings.m_ScriptingMode || shapes->table.empty() || !w->dbms) return true;
    const int32_t read = ServerTableShape(w->dbms, shapes->schema, shapes->table, &shapes->after);
    if (read == 0) shapes->after = EndShapes::kNoTable;
    if (read >= 0) return true;
    RaiseLoginError(w->dbms, "The table's structure cannot be read");
    return false;
}

// Whether every statement only makes an index, which the table's SHARE ROW
// EXCLUSIVE lock covers; any other (an ALTER TABLE, a dropped index, a
// queued script) needs ACCESS EXCLUSIVE.
bool OnlyMakesIndexes(const std::vector<std::string>& statements) {
    for (const std::string& statement : statements) {
        const auto starts = [&](const char* prefix) {
            return strncasecmp(statement.c_str(), prefix, std::strlen(prefix)) == 0;
        };
        if (!starts("CREATE INDEX ") && !starts("CREATE UNIQUE INDEX ")) return false;
    }
    return true;
}

// The columns whose type a statement changes, as the server names them: the
// server makes again the foreign keys over them (of other tables that
// reference the column, and the table's own to the tables it references),
// which locks those tables as strongly as the table itself. A name that
// cannot be read is given as "", which names no column: then every table
// linked by a key is locked.
std::vector<std::string> RetypedColumns(const std::vector<std::string>& statements) {
    std::vector<std::string> columns;
    for (const std::string& statement : statements) {
        std::string upper = statement;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (upper.rfind("ALTER TABLE ", 0) != 0) continue;
        static const std::string kAlter = "ALTER COLUMN ";
        for (size_t at = upper.find(kAlter); at != std::string::npos; at = upper.find(kAlter, at + 1)) {
            size_t end = at + kAlter.size();
            std::string name;
            if (end < statement.size() && statement[end] == '"') {
                for (++end; end < statement.size(); ++end) {
                    if (statement[end] != '"') {
                        name += statement[end];
                    } else if (end + 1 < statement.size() && statement[end + 1] == '"') {
                        name += '"';
                        ++end;
                    } else {
                        break;
                    }
                }
                if (end < statement.size()) ++end;
            } else {
                for (; end < statement.size() && statement[end] != ' '; ++end)
                    name += static_cast<char>(std::tolower(static_cast<unsigned char>(statement[end])));
            }
            if (upper.compare(end, 6, " TYPE ") == 0) columns.push_back(name);
        }
    }
    return columns;
}

// First in the End's transaction: the table, locked against other
// programs' structure changes until the End commits, is still what the
// edit's definition was read from. An End made from a definition another
// program's change has outdated would drop, rename or add by what is no
// longer there and write an ".int" the server does not match: refused,
// nothing changed. Only what the server holds is compared: the catalogue
// as the open read it (not the lengths its ".int" laid over the columns)
// with the catalogue now.
//
// The lock is at once the strongest the End's statements take: an End that
// took a weaker one and then its ALTER's would deadlock with a program
// that read the table in its transaction and then writes it, and the server
// would roll that program's work back. Waiting for the whole lock first, as the
// ALTER would wait, the End waits for such a program's commit; in tries,
// so that the programs that read (or write) the tables meanwhile are held
// up no longer than a try, and for a bounded time: then it is refused,
// nothing changed. The tables its ALTER would lock as well (those linked
// to it by foreign keys over a column whose type it changes) are locked
// with it on the same road.
bool TableUnchangedSinceOpen(CDriverFile* w, CDriverFile* open, const std::vector<std::string>& statements,
                             EndShapes* shapes) {
    CTableDefinition* opened = open->tableDefinition;
    if (!opened || !w->dbms) return true;
    shapes->schema = restructure::ServerSchema(open);
    const char* table = w->dbms->GetTableName(opened);
    shapes->table = table ? table : "";
    const char* mode = OnlyMakesIndexes(statements) ? "SHARE ROW EXCLUSIVE" : "ACCESS EXCLUSIVE";
    const std::string name = restructure::ExistingTableName(open);
    const std::string lock = "LOCK TABLE " + name + " IN " + mode + " MODE";
    TraceLine(0, "Execute : ", lock.c_str());
    int64_t waited = 0;
    switch (w->dbms->LockTableInShortTries(lock, RetypedColumns(statements), &waited)) {
        case CDBMS::TableLock::kLocked: break;
        case CDBMS::TableLock::kGaveUp: {
            const std::string text = "Table " + shapes->table + " was not changed: " + w->dbms->m_ErrorText +
                                     ". End the edit again once that transaction is over";
            ReportDriverError(kHostErrorServer, text.c_str());
            return false;
        }
        case CDBMS::TableLock::kFailed:
            RaiseLoginError(w->dbms, "The table cannot be locked");
            return false;
    }
    std::string now;
    const int32_t read = ServerTableShape(w->dbms, shapes->schema, shapes->table, &now);
    if (read < 0) {
        RaiseLoginError(w->dbms, "The table's structure cannot be read");
        return false;
    }
    // A definition that did not come from the catalogue (a ".td" file)
    // was given the catalogue's shape at the start of the edit; without
    // one the End cannot tell, and goes by the table as it is.
    shapes->before = opened->catalogueShape.empty() ? now : opened->catalogueShape;
    if (read == 1 && now == shapes->before) return true;
    const std::string text = "Table " + shapes->table +
                             " was changed by another program since this program opened it: nothing was changed. "
                             "Close the table, open it again and make the change again";
    ReportDriverError(kHostErrorServer, text.c_str());
    return false;
}

// An earlier End of this table whose commit's answer was lost (4245) left
// its note: learned before this End, so that its change, committed by the
// server, is never taken for another program's, nor made twice.
bool EarlierEndSettled(int32_t handle, CDriverFile* open) {
    if (g_DriverSettings.m_ScriptingMode || !HasIntFile(open) || !open->intFilePath) return true;
    const std::string path = open->intFilePath;
    const EndRecovery recovery = RecoverInterruptedEnd(path, true);
    if (recovery == EndRecovery::kRefused) return false;
    const std::string table = open->tableName;
    if (recovery == EndRecovery::kPlaced) {
        // The edit is over, as after that End: the record, older than the
        // file now in place, is closed, so that nothing writes it back.
        FreeDriverFile(open->workingStructure);
        open->workingStructure = nullptr;
        open->structureEditActive = 0;
        DBDK_FileClose(handle, 0);
        const std::string text = "The earlier End of table " + table +
                                 ", whose answer was lost, was committed by the server: the table has that change "
                                 "and its .int file is in place. The table was closed: open it again";
        ReportDriverError(kHostErrorServer, text.c_str());
        return false;
    }
    if (!EndNoteWaits(path)) return true;
    const std::string text = "The outcome of the earlier End of table " + table +
                             ", whose answer was lost, is not known yet: nothing was changed. End the edit again "
                             "once the server can be reached";
    ReportDriverError(kHostErrorServer, text.c_str());
    return false;
}

// The rows a caller fills the new table with inside the End's transaction:
// the table is opened through a ".int" prepared for it (the one placed
// follows the commit), under the caller's handle and without storing its
// definition (the table may yet be rolled back), and closed again.
bool FillNewTable(CDriverFile* w, const NewTableRowsHeld& rows) {
    PreparedIntFile intFile;
    if (PrepareNewTableIntFile(w, &intFile) != 0) return false;
    // The definition mode that stores none, also for a lazy open's
    // completion on the way.
    DriverState* state = GetDriverState();
    const uint32_t definitions = state ? state->tableDefinitionMode : kTableDefinitionCached;
    if (state) state->tableDefinitionMode = kTableDefinitionIntFile;
    int32_t opening = -rows.Handle();
    OpenFileGuarded(intFile.Temporary().c_str(), 0, &opening);
    const bool filled = HostGetLastError() == 0 && HostGetFileData(rows.Handle()) && rows.Run();
    if (HostGetFileData(rows.Handle())) DBDK_FileClose(rows.Handle(), 0);
    if (state) state->tableDefinitionMode = definitions;
    if (filled && HostGetLastError() == 0) return true;
    // The rollback that follows must not pass for a table made.
    if (HostGetLastError() == 0) ReportDriverError(kHostErrorServer, "The new table could not take its rows");
    return false;
}

bool EndNewTable(int32_t handle, CDriverFile* w, int32_t flags, ProgressCallback callback) {
    // A name refused when it was set leaves none: nothing is sent.
    if (!w->tableName[0]) {
        ReportDriverError(kHostErrorServer, "The new table has no name: it cannot be created");
        return false;
    }
    // The table is made in the database its ".int" will name, which the
    // program may have set after the start.
    if (w->dbms && w->databaseName[0] && !g_DriverSettings.m_ScriptingMode) {
        const int32_t entry = w->dbms->SelectDatabase(w->databaseName, -1);
        if (entry == -1) {
            ReportDriverError(w->dbms->m_HostError > 0 ? w->dbms->m_HostError : kHostErrorServer,
                              w->dbms->m_ErrorText[0] ? w->dbms->m_ErrorText : "The table's database cannot be used");
            return false;
        }
        w->databaseEntry = entry;
    }
    if (w->dbms) {
        const char* current = w->dbms->GetCurrentDatabaseName();
        if (current && g_DriverSettings.m_DefaultDatabase == current) {
            char text[512];
            std::snprintf(text, sizeof text, "Database %s cannot be used to create a table",
                          g_DriverSettings.m_DefaultDatabase.c_str());
            ReportDriverError(kHostErrorServer, text);
            return false;
        }
    }
    const int32_t casing = LetterCasing(w);
    const std::string table = ApplyCasing(casing, w->tableName);
    if (!ServerNameFits(table, "table")) return false;
    CopyText(w->tableName, table.c_str());
    if (w->primaryKey == -1) {
        for (int32_t i = 1; w->indexes && i <= w->numIndexes; ++i)
            if (w->indexes[i].numIndexSegments > 0) {
                w->primaryKey = i;
                break;
            }
        if (w->primaryKey == -1 && w->hasRecnum == 1) w->primaryKey = 0;
    }
    const int32_t mode = (flags & kEndTableOnly) ? 1 : (flags & kEndIndexesOnly) ? 2 : 0;
    const NewTableRowsHeld* rows = mode == 0 ? HeldNewTableRows() : nullptr;
    if (rows && rows->Edit() != handle) rows = nullptr;
    if (rows && g_DriverSettings.m_ScriptingMode) {
        ReportDriverError(kHostErrorServer, "A table cannot be filled with rows in scripting mode: the rows need "
                                            "the table on the server");
        return false;
    }
    if (!restructure::PrepareIndexDdl(w, flags) || !restructure::ServerNamesFit(w, true)) return false;
    std::vector<std::string> statements;
    restructure::Announcements notes;
    if (mode != 2) restructure::Announce(&notes, 0, "Creating new Table %s", w->tableName, 1);
    restructure::StepBetween between;
    if (rows) {
        // The rows come between the columns and the indexes, which are
        // then built once over all of them.
        if (!restructure::CreateSqlTable(w, flags, 1, &notes, &statements)) return false;
        between.before = statements.size();
        between.run = [w, rows] { return FillNewTable(w, *rows); };
        if (!restructure::CreateSqlTable(w, flags, 2, &notes, &statements)) return false;
    } else if (!restructure::CreateSqlTable(w, flags, mode, &notes, &statements)) {
        return false;
    }
    // The ".int" is written and checked before the commit: a file that
    // cannot be written leaves no table behind.
    PreparedIntFile intFile;
    const auto prepare = [&] {
        if (PrepareNewTableIntFile(w, &intFile) != 0) return false;
        EndShapes shapes;
        shapes.schema = w->namespaceName;
        shapes.table = w->tableName;
        shapes.before = EndShapes::kNoTable;
        if (!ShapeAfterStatements(w, &shapes) || intFile.NoteTransaction(w, shapes) != 0) return false;
        ReachEndStep(EndStep::kBeforeCommit);
        return true;
    };
    ReachEndStep(EndStep::kBeforeStatements);
    if (!restructure::RunStatements(w, statements, notes, callback, prepare, {}, between)) {
        KeepWhenOutcomeUnknown(w, intFile);
        return false;
    }
    ReachEndStep(EndStep::kAfterCommit);
    const bool written = intFile.Place();
    const std::string intPath = intFile.Key();
    ReleaseNewTableRecord(w);
    FreeDriverFile(w);
    HostReleaseFileData(handle);
    if (!written || g_DriverSettings.m_ScriptingMode || intPath.empty()) return written;
    // A definition stored for this ".int" (a table of that name made or
    // opened before) would describe the old table: forget it, then open the
    // new table once so that its definition is read from the catalogue and
    // stored afresh, and close it again for the program to open.
    // The reload switch is the program's own setting too: it gets back
    // the value it had, also when the open failed.
    DeleteTableDefinitionFile(intPath.c_str());
    const int32_t reload = ForceDefinitionReload;
    ForceDefinitionReload = 1;
    int32_t openHandle = handle;
    OpenFileGuarded(intPath.c_str(), 0, &openHandle);
    ForceDefinitionReload = reload;
    // A negative handle opens under its positive number.
    const int32_t opened = handle < 0 ? -handle : handle;
    if (HostGetFileData(opened)) DBDK_FileClose(opened, 0);
    return true;
}

// The physical name of the open table as a program names it: its ".int"
// path without the extension, slashes forward.
std::string PhysicalPath(const char* name) {
    std::string path = name ? name : "";
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".int") == 0) path.resize(path.size() - 4);
    return path;
}

// An End renames no table: the server's table, the objects the driver named
// after it and the ".int" stay under the names they have, and an ".int" of
// the new name would name a table the server does not have. A physical name
// set in the edit is therefore either the table's own (its ".int"'s name, in
// any letter case, with or without that file's folder), or refused with a
// text, nothing changed.
bool PhysicalNameIsTheTables(const CDriverFile* edit, const CDriverFile* open) {
    const std::string set = PhysicalPath(edit->physicalName), own = PhysicalPath(open->physicalName);
    const std::string ownRoot = own.substr(own.find_last_of('/') + 1);
    const bool withFolder = set.find('/') != std::string::npos;
    if (strcasecmp(set.c_str(), withFolder ? own.c_str() : ownRoot.c_str()) == 0) return true;
    const std::string text = "Table " + std::string(open->tableName) + " cannot take the physical name " +
                             std::string(edit->physicalName ? edit->physicalName : "") +
                             " in a structure edit, which renames no table: nothing was changed. End the edit "
                             "under the name " + ownRoot + ", or abort it";
    ReportDriverError(kHostErrorServer, text.c_str());
    return false;
}

// The table's own names back on the End's copy, as the name setter gave them
// from the text the program set (the ".int"'s name, the table name in its
// TABLE_NAME may differ): the ".int" is rewritten where it is.
bool KeepTheTablesNames(CDriverFile* w, const CDriverFile* open) {
    if (w->physicalName && open->physicalName && std::strcmp(w->physicalName, open->physicalName) == 0) return true;
    char* own = open->physicalName ? strdup(open->physicalName) : nullptr;
    if (open->physicalName && !own) {
        HostReportError(kHostErrorOutOfMemory, nullptr);
        return false;
    }
    std::free(w->physicalName);
    w->physicalName = own;
    CopyText(w->tableName, open->tableName);
    return true;
}

bool EndOpenTable(int32_t handle, CDriverFile* open, CDriverFile* edit, int32_t flags, ProgressCallback callback) {
    if (!PhysicalNameIsTheTables(edit, open)) return false;
    // The End works on a copy of the edit (it adopts columns, settles names,
    // types and defaults): a failed End leaves the edit as the program made
    // it, to be ended again or aborted.
    if (!EarlierEndSettled(handle, open)) return false;
    std::unique_ptr<CDriverFile, void (*)(CDriverFile*)> attempt(CopyEditForEnd(edit), FreeDriverFile);
    if (!attempt) return false;
    CDriverFile* w = attempt.get();
    if (!KeepTheTablesNames(w, open)) return false;
    if ((flags & kEndDropRecnum) && w->hasRecnum == 1) DropRecnumFromStructure(w);
    if (!restructure::SettleNewFields(w, open)) return false;
    ComputeOverlapRanges(w);
    if (!restructure::PrepareIndexDdl(w, flags) || !restructure::ServerNamesFit(w, false)) return false;
    restructure::Announcements notes;
    restructure::Announce(&notes, 0, "Restructuring Table %s", w->tableName, 1);
    // Statements the edit queued run first, in the same unit as the rest.
    std::vector<std::string> statements = restructure::WithEditScript(w, {});
    if (!restructure::AlterSqlTable(w, open, flags, &notes, &statements)) return false;
    restructure::Announce(&notes, statements.size(), "Checking Indexes for restructuring needs", "", 1);
    if (!restructure::AppendForeignKeyStatements(w, &statements)) return false;
    if (!restructure::IndexStatementsOfOpenTable(w, flags, &notes, &statements)) return false;
    // The new ".int" is written and checked before the commit: a file that
    // cannot be written fails the end with the table as it was.
    PreparedIntFile intFile;
    EndShapes shapes;
    const auto unchanged = [&] { return TableUnchangedSinceOpen(w, open, statements, &shapes); };
    const auto prepare = [&] {
        if (PrepareIntFileOf(w, &intFile) != 0) return false;
        if (!ShapeAfterStatements(w, &shapes) || intFile.NoteTransaction(w, shapes) != 0) return false;
        ReachEndStep(EndStep::kBeforeCommit);
        return true;
    };
    ReachEndStep(EndStep::kBeforeStatements);
    if (!restructure::RunStatements(w, statements, notes, callback, prepare, unchanged)) {
        KeepWhenOutcomeUnknown(w, intFile);
        return false;
    }
    ReachEndStep(EndStep::kAfterCommit);
    if (!g_DriverSettings.m_ScriptingMode) restructure::ForeignKeysApplied(w);
    if (open->physicalName) DeleteTableDefinitionFile(open->physicalName);
    // Only the rename is left; should it fail (raised), the old file stays.
    const bool written = intFile.Place();
    FreeDriverFile(edit);
    open->workingStructure = nullptr;
    open->structureEditActive = 0;
    // The program reopens the table to see its new structure.
    DBDK_FileClose(handle, 0);
    return written;
}

}  // namespace

extern "C" {

void DBDK_StructureStart(int32_t* handlePointer, const char*) {
    EntryLock entry;
    if (!EntryInitialize()) return;
    const int32_t handle = handlePointer ? *handlePointer : 0;
    WriteSeparator();
    if (IsTraceLevel(1)) {
        char line[128];
        std::snprintf(line, sizeof line, "structure_start [%ld] [%s]", static_cast<long>(handle), kDriverId);
        TraceLine(1, "", line);
    }
    CommandTrace("move %ld to hFile\nstructure_start hFile \"%s\"\n", static_cast<long>(handle), kDriverId);
    EntryFrame frame("StructureStart", false);
    ClearDriverAndHostError();
    if (handle == 0) {
        HostReportError(kHostErrorNoOpenFile, nullptr);
        return;
    }
    if (!FirstServerLogin() && EnsureServerLoggedIn(CurrentServerName) != 0) return;
    if (!ConfirmRestructure()) return;
    if (handle > 0) {
        CDriverFile* open = GetDriverTable(handle, true);
        if (!open) {
            RaiseNoOpenFile();
            return;
        }
        // A second start would lose the first edit's copy.
        if (open->structureEditActive || open->workingStructure) {
            HostReportError(kHostErrorNoStructureEdit, nullptr);
            return;
        }
        CDriverFile* copy = CopyForStructureEdit(open);
        if (!copy) return;
        // A definition from a ".td" file carries no shape of the catalogue:
        // the End compares the table with the one read now. Not inside the
        // program's transaction, which a failed question would take along.
        CTableDefinition* opened = open->tableDefinition;
        if (opened && opened->catalogueShape.empty() && open->dbms && open->dbms->GetTransactionDepth() == 0 &&
            !g_DriverSettings.m_ScriptingMode) {
            const char* table = open->dbms->GetTableName(opened);
            std::string now;
            if (table && ServerTableShape(open->dbms, restructure::ServerSchema(open), table, &now) == 1)
                opened->catalogueShape = now;
            open->dbms->ClearErrorRecord();
        }
        if (open->physicalName) DeleteTableDefinitionFile(open->physicalName);
        // The edit shows every column of the table as a field, also those
        // past the fields its ".int" declared: its End writes them all, and
        // the program numbers the fields it adds after them.
        copy->numFieldsActual = copy->numFields;
        open->workingStructure = copy;
        open->structureEditActive = 1;
        return;
    }
    if (HostGetFileData(handle)) {
        HostReportError(kHostErrorNoStructureEdit, nullptr);
        return;
    }
    CServerLogin* login = NewTableLogin();
    if (!login) {
        HostReportError(kHostErrorNotLoggedIn, nullptr);
        return;
    }
    CDriverFile* w = NewTableRecord(handle, login);
    if (!w) return;
    if (HostGetLastError() != 0) {
        FreeDriverFile(w);
        return;
    }
    HostSetFileData(handle, w);
    HoldNewTableRecord(handle, w);
}

void DBDK_StructureEnd(int32_t handle, int32_t flags, const char* name, ProgressCallback callback) {
    EntryLock entry;
    if (!EntryInitialize()) return;
    WriteSeparator();
    if (IsTraceLevel(1)) {
        char line[512];
        std::snprintf(line, sizeof line, "structure_end [%ld] [%ld] [%s] [0]", static_cast<long>(handle),
                      static_cast<long>(flags), name ? name : "");
        TraceLine(1, "", line);
    }
    CommandTrace("structure_end %ld %ld \"%s\" 0\n", static_cast<long>(handle), static_cast<long>(flags),
                 name ? name : "");
    EntryFrame frame("StructureEnd", false);
    frame.SeparatorAfterEnd();
    ClearDriverAndHostError();
    CDriverFile* open = nullptr;
    CDriverFile* w = EditOf(handle, &open);
    if (!w) return;
    if (w->restructureRefused == 1) {
        ReportDriverError(kHostErrorServer, "Can't restructure File");
        return;
    }
    if (w->dbms && !w->dbms->IsConnected() && !w->dbms->ReconnectDatabase()) {
        ReportDriverError(kHostErrorConnectionLost, "Connection has been lost");
        return;
    }
    // The ".int" cannot follow the program's commit or abort: it would
    // disagree with the catalogue after an abort. The edit stays open, to
    // be ended once the transaction is over.
    if (!g_DriverSettings.m_ScriptingMode && w->dbms && w->dbms->GetTransactionDepth() > 0) {
        ReportDriverError(kHostErrorServer, "A table cannot be created or restructured inside a transaction");
        return;
    }
    // So inside one the program began with its own SQL statements, which
    // the driver's count does not show (the server's status does): its
    // rollback would take back the catalogue's change and leave the ".int".
    if (w->dbms) {
        if (w->databaseEntry >= 0) w->dbms->SelectDatabaseByIndex(w->databaseEntry);
        if (w->dbms->InSqlTransaction()) {
            ReportDriverError(kHostErrorServer,
                              "A table cannot be created or restructured inside a transaction begun by SQL "
                              "statements: end the transaction first");
            return;
        }
    }
    if (handle <= 0 && (flags & kEndDropRecnum) && w->hasRecnum == 1) DropRecnumFromStructure(w);
    const int32_t casing = LetterCasing(w);
    TraceLine(0, "", casing == 0 ? "Table Name Casing Upper" : casing == 1 ? "Table Name Casing Lower"
                                                                            : "Table Name Casing Keep");
    const bool done = handle > 0 ? EndOpenTable(handle, open, w, flags, callback)
                                 : EndNewTable(handle, w, flags, callback);
    if (done) ClearDriverAndHostError();
}

void DBDK_StructureAbort(int32_t handle) {
    EntryLock entry;
    if (!EntryInitialize()) return;
    WriteSeparator();
    if (IsTraceLevel(1)) {
        char line[64];
        std::snprintf(line, sizeof line, "structure_abort %ld", static_cast<long>(handle));
        TraceLine(1, "", line);
    }
    CommandTrace("structure_abort %ld\n", static_cast<long>(handle));
    EntryFrame frame("StructureAbort", false);
    CDriverFile* file = GetDriverTable(handle, true);
    if (!file) return;
    if (handle < 0) {
        // Nothing of a new table reached the server.
        ReleaseNewTableRecord(file);
        FreeDriverFile(file);
        HostReleaseFileData(handle);
        return;
    }
    // The open record was never changed by the edit: dropping the copy
    // (and the statements it queued) leaves the table open as it was. The
    // foreign-key rows live in the shared table definition: they are read
    // from the server again, so their changes do not reach a later End.
    if (file->workingStructure) restructure::ForeignKeysApplied(file->workingStructure);
    FreeDriverFile(file->workingStructure);
    file->workingStructure = nullptr;
    file->structureEditActive = 0;
    ClearDriverAndHostError();
    RewriteIntFileOf(file);
}

}  // extern "C"

KVX_PGSQL_ALIAS(StructureStart);
KVX_PGSQL_ALIAS(StructureEnd);
KVX_PGSQL_ALIAS(StructureAbort);
