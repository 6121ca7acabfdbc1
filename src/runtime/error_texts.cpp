/*
 * Holds the fixed texts that the driver attaches to its exceptions and to processor faults.
 * DBMSErrorTexts is indexed directly by exception code, so the order of its rows is its contract:
 * moving or removing a row would change the meaning of every later code. Its length comes from
 * kDBMSErrorTextCount in the header, so the compiler rejects any rows beyond that count. Rows
 * holding "%s" are only stored here; the code that throws fills them in. FaultCodeText looks up a
 * 32-bit fault code in a small local table and falls back to one fixed text for any code the table
 * lacks.
 */
#include <cstdint>

#include "runtime/errors.h"

// Texts of the exception codes. Many rows belong to server back ends this
// driver never had; they stay so that a code keeps its meaning. Rows with
// "%s" are patterns the thrower formats itself.
const char* const DBMSErrorTexts[kDBMSErrorTextCount] = {
    "",  // 0
    "Invalid DB structure pointer passed.",  // 1
    "Unable to read table information. %s",  // 2
    "Unable to get field information. %s",  // 3
    "Unable to read index information. %s",  // 4
    "Unable to get index information. %s",  // 5
    "Already logged in.",  // 6
    "Unable to allocate DB structure. Insufficient memory.",  // 7
    "Unable to connect to DB server at %s with user name:%s and password %s. %s",  // 8
    "Can not start transaction. %s",  // 9
    "Can not commit transaction. %s",  // 10
    "Can not abort transaction. %s",  // 11
    "Unable to select database. %s.",  // 12
    "Can only set lock timeout in DB server config file.",  // 13
    "Can not get server version. Not logged in.",  // 14
    "Not logged in. Can not execute SQL statement.",  // 15
    "Unable to execute SQL statement.",  // 16
    "Table does not exist",  // 17
    "Invalid CDObject reference passed to operator =",  // 18
    "Invalid name passed to CDObject constructor",  // 19
    "DBObject name too long for CDBObject.",  // 20
    "Invalid CDBObject passed to constructor.",  // 21
    "Must specify hostname to login to.",  // 22
    "No username for login.",  // 23
    "No password for login.",  // 24
    "No database name specified.",  // 25
    "No query specified.",  // 26
    "No database name specified and no database selected.",  // 27
    "Unable to open database. %s.",  // 28
    "No error string passed to setError().",  // 29
    "No database opened.",  // 30
    "Unable to list tables",  // 31
    "Can not tell field before table is open.",  // 32
    "Unable to find record.",  // 33
    "Table is not opened. Can not get field name.",  // 34
    "Table doesnt have that many columns.",  // 35
    "No table by that name exists in the database.",  // 36
    "Resultset not prepared.",  // 37
    "Unable to fetch resultset from DB server.",  // 38
    "No record to fetch.",  // 39
    "Unable to delete record.",  // 40
    "No table name specified to open",  // 41
    "No string passed to Trace().",  // 42
    "Table %s does not exist in database %s.",  // 43
    "Unable to fetch record. %s.",  // 44
    "No previous record. At the beginning of resultset.",  // 45
    "No next record. At the end of resultset.",  // 46
    "Not logged in.",  // 47
    "Field not found.",  // 48
    "Invalid column index.",  // 49
    "Data Reader not initialized!",  // 50
    "Data Reader not available!",  // 51
    "TD File handler not available!",  // 52
    "TD File cannot be opened. Check path and file name!",  // 53
    "Not enough memory!",  // 54
    "Object not found in TD File!",  // 55
    "Error reading object header information from TDFile!",  // 56
    "Error writting object information to TDFile!",  // 57
    "Index invalid or out of range",  // 58
    "No database(s) found!",  // 59
    "Dataset is empty or resultset not found in dataset!",  // 60
    "CoGetMalloc failed.",  // 61
    "CoCreateInstance failed!",  // 62
    "Query interface for IDBProperties failed!",  // 63
    "Fail to set OLE DB properties for login parameters!",  // 64
    "IDBInitialize->QI failed for IID_IDBCreateSession!",  // 65
    "IDBUninitialize failed to release resources!",  // 66
    "Command not prepared. Cannot abort transaction.",  // 67
    "Command not prepared. Cannot commit transaction.",  // 68
    "IDBCreateCommand->QI failed for ITransactionLocal",  // 69
    "Command requires a session! Create session and then try.",  // 70
    "Command not prepared!",  // 71
    "IRowset->QI failed for IColumnsInfo",  // 72
    "Resultset is empty!",  // 73
    "OleDB manager not set",  // 74
    "OCIMgr failed to initialize OCI environment",  // 75
    "OCIMgr failed to allocate handles",  // 76
    "Error occured while logging!",  // 77
    "Error occured while logging out!",  // 78
    "OCI environment not initialized!",  // 79
    "OCIDescribeAny failed for unknown reason!",  // 80
    "Error occured while retrieving parameter attributes!",  // 81
    "Error occured while retrieving parameter handle!",  // 82
    "Error occured while retrieving primary key name!",  // 83
    "Error occured while preparing sql-statement!",  // 84
    "Error occured while binding parameter!",  // 85
    "Error occured while executing SQL!",  // 86
    "Error occured while committing transaction!",  // 87
    "Error occured while rollbacking transaction!",  // 88
    "Database Version is not supported!",  // 89
    "No owner name specified",  // 90
    "Error occured while setting an attribute",  // 91
    "Error occured while preparing direct path",  // 92
    "Error occured while saving data for direct path",  // 93
    "Error occured while setting array entry for direct path",  // 94
    "Error occured while finishing direct path",  // 95
    "Error occured while releasing description",  // 96
    "Error occured while getting Lob length",  // 97
    "Error occured while opening Lob column",  // 98
    "Error occured while closing Lob column",  // 99
    "Error occured while reading Lob column",  // 100
    "Error occured while erasing Lob column",  // 101
    "Error occured while truncating Lob column",  // 102
    "Error occured while writing Lob column",  // 103
    "Error occured while appendig Lob column",  // 104
    "Error occured while set lob file name",  // 105
    "Error occured while open lob file",  // 106
    "Error occured while closing lob file",  // 107
    "Error occured while loading lob file",  // 108
    "Error occured while initializing direct path",  // 109
    "Error occured while loading data for direct path",  // 110
    "Error occured while direct path convert",  // 111
    "Error occured while direct path load",  // 112
    "Error occured while direct path field set",  // 113
    "Error occured while allocating descriptor",  // 114
    "Can not create SQLDMOApplication instance",  // 115
    "dmolistservers unhandled exception",  // 116
    "Index segment invalid or out of range",  // 117
    "Fast Load has not been enabled yet",  // 118
    "Length is invalid or out of range",  // 119
    "Record is not positioned",  // 120
    "Invalid Database name",  // 121
    "Number of parameters does not match",  // 122
    nullptr,  // 123: no text
    "Sequence to handle auto-increment field is missing",  // 124
    "Error occured while direct path memory allocation",  // 125
    "User does not have enough rights to access V$PARAMETER view",  // 126
};

