#include "pg/session_settings_kept.h"

#include <cstring>
#include <set>
#include <string>

#include <libpq-events.h>

#include "pg/connection_calls.h"
#include "pg/cursor_pool.h"
#include "pg/pg_cursor.h"
#include "pg/pg_result.h"
#include "pg/pg_sql_api.h"
#include "runtime/trace.h"

namespace {

constexpr int32_t kHexByteaServerVersion = 9000000;
constexpr const char* kWatchName = "kvx_session_commands";

int WatchResults(PGEventId event, void* info, void* passThrough);

CSessionNotes* NotesOf(PGconn* connection) {
    return connection ? static_cast<CSessionNotes*>(PQinstanceData(connection, WatchResults)) : nullptr;
}

// No round trip, and nothing done for any other result.
int WatchResults(PGEventId event, void* info, void*) {
    switch (event) {
    case PGEVT_REGISTER: {
        PGconn* connection = static_cast<PGEventRegister*>(info)->conn;
        return PQsetInstanceData(connection, WatchResults, new CSessionNotes);
    }
    case PGEVT_CONNDESTROY:
        delete NotesOf(static_cast<PGEventConnDestroy*>(info)->conn);
        return 1;
    case PGEVT_RESULTCREATE: {
        auto* created = static_cast<PGEventResultCreate*>(info);
        CSessionNotes* notes = NotesOf(created->conn);
        if (!notes || !created->result || PQresultStatus(created->result) != PGRES_COMMAND_OK) return 1;
        const char* tag = PQcmdStatus(created->result);
        if (!tag) return 1;
        if (std::strcmp(tag, "SET") == 0 || std::strcmp(tag, "RESET") == 0) {
            notes->settingsTouched = true;
        } else if (std::strcmp(tag, "DISCARD ALL") == 0) {
            notes->settingsTouched = true;
            notes->statementsDiscarded = true;
            notes->cursorsClosed = true;
            ++notes->statementDrops;
        } else if (std::strcmp(tag, "CLOSE CURSOR ALL") == 0) {
            notes->cursorsClosed = true;
        } else if (std::strcmp(tag, "DEALLOCATE ALL") == 0) {
            notes->statementsDiscarded = true;
            ++notes->statementDrops;
        } else if (std::strcmp(tag, "DEALLOCATE") == 0 && !notes->ownDeallocations) {
            notes->statementDeallocated = true;
            ++notes->singleDrops;
        }
        return 1;
    }
    default:
        return 1;
    }
}

// The server reports DateStyle after every statement that changes it (a
// rollback that takes a change back included): "ISO, MDY" and the like
// while dates come as the driver reads them. A server that reports none
// is taken at its set-up.
bool DateStyleKept(PGconn* connection) {
    const char* style = PQparameterStatus(connection, "DateStyle");
    return !style || std::strncmp(style, "ISO", 3) == 0;
}

// The connection manager's entry of the state (-1 none), which the driver's
// cursors are keyed by.
int32_t EntryOf(CPgSqlApi& api, const CConnectionState& state) {
    CConnectionManager& manager = api.ConnectionManager();
    for (int32_t i = 0; i < manager.EntryCount(); ++i)
        if (manager.m_Entries[static_cast<size_t>(i)].state.get() == &state) return i;
    return -1;
}

// Forgets, without a word to the server, every prepared statement of the
// driver's find and statement cursors on the entry's connection: the next
// run of each prepares it again.
void ForgetDroppedStatements(CPgSqlApi& api, CConnectionState& state) {
    const int32_t entry = EntryOf(api, state);
    CCursorPool& pool = api.CursorPool();
    for (int32_t i = 0; i < pool.Size(); ++i) {
        CPgCursor* cursor = pool.At(i);
        if (!cursor || cursor->Key().database != entry) continue;
        cursor->ForgetStatements();
        cursor->m_Prepared = 0;
    }
}

// After the program's DEALLOCATE of one statement: asks the server once
// which prepared statements it still holds, and forgets, without a word to
// it, those of the driver's cursors on the entry's connection it no longer
// holds (each cursor its own: the others run on without a new prepare).
// Only where the connection runs a statement (not in a failed transaction,
// not in a pipeline): false to ask at a later record work. The question
// reads a system view, which cannot fail the program's transaction.
bool ForgetDeallocatedStatements(CPgSqlApi& api, CConnectionState& state) {
    const PGTransactionStatusType status = PQtransactionStatus(state.connection);
    if ((status != PQTRANS_IDLE && status != PQTRANS_INTRANS) || PQpipelineStatus(state.connection) != PQ_PIPELINE_OFF)
        return false;
    api.WriteTrace("A prepared statement deallocated by a statement: asking which are held", 0, true, true);
    PgResultHolder result(PgExec(state, "select name from pg_prepared_statements"));
    if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) return false;
    std::set<std::string> held;
    for (int row = 0; row < PQntuples(result.get()); ++row) held.emplace(PQgetvalue(result.get(), row, 0));
    const int32_t entry = EntryOf(api, state);
    CCursorPool& pool = api.CursorPool();
    for (int32_t i = 0; i < pool.Size(); ++i) {
        CPgCursor* cursor = pool.At(i);
        if (cursor && cursor->Key().database == entry) cursor->ForgetStatementsNotHeld(held);
    }
    return true;
}

}  // namespace

