// The field-definition attributes: a program defines a field's type,
// length, precision, name and overlap range while a structure edit is open.
// Each change is stored in the record the setter frame chose (normally the
// working copy) and recorded as a change mark that the end of the edit
// turns into DDL.
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/attribute_read.h"
#include "commands/attribute_write_internal.h"
#include "model/dbms.h"
#include "model/driver_file.h"
#include "model/field_record_length.h"
#include "model/field_value_buffer.h"
#include "model/type_mapping.h"
#include "model/working_structure.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"

namespace {

// Attribute numbers the dispatcher SetFieldDefinitionNumeric switches on; any other number goes to
// ReportUnsupportedAttribute.
constexpr int32_t kFieldType = 202, kFieldLength = 203, kFieldPrecision = 204, kRelatedFile = 205,
                  kRelatedField = 206, kFieldIndex = 208, kFieldOffset = 209, kOldNumber = 210,
                  kNativeLength = 212, kTimeOn = 220, kNativeType = 224;
// Longest length a field of a type without its own limit takes: the
// server's longest varchar. Its value buffer (four bytes a character for
// ASCII and text) stays well inside 32 bits.
constexpr int32_t kLongestFieldLength = 10485760;
// Longest field name the ".int" and the server's identifiers take.
constexpr size_t kFieldNameMax = 64;

// Raises the bad-attribute-value error without text; every caller returns before touching the
// field, so a refused value leaves the field as it was.
void Refuse() { HostReportError(kHostErrorBadAttributeValue, nullptr); }

// Asks the file's DBMS object for the server type when there is one, otherwise uses the fixed
// DataFlex-to-server mapping.
uint32_t TypeOid(CDriverFile* file, int32_t dataFlexType) {
    return file->dbms ? file->dbms->GetTypeOid(dataFlexType) : PgTypeOidForDataFlex(static_cast<uint32_t>(dataFlexType));
}

// Most setters below skip their change marks for a field that is new in this edit.
bool IsNew(const CDriverField& f) { return HasChangeMark(f.changeMarks, "|-1"); }


// Makes the value buffer at least size + 1 zero bytes: false (10 raised) when memory runs out.
bool GrowValue(CDriverField& f, int32_t size, bool clear) {
    // Not clearing and already big enough: the buffer is kept as it is. With clear set, a fresh
    // zeroed buffer always replaces the old one and its contents are lost.
    if (!clear && f.value && size <= f.bufferLength) return true;
    void* grown = std::calloc(static_cast<size_t>(size) + 1, 1);
    if (!grown) {
        HostReportError(kHostErrorOutOfMemory, nullptr);
        return false;
    }
    // Reached only when size exceeds bufferLength, so the old bufferLength + 1 bytes, terminator
    // included, fit in the new buffer.
    if (!clear && f.value) std::memcpy(grown, f.value, static_cast<size_t>(f.bufferLength) + 1);
    std::free(f.value);
    f.value = static_cast<char*>(grown);
    // bufferLength never counts the extra terminating byte.
    f.bufferLength = size;
    return true;
}

// The fields an overlap at its offset and length covers; 203 also works out
// whether it starts or ends inside a field.
void RecomputeOverlapRange(CDriverFile* file, CDriverField& o, bool forLength, bool* partial) {
    // s becomes the first non-overlap field whose last byte reaches the overlap's first byte, and
    // e the first whose last byte reaches its last byte. Example: field 1 at offset 1 and field 2
    // at offset 6, with record lengths 5 and 4; an overlap at 3 of length 5 covers bytes 3 to 7,
    // so s = 1 and e = 2.
    const int32_t start = o.offset, n = o.fieldLength;
    int32_t s = 0, e = 0;
    for (int32_t k = 1; k <= file->numFields; ++k) {
        const CDriverField& f = file->fields[k];
        if (f.dataType == kDfOverlap) continue;
        if (!s && f.offset + FieldRecordLength(f) - 1 >= start) s = k;
        if (!e && f.offset + FieldRecordLength(f) - 1 >= start + n - 1) e = k;
    }
    // No field reaches the start: the overlap's range is left unchanged.
    if (!s) return;
    const CDriverField& first = file->fields[s];
    // Byte within the first field where the overlap starts, from 1: in the example 3 - 1 + 1 = 3,
    // which also marks it partial.
    o.startOffSet = first.offset < start ? start - first.offset + 1 : 1;
    if (first.offset < start) *partial = true;
    o.startOverlap = s;
    // Set from its offset before it has a length: the end is cleared.
    if (!forLength && n < 1) {
        o.endOverlap = 0;
        o.endOffSet = 0;
        return;
    }
    // The overlap runs past every field: the end is left as it was.
    if (!e) return;
    const CDriverField& last = file->fields[e];
    // Byte within the last field where the overlap ends: in the example 3 - 6 + 5 = 2; since 3 + 5
    // = 8 is short of 6 + 4 = 10, it also ends partway.
    o.endOffSet = start - last.offset + n;
    if (forLength) {
        if (start + n < last.offset + FieldRecordLength(last)) *partial = true;
        if (o.endOffSet < 0) {
            o.endOffSet = 0;
        } else if (o.startOffSet == 1 && o.endOffSet == FieldRecordLength(last)) {
            o.startOffSet = 0;
            o.endOffSet = 0;
        }
    }
    o.endOverlap = e;
}

void SetType(const AttributeSetCall& call, int32_t k, int32_t value) {
    CDriverFile* file = call.file;
    CDriverField& f = file->fields[k];
    // Only types 0 to 7 are accepted; setting the current type is a no-op with no change mark.
    if (value < 0 || value > 7) return Refuse();
    if (value == f.dataType) return;
    // In edit mode 1, a field below fieldsBefore whose nativeField is negative keeps its type, and
    // the file is flagged so the restructure is refused.
    if (call.structureEdit == 1 && f.nativeField < 0 && k < call.fieldsBefore && call.fieldsBefore >= 1) {
        ReportDriverError(kHostErrorServer, "Database Server does not allow this operation");
        file->restructureRefused = 1;
        return;
    }
    switch (value) {
    case kDfAscii:
    case 4:  // no DataFlex type; stored as given
        f.nativeDataType = static_cast<int32_t>(TypeOid(file, kDfAscii));
        break;
    case kDfNumeric:
        // A numeric field gets a length of at least 1.
        if (f.fieldLength < 1) f.fieldLength = 1;
        f.nativeDataType = static_cast<int32_t>(TypeOid(file, kDfNumeric));
        break;
    case kDfDate:
    case kDfDateTime:
        // Date types restart the value buffer at 40 zeroed bytes; if that fails, the type is left
        // unchanged.
        if (!GrowValue(f, 40, true)) return;
        if (value == kDfDate) {
            f.dfPrecision = 6;
            f.dfScale = 0;
            f.fieldLength = 6;
            f.nativeDataType = static_cast<int32_t>(TypeOid(file, kDfDate));
        } else {
            f.fieldLength = 23;
            f.dfPrecision = 23;
            // Moving to the datetime server type takes that type's scale; when the type is already
            // set, only a smaller scale is raised to it.
            const int32_t oid = static_cast<int32_t>(TypeOid(file, kDfDateTime));
            const int32_t scale = PgTypeScale(static_cast<uint32_t>(oid));
            if (f.nativeDataType != oid) {
                f.nativeDataType = oid;
                f.dfScale = scale;
            } else if (f.dfScale < scale) {
                f.dfScale = scale;
            }
        }
        // Set here already so that ComputeFieldOffsets works with the new type.
        f.dataType = value;
        ComputeFieldOffsets(file, call.structureEdit);
        break;
    case kDfOverlap:
        // The "|8" mark is made only for a field whose nativeField is non-negative; it is made
        // even when the field is new.
        if (f.nativeField >= 0) AppendFieldChangeMark(file, k, "|8");
        // An overlap starts at offset 1 until its offset is set.
        f.offset = 1;
        f.nativeDataType = static_cast<int32_t>(TypeOid(file, kDfAscii));
        break;
    case kDfText:
    case kDfBinary:
        f.nativeDataType = static_cast<int32_t>(TypeOid(file, value));
        f.fieldLength = 16;
        break;
    }
    f.dataType = value;
    // In a dynamic structure change, or for a new field, the default and nullability stay
    // untouched and no "|2" mark is made.
    if (file->dynamicStructureChange || IsNew(f)) return;
    std::free(f.defaultValue);
    f.defaultValue = nullptr;
    if (!f.nullable) {
        // A not-null field that becomes text or binary is made nullable and marked "|6"; any other
        // type gets the empty value as its default instead.
        if (value == kDfText || value == kDfBinary) {
            AppendChangeMark(f.changeMarks, "|6");
            f.nullable = 1;
        } else {
            SetFieldDefaultToEmptyValue(file, &f);
        }
    }
    AppendFieldChangeMark(file, k, "|2");
}

void SetLength(const AttributeSetCall& call, int32_t k, int32_t value) {
    CDriverFile* file = call.file;
    CDriverField& f = file->fields[k];
    // Datetime keeps the fixed length of 23 that SetType gave it, without an error.
    if (f.dataType == kDfDateTime) return;
    // A length below 1 is refused when nativeField is non-negative; otherwise the buffer is freed
    // and an overlap's range reset to start 0 and end -1.
    if (value < 1) {
        if (f.nativeField >= 0) return Refuse();
        std::free(f.value);
        f.value = nullptr;
        f.fieldLength = f.bufferLength = 0;
        if (f.dataType == kDfOverlap) {
            f.startOverlap = 0;
            f.endOverlap = -1;
        }
        return;
    }
    // Numeric escapes the limit because a length over 22 becomes 14: 30 gives 14, while 20 stays
    // 20.
    if (f.dataType != kDfNumeric && value > kLongestFieldLength) return Refuse();
    f.fieldLength = f.dataType == kDfNumeric && value > 22 ? 14 : value;
    if (f.dataType != kDfOverlap) {
        // If the native type cannot hold the new length, it is switched back to the default for
        // the DataFlex type, with a single "|2" mark.
        const int32_t precision = PgTypePrecision(static_cast<uint32_t>(f.nativeDataType));
        if (precision > 0 && precision < f.fieldLength) {
            f.nativeDataType = static_cast<int32_t>(TypeOid(file, f.dataType));
            if (!IsNew(f) && !HasChangeMark(f.changeMarks, "|2")) AppendChangeMark(f.changeMarks, "|2");
        }
        if (!file->dynamicStructureChange) {
            ComputeFieldOffsets(file, call.structureEdit);
            f.partialOverlap = 0;
        }
    } else if (!file->dynamicStructureChange) {
        // An overlap's covered fields and partial flag follow its new length; its offsets are then
        // recomputed in mode 1, whatever mode the call has.
        bool partial = false;
        RecomputeOverlapRange(file, f, true, &partial);
        ComputeFieldOffsets(file, 1);
        f.partialOverlap = partial ? 1 : 0;
    }
    if (!IsNew(f)) AppendFieldChangeMark(file, k, "|4");
    // Value buffer size: ASCII and text take four bytes a character (length 10 gives 40), numeric
    // its length plus 2, and date 10.
    int32_t size = f.fieldLength;
    switch (f.dataType) {
    case kDfAscii:
    case kDfText: size = f.fieldLength * 4; break;
    case kDfNumeric: size = f.fieldLength + 2; break;
    case kDfDate: size = 10; break;
    case kDfDateTime: size = 40; break;
    default: break;
    }
    // The buffer only ever grows, and the bytes it holds are kept.
    if (size > f.bufferLength || !f.value) GrowValue(f, size > f.bufferLength ? size : f.bufferLength, false);
}

void SetPrecision(const AttributeSetCall& call, int32_t k, int32_t value) {
    CDriverFile* file = call.file;
    CDriverField& f = file->fields[k];
    // Negative precision is refused for every type.
    if (value < 0) return Refuse();
    if (f.dataType == kDfNumeric) {
        f.dfScale = value;
        // A positive scale on a native type outside size class 2 switches the field to the default
        // numeric type and marks "|2".
        if (value > 0 && PgTypeSizeClass(static_cast<uint32_t>(f.nativeDataType)) != 2) {
            f.nativeDataType = static_cast<int32_t>(TypeOid(file, kDfNumeric));
            if (!IsNew(f)) AppendFieldChangeMark(file, k, "|2");
        }
        if (!IsNew(f)) AppendFieldChangeMark(file, k, "|4");
        return;
    }
    // For non-numeric fields, a nonzero precision is accepted only while nativeDataType is 0; a
    // precision of 0 is never marked.
    if (value != 0 && f.nativeDataType != 0) return Refuse();
    f.dfScale = value;
    if (value != 0 && !IsNew(f)) AppendChangeMark(f.changeMarks, "|4");
}

void SetRelatedFile(CDriverFile* file, int32_t k, int32_t value) {
    file->fields[k].relatedFile = value;
    // The relation entry for this field is updated if one exists; otherwise an entry is appended.
    for (int32_t r = 0; file->relations && r < file->numRelations; ++r)
        if (file->relations[r].field == k) {
            file->relations[r].relatedFile = value;
            return;
        }
    // The array keeps room for one entry more than it holds.
    auto* grown = static_cast<CFieldRelation*>(
        std::realloc(file->relations, static_cast<size_t>(file->numRelations + 2) * sizeof(CFieldRelation)));
    if (!grown) {
        HostReportError(kHostErrorOutOfMemory, nullptr);
        return;
    }
    file->relations = grown;
    // The new entry is followed by an all-zero entry: with 2 relations, 4 slots are allocated,
    // slot 2 gets the entry, slot 3 is zeroed and the count becomes 3.
    grown[file->numRelations] = {k, value, 0};
    grown[file->numRelations + 1] = {0, 0, 0};
    ++file->numRelations;
}

void SetRelatedField(CDriverFile* file, int32_t k, int32_t value) {
    file->fields[k].relatedField = value;
    // Only updates an existing relation entry and never creates one, so without a related file set
    // first, the field number is kept only in the field.
    for (int32_t r = file->numRelations - 1; file->relations && r >= 0; --r)
        if (file->relations[r].field == k) {
            file->relations[r].relatedField = value;
            return;
        }
}

void SetNativeType(const AttributeSetCall& call, int32_t k, int32_t value) {
    CDriverFile* file = call.file;
    CDriverField& f = file->fields[k];
    if (value == f.nativeDataType) return;
    const uint32_t oid = static_cast<uint32_t>(value);
    const uint32_t mapped = MapPgTypeToDataFlex(oid);
    // Item 0 accepts only a nonzero native type that maps to numeric.
    if (k == 0 && (value == 0 || mapped != kDfNumeric)) return Refuse();
    f.nativeDataType = value;
    if (!IsNew(f) && !HasChangeMark(f.changeMarks, "|2")) AppendFieldChangeMark(file, k, "|2");
    const int32_t scale = PgTypeScale(oid);
    // A nonzero scale of the native type replaces the field's scale.
    if (scale != 0 && scale != f.dfScale) f.dfScale = scale;
    // The DataFlex type follows the mapping, except that an overlap stays an overlap and a
    // datetime field stays datetime when the mapping gives date.
    if (f.dataType != kDfOverlap && static_cast<int32_t>(mapped) != f.dataType &&
        !(f.dataType == kDfDateTime && mapped == kDfDate))
        f.dataType = static_cast<int32_t>(mapped);
    const int32_t precision = PgTypePrecision(oid);
    const bool freeLength = f.dataType == kDfOverlap || f.dataType == kDfAscii || f.dataType == kDfText ||
                            f.dataType == kDfBinary;
    // Fixed-length types take the native precision as their length; overlap, ASCII, text and
    // binary take it only when it is shorter. Example: numeric with precision 20 and scale 2 gets
    // length 20, then 2 + 14 = 16 because 18 digits exceed 14.
    if ((precision > 0 && !freeLength) || (precision > 0 && precision < f.fieldLength)) {
        f.fieldLength = precision;
        f.dfScale = PgTypeScale(oid);
        if (f.dataType == kDfNumeric && f.fieldLength - f.dfScale > 14) f.fieldLength = f.dfScale + 14;
    }
}

}  // namespace

