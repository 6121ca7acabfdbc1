// Large objects of an oid column of the current row: length, reads, blanking
// a range, truncating, writing, appending and loading a client file. libpq's
// large-object calls work only inside a transaction, so without a driver
// transaction each operation runs in one of its own.
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "model/column_definition.h"
#include "model/field_value_buffer.h"
#include "model/table_definition.h"
#include "pg/connection_calls.h"
#include "pg/connection_wrapper.h"
#include "pg/pg_cursor.h"
#include "pg/pg_sql_api.h"
#include "runtime/errors.h"
#include "runtime/perf_counters.h"
#include "runtime/trace.h"

namespace {

constexpr int kLobAccess = 0x60000;  // INV_READ | INV_WRITE
constexpr int32_t kResultSetNotPrepared = 37;
constexpr size_t kBlankBlock = 65536;
constexpr size_t kMaxPath = 1023;

[[noreturn]] void Fail(const char* text) { throw CDBMSException(3, 0, text); }

void TraceStamped(int32_t level, const std::string& text) { TraceLine(level, "", text.c_str()); }

PGconn* Handle(CConnectionState& state) {
    if (!state.connection) throw CDBMSException(3, 0, "Connection has been lost");
    return state.connection;
}

// Descriptors live in the connection they were opened on, until its
// transaction ends.
int OpenLob(CConnectionState& state, Oid oid) {
    auto found = state.openLobs.find(oid);
    if (found != state.openLobs.end()) return found->second;
    CountRoundTrip(state);
    const int descriptor = lo_open(Handle(state), oid, kLobAccess);
    if (descriptor < 0) Fail("Error opening LOB using the object identifier");
    state.openLobs[oid] = descriptor;
    return descriptor;
}

int Seek(CConnectionState& state, int descriptor, int64_t offset, int whence) {
    CountRoundTrip(state);
    return static_cast<int>(lo_lseek64(Handle(state), descriptor, offset, whence));
}

std::string Shown(const char* bytes, int count) { return std::string(bytes, count > 0 ? count : 0); }

int32_t ReadAt(CConnectionState& state, Oid oid, uint32_t offset, uint32_t size, char* buffer, const char* word) {
    const int descriptor = OpenLob(state, oid);
    if (Seek(state, descriptor, offset, SEEK_SET) < 0) Fail("Error reading from the LOB");
    CountRoundTrip(state);
    const int count = lo_read(Handle(state), descriptor, buffer, size);
    if (IsTraceLevel(2))
        TraceStamped(2, std::string(word) + " ( " + std::to_string(oid) + ") at offset " + std::to_string(offset) +
                            ", " + std::to_string(count) + " bytes: '" + Shown(buffer, count) + "'");
    if (count < 0) Fail("Error reading from the LOB");
    return count;
}

void WriteAll(CConnectionState& state, int descriptor, const char* bytes, uint32_t length, const char* failure) {
    uint32_t done = 0;
    // lo_write takes an int count: large values go in pieces.
    while (done < length) {
        const uint32_t piece = std::min<uint32_t>(length - done, 1u << 30);
        CountRoundTrip(state);
        const int written = lo_write(Handle(state), descriptor, bytes + done, piece);
        if (written <= 0 || static_cast<uint32_t>(written) != piece) Fail(failure);
        done += piece;
    }
}

void TraceWrite(const char* word, Oid oid, const CFieldValueBuffer& value) {
    if (!IsTraceLevel(2)) return;
    TraceStamped(2, std::string(word) + " (" + std::to_string(oid) + ") " + std::to_string(value.length) +
                        " bytes: " + value.columnName + " ='" +
                        std::string(value.data ? value.data : "", value.data ? value.length : 0) + "'");
}

const char* Blanks() {
    static const std::vector<char> block(kBlankBlock, ' ');
    return block.data();
}

}  // namespace

CConnectionState& CPgSqlApi::LobState() {
    CConnectionState* state = m_ptrCurrentRS && m_ptrCurrentRS->m_Connection ? m_ptrCurrentRS->m_Connection->m_State
                                                                             : m_Connection.m_State;
    if (!state) throw CDBMSException(3, 0, "Connection has been lost");
    return *state;
}

