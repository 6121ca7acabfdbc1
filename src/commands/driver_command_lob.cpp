// CALL_DRIVER's large-object commands: the immediate ones (65 to 71, 107)
// act on the large object of the table's current row at once; the queued
// ones (104 to 106, 108, 110) stage a change in the field's CLobBuffer for
// the next save, or read through it in chunks.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/call_driver.h"
#include "commands/lob_commands.h"
#include "dbdk/record_save.h"
#include "model/dbms.h"
#include "model/driver_file.h"
#include "model/fetch_selection.h"
#include "model/field_value_buffer.h"
#include "model/find_parameters.h"
#include "model/record_buffer.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"

namespace {

constexpr int32_t kOidType = 26;

constexpr const char* kNotPositioned = "Record is not positioned";
constexpr const char* kNotLocked =
    "The large object can be changed only on a record found with a lock (inside a transaction)";
constexpr const char* kLobOperationFailed = "The large-object operation failed";

// A program's argument the command cannot take: 4099, saying which and why.
CommandAnswer RefuseArgument(const char* why, CommandAnswer answer) {
    HostReportError(kHostErrorBadArgument, why);
    return answer;
}

// A text argument the command needs: false (4099 raised) when missing.
bool NeedText(const char* text, const char* why) {
    if (text) return true;
    HostReportError(kHostErrorBadArgument, why);
    return false;
}

// The field number a LOB_CMD_ARG record names must be one of the table's.
bool RecordFieldInRange(const CDriverFile* file, int32_t field, uint32_t line) {
    if (field >= 1 && field <= file->numFields) return true;
    ReportAssert("lca->nField > 0 && lca->nField <= ThisFile->lNumFields", "sqllobex", line);
    const std::string text = "The LOB_CMD_ARG record's field number " + std::to_string(field) +
                             " is not a field of the table (1 to " + std::to_string(file->numFields) + ")";
    HostReportError(kHostErrorBadFieldNumber, text.c_str());
    return false;
}

// The login's recorded failure, as the program's error (25000 for server texts).
void RaiseLobError(CDBMS* dbms) {
    const int32_t code = dbms->m_HostError != 0 ? dbms->m_HostError : kHostErrorServer;
    HostReportError(code, *dbms->m_ErrorText ? dbms->m_ErrorText : kLobOperationFailed);
}

// A changing command's answer: a failure is raised with the login's text,
// so the program learns why as well as that.
CommandAnswer ChangeAnswer(CDBMS* dbms, bool done) {
    if (!done) RaiseLobError(dbms);
    return Result(done ? 0 : -1);
}

bool IsLobField(const CDriverField& field) { return field.nativeDataType == kOidType; }

// The find's row holds the field's column: false when the column-fetch
// cache left it out of the find or the value went stale since.
bool FindFetchedColumn(CDriverFile* file, int32_t f) {
    const CDriverField& field = file->fields[f];
    if (field.nativeField < 0) return true;
    if ((field.valueState == kValueStale && !field.deselected) ||
        (IcfInForce(file) && !ColumnWasFetched(file, field.nativeField)))
        return false;
    SetNeededColumn(file, field.nativeField);
    return true;
}

// The record's row is the current row of the login's current result set:
// the cursor of the last find when the pool still holds it and its row has
// the column, else the row re-read by its key. False (25000 raised) when
// neither can be had: a command never reaches the large object of another
// row.
bool PositionRecord(CDriverFile* file, int32_t f) {
    if (file->recordState == kNoRecord) {
        HostReportError(kHostErrorServer, kNotPositioned);
        return false;
    }
    file->dbms->SelectDatabaseByIndex(file->databaseEntry);
    if (file->lastRecordOperation == 2 && MakeCursorCurrent(file) && FindFetchedColumn(file, f)) return true;
    if (RefreshRecordBuffer(file, f, true, false) == 0 && file->dbms->GetCurrentResultSet()) return true;
    HostReportError(kHostErrorServer, kNotPositioned);
    return false;
}

// The column choice of the immediate commands: -1 ends the command.
int32_t LobColumn(CDriverFile* file, int32_t f, bool writes) {
    CDriverField& field = file->fields[f];
    if (!IsLobField(field)) {
        HostReportError(kHostErrorBadArgument, "This is not a LOB column");
        return -1;
    }
    // A write after a find needs the row locked by it (a find inside a
    // transaction); a row just inserted or updated is locked already.
    if (writes && file->lastRecordOperation == 2) {
        const FindParameters* last = file->dbms->GetTableRowBuffer(file->tableDefinition);
        if (!last || !last->lock) {
            HostReportError(kHostErrorServer, kNotLocked);
            return -1;
        }
    }
    if (field.nativeField < 0) {
        HostReportError(kHostErrorServer, kNotPositioned);
        return -1;
    }
    if (!PositionRecord(file, f)) return -1;
    return field.nativeField;
}

void TraceValue(const char* word, const CDriverFile* file, const CDriverField& field, int32_t length) {
    if (!IsTraceLevel(1)) return;
    std::string line = std::string(word) + (file->tableName[0] ? std::string(file->tableName) : "") + "." +
                       (field.fieldName ? field.fieldName : "") + " ='" +
                       std::string(field.value ? field.value : "", static_cast<size_t>(std::max(length, 0))) + "'";
    TraceLine(1, "", line.c_str());
    TraceLine(1, "", ("Length: " + std::to_string(length)).c_str());
}

// The field's value as a value buffer named after the field.
CFieldValueBuffer FieldValue(const CDriverField& field) {
    CFieldValueBuffer value;
    std::snprintf(value.columnName, sizeof value.columnName, "%s", field.fieldName ? field.fieldName : "");
    value.dataType = static_cast<uint32_t>(field.dataType);
    value.typeOid = kOidType;
    const uint32_t n = static_cast<uint32_t>(std::max(field.valueLength, 0));
    if (n) value.SetBytes(field.value, n);
    return value;
}

// A decimal text of a program: false for anything else or out of range.
bool ParseNumber(const char* text, long long* out) {
    if (!text) return false;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(text, &end, 10);
    while (end && *end == ' ') ++end;
    if (end == text || (end && *end) || errno == ERANGE) return false;
    *out = n;
    return true;
}

// Id 65: the large object into the field's value, from its start when
// String1 begins with "0", else from where the last read stopped.
CommandAnswer ReadLob(DriverCommand& c, int32_t f) {
    CDriverFile* file = c.file;
    CDriverField& field = file->fields[f];
    const int32_t column = LobColumn(file, f, false);
    if (column < 0) return Result(-1);
    const int32_t mode = c.string1[0] == '0' ? 2 : 0;
    // At most the field's length: the runtime takes no more from the field,
    // and the next read goes on after the last byte the program got.
    const uint32_t room = static_cast<uint32_t>(std::max(std::min(field.fieldLength, field.bufferLength), 0));
    std::vector<char> bytes(static_cast<size_t>(room) + 1);
    int32_t n = file->dbms->LobRead(file->tableDefinition, column, mode, room, bytes.data());
    if (n < 0) {
        RaiseLobError(file->dbms);
        return Result(-1);
    }
    if (n > 0) {
        n = std::min<int32_t>(n, field.bufferLength);
        std::memcpy(field.value, bytes.data(), static_cast<size_t>(n));
        field.value[n] = '\0';
        field.valueLength = n;
        field.valueState = kValueSet;
        field.notNull = 1;
        field.changed = 0;
    } else {
        if (field.value) field.value[0] = '\0';
        field.valueLength = 0;
        field.valueState = kValueEmpty;
        field.notNull = 0;
        // Only a buffer without an unsaved change goes with the value.
        if (field.lobBuffer && field.lobBuffer->mode < kLobWrite) {
            FreeLobBuffer(field.lobBuffer);
            field.lobBuffer = nullptr;
        }
    }
    TraceValue("ReadLob: ", file, field, n);
    return Direct(n);
}

// Ids 66 and 67: the field's value becomes the whole large object, or is
// added at its end.
CommandAnswer WriteLobValue(DriverCommand& c, int32_t f, bool append) {
    CDriverFile* file = c.file;
    CDriverField& field = file->fields[f];
    const int32_t column = LobColumn(file, f, true);
    if (column < 0) return Result(-1);
    const CFieldValueBuffer value = FieldValue(field);
    TraceValue(append ? "WriteAppendLob: " : "WriteLob: ", file, field, field.valueLength);
    const bool done = append ? file->dbms->LobWriteAppend(file->tableDefinition, column, value)
                             : file->dbms->LobWrite(file->tableDefinition, column, value);
    // The value is in the object now, no change of the column for a save.
    if (done) field.changed = 0;
    return ChangeAnswer(file->dbms, done);
}

CommandAnswer WriteLob(DriverCommand& c, int32_t f) { return WriteLobValue(c, f, false); }
CommandAnswer WriteAppendLob(DriverCommand& c, int32_t f) { return WriteLobValue(c, f, true); }

// Id 68: the large object's length.
CommandAnswer LobLengthOf(DriverCommand& c, int32_t f) {
    CDriverFile* file = c.file;
    const int32_t column = LobColumn(file, f, false);
    if (column < 0) return Result(-1);
    const int32_t length = file->dbms->LobLength(file->tableDefinition, column);
    if (length < 0) RaiseLobError(file->dbms);
    return Result(length);
}

// Id 69: the client file String1 "/" String2 becomes the row's large object.
CommandAnswer LoadLobFromFile(DriverCommand& c, int32_t f) {
    CDriverFile* file = c.file;
    const int32_t column = LobColumn(file, f, true);
    if (column < 0) return Result(-1);
    return ChangeAnswer(file->dbms, file->dbms->LobLoadFromFile(file->tableDefinition, column, c.string1, c.string2));
}

// Id 70: String1 bytes blanked from the offset String2 (1 the first byte).
// Counts and offsets come from the program: checked before any work.
CommandAnswer EraseLob(DriverCommand& c, int32_t f) {
    long long count = 0, offset = 0;
    if (!ParseNumber(c.string1, &count) || count < 0 || count > UINT32_MAX || !ParseNumber(c.string2, &offset) ||
        offset < 1 || offset > UINT32_MAX)
        return RefuseArgument("The count of bytes to blank (String1) must be a whole number from 0 and the offset "
                              "(String2) one from 1, the first byte",
                              Result(-1));
    CDriverFile* file = c.file;
    const int32_t column = LobColumn(file, f, true);
    if (column < 0) return Result(-1);
    return ChangeAnswer(file->dbms, file->dbms->LobErase(file->tableDefinition, column, static_cast<uint32_t>(count),
                                                         static_cast<uint32_t>(offset)));
}

// Id 71: the large object cut to the length String1.
CommandAnswer TruncateLob(DriverCommand& c, int32_t f) {
    long long length = 0;
    if (!ParseNumber(c.string1, &length) || length < 0 || length > UINT32_MAX)
        return RefuseArgument("The new length of the large object (String1) must be a whole number from 0", Result(-1));
    CDriverFile* file = c.file;
    const int32_t column = LobColumn(file, f, true);
    if (column < 0) return Result(-1);
    return ChangeAnswer(file->dbms, file->dbms->LobTruncate(file->tableDefinition, column, static_cast<uint32_t>(length)));
}

// Id 107: the length into the program's record.
CommandAnswer LengthIntoRecord(DriverCommand& c) {
    const void* address = nullptr;
    if (!LobArgumentAt(c.number, &address)) return Direct(-1);
    // The length goes into the record.
    if (!WritableAt(static_cast<const uint8_t*>(address) + kLobArgLengthAt, sizeof(uint32_t))) return Direct(-1);
    CDriverFile* file = c.file;
    if (file->recordState == kNoRecord) {
        HostReportError(kHostErrorServer, "Record buffer is inactive");
        return Result(-1);
    }
    if (!ConnectionAlive(c)) return Result(-1);
    const LobCommandArgument a = ReadLobArgument(address);
    if (a.size != kLobArgSize) {
        HostReportError(kHostErrorBadArgument, "Incorrect size of LOB_CMD_ARG Parameter");
        return Result(-1);
    }
    if (!RecordFieldInRange(file, a.field, 41)) return Result(-1);
    const int32_t f = a.field;
    if (!IsLobField(file->fields[f])) {
        HostReportError(kHostErrorBadArgument, "This is not a LOB column");
        return Result(-1);
    }
    if (file->fields[f].nativeField < 0) {
        HostReportError(kHostErrorServer, kNotPositioned);
        return Result(-1);
    }
    if (!PositionRecord(file, f)) return Result(-1);
    const int32_t length = file->dbms->LobLength(file->tableDefinition, file->fields[f].nativeField);
    if (length < 0) {
        RaiseLobError(file->dbms);
        return Result(-1);
    }
    WriteLobArgumentLength(const_cast<void*>(address), static_cast<uint32_t>(length));
    return Result(0);
}

CommandAnswer Immediate(DriverCommand& c) {
    if (c.function == 65 && !NeedText(c.string1, "String1 must say where the read starts (\"0\": at the start)"))
        return Direct(-1);
    if (c.function == 69 && (!NeedText(c.string1, "String1 must name the folder of the file to import") ||
                             !NeedText(c.string2, "String2 must name the file to import")))
        return Direct(-1);
    if (c.function == 70 && (!NeedText(c.string1, "String1 must give the count of bytes to blank") ||
                             !NeedText(c.string2, "String2 must give the offset to blank from (1: the first byte)")))
        return Direct(-1);
    if (c.function == 71 && !NeedText(c.string1, "String1 must give the new length of the large object"))
        return Direct(-1);
    CommandAnswer refusal;
    if (!HasConnection(c, &refusal)) return refusal;
    if (!HasTable(c)) return Direct(-1);
    if (c.function == 107) return LengthIntoRecord(c);
    CDriverFile* file = c.file;
    if (c.number < 1 || c.number > file->numFields) return Refuse(kHostErrorBadFieldNumber, Result(-1));
    const int32_t f = static_cast<int32_t>(c.number);
    if (c.function == 71 && file->recordState == kNoRecord) {
        HostReportError(kHostErrorServer, "Record buffer is inactive");
        return Result(-1);
    }
    if (!ConnectionAlive(c)) return Result(-1);
    switch (c.function) {
        case 65: return ReadLob(c, f);
        case 66: return WriteLob(c, f);
        case 67: return WriteAppendLob(c, f);
        case 68: return LobLengthOf(c, f);
        case 69: return LoadLobFromFile(c, f);
        case 70: return EraseLob(c, f);
        default: return TruncateLob(c, f);
    }
}

// The server side of a field's staging buffer.
class FieldLobSource : public LobSource {
public:
    FieldLobSource(CDriverFile* file, int32_t f) : file_(file), f_(f) {}
    int32_t GetTotalLength() override {
        if (file_->recordState == kNoRecord) return 0;
        if (!PositionRecord(file_, f_)) throw LobRefusal(kNotPositioned);
        const int32_t length = file_->dbms->LobLength(file_->tableDefinition, file_->fields[f_].nativeField);
        if (length < 0) throw LobRefusal(file_->dbms->m_ErrorText[0] ? file_->dbms->m_ErrorText : "Error reading from the LOB");
        return length;
    }
    int32_t ReadChunk(uint32_t offset, uint32_t n, uint8_t* dest) override {
        if (!positioned_) {
            if (!PositionRecord(file_, f_)) throw LobRefusal(kNotPositioned);
            positioned_ = true;
        }
        const int32_t k = file_->dbms->LobReadChunk(file_->tableDefinition, file_->fields[f_].nativeField, offset, n,
                                                    reinterpret_cast<char*>(dest));
        if (k < 0) throw LobRefusal(file_->dbms->m_ErrorText[0] ? file_->dbms->m_ErrorText : "Error reading from the LOB");
        return k;
    }

private:
    CDriverFile* file_;
    int32_t f_;
    bool positioned_ = false;
};

// Id 104: the whole new value, staged.
void QueueWriteLob(CLobBuffer& buffer, CDriverField& field, const uint8_t* data, uint32_t length) {
    buffer.Write(data, length);
    field.valueState = kValueSet;
}

// Id 105: bytes to add at the end, staged.
void QueueAppendLob(CLobBuffer& buffer, const uint8_t* data, uint32_t length, LobSource& source) {
    buffer.Append(data, length, source);
}

// Id 106: a chunk read through the buffer; its count goes to the record.
void ReadLobBuffered(CLobBuffer& buffer, void* record, uint8_t* data, const LobCommandArgument& a, LobSource& source) {
    WriteLobArgumentLength(record, buffer.Read(data, a.length, a.offset, source));
}

// Id 108: a new length, staged.
void QueueSetLobLength(CLobBuffer& buffer, uint32_t length) { buffer.Truncate(length, false); }

// Id 110: a null, staged.
void QueueLobExSetNull(CLobBuffer& buffer) { buffer.Truncate(0, true); }

void TraceQueued(const DriverCommand& c, CDriverFile* file, const CDriverField& field, uint32_t length) {
    if (c.function == 106 || !IsTraceLevel(0)) return;
    const char* word = c.function == 104 ? "Queue WriteLob " : c.function == 105 ? "Queue AppendLOB "
                       : c.function == 108 ? "Queue SetLobLength " : "Queue LobExSetNull ";
    std::string line = std::string(word) + file->dbms->GetQualifiedTableName(file->tableDefinition) + "." +
                       (field.fieldName ? field.fieldName : "");
    if (c.function == 110) line += " --> NULL";
    else line += (c.function == 108 ? " --> New Length :" : " --> Length :") + std::to_string(length);
    TraceLine(0, "", line.c_str());
}

// The common start of ids 104 to 106, 108 and 110, then the command.
CommandAnswer Queued(DriverCommand& c) {
    const void* address = nullptr;
    if (c.function == 110 && !c.file) return RefuseArgument("The command needs an open table", Direct(-1));
    CommandAnswer refusal;
    if (!HasConnection(c, &refusal)) return refusal;
    if (!HasTable(c)) return Direct(-1);
    if (!LobArgumentAt(c.number, &address)) return Direct(-1);
    if (!ConnectionAlive(c)) return Result(-1);
    CDriverFile* file = c.file;
    LobCommandArgument a = ReadLobArgument(address);
    if (a.size != kLobArgSize) {
        HostReportError(kHostErrorBadArgument, "Incorrect size of LOB_CMD_ARG Parameter");
        return Result(-1);
    }
    const uint32_t line = c.function == 108 ? 91 : c.function == 110 ? 135 : c.function == 106 ? 178
                          : c.function == 104 ? 225 : 267;
    if (!RecordFieldInRange(file, a.field, line)) return Result(-1);
    CDriverField& field = file->fields[a.field];
    if (!IsLobField(field)) {
        HostReportError(c.function == 104 ? kHostErrorServer : kHostErrorBadArgument, "This is not a LOB column");
        return Result(-1);
    }
    uint8_t* data = nullptr;
    if (!LobArgumentData(a, &data)) return Result(-1);
    // A read puts the bytes into the buffer and their count into the record.
    if (c.function == 106 &&
        (!WritableAt(static_cast<const uint8_t*>(address) + kLobArgLengthAt, sizeof(uint32_t)) ||
         (data && !WritableAt(data, a.length))))
        return Result(-1);
    if ((c.function == 105 || c.function == 106) && !data)
        return RefuseArgument("The LOB_CMD_ARG record names no data buffer", Direct(-1));
    if (c.function == 104 && !data && a.length > 0)
        return RefuseArgument("The LOB_CMD_ARG record names no data buffer for its length", Result(-1));
    if (c.function == 106 && file->recordState == kNoRecord) {
        HostReportError(kHostErrorServer, "Record buffer is inactive");
        return Result(-1);
    }
    TraceQueued(c, file, field, a.length);
    if (!field.lobBuffer) {
        field.lobBuffer = NewLobBuffer();
        if (!field.lobBuffer) return Result(-1);
        field.lobBuffer->connection = file->dbms;
        field.lobBuffer->table = file;
        field.lobBuffer->field = &field;
        field.lobBuffer->column = field.nativeField;
    }
    CLobBuffer& buffer = *field.lobBuffer;
    FieldLobSource source(file, a.field);
    int32_t result = 0;
    try {
        switch (c.function) {
            case 104: QueueWriteLob(buffer, field, data, a.length); break;
            case 105: QueueAppendLob(buffer, data, a.length, source); break;
            case 106: ReadLobBuffered(buffer, const_cast<void*>(address), data, a, source); break;
            case 108: QueueSetLobLength(buffer, a.length); break;
            default: QueueLobExSetNull(buffer); break;
        }
    } catch (const LobRefusal& refusal) {
        HostReportError(kHostErrorServer, refusal.what());
        result = -1;
    }
    if (c.function != 106) {
        if (file->recordState == kRecordFound) file->recordState = kRecordChanged;
        file->bufferChanged = 1;
    }
    return Result(result);
}

bool RegisterSaveHook() {
    SetLobTransactHook(&TransactFieldLob);
    return true;
}
const bool g_SaveHookRegistered = RegisterSaveHook();

}  // namespace

