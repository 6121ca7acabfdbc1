// The PostgreSQL implementation of the database interface, one object per
// login: the login's connections, open tables, error record and builders.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/field_value_buffer.h"
#include "model/saved_key_row.h"
#include "pg/connection_manager.h"
#include "pg/connection_wrapper.h"
#include "pg/cursor_key.h"
#include "pg/cursor_pool.h"
#include "pg/data_reader.h"
#include "model/dbms.h"
#include "runtime/sql_text.h"

class CIndexSegment;
struct CStatementBracket;
class ColumnBitmap;

class CPgSqlApi : public CDBMS {
public:
    CPgSqlApi() = default;
    ~CPgSqlApi() override;

    // Login, connections and session.
    bool Login(const char* host, const char* user, const char* password, const char* database,
               uint32_t* port) override;
    uint32_t GetPort() override;
    void SetPort(uint32_t port) override;
    bool DateFormatHook() override;
    bool IsConnected() override;
    bool ReconnectDatabase() override;
    bool Logout(bool closeAll) override;
    bool FindDatabase(const char* name) override;
    bool IsKnownSchema(const char* name) override;
    bool RoutineExists(const char* routine, const char* schema) override;
    bool InstallInverseKeyFunctions() override;
    void SetUseRowCountInTransactions(bool on, CTableDefinition* table) override;
    bool GetUseRowCountInTransactions(CTableDefinition* table) override;
    bool UseRowCountInTransactions(CTableDefinition* table) override;
    void SetServerAddress(const char* serverName, uint32_t first, uint32_t second) override;
    bool IsCitextAvailable(int32_t mode) override;
    bool SetAutoCommit(bool on) override;
    bool SetClientEncoding(const char* encoding, const char* database) override;
    int32_t GetClientEncodingId(const char* database) override;
    const char* GetClientEncodingName(const char* database) override;
    const char* GetServerEncoding() override;
    bool ParseDefaultLiteral(char* out, const char* text) override;
    bool IsConnectionAlive(const char* database) override;
    bool SetDateStyleIso(int32_t style) override;

    // Transactions and databases.
    int32_t GetTransactionDepth() override;
    bool InSqlTransaction() const override;
    bool BeginTransaction() override;
    bool CommitTransaction() override;
    bool RollbackTransaction() override;
    std::string LostTransactionReason() override;
    void NoteFailedStatement(const char* message) override;
    void NoteRefusedChange(const char* message) override;
    CDatabaseList* GetDatabaseList() override;
    CSchemaList* GetSchemaList() override;
    bool SelectDatabaseByIndex(int32_t index) override;
    int32_t SelectDatabase(const char* name, int32_t encoding) override;
    const char* GetCurrentDatabaseName() override;
    bool SetLockTimeout() override;
    bool SpareOperationA() override;
    bool BeginTransactionHook() override;
    bool EndTransactionHook() override;

    // Server information.
    char* GetCurrentSchema() override;
    int32_t GetServerVersionPart() override;
    const char* GetServerVersionString() override;
    int32_t GetServerVersionNumber() override;
    int32_t GetServerMajorVersion() override;
    int32_t GetServerMinorVersion() override;

    // Open tables.
    bool TableExists(const char* schema, const char* table) override;
    int32_t OpenTable(const char* schema, const char* table) override;
    bool CloseTable(CTableDefinition* table) override;
    bool ClearError() override;

    // Cursors and result sets.
    void SetMaxCursors(int32_t n) override;
    bool IsCurrentCursor(int32_t tableNumber, int32_t kind, int32_t index, int32_t parameterCount,
                         int32_t rowLimit, bool forUpdate, int32_t database, const char* constraint) override;
    bool FindCachedCursor(int32_t tableNumber, FindParameters* find) override;
    bool SelectCachedCursor(int32_t tableNumber, FindParameters* find, int32_t parameterCount) override;
    bool SelectCursor(int32_t tableNumber, int32_t kind, int32_t index, int32_t parameterCount, int32_t rowLimit,
                      bool forUpdate, const char* constraint) override;
    CPgCursor* NewCursor(bool* recycled, int32_t database) override;
    void ReleaseFileCursors(int32_t tableNumber) override;
    void ClearCursors() override;
    // The server closed every cursor of the connection's session (the
    // program's DISCARD ALL or CLOSE ALL): the groups of equal keys held by
    // one are read again at their next step, with no close sent.
    void ForgetClosedKeyGroupCursors(const CConnectionState* state);
    int32_t AllocResultSet() override;
    bool SelectResultSet(int32_t n) override;
    bool SetMaxStatements(int32_t n) override;
    int32_t GetMaxResultSets() override;
    bool FreeResultSet(int32_t n) override;
    bool ExecuteStatementCursor(const char* statement, int32_t resultSet, int32_t tableNumber,
                                CFieldValueList* parameters, int32_t kind) override;

    // Finds.
    bool IsLockingFind(CTableDefinition* table) override;
    bool BuildFindSelect(CTableDefinition* table, int32_t index, int32_t findType, int32_t rowCount,
                         const char* constraint) override;
    bool BuildFindStatements(CTableDefinition* table, CDFIndex* index, int32_t findType, int32_t kind,
                             int32_t rowLimit, const char* constraint, int32_t* parameterCount) override;
    bool BuildRowReadByKey(CTableDefinition* table, int32_t index, int32_t findType, int32_t rowCount,
                           const char* constraint, bool* shared) override;
    int32_t ReuseFindCursor(CTableDefinition* table, CDFIndex* index, int32_t parameterCount, int32_t kind,
                            int32_t rowLimit, bool forUpdate, bool* backward, const char* constraint) override;
    bool RowMatchesKey(CTableDefinition* table, CDFIndex* index, bool recnum) override;
    bool LoadKeyFromValues(CDFIndex* index, CFieldValueList* values, bool fillMissing) override;
    void CloseFileCursors(int32_t tableNumber, int32_t kind, bool deallocate, int32_t index) override;
    void ResetFileCursors(int32_t tableNumber, bool full) override;
    uint32_t GetTableRowState(CTableDefinition* table) override;
    void SetTableRowState(CTableDefinition* table, uint32_t state) override;
    FindParameters* GetLastFindParameters(CTableDefinition* table) override;
    void CopyFindParameters(CTableDefinition* table, int32_t index, int32_t parameterCount, int32_t rowLimit,
                            int32_t kind, int32_t findType, const char* constraint, bool forUpdate) override;
    int32_t SetTableFindParameters(CTableDefinition* table, int32_t index, int32_t parameterCount,
                                   int32_t rowLimit, int32_t kind, int32_t findType, const char* constraint,
                                   bool forUpdate) override;

