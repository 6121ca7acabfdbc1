/*
 * Turns a server error into the login's error record, copying texts into fixed 512-byte buffers.
 * MapServerError picks the DataFlex number from the SQLSTATE first, then from the English message.
 * Each setError also mirrors class, text, code and number into the last-error fields, then traces.
 * The SQLSTATE travels in a CDBMSException's message buffer: SetServerState writes it and
 * ServerState reads it back for the exception overloads of setError.
 */
#include "model/error_record.h"

#include <cctype>
#include <cstring>

#include "runtime/errors.h"
#include "runtime/trace.h"

namespace {

void CopyText(char (&target)[512], const char* text) {
    // The length is capped at 511 bytes so the terminator always fits; longer texts are cut, and a
    // null text gives an empty string.
    size_t length = text ? strnlen(text, sizeof(target) - 1) : 0;
    std::memcpy(target, text ? text : "", length);
    target[length] = '\0';
}

bool Contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

bool IsSqlState(const char* text) {
    // Only exactly five uppercase letters or digits pass: "40P01" does, "40p01" or a
    // four-character code does not.
    if (!text || std::strlen(text) != 5) return false;
    for (const char* p = text; *p; ++p)
        if (!std::isupper(static_cast<unsigned char>(*p)) && !std::isdigit(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

}  // namespace

int32_t MapServerError(const char* text, const char* sqlState) {
    // An unrecognised SQLSTATE such as "22001" matches none of these and falls through to the text
    // checks.
    if (sqlState && *sqlState) {
        if (std::strcmp(sqlState, "40P01") == 0) return kHostErrorDeadlock;
        if (std::strcmp(sqlState, "23505") == 0) return kHostErrorDuplicateKey;
        if (std::strcmp(sqlState, "42P01") == 0) return kHostErrorMissingObject;  // undefined table
        if (std::strcmp(sqlState, "26000") == 0) return kHostErrorMissingObject;  // unknown prepared statement
    }
    if (!text) return kHostErrorServer;
    // Case-sensitive, in this order: a deadlock message that quotes a
    // duplicate key is still a deadlock.
    if (Contains(text, "deadlock detected")) return kHostErrorDeadlock;
    if (Contains(text, "duplicate key")) return kHostErrorDuplicateKey;
    if (Contains(text, "relation") && Contains(text, "does not exist")) return kHostErrorMissingObject;
    if (Contains(text, "prepared statement") && Contains(text, "does not exist")) return kHostErrorMissingObject;
    return kHostErrorServer;
}

void SetServerState(CDBMSException& error, const char* sqlState) {
    CopyText(error.message, IsSqlState(sqlState) ? sqlState : "");
}

const char* ServerState(const CDBMSException& error) {
    return IsSqlState(error.message) ? error.message : "";
}

CErrorRecord::CErrorRecord() = default;
CErrorRecord::~CErrorRecord() = default;

void CErrorRecord::ResetError() {
    ClearErrorRecord();
    m_LastErrorText[0] = '\0';
    m_HostError = kHostErrorServer;
}

void CErrorRecord::setError(const char* text, uint32_t errorClass, int32_t code, const char* sqlState) {
    // A null or empty text is replaced by a stock entry of DBMSErrorTexts, so the record never
    // holds an empty message.
    CopyText(m_ErrorText, text && *text ? text : DBMSErrorTexts[29]);
    m_ErrorClass = errorClass;
    m_ErrorCode = code;
    // A lost connection is reported as such, whatever libpq's text says.
    m_HostError = code == kHostErrorConnectionLost ? kHostErrorConnectionLost
                                                    : MapServerError(m_ErrorText, sqlState);
    // Server texts arrive in the client encoding, UTF-8, and are kept so: an
    // ANSI-to-OEM byte table would garble every non-ASCII character of them.
    m_LastErrorClass = m_ErrorClass;
    std::memcpy(m_LastErrorText, m_ErrorText, sizeof(m_LastErrorText));
    m_LastErrorCode = m_ErrorCode;
    m_LastHostError = m_HostError;
    // Codes below 90 trace as warnings, so RecordUnexpectedError's code 16 shows as "WARNING: ".
    TraceLine(-1, code < 90 ? "WARNING: " : "ERROR: ", m_ErrorText);
}

void CErrorRecord::setError(const CDBMSException& error) {
    // A message holding no valid SQLSTATE yields "", which MapServerError skips, matching on the
    // text alone.
    setError(error.description, error.kind, error.code, ServerState(error));
}

void CErrorRecord::setError(const CDBMSException& error, uint32_t forcedClass) {
    setError(error.description, forcedClass, error.code, ServerState(error));
}

void CErrorRecord::RecordUnexpectedError() { setError(DBMSErrorTexts[16], 3, 16); }