// Answers a pointer to a string literal, so a caller may keep it for the life of the process and
// must never free it. The code is compared as a whole 32-bit value. A code that is not listed,
// such as 0 or 0xC0000001, falls through to the fixed fallback text rather than to null, so
// callers need no null test here, unlike with DBMSErrorTexts row 123.
const char* FaultCodeText(uint32_t code) {
    // A plain aggregate that pairs a code with its text, so that the table below can be a
    // constexpr array.
    struct Entry {
        uint32_t code;
        const char* text;
    };
    // Being static constexpr, the table is built at compile time and needs no run-time
    // initialisation, so the lookup works even during static construction or teardown. Each code
    // appears only once, and since the scan is linear, the order of the rows has no effect on the
    // result.
    static constexpr Entry kTexts[] = {
        {0xC0000005, "Access Violation (EXCEPTION_ACCESS_VIOLATION)"},
        {0xC0000006, "In-page I/O Error (EXCEPTION_IN_PAGE_ERROR)"},
        {0xC000001D, "Illegal Instruction (EXCEPTION_ILLEGAL_INSTRUCTION)"},
        {0xC0000025, "Non-Continuable Exception (EXCEPTION_NONCONTINUABLE_EXCEPTION)"},
        {0xC000008C, "Array Bounds Exceeded (EXCEPTION_ARRAY_BOUNDS_EXCEEDED)"},
        {0xC0000090, "Invalid Floating-Point Operation (EXCEPTION_FLT_INVALID_OPERATION)"},
        {0xC0000092, "Floating-Point Divide by Zero (EXCEPTION_FLT_DIVIDE_BY_ZERO)"},
        {0xC0000094, "Integer Divide by Zero (EXCEPTION_INT_DIVIDE_BY_ZERO)"},
        {0xC00000FD, "Stack Overflow (EXCEPTION_STACK_OVERFLOW)"},
        {0xC0000135, "DLL Not Found (STATUS_DLL_NOT_FOUND)"},
        {0xC0000142, "DLL Initialization Failed (STATUS_DLL_INIT_FAILED)"},
        {0xC0000374, "Heap Corruption (STATUS_HEAP_CORRUPTION)"},
    };
    // A linear scan of the twelve entries that returns the first match. For 0xC0000094 the loop
    // passes seven entries and returns "Integer Divide by Zero (EXCEPTION_INT_DIVIDE_BY_ZERO)"
    // from the eighth.
    for (const Entry& entry : kTexts)
        if (entry.code == code) return entry.text;
    // Reached only when no entry matched.
    return "Unknown SEH exception";
}
