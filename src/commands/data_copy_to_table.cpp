// Records of a data file into a table of this driver: the COPY road (each
// record one CSV line of the text export's writer, sent with the server's
// COPY) and the insert road (each record put into the table's record buffer
// and saved by the driver's own record save). Both walk the data file by
// record number, or by RowID along its primary index for files without
// record numbers, from a position kept between calls.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "commands/data_copy.h"
#include "commands/text_export.h"
#include "dbdk/entry_frame.h"
#include "dbdk/record_save.h"
#include "kvx/driver_entries.h"
#include "model/dbms.h"
#include "model/driver_file.h"
#include "model/field_value_buffer.h"
#include "model/field_values.h"
#include "model/table_definition.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"

namespace {

constexpr int32_t kFileRecordsUsed = 104;
constexpr int32_t kFileNumberFields = 111;
constexpr int32_t kFileOpened = 118;
constexpr int32_t kFieldType = 202;
constexpr int32_t kFileRecnumTable = 1401;
constexpr int32_t kFilePrimaryIndex = 1402;
constexpr int32_t kTableRecnumState = 1430;
constexpr int32_t kFindGreater = 4;
constexpr int32_t kLastOperationMigration = 6;
constexpr int32_t kNumberToIntegerError = 4354;
constexpr size_t kCopyBlock = 64 * 1024;

// Where the copy stands in the data file, kept between calls so that a
// copy can run in several: the last record number copied, or the RowID of
// the last record for files without record numbers (a runtime RowID buffer).
int32_t g_MigrationLastRecnum = 0;
HostRowId g_MigrationRowId{0, nullptr};

// The COPY under way: begun on the server and not yet ended. Whether its
// lines keep the record numbers is the copy's own: the table's switch, which
// the program's record saves read, is left alone.
struct DatCopy {
    bool open = false;
    bool failed = false;            // a line or the end failed: the server ended the copy
    bool keepRecnum = false;        // lines start with the record number
    bool byRecnum = true;
    bool joined = false;            // a step of a transaction the caller ends
    int32_t destination = 0;
    // Each record sent: the last of the server's lines it took (a line break
    // inside a quoted value counts as a line there) and its record number,
    // so that the server's "line n" names the record it came from.
    struct SentRecord {
        int64_t lastLine;
        int32_t recnum;
    };
    std::vector<SentRecord> sent;
    int64_t lines = 0;
};
DatCopy g_Copy;

// The insert copy under way.
struct InsertCopy {
    int32_t destination = 0;
    bool keepRecnum = false;
};
InsertCopy g_Insert;

void ClearPendingError(uint16_t number) {
    if (HostGetLastError() == number) HostClearError();
}

bool IsSourceOpen(int32_t source) { return source > 0 && HostAttributeGetNumeric(source, 0, 0, kFileOpened) != 0; }

// Files of the runtime's own driver have record numbers; another driver's
// file says so itself (the COPY road and the insert road ask it differently).
bool WalksByRecnum(int32_t source, bool insertRoad) {
    char driver[32] = {};
    HostAttributeGetString(source, DF_FILE_DRIVER, driver, 21);
    driver[sizeof driver - 1] = '\0';
    if (strcasecmp(driver, "DATAFLEX") == 0) return true;
    return HostAttributeGetNumeric(source, 0, 0, insertRoad ? kTableRecnumState : kFileRecnumTable) == 1;
}

void ResetPosition() {
    g_MigrationLastRecnum = 0;
    HostSetRowIdNull(&g_MigrationRowId);
}

int32_t RecnumOf(int32_t source) {
    HostNumber number{};
    HostFieldGetBCD(source, 0, &number);
    return HostNumberToInteger(&number);
}

// Finds the record after the copy position and moves the position onto it.
// 0 when one was found; else the runtime's pending error (42 at the end),
// or -1 when the found record gives no position (record number 0, null RowID).
int32_t FindNextRecord(int32_t source, bool byRecnum, int32_t* recnum) {
    if (byRecnum) {
        HostNumber last{};
        HostIntegerToNumber(g_MigrationLastRecnum, &last);
        HostFieldPutBCD(source, 0, &last);
        HostRecordFind(source, 0, kFindGreater);
    } else {
        if (g_MigrationRowId.length > 0) HostFindByRowId(source, &g_MigrationRowId);
        HostRecordFind(source, HostAttributeGetNumeric(source, 0, 0, kFilePrimaryIndex), kFindGreater);
    }
    if (const uint16_t error = HostGetLastError()) return error;
    *recnum = RecnumOf(source);
    if (byRecnum) {
        if (*recnum == 0) return -1;
        g_MigrationLastRecnum = *recnum;
        return 0;
    }
    HostGetRowId(source, &g_MigrationRowId);
    return g_MigrationRowId.length > 0 ? 0 : -1;
}

std::string RecordMessage(bool byRecnum, int32_t recnum, int32_t error, const char* text) {
    char head[64];
    if (byRecnum)
        std::snprintf(head, sizeof head, "RECNUM %ld - Error %d", static_cast<long>(recnum), error);
    else
        std::snprintf(head, sizeof head, "Error %d", error);
    std::string message = head;
    if (text && *text) message += std::string(" : ") + text;
    return message;
}

std::string PendingErrorText() {
    int16_t number = 0;
    char text[KVX_HOST_ERROR_TEXT_SIZE] = {};
    HostGetErrorText(&number, text);
    text[sizeof text - 1] = '\0';
    return text;
}

// The source and the table must have the same fields: the copy puts field k
// of one into field k of the other.
bool SameFieldCount(int32_t source, const CDriverFile* file) {
    const int32_t fields = HostAttributeGetNumeric(source, 0, 0, kFileNumberFields);
    if (fields == file->numFields) return true;
    const std::string text = "The table " + std::string(file->tableName) + " has " +
                             std::to_string(file->numFields) + " fields, the data file " + std::to_string(fields);
    ReportDriverError(kHostErrorServer, text.c_str());
    return false;
}

const char* QualifiedTableName(CDriverFile* file) {
    const char* name = file->dbms && file->tableDefinition ? file->dbms->GetQualifiedTableName(file->tableDefinition)
                                                           : nullptr;
    return name && *name ? name : file->tableName;
}

// The number a failed COPY's message carries: the server's own code, or
// the runtime's error the failure is raised as when the server gave none.
int32_t CopyErrorNumber(const CDBMS* dbms) { return dbms->m_ErrorCode > 0 ? dbms->m_ErrorCode : kHostErrorServer; }

// The record whose lines hold the server's line (from 1), or the last
// record sent when the line lies beyond them; 0 when none was sent.
int32_t RecordOfLine(int64_t line) {
    const auto& sent = g_Copy.sent;
    if (sent.empty()) return 0;
    const auto at = std::lower_bound(sent.begin(), sent.end(), line,
                                     [](const DatCopy::SentRecord& r, int64_t n) { return r.lastLine < n; });
    return at == sent.end() ? sent.back().recnum : at->recnum;
}

// A failed COPY's message with the record in front: the one of the line the
// server names ("line n" of its context), else the last one sent.
std::string CopyFailureMessage(const CDBMS* dbms) {
    const std::string text = dbms->m_ErrorText;
    const size_t at = text.find(", line ");
    const long line = at == std::string::npos ? 0 : std::strtol(text.c_str() + at + 7, nullptr, 10);
    const int32_t recnum = line >= 1 ? RecordOfLine(line) : g_Copy.sent.empty() ? 0 : g_Copy.sent.back().recnum;
    return RecordMessage(g_Copy.byRecnum, recnum, CopyErrorNumber(dbms), text.c_str());
}

// The copy runs in a transaction of its own: what fails leaves nothing of
// the copy behind. The numbers its rows drew stay drawn (no rollback takes
// them back): setting the sequence back could hand out again a number
// another session drew meanwhile and has not saved yet.
void AbandonCopyTransaction(CDBMS* dbms) {
    if (dbms && !g_Copy.joined && dbms->GetTransactionDepth() > 0) dbms->RollbackTransaction();
}

void FailCopy(const std::string& message, ProgressCallback callback) {
    g_Copy.failed = true;
    TraceLine(0, message.c_str(), nullptr);
    ReportDriverError(kHostErrorServer, message.c_str());
    SendCopyMessage(callback, message, kCopyMessageError);
}

// The identity (or serial) field the server numbers rows of a table
// without RECNUM by; 0 none.
int32_t NumberedField(const CDriverFile* file) {
    const CTableDefinition* table = file->tableDefinition;
    if (file->hasRecnum || !table || table->sequenceColumn < 0) return 0;
    for (int32_t k = 1; k <= file->numFields; ++k)
        if (file->fields[k].isIdentity && file->fields[k].nativeField == table->sequenceColumn) return k;
    return 0;
}

// A field beside RECNUM whose column the server numbers from a sequence of
// its own (an identity, a serial): the copy stores the source's numbers there.
bool NumberedBesideRecnum(const CDriverFile* file, int32_t k) {
    const CTableDefinition* table = file->tableDefinition;
    const int32_t column = file->fields[k].nativeField;
    if (!file->hasRecnum || !table || column < 0 || column == table->sequenceColumn) return false;
    const CColumnDefinition* definition = file->dbms->GetColumn(const_cast<CTableDefinition*>(table), column);
    return definition && definition->hasSequenceDefault;
}

// Those columns' sequences go on past the numbers the copy stored.
bool ResetIdentitySequences(CDriverFile* file) {
    for (int32_t k = 1; k <= file->numFields; ++k)
        if (NumberedBesideRecnum(file, k) &&
            !file->dbms->ResetColumnSequence(file->tableDefinition, file->fields[k].nativeField))
            return false;
    return true;
}

// The table's RECNUM sequence after rows came with their own record numbers,
// or the sequence of its identity after rows came with their own: the next
// row the server numbers comes after them.
bool ResetSequence(CDriverFile* file) {
    if ((!file->hasRecnum && !NumberedField(file)) ||
        (file->dbms->ResetRecnumSequence(file->tableDefinition) && ResetIdentitySequences(file)))
        return true;
    ReportDriverError(kHostErrorServer, file->dbms->m_ErrorText);
    return false;
}

int32_t BeginCopy(int32_t source, int32_t destination, ProgressCallback callback, bool joined) {
    if (g_Copy.open) {
        ReportDriverError(kHostErrorServer, "A copy into a table is under way already");
        return -1;
    }
    CDriverFile* file = GetDriverTable(destination, true);
    if (!file || !file->dbms || !file->tableDefinition) {
        ClearDriverAndHostError();
        ReportDriverError(kHostErrorServer, "Table not open");
        return -1;
    }
    // The copy commits (or rolls back) a transaction of its own: inside the
    // program's it would end the program's work with its own.
    // So inside one the program began with its own SQL statements: the
    // server says so, the driver's count does not.
    if (file->databaseEntry >= 0) file->dbms->SelectDatabaseByIndex(file->databaseEntry);
    if (!joined && (file->dbms->GetTransactionDepth() > 0 || file->dbms->InSqlTransaction())) {
        ReportDriverError(kHostErrorServer,
                          "A copy into a table cannot run inside a transaction: end the transaction first");
        return -1;
    }
    if (!IsSourceOpen(source)) {
        ClearDriverAndHostError();
        ReportDriverError(kHostErrorServer, "File not open");
        return -1;
    }
    if (!SameFieldCount(source, file)) return -1;
    const bool byRecnum = WalksByRecnum(source, false);
    const bool keep = byRecnum && file->hasRecnum && GetRecordsUsedOF(file) == 0;
    std::vector<std::string> columns;
    if (!CsvColumnNames(source, destination, keep, &columns)) return -1;

    char text[600];
    std::snprintf(text, sizeof text, "Start COPY data for : %s", QualifiedTableName(file));
    if (SendCopyMessage(callback, text, kCopyMessageStepStart)) return -1;
    g_Copy.joined = joined;
    if (!(joined || file->dbms->BeginTransaction()) || !file->dbms->CopyIntoColumns(file->tableDefinition, columns)) {
        const std::string text = file->dbms->m_ErrorText;
        AbandonCopyTransaction(file->dbms);
        ReportDriverError(kHostErrorServer, text.c_str());
        SendCopyMessage(callback, text, kCopyMessageError);
        return -1;
    }
    g_Copy = DatCopy{};
    g_Copy.joined = joined;
    g_Copy.open = true;
    g_Copy.keepRecnum = keep;
    g_Copy.byRecnum = byRecnum;
    g_Copy.destination = destination;
    ResetPosition();
    HostFileClear(source);
    return 0;
}

}  // namespace

