// The file structure written to the trace when a table is opened at trace
// level 2 or more.
#include "dbdk/structure_dump.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "model/driver_file.h"
#include "model/field_value_buffer.h"
#include "runtime/trace.h"

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Formats into buffer, which grows to the formatted length plus one and is
// kept for the next call: false when the format fails.
bool FormatInto(std::vector<char>& buffer, const char* format, va_list args) {
    // vsnprintf consumes the va_list it is given, so the length is measured on a copy and args
    // stays usable for the real write below.
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed < 0) return false;
    // The buffer only ever grows: a first line of 40 characters makes it 41 bytes, and a later
    // 10-character line reuses those 41 bytes.
    if (buffer.size() < static_cast<size_t>(needed) + 1) buffer.resize(static_cast<size_t>(needed) + 1);
    return std::vsnprintf(buffer.data(), buffer.size(), format, args) >= 0;
}

// These buffers are shared by every call and kept between calls. Callers hold TraceLock while they
// use them, so two writers never format into the same bytes.
std::vector<char>& LineBuffer() {
    static std::vector<char> buffer;
    return buffer;
}

std::vector<char>& AppendBuffer() {
    static std::vector<char> buffer;
    return buffer;
}

// A null name becomes empty text, so both %s and strlen always get a valid string.
const char* Text(const char* text) { return text ? text : ""; }

// Field 0 is listed only when the file has a record number. Every field loop runs up to and
// including numFields, so the fields array is indexed 0..numFields.
int32_t FirstListedField(const CDriverFile* file) { return file->hasRecnum ? 0 : 1; }

// The widest listed field name, plus 2.
int NameWidth(const CDriverFile* file) {
    // When fields is null the loop never runs and the width is 2. Otherwise a widest name of 11
    // characters gives 13, which pads the names into one column through %-*s.
    size_t widest = 0;
    for (int32_t k = FirstListedField(file); file->fields && k <= file->numFields; ++k)
        widest = std::max(widest, std::strlen(Text(file->fields[k].fieldName)));
    return static_cast<int>(widest) + 2;
}

// Positions of -1 (none), positions past numInvKFields and a missing column array all count as no
// entry.
const CInverseKeyColumn* InverseEntry(const CDriverFile* file, int32_t entry) {
    if (entry < 0 || entry >= file->numInvKFields || !file->inverseKeyColumns) return nullptr;
    return &file->inverseKeyColumns[entry];
}

// The position of the inverse-key column that serves a segment, as the
// index's key buffers choose it; -1 when the field's own column does.
int32_t ServingInverseKey(const CDriverFile* file, const CDriverField& field, const CDriverSegment& segment) {
    // A descending, caseless segment tries inverseKeyB, then inverseKeyD, then inverseKeyC, and
    // the first position that is in range wins. For example, with B at -1 and D at 3 the answer is
    // 3. An ascending, case-sensitive segment always gets -1.
    const bool descending = segment.segmentDirection == 1;
    const bool caseless = segment.segmentCase == 1;
    if (descending && caseless) {
        for (int32_t entry : {field.inverseKeyB, field.inverseKeyD, field.inverseKeyC})
            if (InverseEntry(file, entry)) return entry;
        return -1;
    }
    if (descending) return InverseEntry(file, field.inverseKeyD) ? field.inverseKeyD : -1;
    if (caseless) return InverseEntry(file, field.inverseKeyC) ? field.inverseKeyC : -1;
    return -1;
}

void DumpField(const CDriverField& field, int width) {
    // The leading blanks and tab indent every item line under the stamped title line. The default
    // is added only when there is one, and the closing newline ends the item.
    TraceFormatAppend(
        "               \tField %-3d %-*s Length %-3ld nullable %d computed %d dfType %-2d sqlType %-3d "
        "identity %d precision %-3d scale %-2d fieldIndex %-3d offset %-4d partialOverlap %d",
        field.fieldNum, width, Text(field.fieldName), static_cast<long>(field.fieldLength), field.nullable,
        field.isComputed, field.dataType, field.nativeDataType, field.isIdentity, field.dfPrecision, field.dfScale,
        field.fieldIndex, field.offset, field.partialOverlap);
    if (field.defaultValue) TraceFormatAppend(" default `%s`", field.defaultValue);
    TraceFormatAppend("\n");
}

