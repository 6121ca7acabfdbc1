/*
 * Builds, copies and gives checked access to a table definition's records. The constructor starts
 * every "none" or "not checked" member at -1 and the name buffers empty. CopyFrom deep-copies the
 * owned column, index and field records. It then resets what belongs to one open table or is
 * rebuilt on use: the options' file handle, the change texts, the select list, the column-fetch
 * cache and the foreign-key rows. Accessors check the loaded flag and the position first and throw
 * CDBMSException. Lookups by number or result index try the matching position before scanning, and
 * the Add methods take ownership of the pointers they get.
 */
#include "model/table_definition.h"

#include <cstring>

#include "runtime/errors.h"

CTableDefinition::CTableDefinition(void* ownerContext)
    : selectionChanged(1),
      icfSelectList(0),
      ownerContext(ownerContext),
      tablespaceName{},
      sequenceName{},
      tableName{},
      schemaName{},
      qualifiedName{},
      reservedWord(0),
      recordState(kTableRowNone),
      tableNumber(0),
      relationKind(0),
      relationsLoaded(0),
      primaryKeyIndex(-1),
      sequenceColumn(-1),
      loaded(0),
      noLock(0),
      useRowCountInTransactions(0),
      relationOid(0),
      hasDroppedColumns(0),
      slonyTriggers(-1),
      staticMode(0) {
    staticFind.Zero();
}

// Delegating to the plain constructor gives every member that CopyFrom does not assign (icf, the
// select list, savedKeys, keptRecord and the rest) its fresh value before the copy runs.
CTableDefinition::CTableDefinition(const CTableDefinition& source) : CTableDefinition(source.ownerContext) {
    CopyFrom(source);
}

CTableDefinition::~CTableDefinition() = default;

void CTableDefinition::CopyFrom(const CTableDefinition& source) {
    // Without this guard the clear() calls below would empty the source's lists before they were
    // copied.
    if (this == &source) return;
    selectionChanged = source.selectionChanged;
    ownerContext = source.ownerContext;
    reservedWord = source.reservedWord;
    recordState = source.recordState;
    lastFind = source.lastFind;
    findBeforeRefresh = source.findBeforeRefresh;
    staticFind = source.staticFind;
    tableNumber = source.tableNumber;
    relationKind = source.relationKind;
    // Whole fixed-size arrays are copied, bytes after the terminator included, so no length
    // handling is needed.
    std::memcpy(tablespaceName, source.tablespaceName, sizeof tablespaceName);
    std::memcpy(sequenceName, source.sequenceName, sizeof sequenceName);
    std::memcpy(tableName, source.tableName, sizeof tableName);
    std::memcpy(schemaName, source.schemaName, sizeof schemaName);
    std::memcpy(qualifiedName, source.qualifiedName, sizeof qualifiedName);
    // The file handle belongs to the open file, not to the stored definition.
    options = source.options;
    options.fileHandle = 0;
    primaryKeyIndex = source.primaryKeyIndex;
    sequenceColumn = source.sequenceColumn;
    loaded = source.loaded;
    noLock = source.noLock;
    useRowCountInTransactions = source.useRowCountInTransactions;
    relationOid = source.relationOid;
    hasDroppedColumns = source.hasDroppedColumns;
    slonyTriggers = source.slonyTriggers;
    staticMode = source.staticMode;
    catalogueShape = source.catalogueShape;
    // Texts built for the structure this definition held.
    insertText = ChangeTextCache();
    updateText = ChangeTextCache();

    // Each record is copied into its own new object, so a change to the copy's columns or indexes
    // never reaches the source's.
    columns.clear();
    columns.reserve(source.columns.size());
    for (const auto& column : source.columns) columns.push_back(std::make_unique<CColumnDefinition>(*column));
    serverIndexes.clear();
    serverIndexes.reserve(source.serverIndexes.size());
    for (const auto& index : source.serverIndexes)
        serverIndexes.push_back(std::make_unique<CServerIndexDefinition>(*index));
    fieldDefinitions.clear();
    fieldDefinitions.reserve(source.fieldDefinitions.size());
    for (const auto& field : source.fieldDefinitions)
        fieldDefinitions.push_back(std::make_unique<CFieldDefinition>(*field));
    dfIndexes.clear();
    dfIndexes.reserve(source.dfIndexes.size());
    for (const auto& index : source.dfIndexes)
        dfIndexes.emplace_back(index ? CopyDFIndex(*index) : nullptr);

    rowBuffer = source.rowBuffer;
    parameterList = source.parameterList;
    columnParameterList = source.columnParameterList;
    staticRows = source.staticRows;
    staticNulls = source.staticNulls;
    // Copying the weak reference points the copy at the same cursor without keeping that cursor
    // alive.
    currentResultSet = source.currentResultSet;

    // Fresh: the select list and the column-fetch cache are rebuilt on use.
    selectList.Reset();
    icfSelectList = 0;
    icf.reset();
    // The foreign-key rows are not carried, so the copy must load them again
    // on first use rather than answer that the table has none.
    relations.clear();
    relationsLoaded = 0;
}

// The code lets callers choose the error they report: 34 for the accessors, 48 for the column
// lookups.
void CTableDefinition::CheckLoaded(int32_t code) const {
    if (!loaded) throw CDBMSException(3, code, nullptr);
}

// The negative check comes first, so -1 never reaches the size_t cast. With count 3, positions 0
// to 2 pass and 3 throws code 35.
void CTableDefinition::CheckPosition(int32_t position, size_t count) const {
    if (position < 0 || static_cast<size_t>(position) >= count) throw CDBMSException(3, 35, nullptr);
}

