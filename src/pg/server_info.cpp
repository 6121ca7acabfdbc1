// What the login asks the server about itself: version, schema, encoding,
// citext.
#include <cstdlib>
#include <cstring>
#include <string>

#include "pg/pg_sql_api.h"
#include "pg/server_functions.h"
#include "runtime/errors.h"

namespace {

constexpr int32_t kUnknownVersion = 99999999;

// The spare part is set to 0 each time, so GetServerVersionPart answers 0 once a version was kept.
void Keep(CConnectionManager& manager, const ServerVersion& version) {
    manager.m_ServerVersionNumber = version.number;
    manager.m_MajorVersion = version.major;
    manager.m_MinorVersion = version.minor;
    manager.m_SpareVersionPart = 0;
}

}  // namespace

bool CPgSqlApi::IsCitextAvailable(int32_t mode) {
    // Mode 1 answers yes without asking and any mode other than 0 answers no. Mode 0 asks once per
    // connection state and keeps 1 or 0 in citextFlag, where -1 means not yet asked.
    if (mode == 1) return true;
    if (mode != 0) return false;
    try {
        if (!m_CurrentState || !m_CurrentState->connection) return false;
        if (m_CurrentState->citextFlag == -1) {
            // GetCitextSchema works on the wrapper's state, so the wrapper is pointed at the
            // current one within the guard's scope.
            CWrapperStateGuard guard(m_Connection);
            m_Connection.m_State = m_CurrentState;
            m_CurrentState->citextFlag = m_Connection.GetCitextSchema(nullptr) ? 1 : 0;
        }
        return m_CurrentState->citextFlag == 1;
    } catch (const CDBMSException& error) {
        setError(error);
        return false;
    }
}

bool CPgSqlApi::SetLockTimeout() {
    ClearErrorRecord();
    // Always refuses, recording error text 13 with codes 1 and 13.
    setError(DBMSErrorTexts[13], 1, 13);
    return false;
}

char* CPgSqlApi::GetCurrentSchema() {
    ClearErrorRecord();
    // Servers older than kFirstSchemaServerVersion get null without a question.
    if (GetServerVersionNumber() < kFirstSchemaServerVersion) return nullptr;
    std::string schema;
    if (!QueryFirstValue("select current_schema()", &schema)) return nullptr;
    // The caller owns the copy and releases it with free.
    char* copy = static_cast<char*>(std::malloc(schema.size() + 1));
    if (!copy) {
        setError(DBMSErrorTexts[7], 3, 7);
        return nullptr;
    }
    std::memcpy(copy, schema.c_str(), schema.size() + 1);
    return copy;
}

const char* CPgSqlApi::GetServerVersionString() {
    // Fetched once and then served from the kept copy, which the caller must not free.
    if (m_ServerVersionText) return m_ServerVersionText;
    ClearErrorRecord();
    std::string text;
    if (!QueryFirstValue("select version()", &text)) return nullptr;
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) {
        setError(DBMSErrorTexts[7], 3, 7);
        return nullptr;
    }
    std::memcpy(copy, text.c_str(), text.size() + 1);
    m_ServerVersionText = copy;

    // Starts from the numbers already kept, so a failed server_version_num question leaves them
    // unchanged.
    ServerVersion version;
    version.number = m_ConnectionManager.m_ServerVersionNumber;
    version.major = m_ConnectionManager.m_MajorVersion;
    version.minor = m_ConnectionManager.m_MinorVersion;
    std::string number;
    if (QueryFirstValue("SELECT current_setting('server_version_num')", &number))
        ServerVersionFromNumber(static_cast<int32_t>(std::strtol(number.c_str(), nullptr, 10)), &version);
    ClearErrorRecord();  // servers before 8.2 have no server_version_num: the text tells
    // The text decides only while the number is still the unknown marker.
    if (version.number == kUnknownVersion) ServerVersionFromText(m_ServerVersionText, &version);
    Keep(m_ConnectionManager, version);
    return m_ServerVersionText;
}

int32_t CPgSqlApi::GetServerVersionNumber() {
    // Runs only while neither number nor text is known. PQserverVersion gives 0 when libpq has no
    // version, and the text question is then asked instead.
    if (m_ConnectionManager.m_ServerVersionNumber == kUnknownVersion && !m_ServerVersionText) {
        // libpq learnt server_version_num when it connected: no round trip.
        int known = m_CurrentState && m_CurrentState->connection ? PQserverVersion(m_CurrentState->connection) : 0;
        if (known > 0) {
            ServerVersion version;
            ServerVersionFromNumber(known, &version);
            Keep(m_ConnectionManager, version);
        } else {
            GetServerVersionString();
        }
    }
    return m_ConnectionManager.m_ServerVersionNumber;
}

int32_t CPgSqlApi::GetServerVersionPart() {
    GetServerVersionNumber();
    return m_ConnectionManager.m_SpareVersionPart;
}

int32_t CPgSqlApi::GetServerMajorVersion() {
    GetServerVersionNumber();
    return m_ConnectionManager.m_MajorVersion;
}

int32_t CPgSqlApi::GetServerMinorVersion() {
    GetServerVersionNumber();
    return m_ConnectionManager.m_MinorVersion;
}

const char* CPgSqlApi::GetServerEncoding() {
    if (!m_CurrentState || !m_CurrentState->connection) return nullptr;
    // The string belongs to libpq's connection and is null when the server did not report the
    // setting.
    return PQparameterStatus(m_CurrentState->connection, "server_encoding");
}
