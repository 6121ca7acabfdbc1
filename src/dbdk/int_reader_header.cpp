// First stage of the ".int" reader: the header lines.
#include <cstring>
#include <string>

#include "dbdk/int_reader.h"
#include "dbdk/int_reader_internal.h"
#include "runtime/df_errors.h"
#include "runtime/host_calls.h"
#include "runtime/sql_text.h"

using namespace int_reader_detail;

namespace {

constexpr const char* kDriverId = "KVX_PG";

template <size_t N>
void TakeName(char (&name)[N], const char* value) {
    size_t length = std::strlen(value);
    // A name that does not fit is refused, never cut: a cut name could
    // name another table.
    if (length >= N) {
        ReportValueError(value);
        return;
    }
    std::memcpy(name, value, length + 1);
}

// A name the server reads (a table's, a database's, a schema's): one past
// its 63 bytes is refused as the setters refuse it, never cut, since the
// server would take the first 63 bytes, the name of another object.
template <size_t N>
void TakeServerName(char (&name)[N], const char* value) {
    if (std::strlen(value) > kServerNameBytes) {
        const std::string text = std::string(value) + " (" + std::to_string(std::strlen(value)) +
                                 " bytes, PostgreSQL names hold at most " + std::to_string(kServerNameBytes) + ")";
        ReportValueError(text.c_str());
        return;
    }
    TakeName(name, value);
}

// A number line: an error, and the header keeps what it had, when the
// number does not fit 32 bits.
bool TakeNumber(const char* keyword, const char* value, int32_t* number) {
    if (TakeIntNumber(keyword, value, number)) return true;
    ReportValueError(value);
    return false;
}

bool Is(const char* keyword, const char* word) { return std::strcmp(keyword, word) == 0; }

}  // namespace

int32_t ParseIntHeader(IntFileHeader* header) {
    if (!header) return -1;
    header->encodingId = -1;
    char keyword[kIntLineSize];
    char value[kIntLineSize];
    for (;;) {
        IntLineFault fault = IntLineFault::kNone;
        uint16_t number = ReadIntLine(keyword, sizeof keyword, value, sizeof value, &fault);
        if (fault != IntLineFault::kNone) {
            ReportLineFault(fault, keyword, value);
            return -1;
        }
        if (number == kIntLineEnd) {
            header->pendingKeyword[0] = '\0';
            header->pendingValue[0] = '\0';
            return kIntLineEnd;
        }

        int32_t n = 0;
        if (Is(keyword, "DRIVER_NAME")) {
            if (!SameWord(value, kDriverId)) {
                HostReportError(kHostErrorOtherDriver, value);
                return -1;
            }
        } else if (Is(keyword, "DATABASE_NAME") || Is(keyword, "TABLE_NAME")) {
            TakeServerName(header->tableName, value);
        } else if (Is(keyword, "SERVER_NAME")) {
            TakeName(header->serverName, value);
        } else if (Is(keyword, "SCHEMA_NAME")) {
            TakeName(header->ownerName, value);
        } else if (Is(keyword, "DATABASE_SPACE_NAME") || Is(keyword, "DB_NAME")) {
            TakeServerName(header->databaseName, value);
        } else if (Is(keyword, "NAME_SPACE") || Is(keyword, "PG_NAMESPACE")) {
            TakeServerName(header->pgNamespace, value);
        } else if (Is(keyword, "SYSTEM_FILE")) {
            if (SameWord(value, "YES"))
                header->systemFile = 1;
            else if (SameWord(value, "NO"))
                header->systemFile = 0;
            else
                HostReportError(kHostErrorBadIntValue, value);
        } else if (Is(keyword, "NUMBER_DF_FIELDS")) {
            if (TakeNumber(keyword, value, &n)) {
                if (n < 1)
                    ReportValueError(value);
                else
                    header->numberOfDfFields = n;
            }
        } else if (Is(keyword, "DISABLE_HINTS")) {
            if (TakeNumber(keyword, value, &n)) header->hintsEnabled = n != 1 ? 1 : 0;
        } else if (Is(keyword, "OPTIMIZE_SCHEME")) {
            // Read by older drivers; nothing here depends on it.
        } else if (Is(keyword, "LOCAL_DICTIONARY")) {
            if (TakeNumber(keyword, value, &n)) header->localDictionary = n;
        } else if (Is(keyword, "ENCODING_ID")) {
            // -1 keeps the connection's encoding; nothing below it means anything.
            if (TakeNumber(keyword, value, &n)) {
                if (n < -1)
                    ReportValueError(value);
                else
                    header->encodingId = n;
            }
        } else {
            static_assert(sizeof keyword <= sizeof header->pendingKeyword);
            std::memcpy(header->pendingKeyword, keyword, std::strlen(keyword) + 1);
            std::memcpy(header->pendingValue, value, std::strlen(value) + 1);
            return number;
        }
    }
}