bool MakeCursorCurrent(CDriverFile* file) {
    return file && file->dbms && file->tableDefinition && file->dbms->MakeTableResultSetCurrent(file->tableDefinition);
}

bool TransactFieldLob(CDriverFile* file, int32_t f) {
    CDriverField& field = file->fields[f];
    CLobBuffer* buffer = field.lobBuffer;
    if (!buffer) return true;
    CDBMS* dbms = file->dbms;
    CTableDefinition* table = file->tableDefinition;
    const int32_t column = field.nativeField;
    bool done = false;
    if (buffer->mode == kLobNullify) {
        done = dbms->LobSetNull(table, column);
    } else if (buffer->mode == kLobTruncate) {
        // A new length for a row without a large object has nothing to do.
        const int32_t length = dbms->LobLength(table, column);
        if (length == 0) return true;
        done = length > 0 && dbms->LobTruncate(table, column, buffer->held);
    } else {
        CFieldValueBuffer value;
        std::snprintf(value.columnName, sizeof value.columnName, "%s", field.fieldName ? field.fieldName : "");
        value.typeOid = kOidType;
        // The value lends the staged bytes instead of copying them (a large
        // value would be held twice); the loan ends on every way out, so the
        // buffer keeps them for a retry when the write fails.
        struct Loan {
            CFieldValueBuffer& value;
            ~Loan() { value.data = nullptr; }
        } loan{value};
        if (buffer->data && buffer->held) {
            value.data = reinterpret_cast<char*>(buffer->data);
            value.length = buffer->held;
        }
        done = buffer->mode == kLobWrite ? dbms->LobWrite(table, column, value) : dbms->LobWriteAppend(table, column, value);
    }
    if (!done) RaiseLobError(dbms);
    return done;
}

bool RunLobCommand(DriverCommand& c, CommandAnswer* answer) {
    (void)g_SaveHookRegistered;
    if ((c.function >= 65 && c.function <= 71) || c.function == 107) {
        *answer = Immediate(c);
        return true;
    }
    if ((c.function >= 104 && c.function <= 106) || c.function == 108 || c.function == 110) {
        *answer = Queued(c);
        return true;
    }
    return false;
}