int32_t CPgSqlApi::LobResultColumn(CTableDefinition* table, int32_t position) {
    CPgCursor& cursor = *m_ptrCurrentRS;
    if (!cursor.m_Result || cursor.m_Row < 0 || static_cast<uint32_t>(cursor.m_Row) >= cursor.m_Rows)
        throw CDBMSException(3, 39, nullptr);
    // The find's select list may leave columns out: the column is found by
    // its name among those the result holds.
    if (table && position >= 0 && static_cast<size_t>(position) < table->columns.size() && table->columns[position]) {
        const std::string quoted = std::string("\"") + table->columns[position]->name + "\"";
        const int found = PQfnumber(cursor.m_Result, quoted.c_str());
        if (found >= 0) return found;
    }
    if (table) throw CDBMSException(3, 49, nullptr);
    if (position < 0 || position >= cursor.m_Columns) throw CDBMSException(3, 49, nullptr);
    return position;
}

uint32_t& CPgSqlApi::LobPosition(int32_t column) {
    CPgCursor& cursor = *m_ptrCurrentRS;
    return cursor.m_LobPositions[cursor.m_Row * cursor.m_Columns + column];
}

bool CPgSqlApi::RunLobOperation(const char* timerName, const char* startLine, bool alwaysCommit,
                                const std::function<bool()>& work) {
    CPerfTimer timer(timerName, "", "", "", true);
    ClearErrorRecord();
    if (!m_ptrCurrentRS) {
        if (startLine) TraceStamped(-1, startLine);
        setError(DBMSErrorTexts[kResultSetNotPrepared], 3, kResultSetNotPrepared);
        return false;
    }
    bool begun = false;
    if (GetTransactionDepth() == 0) {
        CPerfTimer implicit("LOB-ImplicitTransaction", "", "", "", true);
        if (!BeginTransaction()) return false;
        begun = true;
    }
    bool done = false;
    try {
        done = work();
    } catch (const CDBMSException& error) {
        setError(error);
        if (startLine) TraceStamped(-1, startLine);
        done = false;
    }
    if (begun) {
        CPerfTimer implicit("LOB-ImplicitTransaction", "", "", "", true);
        // Keep the operation's own error when the end fails as well.
        CDBMSException kept(m_ErrorClass, m_ErrorCode, m_ErrorText);
        const bool hadError = !done;
        if (done || alwaysCommit) {
            if (!CommitTransaction()) done = false;
        } else {
            RollbackTransaction();
        }
        if (hadError) setError(kept);
    }
    return done;
}

int32_t CPgSqlApi::LobLength(CTableDefinition* table, int32_t position) {
    int64_t length = -1;
    const bool done = RunLobOperation("LOB-Length", "LobLength:", true, [&] {
        const int32_t column = LobResultColumn(table, position);
        const Oid oid = m_ptrCurrentRS->GetLobOid(column);
        if (oid == 0) {
            length = 0;
        } else {
            CConnectionState& state = LobState();
            const int descriptor = OpenLob(state, oid);
            CountRoundTrip(state);
            const int64_t at = lo_tell64(Handle(state), descriptor);
            const int64_t end = at < 0 ? -1 : lo_lseek64(Handle(state), descriptor, 0, SEEK_END);
            CountRoundTrip(state);
            if (at < 0 || end < 0 || Seek(state, descriptor, at, SEEK_SET) < 0) Fail("Error positioning in a LOB");
            length = end;
        }
        if (IsTraceLevel(2)) TraceStamped(2, "LobLength: " + std::to_string(length));
        return true;
    });
    if (!done) return -1;
    return length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
}

int CPgSqlApi::OpenChangedLob(CTableDefinition* table, int32_t position, CConnectionState& state) {
    const int32_t column = LobResultColumn(table, position);
    const Oid oid = m_ptrCurrentRS->GetLobOid(column);
    if (oid == 0) Fail("The LOB is empty");
    LobPosition(column) = 0;
    return OpenLob(state, oid);
}