void DumpFieldXml(const CDriverField& field) {
    // Elements sit at depth 1 with their values at depth 2. Closing tags go through
    // TraceXmlOpenTag with a leading slash.
    TraceXmlOpenTag("field", 1);
    TraceXmlNumber("fieldNum", field.fieldNum, 2);
    TraceXmlText("fieldName", Text(field.fieldName), 2);
    TraceXmlNumber("bufferLength", field.bufferLength, 2);
    TraceXmlNumber("fieldLength", field.fieldLength, 2);
    TraceXmlNumber("nullable", field.nullable, 2);
    // isComputed is written only when positive, and the four overlap bounds only for overlap
    // fields, so other fields carry no empty values.
    if (field.isComputed > 0) TraceXmlNumber("isComputed", field.isComputed, 2);
    TraceXmlNumber("nativeField", field.nativeField, 2);
    TraceXmlNumber("dataType", field.dataType, 2);
    TraceXmlNumber("nativeDataType", field.nativeDataType, 2);
    if (field.defaultValue) TraceXmlText("defaultValue", field.defaultValue, 2);
    if (field.isIdentity) TraceXmlNumber("isIdentity", 1, 2);
    TraceXmlNumber("nativeLength", field.nativeLength, 2);
    TraceXmlNumber("dfPrecision", field.dfPrecision, 2);
    TraceXmlNumber("dfScale", field.dfScale, 2);
    TraceXmlNumber("relatedFile", field.relatedFile, 2);
    TraceXmlNumber("relatedField", field.relatedField, 2);
    TraceXmlNumber("fieldIndex", field.fieldIndex, 2);
    TraceXmlNumber("offset", field.offset, 2);
    TraceXmlNumber("partialOverlap", field.partialOverlap, 2);
    if (field.dataType == kDfOverlap) {
        TraceXmlNumber("startOverlap", field.startOverlap, 2);
        TraceXmlNumber("endOverlap", field.endOverlap, 2);
        TraceXmlNumber("startOffSet", field.startOffSet, 2);
        TraceXmlNumber("endOffSet", field.endOffSet, 2);
    }
    TraceXmlNumber("inverseKeyField", field.inverseKeyField, 2);
    TraceXmlOpenTag("/field", 1);
}

void DumpInverseKeyXml(const CInverseKeyColumn& column, int32_t position) {
    // The position is the column's index in inverseKeyColumns, passed in by the caller.
    TraceXmlOpenTag("invk", 1);
    TraceXmlNumber("invkPosition", position, 2);
    TraceXmlText("invkName", Text(column.invkName), 2);
    TraceXmlNumber("invFromFieldNum", column.invFromFieldNum, 2);
    TraceXmlNumber("bufferLength", column.bufferLength, 2);
    TraceXmlNumber("fieldLength", column.fieldLength, 2);
    TraceXmlNumber("nullable", column.nullable, 2);
    TraceXmlNumber("nativeField", column.nativeField, 2);
    TraceXmlNumber("dataType", column.dataType, 2);
    TraceXmlNumber("dfPrecision", column.dfPrecision, 2);
    TraceXmlNumber("dfScale", column.dfScale, 2);
    if (column.isComputed > 0) TraceXmlNumber("isComputed", column.isComputed, 2);
    TraceXmlNumber("inverseKey", column.inverseKey, 2);
    TraceXmlNumber("caseSegment", column.caseSegment, 2);
    TraceXmlOpenTag("/invk", 1);
}

void DumpIndexXml(const CDriverFile* file, int32_t number) {
    // number is not range-checked here. The caller walks 0..numIndexes inclusive, so indexes must
    // hold numIndexes+1 entries.
    const CDriverIndex& index = file->indexes[number];
    TraceXmlOpenTag("index", 1);
    TraceXmlNumber("indexNum", number, 2);
    TraceXmlNumber("nativeIndex", index.nativeIndex, 2);
    if (index.nativeName && *index.nativeName) TraceXmlText("nativeName", index.nativeName, 2);
    TraceXmlOpenTag("segments", 2);
    // Each segment writes its values flat at depth 3 inside the one segments element, with no
    // element of its own per segment.
    for (int32_t s = 0; s < index.numSegments && index.segments; ++s) {
        const CDriverSegment& segment = index.segments[s];
        TraceXmlNumber("segmentPosition", s, 3);
        TraceXmlNumber("segmentField", segment.segmentField, 3);
        // The segment's field is indexed only when it lies in 0..numFields. inverseKeyField
        // appears only when an inverse-key column serves the segment.
        if (file->fields && segment.segmentField >= 0 && segment.segmentField <= file->numFields) {
            const int32_t inverse = ServingInverseKey(file, file->fields[segment.segmentField], segment);
            if (inverse >= 0) TraceXmlNumber("inverseKeyField", inverse, 3);
        }
        TraceXmlNumber("segmentCase", segment.segmentCase, 3);
        TraceXmlNumber("segmentDirection", segment.segmentDirection, 3);
    }
    TraceXmlOpenTag("/segments", 2);
    TraceXmlOpenTag("/index", 1);
}

}  // namespace

void TraceFormatLine(const char* format, ...) {
    // The lock guards the shared LineBuffer. It is recursive because DumpFileStructure already
    // holds it when it calls in.
    Lock lock(TraceLock());
    va_list args;
    va_start(args, format);
    const bool formatted = FormatInto(LineBuffer(), format, args);
    va_end(args);
    // A format that fails writes nothing, and no line is begun.
    if (!formatted) return;
    TraceBeginLine(LineBuffer().data());
}

void TraceFormatAppend(const char* format, ...) {
    Lock lock(TraceLock());
    va_list args;
    va_start(args, format);
    const bool formatted = FormatInto(AppendBuffer(), format, args);
    va_end(args);
    if (!formatted) return;
    TraceAppend(AppendBuffer().data());
}

