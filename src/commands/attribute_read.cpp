// DBDK_AttributeGetNumeric and DBDK_AttributeGetString. An id is routed by
// its range, then by its exact number. Every item, index and segment number
// is checked against the record before it is used, whatever the caller
// passes: an attribute read never reaches outside the arrays.
#include "commands/attribute_read.h"

#include <climits>
#include <cstring>
#include <optional>
#include <string>

#include "commands/attribute_names.h"
#include "commands/driver_attributes.h"
#include "dbdk/entry_frame.h"
#include "dbdk/export_alias.h"
#include "dbdk/field_read.h"
#include "dbdk/server_login.h"
#include "dbdk/table_filter.h"
#include "kvx/driver_entries.h"
#include "kvx/loader_globals.h"
#include "model/attribute_sets.h"
#include "model/column_definition.h"
#include "model/dbms.h"
#include "model/driver_file.h"
#include "model/driver_index.h"
#include "model/field_record_length.h"
#include "model/field_value_buffer.h"
#include "model/server_index.h"
#include "model/table_definition.h"
#include "pg/sql_relations.h"
#include "runtime/df_errors.h"
#include "runtime/entry_lock.h"
#include "runtime/host_calls.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

namespace {

// The driver name that IsOurHandle compares with the host's DF_FILE_DRIVER text, and the text
// returned for id 132.
constexpr const char* kDriverId = "KVX_PG";
// Segment numbers above 32 are refused in SegmentNumber even when an index declares more segments.
constexpr int32_t kHighestSegment = 32;
constexpr int32_t kPasswordAttribute = 1303;  // kvx_connection_user_password: never traced

// Both ends are inclusive: InRange(id, 101, 199) holds for 101 and for 199.
bool InRange(int32_t id, int32_t first, int32_t last) { return id >= first && id <= last; }
bool IsDateType(int32_t type) { return type == kDfDate || type == kDfDateTime; }
// A null pointer and an empty text both count as no marks.
bool HasMarks(const char* marks) { return marks && marks[0] != '\0'; }

// Ids that never need a file: the database, driver and driver-wide ranges.
bool NeedsNoFile(int32_t id) { return InRange(id, 1000, 1400); }

// A record attached to the handle by another driver is not ours to read.
bool IsOurHandle(int32_t handle) {
    // Handles of zero or below, and hosts that do not offer AttributeGetString, skip the
    // driver-name check and count as ours.
    if (handle <= 0 || !HostOffers(&LoaderGlobals::AttributeGetString)) return true;
    // The buffer is zeroed so strcmp stops inside it even if the host writes nothing or fills all
    // 16 bytes without a terminator.
    char driver[16] = {};
    HostAttributeGetString(handle, DF_FILE_DRIVER, driver, sizeof driver);
    return std::strcmp(driver, kDriverId) == 0;
}

// The copy of the structure that an open structure edit works on.
CDriverFile* WorkingCopy(CDriverFile* file) { return file->structureEditActive ? file->workingStructure : nullptr; }

// The record an attribute of the handle reads: none with the error raised.
// complete: a lazily opened file gets its metadata first.
CDriverFile* AttributeRecord(int32_t handle, bool complete, int32_t structureEdit) {
    // Handle 0 names no file; the error is raised here and the caller sees nullptr.
    if (handle == 0) {
        HostReportError(kHostErrorNoOpenFile, nullptr);
        return nullptr;
    }
    if (!IsOurHandle(handle)) {
        HostReportError(kHostErrorNoOpenFile, nullptr);
        return nullptr;
    }
    // A negative handle always gets complete metadata, whatever complete asks for.
    CDriverFile* file = GetDriverTable(handle, handle < 0 ? true : complete);
    // With structureEdit 1 on a positive handle, the working copy is the only answer: a missing
    // record or an edit that is not open raises the no-structure-edit error, not RaiseNoOpenFile.
    if (handle > 0 && structureEdit == 1) {
        CDriverFile* copy = file ? WorkingCopy(file) : nullptr;
        if (!copy) HostReportError(kHostErrorNoStructureEdit, nullptr);
        return copy;
    }
    if (!file) RaiseNoOpenFile();
    return file;
}

// Completes a lazy open for the attributes that count fields and indexes.
CDriverFile* Completed(CDriverFile* file) {
    // Only a lazily opened record with a positive fileHandle is fetched again with complete
    // metadata; if that fetch fails, the original record is returned unchanged.
    if (file && file->lazyOpen && file->fileHandle > 0) {
        CDriverFile* done = GetDriverTable(file->fileHandle, true);
        if (done) return done;
    }
    return file;
}

// Items run from 0 through numFields inclusive, so slot 0 of the fields array is valid too;
// FieldNumber treats item 0 apart.
bool ValidField(const CDriverFile* file, int32_t item) {
    return file->fields && item >= 0 && item <= file->numFields;
}
// A positive indexEntries narrows the range further: with numIndexes 5 and indexEntries 4, item 4
// is refused.
bool ValidIndex(const CDriverFile* file, int32_t item) {
    return file->indexes && item >= 0 && item <= file->numIndexes &&
           (file->indexEntries <= 0 || item < file->indexEntries);
}

// When both counts are zero, a lazy open is completed first; numFieldsActual wins whenever it is
// at least 1.
int32_t NumberOfFields(CDriverFile* file) {
    if (file->numFieldsActual == 0 && file->numFields == 0) file = Completed(file);
    return file->numFieldsActual < 1 ? file->numFields : file->numFieldsActual;
}

// A null segment array counts as no segments, even if numIndexSegments is nonzero.
int32_t DeclaredSegments(const CDriverIndex& index) {
    return index.indexSegments ? index.numIndexSegments : 0;
}

// The key length of an index: each field a segment stands for, RECNUM as 3
// bytes, the others as many bytes as they take in the record.
int32_t KeyLength(const CDriverFile* file, const CDriverIndex& index) {
    // Each declared segment adds the bytes of the fields it expands to: a RECNUM segment (field 0
    // on a file with RECNUM) adds 3, so RECNUM plus one field 10 bytes long in the record gives
    // 13.
    int32_t total = 0;
    for (int32_t s = 0; s < DeclaredSegments(index); ++s) {
        const int32_t field = index.indexSegments[s].segmentField;
        if (field == 0 && file->hasRecnum) {
            total += 3;
            continue;
        }
        // NextOverlapSubfield expands the segment's field one subfield at a time; the walk stops
        // on a negative or out-of-range field number, and n past numFields caps it.
        for (int32_t n = 0;; ++n) {
            const int32_t sub = NextOverlapSubfield(file, field, n);
            if (sub < 0 || sub > file->numFields || n > file->numFields) break;
            // A subfield of 0 is counted as 3 bytes, like the RECNUM segment.
            if (sub == 0) {
                total += 3;
                continue;
            }
            const CDriverField& f = file->fields[sub];
            total += FieldRecordLength(f);
        }
    }
    return total;
}

// The login whose server the database and driver attributes describe.
CDBMS* CurrentServerDbms() {
    // No login found for CurrentServerName gives nullptr, and the database and driver readers then
    // raise the no-attribute-set error.
    CServerLogin* login = FindServerLogin(CurrentServerName);
    return login ? login->dbms : nullptr;
}

// A field's value as DF_FIELD_IS_NULL and DF_FIELD_TIME see it: re-read
// when the last find left it out, copied in from the row buffer. False
// when the connection was lost (4245 raised).
bool BringValueIn(CDriverFile* file, int32_t item) {
    // Only a lost connection counts as failure here; any other result of MakeFieldCurrent counts
    // as the value being in place.
    return MakeFieldCurrent(file, item, FieldUse::Write) != kHostErrorConnectionLost;
}

// An empty text of the found row that the server holds as '' (its null
// mark is clear): a value, as a char(n) column's blanks are; so is an
// empty bit string (B'').
bool FoundEmptyText(const CDriverFile* file, const CDriverField& field) {
    // Every condition must hold: a table definition and native column, an unchanged field, a found
    // record with rowLoaded 1, an ASCII, text or binary type, a column inside the row buffer, and
    // a fetched column when a fetched-column set exists.
    const CTableDefinition* table = file->tableDefinition;
    const int32_t column = field.nativeField;
    if (!table || column < 0 || field.changed || file->recordState == kNoRecord || file->rowLoaded != 1) return false;
    if (field.dataType != kDfAscii && field.dataType != kDfText && field.dataType != kDfBinary) return false;
    if (static_cast<size_t>(column) >= table->rowBuffer.Size()) return false;
    // When a set of fetched columns exists, a column left out of the last fetch cannot vouch for
    // its null mark.
    if (file->fetchedColumns.bytes && !ColumnWasFetched(file, column)) return false;
    return !table->rowBuffer.IsNullAt(static_cast<size_t>(column));
}

int32_t FieldIsNull(CDriverFile* file, int32_t item) {
    if (!BringValueIn(file, item)) return 0;  // a lost connection is never "null"
    const CDriverField& field = file->fields[item];
    // An empty value the server holds as '' reads as not null, unless ASCII fields are forced to
    // null and ForceFieldsNotNullFlag does not override that.
    if (field.valueLength == 0 && !(ForceNullByType[kDfAscii] && !ForceFieldsNotNullFlag) &&
        FoundEmptyText(file, field))
        return 0;
    // A non-empty value longer than one byte is never null unless it is a date; one-byte values
    // and dates go to IsEmptyFieldValue.
    if (field.valueLength != 0) {
        if (field.valueLength > 1 && !IsDateType(field.dataType)) return 0;
        if (!IsEmptyFieldValue(file->dbms, &field, field.value, field.valueLength)) return 0;
    }
    // A not-null or set field reads as null only when its type is forced to null; the range check
    // keeps the ForceNullByType index in bounds, so types above kDfDate are never forced.
    if (field.notNull || field.valueState == kValueSet) {
        const int32_t type = field.dataType;
        const bool forcedType = type >= 0 && type <= static_cast<int32_t>(kDfDate) && ForceNullByType[type];
        return forcedType && !ForceFieldsNotNullFlag ? 1 : 0;
    }
    // An empty value with no not-null mark and no set value is null.
    return 1;
}

std::optional<int32_t> FileNumber(CDriverFile* file, int32_t handle, int32_t id) {
    // Ids not listed give nullopt, so the entry point hands them to the driver's own readers.
    switch (id) {
        case 101: return file->recordState;
        case 102: return file->fileMode;
        // A maxRecords below 1 means no limit and is reported as INT_MAX.
        case 103: return file->maxRecords < 1 ? INT_MAX : file->maxRecords;
        case 104: {
            // Record counts are given only for positive handles with a live connection; a fixed
            // count of 0 or more in the settings replaces the server's count.
            if (handle <= 0) return 0;
            if (!EnsureLoginConnection(file->dbms)) return 0;
            if (g_DriverSettings.m_FixedFileRecordsUsed >= 0) return g_DriverSettings.m_FixedFileRecordsUsed;
            const int32_t count = static_cast<int32_t>(GetRecordsUsedOF(Completed(file)));
            // No count came: a lost connection (and the transaction it may
            // have taken with it) is the program's to hear, not a count of 0.
            if (file->dbms && file->dbms->m_ErrorCode == kHostErrorConnectionLost)
                HostReportError(kHostErrorConnectionLost, file->dbms->m_ErrorText);
            return count;
        }
        case 105: return 104;
        case 106: case 107: return 1;
        case 108: return handle;
        case 109: case 126: case 127: case 164: case 166: case 168: case 170: return 0;
        case 110: return Completed(file)->numIndexes;
        case 111: return NumberOfFields(file);
        case 114: return file->bufferChanged;
        case 115: return file->aliasMode;
        case 117: return 3;
        case 124: case 133: return file->recordLength;
        case 125: {
            // Bit 1 is set by any field with change marks (field 0 counts only on a file with
            // RECNUM), bit 2 by any index from 0 through numIndexes; both together give 3.
            int32_t changes = 0;
            if (file->fields)
                for (int32_t k = file->hasRecnum ? 0 : 1; k <= file->numFields; ++k)
                    if (HasMarks(file->fields[k].changeMarks)) changes |= 1;
            if (file->indexes)
                for (int32_t k = 0; k <= file->numIndexes; ++k)
                    if (HasMarks(file->indexes[k].changeMarks)) changes |= 2;
            return changes;
        }
        case 129: return file->systemFile;
        case 130: return file->lockType;
        case 131: return file->committedState;
        case 135: return file->primaryIndex;
        case 141: return file->numRelations;
        case 143: return file->autoSystemFile;
        case 144: return file->autoSystemField;
        case 148: return file->numInvKFields;
        case 162: return file->retrieveRecnum;
        case 172: return file->allowNull;
        case 184: return file->insertKeepsRecnum;
        case 196: return file->oemToAnsi;
        default: return std::nullopt;
    }
}

// The longest numeric field a structure edit works with.
constexpr int32_t kLongestEditNumeric = 22;

std::optional<int32_t> FieldNumber(CDriverFile* file, int32_t item, int32_t sub, int32_t id, bool inEdit) {
    // An invalid item raises the bad-field-number error and answers 0 rather than nullopt, so the
    // id is not handed on.
    if (!ValidField(file, item)) {
        HostReportError(kHostErrorBadFieldNumber, nullptr);
        return 0;
    }
    CDriverField& field = file->fields[item];
    switch (id) {
        case 201: case 210: return item;
        case 202: return field.dataType;
        // The cut to 22 is written into the field itself: a numeric field of length 30 read during
        // an edit keeps length 22 afterwards and 22 is returned.
        case 203:
            // Item 0 (RECNUM) answers fixed values: length 8 here, native length 4 for id 212.
            if (item == 0) return 8;
            // Read in an edit, the working copy takes the length it can keep.
            if (inEdit && field.dataType == kDfNumeric && field.fieldLength > kLongestEditNumeric)
                field.fieldLength = kLongestEditNumeric;
            return field.fieldLength;
        case 204: return item == 0 ? 0 : field.dfScale;
        case 205: return item == 0 ? 0 : field.relatedFile;
        case 206: return item == 0 ? 0 : field.relatedField;
        case 208: return item == 0 ? 0 : field.fieldIndex;
        case 209: return item == 0 ? 0 : field.offset;
        case 211:
            // Id 211 also checks sub as a field number; 0 on either side gives 0, the same field
            // gives 1, else FieldsOverlap decides.
            if (!ValidField(file, sub)) {
                HostReportError(kHostErrorBadFieldNumber, nullptr);
                return 0;
            }
            if (item == 0 || sub == 0) return 0;
            return item == sub ? 1 : FieldsOverlap(file, item, sub);
        case 212:
            if (item == 0) return 4;
            // A native length of 1 or more wins; otherwise a date-time gives 23 and every other
            // type its length in the record.
            if (field.nativeLength >= 1) return field.nativeLength;
            return field.dataType == kDfDateTime ? 23 : FieldRecordLength(field);
        case 220:
            // Id 220 on a date type raises a server error and answers 0; on any other type it goes
            // on to the driver's own readers.
            if (!IsDateType(field.dataType)) return std::nullopt;
            ReportDriverError(kHostErrorServer, "Timestamp attribute not set");
            return 0;
        case 224: return field.nativeDataType;
        default: return std::nullopt;
    }
}

std::optional<int32_t> IndexNumber(CDriverFile* file, int32_t item, int32_t id) {
    // An invalid index raises the bad-attribute-value error and answers 0, so the id is not handed
    // on.
    if (!ValidIndex(file, item)) {
        HostReportError(kHostErrorBadAttributeValue, nullptr);
        return 0;
    }
    const CDriverIndex& index = file->indexes[item];
    switch (id) {
        case 301:
            // An index with no segments but with change marks answers -1 for the segment count.
            return DeclaredSegments(index) == 0 && HasMarks(index.changeMarks) ? -1 : DeclaredSegments(index);
        case 302: case 303: case 310: case 313: case 315: return 0;
        case 304: return 3;
        case 305: return KeyLength(file, index);
        // A unique index (nonUnique 0) answers 1, for ids 311 and 802 alike.
        case 311: case 802: return index.nonUnique == 0 ? 1 : 0;
        // A nativeIndex of -1 means the index has no server counterpart.
        case 804: return index.nativeIndex != -1 ? 1 : 0;
        default: return std::nullopt;
    }
}

std::optional<int32_t> SegmentNumber(CDriverFile* file, int32_t item, int32_t sub, int32_t id) {
    // Only ids 401 through 403 are served here; other 4xx ids go on to the driver's own readers.
    if (!InRange(id, 401, 403)) return std::nullopt;
    // Segment numbers are 1-based: sub 3 of an index with two declared segments raises the error
    // naming segment 3 and the index, and answers 0.
    if (!ValidIndex(file, item) || sub < 1 || sub > kHighestSegment ||
        sub > DeclaredSegments(file->indexes[item])) {
        HostReportError(kHostErrorBadArgument,
                        ("The table has no segment " + std::to_string(sub) + " of index " + std::to_string(item)).c_str());
        return 0;
    }
    const CDriverSegment& segment = file->indexes[item].indexSegments[sub - 1];
    // 401 gives the direction, 402 the case setting, and 403 the field of the segment.
    return id == 401 ? segment.segmentDirection : id == 402 ? segment.segmentCase : segment.segmentField;
}

std::optional<int32_t> SqlFileNumber(CDriverFile* file, int32_t id) {
    // Without a connection every 6xx id answers 0, the unlisted ones too, so none of them is
    // handed on.
    if (!EnsureLoginConnection(file->dbms)) return 0;
    switch (id) {
        case 602: return file->maxRows;
        case 608: case 612: return 0;
        case 610: case 614: case 616: case 620: return 1;
        case 622: return -1;
        case 624: return file->filterActive;
        case 626:
            return SqlRelationCount(file);
        case 628:
            // Id 628 answers 1 only with a login, a table definition and the server's row-count
            // setting for that table.
            return file->dbms && file->tableDefinition &&
                           file->dbms->GetUseRowCountInTransactions(file->tableDefinition) ? 1 : 0;
        // Id 636 is the inverse of filterSkipsEq: 0 there gives 1 here.
        case 636: return file->filterSkipsEq == 0 ? 1 : 0;
        default: return std::nullopt;
    }
}

std::optional<int32_t> SqlFieldNumber(CDriverFile* file, int32_t item, int32_t id) {
    // Id 716 takes item as a 1-based relation row, not a field: a missing row or a negative child
    // field raises the error and answers -1.
    if (id == 716) {
        const CSqlRelation* row = SqlRelationRow(file, item);
        if (!row || row->m_ChildField < 0) {
            HostReportError(kHostErrorBadFieldNumber, nullptr);
            return -1;
        }
        return row->m_ChildField;
    }
    // Of the remaining 7xx ids only 704 is served here, by the null test.
    if (id != 704) return std::nullopt;
    if (!ValidField(file, item)) {
        HostReportError(kHostErrorBadFieldNumber, nullptr);
        return 0;
    }
    return FieldIsNull(file, item);
}

std::optional<int32_t> DatabaseNumber(int32_t id) {
    CDBMS* dbms = CurrentServerDbms();
    CDatabaseAttributeSet* set = dbms ? dbms->GetDatabaseAttributeSet() : nullptr;
    if (!set) {
        HostReportError(kHostErrorNoAttributeSet, nullptr);
        return 0;
    }
    // DF_DATABASE_ID answers -1, but only once an attribute set was found.
    if (id == 1002) return -1;  // DF_DATABASE_ID
    // Only a numeric answer from the set is returned; any other kind gives nullopt and goes on to
    // the driver's own readers.
    AttributeAnswer answer = DatabaseAttributeNumber(*set, id);
    return answer.kind == AttributeAnswer::kNumber ? std::optional<int32_t>(answer.number) : std::nullopt;
}

std::optional<int32_t> DriverNumber(int32_t id) {
    CDBMS* dbms = CurrentServerDbms();
    CDriverAttributeSet* set = dbms ? dbms->GetDriverAttributeSet() : nullptr;
    if (!set) {
        HostReportError(kHostErrorNoAttributeSet, nullptr);
        return 0;
    }
    AttributeAnswer answer = DriverAttributeNumber(*set, id);
    return answer.kind == AttributeAnswer::kNumber ? std::optional<int32_t>(answer.number) : std::nullopt;
}

std::optional<int32_t> RouteNumber(CDriverFile* file, int32_t handle, int32_t item, int32_t sub, int32_t id,
                                   bool inEdit) {
    // file is null only for id 500 and ids 1000 through 1400; the branches reached for those ids
    // do not read it.
    if (InRange(id, 101, 199)) return FileNumber(file, handle, id);
    if (InRange(id, 201, 299)) return FieldNumber(file, item, sub, id, inEdit);
    if (InRange(id, 301, 399) || InRange(id, 801, 899)) return IndexNumber(file, item, id);
    if (InRange(id, 401, 499)) return SegmentNumber(file, item, sub, id);
    if (InRange(id, 601, 699)) return SqlFileNumber(file, id);
    if (InRange(id, 701, 799)) return SqlFieldNumber(file, item, id);
    if (InRange(id, 1001, 1099)) return DatabaseNumber(id);
    if (InRange(id, 1101, 1199)) return DriverNumber(id);
    if (id == 1201) return 23;  // DF_DRIVER_CONFORMANCE
    // Id 1402 lies above 1400, so the entry point has looked a record up and file is set.
    if (id == 1402) return file->primaryIndex;
    // The rest (1401 among them) is the driver's own readers' to serve.
    return std::nullopt;
}

void TraceResult(const CDriverFile* file, int32_t id, int32_t item, int32_t sub, const std::string& answer) {
    // Below trace level 1 nothing is built; the line reads as the id's trace name, then " of " and
    // the table name when there is one, then the item and sub, then the answer.
    if (!IsTraceLevel(1)) return;
    std::string line = AttributeName(id);
    if (file) {
        if (file->tableName[0]) line += std::string(" of ") + file->tableName;
        line += " (" + std::to_string(item) + "," + std::to_string(sub) + ") = ";
    } else {
        line += " = ";
    }
    TraceLine(1, "GetAttribute ", (line + answer).c_str());
}

// A text answer: copied only when it fits with its terminator, else 4101
// and the empty text.
void CopyAnswer(const char* text, size_t length, char* buffer, int32_t size) {
    // A null text writes nothing; the buffer keeps the empty text the entry point wrote.
    if (!text) return;
    // The text needs one byte more for its terminator: a buffer of size 10 takes up to 9
    // characters, and 10 characters raise 4101.
    if (length >= static_cast<size_t>(size)) {
        HostReportError(kHostErrorTextDoesNotFit, nullptr);
        return;
    }
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}
void CopyAnswer(const std::string& text, char* buffer, int32_t size) {
    CopyAnswer(text.c_str(), text.size(), buffer, size);
}

using TextAnswer = std::optional<std::string>;
// Served with nothing to write (an error raised, or a text that is none).
const TextAnswer kNothing = std::string();

// Returns a text to copy, kNothing when nothing is to be copied, or nullopt for ids this reader
// does not serve.
TextAnswer FileText(CDriverFile* file, int32_t id, char* buffer, int32_t size) {
    switch (id) {
        // A null physicalName gives the empty text.
        case 120: case 146: return std::string(file->physicalName ? file->physicalName : "");
        case 128: return std::string(file->ownerName);
        case 132: return std::string(kDriverId);
        case 136: {
            // With databaseName "sales" and namespaceName "public" the answer is
            // "DATABASE=sales;SCHEMA=public"; an empty namespace leaves out the SCHEMA part.
            std::string login = std::string("DATABASE=") + file->databaseName;
            if (file->namespaceName[0]) login += std::string(";SCHEMA=") + file->namespaceName;
            return login;
        }
        case 140: {
            const char* version = file->dbms ? file->dbms->GetServerVersionString() : nullptr;
            return std::string(version ? version : "");
        }
        case 142: {
            // Raw entries of 12 bytes (field, related file, related field).
            std::memset(buffer, 0, static_cast<size_t>(size));
            const size_t bytes = static_cast<size_t>(file->numRelations > 0 ? file->numRelations : 0) *
                                 sizeof(CFieldRelation);
            if (bytes > static_cast<size_t>(size)) {
                HostReportError(kHostErrorTextDoesNotFit, nullptr);
            } else if (bytes > 0 && file->relations) {
                std::memcpy(buffer, file->relations, bytes);
            }
            return kNothing;
        }
        default: return std::nullopt;
    }
}

TextAnswer IndexText(CDriverFile* file, int32_t item, int32_t id) {
    // Only ids 311 and 319 are served here; other index ids go on to the driver's own readers.
    if (id != 311 && id != 319) return std::nullopt;
    if (!ValidIndex(file, item)) {
        HostReportError(kHostErrorBadFieldNumber, nullptr);
        return kNothing;
    }
    CDriverIndex& index = file->indexes[item];
    // An index without a native name or server index gives the empty text and raises no error.
    if (!index.nativeName || index.nativeIndex < 0) return kNothing;
    if (id == 311) return std::string(index.nonUnique == 0 ? "U" : "N");
    return IndexTablespace(file, index);
}

TextAnswer SqlText(CDriverFile* file, int32_t item, int32_t id) {
    // Without a connection every 6xx id gives the empty text; served ids are 601 and 611, the
    // others go on to the driver's own readers.
    if (InRange(id, 601, 699)) {
        if (!EnsureLoginConnection(file->dbms)) return kNothing;
        if (id == 601) return std::string(g_DriverSettings.m_AnsiFormat ? "ANSI" : "OEM");
        if (id == 611) return NormalizeFilterText(file, true);
        return std::nullopt;
    }
    if (id == 717 || id == 719 || id == 721) {
        const CSqlRelation* row = SqlRelationRow(file, item);
        if (!row) {
            HostReportError(kHostErrorBadFieldNumber, nullptr);
            return kNothing;
        }
        // 717 gives the schema, 719 the parent table and 721 the parent column of the relation
        // row.
        return id == 717 ? row->m_Schema : id == 719 ? row->m_ParentTable : row->m_ParentColumn;
    }
    if (id != 701 && id != 703 && id != 711) return std::nullopt;
    if (!ValidField(file, item)) {
        HostReportError(kHostErrorBadFieldNumber, nullptr);
        return kNothing;
    }
    const CDriverField& field = file->fields[item];
    if (id == 701)
        return field.overrideValue ? std::string(field.overrideValue, static_cast<size_t>(field.overrideValueLength))
                                   : std::string();
    if (id == 711) {
        // The type name comes from the server's column definition when the native column is within
        // the table's column count and has a type name, else from the native data type number.
        if (!file->dbms) return std::string();
        // The server's own name where the driver's names have none.
        if (file->tableDefinition && field.nativeField >= 0 &&
            field.nativeField < file->dbms->GetTableColumnCount(file->tableDefinition)) {
            const CColumnDefinition* column = file->dbms->GetColumn(file->tableDefinition, field.nativeField);
            if (column && column->typeName[0]) return std::string(column->typeName);
        }
        const char* name = file->dbms->GetTypeName(static_cast<uint32_t>(field.nativeDataType));
        return std::string(name ? name : "");
    }
    // Id 703 reads the current value; a value of the form "YYYY-MM-DD hh:mm:ss" gives "hh:mm:ss",
    // and one of exactly 11 characters gives the empty text.
    if (!EnsureLoginConnection(file->dbms) || !BringValueIn(file, item)) return kNothing;
    // The hours, minutes and seconds of a server date-time text.
    const CDriverField& current = file->fields[item];
    if (!current.value || current.valueLength < 11) return kNothing;
    const std::string value(current.value, static_cast<size_t>(current.valueLength));
    return value.substr(11, 8);
}

TextAnswer DatabaseText(int32_t id) {
    CDBMS* dbms = CurrentServerDbms();
    CDatabaseAttributeSet* set = dbms ? dbms->GetDatabaseAttributeSet() : nullptr;
    if (!set) {
        HostReportError(kHostErrorNoAttributeSet, nullptr);
        return kNothing;
    }
    AttributeAnswer answer = DatabaseAttributeText(*set, id);
    // Only a text answer is returned, a null text as the empty one; other kinds give nullopt and
    // go on to the driver's own readers.
    return answer.kind == AttributeAnswer::kText ? TextAnswer(answer.text ? answer.text : "") : std::nullopt;
}

TextAnswer DriverText(int32_t id) {
    CDBMS* dbms = CurrentServerDbms();
    CDriverAttributeSet* set = dbms ? dbms->GetDriverAttributeSet() : nullptr;
    if (!set) {
        HostReportError(kHostErrorNoAttributeSet, nullptr);
        return kNothing;
    }
    AttributeAnswer answer = DriverAttributeText(*set, id);
    return answer.kind == AttributeAnswer::kText ? TextAnswer(answer.text ? answer.text : "") : std::nullopt;
}

TextAnswer RouteText(CDriverFile* file, int32_t item, int32_t sub, int32_t id, char* buffer, int32_t size,
                     int32_t structureFields) {
    TextAnswer answer;
    if (InRange(id, 101, 199)) {
        answer = FileText(file, id, buffer, size);
    } else if (InRange(id, 201, 299)) {
        // Field ids check item against the structure's field count as well as the fields array;
        // only 207 is answered here, and the others leave answer empty so they go on to the
        // driver's own readers.
        if (item < 0 || item > structureFields || !ValidField(file, item)) {
            HostReportError(kHostErrorBadFieldNumber, nullptr);
            return kNothing;
        }
        if (id == 207) return std::string(file->fields[item].fieldName ? file->fields[item].fieldName : "");
    } else if (InRange(id, 301, 399) || InRange(id, 801, 899)) {
        answer = IndexText(file, item, id);
    } else if (InRange(id, 601, 699) || InRange(id, 701, 799)) {
        answer = SqlText(file, item, id);
    } else if (InRange(id, 1001, 1099)) {
        answer = DatabaseText(id);
    } else if (InRange(id, 1101, 1199)) {
        answer = DriverText(id);
    } else if (id == 1402) {
        // Id 1402 gives the primary index in decimal digits.
        return std::to_string(file->primaryIndex);
    }
    return answer;
}

}  // namespace

