// The database-server interface through which the rest of the driver reaches
// PostgreSQL. One object per login; every operation clears or fills the
// login's error record and answers a neutral value when it fails. The
// operations keep one fixed order.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/error_record.h"
#include "model/row_version.h"

class CColumnDefinition;
class CDatabaseAttributeSet;
class CDatabaseList;
class CDFIndex;
class CDriverAttributeSet;
class CFieldDefinition;
class CFieldValueBuffer;
class CFieldValueList;
class CPgCursor;
class CSchemaList;
class CServerIndexDefinition;
class CTableDefinition;
class CTracer;
class FindParameters;
class RecordPlace;
struct CTableOptions;
// libpq's connection handle, named the way libpq names it; the table model
// never looks inside it.
typedef struct pg_conn PGconn;

class CDBMS : public CErrorRecord {
public:
    CDBMS() = default;
    CDBMS(const CDBMS&) = delete;
    CDBMS& operator=(const CDBMS&) = delete;
    ~CDBMS() override;

    // Login, connections and session.
    virtual bool Login(const char* host, const char* user, const char* password, const char* database,
                       uint32_t* port) = 0;
    virtual uint32_t GetPort() = 0;
    virtual void SetPort(uint32_t port) = 0;
    virtual bool DateFormatHook() = 0;
    virtual bool IsConnected() = 0;
    virtual bool ReconnectDatabase() = 0;
    virtual bool Logout(bool closeAll) = 0;
    virtual bool FindDatabase(const char* name) = 0;
    virtual bool IsKnownSchema(const char* name) = 0;
    virtual bool RoutineExists(const char* routine, const char* schema) = 0;
    virtual bool InstallInverseKeyFunctions() = 0;
    virtual void SetUseRowCountInTransactions(bool on, CTableDefinition* table) = 0;
    virtual bool GetUseRowCountInTransactions(CTableDefinition* table) = 0;
    virtual bool UseRowCountInTransactions(CTableDefinition* table) = 0;
    virtual void SetServerAddress(const char* serverName, uint32_t first, uint32_t second) = 0;
    virtual bool IsCitextAvailable(int32_t mode) = 0;
    virtual bool SetAutoCommit(bool on) = 0;
    virtual bool SetClientEncoding(const char* encoding, const char* database) = 0;
    virtual int32_t GetClientEncodingId(const char* database) = 0;
    virtual const char* GetClientEncodingName(const char* database) = 0;
    virtual const char* GetServerEncoding() = 0;
    virtual bool ParseDefaultLiteral(char* out, const char* text) = 0;
    virtual bool IsConnectionAlive(const char* database) = 0;
    virtual bool SetDateStyleIso(int32_t style) = 0;

    // Transactions and databases.
    virtual int32_t GetTransactionDepth() = 0;
    // The server says that the current connection holds a transaction the
    // program began with its own SQL statements (none of the driver's is
    // open): a statement run now is part of it and ends none of it.
    virtual bool InSqlTransaction() const = 0;
    virtual bool BeginTransaction() = 0;
    virtual bool CommitTransaction() = 0;
    virtual bool RollbackTransaction() = 0;
    virtual CDatabaseList* GetDatabaseList() = 0;
    virtual CSchemaList* GetSchemaList() = 0;
    virtual bool SelectDatabaseByIndex(int32_t index) = 0;
    virtual int32_t SelectDatabase(const char* name, int32_t encoding) = 0;
    virtual const char* GetCurrentDatabaseName() = 0;
    virtual bool SetLockTimeout() = 0;
    virtual bool SpareOperationA() = 0;
    virtual bool BeginTransactionHook() = 0;
    virtual bool EndTransactionHook() = 0;

    // Server information.
    virtual char* GetCurrentSchema() = 0;  // caller frees it (free)
    virtual int32_t GetServerVersionPart() = 0;
    virtual const char* GetServerVersionString() = 0;
    virtual int32_t GetServerVersionNumber() = 0;
    virtual int32_t GetServerMajorVersion() = 0;
    virtual int32_t GetServerMinorVersion() = 0;