    // Result sets.
    int32_t GetRowCount() override;
    int32_t GetColumnCount() override;
    bool GetColumnName(int32_t column, char* name, int32_t* size) override;

    // Table definitions.
    const char* GetTableName(CTableDefinition* table) override;
    const char* GetTableSchemaName(CTableDefinition* table) override;
    void SetTableSchemaName(CTableDefinition* table, const char* schema) override;
    int32_t BuildQualifiedTableName(CTableDefinition* table) override;
    const char* GetQualifiedTableName(CTableDefinition* table) override;
    bool IsTableNoLock(CTableDefinition* table) override;
    int32_t GetTableRecnumColumn(CTableDefinition* table) override;
    uint32_t CountRows(CTableDefinition* table) override;
    int32_t CountKeyRows(CTableDefinition* table, CDFIndex* index) override;
    VersionReread RereadByVersion(CTableDefinition* table, int32_t rowCount, int32_t findType) override;
    KeyGroupStep FindInKeyGroup(CTableDefinition* table, CDFIndex* index, int32_t findType,
                                const char* constraint) override;
    void FollowSavedRow(CTableDefinition* table, const RowVersion& before) override;
    void LeaveKeyGroup(CTableDefinition* table) override;
    std::shared_ptr<const RecordPlace> KeepRecordPlace(CTableDefinition* table) override;
    void GiveBackRecordPlace(CTableDefinition* table, const RecordPlace* place) override;
    int32_t GetTableColumnCount(CTableDefinition* table) override;
    int32_t GetFieldDefinitionCount(CTableDefinition* table) override;
    void ReserveColumns(CTableDefinition* table, int32_t n) override;
    void ReserveFieldDefinitions(CTableDefinition* table, int32_t n) override;
    int32_t GetColumnResultIndex(CTableDefinition* table, int32_t position) override;
    bool IsSelectListChanged(CTableDefinition* table) override;
    bool IsColumnSelected(CTableDefinition* table, int32_t position) override;
    void SetColumnSelected(CTableDefinition* table, int32_t position, bool selected) override;
    const char* GetFieldName(CTableDefinition* table, int32_t position) override;
    uint32_t GetColumnTypeOid(CTableDefinition* table, int32_t position) override;
    int32_t GetFieldType(CTableDefinition* table, int32_t position) override;

    // Type mapping.
    const char* GetTypeName(uint32_t typeOid) override;
    uint32_t GetTypeOid(int32_t dataFlexType) override;
    const char* GetTypeMinValue(uint32_t typeOid, int32_t digits) override;
    const char* GetTypeMaxValue(uint32_t typeOid, int32_t digits) override;
    int32_t GetTypePrecision(uint32_t typeOid) override;
    int32_t GetTypeScale(uint32_t typeOid) override;
    int32_t GetTypeSizeClass(uint32_t typeOid) override;

    // Columns, fields and indexes of a table definition.
    int32_t GetColumnScale(CTableDefinition* table, int32_t column) override;
    int32_t GetColumnLength(CTableDefinition* table, int32_t column) override;
    bool GetColumnNullable(CTableDefinition* table, int32_t position) override;
    const char* GetColumnDefault(CTableDefinition* table, int32_t position) override;
    int32_t FindColumnByName(CTableDefinition* table, const char* name) override;
    int32_t FindFieldDefinitionByName(CTableDefinition* table, const char* name) override;
    void SetTableOptions(CTableDefinition* table, const CTableOptions* options) override;
    CTableOptions* GetTableOptions(CTableDefinition* table) override;
    void AddFieldDefinition(CTableDefinition* table, CFieldDefinition* field) override;
    CFieldDefinition* GetFieldDefinition(CTableDefinition* table, int32_t position) override;
    CColumnDefinition* GetColumn(CTableDefinition* table, int32_t position) override;
    CServerIndexDefinition* GetServerIndex(CTableDefinition* table, int32_t position) override;
    void AddDataFlexIndex(CTableDefinition* table, CDFIndex* index) override;
    CDFIndex* GetDataFlexIndex(CTableDefinition* table, int32_t number) override;
    void SetKeyValue(CTableDefinition* table, CDFIndex* index, int32_t segment, const char* bytes,
                     uint32_t length) override;

    // Statements and their results.
    bool ExecuteSQL(const char* statement, int32_t kind, bool retry, CFieldValueList* parameters,
                    CFieldValueList* extraParameters, int32_t tableNumber, int32_t index) override;
    // Outside a transaction, on a login of one connection, a text that is
    // surely one statement without parameters goes out with its begin and
    // commit in one round trip (own_transaction.cpp).
    OwnTransactionRun ExecuteSQLInOwnTransaction(const char* statement, int32_t kind) override;
    const char* GetRowValue(int32_t n) override;
    int32_t GetRowValueLength(int32_t n) override;
    int32_t GetResultRowCount() override;
    int32_t SpareOperationB() override;
    bool SpareOperationC() override;
    int32_t GetValueLength(int32_t column) override;
    const char* GetValue(int32_t column, int32_t* dataFlexType) override;
    bool ReadColumnValue(int32_t column, const char** value, int32_t* dataFlexType) override;
    bool IsResultReady() override;
    bool RewindResultSet() override;
    void CloseResultSet(bool deallocate) override;

