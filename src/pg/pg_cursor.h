// A server cursor: one statement of the driver on the server with the result
// it last produced. A statement with parameters is prepared once under a
// unique name and run again by that name; one without runs directly. The
// cursor loads the current row of its result into a list of value buffers.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "model/field_value_buffer.h"
#include "model/icf.h"
#include "pg/cursor_key.h"
#include "pg/pg_result.h"

class CDBMSException;

// The server would not run a prepared statement as it was planned: a table
// it reads changed its row shape since (another program changed a column's
// type), SQLSTATE 0A000. Nothing of the statement ran; prepared anew from
// its text it runs.
bool PlannedForAnotherShape(const CDBMSException& error);

class CConnectionManager;
class CDFIndex;
class CPgConnection;
class CPgRowSource;
class CTableDefinition;
class CTracer;

// One stamped line on the login's trace when it is on at that level.
void WriteCursorTrace(CTracer* trace, int32_t level, const char* text);

// The begin and end texts a statement without parameters is sent between,
// the three in one round trip (CPgCursor::ExecuteDirect), and what came back
// of them: whether the begin was done, and the end's result (null when the
// connection gave none).
struct CStatementBracket {
    const char* begin = nullptr;
    const char* end = nullptr;
    bool began = false;
    PgResultHolder ended;
};

// Cursors are owned by shared pointers (the pools'); see Liveness().
class CPgCursor : public std::enable_shared_from_this<CPgCursor> {
public:
    // Statements run on connection (the login's wrapper); the manager tells
    // which database entry is current. A cursor without a connection fails
    // every statement with kind 3 code 0.
    CPgCursor(CConnectionManager* manager = nullptr, CPgConnection* connection = nullptr, CTracer* trace = nullptr);
    CPgCursor(const CPgCursor&) = delete;
    CPgCursor& operator=(const CPgCursor&) = delete;
    virtual ~CPgCursor();

    // Drops the prepared statement on the server (errors swallowed) and
    // detaches the cursor from the login. Safe to repeat.
    void Close();

    // Takes the key's identity; the liveness handle goes first.
    CFieldValueList* SetKey(const CCursorKey& key);

    // Binds the main parameter list for the next execution; answers whether
    // the prepared statement can run again by name (its parameter signature
    // is unchanged and it has a name). Bind before every execution: the
    // cursor forgets the list once the statement has run.
    bool BindParameters(CFieldValueList* list);

    // Runs the statement: prepared when the key has parameters and a list
    // gives them, directly otherwise. A new statement takes the key and the
    // constraint first and prepares; an old one runs by its name. The key's
    // key parameters are taken on every call. When the server no longer
    // knows the prepared statement the name is emptied, so that the next run
    // prepares again; every error is thrown on. A bracket is for a statement
    // without parameters, which runs directly.
    void Execute(const char* text, const CCursorKey& key, bool newStatement, const char* constraint,
                 CStatementBracket* bracket = nullptr);
    void Prepare(const char* text);
    // planMayBeOld: the statement was prepared before this run (it may
    // have been planned for a table another program changed since).
    void ExecutePrepared(int32_t parameterCount, bool planMayBeOld = false);
    // Runs the statement prepared before by its name; one the server will
    // no longer run as planned is prepared anew from text and run (without
    // text its name is dropped and the refusal thrown on, for the caller to
    // prepare it).
    void RunPreparedBefore(const char* text);
    // With a bracket the statement runs only when its begin was done: a
    // failed begin is thrown as the statement's failure would be.
    void ExecuteDirect(const char* text, CStatementBracket* bracket = nullptr);
    // Drops the prepared statement on the server, and those kept aside for
    // other shapes (SwitchStatement) with it, in one round trip.
    void Deallocate();
    // A find's key whose NULL and empty key values change from find to find
    // needs another text for each form (another condition shape) or column
    // selection. The prepared statement is kept aside, prepared, and one
    // kept aside before for this shape and selection takes its place: true
    // then, and it runs by its name. False leaves the cursor without a
    // statement, to prepare anew. At most kKeptStatements stay aside; the
    // oldest beyond them is dropped on the server.
    bool SwitchStatement(uint64_t shape, const ByteBlock& columns);
    static constexpr size_t kKeptStatements = 3;
    size_t KeptStatements() const { return m_Kept.size(); }
    // Drops the result (and with deallocate the prepared statement and the
    // own lists); closes the connection's open large objects.
    void Reset(bool deallocate);
    // Back to the unkeyed state of a new cursor (recycling); the prepared
    // statement is dropped.
    void Unkey();

