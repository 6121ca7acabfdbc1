// Driver commands on an open table and the driver transaction: fetch
// selection, row modes, find position, filter, cursors, the record-number
// sequence and the column-fetch cache.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "commands/call_driver.h"
#include "dbdk/table_filter.h"
#include "dbdk/table_services.h"
#include "dbdk/transactions.h"
#include "model/dbms.h"
#include "model/driver_file.h"
#include "model/fetch_selection.h"
#include "model/icf.h"
#include "model/table_options.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

namespace {

int32_t TableNumber(const CDriverFile* file) { return file->tableNumber; }

// Id 7: fields left out of fetching ("FALSE") or fetched again ("TRUE").
CommandAnswer FetchSelection(DriverCommand& c) {
    // The checks run in this order, and each failure answers differently: a missing text or table
    // gives Direct(-1), a missing connection gives HasConnection's refusal, and a dead connection
    // gives Result(-1).
    if (!HasText(c.string1, kHostErrorBadArgument)) return Direct(-1);
    CommandAnswer refusal;
    if (!HasConnection(c, &refusal)) return refusal;
    if (!ConnectionAlive(c)) return Result(-1);
    if (!HasTable(c)) return Direct(-1);
    // Field numbers from -1 through numFields are accepted, and anything else is refused with the
    // bad-field-number error.
    if (c.number < -1 || c.number > c.file->numFields) return Refuse(kHostErrorBadFieldNumber, Result(-1));
    // Only the exact upper-case texts are taken, so "true" is refused with the missing-setter-text
    // error.
    if (std::strcmp(c.string1, "TRUE") != 0 && std::strcmp(c.string1, "FALSE") != 0)
        return Refuse(kHostErrorMissingSetterText, Result(-1));
    // Cursors are reset only when SelectedFieldsToFecth returns true and the table has a dbms.
    if (SelectedFieldsToFecth(c.file, static_cast<int32_t>(c.number), c.string1) && c.file->dbms)
        c.file->dbms->ResetFileCursors(TableNumber(c.file), true);
    return Result(0);
}

// Ids 12 and 13: one row per find, or Long rows per block.
CommandAnswer RowMode(DriverCommand& c) {
    if (!HasTable(c)) return Direct(-1);
    CDriverFile* file = c.file;
    // Without a dbms or a table definition there are no options, so only the file's own fields
    // change.
    CTableOptions* options =
        file->dbms && file->tableDefinition ? file->dbms->GetTableOptions(file->tableDefinition) : nullptr;
    // Id 12 turns on one-row fetching: rows per block become 1, row caching goes off, and the
    // options mirror maxRows. No cursor is reset here.
    if (c.function == 12) {
        file->fetchOneRow = 1;
        file->maxRows = 1;
        file->rowCaching = 0;
        if (options) options->maxRows = 1;
        return Result(0);
    }
    // Id 13 leaves one-row mode even when its Long is then refused. The Long must be in
    // 1..INT32_MAX, so 0 or 2147483648 is refused.
    file->fetchOneRow = 0;
    if (c.number <= 0 || c.number > std::numeric_limits<int32_t>::max())
        return Refuse(kHostErrorBadArgument, Result(-1));
    int32_t rows = static_cast<int32_t>(c.number);
    // An unchanged block size skips the cursor reset. Any other size resets the cursors, so the
    // next fetch uses the new size.
    if (rows == file->maxRows) return Result(0);
    file->maxRows = rows;
    if (file->dbms) file->dbms->ResetFileCursors(TableNumber(file), true);
    if (options) options->maxRows = static_cast<uint32_t>(rows);
    return Result(0);
}

// Id 37: the table's SQL filter.
CommandAnswer Filter(DriverCommand& c) {
    if (!HasTable(c)) return Direct(-1);
    CDriverFile* file = c.file;
    // Long 0 sets the filter text. Long 1 activates it only when a non-empty text is present. Long
    // 2 deactivates it but keeps the text. Long 3 writes the normalized text into String1, and
    // Long 4 adds a field condition.
    switch (c.number) {
        case 0:
            if (!HasText(c.string1, kHostErrorBadArgument)) return Direct(-1);
            SetTableFilter(file, c.string1);
            return Result(0);
        case 1:
            if (!file->filterActive && file->filterText && *file->filterText) file->filterActive = 1;
            return Result(0);
        case 2:
            file->filterActive = 0;
            return Result(0);
        case 3:
            if (!HasText(c.string1, kHostErrorMissingText)) return Direct(-1);
            WriteString1(c, NormalizeFilterText(file, true));
            return Result(0);
        case 4:
            AddFilterFieldCondition(file);
            return Result(0);
        default:
            // Any other Long reports an assertion and still answers 0.
            ReportAssert("false", "dbdkdrvr", 1811);
            return Result(0);
    }
}

// Id 57: the driver transaction; -1 when it raised an error.
CommandAnswer Transaction(DriverCommand& c) {
    switch (c.number) {
        case 0: BeginTransaction(); break;
        case 1: CommitTransaction(); break;
        case 2: RollBackTransaction(); break;
        default: ReportAssert("false", "dbdkdrvr", 2200); break;
    }
    // The answer comes from the host's last error after the call, so an unknown Long, which only
    // asserts, is judged the same way.
    return Result(HostGetLastError() != 0 ? -1 : 0);
}

// A field's column bit in a bitmap: 0 or 1, or -1 when the field has no
// column or there is no bitmap.
CommandAnswer ColumnBit(DriverCommand& c, bool fetched) {
    if (!HasText(c.string1, kHostErrorBadArgument)) return Direct(-1);
    if (!HasTable(c)) return Direct(-1);
    CDriverFile* file = c.file;
    // String1 holds the field number, which may run from 0 through numFields. A negative
    // nativeField means the field has no column.
    int32_t field = std::atoi(c.string1);
    if (field < 0 || field > file->numFields || !file->fields) return Direct(-1);
    int32_t column = file->fields[field].nativeField;
    // Long 7 tests the table's fetched columns and Long 6 the columns the cache referenced. A
    // table without a cache has no bitmap for Long 6.
    const ByteBlock* bits = fetched ? &file->fetchedColumns : (file->icf ? &file->icf->referencedColumns : nullptr);
    if (column < 0 || !bits || !bits->bytes) return Direct(-1);
    return Direct(ColumnBitmap::TestBit(*bits, column) ? 1 : 0);
}

void TraceIcfSetting(const char* label, int32_t value) {
    // The setting is traced at level 0, and only while TraceIcf is on.
    if (TraceIcf) TraceLine(0, label, std::to_string(value).c_str());
}

// Id 87: the column-fetch cache's settings and a table's state.
CommandAnswer IcfCommand(DriverCommand& c) {
    CDriverSettings& s = g_DriverSettings;
    switch (c.number) {
        case 0:
            if (!HasText(c.string1, kHostErrorBadArgument)) return Direct(-1);
            // Any nonzero number in String1 enables the cache, and "0" or non-numeric text
            // disables it.
            SetIcfEnabled(std::atoi(c.string1) != 0);
            return Result(0);
        case 1: return Direct(s.m_IcfEnabled ? 1 : 0);
        case 2:
        case 4: {
            if (!HasText(c.string1, kHostErrorBadArgument)) return Direct(-1);
            int32_t n = std::atoi(c.string1);
            // Longs 2 and 4 set the checkpoint interval and the column lifetime. A value of 0 or
            // below, or non-numeric text, is ignored and still answers 0.
            if (n > 0) {
                (c.number == 2 ? s.m_IcfCheckPoint : s.m_IcfColumnLife) = n;
                TraceIcfSetting(c.number == 2 ? "ICF --> CheckPointInterval:" : "ICF --> ColumnLifeTime:", n);
            }
            return Result(0);
        }
        // Longs 3 and 5 return the two settings as direct answers.
        case 3: return Direct(s.m_IcfCheckPoint);
        case 5: return Direct(s.m_IcfColumnLife);
        case 6:
        case 7: return ColumnBit(c, c.number == 7);
        case 8: {
            CommandAnswer refusal;
            if (!HasConnection(c, &refusal)) return refusal;
            // Programs read the answer as a flag: a lost connection answers 0.
            if (!ConnectionAlive(c)) return Direct(0);
            if (!HasTable(c)) return Direct(-1);
            // The answer is 1 only when the table's cache has reached its checkpoint, and 0 when
            // the table has no cache.
            return Direct(c.file->icf && c.file->icf->checkpointReached ? 1 : 0);
        }
        default:
            ReportAssert("false", "dbdkdrvr", 2830);
            return Result(0);
    }
}

// Id 72: the table's record-number sequence set after its rows. A failure
// reaches the program with the server's text, or, where the server gave
// none, the driver's.
CommandAnswer ResetSequence(DriverCommand& c) {
    // Without a file, a dbms or a table definition there is no sequence to set, and the answer is
    // 0 with no error.
    if (!c.file || !c.file->dbms || !c.file->tableDefinition) return Result(0);
    CDBMS* dbms = c.file->dbms;
    if (dbms->ResetRecnumSequence(c.file->tableDefinition)) return Result(0);
    // An empty first byte of the server's error text selects the driver's own text, which names
    // the table.
    const std::string text = dbms->m_ErrorText[0] ? std::string(dbms->m_ErrorText)
                                                  : "The record-number sequence of table " +
                                                        std::string(c.file->tableName) +
                                                        " could not be set";
    // The server's host error is used when it is positive; otherwise the generic server error is
    // reported.
    ReportDriverError(dbms->m_HostError > 0 ? static_cast<uint16_t>(dbms->m_HostError) : kHostErrorServer,
                      text.c_str());
    return Result(-1);
}

}  // namespace