    // Record changes and table maintenance.
    bool InsertRecord(CTableDefinition* table, CFieldValueList* values) override;
    char* GetRecnumCurrval(CTableDefinition* table, int32_t column) override;
    bool LoadReturnedKeys(CTableDefinition* table) override;
    const char* SelectWhere(CTableDefinition* table, int32_t column) override;
    bool UpdateRecord(CTableDefinition* table, CFieldValueList* values) override;
    bool DeleteRecord(CTableDefinition* table) override;
    bool DeleteAllRecords(CTableDefinition* table) override;
    bool RecreateRecnumSequence(CTableDefinition* table, const char* minimum) override;
    bool DropTable(CTableDefinition* table) override;
    bool ResetRecnumSequence(CTableDefinition* table) override;
    bool ResetColumnSequence(CTableDefinition* table, int32_t column) override;
    bool CurrentTransactionId(std::string* id) override;
    int32_t TransactionOutcome(const std::string& id) override;
    bool AskIdAheadOfCommit(PGconn* connection, const char* statement, std::string* id, std::string* lost) override;
    bool TypeTakesText(uint32_t typeOid, const char* text, bool* takes) override;
    bool ServerIdentity(std::string* identity) override;
    TableLock LockTableInShortTries(const std::string& lockStatement, const std::vector<std::string>& retypedColumns,
                                    int64_t* waitedMs) override;

    // Fetching.
    bool SpareFetchA() override;
    bool SpareFetchB() override;
    bool FetchNextRow(CTableDefinition* table) override;
    bool FetchPreviousRow(CTableDefinition* table) override;

    // Trace and table-definition files.
    void SetTrace(CTracer* tracer) override;
    void SetTraceLevel(int32_t level) override;
    int32_t ReadTableDefinitionFile(const char* path) override;
    bool WriteTableDefinitionFile(const char* path, CTableDefinition* table) override;

    // Own operations.
    // Clears the error record; throws kind 3 code 47 when no database is current.
    void EnsureConnected();
    void WriteTrace(const char* text, int32_t level, bool stamped, bool newline);
    // The libpq connections embedded SQL runs its statements on: the current
    // database's, and the one of the database of that exact name; none when
    // there is no such connection. Nothing is connected or selected.
    PGconn* CurrentConnectionHandle() override;
    PGconn* ConnectionHandleOf(const char* database) override;
    bool ConnectionLostWhileIdle(PGconn* connection, std::string* reason) override;
    void NoteSqlTransactionLost(PGconn* connection) override;
    bool SqlTransactionLostFails(PGconn* connection, const char* statement, std::string* why) override;
    bool IsSqlTransactionLost(PGconn* connection) override;

    // Table maintenance (table_maintenance.cpp): drops the table's
    // record-number sequence when there is one; always true.
    bool DropRecnumSequence(CTableDefinition* table);

    // Bulk load by COPY FROM STDIN in CSV form (copy_load.cpp). Between
    // CopyBegin and CopyEnd the current connection is in COPY state and runs
    // nothing else. The column list leaves out a RECNUM column 0, which then
    // takes its default. A failed line or end ends the copy on the server,
    // records its error and leaves the connection usable.
    bool CopyBegin(CTableDefinition* table, bool withColumnList);
    bool CopyIntoColumns(CTableDefinition* table, const std::vector<std::string>& columns) override;
    // One CSV line with its line end.
    bool CopyLine(std::string_view lines) override;
    bool CopyEnd() override;

    // Stored procedures (stored_procedures.cpp). The schema along the
    // search path into schema (kept when no schema holds the procedure);
    // true when schema is not empty afterwards.
    bool GetProcedureSchema(const char* procedure, std::string* schema);
    // Types the parameter list (entry 0 the return value) from the
    // catalogue; quotedName gets the quoted, schema-qualified name to call.
    bool PrepareProcedureCall(const char* statement, CFieldValueList* parameters, int32_t mode,
                              std::string* quotedName, int32_t* inputCount, uint32_t* returnType,
                              bool* hasOutput) override;
    // Runs "select * from " + call, or CALL when call names the procedure
    // the last PrepareProcedureCall found; always true (failures in the
    // error record). Returned refcursors are queued, the first fetched at once.
    bool CallProcedure(const char* call, CFieldValueList* parameters, int32_t mode, uint32_t returnType) override;
    // Fetches the front refcursor of queue as the current result set.
    bool FetchRefCursor(std::deque<std::string>* queue, int32_t mode) override;

