// A database interface that answers every operation with its neutral value
// (false, 0, none) and records nothing: tests derive from it and override
// the few operations the code under test uses, where no server is needed.
#pragma once
#include <cstdint>
#include <deque>
#include <string>

#include "model/dbms.h"

// Every override ignores its arguments and returns a constant. The only write through an argument
// is BuildRowReadByKey's *shared = false, so out-parameters such as Login's port, GetColumnName's
// size or GetValue's dataFlexType keep whatever the caller put in them. A test class derives from
// this and overrides only the calls its code path makes.
class NeutralDbms : public CDBMS {
public:
    // Login fails without touching *port, so a caller that reads the port afterwards sees its own
    // initial value.
    bool Login(const char* host, const char* user, const char* password, const char* database,
               uint32_t* port) override { return false; }
    uint32_t GetPort() override { return 0; }
    void SetPort(uint32_t port) override {}
    bool DateFormatHook() override { return false; }
    // IsConnected, ReconnectDatabase and Logout all answer false; a test that needs a connection
    // to look alive must override IsConnected.
    bool IsConnected() override { return false; }
    bool ReconnectDatabase() override { return false; }
    bool Logout(bool closeAll) override { return false; }
    bool FindDatabase(const char* name) override { return false; }
    bool IsKnownSchema(const char* name) override { return false; }
    bool RoutineExists(const char* routine, const char* schema) override { return false; }
    bool InstallInverseKeyFunctions() override { return false; }
    void SetUseRowCountInTransactions(bool on, CTableDefinition* table) override {}
    bool GetUseRowCountInTransactions(CTableDefinition* table) override { return false; }
    bool UseRowCountInTransactions(CTableDefinition* table) override { return false; }
    void SetServerAddress(const char* serverName, uint32_t first, uint32_t second) override {}
    // Citext and the encoding setters answer false, and the encoding id is 0.
    bool IsCitextAvailable(int32_t mode) override { return false; }
    bool SetAutoCommit(bool on) override { return false; }
    bool SetClientEncoding(const char* encoding, const char* database) override { return false; }
    int32_t GetClientEncodingId(const char* database) override { return 0; }
    // Both encoding names come back as nullptr rather than empty strings, so a code path that
    // copies or prints them needs an override.
    const char* GetClientEncodingName(const char* database) override { return nullptr; }
    const char* GetServerEncoding() override { return nullptr; }
    // ParseDefaultLiteral writes nothing into out and answers false.
    bool ParseDefaultLiteral(char* out, const char* text) override { return false; }
    bool IsConnectionAlive(const char* database) override { return false; }
    bool SetDateStyleIso(int32_t style) override { return false; }
    // Transaction depth 0, no SQL transaction, and begin, commit and rollback all answer false.
    int32_t GetTransactionDepth() override { return 0; }
    bool InSqlTransaction() const override { return false; }
    bool BeginTransaction() override { return false; }
    bool CommitTransaction() override { return false; }
    bool RollbackTransaction() override { return false; }
    // Both lists are nullptr; a caller that walks them needs an override.
    CDatabaseList* GetDatabaseList() override { return nullptr; }
    CSchemaList* GetSchemaList() override { return nullptr; }
    bool SelectDatabaseByIndex(int32_t index) override { return false; }
    int32_t SelectDatabase(const char* name, int32_t encoding) override { return 0; }
    const char* GetCurrentDatabaseName() override { return nullptr; }
    bool SetLockTimeout() override { return false; }
    bool SpareOperationA() override { return false; }
    bool BeginTransactionHook() override { return false; }
    bool EndTransactionHook() override { return false; }
    char* GetCurrentSchema() override { return nullptr; }
    // Every version part, string and number is 0 or nullptr.
    int32_t GetServerVersionPart() override { return 0; }
    const char* GetServerVersionString() override { return nullptr; }
    int32_t GetServerVersionNumber() override { return 0; }
    int32_t GetServerMajorVersion() override { return 0; }
    int32_t GetServerMinorVersion() override { return 0; }
    // No table exists, and OpenTable answers 0.
    bool TableExists(const char* schema, const char* table) override { return false; }
    int32_t OpenTable(const char* schema, const char* table) override { return 0; }
    bool CloseTable(CTableDefinition* table) override { return false; }
    bool ClearError() override { return false; }
    void SetMaxCursors(int32_t n) override {}
    // All cursor queries and selections answer false, whatever the table, index or constraint.
    bool IsCurrentCursor(int32_t tableNumber, int32_t kind, int32_t index, int32_t parameterCount, int32_t rowLimit,
                         bool forUpdate, int32_t database, const char* constraint) override { return false; }
    bool FindCachedCursor(int32_t tableNumber, FindParameters* find) override { return false; }
    bool SelectCachedCursor(int32_t tableNumber, FindParameters* find,
                            int32_t parameterCount) override { return false; }
    bool SelectCursor(int32_t tableNumber, int32_t kind, int32_t index, int32_t parameterCount, int32_t rowLimit,
                      bool forUpdate, const char* constraint) override { return false; }
    // NewCursor gives no cursor and leaves *recycled as passed.
    CPgCursor* NewCursor(bool* recycled, int32_t database) override { return nullptr; }
    void ReleaseFileCursors(int32_t tableNumber) override {}
    void ClearCursors() override {}
    // Result-set allocation answers 0, and the other result-set calls answer false or 0.
    int32_t AllocResultSet() override { return 0; }
    bool SelectResultSet(int32_t n) override { return false; }
    bool SetMaxStatements(int32_t n) override { return false; }
    int32_t GetMaxResultSets() override { return 0; }
    bool FreeResultSet(int32_t n) override { return false; }
    bool ExecuteStatementCursor(const char* statement, int32_t resultSet, int32_t tableNumber,
                                CFieldValueList* parameters, int32_t kind) override { return false; }
    bool IsLockingFind(CTableDefinition* table) override { return false; }
    bool BuildFindSelect(CTableDefinition* table, int32_t index, int32_t findType, int32_t rowCount,
                         const char* constraint) override { return false; }
    // The one override that writes an argument: *shared is cleared when the pointer is given, then
    // false is returned, so a caller reading it after the failed build sees false rather than its
    // own initial value.
    bool BuildRowReadByKey(CTableDefinition*, int32_t, int32_t, int32_t, const char*, bool* shared) override {
        if (shared) *shared = false;
        return false;
    }
    // BuildFindStatements leaves *parameterCount untouched.
    bool BuildFindStatements(CTableDefinition* table, CDFIndex* index, int32_t findType, int32_t kind,
                             int32_t rowLimit, const char* constraint,
                             int32_t* parameterCount) override { return false; }
    // ReuseFindCursor answers 0 and leaves *backward as passed.
    int32_t ReuseFindCursor(CTableDefinition* table, CDFIndex* index, int32_t parameterCount, int32_t kind,
                            int32_t rowLimit, bool forUpdate, bool* backward,
                            const char* constraint) override { return 0; }
    bool RowMatchesKey(CTableDefinition* table, CDFIndex* index, bool recnum) override { return false; }
    bool LoadKeyFromValues(CDFIndex* index, CFieldValueList* values, bool fillMissing) override { return false; }
    void CloseFileCursors(int32_t tableNumber, int32_t kind, bool deallocate, int32_t index) override {}
    void ResetFileCursors(int32_t tableNumber, bool full) override {}
    // Row state reads 0, setting it is dropped, and there are no saved find parameters.
    uint32_t GetTableRowState(CTableDefinition* table) override { return 0; }
    void SetTableRowState(CTableDefinition* table, uint32_t state) override {}
    FindParameters* GetLastFindParameters(CTableDefinition* table) override { return nullptr; }
    void CopyFindParameters(CTableDefinition* table, int32_t index, int32_t parameterCount, int32_t rowLimit,
                            int32_t kind, int32_t findType, const char* constraint, bool forUpdate) override {}
    int32_t SetTableFindParameters(CTableDefinition* table, int32_t index, int32_t parameterCount, int32_t rowLimit,
                                   int32_t kind, int32_t findType, const char* constraint,
                                   bool forUpdate) override { return 0; }
    // Row and column counts are 0; GetColumnName answers false and leaves name and *size as
    // passed.
    int32_t GetRowCount() override { return 0; }
    int32_t GetColumnCount() override { return 0; }
    bool GetColumnName(int32_t column, char* name, int32_t* size) override { return false; }
    // Table and schema names are nullptr; setting the schema name is dropped.
    const char* GetTableName(CTableDefinition* table) override { return nullptr; }
    const char* GetTableSchemaName(CTableDefinition* table) override { return nullptr; }
    void SetTableSchemaName(CTableDefinition* table, const char* schema) override {}
    int32_t BuildQualifiedTableName(CTableDefinition* table) override { return 0; }
    const char* GetQualifiedTableName(CTableDefinition* table) override { return nullptr; }
    bool IsTableNoLock(CTableDefinition* table) override { return false; }
    int32_t GetTableRecnumColumn(CTableDefinition* table) override { return 0; }
    // CountRows and CountKeyRows answer 0.
    uint32_t CountRows(CTableDefinition* table) override { return 0; }
    int32_t CountKeyRows(CTableDefinition*, CDFIndex*) override { return 0; }
    // Unlike most answers here, this is not a false or zero value: the reread is reported as
    // kByKey.
    VersionReread RereadByVersion(CTableDefinition*, int32_t, int32_t) override { return VersionReread::kByKey; }
    // The key-group step is kNone.
    KeyGroupStep FindInKeyGroup(CTableDefinition*, CDFIndex*, int32_t, const char*) override {
        return KeyGroupStep::kNone;
    }
    // Following a saved row and leaving a key group do nothing.
    void FollowSavedRow(CTableDefinition*, const RowVersion&) override {}
    void LeaveKeyGroup(CTableDefinition*) override {}
    // Column and field-definition counts are 0, and reservations are dropped.
    int32_t GetTableColumnCount(CTableDefinition* table) override { return 0; }
    int32_t GetFieldDefinitionCount(CTableDefinition* table) override { return 0; }
    void ReserveColumns(CTableDefinition* table, int32_t n) override {}
    void ReserveFieldDefinitions(CTableDefinition* table, int32_t n) override {}
    // Result index 0, and no column reads as selected or changed.
    int32_t GetColumnResultIndex(CTableDefinition* table, int32_t position) override { return 0; }
    bool IsSelectListChanged(CTableDefinition* table) override { return false; }
    bool IsColumnSelected(CTableDefinition* table, int32_t position) override { return false; }
    void SetColumnSelected(CTableDefinition* table, int32_t position, bool selected) override {}
    // Field names are nullptr and type answers are 0.
    const char* GetFieldName(CTableDefinition* table, int32_t position) override { return nullptr; }
    uint32_t GetColumnTypeOid(CTableDefinition* table, int32_t position) override { return 0; }
    int32_t GetFieldType(CTableDefinition* table, int32_t position) override { return 0; }
    // Type lookups by oid or DataFlex type give nullptr or 0, including the min and max value
    // texts.
    const char* GetTypeName(uint32_t typeOid) override { return nullptr; }
    uint32_t GetTypeOid(int32_t dataFlexType) override { return 0; }
    const char* GetTypeMinValue(uint32_t typeOid, int32_t digits) override { return nullptr; }
    const char* GetTypeMaxValue(uint32_t typeOid, int32_t digits) override { return nullptr; }
    int32_t GetTypePrecision(uint32_t typeOid) override { return 0; }
    int32_t GetTypeScale(uint32_t typeOid) override { return 0; }
    int32_t GetTypeSizeClass(uint32_t typeOid) override { return 0; }
    // Column scale, length and nullability give 0 or false, and the default text is nullptr.
    int32_t GetColumnScale(CTableDefinition* table, int32_t column) override { return 0; }
    int32_t GetColumnLength(CTableDefinition* table, int32_t column) override { return 0; }
    bool GetColumnNullable(CTableDefinition* table, int32_t position) override { return false; }
    const char* GetColumnDefault(CTableDefinition* table, int32_t position) override { return nullptr; }
    // Name lookups answer 0 for any name.
    int32_t FindColumnByName(CTableDefinition* table, const char* name) override { return 0; }
    int32_t FindFieldDefinitionByName(CTableDefinition* table, const char* name) override { return 0; }
    // Table options are dropped on set and nullptr on get.
    void SetTableOptions(CTableDefinition* table, const CTableOptions* options) override {}
    CTableOptions* GetTableOptions(CTableDefinition* table) override { return nullptr; }
    void AddFieldDefinition(CTableDefinition* table, CFieldDefinition* field) override {}
    // Every definition getter gives nullptr, whatever the position or number.
    CFieldDefinition* GetFieldDefinition(CTableDefinition* table, int32_t position) override { return nullptr; }
    CColumnDefinition* GetColumn(CTableDefinition* table, int32_t position) override { return nullptr; }
    CServerIndexDefinition* GetServerIndex(CTableDefinition* table, int32_t position) override { return nullptr; }
    void AddDataFlexIndex(CTableDefinition* table, CDFIndex* index) override {}
    CDFIndex* GetDataFlexIndex(CTableDefinition* table, int32_t number) override { return nullptr; }
    // Key bytes are discarded.
    void SetKeyValue(CTableDefinition* table, CDFIndex* index, int32_t segment, const char* bytes,
                     uint32_t length) override {}
    // ExecuteSQL answers false without running anything.
    bool ExecuteSQL(const char* statement, int32_t kind, bool retry, CFieldValueList* parameters,
                    CFieldValueList* extraParameters, int32_t tableNumber, int32_t index) override { return false; }
    // Row values are nullptr with length 0, and the result row count is 0.
    const char* GetRowValue(int32_t n) override { return nullptr; }
    int32_t GetRowValueLength(int32_t n) override { return 0; }
    int32_t GetResultRowCount() override { return 0; }
    int32_t SpareOperationB() override { return 0; }
    bool SpareOperationC() override { return false; }
    int32_t GetValueLength(int32_t column) override { return 0; }
    // GetValue gives nullptr and leaves *dataFlexType as passed.
    const char* GetValue(int32_t column, int32_t* dataFlexType) override { return nullptr; }
    bool IsResultReady() override { return false; }
    bool RewindResultSet() override { return false; }
    void CloseResultSet(bool deallocate) override {}
    // Insert, update and every delete answer false.
    bool InsertRecord(CTableDefinition* table, CFieldValueList* values) override { return false; }
    // No recnum currval text: nullptr.
    char* GetRecnumCurrval(CTableDefinition* table, int32_t column) override { return nullptr; }
    bool LoadReturnedKeys(CTableDefinition* table) override { return false; }
    const char* SelectWhere(CTableDefinition* table, int32_t column) override { return nullptr; }
    bool UpdateRecord(CTableDefinition* table, CFieldValueList* values) override { return false; }
    bool DeleteRecord(CTableDefinition* table) override { return false; }
    bool DeleteAllRecords(CTableDefinition* table) override { return false; }
    // Sequence and drop operations answer false.
    bool RecreateRecnumSequence(CTableDefinition* table, const char* minimum) override { return false; }
    bool DropTable(CTableDefinition* table) override { return false; }
    bool ResetRecnumSequence(CTableDefinition* table) override { return false; }
    bool SpareFetchA() override { return false; }
    bool SpareFetchB() override { return false; }
    // Every fetch answers false, as if no row follows.
    bool FetchNextRow(CTableDefinition* table) override { return false; }
    bool FetchPreviousRow(CTableDefinition* table) override { return false; }
    // Tracer and trace level are dropped; GetTrace later still gives nullptr.
    void SetTrace(CTracer* tracer) override {}
    void SetTraceLevel(int32_t level) override {}
    // Reading a definition file answers 0, and writing one answers false.
    int32_t ReadTableDefinitionFile(const char* path) override { return 0; }
    bool WriteTableDefinitionFile(const char* path, CTableDefinition* table) override { return false; }
    bool AreDriverTransactionsOn() override { return false; }
    int32_t GetCurrentDatabaseIndex() override { return 0; }
    int32_t GetLowestCharacter() override { return 0; }
    int32_t GetHighestCharacter() override { return 0; }
    // The date style reads 0.
    int32_t GetDateStyle() override { return 0; }
    const char* GetStatementText() override { return nullptr; }
    CTracer* GetTrace() override { return nullptr; }
    // An empty string, not nullptr, as the lost-transaction reason.
    std::string LostTransactionReason() override { return {}; }
    // Failed and refused statement notes are discarded.
    void NoteFailedStatement(const char* message) override {}
    void NoteRefusedChange(const char* message) override {}
    // The connection never reads as lost, and failover reconnects answer false.
    bool IsConnectionLost() override { return false; }
    bool ReconnectAfterFailover() override { return false; }
    // No current result set, and setting one is dropped.
    CPgCursor* GetCurrentResultSet() override { return nullptr; }
    void SetCurrentResultSet(CPgCursor* cursor) override {}
    bool LoadCurrentResultRow(CTableDefinition* table, int32_t row) override { return false; }
    const char* GetResultColumnInfo(int32_t column, int32_t* length) override { return nullptr; }
    bool MakeTableResultSetCurrent(CTableDefinition*) override { return false; }
    // Cursor limits and counts are 0.
    int32_t GetMaxCursors() override { return 0; }
    int32_t GetCursorCount() override { return 0; }
    bool IsClientEncodingName(const char*) override { return false; }
    void SetDriverTransactionsOn(bool) override {}
    void KeepCurrentDatabase() override {}
    // No open table is found or listed, and removal answers false.
    CTableDefinition* FindOpenTable(int32_t number) override { return nullptr; }
    int32_t ListOpenTable(CTableDefinition* table) override { return 0; }
    bool RemoveOpenTable(CTableDefinition* table) override { return false; }
    // The LOB readers answer -1 rather than 0, while every LOB change answers false.
    int32_t LobLength(CTableDefinition*, int32_t) override { return -1; }
    bool LobErase(CTableDefinition*, int32_t, uint32_t, uint32_t) override { return false; }
    bool LobTruncate(CTableDefinition*, int32_t, uint32_t) override { return false; }
    // Nothing is written into the read buffer.
    int32_t LobRead(CTableDefinition*, int32_t, int32_t, uint32_t, char*) override { return -1; }
    int32_t LobReadChunk(CTableDefinition*, int32_t, uint32_t, uint32_t, char*) override { return -1; }
    bool LobWrite(CTableDefinition*, int32_t, const CFieldValueBuffer&) override { return false; }
    bool LobWriteAppend(CTableDefinition*, int32_t, const CFieldValueBuffer&) override { return false; }
    bool LobSetNull(CTableDefinition*, int32_t) override { return false; }
    bool LobLoadFromFile(CTableDefinition*, int32_t, const char*, const char*) override { return false; }
    // PrepareProcedureCall leaves quotedName, inputCount, returnType and hasOutput as passed.
    bool PrepareProcedureCall(const char* statement, CFieldValueList* parameters, int32_t mode,
                              std::string* quotedName, int32_t* inputCount, uint32_t* returnType,
                              bool* hasOutput) override { return false; }
    bool CallProcedure(const char* call, CFieldValueList* parameters, int32_t mode, uint32_t returnType) override {
        return false;
    }
    // The queue is left unchanged.
    bool FetchRefCursor(std::deque<std::string>* queue, int32_t mode) override { return false; }
    bool ReselectLoginDatabase() override { return false; }
    bool ReselectLoginCursor(int32_t kind, int32_t parameterCount, int32_t rowLimit) override { return false; }
    // Result column size, name pointer and type oid are 0 or nullptr.
    int32_t GetColumnSize(int32_t column) override { return 0; }
    const char* GetColumnNamePtr(int32_t column) override { return nullptr; }
    uint32_t GetResultColumnTypeOid(int32_t column) override { return 0; }
    // The row position is -2, not 0 or -1.
    int32_t GetResultRowPosition() override { return -2; }
    // No connection handle for the current or any named database.
    PGconn* CurrentConnectionHandle() override { return nullptr; }
    PGconn* ConnectionHandleOf(const char*) override { return nullptr; }
    // The reason string is left untouched, and no transaction reads as lost.
    bool ConnectionLostWhileIdle(PGconn*, std::string*) override { return false; }
    void NoteSqlTransactionLost(PGconn*) override {}
    bool SqlTransactionLostFails(PGconn*, const char*, std::string*) override { return false; }
    bool IsSqlTransactionLost(PGconn*) override { return false; }
    // Every COPY step answers false.
    bool CopyIntoColumns(CTableDefinition*, const std::vector<std::string>&) override { return false; }
    bool CopyLine(std::string_view) override { return false; }
    bool CopyEnd() override { return false; }
};