bool CPgSqlApi::LobErase(CTableDefinition* table, int32_t position, uint32_t size, uint32_t offset) {
    if (IsTraceLevel(2))
        TraceStamped(2, "LobErase " + std::to_string(size) + " bytes at offset " + std::to_string(offset));
    return RunLobOperation("LOB-Erase", nullptr, false, [&] {
        CConnectionState& state = LobState();
        const int descriptor = OpenChangedLob(table, position, state);
        if (offset < 1 || Seek(state, descriptor, offset - 1, SEEK_SET) < 0)
            Fail("Error positioning at the specified offset in the LOB");
        for (uint32_t left = size; left > 0;) {
            const uint32_t piece = std::min<uint32_t>(left, kBlankBlock);
            WriteAll(state, descriptor, Blanks(), piece, "Error writing the LOB");
            left -= piece;
        }
        return true;
    });
}

bool CPgSqlApi::LobTruncate(CTableDefinition* table, int32_t position, uint32_t length) {
    if (IsTraceLevel(2)) TraceStamped(2, "LobTruncate at length " + std::to_string(length));
    return RunLobOperation("LOB-Truncate", nullptr, false, [&] {
        CConnectionState& state = LobState();
        const int descriptor = OpenChangedLob(table, position, state);
        CountRoundTrip(state);
        if (lo_truncate64(Handle(state), descriptor, length) < 0) Fail("Error truncating the LOB");
        return true;
    });
}

int32_t CPgSqlApi::LobRead(CTableDefinition* table, int32_t position, int32_t mode, uint32_t length, char* dest) {
    int32_t count = -1;
    const bool done = RunLobOperation("LOB-Read", "LobRead:", true, [&] {
        const int32_t column = LobResultColumn(table, position);
        const Oid oid = m_ptrCurrentRS->GetLobOid(column);
        if (dest) dest[0] = '\0';
        if (oid == 0) {
            count = 0;
            return true;
        }
        uint32_t& at = LobPosition(column);
        if (mode == 2) at = 0;
        std::vector<char> buffer(static_cast<size_t>(length) + 2);
        CConnectionState& state = LobState();
        count = ReadAt(state, oid, at, length, buffer.data(), "ReadLob");
        CountRoundTrip(state);
        const int64_t now = lo_tell64(Handle(state), OpenLob(state, oid));
        at = now < 0 ? at + static_cast<uint32_t>(count) : static_cast<uint32_t>(now);
        if (dest) {
            std::memcpy(dest, buffer.data(), static_cast<size_t>(count));
            dest[count] = '\0';
        }
        if (IsTraceLevel(2)) TraceStamped(2, "LobRead " + std::to_string(count) + " bytes ");
        return true;
    });
    return done ? count : -1;
}

int32_t CPgSqlApi::LobReadChunk(CTableDefinition* table, int32_t position, uint32_t offset, uint32_t size,
                                char* dest) {
    int32_t count = -1;
    const bool done = RunLobOperation("LOB-Read", "LobReadChunk:", true, [&] {
        const int32_t column = LobResultColumn(table, position);
        const Oid oid = m_ptrCurrentRS->GetLobOid(column);
        if (oid == 0) {
            if (dest && size) dest[0] = '\0';
            count = 0;
            return true;
        }
        count = ReadAt(LobState(), oid, offset, size, dest, "ReadLobEx");
        if (IsTraceLevel(2))
            TraceStamped(2, "LobReadChunk " + std::to_string(count) + " bytes from offset " + std::to_string(offset));
        return true;
    });
    return done ? count : -1;
}

bool CPgSqlApi::WriteLobValue(CTableDefinition* table, int32_t position, const CFieldValueBuffer& value, bool append) {
    if (IsTraceLevel(2))
        TraceStamped(2, std::string(append ? "LobWriteAppend " : "LobWrite ") + std::to_string(value.length) +
                            (append ? " bytes" : " bytes "));
    return RunLobOperation(append ? "LOB-Append" : "LOB-Write", nullptr, false, [&] {
        const int32_t column = LobResultColumn(table, position);
        CConnectionState& state = LobState();
        bool created = false;
        Oid oid = m_ptrCurrentRS->GetLobOid(column);
        if (oid == 0) {
            CountRoundTrip(state);
            oid = lo_creat(Handle(state), kLobAccess);
            if (oid == 0) Fail("Error creating a LOB");
            m_ptrCurrentRS->SetLobOid(column, oid);
            created = true;
        }
        LobPosition(column) = 0;
        const int descriptor = OpenLob(state, oid);
        TraceWrite(append ? "Transact WriteAppendLob" : "Transact WriteLob", oid, value);
        if (append) {
            if (Seek(state, descriptor, 0, SEEK_END) < 0) Fail("Error appending the LOB");
        } else {
            CountRoundTrip(state);
            if (lo_truncate64(Handle(state), descriptor, 0) < 0) Fail("Error writing the LOB");
            if (Seek(state, descriptor, 0, SEEK_SET) < 0) Fail("Error writing the LOB");
        }
        if (value.data && value.length > 0)
            WriteAll(state, descriptor, value.data, value.length,
                     append ? "Error appending the LOB" : "Error writing the LOB");
        if (!created) return true;
        CColumnDefinition* definition = table ? table->columns[static_cast<size_t>(position)].get() : nullptr;
        return StoreNewLobOid(table, oid, definition);
    });
}

