// Writing one ".td" entry. The bytes are built in memory from the
// definition as it stands (nothing in it is changed), with every reserved
// byte and every unused tail of a name field zero, so that no leftover
// memory reaches the file.
#include <cstring>
#include <vector>

#include "model/df_index.h"
#include "model/table_definition.h"
#include "model/td_file.h"
#include "model/td_file_format.h"
#include "model/type_mapping.h"

using namespace td_format;

namespace {

// The order of fields must match ReadSegment exactly: 4 + 4 + 1 + 1 + 1 + 4 + 4 bytes.
void WriteSegment(ByteWriter& out, const CIndexSegment& segment) {
    out.I32(segment.segmentField);
    out.I32(segment.segmentPosition);
    out.U8(segment.segmentCase);
    out.U8(segment.lowerCase);
    out.U8(segment.segmentDirection);
    out.U32(segment.dataType);
    out.U32(segment.typeOid);
}

// Each count goes into a 32-bit word; a larger size is refused with kBadRecord instead of being
// cut off.
uint32_t Count(size_t size) {
    if (size > UINT32_MAX) Fail(kBadRecord);
    return static_cast<uint32_t>(size);
}

// Bit 0 and bit 1, in the order ReadExtension takes them apart.
uint8_t ColumnFlags(const CColumnDefinition& column) {
    return static_cast<uint8_t>((column.hasSequenceDefault ? 1 : 0) | (column.isComputed ? 2 : 0));
}
uint8_t KeyFlags(const CServerIndexColumn& key) {
    return static_cast<uint8_t>((key.descending ? 1 : 0) | (key.caseInsensitive ? 2 : 0));
}
// Bits 0 to 2: identity, autonumber, computed.
uint8_t FieldFlags(const CFieldDefinition& field) {
    return static_cast<uint8_t>((field.isIdentity ? 1 : 0) | (field.isAutonumber ? 2 : 0) |
                                (field.isComputed ? 4 : 0));
}

// True when the definition holds something that only the extension block
// carries (a reader without it takes the values of a new definition, and a
// view as no-lock; a column's type has no server name of its own).
bool NeedsExtension(const CTableDefinition& source) {
    // A table (kind 0) with noLock 1 needs the block, while a view with noLock 1 does not, since
    // the reader already sets that for views.
    if (source.noLock != (source.relationKind == 2 ? 1 : 0) || source.tablespaceName[0]) return true;
    for (const auto& column : source.columns)
        if (ColumnFlags(*column) || column->typeName[0]) return true;
    for (const auto& index : source.serverIndexes) {
        // -1 is the index number a reader without the extension leaves, so any other value needs
        // the block.
        if (index->dfIndexNumber != -1 || index->isConstraint || index->tablespaceName[0]) return true;
        for (const CServerIndexColumn& key : index->columns)
            if (KeyFlags(key)) return true;
    }
    for (const auto& field : source.fieldDefinitions)
        if (FieldFlags(*field)) return true;
    // With nothing beyond the defaults, the entry is written bare and stays readable by readers of
    // the plain format.
    return false;
}

}  // namespace