    // Open tables.
    virtual bool TableExists(const char* schema, const char* table) = 0;
    virtual int32_t OpenTable(const char* schema, const char* table) = 0;
    virtual bool CloseTable(CTableDefinition* table) = 0;
    virtual bool ClearError() = 0;

    // Cursors and result sets.
    virtual void SetMaxCursors(int32_t n) = 0;
    virtual bool IsCurrentCursor(int32_t tableNumber, int32_t kind, int32_t index, int32_t parameterCount,
                                 int32_t rowLimit, bool forUpdate, int32_t database, const char* constraint) = 0;
    virtual bool FindCachedCursor(int32_t tableNumber, FindParameters* find) = 0;
    virtual bool SelectCachedCursor(int32_t tableNumber, FindParameters* find, int32_t parameterCount) = 0;
    virtual bool SelectCursor(int32_t tableNumber, int32_t kind, int32_t index, int32_t parameterCount,
                              int32_t rowLimit, bool forUpdate, const char* constraint) = 0;
    virtual CPgCursor* NewCursor(bool* recycled, int32_t database) = 0;
    virtual void ReleaseFileCursors(int32_t tableNumber) = 0;
    virtual void ClearCursors() = 0;
    virtual int32_t AllocResultSet() = 0;
    virtual bool SelectResultSet(int32_t n) = 0;
    virtual bool SetMaxStatements(int32_t n) = 0;
    virtual int32_t GetMaxResultSets() = 0;
    virtual bool FreeResultSet(int32_t n) = 0;
    virtual bool ExecuteStatementCursor(const char* statement, int32_t resultSet, int32_t tableNumber,
                                        CFieldValueList* parameters, int32_t kind) = 0;

    // Finds.
    virtual bool IsLockingFind(CTableDefinition* table) = 0;
    virtual bool BuildFindSelect(CTableDefinition* table, int32_t index, int32_t findType, int32_t rowCount,
                                 const char* constraint) = 0;
    virtual bool BuildFindStatements(CTableDefinition* table, CDFIndex* index, int32_t findType, int32_t kind,
                                     int32_t rowLimit, const char* constraint, int32_t* parameterCount) = 0;
    // The record's row read again by the key the index's segments hold (an
    // EQ or a REFRESH), where other rows may share that key: it answers
    // only when one row holds it. Where more do, *shared is set and none
    // of them is taken: the row buffer, the key and the row's version stay
    // the record's.
    virtual bool BuildRowReadByKey(CTableDefinition* table, int32_t index, int32_t findType, int32_t rowCount,
                                   const char* constraint, bool* shared) = 0;
    virtual int32_t ReuseFindCursor(CTableDefinition* table, CDFIndex* index, int32_t parameterCount,
                                    int32_t kind, int32_t rowLimit, bool forUpdate, bool* backward,
                                    const char* constraint) = 0;
    virtual bool RowMatchesKey(CTableDefinition* table, CDFIndex* index, bool recnum) = 0;
    virtual bool LoadKeyFromValues(CDFIndex* index, CFieldValueList* values, bool fillMissing) = 0;
    virtual void CloseFileCursors(int32_t tableNumber, int32_t kind, bool deallocate, int32_t index) = 0;
    virtual void ResetFileCursors(int32_t tableNumber, bool full) = 0;
    virtual uint32_t GetTableRowState(CTableDefinition* table) = 0;
    virtual void SetTableRowState(CTableDefinition* table, uint32_t state) = 0;
    virtual FindParameters* GetLastFindParameters(CTableDefinition* table) = 0;
    // The large-object commands' name for the table's last-find record: its
    // find type, index, cursor key and lock flag.
    FindParameters* GetTableRowBuffer(CTableDefinition* table) { return GetLastFindParameters(table); }
    virtual void CopyFindParameters(CTableDefinition* table, int32_t index, int32_t parameterCount,
                                    int32_t rowLimit, int32_t kind, int32_t findType, const char* constraint,
                                    bool forUpdate) = 0;
    virtual int32_t SetTableFindParameters(CTableDefinition* table, int32_t index, int32_t parameterCount,
                                           int32_t rowLimit, int32_t kind, int32_t findType,
                                           const char* constraint, bool forUpdate) = 0;

