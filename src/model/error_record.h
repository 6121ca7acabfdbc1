// A login's error record: the last error of a database operation, the
// DataFlex error number the entry points raise for it, and a copy of the most
// recent error that survives the clearing at the start of later operations.
#pragma once
#include <cstdint>
#include "runtime/df_errors.h"

class CDBMSException;

// The DataFlex number for a server error. The SQLSTATE (none or empty when
// unknown) decides first, since the message texts are translated on servers
// with another lc_messages; the English texts are the fallback.
int32_t MapServerError(const char* text, const char* sqlState);

// The server's SQLSTATE travels with the exception in its message text,
// which nothing else fills; an exception without one answers "".
void SetServerState(CDBMSException& error, const char* sqlState);
const char* ServerState(const CDBMSException& error);

class CErrorRecord {
public:
    CErrorRecord();
    virtual ~CErrorRecord();

    // Empties class, text, code and DataFlex number; the last-error copy stays.
    // Inline: nearly every database call begins with it.
    void ClearErrorRecord() {
        m_ErrorClass = 0;
        m_ErrorText[0] = '\0';
        m_ErrorCode = 0;
        m_HostError = 0;
    }
    // As ClearErrorRecord, and also forgets the last error text; the DataFlex
    // number goes back to 25000.
    void ResetError();

    // Records an error (see MapServerError for the DataFlex number) and
    // traces it as a warning (code below 90) or an error.
    void setError(const char* text, uint32_t errorClass, int32_t code, const char* sqlState = nullptr);
    void setError(const CDBMSException& error);
    void setError(const CDBMSException& error, uint32_t forcedClass);
    // For a catch (...): a fault that is no database error (out of memory,
    // a library's exception) still leaves a record, as error 16.
    void RecordUnexpectedError();

    uint32_t m_ErrorClass = 0;
    char m_ErrorText[512] = {};
    int32_t m_ErrorCode = 0;
    int32_t m_HostError = kHostErrorServer;
    uint32_t m_LastErrorClass = 0;
    char m_LastErrorText[512] = {};
    int32_t m_LastErrorCode = 0;
    int32_t m_LastHostError = 0;
};