    bool Rewind();
    bool FetchNext(CTableDefinition* table, bool noLoad);
    bool LoadRow(CTableDefinition* table);
    void AppendResultColumn(int32_t column);
    // Notes, once for each new result, the columns the result describes
    // otherwise than the definition holds them (another program changed
    // their types); raises where they are no longer the definition's
    // columns at all (their names given to other columns).
    void RefuseColumnsNotHeld(CTableDefinition& table);
    // Raises where a value of the current row in a changed column would not
    // read whole into the field the definition has for it.
    void RefuseValuesNotHeld(CTableDefinition& table);
    void CopyKeyValues(CDFIndex* index);

    // Values of the current row; kind 3 code 49 for a column outside the result.
    const char* GetValueWithLength(int32_t column, int32_t* length);
    // SQL NULL, which loads as an empty value like ''.
    bool IsNull(int32_t column);
    // The DataFlex type of a column of the result (column inside it): the
    // result's types are looked up and mapped once, on the first value a
    // program reads of it, and kept until the result goes.
    int32_t ColumnDataFlexType(int32_t column) {
        if (!m_ColumnTypesMapped) MapColumnTypes();
        return m_ColumnTypes[static_cast<size_t>(column)];
    }

    // Large-object number of a cell of the current row: the override set
    // after a new object was made, else the column's value (0 for NULL).
    uint32_t GetLobOid(int32_t column);
    void SetLobOid(int32_t column, uint32_t oid);
    // The large object of a cell of the current row, on the cursor's
    // connection inside its transaction; failures throw kind 3.
    // Its length (0 without an object).
    int64_t GetLobLength(int32_t column);
    // Blanks size bytes from the 1-based offset on.
    void EraseLob(int32_t column, uint32_t size, uint32_t offset);
    // Up to length bytes from the cell's read position (mode 2: from 0)
    // into dest (when given, length + 1 bytes with the ending zero); the
    // count. Without an object dest is emptied and the count is 0.
    int32_t ReadLob(int32_t column, int32_t mode, uint32_t length, char* dest);
    // Deletes the cell's object, recording 0 for the cell; false when the
    // server refused the deletion.
    bool UnlinkLob(int32_t column);
    // A new object with the bytes of the client file at path (relative to
    // the current directory unless absolute); not yet recorded for the cell.
    Oid ImportLob(int32_t column, const std::string& path);
    // Where the next read of the cell's object starts.
    uint32_t& LobReadPosition(int32_t column) { return m_LobPositions[m_Row * m_Columns + column]; }

    void ClearStatementName() { m_Key.statementName[0] = '\0'; }
    // Forgets the statement's name and those kept aside, without a word to
    // the server: a new session no longer knows them.
    void ForgetStatements() {
        ClearStatementName();
        m_Kept.clear();
    }
    // Forgets, without a word to the server, those of its statements (the
    // current one and those kept aside) the server no longer holds.
    void ForgetStatementsNotHeld(const std::set<std::string>& held);
    const CCursorKey& Key() const { return m_Key; }

    // The handle a table definition's weak reference is made from: it lives
    // until the next SetKey, Reset or Close, and while it lives it keeps the
    // cursor (when a shared pointer owns it) from being deleted under a
    // holder of the locked reference.
    std::shared_ptr<CPgCursor> Liveness();
    bool HasLiveness() const { return m_Liveness != nullptr; }
    // The rows of the current result as row lists read them: another
    // result (a new run of the cursor) has rows of its own.
    std::weak_ptr<const CPgRowSource> RowSource() const { return m_Source; }
    // The rows of the current result, shared so that they outlive it (none
    // without a result): an abort gives back a group of equal keys read
    // before the transaction with the rows it was read as.
    std::shared_ptr<CPgRowSource> ShareRows();
    // Makes rows this cursor held before (ShareRows) its result again, its
    // statement as it is; no row current.
    void TakeRowsBack(const std::shared_ptr<CPgRowSource>& rows);
    void ReleaseLiveness() { m_Liveness.reset(); }