    // Result sets.
    virtual int32_t GetRowCount() = 0;
    virtual int32_t GetColumnCount() = 0;
    // size: in, the room of name; out, the column's size.
    virtual bool GetColumnName(int32_t column, char* name, int32_t* size) = 0;

    // Table definitions.
    virtual const char* GetTableName(CTableDefinition* table) = 0;
    virtual const char* GetTableSchemaName(CTableDefinition* table) = 0;
    virtual void SetTableSchemaName(CTableDefinition* table, const char* schema) = 0;
    virtual int32_t BuildQualifiedTableName(CTableDefinition* table) = 0;
    virtual const char* GetQualifiedTableName(CTableDefinition* table) = 0;
    virtual bool IsTableNoLock(CTableDefinition* table) = 0;
    virtual int32_t GetTableRecnumColumn(CTableDefinition* table) = 0;
    virtual uint32_t CountRows(CTableDefinition* table) = 0;
    // The rows (0, 1, or 2 for more) that hold the index's key as its
    // segments hold it now (NULL as IS NULL, a segment without a key left
    // free); -1 when the server failed.
    virtual int32_t CountKeyRows(CTableDefinition* table, CDFIndex* index) = 0;
    // A reread of the record where its identity's key does not name its row
    // (NULL in a unique index, a key other rows may share): the row read by
    // the version its find or save brought, locked as finds lock. kFound:
    // the row is the table's current row. kGone: the row is not there as
    // found (error recorded). kByKey: the reread goes by the key (it names
    // the row, no version is held, or the version is gone but the key,
    // holding no NULL, may still name the row). `findType` is the find it
    // stands for: EQ (a reread) or REFRESH (the record's columns read back).
    enum class VersionReread { kByKey, kFound, kGone, kFailed };
    virtual VersionReread RereadByVersion(CTableDefinition* table, int32_t rowCount, int32_t findType) = 0;
    // A GT or LT from the record on an index whose order is not total (no
    // NOT NULL unique key), the record's key as its segments hold it: the
    // rows sharing that key are read once, in one order fixed for the group
    // (their place in one snapshot), and the find answers the row after
    // (before) the record's row there. kFound: that row is the table's
    // current row. kPast: the record's row is the last (first) of its
    // group, the find goes on by key. kRefused: the record's row is not in
    // the group as found, changed or deleted by another program (error
    // recorded), or the server failed. kNone: the record's row has no
    // version to place it by.
    enum class KeyGroupStep { kNone, kFound, kPast, kRefused };
    virtual KeyGroupStep FindInKeyGroup(CTableDefinition* table, CDFIndex* index, int32_t findType,
                                        const char* constraint) = 0;
    // The record's row was saved or deleted by this program: the group the
    // record was walking keeps it at its place. `before` is the row's
    // version before the change; the table's is the one after.
    virtual void FollowSavedRow(CTableDefinition* table, const RowVersion& before) = 0;
    // The program left the group its record walked (a find on another key,
    // a Clear, a close): the group's rows and server cursor go.
    virtual void LeaveKeyGroup(CTableDefinition* table) = 0;
    // The access layer's part of what the table's record is (the walk it
    // came from, model/kept_record.h): kept with the record when a
    // transaction begins, given back with it by an abort.
    virtual std::shared_ptr<const RecordPlace> KeepRecordPlace(CTableDefinition*) { return nullptr; }
    virtual void GiveBackRecordPlace(CTableDefinition*, const RecordPlace*) {}
    virtual int32_t GetTableColumnCount(CTableDefinition* table) = 0;
    virtual int32_t GetFieldDefinitionCount(CTableDefinition* table) = 0;
    virtual void ReserveColumns(CTableDefinition* table, int32_t n) = 0;
    virtual void ReserveFieldDefinitions(CTableDefinition* table, int32_t n) = 0;
    virtual int32_t GetColumnResultIndex(CTableDefinition* table, int32_t position) = 0;
    virtual bool IsSelectListChanged(CTableDefinition* table) = 0;
    virtual bool IsColumnSelected(CTableDefinition* table, int32_t position) = 0;
    virtual void SetColumnSelected(CTableDefinition* table, int32_t position, bool selected) = 0;
    virtual const char* GetFieldName(CTableDefinition* table, int32_t position) = 0;
    virtual uint32_t GetColumnTypeOid(CTableDefinition* table, int32_t position) = 0;
    virtual int32_t GetFieldType(CTableDefinition* table, int32_t position) = 0;

