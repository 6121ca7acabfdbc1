// Large objects of an oid column of the current row: length, reads, blanking
// a range, truncating, writing, appending and loading a client file. libpq's
// large-object calls work only inside a transaction, so without a driver
// transaction each operation runs in one of its own.
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "model/column_definition.h"
#include "model/field_value_buffer.h"
#include "model/table_definition.h"
#include "pg/connection_calls.h"
#include "pg/connection_wrapper.h"
#include "pg/pg_cursor.h"
#include "pg/pg_sql_api.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/perf_counters.h"
#include "runtime/sql_text.h"
#include "runtime/trace.h"

namespace {

constexpr int kLobAccess = 0x60000;  // INV_READ | INV_WRITE
constexpr int32_t kResultSetNotPrepared = 37;
constexpr const char* kLostWithTheRow =
    "The connection to the server was lost and made again; the record it had read is read again by the next command";
constexpr size_t kBlankBlock = 65536;
constexpr size_t kMaxPath = 1023;

[[noreturn]] void Fail(const char* text) { throw CDBMSException(3, 0, text); }

// The failure text followed by why, in libpq's or the server's words (the
// large-object calls leave them on the connection).
[[noreturn]] void FailWithReason(const char* text, PGconn* handle) {
    std::string reason = handle ? PQerrorMessage(handle) : "";
    if (reason.rfind("ERROR:", 0) == 0) reason.erase(0, reason.find_first_not_of(' ', 6));
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    std::string told = text;
    if (!reason.empty()) told += ": " + reason;
    Fail(told.c_str());
}

void TraceStamped(int32_t level, const std::string& text) { TraceLine(level, "", text.c_str()); }

std::string Shown(const char* bytes, int count) { return std::string(bytes, count > 0 ? count : 0); }

void TraceRead(const char* word, Oid oid, uint32_t offset, int count, const char* buffer) {
    if (IsTraceLevel(2))
        TraceStamped(2, std::string(word) + " ( " + std::to_string(oid) + ") at offset " + std::to_string(offset) +
                            ", " + std::to_string(count) + " bytes: '" + Shown(buffer, count) + "'");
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

CPgConnection& CursorConnection(CPgConnection* connection) {
    if (!connection || !connection->m_State) throw CDBMSException(3, 0, "Connection has been lost");
    return *connection;
}

}  // namespace

// ---- the connection's large-object operations ----

PGconn* CPgConnection::LobHandle() const {
    if (!m_State || !m_State->connection) throw CDBMSException(3, 0, "Connection has been lost");
    return m_State->connection;
}

// Descriptors live in the connection they were opened on, until its
// transaction ends.
COpenLob& CPgConnection::OpenLob(Oid oid) {
    PGconn* handle = LobHandle();
    auto found = m_State->openLobs.find(oid);
    if (found != m_State->openLobs.end()) return found->second;
    CountRoundTrip(*m_State);
    const int descriptor = lo_open(handle, oid, kLobAccess);
    // The server's reason (most often an object another user deleted)
    // goes with the text, so the program can tell.
    if (descriptor < 0) FailWithReason("Error opening LOB using the object identifier", handle);
    COpenLob& lob = m_State->openLobs[oid];
    lob.descriptor = descriptor;
    lob.position = 0;
    return lob;
}

int64_t CPgConnection::SeekLob(COpenLob& lob, int64_t offset, int whence) {
    if (whence == SEEK_SET && offset >= 0 && lob.position == offset) return offset;
    PGconn* handle = LobHandle();
    CountRoundTrip(*m_State);
    const int64_t at = lo_lseek64(handle, lob.descriptor, offset, whence);
    lob.position = at < 0 ? -1 : at;
    return at;
}

void CPgConnection::WriteLobBytes(COpenLob& lob, const char* bytes, uint32_t length, const char* failure) {
    PGconn* handle = LobHandle();
    uint32_t done = 0;
    // lo_write takes an int count: large values go in pieces.
    while (done < length) {
        const uint32_t piece = std::min<uint32_t>(length - done, 1u << 30);
        CountRoundTrip(*m_State);
        const int written = lo_write(handle, lob.descriptor, bytes + done, piece);
        if (written <= 0 || static_cast<uint32_t>(written) != piece) {
            lob.position = -1;
            Fail(failure);
        }
        if (lob.position >= 0) lob.position += piece;
        done += piece;
    }
}

void CPgConnection::TruncateLob(Oid oid, int64_t length) {
    COpenLob& lob = OpenLob(oid);
    CountRoundTrip(*m_State);
    if (lo_truncate64(LobHandle(), lob.descriptor, length) < 0) {
        lob.position = -1;
        Fail("Error truncating the LOB");
    }
}

int32_t CPgConnection::ReadLobEx(Oid oid, uint32_t offset, uint32_t size, char* buffer) {
    COpenLob& lob = OpenLob(oid);
    if (SeekLob(lob, offset, SEEK_SET) < 0) Fail("Error reading from the LOB");
    CountRoundTrip(*m_State);
    const int count = lo_read(LobHandle(), lob.descriptor, buffer, size);
    lob.position = count < 0 ? -1 : lob.position + count;
    TraceRead("ReadLobEx", oid, offset, count, buffer);
    if (count < 0) Fail("Error reading from the LOB");
    return count;
}

int32_t CPgConnection::ReadLob(Oid oid, int32_t mode, uint32_t& position, uint32_t length, char* buffer) {
    COpenLob& lob = OpenLob(oid);
    if (mode == 2) position = 0;
    const uint32_t from = position;
    if (SeekLob(lob, from, SEEK_SET) < 0) Fail("Error reading from the LOB");
    CountRoundTrip(*m_State);
    const int count = lo_read(LobHandle(), lob.descriptor, buffer, length);
    TraceRead("ReadLob", oid, from, count, buffer);
    if (count < 0) {
        lob.position = -1;
        Fail("Error reading from the LOB");
    }
    // The descriptor's offset is known after the read: no lo_tell.
    lob.position += count;
    position = static_cast<uint32_t>(lob.position);
    return count;
}

void CPgConnection::WriteLob(Oid oid, const CFieldValueBuffer& value) {
    COpenLob& lob = OpenLob(oid);
    TraceWrite("Transact WriteLob", oid, value);
    CountRoundTrip(*m_State);
    if (lo_truncate64(LobHandle(), lob.descriptor, 0) < 0) {
        lob.position = -1;
        Fail("Error writing the LOB");
    }
    if (SeekLob(lob, 0, SEEK_SET) < 0) Fail("Error writing the LOB");
    if (value.data && value.length > 0) WriteLobBytes(lob, value.data, value.length, "Error writing the LOB");
}

void CPgConnection::WriteAppendLob(Oid oid, const CFieldValueBuffer& value) {
    COpenLob& lob = OpenLob(oid);
    TraceWrite("Transact WriteAppendLob", oid, value);
    if (SeekLob(lob, 0, SEEK_END) < 0) Fail("Error appending the LOB");
    if (value.data && value.length > 0) WriteLobBytes(lob, value.data, value.length, "Error appending the LOB");
}

Oid CPgConnection::CreateLob() {
    PGconn* handle = LobHandle();
    CountRoundTrip(*m_State);
    const Oid oid = lo_creat(handle, kLobAccess);
    if (oid == 0) Fail("Error creating a LOB");
    return oid;
}

Oid CPgConnection::ImportLobFile(const char* path) {
    PGconn* handle = LobHandle();
    CountRoundTrip(*m_State);
    const Oid oid = lo_import(handle, path);
    // Why: a file that cannot be opened or read (libpq's words with the
    // system's reason), or the server's refusal.
    if (oid == 0) FailWithReason("Error importing the LOB from a file", handle);
    return oid;
}

bool CPgConnection::DropLob(Oid oid) {
    PGconn* handle = LobHandle();
    auto open = m_State->openLobs.find(oid);
    if (open != m_State->openLobs.end()) {
        CountRoundTrip(*m_State);
        lo_close(handle, open->second.descriptor);  // its failure changes nothing: the object goes
        m_State->openLobs.erase(open);
    }
    CountRoundTrip(*m_State);
    return lo_unlink(handle, oid) >= 0;
}

// ---- the cursor's operations on a cell of its current row ----

int64_t CPgCursor::GetLobLength(int32_t column) {
    const Oid oid = GetLobOid(column);
    if (oid == 0) return 0;
    CPgConnection& connection = CursorConnection(m_Connection);
    // Reads and writes seek where they start (or know they stand there),
    // so the descriptor may stay at the end instead of going back.
    const int64_t end = connection.SeekLob(connection.OpenLob(oid), 0, SEEK_END);
    if (end < 0) Fail("Error positioning in a LOB");
    return end;
}

void CPgCursor::EraseLob(int32_t column, uint32_t size, uint32_t offset) {
    const Oid oid = GetLobOid(column);
    if (oid == 0) Fail("The LOB is empty");
    LobReadPosition(column) = 0;
    CPgConnection& connection = CursorConnection(m_Connection);
    COpenLob& lob = connection.OpenLob(oid);
    if (offset < 1 || connection.SeekLob(lob, offset - 1, SEEK_SET) < 0)
        Fail("Error positioning at the specified offset in the LOB");
    for (uint32_t left = size; left > 0;) {
        const uint32_t piece = std::min<uint32_t>(left, kBlankBlock);
        connection.WriteLobBytes(lob, Blanks(), piece, "Error writing the LOB");
        left -= piece;
    }
}

int32_t CPgCursor::ReadLob(int32_t column, int32_t mode, uint32_t length, char* dest) {
    const Oid oid = GetLobOid(column);
    if (dest) dest[0] = '\0';
    if (oid == 0) return 0;
    CPgConnection& connection = CursorConnection(m_Connection);
    if (dest) {
        // The caller's room takes the bytes straight from the server.
        try {
            const int32_t count = connection.ReadLob(oid, mode, LobReadPosition(column), length, dest);
            dest[count] = '\0';
            return count;
        } catch (...) {
            dest[0] = '\0';
            throw;
        }
    }
    std::vector<char> buffer;
    try {
        buffer.resize(static_cast<size_t>(length) + 2);
    } catch (const std::bad_alloc&) {
        Fail("Out of memory");
    }
    return connection.ReadLob(oid, mode, LobReadPosition(column), length, buffer.data());
}

bool CPgCursor::UnlinkLob(int32_t column) {
    const Oid oid = GetLobOid(column);
    LobReadPosition(column) = 0;
    if (oid == 0) return true;
    SetLobOid(column, 0);
    return CursorConnection(m_Connection).DropLob(oid);
}

Oid CPgCursor::ImportLob(int32_t column, const std::string& path) {
    LobReadPosition(column) = 0;
    std::string full = path;
    // A leading "/" is absolute, as a drive letter is on Windows.
    const bool absolute = !full.empty() && (full[0] == '/' || (full.size() > 1 && full[1] == ':'));
    if (!absolute) {
        char current[kMaxPath + 1];
        if (!getcwd(current, sizeof current)) Fail("Path to LOB is too long");
        full = std::string(current) + "/" + full;
    }
    if (full.size() > kMaxPath) Fail("Path to LOB is too long");
    // lo_import reads the file here, on the client, and sends its bytes:
    // the path never reaches the server or any statement text.
    return CursorConnection(m_Connection).ImportLobFile(full.c_str());
}

// ---- the access layer's operations ----

int32_t CPgSqlApi::LobResultColumn(CTableDefinition* table, int32_t position) {
    CPgCursor& cursor = *m_ptrCurrentRS;
    if (!cursor.m_Result || cursor.m_Row < 0 || static_cast<uint32_t>(cursor.m_Row) >= cursor.m_Rows)
        throw CDBMSException(3, 39, nullptr);
    // The find's select list may leave columns out: the column is found by
    // its name among those the result holds.
    if (table && position >= 0 && static_cast<size_t>(position) < table->columns.size() && table->columns[position]) {
        const std::string quoted = QuoteSqlIdentifier(table->columns[position]->name);
        const int found = PQfnumber(cursor.m_Result, quoted.c_str());
        if (found >= 0) return found;
    }
    if (table) throw CDBMSException(3, 49, nullptr);
    if (position < 0 || position >= cursor.m_Columns) throw CDBMSException(3, 49, nullptr);
    return position;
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
    // Inside the program's transaction, begun by the entry points or by its
    // own SQL, the operation is part of it and ends none of it.
    if (GetTransactionDepth() == 0 && !InSqlTransaction()) {
        CPerfTimer implicit("LOB-ImplicitTransaction", "", "", "", true);
        if (!BeginTransaction()) return false;
        begun = true;
        // A begin that had to make a lost connection again took the row's
        // result with it: the operation has no row to work on. It is told
        // as the lost connection it is; the next command reads the row anew.
        if (!m_ptrCurrentRS) {
            RollbackTransaction();
            setError(kLostWithTheRow, 3, kHostErrorConnectionLost);
            if (startLine) TraceStamped(-1, startLine);
            return false;
        }
    }
    bool done = false;
    try {
        done = work();
    } catch (CDBMSException& error) {
        CConnectionState* state = m_ptrCurrentRS->m_Connection ? m_ptrCurrentRS->m_Connection->m_State : nullptr;
        // The large-object calls do not tell a lost connection from a
        // refusal: the connection does, and the program is told it as such.
        if (state && state->connection && PQstatus(state->connection) == CONNECTION_BAD)
            error.SetCode(kHostErrorConnectionLost);
        setError(error);
        if (startLine) TraceStamped(-1, startLine);
        done = false;
        // Where a failed call left a descriptor is not known.
        if (state)
            for (auto& [oid, lob] : state->openLobs) lob.position = -1;
        // A refusal by the server aborted the program's transaction there.
        if (!begun) NoteFailedStatement(error.description);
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
        length = m_ptrCurrentRS->GetLobLength(LobResultColumn(table, position));
        if (IsTraceLevel(2)) TraceStamped(2, "LobLength: " + std::to_string(length));
        return true;
    });
    if (!done) return -1;
    return length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
}