    // Login state the entry points and the table model read.
    bool AreDriverTransactionsOn() override { return m_StrictTransactions != 0; }
    int32_t GetCurrentDatabaseIndex() override { return m_ConnectionManager.m_CurrentEntry; }
    int32_t GetLowestCharacter() override { return m_ConnectionManager.m_LowestCharacter; }
    int32_t GetHighestCharacter() override { return m_ConnectionManager.m_HighestCharacter; }
    int32_t GetDateStyle() override { return m_DateStyle; }
    const char* GetStatementText() override { return m_SqlBuffer.Text(); }
    CTracer* GetTrace() override { return m_Trace; }
    bool IsConnectionLost() override { return m_ConnectionLost != 0; }
    bool ReconnectAfterFailover() override;
    // Makes the connection of entry again (ReconnectAfterFailover on the
    // current one); the other entries keep theirs unless libpq already
    // found them broken.
    // Every road that makes a lost connection again passes it: true when
    // it makes the connection in which the caller's call may go on. A
    // transaction open on the lost connection went with it: the driver's
    // begins again, lost, and the call fails; the program's own SQL
    // transaction is marked lost on the connection made again
    // (CConnectionState::sqlTransactionLost), and the call fails saying so.
    bool ReconnectEntry(CDatabaseConnection* entry);
    // The gate's question, and its note: whether the program's own SQL
    // transaction went with the connection of state (marked lost when it
    // did).
    bool ProgramTransactionLostWith(CConnectionState* state);
    // A lost program transaction of the current connection refuses the
    // call (a find, an open) with the error that says so, until the program
    // ends it.
    bool RefusedByLostSqlTransaction();
    // A forked child lets go of what its parent's session held (cursors,
    // results) without freeing or using any of it: another thread of the
    // parent may have been changing it at the fork.
    void LeaveInheritedCursors();
    // Final, so that pg's own calls through CPgSqlApi go straight to the member.
    CPgCursor* GetCurrentResultSet() final { return m_ptrCurrentRS; }
    void SetCurrentResultSet(CPgCursor* cursor) final { m_ptrCurrentRS = cursor; }
    bool LoadCurrentResultRow(CTableDefinition* table, int32_t row) override;
    CTableDefinition* FindOpenTable(int32_t number) override { return m_ConnectionManager.FindTable(number); }
    int32_t ListOpenTable(CTableDefinition* table) override { return m_ConnectionManager.AddTable(table); }
    bool RemoveOpenTable(CTableDefinition* table) override { return m_ConnectionManager.RemoveTable(table); }
    int32_t GetMaxCursors() override { return m_CursorPool.Capacity(); }
    int32_t GetCursorCount() override { return m_CursorPool.Size(); }
    bool IsClientEncodingName(const char* name) override;
    void SetDriverTransactionsOn(bool on) override { m_StrictTransactions = on ? 1 : 0; }
    void KeepCurrentDatabase() override;

    void LinkTableToCursor(CTableDefinition* table, CPgCursor* cursor);
    // Server-index wrappers: none / 0 for position -1 or a failure.
    const char* GetServerIndexName(CTableDefinition* table, int32_t position);
    uint8_t GetServerIndexFlag(CTableDefinition* table, int32_t position);
    // Foreign-key rows of a table (loaded on first use): none, or -1 for the
    // field number, for a row outside them.
    const char* GetSqlRelationSchema(CTableDefinition* table, int32_t row);
    const char* GetSqlRelationParentTable(CTableDefinition* table, int32_t row);
    const char* GetSqlRelationParentColumn(CTableDefinition* table, int32_t row);
    int32_t GetSqlRelationChildField(CTableDefinition* table, int32_t row);
    bool LoadSqlRelations(CTableDefinition* table);
    // The connection state of the current database's citext schema, or none.
    const char* CurrentCitextSchema() const;
    // Makes the login database current again (driver commands).
    bool ReselectLoginDatabase() override;
    bool ReselectLoginCursor(int32_t kind, int32_t parameterCount, int32_t rowLimit) override;
    // "bytea_output to escape" from server 9.0 on.
    bool SetBinaryOutputEscape();
    // Floats leave the server exact, whatever the database or role set:
    // extra_float_digits at its highest (from server 12 on the shortest text
    // that reads back as the same float).
    bool SetExactFloatOutput();
    // Lowest and highest character of the current database's collation into
    // bounds[0] and bounds[1] (the highest as UTF-8 bytes, little-endian).
    bool LoadLowestHighestChar(int32_t* bounds);

    // Find statement builder: the texts go to m_SqlBuffer and the find
    // statement of the index and find type.
    enum KeyConditionMode : int32_t { kKeyFind = 0, kKeyUpdate = 1, kKeyDelete = 2 };
    // Renews the head of the find statement (the select list may have
    // changed); its conditions and tail stay.
    void BuildSelectList(CTableDefinition* table, CDFIndex* index, int32_t findType, int32_t kind);
    bool BuildWhereConditions(CTableDefinition* table, CDFIndex* index, int32_t findType, int32_t rowLimit,
                              const char* constraint);
    // Find mode adds the conditions to the find statement; update and delete
    // modes append one condition to m_SqlBuffer. Parameters are numbered
    // from firstParameter + 1. Kind 3 codes 34 and 35 pass on.
    bool BuildKeyCondition(CTableDefinition* table, CDFIndex* index, int32_t findType, int32_t rowLimit,
                           int32_t firstParameter, const char* constraint, int32_t mode);
    // The comparison of a segment into *op; true when it sorts DESC.
    bool BuildCompareOperator(const CIndexSegment* segment, int32_t segmentCount, int32_t findType, const char** op);
    bool BuildOrderBy(CTableDefinition* table, CDFIndex* index, int32_t findType);
    void BuildCitextOperator(const char* columnName, const CColumnDefinition* column, const char* op,
                             const char* citextSchema);
    bool RefreshKeyParameters(CTableDefinition* table, CDFIndex* index);
    // An index with a nullable key column: its finds place NULL as the
    // lowest value of the column (find_builder_nulls.cpp).
    static bool HasNullableKey(const CTableDefinition& table, const CDFIndex& index);
    // Whether the index's find conditions are written per key form (its
    // NULL and empty keys, and its width: the segments up to the first one
    // without a key): a nullable key column, a NULL or empty key, or
    // segments that order equal keys (which have no key where the program
    // gave it). Such a statement fits only a key of the same form and width.
    static bool WritesPerKeyForm(const CTableDefinition& table, const CDFIndex& index);
    // Its conditions, each with its own tail (the order and then suffix:
    // the lock and the limit; unlimited, the lock alone, for a condition
    // whose rows may hold NULL keys), into the find statement.
    void BuildNullableFindConditions(CTableDefinition* table, CDFIndex* index, int32_t findType, int32_t rowLimit,
                                     const char* constraint, const std::string& suffix,
                                     const std::string& unlimited);
    // Its ORDER BY: the first `pinned` segments as the server index holds
    // them, the nullable ones after them with NULL as the lowest value. Of
    // the first `equal` segments (those the condition holds equal to the
    // key) one whose key is NULL is left out: the rows hold NULL there
    // alike, and the server can then take the order from an index over the
    // following segments.
    void BuildNullableOrderBy(CTableDefinition* table, CDFIndex* index, int32_t findType, int32_t pinned,
                              int32_t equal = 0);
    // The column of a segment as the index holds it (lower() or the name).
    void AppendSegmentExpression(CTableDefinition* table, const CIndexSegment& segment);
    // "select <list>[, <row version>] from <table>" into the SQL buffer.
    void AppendSelectHead(const CTableDefinition& table, const char* list, bool version);
    // " and <segment> = $i" for each segment of the index (IS NULL for a
    // NULL key; with skipAbsent a segment without a key leaves its column
    // free), into the SQL buffer.
    void AppendKeyEquality(CTableDefinition* table, CDFIndex* index, bool skipAbsent);
    // Rows a walk's block reads at least where rows may share the whole key.
    static constexpr int32_t kSharedKeyBlock = 1000;
    // The walk's blocks on this index end where a group of equal keys
    // ends by the rows' key columns as the server returns them (equal
    // values have one text there): the block reads one row more than its
    // rows and ends before the group of its last; else it reads whole
    // groups (with ties).
    bool CutsBlocksAtGroups(const CTableDefinition& table, const CDFIndex& index, int32_t findType);
    // A block of such a walk, just read: ended before its last group when
    // it read more than its rows. True when all its rows are one group,
    // which the find then reads in blocks of its own (StartGroupInBlocks).
    bool EndBlockAtGroup(CTableDefinition* table, CDFIndex* index, CPgCursor* block);
    // After a find loaded the record from the current row of `rows`: notes
    // whether the identity's key named that row alone, as the rows show it
    // (an EQ reads two at most, a block whole groups of equal keys, a group
    // all of its rows). Not known (a filter, another index): not alone.
    void NoteKeyNamedOneRow(CTableDefinition* table, const CPgCursor& rows, const char* constraint);
    // The group of the block's first row, read in blocks from one snapshot
    // (a server cursor) in the order of the rows' places: the find answers
    // its first row (its last for a find backward) and the walk goes on in
    // it from the record (FindInKeyGroup). False with the error recorded.
    bool StartGroupInBlocks(CTableDefinition* table, CDFIndex* index, CPgCursor* block, int32_t findType,
                            const char* constraint, bool lock);
    // Builds the whole find statement (head, conditions, tail) for these
    // values, keeping its next position.
    void RenewFindStatement(CTableDefinition* table, CDFIndex* index, int32_t findType, int32_t kind,
                            int32_t rowLimit, const char* constraint, bool forUpdate);
    // The columns the column-fetch cache chose for the current find, as its
    // select list names them (into columns); false when it did not choose.
    bool IcfFindColumns(CTableDefinition* table, ColumnBitmap* columns);