    // Type mapping.
    virtual const char* GetTypeName(uint32_t typeOid) = 0;
    virtual uint32_t GetTypeOid(int32_t dataFlexType) = 0;
    virtual const char* GetTypeMinValue(uint32_t typeOid, int32_t digits) = 0;
    virtual const char* GetTypeMaxValue(uint32_t typeOid, int32_t digits) = 0;
    virtual int32_t GetTypePrecision(uint32_t typeOid) = 0;
    virtual int32_t GetTypeScale(uint32_t typeOid) = 0;
    virtual int32_t GetTypeSizeClass(uint32_t typeOid) = 0;

    // Columns, fields and indexes of a table definition.
    virtual int32_t GetColumnScale(CTableDefinition* table, int32_t column) = 0;
    virtual int32_t GetColumnLength(CTableDefinition* table, int32_t column) = 0;
    virtual bool GetColumnNullable(CTableDefinition* table, int32_t position) = 0;
    virtual const char* GetColumnDefault(CTableDefinition* table, int32_t position) = 0;
    virtual int32_t FindColumnByName(CTableDefinition* table, const char* name) = 0;
    virtual int32_t FindFieldDefinitionByName(CTableDefinition* table, const char* name) = 0;
    virtual void SetTableOptions(CTableDefinition* table, const CTableOptions* options) = 0;
    virtual CTableOptions* GetTableOptions(CTableDefinition* table) = 0;
    virtual void AddFieldDefinition(CTableDefinition* table, CFieldDefinition* field) = 0;
    virtual CFieldDefinition* GetFieldDefinition(CTableDefinition* table, int32_t position) = 0;
    virtual CColumnDefinition* GetColumn(CTableDefinition* table, int32_t position) = 0;
    virtual CServerIndexDefinition* GetServerIndex(CTableDefinition* table, int32_t position) = 0;
    virtual void AddDataFlexIndex(CTableDefinition* table, CDFIndex* index) = 0;
    virtual CDFIndex* GetDataFlexIndex(CTableDefinition* table, int32_t number) = 0;
    // The key of a segment of the find; null bytes make it the NULL key.
    virtual void SetKeyValue(CTableDefinition* table, CDFIndex* index, int32_t segment, const char* bytes,
                             uint32_t length) = 0;