bool CPgSqlApi::LobWrite(CTableDefinition* table, int32_t position, const CFieldValueBuffer& value) {
    return WriteLobValue(table, position, value, false);
}

bool CPgSqlApi::LobWriteAppend(CTableDefinition* table, int32_t position, const CFieldValueBuffer& value) {
    return WriteLobValue(table, position, value, true);
}

bool CPgSqlApi::LobLoadFromFile(CTableDefinition* table, int32_t position, const char* directory,
                                const char* fileName) {
    std::string path = std::string(directory ? directory : "") + "/" + (fileName ? fileName : "");
    if (IsTraceLevel(2)) TraceStamped(2, "LobLoadFromFile " + path);
    return RunLobOperation("LOB-LoadLobFromFile", "LobLoadFromFile:", false, [&] {
        const int32_t column = LobResultColumn(table, position);
        CConnectionState& state = LobState();
        LobPosition(column) = 0;
        // A leading "/" is absolute, as a drive letter is on Windows.
        const bool absolute = !path.empty() && (path[0] == '/' || (path.size() > 1 && path[1] == ':'));
        if (!absolute) {
            char current[kMaxPath + 1];
            if (!getcwd(current, sizeof current)) Fail("Path to LOB is too long");
            path = std::string(current) + "/" + path;
        }
        if (path.size() > kMaxPath) Fail("Path to LOB is too long");
        // lo_import reads the file here, on the client, and sends its bytes:
        // the path never reaches the server or any statement text. The new
        // object comes first, so that a file that cannot be read leaves the
        // row's object as it was, inside a caller's transaction too.
        CountRoundTrip(state);
        const Oid oid = lo_import(Handle(state), path.c_str());
        if (oid == 0) Fail("Error importing the LOB from a file");
        const Oid old = m_ptrCurrentRS->GetLobOid(column);
        if (old != 0) {
            auto open = state.openLobs.find(old);
            if (open != state.openLobs.end()) {
                CountRoundTrip(state);
                lo_close(Handle(state), open->second);  // its failure changes nothing: the object goes
                state.openLobs.erase(open);
            }
            CountRoundTrip(state);
            if (lo_unlink(Handle(state), old) < 0) Fail("Error importing the LOB from a file");
        }
        m_ptrCurrentRS->SetLobOid(column, oid);
        CColumnDefinition* definition = table ? table->columns[static_cast<size_t>(position)].get() : nullptr;
        return StoreNewLobOid(table, oid, definition);
    });
}

bool CPgSqlApi::StoreNewLobOid(CTableDefinition* table, uint32_t oid, const CColumnDefinition* column) {
    if (!table || !column) return false;
    char text[24];
    std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(oid));
    CFieldValueBuffer value;
    std::snprintf(value.columnName, sizeof value.columnName, "%s", column->name);
    value.parameterIndex = 0;
    value.columnPosition = -1;
    value.typeOid = 26;
    value.parameterMode = 0;
    value.SetBytes(text, static_cast<uint32_t>(std::strlen(text)));
    CFieldValueList list;
    list.AppendFieldValue(std::move(value));
    list.count = 1;
    // The update moves the current result set: the row's cursor stays the
    // one the large object was reached through.
    CPgCursor* current = m_ptrCurrentRS;
    const bool updated = UpdateRecord(table, &list);
    m_ptrCurrentRS = current;
    if (updated) return true;
    TraceLine(0, "", GetStatementText());
    const CDBMSException error(3, m_HostError, m_ErrorText);
    setError(error);
    return false;
}