    // Result sets.
    int32_t GetColumnSize(int32_t column) override;
    const char* GetColumnNamePtr(int32_t column) override;
    uint32_t GetResultColumnTypeOid(int32_t column) override;
    int32_t GetResultRowPosition() override;
    const char* GetRowValueWithLength(int32_t n, int32_t* length);
    CFieldValueList* GetTableFields(CTableDefinition* table);
    const char* GetResultColumnInfo(int32_t column, int32_t* length) override;
    bool MakeTableResultSetCurrent(CTableDefinition* table) override;
    // The bytes of a column: source 1 from the table's row buffer, 0 from
    // the current row of the current result set.
    const char* GetResultColumnValue(CTableDefinition* table, int32_t source, int32_t column, int32_t* length = nullptr);
    bool LoadInsertReturnedRow(CTableDefinition* table) { return LoadReturnedKeys(table); }
    // Large objects of the current row (the table's column at position).
    int32_t LobLength(CTableDefinition* table, int32_t position) override;
    bool LobErase(CTableDefinition* table, int32_t position, uint32_t size, uint32_t offset) override;
    bool LobTruncate(CTableDefinition* table, int32_t position, uint32_t length) override;
    int32_t LobRead(CTableDefinition* table, int32_t position, int32_t mode, uint32_t length, char* dest) override;
    int32_t LobReadChunk(CTableDefinition* table, int32_t position, uint32_t offset, uint32_t size,
                         char* dest) override;
    bool LobWrite(CTableDefinition* table, int32_t position, const CFieldValueBuffer& value) override;
    bool LobWriteAppend(CTableDefinition* table, int32_t position, const CFieldValueBuffer& value) override;
    bool LobSetNull(CTableDefinition* table, int32_t position) override;
    bool LobLoadFromFile(CTableDefinition* table, int32_t position, const char* directory,
                         const char* fileName) override;
    // Sets the column of the current record to the new object's number.
    bool StoreNewLobOid(CTableDefinition* table, uint32_t oid, const CColumnDefinition* column);
    // Runs text on the cursor with key: by name when the cursor's prepared
    // statement was made from the same text (an empty text: whatever it
    // holds) and its parameters kept their shape, else prepared anew.
    // A bracket sends the statement between its begin and end (see
    // CPgCursor::ExecuteDirect).
    // A record change's statement returns the columns it writes, held to
    // the definition (m_ChangeHeldTo, see CPgCursor::m_ColumnsHeldTo).
    void RunOnCursor(CPgCursor* cursor, const char* text, const CCursorKey& key, bool reusable,
                     CStatementBracket* bracket = nullptr);
    // The login's parts and state, for pg's own helpers and the tests; the
    // setters let a test stand the login in a state without a server.
    CConnectionManager& ConnectionManager() { return m_ConnectionManager; }
    CPgConnection& Connection() { return m_Connection; }
    CCursorPool& CursorPool() { return m_CursorPool; }
    CDataReader& DataReader() { return m_DataReader; }
    CBuffer& SqlBuffer() { return m_SqlBuffer; }
    CConnectionState* CurrentState() const { return m_CurrentState; }
    void SetCurrentState(CConnectionState* state) { m_CurrentState = state; }
    uint32_t BackendPid() const { return m_BackendPid; }
    bool IsTransactionLost() const { return m_TransactionLost != 0; }
    bool CommitOutcomeUnknown() override { return m_CommitOutcomeUnknown; }
    void SetTransactionDepth(int32_t depth) { m_TransactionDepth = depth; }
    void SetStrictTransactions(bool on) { m_StrictTransactions = on ? 1 : 0; }
    void SetDateStyle(int32_t style) { m_DateStyle = style; }
    void SetConnectionLost(bool lost) { m_ConnectionLost = lost ? 1 : 0; }