    // Statements and their results. A connection found lost before the
    // statement leaves is made again first. One lost while the statement
    // was on its way is made again, and the statement runs again only with
    // retry (a read, which leaves no mark); else, outside a transaction,
    // the error (4245) says that its outcome is unknown.
    virtual bool ExecuteSQL(const char* statement, int32_t kind, bool retry, CFieldValueList* parameters,
                            CFieldValueList* extraParameters, int32_t tableNumber, int32_t index) = 0;
    // Where a statement run in a transaction of its own stopped.
    enum class OwnTransactionRun { kCommitted, kStatementFailed, kCommitFailed };
    // BeginTransaction, ExecuteSQL (kind, no parameters, no table) and
    // CommitTransaction, for a caller outside a transaction. After
    // kStatementFailed a transaction still open (GetTransactionDepth) is the
    // caller's to roll back, as after a failed ExecuteSQL (a begin that
    // failed sent nothing and left none); kCommitFailed has ended it, with
    // nothing kept or, when the connection was lost after the commit left,
    // with an outcome the error (4245) calls unknown. The error record tells
    // why.
    virtual OwnTransactionRun ExecuteSQLInOwnTransaction(const char* statement, int32_t kind);
    // A table lock (lockStatement: "LOCK TABLE <name> IN <mode> MODE")
    // taken in the open transaction in tries that lengthen, with pauses
    // between them, so that what other programs ask of the table while the
    // lock waits (a read behind a waiting ACCESS EXCLUSIVE, say) is held up
    // no longer than one try. It is asked for within a bound (the driver's,
    // or the server's lock_timeout or statement_timeout where shorter).
    // kLocked: held until the transaction ends. kGaveUp: the bound passed
    // with the lock still held elsewhere, or waiting would close a circle
    // with another program's transaction (*waitedMs: how long it was asked
    // for); nothing is held, the transaction is whole, and the error record
    // names the lock, the table and why. kFailed: the error recorded.
    // retypedColumns: columns of it whose type is changed; the tables
    // linked to it by foreign keys over them (those whose keys reference
    // such a column, and those its keys over such a column reference) are
    // locked with it, in the same mode, where the login may lock them: an
    // ALTER of the column's type makes those keys again, which locks them
    // as well. A name the table has no column of links every such table.
    enum class TableLock { kLocked, kGaveUp, kFailed };
    virtual TableLock LockTableInShortTries(const std::string& lockStatement,
                                            const std::vector<std::string>& retypedColumns, int64_t* waitedMs);
    virtual const char* GetRowValue(int32_t n) = 0;
    virtual int32_t GetRowValueLength(int32_t n) = 0;
    virtual int32_t GetResultRowCount() = 0;
    virtual int32_t SpareOperationB() = 0;
    virtual bool SpareOperationC() = 0;
    virtual int32_t GetValueLength(int32_t column) = 0;
    virtual const char* GetValue(int32_t column, int32_t* dataFlexType) = 0;
    // A program's read of one value of the current row, as GetColumnCount and
    // then GetValue make it, in one call: column counts from 1. False when
    // the column is outside the current result set (the error record as
    // GetColumnCount leaves it); true otherwise, with the value GetValue
    // gives for column - 1 (null, its error recorded, when there is none) and
    // its DataFlex type when there is one.
    virtual bool ReadColumnValue(int32_t column, const char** value, int32_t* dataFlexType) {
        if (column < 1 || column > GetColumnCount()) return false;
        *value = GetValue(column - 1, dataFlexType);
        return true;
    }
    virtual bool IsResultReady() = 0;
    virtual bool RewindResultSet() = 0;
    virtual void CloseResultSet(bool deallocate) = 0;