void ReportHostError(int32_t code, const char* text) { HostReportError(code, text); }

// The tablespace is fetched from the server index once and kept in index.tablespaceName; when the
// fetch throws or finds nothing, the name stays null, so the next call tries again.
std::string IndexTablespace(CDriverFile* file, CDriverIndex& index) {
    if (!index.tablespaceName && file->tableDefinition) {
        // Taken from the server index once and kept.
        const CServerIndexDefinition* server = nullptr;
        try {
            // GetServerIndex may throw for a position outside the definition, which the catch
            // below turns into no tablespace.
            server = file->tableDefinition->GetServerIndex(index.nativeIndex);
        } catch (...) {
            server = nullptr;  // a position outside the definition: no tablespace to give
        }
        if (server) index.tablespaceName = strdup(server->tablespaceName);
    }
    return std::string(index.tablespaceName ? index.tablespaceName : "");
}

// The error is raised only when the host's DF_REPORT_UNSUPPORTED_ATTRIBUTES reads 1; the warning
// is traced either way.
void ReportUnsupportedAttribute(int32_t id, bool isSet) {
    if (HostAttributeGetNumeric(DF_REPORT_UNSUPPORTED_ATTRIBUTES) == 1) HostReportError(kHostErrorNotSupported, nullptr);
    TraceLine(-1, isSet ? "WARNING: Unsupported Attribute (set):" : "WARNING: Unsupported Attribute (get):",
              AttributeName(id));
}