    // The data below is the login's own: what the layers above read goes
    // through the database interface, pg's helpers and the tests through the
    // accessors above. The declaration order is kept: the pools go before
    // the connections their cursors run on.
private:
    // The large-object frame: timer, the current result set, the implicit
    // transaction and the error record around work.
    bool RunLobOperation(const char* timerName, const char* startLine, bool alwaysCommit,
                         const std::function<bool()>& work);
    int32_t LobResultColumn(CTableDefinition* table, int32_t position);
    bool WriteLobValue(CTableDefinition* table, int32_t position, const CFieldValueBuffer& value, bool append);
    // The statement texts the cursors' prepared statements were made from.
    std::unordered_map<const CPgCursor*, std::string> m_PreparedTexts;
    uint8_t m_ConnectionLost = 0;
    int32_t m_TransactionDepth = 0;
    // Transactions this program began (BeginTransaction), the open one last.
    uint64_t m_TransactionsBegun = 0;
    // Transactions this program committed.
    uint64_t m_TransactionsCommitted = 0;
    CConnectionState* m_CurrentState = nullptr;
    uint32_t m_BackendPid = 0;
    uint8_t m_StrictTransactions = 1;
    uint8_t m_TransactionLost = 0;
    // The last CommitTransaction lost its connection after the commit left.
    bool m_CommitOutcomeUnknown = false;
    char m_LoginHost[512] = {};
    char m_LoginUser[512] = {};
    // Kept to connect further databases of the same server; never traced,
    // wiped when the object goes.
    char m_LoginPassword[512] = {};
    uint32_t m_LoginPort = 5432;
    int32_t m_DateStyle = 2;
    uint8_t m_UseRowCountInTransactions = 0;
    char* m_ServerVersionText = nullptr;  // owned (malloc)
    CPgConnection m_Connection;
    CConnectionManager m_ConnectionManager;
    CPgCursor* m_ptrCurrentRS = nullptr;  // not owned
    int32_t m_TraceLevel = 0;
    CTracer* m_Trace = nullptr;
    CFieldValueList m_RelationParameters;
    std::unique_ptr<CDatabaseList> m_DatabaseList;
    CBuffer m_SqlBuffer;
    std::unique_ptr<CBuffer> m_SqlBuffer2;
    // While an insert or update of a record runs: its table's definition.
    const CTableDefinition* m_ChangeHeldTo = nullptr;
    CDataReader m_DataReader;
    // Cursors of finds and statements, and the numbered result sets.
    // Declared after the connections their cursors run on, so that they go
    // first; each clears m_ptrCurrentRS when it deletes the cursor it points at.
    CCursorPool m_CursorPool{&m_ptrCurrentRS, &m_Trace};
    CCursorPool m_ResultSetPool{&m_ptrCurrentRS, &m_Trace};
    // The quoted name of the routine the last PrepareProcedureCall found
    // when that is a procedure (which CALL runs), else empty.
    std::string m_PreparedProcedure;

private:
    // A find (BuildFindSelect), or with `shared` a read of the record's row
    // by a key other rows may hold (BuildRowReadByKey).
    bool RunFind(CTableDefinition* table, int32_t index, int32_t findType, int32_t rowCount, const char* constraint,
                 bool* shared);
    // Login and database selection (login*.cpp, reconnect.cpp).
    void BindCurrentConnection();
    void LoadDatabaseBounds();
    void TraceSelectedDatabase(const char* name);
    // Makes an entry made before current again, by its index; loadBounds
    // reads its collation bounds anew.
    bool MakeEntryCurrent(int32_t index, bool loadBounds);
    // Sends the session settings again on a connection that was reset or
    // made anew: client encoding, DateStyle, bytea and float output.
    void RestoreSessionSettings(CDatabaseConnection& entry);
    // The statement of SetExactFloatOutput for the server's version.
    const char* ExactFloatOutputStatement();
    // A connection made while a driver transaction is open joins it.
    void JoinOpenTransaction(CConnectionState* state);
    // One statement on the current connection, repeated once after a
    // reconnection; false with the error record filled when it fails.
    bool RunStatement(const char* text);
    // The first value of a one-statement query; false when it failed (error
    // record filled) or gave no row.
    bool QueryFirstValue(const char* text, std::string* value);
    // Ends every server transaction of the login, whatever fails on the way;
    // the first failure is thrown afterwards.
    void RollbackAllConnections();
    // Every connection's transaction is whole again (its end forgets why
    // work was lost).
    void ForgetLostWork();
    // ExecuteSQL's pieces: the key of a statement on the current database,
    // the pooled cursor of that key (or a new one; none with the error
    // record filled when none can be had) and whether its prepared statement
    // can run again by name, and what a failed run leaves of the cursor.
    CCursorKey StatementKey(int32_t kind, int32_t tableNumber, int32_t index, CFieldValueList* parameters,
                            CFieldValueList* extraParameters) const;
    CPgCursor* TakeStatementCursor(const CCursorKey& key, CFieldValueList* parameters, bool* reusable);
    void ForgetFailedRun(CPgCursor* cursor);
    // Before a statement leaves: a connection found lost while idle is made
    // again, so that the statement surely runs once. False with the error
    // when it stays lost or an open transaction went with it; a statement
    // (none: a change of a record) of the program's own transaction lost
    // with the connection fails until the program ends it.
    bool ReconnectIfLostWhileIdle(const char* statement);
    // After the connection was lost while what leaves a mark on the server
    // was on its way, outside a transaction: the connection is made again
    // for the next call, and the error says that the outcome is unknown.
    void ReportOutcomeUnknown(const std::string& what, const std::string& why);
    // Such a transaction went with the connection while a statement was on
    // its way (why, in the server's or libpq's words): noted, the connection
    // made again for the next call, and the error says the transaction was
    // lost.
    void LoseSqlTransaction(const std::string& why);
    // The one-round-trip road of ExecuteSQLInOwnTransaction is open.
    bool CanRunInOnePipeline(const char* statement);
    // One try of ExecuteSQLInOwnTransaction; unsent says that the server
    // ended the session before it took the begin, so that nothing ran.
    OwnTransactionRun RunInOnePipeline(const char* statement, int32_t kind, bool* unsent);
    bool ReadRelationRow(CTableDefinition* table, int32_t row);