    // Record changes and table maintenance.
    virtual bool InsertRecord(CTableDefinition* table, CFieldValueList* values) = 0;
    virtual char* GetRecnumCurrval(CTableDefinition* table, int32_t column) = 0;  // caller frees it (free)
    virtual bool LoadReturnedKeys(CTableDefinition* table) = 0;
    virtual const char* SelectWhere(CTableDefinition* table, int32_t column) = 0;
    virtual bool UpdateRecord(CTableDefinition* table, CFieldValueList* values) = 0;
    virtual bool DeleteRecord(CTableDefinition* table) = 0;
    virtual bool DeleteAllRecords(CTableDefinition* table) = 0;
    virtual bool RecreateRecnumSequence(CTableDefinition* table, const char* minimum) = 0;
    virtual bool DropTable(CTableDefinition* table) = 0;
    virtual bool ResetRecnumSequence(CTableDefinition* table) = 0;
    // The sequence of another server-numbered column (an identity beside
    // RECNUM) set from the table's rows, as ResetRecnumSequence sets the
    // record number's.
    virtual bool ResetColumnSequence(CTableDefinition*, int32_t) { return true; }
    // The server's id of the open transaction (*id), and later, from any
    // connection to the same server, whether it committed: 1 yes, 0 it was
    // rolled back, -1 not known (still running, or the server could not
    // be asked), kNotATransactionId for a text no server gives as an id,
    // kForgottenTransaction for an id the server no longer keeps the
    // outcome of (past its wraparound horizon, or a restored server).
    static constexpr int32_t kNotATransactionId = -2;
    static constexpr int32_t kForgottenTransaction = -3;
    virtual bool CurrentTransactionId(std::string*) { return false; }
    virtual int32_t TransactionOutcome(const std::string&) { return -1; }
    // Where statement commits a transaction open on connection (the
    // program's own SQL one): its id asked ahead of the commit (*id as
    // CurrentTransactionId gives it, "null" when it wrote nothing, empty
    // when not learned), true. False for any other statement, and nothing
    // sent. *lost (never empty then) when the question itself lost the
    // connection: the commit must not be sent, and the server rolled the
    // transaction back.
    virtual bool AskIdAheadOfCommit(PGconn*, const char*, std::string*, std::string*) { return false; }
    // Whether the server's type typeOid takes text as a value (its input
    // reads it), asked beside an open transaction, never in it: *takes.
    // False when the server could not be asked.
    virtual bool TypeTakesText(uint32_t, const char*, bool* takes) {
        *takes = true;
        return true;
    }
    // What the server is, whatever name a login gave it (its system
    // identifier): the same text from every connection to the same
    // server, whichever host name, address or alias reached it. True with
    // an empty text where the login may not ask; false when the server
    // could not be asked.
    virtual bool ServerIdentity(std::string* identity) {
        identity->clear();
        return true;
    }

    // Fetching.
    virtual bool SpareFetchA() = 0;
    virtual bool SpareFetchB() = 0;
    virtual bool FetchNextRow(CTableDefinition* table) = 0;
    virtual bool FetchPreviousRow(CTableDefinition* table) = 0;

    // Trace and table-definition files.
    virtual void SetTrace(CTracer* tracer) = 0;
    virtual void SetTraceLevel(int32_t level) = 0;
    virtual int32_t ReadTableDefinitionFile(const char* path) = 0;
    virtual bool WriteTableDefinitionFile(const char* path, CTableDefinition* table) = 0;

    // Login state the entry points and the table model read.
    // Driver transactions are on unless a driver command switched them off.
    virtual bool AreDriverTransactionsOn() = 0;
    // The login's connection entry that is current (SelectDatabaseByIndex's index).
    virtual int32_t GetCurrentDatabaseIndex() = 0;
    // Lowest and highest character of the current database's collation
    // (the highest as UTF-8 bytes, little-endian).
    virtual int32_t GetLowestCharacter() = 0;
    virtual int32_t GetHighestCharacter() = 0;
    // The DateStyle the server was set to: 2 year-month-day, else month-day-year.
    virtual int32_t GetDateStyle() = 0;
    // The statement text the login's builder holds (the failed one after an error).
    virtual const char* GetStatementText() = 0;
    virtual CTracer* GetTrace() = 0;
    // Why the open transaction lost work (a statement in it failed, or a
    // reconnection ended it), empty when it is whole: such a transaction
    // must not be committed, on this login or on any other it spans.
    virtual std::string LostTransactionReason() = 0;
    // The last failed CommitTransaction lost its connection after the commit
    // left: whether the server committed is unknown (its error says so).
    virtual bool CommitOutcomeUnknown() { return false; }
    // A statement that the embedded-SQL layer ran on the login's connections
    // failed with message. A server transaction of the driver transaction
    // that the failure aborted has lost its work, as after a failed statement
    // of the driver's own: kept for the commit, and the server transaction
    // begun anew.
    virtual void NoteFailedStatement(const char* message) = 0;
    // A record change the driver refused itself inside the driver
    // transaction (message: why): the transaction has lost its work as after
    // a failed statement, whose server transaction the server aborts: kept
    // for the commit, which then keeps nothing, and the server transactions
    // of the login rolled back and begun anew.
    virtual void NoteRefusedChange(const char* message) = 0;
    // The current connection was lost; ReconnectAfterFailover resets it and
    // is false when it stays lost or an open transaction was lost with it.
    virtual bool IsConnectionLost() = 0;
    virtual bool ReconnectAfterFailover() = 0;