extern "C" int32_t DBDK_AttributeGetNumeric(int32_t handle, int32_t item, int32_t sub, int32_t id,
                                            int32_t structureEdit) {
    // The entry lock is held for the whole call, and a failed EntryInitialize answers -1 with
    // nothing else done.
    EntryLock entry;
    if (!EntryInitialize()) return -1;
    CommandTrace("get_attribute %s of %ld %ld %ld to VarInt\n", AttributeName(id), static_cast<long>(handle),
                 static_cast<long>(item), static_cast<long>(sub));
    EntryFrame frame("GetNumericAttribute", false);
    // The command trace above shows the id as the caller passed it; everything after this point,
    // the result trace too, uses the remapped id.
    if (id == 712) id = 224;  // DF_FIELD_NATIVE_TYPE under its second number
    if (id == 722) id = 1504;  // the column's identity state
    CDriverFile* file = nullptr;
    // Id 500 and ids 1000 through 1400 are read with no record; for the others, complete metadata
    // is asked for ids of 200 and above and for the record count, id 104.
    if (id != 500 && !NeedsNoFile(id)) {
        file = AttributeRecord(handle, id >= 200 || id == 104, structureEdit);
        // The record lookup has already raised its error, so -1 is returned without more.
        if (!file) return -1;
    }
    std::optional<int32_t> answer;
    try {
        answer = RouteNumber(file, handle, item, sub, id, structureEdit == 1);
    } catch (const std::bad_alloc&) {
        HostReportError(kHostErrorOutOfMemory, nullptr);
        answer = 0;
    }
    // Ids served nowhere above go on to the driver's own readers, which
    // serve them or report them unsupported.
    if (!answer) answer = kvx_attributes_get_numeric(handle, item, sub, id, structureEdit);
    TraceResult(file, id, item, sub, std::to_string(*answer));
    return *answer;
}

