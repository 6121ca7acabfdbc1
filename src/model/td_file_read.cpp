// Reading one ".td" entry. Nothing in the file is trusted: counts are held
// to the bytes that remain and to the format's limits before anything is
// allocated, texts must fit the fields they fill, and every position must
// name an entry of the list it indexes, so that a definition that reads
// back can be used without further checks.
#include <cstring>
#include <memory>
#include <string>

#include "model/df_index.h"
#include "model/field_value_buffer.h"
#include "model/table_definition.h"
#include "model/td_file.h"
#include "model/td_file_format.h"
#include "model/type_mapping.h"

using namespace td_format;

namespace {

// Smallest record sizes, used to hold counts to the bytes that remain.
constexpr size_t kMinColumnRecord = 4 + 1 + 4 * 3 + 1 + 1 + 4;
// Smallest server-index record: the name's length word (4, for an empty name), the unique byte (1)
// and the key count (4).
constexpr size_t kMinServerIndexRecord = 4 + 1 + 4;
// Smallest segment record, 19 bytes, in the order ReadSegment takes it: field, position, three
// one-byte flags, data type and type oid.
constexpr size_t kMinSegmentRecord = 4 + 4 + 3 + 4 + 4;
// One server key: a column position and a key position, 4 bytes each.
constexpr size_t kMinServerKeyRecord = 8;
// Smallest field record, 95 bytes: name length word, eleven words from fieldNum to offset, the
// overlap byte and two overlap positions, nullable, the two offsets and nativeField,
// hasInverseKey, then three pairs of inverse-key words.
constexpr size_t kMinFieldRecord = 4 + 4 * 11 + 1 + 4 * 2 + 1 + 4 * 3 + 1 + 4 * 6;
// Smallest DataFlex index record: index number, native index and the two segment-list counts, with
// both lists empty.
constexpr size_t kMinDataFlexIndexRecord = 4 + 4 + 4 + 4;

// Zeroes everything after the first terminator up to width, e.g. "abc" in 8 bytes clears bytes 3
// to 7; with no terminator inside width nothing is touched.
void ZeroTail(char* text, size_t width) {
    size_t length = strnlen(text, width);
    if (length < width) std::memset(text + length, 0, width - length);
}

// The options block: names must end inside their fields; their tails and
// the reserved bytes are cleared, so that nothing of the file's padding
// travels on.
void ReadOptions(ByteReader& in, CTableOptions& options) {
    // The block is taken as the raw bytes of CTableOptions, exactly as WriteHeader stores it, so
    // its size and layout must match on both sides.
    in.Bytes(&options, sizeof(options));
    char* names[] = {options.serverName, options.databaseName, options.ownerName, options.namespaceName,
                     options.spareName};
    for (char* name : names) {
        // Each name must end inside its 512-byte field, so later string use never runs past it.
        in.Check(strnlen(name, kOptionNameWidth) < kOptionNameWidth);
        ZeroTail(name, kOptionNameWidth);
    }
    // Reserved areas are zeroed whatever the file held there.
    std::memset(options.reserved1, 0, sizeof(options.reserved1));
    std::memset(options.reserved2, 0, sizeof(options.reserved2));
    std::memset(options.reserved3, 0, sizeof(options.reserved3));
    // The row limit stored in the options is held to kMaxRows like the counts.
    in.Check(options.maxRows <= kMaxRows);
}

// segmentField must name an entry of a list of listSize (no -1); position, flags and types are
// taken as they stand.
std::unique_ptr<CIndexSegment> ReadSegment(ByteReader& in, uint32_t listSize) {
    auto segment = std::make_unique<CIndexSegment>();
    segment->segmentField = in.Position32(listSize, false);
    segment->segmentPosition = in.I32();
    segment->segmentCase = in.U8();
    segment->lowerCase = in.U8();
    segment->segmentDirection = in.U8();
    segment->dataType = in.U32();
    segment->typeOid = in.U32();
    return segment;
}

}  // namespace