void SetFieldDefinitionNumeric(const AttributeSetCall& call, int32_t item, int32_t id, int32_t value) {
    CDriverFile* file = call.file;
    CDriverField& f = file->fields[item];
    switch (id) {
    case kFieldType: return SetType(call, item, value);
    case kFieldLength: return SetLength(call, item, value);
    case kFieldPrecision: return SetPrecision(call, item, value);
    case kRelatedFile: return SetRelatedFile(file, item, value);
    case kRelatedField: return SetRelatedField(file, item, value);
    case kFieldIndex: f.fieldIndex = value; return;
    case kFieldOffset:
        // For an overlap, the covered fields are recomputed from the new offset, and the partial
        // result is dropped.
        f.offset = value;
        if (f.dataType == kDfOverlap && !file->dynamicStructureChange) {
            bool ignored = false;
            RecomputeOverlapRange(file, f, false, &ignored);
        }
        return;
    case kOldNumber:
        // Only checked against the field count; the value is not stored.
        if (value < 0 || value > file->numFields) Refuse();
        return;
    case kNativeLength:
        // It takes a field's place in the record, as its length does: no longer.
        if (value > kLongestFieldLength) return Refuse();
        // No change mark is made for the native length.
        f.nativeLength = value;
        ComputeFieldOffsets(file, call.structureEdit);
        return;
    case kTimeOn:
        // Accepted only for date and datetime fields and only as 0 or 1; turning it on grows the
        // buffer to 40 bytes, keeping its content, and leaves keepTime unchanged if that fails.
        if ((f.dataType != kDfDate && f.dataType != kDfDateTime) || (value != 0 && value != 1)) return Refuse();
        if (value == 1 && f.bufferLength < 40 && !GrowValue(f, 40, false)) return;
        f.keepTime = value;
        return;
    case kNativeType: return SetNativeType(call, item, value);
    default: ReportUnsupportedAttribute(id, true);
    }
}

void SetFieldName(const AttributeSetCall& call, int32_t item, const char* text) {
    CDriverFile* file = call.file;
    // Item 0 and empty or null names are refused.
    if (item == 0 || !text || !*text) return Refuse();
    CDriverField& f = file->fields[item];
    // A longer name is refused rather than cut: cut, it could name another column.
    if (std::strlen(text) > kFieldNameMax) return Refuse();
    // Casing is applied before the comparison, so a name that matches the current one once cased
    // is a no-op.
    const std::string name = ApplyCasing(LetterCasing(file), text);
    if (f.fieldName && name == f.fieldName) return;
    // Copied before the old name is freed, so running out of memory keeps the old name.
    char* copy = strdup(name.c_str());
    if (!copy) {
        HostReportError(kHostErrorOutOfMemory, nullptr);
        return;
    }
    std::free(f.fieldName);
    f.fieldName = copy;
    if (!IsNew(f) && !HasChangeMark(f.changeMarks, "|1")) AppendChangeMark(f.changeMarks, "|1");
}
