// The connections of one login, one per database used, exactly one of them
// current, and the table definitions the login has opened.
#pragma once
#include <cstdint>
#include <forward_list>
#include <memory>
#include <vector>

#include "model/table_definition.h"
#include "model/connection_lists.h"
#include "pg/connection_state.h"
#include "pg/connection_wrapper.h"

class CDataReader;
class CTDFile;
class CTracer;

// Services of the catalogue reader and of the table-definition file that the
// manager calls; defined with those objects.
bool ReaderTableExists(CDataReader& reader, const char* schema, const char* table);
void ReaderReadTableStructure(CDataReader& reader, const char* schema, const char* table,
                              const char* defaultTablespace, CTableDefinition& target);
void TdFileWriteEntry(CTDFile& file, CTableDefinition& table);

// First server version number with schemas (7.2.1).
constexpr int32_t kFirstSchemaServerVersion = 7020001;

class CDatabaseConnection {
public:
    CDatabaseConnection() = default;
    CDatabaseConnection(CDatabaseConnection&& other) noexcept;
    // Closes the connection this entry held before taking the other's.
    CDatabaseConnection& operator=(CDatabaseConnection&& other) noexcept;
    ~CDatabaseConnection();

    // Closes the connection and empties the entry.
    void Close();
    // Empties the entry without closing its connection (a half-made entry).
    void Reset();
    // 0 when the server still answers on the connection, else libpq's
    // connection status (or 1).
    int32_t CheckAlive();
    bool SetClientEncoding(const char* name);

    char databaseName[512] = {};
    char encodingName[32] = {};     // client encoding set by name; empty until set
    uint32_t encodingNumber = 0;
    CPgConnection* connection = nullptr;  // the manager's wrapper; not owned
    std::unique_ptr<CConnectionState> state;
    std::unique_ptr<CSchemaList> schemaList;
};

class CConnectionManager {
public:
    CConnectionManager() = default;
    CConnectionManager(const CConnectionManager&) = delete;
    CConnectionManager& operator=(const CConnectionManager&) = delete;
    virtual ~CConnectionManager();

    // The entry of the database (by exact name), connected on first use; it
    // becomes current. A failed connect throws and changes nothing.
    CConnectionState* OpenDatabase(const char* database, const char* host, const char* user,
                                   const char* password, uint32_t port);
    // Makes an entry current; none (nothing changed) for an index of no entry.
    CConnectionState* SelectEntry(int32_t index);
    bool SetClientEncoding(int32_t number);
    int32_t GetClientEncodingCode(const char* database);
    // Keeps the list (owned from now on) with the current entry.
    void SetSchemaList(CSchemaList* list);
    // Starts a server transaction on every connection that has none.
    void BeginAll();
    void CloseAll();

    // Open tables. Table numbers count up from 1; the last one given out is
    // taken back when its table closes.
    int32_t TableExists(const char* schema, const char* table);
    int32_t OpenTable(const char* schema, const char* table);
    // Lists a definition (owned from now on) under the next number.
    int32_t AddTable(CTableDefinition* table);
    // The listed table of that number; none for a number not listed.
    CTableDefinition* FindTable(int32_t number);
    // Takes a listed table out and deletes it; false (nothing deleted) for a
    // table that is not listed.
    bool RemoveTable(CTableDefinition* table);
    bool WriteTableDefinition(CTableDefinition* table);
    void QualifyTableName(CTableDefinition* table) const;

    bool HasSchemas() const { return m_ServerVersionNumber >= kFirstSchemaServerVersion; }
    CDatabaseConnection* CurrentEntry() {
        return m_CurrentEntry >= 0 && m_CurrentEntry < EntryCount() ? &m_Entries[m_CurrentEntry] : nullptr;
    }
    // The entry whose name equals the given one ignoring case; none without.
    CDatabaseConnection* FindEntryIgnoringCase(const char* name);
    int32_t EntryCount() const { return static_cast<int32_t>(m_Entries.size()); }
    // Round trips of the login's open connections.
    uint64_t RoundTrips() const;
    // Of them, the stamp questions.
    uint64_t StampTrips() const;

    std::vector<CDatabaseConnection> m_Entries;
    char m_ClientEncoding[32] = "UTF8";
    CPgConnection m_Connection;
    std::forward_list<std::unique_ptr<CTableDefinition>> m_OpenTables;  // newest first
    int32_t m_TableCount = 0;
    int32_t m_CacheNumber = -1;
    CTableDefinition* m_CacheEntry = nullptr;
    int32_t m_NextTableNumber = 1;
    char m_CurrentDatabase[512] = {};
    char m_CurrentTablespace[512] = {};
    int32_t m_LoginEntry = -1;
    int32_t m_CurrentEntry = -1;
    int32_t m_LowestCharacter = 0;
    int32_t m_HighestCharacter = 255;
    char m_ServerName[256] = {};
    uint32_t m_AddressNumbers[2] = {0, 0};
    uint8_t m_DatabaseOpened = 0;
    CDataReader* m_DataReader = nullptr;
    CTracer* m_Trace = nullptr;
    CTDFile* m_TdFile = nullptr;
    int32_t m_SpareVersionPart = 0;
    uint8_t m_InverseKeyFunctionsInstalled = 0;
    int32_t m_ServerVersionNumber = 99999999;
    int32_t m_MajorVersion = 0;
    int32_t m_MinorVersion = 0;

private:
    int32_t ListTable(std::unique_ptr<CTableDefinition> table);
    void MakeCurrent(int32_t index);
};