    // The group of equal keys a table's record walks (FindInKeyGroup): the
    // rows read once (on a pooled cursor of kind kCursorKeyGroup), the
    // record's row among them and its version as this program left it.
    struct KeyGroup {
        int32_t index = -1;
        std::vector<std::string> keys;
        std::vector<uint8_t> nulls;
        std::weak_ptr<CPgCursor> rows;
        // The row placed first in the group's order (the one an EQ found),
        // the others following by their places; -1: every row by its place.
        int32_t first = -1;
        // The record's place in the group's order.
        int32_t at = -1;
        RowVersion version;
        // The record's row as this program found and saved it: met again
        // in the group's rows at any of these versions (a rolled-back save
        // leaves an earlier one), it is passed (it was answered at its
        // first place).
        std::vector<RowVersion> saved;
        // A group larger than a block: the server cursor holding it (its
        // rows fetched a block at a time), on the session it was declared
        // on; the place in the group of the first row held, and the
        // group's size once known (-1 before).
        std::string cursor;
        CConnectionState* state = nullptr;
        PGconn* connection = nullptr;
        int backend = 0;
        int32_t base = 0;
        int32_t size = -1;
        // The program's transaction the group was read in (of
        // m_TransactionsBegun; 0: outside any, or one that committed): a
        // rollback of it takes the rows (they may hold its own changes)
        // and the cursor.
        uint64_t transaction = 0;
        // A group read before a transaction whose abort gave the record
        // back on it but could not give back its rows as they were read
        // (its server cursor closed inside the transaction): read again by
        // its rows' places, which none of them left since (readAgain), it
        // passes the rows in `saved` as it did; else its order may differ,
        // and the next step from the record refuses (lost).
        bool readAgain = false;
        bool lost = false;
        // This program saved a row of the table since the group was read:
        // read again, the group may find the row at another place.
        bool rowsSaved = false;
        // m_TransactionsBegun when the rows were read, and whether inside
        // that transaction: once it ended, the rows are no longer the
        // server's evidence.
        uint64_t begunAtRead = 0;
        bool readInTransaction = false;
        // m_TransactionsCommitted when the rows were read: read outside any
        // transaction, a step outside any after a commit since does not
        // take them as read.
        uint64_t committedAtRead = 0;
        // The lines of the group a walk handed out before the group was
        // read again from its place (StepInGroupRest), at their versions.
        std::vector<RowVersion> handedBefore;
    };
    // Where a record this program saved or deleted was found, when no group
    // held it: a group read later places it there.
    struct SavedPlace {
        RowVersion found;
        RowVersion current;
        // The version the row held before the transaction that wrote the
        // current one (of m_TransactionsBegun `transaction`): a rollback
        // leaves the row at it.
        RowVersion beforeTransaction;
        uint64_t transaction = 0;
    };
    std::unordered_map<uint32_t, KeyGroup> m_KeyGroups;
    std::unordered_map<uint32_t, SavedPlace> m_SavedPlaces;
    KeyGroup* HeldKeyGroup(CTableDefinition* table, CDFIndex* index);
    // Locks the row of a group a locking find hands over, where it is still
    // at the version the group read (another program's change since leaves
    // it as read, and its save is refused as any changed row's).
    void LockGroupRow(CTableDefinition* table, const RowVersion& version);
    // As LockGroupRow, false where the row is no longer at that version.
    bool TryLockGroupRow(CTableDefinition* table, const RowVersion& version);
    // Whether the server still holds the row at that version, unlocked (a
    // step outside any transaction).
    bool GroupRowStands(CTableDefinition* table, const RowVersion& version);
    // Asks the server for the row at that version, locking it with lock.
    bool AskGroupRow(CTableDefinition* table, const RowVersion& version, bool lock);
    // The group's rows were read in a transaction since ended.
    bool KeyGroupStale(const KeyGroup& group) const;
    // Reads the record's group again from the walk's place (the lines but
    // those handed out, at the versions `seen`) and hands its next line: 1
    // found, 0 none left (the find goes on by key), -1 refused.
    int32_t StepInGroupRest(CTableDefinition* table, CDFIndex* index, int32_t findType, const char* constraint,
                            bool lock, const std::vector<RowVersion>& seen);
    // Each table's rows this program saved while its record walked, before
    // and after (FollowSavedRow): the walk's lines followed to where they
    // are now.
    // Keyed by the version saved over, the version the save wrote.
    std::unordered_map<uint32_t, std::unordered_map<std::string, RowVersion>> m_WalkSaves;
    // Appends the version and those this program's saves gave the line
    // since, in their order.
    void FollowWalkSaves(uint32_t tableNumber, RowVersion version, std::vector<RowVersion>* versions) const;
    // Each table's walk place when its group was last read again from it
    // (StepInGroupRest): the lines handed out, at their versions then.
    std::unordered_map<uint32_t, std::vector<RowVersion>> m_WalkPlaces;
    // The versions this program's saves wrote in the transaction open now
    // (keyed as m_WalkSaves): a rollback takes them, and they leave the walk
    // places (ForgetRolledBackWalkVersions); a commit keeps them.
    std::unordered_map<uint32_t, std::unordered_set<std::string>> m_WalkVersionsInTransaction;
    void ForgetRolledBackWalkVersions();
    // The record is one of those lines, as found or saved since.
    bool WalkPlaceHolds(const CTableDefinition& table) const;
    // The lines handed out (`seen`, followed through this program's saves)
    // that are on the server at none of their versions.
    std::vector<RowVersion> HandedLinesGone(CTableDefinition* table, const std::vector<RowVersion>& seen);
    // Lines gone that a step from the record was refused for: the next
    // steps go on after them (RefuseUnplacedLines). Keyed as m_WalkSaves.
    std::unordered_map<uint32_t, std::unordered_set<std::string>> m_WalkLinesLost;
    // Refuses the step where a walk outside any transaction would pass over
    // a line of the record's group unsaid; true when refused.
    bool RefuseUnplacedLines(CTableDefinition* table, CDFIndex* index, const char* constraint,
                             const std::vector<RowVersion>& handed, const std::vector<RowVersion>& gone,
                             const std::vector<RowVersion>& ahead);
    // " and <constraint>" after a find's conditions, where it has one.
    void AppendFindConstraint(const char* constraint);
    // This program deleted the row of that version (m_WalkSaves).
    void FollowDeletedRow(CTableDefinition* table, const RowVersion& version);
    // After a commit: the groups read in it stay.
    void KeepKeyGroupCursors();
    // The group was read outside any transaction, in one that committed,
    // or in the one still open.
    bool KeyGroupOutlivesNoRollback(const KeyGroup& group) const;
    bool ReadKeyGroup(CTableDefinition* table, CDFIndex* index, int32_t findType, const char* constraint,
                      KeyGroup* group, int32_t* next);
    void ForgetKeyGroup(uint32_t tableNumber);
    void DropKeyGroup(KeyGroup& group, uint32_t tableNumber);
    // `large`: the group is known to hold more rows than a block.
    // `rest`: a condition that leaves the lines already handed out; the
    // rows are then read whole, locked where `lock`, and ordered backward
    // where `backward`.
    bool ReadGroupRows(CTableDefinition* table, CDFIndex* index, const char* constraint, KeyGroup* group,
                       bool large, const std::string* rest = nullptr, bool lock = false, bool backward = false);
    // Declares the server cursor over the ordered statement (run with the
    // keys) on a pooled cursor, which then fetches its blocks; false with
    // the error recorded.
    bool DeclareKeyGroup(CTableDefinition* table, CDFIndex* index, const std::string& ordered, CFieldValueList* keys,
                         KeyGroup* group);
    // The row at a place of the group into the held rows (a block fetched
    // when it is not there); false past either end.
    bool HoldGroupRow(KeyGroup& group, CPgCursor& rows, int32_t at, bool backward);
    int32_t KeyGroupSize(KeyGroup& group, CPgCursor& rows);
    bool KeyGroupCursorLives(const KeyGroup& group) const;
    // Group cursors a failed transaction kept from closing: closed before
    // their names are declared again.
    std::vector<std::string> m_KeyGroupCursorsToClose;
    // Group cursors declared inside transactions, each named apart.
    uint64_t m_KeyGroupCursorsNamed = 0;
    // Sessions whose cursors went with them (ClearCursors); each table's
    // record keeps the count it was found at (foundInSession, set by
    // CopyFindParameters): a walk from a session since ended lost its rows
    // with it.
    uint64_t m_SessionsLost = 0;
    bool FoundInLostSession(const CTableDefinition& table) const;
    // The first session (of m_SessionsLost) in which this program saved a
    // row of the table while its record walked equal keys.
    std::unordered_map<uint32_t, uint64_t> m_GroupSavedInSession;
    // The transaction (of m_TransactionsBegun) rolled back last, and the
    // version of each table's row this program deleted last.
    uint64_t m_TransactionRolledBack = 0;
    std::unordered_map<uint32_t, RowVersion> m_DeletedRows;
    // A record as it stood before the open transaction (of
    // m_TransactionsBegun) first updated or deleted its row, and its
    // version and keys as the last change left them: a rollback leaves the
    // row as it was, and the record that still is that change's is given
    // its row's version and keys back.
    struct RecordBeforeTransaction {
        uint64_t transaction = 0;
        RowVersion version;
        SavedKeyRow keys;
        bool keyNamedOneRow = false;
        std::vector<std::pair<bool, std::string>> primaryKey;  // null, text per segment
        bool keysKept = true;                                  // no change set a key column
        RowVersion after;
        bool afterKeys = false;
        SavedKeyRow afterKeyRow;
    };
    std::unordered_map<uint32_t, RecordBeforeTransaction> m_RecordsBeforeTransaction;
    // Takes the row an update or delete returned (TakeReturnedRow), kept
    // as above inside a transaction.
    void TakeChangedRow(CPgCursor* cursor, CTableDefinition* table, const std::vector<int32_t>& columns,
                        bool keysKept);
    void RestoreRecordsBeforeTransaction();
    // The walk a record came from, kept with it (record_place.cpp).
    struct KeptWalk;
    // The group of equal keys the record walked, given back with it by an
    // abort (record_place.cpp).
    void GiveBackKeyGroup(CTableDefinition* table, const KeptWalk* kept);
    int32_t StepInWalk(CTableDefinition* table, CDFIndex* index, int32_t findType, const char* constraint, bool lock);
};

// The server's databases as the login read them: each answers nothing
// (false, or an empty text) for an index outside the list.
bool HasCollationBounds(const CDatabaseList* list, int32_t index);
void SetCollationBounds(CDatabaseList* list, int32_t index, const int32_t* bounds);
bool GetCollationBounds(const CDatabaseList* list, int32_t index, int32_t* bounds);
const char* GetDatabaseTablespace(const CDatabaseList* list, int32_t index);