int32_t BeginDatCopy(int32_t source, int32_t destination, ProgressCallback callback) {
    return BeginCopy(source, destination, callback, false);
}

int32_t CopyDatRecords(int32_t source, int32_t destination, int32_t count, ProgressCallback callback) {
    if (!g_Copy.open || g_Copy.destination != destination) {
        ReportDriverError(kHostErrorServer, "No copy into this table was begun");
        return 0;
    }
    if (g_Copy.failed) return 0;
    CDriverFile* file = GetDriverTable(destination, true);
    if (!file || !file->dbms) {
        FailCopy("Table not open", callback);
        return 0;
    }
    // Lines gather in a block sent as one piece: one message for the server
    // and one call into libpq per block, not per record. Each call sends
    // what it gathered before it returns.
    int32_t sent = 0;
    int32_t inBlock = 0;
    std::string block;
    block.reserve(kCopyBlock + kCopyBlock / 4);
    const auto sendBlock = [&]() -> bool {
        if (block.empty()) return true;
        if (!file->dbms->CopyLine(block)) {
            // The server ended the copy: what was sent before is not kept.
            g_Copy.open = false;
            const std::string message = CopyFailureMessage(file->dbms);
            AbandonCopyTransaction(file->dbms);
            FailCopy(message, callback);
            return false;
        }
        sent += inBlock;
        inBlock = 0;
        block.clear();
        return true;
    };
    for (int32_t n = 0; n < count; ++n) {
        int32_t recnum = 0;
        const int32_t found = FindNextRecord(source, g_Copy.byRecnum, &recnum);
        if (found == kHostErrorFindPastLast) {
            ClearDriverAndHostError();
            sendBlock();
            return sent;
        }
        if (found < 0) {
            sendBlock();
            return sent;
        }
        if (found > 0) {
            // A find that fails for another reason would fail again at the
            // same place: the copy cannot go on.
            const std::string message =
                RecordMessage(g_Copy.byRecnum, g_MigrationLastRecnum, found, PendingErrorText().c_str());
            if (sendBlock()) FailCopy(message, callback);
            return sent;
        }
        if (IsTraceLevel(1) && file->hasRecnum && g_Copy.byRecnum) {
            const std::string trace = std::string(QualifiedTableName(file)) + "." +
                                      (file->fields[0].fieldName ? file->fields[0].fieldName : "RECNUM") + "='" +
                                      std::to_string(recnum) + "'";
            TraceLine(1, trace.c_str(), nullptr);
        }
        const size_t lineStart = block.size();
        if (!WriteRecordAsText(source, destination, nullptr, g_Copy.keepRecnum, callback, &block)) {
            block.resize(lineStart);
            const std::string message =
                RecordMessage(g_Copy.byRecnum, recnum, HostGetLastError(), PendingErrorText().c_str());
            if (sendBlock()) FailCopy(message, callback);
            return sent;
        }
        if (const uint16_t error = HostGetLastError()) {
            // The record could not be read whole: it is left out and named.
            block.resize(lineStart);
            const std::string message = RecordMessage(g_Copy.byRecnum, recnum, error, PendingErrorText().c_str());
            TraceLine(0, message.c_str(), nullptr);
            SendCopyMessage(callback, message, kCopyMessageError);
            ClearDriverAndHostError();
            continue;
        }
        g_Copy.lines += std::count(block.begin() + static_cast<std::ptrdiff_t>(lineStart), block.end(), '\n');
        g_Copy.sent.push_back({g_Copy.lines, recnum});
        ++inBlock;
        if (block.size() >= kCopyBlock && !sendBlock()) return sent;
    }
    sendBlock();
    return sent;
}