// The lock is held for the whole dump so that other trace output cannot fall between the lines of
// one file's structure.
void DumpFileStructure(CDriverFile* file) {
    if (!file) return;
    Lock lock(TraceLock());
    TraceFormatLine("File Structure of handle %d - <%s>.[%s].[%s].[%s]:\n", file->fileHandle, file->serverName,
                    file->databaseName, file->ownerName, file->tableName);
    TraceFormatAppend("               \tphysicalName: \"%s\"\n", Text(file->physicalName));
    TraceFormatAppend(
        "               \tsystemFile: %d  numFields: %ld  numFieldsActual: %ld  numInvKFields: %ld  "
        "numIndexes: %ld\n",
        file->systemFile, static_cast<long>(file->numFields), static_cast<long>(file->numFieldsActual),
        static_cast<long>(file->numInvKFields), static_cast<long>(file->numIndexes));
    TraceFormatAppend(
        "               \tprimaryIndex: %d  primaryKey: %d  maxRows: %ld  retrieveRecByIndex: %d  "
        "oemToAnsi: %d\n",
        file->primaryIndex, file->primaryKey, static_cast<long>(file->maxRows), file->retrieveRecByIndex,
        file->oemToAnsi);
    // The width is worked out once, so field names and inverse-key names line up in the same
    // column.
    const int width = NameWidth(file);
    for (int32_t k = FirstListedField(file); file->fields && k <= file->numFields; ++k)
        DumpField(file->fields[k], width);
    // Inverse-key columns are counted from 0 up to, but not including, numInvKFields, whereas
    // fields include numFields.
    for (int32_t i = 0; i < file->numInvKFields && file->inverseKeyColumns; ++i) {
        const CInverseKeyColumn& column = file->inverseKeyColumns[i];
        TraceFormatAppend(
            "               \tinvField %-3d %-*s Field %-3d Length %-3ld nullable %d computed %d dfType "
            "%-2d precision %-3d scale %-2d inverseKey %-3d case %d\n",
            i, width, Text(column.invkName), column.invFromFieldNum, static_cast<long>(column.fieldLength),
            column.nullable, column.isComputed, column.dataType, column.dfPrecision, column.dfScale, column.inverseKey,
            column.caseSegment);
    }
}

// The sections sit at depth 0 and follow a fixed order: table, columns, inverse keys, then
// indexes.
void DumpFileStructureXml(CDriverFile* file) {
    if (!file) return;
    Lock lock(TraceLock());
    TraceXmlOpenTag("tableAttributes", 0);
    TraceXmlNumber("fileHandle", file->fileHandle, 1);
    TraceXmlText("physicalName", Text(file->physicalName), 1);
    TraceXmlText("serverName", file->serverName, 1);
    TraceXmlText("databaseName", file->databaseName, 1);
    TraceXmlText("ownerName", file->ownerName, 1);
    TraceXmlText("tableName", file->tableName, 1);
    TraceXmlNumber("systemFile", file->systemFile, 1);
    TraceXmlNumber("numFields", file->numFields, 1);
    TraceXmlNumber("numFieldsActual", file->numFieldsActual, 1);
    TraceXmlNumber("numInvKFields", file->numInvKFields, 1);
    TraceXmlNumber("maxRows", file->maxRows, 1);
    TraceXmlNumber("numIndexes", file->numIndexes, 1);
    TraceXmlNumber("retrieveRecByIndex", file->retrieveRecByIndex, 1);
    TraceXmlNumber("primaryIndex", file->primaryIndex, 1);
    TraceXmlNumber("primaryKey", file->primaryKey, 1);
    TraceXmlNumber("oemToAnsi", file->oemToAnsi, 1);
    TraceXmlOpenTag("/tableAttributes", 0);

    TraceXmlOpenTag("columnsAttributes", 0);
    for (int32_t k = FirstListedField(file); file->fields && k <= file->numFields; ++k) DumpFieldXml(file->fields[k]);
    TraceXmlOpenTag("/columnsAttributes", 0);

    TraceXmlOpenTag("invkAttributes", 0);
    for (int32_t i = 0; i < file->numInvKFields && file->inverseKeyColumns; ++i)
        DumpInverseKeyXml(file->inverseKeyColumns[i], i);
    TraceXmlOpenTag("/invkAttributes", 0);

    TraceXmlOpenTag("indexesAttributes", 0);
    // Indexes run 0..numIndexes inclusive, as DumpIndexXml expects.
    for (int32_t i = 0; i <= file->numIndexes && file->indexes; ++i) DumpIndexXml(file, i);
    TraceXmlOpenTag("/indexesAttributes", 0);
}

void DumpFileStructureAtOpen(CDriverFile* file) {
    // The level is checked before anything is formatted or locked, so below level 2 an open costs
    // nothing more.
    if (!IsTraceLevel(2)) return;
    if (TraceDumpFileAsXml)
        DumpFileStructureXml(file);
    else
        DumpFileStructure(file);
}