// The header is reset first, so nothing from an earlier read stays in m_Header if this one throws.
void CTDFile::ReadHeader(ByteReader& in) {
    m_Header = TdFileHeader();
    m_Header.entryLength = in.U32();
    m_Header.entryOffset = in.U32();
    m_Header.version = in.U32();
    // The version is checked before any other field, so a file of another version gets this
    // message rather than a plain header code.
    if (m_Header.version != kVersion) {
        const std::string text = "Error reading object header information from TDFile! The file is of format version " +
                                 std::to_string(m_Header.version) + ", this driver reads version " +
                                 std::to_string(kVersion) + " only";
        throw CDBMSException(3, kBadHeader, text.c_str());
    }
    m_Header.reserved = in.U32();
    m_Header.tableKind = in.I32();
    // Only the three table kinds 0 to 2 are accepted; 2 is the kind treated as a view further on.
    in.Check(m_Header.tableKind >= 0 && m_Header.tableKind <= 2);
    ReadOptions(in, m_Header.options);
    m_Header.primaryKeyIndex = in.I32();
    m_Header.sequenceColumn = in.I32();
    m_Header.columnCount = in.U32();
    m_Header.serverIndexCount = in.U32();
    m_Header.fieldCount = in.U32();
    m_Header.dfIndexCount = in.U32();
    // Counts are held to the format limits here; each list reader later also holds its count to
    // the bytes that remain.
    in.Check(m_Header.columnCount <= kMaxColumns && m_Header.serverIndexCount <= kMaxServerIndexes &&
             m_Header.fieldCount <= kMaxFields && m_Header.dfIndexCount <= kMaxDataFlexIndexes);
    // One buffer serves both names; Text zero-fills it before each copy, so no tail of the schema
    // name reaches the table name.
    char name[kTableNameWidth];
    in.Text(name, sizeof(name));
    m_SchemaName = name;
    in.Text(name, sizeof(name));
    m_TableName = name;
}

void CTDFile::ReadColumns(ByteReader& in, CTableDefinition& target) {
    // With 1000 bytes left and at least 23 bytes per column, at most 43 columns pass, so the
    // reserve below is bounded by the file's real size.
    in.Check(m_Header.columnCount <= in.Remaining() / kMinColumnRecord);
    target.columns.reserve(m_Header.columnCount);
    for (uint32_t position = 0; position < m_Header.columnCount; ++position) {
        auto column = std::make_unique<CColumnDefinition>();
        in.Text(column->name, kNameWidth);
        column->hasDefault = in.U8();
        // The default text is present in the file only when the flag byte is non-zero.
        if (column->hasDefault != 0) in.Text(column->defaultText, kDefaultWidth);
        column->typeOid = in.U32();
        // A type without a DataFlex counterpart is kept as text, as the
        // catalogue reader keeps it.
        if (MapPgTypeToDataFlex(column->typeOid) == kDfUnset) {
            // The file's type goes to serverTypeOid and the column becomes text; WriteColumns
            // writes serverTypeOid back, so the file keeps the original type.
            column->serverTypeOid = column->typeOid;
            column->typeOid = kPgServerText;
        }
        column->length = in.U32();
        in.Check(column->length <= kMaxColumnLength);
        column->scale = in.U32();
        column->autonumber = in.U8();
        column->nullable = in.U8();
        // baseColumn may be -1 or any column, including a later one, since the count is known
        // before the loop.
        column->baseColumn = in.Position32(m_Header.columnCount, true);
        // A column's result index is its place in the file.
        column->resultIndex = static_cast<int32_t>(position);
        target.columns.push_back(std::move(column));
    }
}

void CTDFile::ReadServerIndexes(ByteReader& in, CTableDefinition& target) {
    in.Check(m_Header.serverIndexCount <= in.Remaining() / kMinServerIndexRecord);
    target.serverIndexes.reserve(m_Header.serverIndexCount);
    for (uint32_t k = 0; k < m_Header.serverIndexCount; ++k) {
        auto index = std::make_unique<CServerIndexDefinition>();
        in.Text(index->name, kNameWidth);
        index->unique = in.U8();
        // At most 64 keys, each at least 8 bytes, so the reserve is bounded too.
        uint32_t keys = in.Count(kMaxIndexKeyColumns, kMinServerKeyRecord);
        index->columns.reserve(keys);
        for (uint32_t j = 0; j < keys; ++j) {
            CServerIndexColumn key;
            // Columns are read before indexes, so a key's column names an entry already in the
            // list.
            key.column = in.Position32(m_Header.columnCount, false);
            key.position = in.I32();
            index->columns.push_back(key);
        }
        target.serverIndexes.push_back(std::move(index));
    }
}