void CTDFile::WriteHeader(ByteWriter& out, const CTableDefinition& source) {
    m_Header = TdFileHeader();
    // Offset 0 is what WriteEntry's re-read expects in ReadEntry.
    m_Header.entryOffset = 0;
    m_Header.version = kVersion;
    m_Header.reserved = source.reservedWord;
    m_Header.tableKind = static_cast<int32_t>(source.relationKind);
    // The options are copied into m_Header, so clearing their tails below changes nothing in the
    // source.
    m_Header.options = source.options;
    m_Header.primaryKeyIndex = source.primaryKeyIndex;
    m_Header.sequenceColumn = source.sequenceColumn;
    m_Header.columnCount = Count(source.columns.size());
    m_Header.serverIndexCount = Count(source.serverIndexes.size());
    m_Header.fieldCount = Count(source.fieldDefinitions.size());
    m_Header.dfIndexCount = Count(source.dfIndexes.size());
    m_SchemaName = source.schemaName;
    m_TableName = source.tableName;

    CTableOptions& options = m_Header.options;
    char* names[] = {options.serverName, options.databaseName, options.ownerName, options.namespaceName,
                     options.spareName};
    for (char* name : names) {
        size_t length = strnlen(name, kOptionNameWidth);
        // A name with no terminator inside its field is refused, as ReadOptions would refuse it.
        if (length >= kOptionNameWidth) Fail(kBadRecord);
        std::memset(name + length, 0, kOptionNameWidth - length);
    }
    std::memset(options.reserved1, 0, sizeof(options.reserved1));
    std::memset(options.reserved2, 0, sizeof(options.reserved2));
    std::memset(options.reserved3, 0, sizeof(options.reserved3));

    out.U32(0);  // entry length, filled in once the records are written
    out.U32(m_Header.entryOffset);
    out.U32(m_Header.version);
    out.U32(m_Header.reserved);
    out.I32(m_Header.tableKind);
    // Raw struct bytes with cleared tails and reserved areas, matching the raw read in
    // ReadOptions.
    out.Bytes(&options, sizeof(options));
    out.I32(m_Header.primaryKeyIndex);
    out.I32(m_Header.sequenceColumn);
    out.U32(m_Header.columnCount);
    out.U32(m_Header.serverIndexCount);
    out.U32(m_Header.fieldCount);
    out.U32(m_Header.dfIndexCount);
    // Text refuses a name that fills all 512 bytes, the same limit the reader's Text applies.
    out.Text(source.schemaName, kTableNameWidth);
    out.Text(source.tableName, kTableNameWidth);
}

void CTDFile::WriteColumns(ByteWriter& out, const CTableDefinition& source) {
    for (const auto& column : source.columns) {
        out.Text(column->name, kNameWidth);
        out.U8(column->hasDefault);
        if (column->hasDefault != 0) out.Text(column->defaultText, kDefaultWidth);
        // A column kept as text is written with its own type, which the
        // reader knows it by again.
        out.U32(column->typeOid == kPgServerText && column->serverTypeOid ? column->serverTypeOid : column->typeOid);
        out.U32(column->length);
        out.U32(column->scale);
        out.U8(column->autonumber);
        out.U8(column->nullable);
        // -1 (no base column) is written as it stands; the reader accepts it.
        out.I32(column->baseColumn);
    }
}

void CTDFile::WriteServerIndexes(ByteWriter& out, const CTableDefinition& source) {
    for (const auto& index : source.serverIndexes) {
        out.Text(index->name, kNameWidth);
        out.U8(index->unique);
        // The key count is not limited here; a count over 64 is caught when WriteEntry reads the
        // bytes back.
        out.U32(Count(index->columns.size()));
        for (const CServerIndexColumn& key : index->columns) {
            out.I32(key.column);
            out.I32(key.position);
        }
    }
}

// Every word and byte here must follow ReadFieldDefinitions in the same order and width, or the
// re-read in WriteEntry fails.
void CTDFile::WriteFieldDefinitions(ByteWriter& out, const CTableDefinition& source) {
    for (const auto& field : source.fieldDefinitions) {
        out.Text(field->fieldName, kNameWidth);
        out.U32(field->fieldNum);
        out.U32(field->bufferLength);
        out.U32(field->fieldLength);
        out.U32(field->nativeLength);
        out.U32(field->dataType);
        out.U32(field->dfPrecision);
        out.U32(field->dfScale);
        out.U32(field->relatedFile);
        out.U32(field->relatedField);
        out.U32(field->fieldIndex);
        out.U32(field->offset);
        out.U8(field->partialOverlap);
        // Overlap positions go out unsigned; the reader takes them as signed positions with no -1
        // allowed.
        out.U32(field->startOverlap);
        out.U32(field->endOverlap);
        out.U8(field->nullable);
        out.U32(field->startOffSet);
        out.U32(field->endOffSet);
        out.I32(field->nativeField);
        out.U8(field->hasInverseKey);
        for (int kind = 0; kind < 3; ++kind) {
            out.I32(field->inverseKey[kind]);
            out.I32(field->inverseKeyColumn[kind]);
        }
    }
}