int32_t EndDatCopy(int32_t destination, ProgressCallback callback) {
    CDriverFile* file = GetDriverTable(destination, true);
    const bool wasOpen = g_Copy.open && g_Copy.destination == destination;
    const bool failed = g_Copy.failed;
    g_Copy.open = false;
    if (!wasOpen) {
        // A copy that failed on the way was ended by the server already; its
        // error is the program's.
        if (!failed) ReportDriverError(kHostErrorServer, "No copy into this table was begun");
        return -1;
    }
    if (!file || !file->dbms) {
        ReportDriverError(kHostErrorServer, "Table not open");
        return -1;
    }
    if (!file->dbms->CopyEnd()) {
        const std::string message = CopyFailureMessage(file->dbms);
        AbandonCopyTransaction(file->dbms);
        FailCopy(message, callback);
        return -1;
    }
    // The sequence moves in the copy's transaction: when it cannot, none of
    // the rows stay either.
    if ((file->hasRecnum || NumberedField(file)) &&
        !(file->dbms->ResetRecnumSequence(file->tableDefinition) && ResetIdentitySequences(file))) {
        const std::string message = std::string(file->dbms->m_ErrorText) + " (the copy was rolled back)";
        AbandonCopyTransaction(file->dbms);
        FailCopy(message, callback);
        return -1;
    }
    return 0;
}