void CTDFile::ReadFieldDefinitions(ByteReader& in, CTableDefinition& target) {
    const uint32_t columns = m_Header.columnCount;
    // The inverse-key count comes from the options; CheckReferences later holds it to the column
    // count.
    const uint32_t inverseKeys = m_Header.options.numInvKFields;
    in.Check(m_Header.fieldCount <= in.Remaining() / kMinFieldRecord);
    target.fieldDefinitions.reserve(m_Header.fieldCount);
    for (uint32_t k = 0; k < m_Header.fieldCount; ++k) {
        auto field = std::make_unique<CFieldDefinition>();
        in.Text(field->fieldName, kNameWidth);
        // A field number must be below the field count, which makes it usable as a position in
        // fieldDefinitions.
        field->fieldNum = static_cast<uint32_t>(in.Position32(m_Header.fieldCount, false));
        field->bufferLength = in.U32();
        in.Check(field->bufferLength <= kMaxBufferLength);
        field->fieldLength = in.U32();
        field->nativeLength = in.U32();
        field->dataType = in.U32();
        field->dfPrecision = in.U32();
        field->dfScale = in.U32();
        field->relatedFile = in.U32();
        field->relatedField = in.U32();
        field->fieldIndex = in.U32();
        field->offset = in.U32();
        field->partialOverlap = in.U8();
        // Both overlap ends must name fields, so CheckReferences can index fieldDefinitions with
        // them directly.
        field->startOverlap = static_cast<uint32_t>(in.Position32(m_Header.fieldCount, false));
        field->endOverlap = static_cast<uint32_t>(in.Position32(m_Header.fieldCount, false));
        field->nullable = in.U8();
        field->startOffSet = in.U32();
        field->endOffSet = in.U32();
        field->nativeField = in.Position32(columns, true);
        field->hasInverseKey = in.U8();
        for (int kind = 0; kind < 3; ++kind) {
            field->inverseKey[kind] = in.Position32(inverseKeys, true);
            field->inverseKeyColumn[kind] = in.Position32(columns, true);
            // An inverse-key entry stands for a column.
            in.Check(field->inverseKey[kind] < 0 || field->inverseKeyColumn[kind] >= 0);
        }
        int32_t fieldNum = static_cast<int32_t>(field->fieldNum);
        // The column list is complete by now, so a checked position names a real column; when
        // several fields name the same column, the last one read sets its fieldNumber.
        if (field->nativeField >= 0) target.columns[field->nativeField]->fieldNumber = fieldNum;
        for (int32_t column : field->inverseKeyColumn)
            if (column >= 0) target.columns[column]->fieldNumber = fieldNum;
        target.fieldDefinitions.push_back(std::move(field));
    }
}

void CTDFile::ReadDataFlexIndexes(ByteReader& in, CTableDefinition& target) {
    in.Check(m_Header.dfIndexCount <= in.Remaining() / kMinDataFlexIndexRecord);
    target.dfIndexes.reserve(m_Header.dfIndexCount);
    uint32_t segments = 0;
    for (uint32_t k = 0; k < m_Header.dfIndexCount; ++k) {
        // The index is held with DFIndexDeleter from creation, so a throw inside the loop releases
        // it.
        std::unique_ptr<CDFIndex, DFIndexDeleter> index(new CDFIndex);
        index->indexNum = in.I32();
        index->nativeIndex = in.Position32(m_Header.serverIndexCount, true);
        for (int list = 0; list < 2; ++list) {
            // Each list holds at most 64 segments, and the running total across every index and
            // both lists at most 4096, e.g. 64 indexes with 64 segments in both lists (8192) is
            // refused.
            uint32_t count = in.Count(kMaxIndexSegments, kMinSegmentRecord);
            segments += count;
            in.Check(segments <= kMaxTotalSegments);
            auto& target_list = list == 0 ? index->dfSegments : index->serverSegments;
            target_list.reserve(count);
            // List 0 (DataFlex segments) indexes fields, list 1 (server segments) indexes columns.
            uint32_t listSize = list == 0 ? m_Header.fieldCount : m_Header.columnCount;
            for (uint32_t s = 0; s < count; ++s) target_list.push_back(ReadSegment(in, listSize));
        }
        target.dfIndexes.push_back(std::move(index));
    }
}

// References that point across the lists, checked once all are read.
void CTDFile::CheckReferences(ByteReader& in, const CTableDefinition& target) const {
    const CTableOptions& options = m_Header.options;
    const int64_t dfIndexes = m_Header.dfIndexCount;
    // Positions run from -1 to count - 1; the comparison is done in 64 bits so the unsigned count
    // is not mixed with a signed value.
    auto dfIndex = [&](int32_t value) { return value >= -1 && value < dfIndexes; };
    in.Check(dfIndex(options.primaryIndex) && dfIndex(options.primaryKey) && dfIndex(options.retrieveRecByIndex));
    // numInvKFields bounds the inverse-key positions read earlier; here it is itself held to the
    // column count.
    in.Check(options.numInvKFields <= m_Header.columnCount && options.numFieldsActual <= m_Header.fieldCount);
    in.Check(m_Header.primaryKeyIndex >= -1 && m_Header.primaryKeyIndex < static_cast<int64_t>(m_Header.serverIndexCount));
    in.Check(m_Header.sequenceColumn >= -1 && m_Header.sequenceColumn < static_cast<int64_t>(m_Header.columnCount));
    for (const auto& field : target.fieldDefinitions) {
        // Zero is accepted even in a table with no DataFlex index; any other value must name one.
        in.Check(field->fieldIndex == 0 || field->fieldIndex < m_Header.dfIndexCount);
        // Only fields of the overlap type need their range in order; other fields may hold any
        // start and end.
        if (field->dataType == static_cast<uint32_t>(kDfOverlap)) in.Check(field->startOverlap <= field->endOverlap);
        // Overlap offsets are byte positions inside the fields they name.
        in.Check(field->startOffSet <= target.fieldDefinitions[field->startOverlap]->bufferLength &&
                 field->endOffSet <= target.fieldDefinitions[field->endOverlap]->bufferLength);
    }
}