    // The result set current rows are read from (not owned), none before a find.
    virtual CPgCursor* GetCurrentResultSet() = 0;
    virtual void SetCurrentResultSet(CPgCursor* cursor) = 0;
    // Positions the current result set on row and loads it into the table's
    // row buffer; false with the error record filled when there is no such row.
    virtual bool LoadCurrentResultRow(CTableDefinition* table, int32_t row) = 0;
    // A column of the current row with its length; none (code 37 recorded)
    // without a current result set.
    virtual const char* GetResultColumnInfo(int32_t column, int32_t* length) = 0;

    // The login's list of open table definitions: by number, a definition
    // the list takes over (its number back), and one taken out and deleted.
    virtual CTableDefinition* FindOpenTable(int32_t number) = 0;
    virtual int32_t ListOpenTable(CTableDefinition* table) = 0;
    virtual bool RemoveOpenTable(CTableDefinition* table) = 0;
    // Makes the result set the table's last find left linked to it the
    // login's current one; false when it has none.
    virtual bool MakeTableResultSetCurrent(CTableDefinition* table) = 0;

    // What the driver commands read and change of a login.
    // The find-cursor pool: its capacity and the cursors it holds.
    virtual int32_t GetMaxCursors() = 0;
    virtual int32_t GetCursorCount() = 0;
    // Whether the name is a client encoding the client library knows.
    virtual bool IsClientEncodingName(const char* name) = 0;
    // Switches the login's part in driver transactions on or off.
    virtual void SetDriverTransactionsOn(bool on) = 0;
    // The current database becomes the one the login returns to.
    virtual void KeepCurrentDatabase() = 0;

    // Large objects of an oid column of the current row (position: the
    // column in the table definition). Each runs in a transaction of its
    // own when none is open; a failure is in the error record.
    // Length in bytes (0 for no object), -1 on failure.
    virtual int32_t LobLength(CTableDefinition* table, int32_t position) = 0;
    // Blanks size bytes from offset (1 for the first byte).
    virtual bool LobErase(CTableDefinition* table, int32_t position, uint32_t size, uint32_t offset) = 0;
    virtual bool LobTruncate(CTableDefinition* table, int32_t position, uint32_t length) = 0;
    // Up to length bytes into dest (length + 1 bytes, zero-ended) from the
    // column's read position (mode 2: from the start); count or -1.
    virtual int32_t LobRead(CTableDefinition* table, int32_t position, int32_t mode, uint32_t length,
                            char* dest) = 0;
    // Up to size bytes from the 0-based offset into dest; count or -1.
    virtual int32_t LobReadChunk(CTableDefinition* table, int32_t position, uint32_t offset, uint32_t size,
                                 char* dest) = 0;
    // The value becomes the content, or is appended; a row without an
    // object gets a new one.
    virtual bool LobWrite(CTableDefinition* table, int32_t position, const CFieldValueBuffer& value) = 0;
    virtual bool LobWriteAppend(CTableDefinition* table, int32_t position, const CFieldValueBuffer& value) = 0;
    // The row's column becomes NULL and the object it named is emptied; a
    // row without an object has nothing to do.
    virtual bool LobSetNull(CTableDefinition* table, int32_t position) = 0;
    // A client file (directory "/" file name) becomes the row's new object.
    virtual bool LobLoadFromFile(CTableDefinition* table, int32_t position, const char* directory,
                                 const char* fileName) = 0;