COwnDeallocations::COwnDeallocations(PGconn* connection) : notes_(NotesOf(connection)) {
    if (!notes_) return;
    before_ = notes_->ownDeallocations;
    notes_->ownDeallocations = true;
}

COwnDeallocations::~COwnDeallocations() {
    if (notes_) notes_->ownDeallocations = before_;
}

void WatchSessionCommands(PGconn* connection) {
    if (connection) PQregisterEventProc(connection, WatchResults, kWatchName, nullptr);
}

CSessionNotes* SessionNotesOf(PGconn* connection) { return NotesOf(connection); }

void ClearSessionNotes(PGconn* connection) {
    if (CSessionNotes* notes = NotesOf(connection)) {
        const uint64_t drops = notes->statementDrops;
        const uint64_t singleDrops = notes->singleDrops;
        const bool own = notes->ownDeallocations;
        *notes = CSessionNotes{};
        notes->statementDrops = drops;
        notes->singleDrops = singleDrops;
        notes->ownDeallocations = own;
    }
}

uint64_t StatementDropsOf(PGconn* connection) {
    const CSessionNotes* notes = NotesOf(connection);
    return notes ? notes->statementDrops : 0;
}

uint64_t SingleDropsOf(PGconn* connection) {
    const CSessionNotes* notes = NotesOf(connection);
    return notes ? notes->singleDrops : 0;
}

std::string DriverSessionSettings(int32_t serverVersion) {
    // Servers before 9.0 know no bytea_output and take 2 float digits at
    // most, which still gives every float's 17 digits.
    return serverVersion < kHexByteaServerVersion
               ? "set DateStyle = 'ISO'; set extra_float_digits = 2"
               : "set DateStyle = 'ISO'; SET SESSION bytea_output to escape; set extra_float_digits = 3";
}

bool KeepSessionSettings(CPgSqlApi& api) {
    CConnectionState* state = api.CurrentState();
    if (!state || !state->connection) return true;
    PGconn* connection = state->connection;
    CSessionNotes* notes = NotesOf(connection);
    if (!notes) return true;
    if (notes->cursorsClosed) {
        api.ForgetClosedKeyGroupCursors(state);
        notes->cursorsClosed = false;
    }
    // Whether or not a setting changed with them (DEALLOCATE ALL changes none).
    if (notes->statementsDiscarded) {
        ForgetDroppedStatements(api, *state);
        notes->statementsDiscarded = false;
        notes->statementDeallocated = false;  // every one forgotten already
    }
    if (notes->statementDeallocated && ForgetDeallocatedStatements(api, *state)) notes->statementDeallocated = false;
    const PGTransactionStatusType status = PQtransactionStatus(connection);
    const bool takenBack = notes->restoredInTransaction && status == PQTRANS_IDLE;
    if (!notes->settingsTouched && !takenBack && DateStyleKept(connection)) return true;
    // A failed transaction runs nothing until it ends (the record work
    // fails with it): the settings are sent after it.
    if ((status != PQTRANS_IDLE && status != PQTRANS_INTRANS) || PQpipelineStatus(connection) != PQ_PIPELINE_OFF)
        return true;
    api.WriteTrace("Session settings changed by a statement: set again", 0, true, true);
    // Inside a transaction they are sent under a savepoint, so that a
    // refusal never fails the transaction; its rollback takes them back
    // (with what the program set in it), and they are sent again after it.
    const bool inTransaction = status == PQTRANS_INTRANS;
    const std::string settings = DriverSessionSettings(api.GetServerVersionNumber());
    const std::string text =
        inTransaction ? "savepoint kvx_settings; " + settings + "; release savepoint kvx_settings" : settings;
    PgResultHolder result(PgExec(*state, text.c_str()));
    if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        std::string why =
            "The session settings the driver reads dates and numbers in, changed by a statement, could not be set "
            "again: ";
        why += result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection);
        if (inTransaction && PQtransactionStatus(connection) == PQTRANS_INERROR)
            PgResultHolder undone(PgExec(*state, "rollback to savepoint kvx_settings; release savepoint kvx_settings"));
        api.setError(why.c_str(), 3, 25000);
        return false;
    }
    notes->settingsTouched = false;
    notes->restoredInTransaction = inTransaction;
    // RESET ALL may have changed it too: asked again when next needed.
    state->standardStrings = -1;
    return true;
}