bool CPgSqlApi::LobErase(CTableDefinition* table, int32_t position, uint32_t size, uint32_t offset) {
    if (IsTraceLevel(2))
        TraceStamped(2, "LobErase " + std::to_string(size) + " bytes at offset " + std::to_string(offset));
    return RunLobOperation("LOB-Erase", nullptr, false, [&] {
        m_ptrCurrentRS->EraseLob(LobResultColumn(table, position), size, offset);
        return true;
    });
}

bool CPgSqlApi::LobTruncate(CTableDefinition* table, int32_t position, uint32_t length) {
    if (IsTraceLevel(2)) TraceStamped(2, "LobTruncate at length " + std::to_string(length));
    return RunLobOperation("LOB-Truncate", nullptr, false, [&] {
        const int32_t column = LobResultColumn(table, position);
        const Oid oid = m_ptrCurrentRS->GetLobOid(column);
        if (oid == 0) Fail("The LOB is empty");
        m_ptrCurrentRS->LobReadPosition(column) = 0;
        CursorConnection(m_ptrCurrentRS->m_Connection).TruncateLob(oid, length);
        return true;
    });
}

int32_t CPgSqlApi::LobRead(CTableDefinition* table, int32_t position, int32_t mode, uint32_t length, char* dest) {
    int32_t count = -1;
    const bool done = RunLobOperation("LOB-Read", "LobRead:", true, [&] {
        count = m_ptrCurrentRS->ReadLob(LobResultColumn(table, position), mode, length, dest);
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
        count = CursorConnection(m_ptrCurrentRS->m_Connection).ReadLobEx(oid, offset, size, dest);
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
        CPgCursor& cursor = *m_ptrCurrentRS;
        CPgConnection& connection = CursorConnection(cursor.m_Connection);
        bool created = false;
        Oid oid = cursor.GetLobOid(column);
        if (oid == 0) {
            oid = connection.CreateLob();
            cursor.SetLobOid(column, oid);
            created = true;
        }
        cursor.LobReadPosition(column) = 0;
        if (append) connection.WriteAppendLob(oid, value);
        else connection.WriteLob(oid, value);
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

bool CPgSqlApi::LobSetNull(CTableDefinition* table, int32_t position) {
    if (IsTraceLevel(2)) TraceStamped(2, "LobSetNull");
    return RunLobOperation("LOB-SetNull", nullptr, false, [&] {
        const int32_t column = LobResultColumn(table, position);
        CPgCursor& cursor = *m_ptrCurrentRS;
        const Oid oid = cursor.GetLobOid(column);
        if (oid == 0 && cursor.IsNull(column)) return true;
        cursor.LobReadPosition(column) = 0;
        // The object is emptied; the row no longer names it.
        if (oid != 0) CursorConnection(cursor.m_Connection).TruncateLob(oid, 0);
        cursor.SetLobOid(column, 0);
        CColumnDefinition* definition = table ? table->columns[static_cast<size_t>(position)].get() : nullptr;
        return StoreNewLobOid(table, 0, definition);
    });
}

bool CPgSqlApi::LobLoadFromFile(CTableDefinition* table, int32_t position, const char* directory,
                                const char* fileName) {
    const std::string path = std::string(directory ? directory : "") + "/" + (fileName ? fileName : "");
    if (IsTraceLevel(2)) TraceStamped(2, "LobLoadFromFile " + path);
    return RunLobOperation("LOB-LoadLobFromFile", "LobLoadFromFile:", false, [&] {
        const int32_t column = LobResultColumn(table, position);
        CPgCursor& cursor = *m_ptrCurrentRS;
        // The new object comes first, so that a file that cannot be read
        // leaves the row's object as it was, inside a caller's transaction too.
        const Oid oid = cursor.ImportLob(column, path);
        if (!cursor.UnlinkLob(column))
            FailWithReason("Error removing the LOB the row named before the import",
                           CursorConnection(cursor.m_Connection).m_State->connection);
        cursor.SetLobOid(column, oid);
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
    // No object is SQL NULL: an empty parameter goes as NULL.
    if (oid != 0) value.SetBytes(text, static_cast<uint32_t>(std::strlen(text)));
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