extern "C" void DBDK_AttributeGetString(int32_t handle, int32_t item, int32_t sub, int32_t id, char* buffer,
                                        int32_t size, int32_t structureEdit) {
    EntryLock entry;
    if (!EntryInitialize()) return;
    EntryFrame frame("GetStringAttribute", false);
    CommandTrace("get_attribute %s of %ld %ld %ld to VarStr\n", AttributeName(id), static_cast<long>(handle),
                 static_cast<long>(item), static_cast<long>(sub));
    // No room at all: nothing can be written, not even the empty text.
    if (!buffer || size <= 0) return;
    // The buffer is emptied before any lookup, so every early return below leaves the empty text.
    buffer[0] = '\0';
    // Read aliases: the column's, the index's and the table's SQL names.
    if (id == 723) id = 1505;
    // The new ids lie above 1400 and match none of RouteText's ranges, so a record is looked up
    // and then the driver's own readers serve them.
    if (id == 801) id = 1601;
    if (id == 609) id = 1413;
    CDriverFile* file = nullptr;
    if (!NeedsNoFile(id)) {
        if (handle == 0) {
            HostReportError(kHostErrorNoOpenFile, nullptr);
            return;
        }
        // A foreign handle, a missing record and an edit that is not open all raise the
        // no-structure-edit error here; complete metadata is asked for negative handles and for
        // ids of 142 and above.
        file = IsOurHandle(handle) ? GetDriverTable(handle, handle < 0 || id >= 142) : nullptr;
        if (file && handle > 0 && structureEdit == 1) file = WorkingCopy(file);
        if (!file) {
            HostReportError(kHostErrorNoStructureEdit, nullptr);
            return;
        }
    }
    TextAnswer answer;
    try {
        // The structure's field count is worked out only for field ids; the others pass 0, which
        // RouteText does not read.
        const int32_t fields = file && InRange(id, 201, 299) ? NumberOfFields(file) : 0;
        answer = RouteText(file, item, sub, id, buffer, size, fields);
    } catch (const std::bad_alloc&) {
        HostReportError(kHostErrorOutOfMemory, nullptr);
        answer = kNothing;
    }
    // With nullopt the driver's readers write the buffer themselves; for 142 the raw relation
    // bytes are already in it.
    if (!answer) {
        kvx_attributes_get_string(handle, item, sub, id, buffer, size, structureEdit);
    } else if (id != 142) {
        CopyAnswer(*answer, buffer, size);
    }
    if (IsTraceLevel(1)) {
        // The password and the raw relation bytes of 142 are traced as the empty text.
        const bool hidden = id == kPasswordAttribute || id == 142;
        TraceResult(file, id, item, sub, "\"" + std::string(hidden ? "" : buffer) + "\"");
    }
}

KVX_PGSQL_ALIAS(AttributeGetNumeric);
KVX_PGSQL_ALIAS(AttributeGetString);

// item is 1-based into the table's relations, loaded by EnsureSqlRelations on each call; item 0 or
// one past the end gives nullptr.
CSqlRelation* SqlRelationRow(CDriverFile* file, int32_t item) {
    if (!file || !file->tableDefinition || item < 1) return nullptr;
    EnsureSqlRelations(file->dbms, file->tableDefinition);
    auto& rows = file->tableDefinition->relations;
    return static_cast<size_t>(item) <= rows.size() ? &rows[static_cast<size_t>(item) - 1] : nullptr;
}

// Without a record or table definition the count is 0; otherwise the relations are loaded first
// and counted.
int32_t SqlRelationCount(CDriverFile* file) {
    if (!file || !file->tableDefinition) return 0;
    EnsureSqlRelations(file->dbms, file->tableDefinition);
    return static_cast<int32_t>(file->tableDefinition->relations.size());
}
