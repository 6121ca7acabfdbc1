// DBDK_FieldPutString and DBDK_FieldPutBCD: the runtime changes a field of
// the record buffer; DBDK_FieldMap: a field's number by its name.
#include <cstring>
#include <string>
#include <strings.h>

#include "dbdk/entry_frame.h"
#include "dbdk/export_alias.h"
#include "dbdk/field_read.h"
#include "dbdk/field_write.h"
#include "dbdk/field_write_internal.h"
#include "dbdk/file_open.h"
#include "dbdk/rowid.h"
#include "kvx/driver_entries.h"
#include "model/driver_file.h"
#include "model/fetch_selection.h"
#include "model/field_value_buffer.h"
#include "model/field_values.h"
#include "model/dbms.h"
#include "model/record_buffer.h"
#include "runtime/df_errors.h"
#include "runtime/entry_lock.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"

using namespace field_write_detail;

namespace {

// The field's name for traces and messages: a field without a name shows as "RECNUM" when it is
// field 0, and as an empty name otherwise.
const char* FieldNameForTrace(const CDriverFile* file, int32_t k) {
    const char* name = file->fields[k].fieldName;
    return name && *name ? name : (k == 0 ? "RECNUM" : "");
}

// Called at the end of each put that passes its checks, for field 0 and for the others alike; a
// file without a server or a table definition is skipped.
void SetRowStateChanged(CDriverFile* file) {
    if (file->dbms && file->tableDefinition) file->dbms->SetTableRowState(file->tableDefinition, 1);
}

// A put of field 0 on a found record writes a new record: every field is
// made to hold the found record's value first. False after a lost
// connection (raised).
bool LoadWholeRecord(CDriverFile* file) {
    // Fields 1 to numFields, never field 0. A lost connection stops the walk at once, so the
    // fields before it are already loaded and marked not null.
    for (int32_t g = 1; g <= file->numFields; ++g) {
        if (MakeFieldCurrent(file, g, FieldUse::WriteAll) == kHostErrorConnectionLost) return false;
        file->fields[g].notNull = 1;
    }
    return true;
}

// 0 when the file has no indexes or primaryIndex falls outside 0 to numIndexes, so a caller never
// indexes past the array on a bad primary index.
int32_t PrimarySegments(const CDriverFile* file) {
    if (!file->indexes || file->primaryIndex < 0 || file->primaryIndex > file->numIndexes) return 0;
    return file->indexes[file->primaryIndex].numSegments;
}

// -1 when the primary index has no segment or its first segment names a field outside 1 to
// numFields; field 0 is thus never answered here.
int32_t FirstPrimarySegmentField(const CDriverFile* file) {
    if (PrimarySegments(file) < 1 || !file->indexes[file->primaryIndex].segments) return -1;
    const int32_t k = file->indexes[file->primaryIndex].segments[0].segmentField;
    return k >= 1 && k <= file->numFields ? k : -1;
}

// The traces of a put are kept out of line: the put runs once per field of
// every record, mostly with tracing off.
[[gnu::noinline, gnu::cold]] void TracePutCommand(const CDriverFile* file, int32_t handle, int32_t fieldNum,
                                                  const char* text, int32_t length) {
    // Binary and overlap values are traced for their full length because they may hold zero bytes.
    // For example, a binary put of "ab\0c" with length 4 traces 4 bytes, where strlen would stop
    // at 2.
    const bool bytes = file && file->fields && fieldNum >= 0 && fieldNum <= file->numFields &&
                       (file->fields[fieldNum].dataType == kDfBinary || file->fields[fieldNum].dataType == kDfOverlap);
    const size_t traced = !text ? 0 : bytes && length > 0 ? static_cast<size_t>(length) : std::strlen(text);
    CommandTrace("Set_field_value %ld %ld to %s\n", static_cast<long>(handle), static_cast<long>(fieldNum),
                 CommandTraceLiteral(text, traced).c_str());
}

[[gnu::noinline, gnu::cold]] void TracePut(const CDriverFile* file, int32_t handle, int32_t fieldNum, const char* text,
                                           int32_t length) {
    const std::string line = std::to_string(handle) + "," + std::to_string(fieldNum) + ") " + file->tableName + "." +
                             FieldNameForTrace(file, fieldNum) + " =\"" + text + "\"  Length: " +
                             std::to_string(length);
    TraceLine(1, "PutString: (", line.c_str());
    const int32_t type = file->fields[fieldNum].dataType;
    if (type == kDfDate || type == kDfDateTime) TraceHostDateFormat();
}

void PutString(int32_t handle, int32_t fieldNum, const char* text, int32_t offset, int32_t length) {
    CDriverFile* file = GetDriverTable(handle, true);
    // The table is looked up before the field check, so the command trace is written even for a
    // put that FieldOfTable then refuses.
    if (HasCommandSink()) TracePutCommand(file, handle, fieldNum, text, length);
    file = FieldOfTable(file, fieldNum);
    if (!file) return;
    CDriverField& field = file->fields[fieldNum];
    if (!text) {
        // Binary and overlap fields take the length's bytes as they are:
        // without the text those bytes would be the driver's own memory.
        // The put is refused, and the field keeps what it holds.
        if (length > 0 && (field.dataType == kDfBinary || field.dataType == kDfOverlap)) {
            const std::string message = std::string(file->tableName) + "." + FieldNameForTrace(file, fieldNum) +
                                        ": no value was passed for a length of " + std::to_string(length);
            HostReportError(kHostErrorInvalidValue, message.c_str());
            return;
        }
        text = "";
    }

    if (IsTraceLevel(1)) TracePut(file, handle, fieldNum, text, length);
    // A length of 0 with a non-empty text means the whole text: "abc" passed with length 0 is put
    // as 3 bytes.
    if (length == 0 && text[0] != '\0') {
        length = static_cast<int32_t>(std::strlen(text));
        if (IsTraceLevel(1)) TraceLine(1, "NewValueLength: ", std::to_string(length).c_str());
    }
    // A text field given at least its full length of bytes that starts with a zero is a cleared
    // buffer, and is put as an empty value. For example, a field of length 10 put with 10 zero
    // bytes gets length 0.
    if (field.dataType == kDfText && length >= field.fieldLength && text[0] == '\0') {
        length = 0;
        TraceLine(1, "NewValueLength: ", "0");
    }

    // In field 0, with primary index 0 the value is RECNUM itself, and a found record becomes a
    // new one. Otherwise a text of "0" is ignored. A one-segment key, or an empty length, goes to
    // the key's first field, and a longer key takes the text as a RowID split over its fields.
    if (fieldNum == 0) {
        // Loaded first so that the new record carries every value of the found one; if the
        // connection is lost, nothing of field 0 is changed.
        if (file->recordWasFound && !LoadWholeRecord(file)) return;
        if (file->primaryIndex == 0) {
            PutFieldString(file, 0, text, offset, length);
            if (file->recordState == kRecordFound) {
                file->recordState = kNoRecord;
                file->recordWasFound = 1;
            }
        } else if (std::strcmp(text, "0") != 0) {
            if (PrimarySegments(file) < 2 || length < 1) {
                const int32_t k = FirstPrimarySegmentField(file);
                if (k > 0) PutFieldString(file, k, text, offset, length);
            } else {
                SplitRowId(file, text, length);
            }
        }
    } else if (PutFieldString(file, fieldNum, text, offset, length) == 1) {
        MarkRecordChanged(file);
    }
    SetRowStateChanged(file);
}

void PutBCD(int32_t handle, int32_t fieldNum, const HostNumber* number) {
    CDriverFile* file = DriverTableForField(handle, fieldNum);
    if (!file || !number) return;
    // Formatted once, and used both by the traces and by the field-0 comparisons and RECNUM text
    // below.
    const std::string numberText = HostNumberText(number);
    CDriverField& field = file->fields[fieldNum];
    if (IsTraceLevel(1)) {
        const std::string line = std::to_string(handle) + "," + std::to_string(fieldNum) + ") " + file->tableName +
                                 "." + FieldNameForTrace(file, fieldNum) + " ='" + numberText + "'";
        TraceLine(1, "PutBCD: (", line.c_str());
        if (field.dataType == kDfDate || field.dataType == kDfDateTime) TraceHostDateFormat();
    }

    // Any other field is converted by PutFieldNumber, which decides by the field's type; the put
    // then returns without touching the other fields.
    if (fieldNum != 0) {
        if (PutFieldNumber(file, fieldNum, number) == 1) MarkRecordChanged(file);
        SetRowStateChanged(file);
        return;
    }

    // Field 0: the record's values stay with the buffer. Values the last
    // find did not fetch are marked to be read again rather than fetched.
    for (int32_t g = 1; g <= file->numFields; ++g) {
        CDriverField& other = file->fields[g];
        if (other.valueState == kValueInRowBuffer) {
            if (other.nativeField >= 0 && IcfInForce(file) && !ColumnWasFetched(file, other.nativeField)) {
                other.valueState = kValueStale;
            } else {
                // Values still in the row buffer are copied out now, and this needs the login; a
                // lost login ends the put before RECNUM or the key is touched.
                if (!EnsureLoginConnection(file->dbms)) return;
                RetrieveColumnValue(file, g, kFromRowBuffer, true);
            }
        }
        other.notNull = 1;
    }
    // RECNUM takes the whole number: the text is cut at its first '.' or ',', so "12.00" is put as
    // "12".
    if (file->hasRecnum && file->primaryIndex == 0) {
        std::string text = numberText;
        const size_t point = text.find_first_of(".,");
        if (point != std::string::npos) text.resize(point);
        if (field.valueState == kValueServerPending) LoadColumnValue(file, 0);
        const bool found = file->recordState == kRecordFound;
        // Only a put that answers 1 on a found record turns the buffer into a new record: a put of
        // the same RECNUM leaves the found record as it is.
        if (PutFieldValue(file, 0, text.data(), static_cast<int32_t>(text.size())) == 1 && found) {
            file->recordWasFound = 1;
            file->recordState = kNoRecord;
            file->bufferChanged = 1;
        }
    } else if (numberText != "0") {
        const int32_t k = PrimaryKeyFirstField(file);
        if (k >= 0) {
            const int32_t kept = file->primaryIndex;
            if (k == 0) file->primaryIndex = 0;
            DBDK_FieldPutBCD(handle, k, number);
            file->primaryIndex = kept;
        }
    }
    SetRowStateChanged(file);
}

// Field numbers are looked up by name. A null or empty name, a missing structure edit for mode 1,
// or an unknown name each raise their error and answer 0, the same number that RECNUM gets.
int32_t MapField(int32_t handle, const char* name, int32_t mode) {
    if (!name || !*name) {
        HostReportError(kHostErrorNoSuchField, nullptr);
        return 0;
    }
    CDriverFile* file = GetDriverTable(handle, true);
    if (!file) {
        RaiseNoOpenFile();
        return 0;
    }
    if (handle >= 1 && mode == 1) {
        // The working copy of a structure edit is a file record itself.
        if (!file->workingStructure) {
            HostReportError(kHostErrorNoStructureEdit, nullptr);
            return 0;
        }
        file = reinterpret_cast<CDriverFile*>(file->workingStructure);
    }
    int32_t found = -1;
    // The search starts at 0 only when the table has RECNUM. Names are compared without case, and
    // the lowest matching number wins, so "Name" finds a field called "NAME".
    for (int32_t k = file->hasRecnum ? 0 : 1; file->fields && k <= file->numFields && found < 0; ++k) {
        const char* fieldName = file->fields[k].fieldName;
        if (fieldName && strcasecmp(fieldName, name) == 0) found = k;
    }
    if (found < 0) {
        HostReportError(kHostErrorNoSuchField, nullptr);
        return 0;
    }
    if (IsTraceLevel(1)) {
        const std::string line = "\"" + std::string(file->tableName) + "\".\"" + name + "\" Position: " +
                                 std::to_string(found);
        TraceLine(1, "FieldMap: ", line.c_str());
    }
    return found;
}

}  // namespace

extern "C" void DBDK_FieldPutString(int32_t handle, int32_t field, const char* text, int32_t offset, int32_t length) {
    EntryLock entry;
    EntryFrame frame("PutString", false);
    PutString(handle, field, text, offset, length);
}

extern "C" void DBDK_FieldPutBCD(int32_t handle, int32_t field, const HostNumber* number) {
    EntryLock entry;
    EntryFrame frame("PutBCD", false);
    // The number is traced here, before the table is looked up, whereas a string put writes its
    // command trace inside PutString, where the field's type decides how many bytes to show.
    if (HasCommandSink())
        CommandTrace("Set_field_value %ld %ld to %s\n", static_cast<long>(handle), static_cast<long>(field),
                     number ? HostNumberText(number).c_str() : "0");
    PutBCD(handle, field, number);
}

extern "C" int32_t DBDK_FieldMap(int32_t handle, const char* name, int32_t mode) {
    EntryLock entry;
    // Only the entry lock is held: unlike the puts, no EntryFrame is opened for a map.
    return MapField(handle, name, mode);
}

KVX_PGSQL_ALIAS(FieldPutString);
KVX_PGSQL_ALIAS(FieldPutBCD);
KVX_PGSQL_ALIAS(FieldMap);