    uint8_t m_Positioned = 0;
    // Its rows were read "for update" in a transaction that committed
    // since: they are kept for the walk that reads on in them, but no
    // longer locked (a locking find locks each row it hands over).
    uint8_t m_LocksLetGo = 0;
    // Its rows were read before a commit of the program: a walk of a batch
    // that commits at each line, stepping between its transactions, would
    // hand a line another program may have changed meanwhile, which the
    // next transaction's reread of it no longer finds.
    uint8_t m_CommittedSince = 0;
    uint8_t m_InUse = 0;      // numbered result set allocated
    uint8_t m_Prepared = 0;
    // The server transaction (CConnectionState::transactionsSeen) in which
    // its statement last ran: that transaction holds the statement's table
    // as it was then, so no other program can have changed it.
    uint64_t m_RanInTransaction = 0;
    CFieldValueList m_OwnParameters;
    int32_t m_Row = -1;
    CFieldValueList m_OwnRows;
    CConnectionManager* m_Manager = nullptr;
    CPgConnection* m_Connection = nullptr;
    CTracer* m_Trace = nullptr;
    ColumnBitmap m_ColumnBitmap;  // columns the select list fetches
    // The shape of the find condition its statement was prepared from
    // (FindCondition::shape): another shape of the same key needs its text.
    uint64_t m_TextShape = 0;
    CFieldValueList* m_RowList = nullptr;  // where LoadRow puts the row
    CCursorKey m_Key;
    // Per bound buffer: column position, parameter mode and type. A prepared
    // statement keeps the parameter types it was prepared with, so a run of
    // the same text with other types (another overload of a routine) needs
    // a new one.
    struct BoundShape {
        uint32_t column;
        uint32_t mode;
        uint32_t type;
    };
    std::vector<BoundShape> m_Signature;
    CFieldValueList* m_Parameters = nullptr;  // main list, not owned, until the next execution
    PGresult* m_Result = nullptr;  // owned
    uint32_t m_Rows = 0;
    int32_t m_Columns = 0;
    // The first of the three result columns of the row's version (a find's
    // or a change's list ends with them, see RowVersion); -1 none.
    int32_t m_RowVersionColumn = -1;
    // The last result whose columns were held to the table definition.
    const PGresult* m_HeldChecked = nullptr;
    // For the run at hand, where it changes a record: the definition whose
    // columns the statement returns. Each preparation of it holds the
    // returned columns' types to the definition's (RefusePreparedNotHeld);
    // from then on the server refuses to run the plan once another program
    // changed one of them ("cached plan must not change result type"), and
    // the statement is prepared, and held, again.
    const CTableDefinition* m_ColumnsHeldTo = nullptr;
    // Of that result: the definition's columns whose type it shows changed,
    // each with its place in the result.
    std::vector<std::pair<int32_t, int32_t>> m_ChangedColumns;
    std::map<int32_t, uint32_t> m_LobOverrides;  // cell (row * columns + column) -> object
    std::map<int32_t, uint32_t> m_LobPositions;  // cell -> large-object read position

private:
    // Asks the server the prepared statement's row description and raises,
    // with the statement dropped, where a column it returns is not of the
    // type and modifier m_ColumnsHeldTo holds.
    void RefusePreparedNotHeld();
    // Puts the parameters of both lists into the value tables.
    int32_t CollectParameters(int32_t n, bool trace);
    void TakeResult(PGresult* result);
    // The prepared statement run between a savepoint and its release, in
    // one round trip: its result, or, when the server would not run it as
    // planned, its refusal thrown with the savepoint taken back.
    PGresult* RunUnderPlanSavepoint(int32_t parameterCount, const int* formats);
    void MapColumnTypes();
    void CheckColumn(int32_t column) const;
    void Trace(const char* text) const;
    // A line written by Trace would reach the trace: tested before one is made.
    bool Tracing() const;
    bool Connected() const;
    // Clears the result, unless row lists still read from it: they then
    // own it until they load another row.
    void ReleaseResult();

    // Sends DEALLOCATE for each name in one round trip; failures are
    // traced only.
    void DropStatements(const std::vector<std::string>& names);

    // Prepared statements of other shapes kept aside (SwitchStatement),
    // oldest first: each with the shape and the columns it was prepared for.
    struct KeptStatement {
        std::string name;
        uint64_t shape = 0;
        ColumnBitmap columns;
    };
    std::vector<KeptStatement> m_Kept;

    std::shared_ptr<std::shared_ptr<CPgCursor>> m_Liveness;
    std::shared_ptr<CPgRowSource> m_Source;  // m_Result as the row lists read it
    // What the row list's entries were last mapped to result columns from:
    // the list's generation after the mapping, the result's column count,
    // and whether the column bitmap (then the copy of it) or the entries'
    // fetch flags chose the columns. LoadRow maps again only when one of
    // them changed.
    // The DataFlex types of the result's columns, valid while
    // m_ColumnTypesMapped (cleared whenever the result is taken or released).
    std::vector<int32_t> m_ColumnTypes;
    bool m_ColumnTypesMapped = false;
    uint64_t m_MappedGeneration = 0;
    int32_t m_MappedColumns = -1;
    bool m_MappedByIcf = false;
    ColumnBitmap m_MappedBitmap;
    std::vector<const char*> m_Values;
    std::vector<int> m_Lengths;
    std::vector<int> m_Formats;
    bool m_AllText = true;  // no binary parameter in the last CollectParameters
    std::vector<Oid> m_Types;
};