namespace {

// A cancelled copy leaves nothing behind, as a failed one: the server ends
// the COPY, and the rollback takes its rows. The sequence is not moved.
void AbandonDatCopy(int32_t destination) {
    const bool wasOpen = g_Copy.open && g_Copy.destination == destination;
    g_Copy.open = false;
    CDriverFile* file = GetDriverTable(destination, false);
    if (!file || !file->dbms) return;
    // Its answer does not matter: the rollback follows either way, and the
    // program hears of the cancel.
    if (wasOpen) file->dbms->CopyEnd();
    AbandonCopyTransaction(file->dbms);
}

}  // namespace

int32_t CopyDataFromDatToTable(int32_t source, int32_t destination, ProgressCallback callback,
                               bool inOpenTransaction) {
    TraceLine(1, "CopyDataFromDatToTable-Start--->>", nullptr);
    int32_t result = 0;
    if (SendCopyMessage(callback, "Copy data from DAT to Table", kCopyMessagePhase)) {
        result = -1;
    } else {
        const int32_t total = HostAttributeGetNumeric(source, 0, 0, kFileRecordsUsed);
        if (total >= 1) {
            const int32_t batch = total / 10 > 0 ? total / 10 : 1;
            if (BeginCopy(source, destination, callback, inOpenTransaction) != 0) {
                result = -1;
            } else {
                int32_t done = 0;
                bool cancelled = false;
                for (;;) {
                    const int32_t n = CopyDatRecords(source, destination, batch, callback);
                    if (n <= 0) break;
                    done += n;
                    if (SendCopyProgress(callback, done, total)) {
                        cancelled = true;
                        break;
                    }
                }
                if (cancelled) {
                    AbandonDatCopy(destination);
                    result = -1;
                } else if (EndDatCopy(destination, callback) != 0) {
                    result = -1;
                }
                CDriverFile* file = GetDriverTable(destination, false);
                if (!inOpenTransaction && file && file->dbms && file->dbms->GetTransactionDepth() > 0 &&
                    !file->dbms->CommitTransaction()) {
                    ReportDriverError(kHostErrorServer, file->dbms->m_ErrorText);
                    result = -1;
                }
            }
        }
        SendCopyMessage(callback, "Copy Data is done", kCopyMessageDone);
    }
    if (HostGetLastError() != 0) result = -1;
    TraceLine(1, "CopyDataFromDatToTable-End<<---", nullptr);
    return result;
}