// Same contract as the settings dispatcher: true with *answer set for the ids handled here, and
// false with *answer untouched for any other id.
bool RunTableCommand(DriverCommand& c, CommandAnswer* answer) {
    switch (c.function) {
        case 7: *answer = FetchSelection(c); return true;
        case 12:
        case 13: *answer = RowMode(c); return true;
        case 36:
            if (!HasTable(c)) {
                *answer = Direct(-1);
            } else {
                // Id 36 passes a fixed set of find parameters to CopyFindParameters. It still
                // answers 0 when the table has no dbms or definition.
                if (c.file->dbms && c.file->tableDefinition)
                    c.file->dbms->CopyFindParameters(c.file->tableDefinition, -1, 0, 1, 0, -1, nullptr, false);
                *answer = Result(0);
            }
            return true;
        case 37: *answer = Filter(c); return true;
        case 57: *answer = Transaction(c); return true;
        case 62:
            if (!HasTable(c)) {
                *answer = Direct(-1);
            } else {
                // Id 62 resets the table's cursors with false as the second argument, where the
                // fetch-selection and row-mode commands pass true.
                if (c.file->dbms) c.file->dbms->ResetFileCursors(TableNumber(c.file), false);
                *answer = Result(0);
            }
            return true;
        case 72: *answer = ResetSequence(c); return true;
        case 87: *answer = IcfCommand(c); return true;
        default: return false;
    }
}