CColumnDefinition* CTableDefinition::GetColumn(int32_t position) const {
    CheckLoaded(34);
    CheckPosition(position, columns.size());
    return columns[position].get();
}

// These getters inherit GetColumn's loaded and position checks, so they never see a null column.
const char* CTableDefinition::GetColumnName(int32_t position) const { return GetColumn(position)->name; }

int32_t CTableDefinition::GetColumnResultIndex(int32_t position) const { return GetColumn(position)->resultIndex; }

uint32_t CTableDefinition::GetColumnTypeOid(int32_t position) const { return GetColumn(position)->typeOid; }

uint32_t CTableDefinition::GetColumnLength(int32_t position) const { return GetColumn(position)->length; }

const char* CTableDefinition::GetColumnDefault(int32_t position) const {
    const CColumnDefinition* column = GetColumn(position);
    // A column without a default gives null even when defaultText holds something.
    return column->hasDefault ? column->defaultText : nullptr;
}

CFieldDefinition* CTableDefinition::GetFieldDefinition(int32_t position) const {
    CheckLoaded(34);
    CheckPosition(position, fieldDefinitions.size());
    return fieldDefinitions[position].get();
}

CServerIndexDefinition* CTableDefinition::GetServerIndex(int32_t position) const {
    CheckLoaded(34);
    CheckPosition(position, serverIndexes.size());
    return serverIndexes[position].get();
}

// The number is first checked against the list size, so a number at or past the size throws code
// 35 before any scan. If the entry at that position is null or carries another number, the whole
// list is scanned for a match.
CDFIndex* CTableDefinition::GetDataFlexIndex(int32_t number) const {
    CheckLoaded(34);
    CheckPosition(number, dfIndexes.size());
    CDFIndex* atPosition = dfIndexes[number].get();
    if (atPosition && DFIndexNumber(*atPosition) == number) return atPosition;
    for (const auto& index : dfIndexes)
        if (index && DFIndexNumber(*index) == number) return index.get();
    return nullptr;
}

// GetSelectList renumbers resultIndex, so a column's result place can differ from its position.
// For example, column 5 fetched second gets resultIndex 1. The lookup tries columns[1] first, then
// scans all columns.
int32_t CTableDefinition::FindColumnByResultIndex(int32_t resultIndex) const {
    CheckLoaded(48);
    if (resultIndex >= 0 && static_cast<size_t>(resultIndex) < columns.size() &&
        columns[resultIndex]->resultIndex == resultIndex)
        return resultIndex;
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i]->resultIndex == resultIndex) return static_cast<int32_t>(i);
    return -1;
}

namespace {

// Only A to Z are folded, so other bytes, UTF-8 included, must match exactly. The loop ends at the
// first difference or when both strings end together: "ID" and "id" match, while "id" and "ids"
// differ at the terminator.
bool EqualsIgnoringAsciiCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + ('a' - 'A'));
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + ('a' - 'A'));
        if (x != y) return false;
        if (!x) return true;
    }
}

}  // namespace

// The first match in column order wins, and a null name gives -1 only after the loaded check has
// passed.
int32_t CTableDefinition::FindColumnByName(const char* name) const {
    CheckLoaded(48);
    if (!name) return -1;
    for (size_t i = 0; i < columns.size(); ++i)
        if (EqualsIgnoringAsciiCase(columns[i]->name, name)) return static_cast<int32_t>(i);
    return -1;
}

CServerIndexColumn* CTableDefinition::GetIndexColumn(int32_t i, int32_t j) const {
    if (i < 0 || static_cast<size_t>(i) >= serverIndexes.size())
        throw CDBMSException(0, 30, "Index invalid or out of range");
    auto& keys = serverIndexes[i]->columns;
    if (j < 0 || static_cast<size_t>(j) >= keys.size()) throw CDBMSException(0, 30, "Invalid column index.");
    CheckLoaded(34);
    return &keys[j];
}

bool CTableDefinition::IsPrimaryIndexUnique() const {
    // This reads options.primaryIndex, not the primaryKeyIndex member.
    int32_t p = options.primaryIndex;
    if (p < 0 || static_cast<size_t>(p) >= serverIndexes.size()) return false;
    CheckLoaded(34);
    return serverIndexes[p]->unique != 0;
}

bool CTableDefinition::ResizeRelationList(int32_t n) {
    // n may equal the column count; 0 empties the list.
    if (n < 0 || static_cast<size_t>(n) > columns.size()) return false;
    // resize destroys the rows from n on, or appends new rows ("|-1").
    relations.resize(static_cast<size_t>(n));
    return true;
}

// Clearing destroys each index through DFIndexDeleter, that is DeleteDFIndex.
void CTableDefinition::ClearDataFlexIndexes() { dfIndexes.clear(); }

void CTableDefinition::ClearFieldDefinitions() { fieldDefinitions.clear(); }

void CTableDefinition::AddColumn(CColumnDefinition* column) { columns.emplace_back(column); }

void CTableDefinition::AddServerIndex(CServerIndexDefinition* index) { serverIndexes.emplace_back(index); }

void CTableDefinition::AddFieldDefinition(CFieldDefinition* field) { fieldDefinitions.emplace_back(field); }

void CTableDefinition::AddDataFlexIndex(CDFIndex* index) { dfIndexes.emplace_back(index); }
