// The exported ESql* functions: each looks its statement up and hands the
// work to it. Nothing is raised to the runtime; everything is a result code.
#include "kvx/esql.h"

#include "esql/esql_statement.h"
#include "runtime/entry_lock.h"
#include "runtime/trace.h"

namespace {

// Returns null for an id that names no open statement; every export below turns that into
// kESqlNoStatement.
CESqlStatement* Find(int32_t id) { return ESqlStatements().Find(id); }

// Text, server and database stay as they are once the statement is prepared.
int32_t Refuse(CESqlStatement* statement, const char* text) {
    // The refusal is stored on the statement as well as returned, so a later ESqlGetLastError
    // reads back the same code and text.
    statement->SetLastError(kESqlAlreadyPrepared, text);
    return kESqlAlreadyPrepared;
}

// Writes only when trace level 0 is on; the pieces are joined without separators, so each `what`
// carries its own spaces, e.g. id 3 gives "ESQL 3 statement set to: select 1".
void Trace(int32_t id, const char* what, const std::string& text) {
    if (!IsTraceLevel(0)) return;
    std::string line = "ESQL " + std::to_string(id) + what + text;
    TraceLine(0, line.c_str(), "");
}

// The shared path of the setters: look the statement up, refuse once it is prepared, clear the
// last error, then apply `change` and trace the string it returns.
template <class Change>
int32_t ChangeField(int32_t id, const char* refusal, const char* what, Change change) {
    CESqlStatement* statement = Find(id);
    if (!statement) return kESqlNoStatement;
    if (statement->IsPrepared()) return Refuse(statement, refusal);
    statement->ClearLastError();
    Trace(id, what, change(*statement));
    return kESqlOk;
}

// A null text counts as an empty one, so setters never store or append a null.
const char* Text(const char* text) { return text ? text : ""; }

}  // namespace

extern "C" {

// Always succeeds; `id` may be null, in which case the new statement's id is not reported.
int32_t ESqlOpenCommand(int32_t* id) {
    EntryLock entry;
    const int32_t opened = ESqlStatements().Open();
    if (id) *id = opened;
    return kESqlOk;
}

int32_t ESqlSetStatement(int32_t id, const char* text) {
    EntryLock entry;
    // The assignment's value is the stored text, which is what gets traced.
    return ChangeField(id, "Cannot append, statement already prepared.", " statement set to: ",
                       [&](CESqlStatement& s) { return s.m_Text = Text(text); });
}

int32_t ESqlAppendStatement(int32_t id, const char* text) {
    EntryLock entry;
    return ChangeField(id, "Cannot append, statement already prepared.", " append to statement: ",
                       [&](CESqlStatement& s) {
                           // The whole statement grows, but only the appended piece is traced.
                           s.m_Text += Text(text);
                           return std::string(Text(text));
                       });
}

int32_t ESqlSetServer(int32_t id, const char* text) {
    EntryLock entry;
    return ChangeField(id, "Cannot set server, statement already prepared.", " set server to: ",
                       [&](CESqlStatement& s) { return s.m_ServerName = Text(text); });
}

int32_t ESqlSetDatabase(int32_t id, const char* text) {
    EntryLock entry;
    return ChangeField(id, "Cannot set database, statement already prepared.", " set database to: ",
                       [&](CESqlStatement& s) { return s.m_DatabaseName = Text(text); });
}

// The pointer points into the statement's own string, so it holds only until that field is changed
// again.
int32_t ESqlGetServer(int32_t id, const char** out) {
    EntryLock entry;
    CESqlStatement* statement = Find(id);
    if (!statement) return kESqlNoStatement;
    statement->ClearLastError();
    if (out) *out = statement->m_ServerName.c_str();
    return kESqlOk;
}

int32_t ESqlGetDatabase(int32_t id, const char** out) {
    EntryLock entry;
    CESqlStatement* statement = Find(id);
    if (!statement) return kESqlNoStatement;
    statement->ClearLastError();
    if (out) *out = statement->m_DatabaseName.c_str();
    return kESqlOk;
}

// The parameter number is passed on unchecked; the statement decides what it accepts and which
// code it returns.
int32_t ESqlSetParameter(int32_t id, int32_t number, const char* text) {
    EntryLock entry;
    CESqlStatement* statement = Find(id);
    return statement ? statement->SetParameter(number, text) : kESqlNoStatement;
}

int32_t ESqlGetParameter(int32_t id, int32_t number, const char** out) {
    EntryLock entry;
    CESqlStatement* statement = Find(id);
    return statement ? statement->GetParameter(number, out) : kESqlNoStatement;
}

int32_t ESqlPrepareStatement(int32_t id, int32_t mode) {
    EntryLock entry;
    // The unsigned cast makes negative modes huge, so only 0, 1 and 2 pass; -1 becomes 4294967295
    // and gets kESqlBadMode before any lookup.
    if (static_cast<uint32_t>(mode) > 2) return kESqlBadMode;
    CESqlStatement* statement = Find(id);
    return statement ? statement->Prepare(static_cast<uint32_t>(mode)) : kESqlNoStatement;
}

int32_t ESqlExecuteStatement(int32_t id, int32_t count) {
    EntryLock entry;
    CESqlStatement* statement = Find(id);
    return statement ? statement->Execute(count) : kESqlNoStatement;
}

int32_t ESqlGetNextRow(int32_t id) {
    EntryLock entry;
    CESqlStatement* statement = Find(id);
    return statement ? statement->NextRow() : kESqlNoStatement;
}

int32_t ESqlGetColumnCount(int32_t id, int64_t* out) {
    EntryLock entry;
    CESqlStatement* statement = Find(id);
    return statement ? statement->ColumnCount(out) : kESqlNoStatement;
}

int32_t ESqlGetRowCount(int32_t id, int64_t* out) {
    EntryLock entry;
    CESqlStatement* statement = Find(id);
    return statement ? statement->RowCount(out) : kESqlNoStatement;
}

int32_t ESqlGetColumnData(int32_t id, int32_t column, const char** out) {
    EntryLock entry;
    CESqlStatement* statement = Find(id);
    return statement ? statement->ColumnData(column, out) : kESqlNoStatement;
}

// Returns the stored code itself, not kESqlOk, and leaves the error in place, so asking twice
// gives the same answer.
int32_t ESqlGetLastError(int32_t id, const char** out) {
    EntryLock entry;
    CESqlStatement* statement = Find(id);
    if (!statement) return kESqlNoStatement;
    if (out) *out = statement->m_LastText.c_str();
    return statement->m_LastCode;
}

int32_t ESqlGetNextResultSet(int32_t id) {
    EntryLock entry;
    CESqlStatement* statement = Find(id);
    return statement ? statement->NextResultSet() : kESqlNoStatement;
}

// The table's Close reports whether the id was open; an unknown or already closed id gives
// kESqlNoStatement.
int32_t ESqlCloseStatement(int32_t id) {
    EntryLock entry;
    return ESqlStatements().Close(id) ? kESqlOk : kESqlNoStatement;
}

}  // extern "C"