void CTDFile::WriteDataFlexIndexes(ByteWriter& out, const CTableDefinition& source) {
    for (const auto& index : source.dfIndexes) {
        out.I32(index->indexNum);
        out.I32(index->nativeIndex);
        // DataFlex segments first, then server segments, matching lists 0 and 1 in
        // ReadDataFlexIndexes.
        out.U32(Count(index->dfSegments.size()));
        for (const auto& segment : index->dfSegments) WriteSegment(out, *segment);
        out.U32(Count(index->serverSegments.size()));
        for (const auto& segment : index->serverSegments) WriteSegment(out, *segment);
    }
}

void CTDFile::WriteExtension(ByteWriter& out, const CTableDefinition& source) {
    out.Bytes(kExtensionMagic, sizeof(kExtensionMagic));
    out.U32(kExtensionVersion);
    // The length word is written as zero and patched once the body's size is known.
    size_t lengthAt = out.Position();
    out.U32(0);
    out.U8(source.noLock);
    out.Text(source.tablespaceName, sizeof(source.tablespaceName));
    out.U32(Count(source.columns.size()));
    for (const auto& column : source.columns) {
        out.U8(ColumnFlags(*column));
        out.Text(column->typeName, sizeof(column->typeName));
    }
    out.U32(Count(source.serverIndexes.size()));
    for (const auto& index : source.serverIndexes) {
        out.I32(index->dfIndexNumber);
        out.U8(index->isConstraint);
        out.Text(index->tablespaceName, sizeof(index->tablespaceName));
        out.U32(Count(index->columns.size()));
        for (const CServerIndexColumn& key : index->columns) out.U8(KeyFlags(key));
    }
    out.U32(Count(source.fieldDefinitions.size()));
    for (const auto& field : source.fieldDefinitions) out.U8(FieldFlags(*field));
    // The length counts only the bytes after the length word, e.g. a body of 10 bytes gives 10,
    // which is what the reader compares with its remaining bytes.
    out.PatchU32(lengthAt, Count(out.Position() - lengthAt - 4));
}

std::vector<uint8_t> CTDFile::WriteEntry(const CTableDefinition& source) {
    std::vector<uint8_t> bytes;
    try {
        ByteWriter out(bytes);
        WriteHeader(out, source);
        WriteColumns(out, source);
        WriteServerIndexes(out, source);
        WriteFieldDefinitions(out, source);
        WriteDataFlexIndexes(out, source);
        // entryLength is taken before the extension is added, so it covers the entry alone and the
        // extension follows it.
        m_Header.entryLength = Count(out.Position() - m_Header.entryOffset);
        out.PatchU32(0, m_Header.entryLength);
        if (NeedsExtension(source)) WriteExtension(out, source);
    } catch (...) {  // only the names are dropped; the fault goes on to the caller
        m_SchemaName.clear();
        m_TableName.clear();
        throw;
    }
    m_SchemaName.clear();
    m_TableName.clear();

    // A definition beyond what the reader accepts (a position outside its
    // lists, a count over the limits) is not written: the file would only
    // be refused at every open.
    CTableDefinition check;
    CTDFile reader;
    try {
        // A fresh reader and a throwaway definition parse the bytes with every check the file's
        // reader applies, extension included.
        reader.ReadEntry(bytes.data(), bytes.size(), 0, check);
    } catch (const CDBMSException&) {
        // Any refusal from the re-read becomes kBadRecord, whichever code it carried, and nothing
        // is returned.
        Fail(kBadRecord);
    }
    return bytes;
}