// The header is read under kBadHeader and the records under kBadRecord, so the error code tells
// which part was refused.
void CTDFile::ReadEntry(const uint8_t* data, size_t size, size_t entryOffset, CTableDefinition& target) {
    ByteReader in(data, size, kBadHeader);
    try {
        ReadHeader(in);
        // The stored offset must equal the one the caller expects; WriteEntry's own check passes
        // 0.
        in.Check(m_Header.entryOffset == entryOffset);
        // The entry must at least cover the header just read and must lie inside the given bytes.
        in.Check(m_Header.entryLength >= in.Position() && m_Header.entryLength <= size);
        size_t entryEnd = m_Header.entryLength;

        in.SetFailCode(kBadRecord);
        // The copy carries on from the header's end with kBadRecord, limited to the entry, so no
        // list reader can read into the extension.
        ByteReader records = in;
        records.Limit(entryEnd);
        ReadColumns(records, target);
        ReadServerIndexes(records, target);
        ReadFieldDefinitions(records, target);
        ReadDataFlexIndexes(records, target);
        // The lists must use up the entry exactly; spare bytes inside it are refused.
        records.Check(records.Remaining() == 0);
        CheckReferences(records, target);

        target.relationKind = static_cast<uint32_t>(m_Header.tableKind);
        target.reservedWord = m_Header.reserved;
        target.options = m_Header.options;
        target.primaryKeyIndex = m_Header.primaryKeyIndex;
        target.sequenceColumn = m_Header.sequenceColumn;
        // The names were read into 512-byte buffers, so they are shorter than 512; the target
        // fields are cleared first so their tails are zero.
        std::memset(target.schemaName, 0, sizeof(target.schemaName));
        std::memcpy(target.schemaName, m_SchemaName.data(), m_SchemaName.size());
        std::memset(target.tableName, 0, sizeof(target.tableName));
        std::memcpy(target.tableName, m_TableName.data(), m_TableName.size());
        // A view has no rows to lock; the extension may say more.
        target.noLock = target.relationKind == 2 ? 1 : 0;

        // A fresh reader over the whole range steps over the entry to what follows it, if
        // anything.
        ByteReader rest(data, size, kBadRecord);
        rest.Skip(entryEnd);
        if (rest.Remaining() > 0) ReadExtension(rest, target);
        // A definition is marked loaded only after the entry and any extension have passed every
        // check.
        target.loaded = 1;
    } catch (...) {  // only the names are dropped; the fault goes on to the caller
        m_SchemaName.clear();
        m_TableName.clear();
        throw;
    }
    m_SchemaName.clear();
    m_TableName.clear();
}

void CTDFile::ReadExtension(ByteReader& in, CTableDefinition& target) {
    uint8_t magic[4];
    in.Bytes(magic, sizeof(magic));
    // Bytes after the entry must start with the magic and the exact extension version.
    in.Check(std::memcmp(magic, kExtensionMagic, sizeof(magic)) == 0);
    in.Check(in.U32() == kExtensionVersion);
    in.Check(in.U32() == in.Remaining());

    target.noLock = in.U8();
    in.Text(target.tablespaceName, sizeof(target.tablespaceName));
    // Each count must match the list already read, so every flag lands on an existing entry.
    in.Check(in.U32() == target.columns.size());
    for (auto& column : target.columns) {
        uint8_t flags = in.U8();
        column->hasSequenceDefault = flags & 1;
        column->isComputed = (flags >> 1) & 1;
        in.Text(column->typeName, sizeof(column->typeName));
    }
    in.Check(in.U32() == target.serverIndexes.size());
    for (auto& index : target.serverIndexes) {
        index->dfIndexNumber = in.I32();
        index->isConstraint = in.U8();
        in.Text(index->tablespaceName, sizeof(index->tablespaceName));
        in.Check(in.U32() == index->columns.size());
        for (CServerIndexColumn& key : index->columns) {
            uint8_t flags = in.U8();
            key.descending = flags & 1;
            key.caseInsensitive = (flags >> 1) & 1;
        }
    }
    in.Check(in.U32() == target.fieldDefinitions.size());
    for (auto& field : target.fieldDefinitions) {
        uint8_t flags = in.U8();
        field->isIdentity = flags & 1;
        field->isAutonumber = (flags >> 1) & 1;
        field->isComputed = (flags >> 2) & 1;
    }
    // Nothing may follow the extension's body.
    in.Check(in.Remaining() == 0);
}