namespace {

// What the insert road reads once per call rather than once per record: the
// source's field types (its structure cannot change under a copy) and the
// room the values pass through.
struct InsertWalk {
    std::vector<int32_t> types;  // the source's DF_FIELD_TYPE of fields 1 and up
    std::vector<int32_t> nulls;
    std::string text;

    explicit InsertWalk(int32_t source) {
        const int32_t last = HostAttributeGetNumeric(source, 0, 0, kFileNumberFields);
        for (int32_t k = 1; k <= last; ++k) types.push_back(HostAttributeGetNumeric(source, k, 0, kFieldType));
    }
};

// The source record's fields 1 and up into the same fields of the table's
// record buffer, through the driver's own field puts, as a program moves a
// record's fields before its save: numbers and dates as the runtime's
// numbers (so a two-digit year follows the field write's rule, as on the
// COPY road), texts as the runtime's UTF-8 text, empty ones too.
void InsertDatRecord(int32_t source, int32_t destination, CDriverFile* file, InsertWalk& walk) {
    const int32_t last = static_cast<int32_t>(walk.types.size());
    // Empty values of nullable fields stay NULL, as a program's put of the
    // empty value leaves them for its save (the record number put first
    // would mark every field set).
    std::vector<int32_t>& nulls = walk.nulls;
    nulls.clear();
    std::string& text = walk.text;
    for (int32_t k = 1; k <= last && k <= file->numFields; ++k) {
        const CDriverField& f = file->fields[k];
        // The server computes the column from the others: a put would make
        // the save refuse the record.
        if (f.isComputed) continue;
        switch (walk.types[static_cast<size_t>(k - 1)]) {
            case kDfNumeric: {
                HostNumber number{};
                HostFieldGetBCD(source, k, &number);
                // The source's 0 is the value, never the column's default.
                DBDK_FieldPutBCD(destination, k, &number);
                break;
            }
            case kDfDate: {
                HostNumber number{};
                HostFieldGetBCD(source, k, &number);
                const int32_t day = HostNumberToInteger(&number);
                ClearPendingError(kNumberToIntegerError);
                if (day >= 1) {
                    DBDK_FieldPutBCD(destination, k, &number);
                } else {
                    ClearPendingError(kHostErrorInvalidValue);
                    if (f.nullable) nulls.push_back(k);
                }
                break;
            }
            case kDfOverlap: break;  // rebuilt from the fields it covers by the save
            case kDfDateTime: {
                text.assign(CutTrailing(RuntimeFieldTextView(source, k)));
                DBDK_FieldPutString(destination, k, text.c_str(), 0, static_cast<int32_t>(text.size()));
                if (text.empty() && f.nullable) nulls.push_back(k);
                break;
            }
            case kDfBinary: {
                const std::string_view bytes = RuntimeFieldTextView(source, k);
                DBDK_FieldPutString(destination, k, bytes.data(), 0, static_cast<int32_t>(bytes.size()));
                break;
            }
            default: {
                text.assign(CutTrailing(RuntimeFieldTextView(source, k)));
                if (text.empty() && LiteralFieldDefault(f)) text = LiteralFieldDefault(f);
                DBDK_FieldPutString(destination, k, text.c_str(), 0, static_cast<int32_t>(text.size()));
                if (text.empty() && f.nullable) nulls.push_back(k);
                break;
            }
        }
    }
    // The save leaves an empty nullable column out of the INSERT.
    for (int32_t k : nulls) file->fields[k].notNull = 0;
}

}  // namespace