    // Embedded SQL of the driver commands.
    // Stored procedures: types the parameter list (entry 0 the return value)
    // from the catalogue and gives the quoted name to call; runs the call
    // ("select * from " + call) with its results handed back through the
    // list; fetches the front refcursor a call returned.
    virtual bool PrepareProcedureCall(const char* statement, CFieldValueList* parameters, int32_t mode,
                                      std::string* quotedName, int32_t* inputCount, uint32_t* returnType,
                                      bool* hasOutput) = 0;
    virtual bool CallProcedure(const char* call, CFieldValueList* parameters, int32_t mode, uint32_t returnType) = 0;
    virtual bool FetchRefCursor(std::deque<std::string>* queue, int32_t mode) = 0;
    // Makes the login database current again.
    virtual bool ReselectLoginDatabase() = 0;
    // ReselectLoginDatabase, then SelectCursor of a statement of no table
    // (index -1, no lock, no constraint); one test when both are current.
    virtual bool ReselectLoginCursor(int32_t kind, int32_t parameterCount, int32_t rowLimit) = 0;
    // A column of the current result set: its size as the server reports
    // it, its name and its type OID (0 when there is no such column).
    virtual int32_t GetColumnSize(int32_t column) = 0;
    virtual const char* GetColumnNamePtr(int32_t column) = 0;
    virtual uint32_t GetResultColumnTypeOid(int32_t column) = 0;
    // The current row of the current result set: -1 before its first row,
    // -2 without a current result set.
    virtual int32_t GetResultRowPosition() = 0;

    // The libpq connection of the current database, or of the database
    // named, for the embedded-SQL layer's own statements; none when there is
    // no such connection.
    virtual PGconn* CurrentConnectionHandle() = 0;
    virtual PGconn* ConnectionHandleOf(const char* database) = 0;
    // Whether such a connection was found lost while idle (what already
    // arrived on it, read without a round trip); reason says why.
    virtual bool ConnectionLostWhileIdle(PGconn* connection, std::string* reason) = 0;
    // A transaction the program began with its own SQL statements on such a
    // connection, ended by the connection's loss: noted when the loss is
    // found, it fails every later statement of it (true, with why) until
    // the program ends it. Its rollback answers false and ends it; its
    // commit fails and ends it too, as a commit of a failed transaction
    // does on the server.
    virtual void NoteSqlTransactionLost(PGconn* connection) = 0;
    virtual bool SqlTransactionLostFails(PGconn* connection, const char* statement, std::string* why) = 0;
    // Such a transaction is noted lost on the connection.
    virtual bool IsSqlTransactionLost(PGconn* connection) = 0;

    // Bulk load by COPY FROM STDIN in CSV form, on the current database's
    // connection. columns names the columns the lines fill, in line order
    // (empty: every column of the table). Between the begin and the end the
    // connection runs nothing else; a failed line or end ends the copy on the
    // server, records its error (whose context names the line) and leaves
    // the connection usable. CopyLine takes whole lines with their line
    // ends, one or many: a block of lines costs the server and libpq one
    // message instead of one per line.
    virtual bool CopyIntoColumns(CTableDefinition* table, const std::vector<std::string>& columns) = 0;
    virtual bool CopyLine(std::string_view lines) = 0;
    virtual bool CopyEnd() = 0;

    // Attribute sets, made on first use and kept.
    virtual CDriverAttributeSet* GetDriverAttributeSet();
    virtual CDatabaseAttributeSet* GetDatabaseAttributeSet();

    // Owned; the attribute-set types are complete only where they are made,
    // which a shared pointer's deleter allows.
    std::shared_ptr<CDriverAttributeSet> m_DriverAttributes;
    std::shared_ptr<CDatabaseAttributeSet> m_DatabaseAttributes;
};

// The test before the first server operation of a call: when the login's
// connection was lost and cannot be restored, raise 4245 and answer false.
// No login answers true. The test is inline; the restoring is not.
bool RestoreLoginConnection(CDBMS* dbms);
inline bool EnsureLoginConnection(CDBMS* dbms) {
    return !dbms || !dbms->IsConnectionLost() || RestoreLoginConnection(dbms);
}
