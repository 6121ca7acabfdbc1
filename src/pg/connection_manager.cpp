/*
 * Keeps a login's per-database entries in a vector, with one shared wrapper, m_Connection, whose
 * m_State points at the current entry's state. OpenDatabase reuses an entry found by exact name or
 * connects a new one. MakeCurrent then records its index and name and rebinds the wrapper.
 * SetClientEncoding and SetSchemaList act only on the current entry, while BeginAll, CloseAll and
 * the trip counters walk every entry.
 */
#include "pg/connection_manager.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "model/table_definition.h"
#include "pg/connection_calls.h"

namespace {

// Copies at most 31 bytes and always terminates; a null text stores an empty name.
void CopyEncodingName(char (&target)[32], const char* text) {
    size_t length = text ? strnlen(text, sizeof(target) - 1) : 0;
    std::memcpy(target, text ? text : "", length);
    target[length] = '\0';
}

}  // namespace

// m_CacheEntry points into m_OpenTables, so it is nulled once that list is emptied.
CConnectionManager::~CConnectionManager() {
    m_OpenTables.clear();
    m_CacheEntry = nullptr;
    m_Entries.clear();  // each entry closes its connection
    m_CurrentEntry = -1;
}

// No range check here: SelectEntry has already checked the index, and OpenDatabase passes one it
// just found or pushed.
void CConnectionManager::MakeCurrent(int32_t index) {
    m_CurrentEntry = index;
    m_DatabaseOpened = 1;
    CopyName512(m_CurrentDatabase, m_Entries[index].databaseName);
    m_Connection.m_State = m_Entries[index].state.get();
}

CConnectionState* CConnectionManager::OpenDatabase(const char* database, const char* host, const char* user,
                                                   const char* password, uint32_t port) {
    for (size_t i = 0; i < m_Entries.size(); ++i) {
        if (std::strcmp(m_Entries[i].databaseName, database) == 0) {
            MakeCurrent(static_cast<int32_t>(i));
            return m_Entries[i].state.get();
        }
    }
    // A 32-bit port printed with %u takes at most 10 digits, so 16 bytes always fit.
    char portText[16];
    std::snprintf(portText, sizeof(portText), "%u", port);
    CDatabaseConnection entry;
    // When Connect throws, the local entry dies empty, and m_Entries and the current index stay as
    // they were; Connect puts the wrapper's state back itself.
    entry.state = m_Connection.Connect(host, database, user, password, portText);  // throws on failure
    CopyName512(entry.databaseName, database);
    entry.connection = &m_Connection;
    // Growth of the vector moves entries, but the wrapper's m_State stays valid because each state
    // lives on the heap behind its unique_ptr.
    m_Entries.push_back(std::move(entry));
    int32_t index = static_cast<int32_t>(m_Entries.size()) - 1;
    MakeCurrent(index);
    // The login's encoding goes to the new entry once it is current; a failed set is ignored and
    // the connection is kept.
    if (m_ClientEncoding[0]) m_Entries[index].SetClientEncoding(m_ClientEncoding);
    return m_Entries[index].state.get();
}

CConnectionState* CConnectionManager::SelectEntry(int32_t index) {
    if (index < 0 || index >= EntryCount()) return nullptr;
    MakeCurrent(index);
    return m_Entries[index].state.get();
}

CDatabaseConnection* CConnectionManager::FindEntryIgnoringCase(const char* name) {
    for (CDatabaseConnection& entry : m_Entries)
        if (strcasecmp(entry.databaseName, name) == 0) return &entry;
    return nullptr;
}

bool CConnectionManager::SetClientEncoding(int32_t number) {
    CDatabaseConnection* entry = CurrentEntry();
    if (!entry || !entry->state || !entry->state->connection) return false;
    if (entry->encodingNumber == static_cast<uint32_t>(number)) return true;
    // An unknown number yields null, so an empty name is sent and then stored.
    const char* name = pg_encoding_to_char(number);
    if (PgSetClientEncoding(*entry->state, name ? name : "") != 0) return false;
    CopyEncodingName(entry->encodingName, name);
    entry->encodingNumber = static_cast<uint32_t>(number);
    return true;
}

int32_t CConnectionManager::GetClientEncodingCode(const char* database) {
    CDatabaseConnection* entry = CurrentEntry();
    // The current entry is used for a null or empty name, or for one equal to it ignoring case
    // ("Sales" against "sales"). Otherwise the entries are searched ignoring case, and 0 comes
    // back when none is found or its connection is closed.
    if (database && *database && (!entry || strcasecmp(database, entry->databaseName) != 0))
        entry = FindEntryIgnoringCase(database);
    if (!entry || !entry->state || !entry->state->connection) return 0;
    return PQclientEncoding(entry->state->connection);
}

void CConnectionManager::SetSchemaList(CSchemaList* list) {
    CDatabaseConnection* entry = CurrentEntry();
    // The caller gave up ownership, so without a current entry the list is deleted rather than
    // leaked.
    if (!list) return;
    if (!entry) {
        delete list;
        return;
    }
    entry->schemaList.reset(list);
}

void CConnectionManager::BeginAll() {
    // Starting a transaction on the other databases must not leave the
    // shared wrapper on one of them, whether it works or not.
    CWrapperStateGuard guard(m_Connection);
    for (CDatabaseConnection& entry : m_Entries)
        if (entry.state && entry.state->connection) entry.connection->StartTransaction(entry.state.get());
}

void CConnectionManager::CloseAll() {
    m_CurrentDatabase[0] = '\0';
    m_DatabaseOpened = 0;
    // Each entry is closed before the clear, which detaches the wrapper; the destructors that then
    // run find empty entries.
    for (CDatabaseConnection& entry : m_Entries) entry.Close();
    m_Entries.clear();
    m_CurrentEntry = -1;
    m_Connection.m_State = nullptr;
}

uint64_t CConnectionManager::RoundTrips() const {
    uint64_t total = 0;
    for (const CDatabaseConnection& entry : m_Entries)
        if (entry.state) total += entry.state->roundTrips;
    return total;
}

uint64_t CConnectionManager::StampTrips() const {
    uint64_t total = 0;
    for (const CDatabaseConnection& entry : m_Entries)
        if (entry.state) total += entry.state->stampTrips;
    return total;
}