int32_t InsertDataFromDatFile(int32_t source, int32_t destination, int32_t count, ProgressCallback callback) {
    CDriverFile* file = GetDriverTable(destination, true);
    if (!file || !file->dbms) {
        if (HostGetLastError() == 0) ReportDriverError(kHostErrorNoOpenFile, nullptr);
        return 0;
    }
    if (!IsSourceOpen(source)) {
        ReportDriverError(kHostErrorServer, "File not open");
        return 0;
    }
    const bool byRecnum = WalksByRecnum(source, true);
    if (count < 0) {
        count = -count;
        if (!SameFieldCount(source, file)) return 0;
        g_Insert.destination = destination;
        g_Insert.keepRecnum = byRecnum && file->hasRecnum && GetRecordsUsedOF(file) == 0;
        ResetPosition();
        char text[600];
        std::snprintf(text, sizeof text, "Start Insert data for : %s", QualifiedTableName(file));
        if (SendCopyMessage(callback, text, kCopyMessageStepStart)) return 0;
    } else if (g_Insert.destination != destination) {
        // Going on with a copy into another table than the one begun: its
        // own rows decide, as at a start.
        if (!SameFieldCount(source, file)) return 0;
        g_Insert.destination = destination;
        g_Insert.keepRecnum = false;
    }
    // The record save reads the switch; the program's own saves after this
    // call must find it as they left it.
    const int32_t savedKeep = file->insertKeepsRecnum;
    file->insertKeepsRecnum = g_Insert.keepRecnum ? 1 : 0;
    InsertWalk walk(source);
    int32_t handled = 0;
    bool inserted = false;
    // The first record the call could not save, and how many it could not.
    std::string firstUnsaved;
    // The server's error number for that record (28 a duplicate key), kept
    // beside the text that names it.
    uint16_t firstError = kHostErrorServer;
    int32_t unsaved = 0;
    bool cancelled = false;
    bool ownNumbers = false;  // a record brought its own identity number
    for (; handled < count; ++handled) {
        int32_t recnum = 0;
        const int32_t found = FindNextRecord(source, byRecnum, &recnum);
        if (found == kHostErrorFindPastLast) {
            ClearDriverAndHostError();
            break;
        }
        if (found < 0) break;
        if (found > 0) {
            // Another find error would repeat at the same place: the error
            // stays the program's and the call ends.
            SendCopyMessage(callback, RecordMessage(byRecnum, g_MigrationLastRecnum, found, nullptr), kCopyMessageError);
            break;
        }
        DBDK_FileClear(destination);
        if (g_Insert.keepRecnum) {
            HostNumber number{};
            HostIntegerToNumber(recnum, &number);
            DBDK_FieldPutBCD(destination, 0, &number);
            if (IsTraceLevel(1)) {
                const std::string trace = std::string(file->databaseName) + "." + file->tableName + "." +
                                          (file->fields[0].fieldName ? file->fields[0].fieldName : "RECNUM") +
                                          "='" + std::to_string(recnum) + "'";
                TraceLine(1, trace.c_str(), nullptr);
            }
        }
        InsertDatRecord(source, destination, file, walk);
        for (int32_t k = 1; k <= file->numFields && !ownNumbers; ++k) {
            const CDriverField& field = file->fields[k];
            if (field.changed && field.valueLength > 0 && (k == NumberedField(file) || NumberedBesideRecnum(file, k)))
                ownNumbers = true;
        }
        if (HostGetLastError() == 0) {
            file->lastRecordOperation = kLastOperationMigration;
            RecordSaveGuarded(destination);
            file->lastRecordOperation = 0;
        }
        if (const uint16_t error = HostGetLastError()) {
            std::string text = error == kHostErrorServer ? std::string(file->dbms->m_LastErrorText) : std::string();
            if (text.empty()) text = PendingErrorText();
            const std::string message = RecordMessage(byRecnum, recnum, error, text.c_str());
            TraceLine(0, message.c_str(), nullptr);
            if (unsaved++ == 0) {
                firstUnsaved = message;
                firstError = error;
            }
            DBDK_FileClear(destination);
            // Without a callback nobody hears of the record on the way: the
            // call ends with it.
            if (!callback) {
                ++handled;
                break;
            }
            cancelled = SendCopyMessage(callback, message, kCopyMessageError);
            if (!cancelled) ClearDriverAndHostError();
            if (cancelled) {
                ++handled;
                break;
            }
            continue;
        }
        inserted = true;
        DBDK_FileClear(destination);
    }
    file->insertKeepsRecnum = savedKeep;
    // Kept record numbers bypass the sequence: the next server-numbered row
    // must come after them.
    if (inserted && (g_Insert.keepRecnum || ownNumbers)) ResetSequence(file);
    if (unsaved == 0) return handled;
    // A count would say that every record handled was saved: the answer
    // is a failure naming the first record that was not (after a cancel,
    // the cancel is the error the program hears).
    if (!cancelled) {
        ClearDriverAndHostError();
        while (!firstUnsaved.empty() && std::isspace(static_cast<unsigned char>(firstUnsaved.back())))
            firstUnsaved.pop_back();
        const std::string told = firstUnsaved + " (not saved" +
                                 (unsaved > 1 ? ", nor " + std::to_string(unsaved - 1) + " more" : std::string()) +
                                 "; " + std::to_string(handled - unsaved) + " of the call's " +
                                 std::to_string(handled) + " records were)";
        ReportDriverError(firstError, told.c_str());
    }
    return -1;
}
