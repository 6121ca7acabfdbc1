// The server-side view of one open table: names, server columns and indexes,
// DataFlex field definitions and indexes, options, foreign-key rows, and the
// working state that finds and record changes keep per table.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/column_definition.h"
#include "model/field_definition.h"
#include "model/field_value_buffer.h"
#include "model/find_parameters.h"
#include "model/kept_record.h"
#include "model/row_version.h"
#include "model/saved_key_row.h"
#include "model/server_index.h"
#include "model/sql_relation.h"
#include "model/table_options.h"
#include "runtime/sql_text.h"

// A DataFlex index with its segments, key parameters and find statements.
// The definition owns its indexes but sees the type only by name, so copying,
// deleting and numbering one go through these three functions, defined with
// the index type.
class CDFIndex;
CDFIndex* CopyDFIndex(const CDFIndex& source);
void DeleteDFIndex(CDFIndex* index);
int32_t DFIndexNumber(const CDFIndex& index);

// The column-fetch cache of a table, owned by the definition and made by the
// cache itself; deleted through this function, defined with the cache.
class ICF;
void DeleteIcf(ICF* icf);

// A server cursor; the definition only keeps a weak reference to the one
// its record buffer last came from.
class CPgCursor;

// A column bitmap as cursors and find statements keep it.
struct ByteBlock;

struct DFIndexDeleter {
    void operator()(CDFIndex* index) const { DeleteDFIndex(index); }
};
struct IcfDeleter {
    void operator()(ICF* icf) const { DeleteIcf(icf); }
};

// Values of recordState.
enum TableRecordState : uint32_t {
    kTableRowNone = 0,
    kTableRowFieldChanged = 1,
    kTableRowSaved = 3,
    kTableRowDeleted = 4,
};

// A record-change text (insert or update) as last built for the table, and
// the names and flags it was built from in order: a record whose change has
// the same parts runs the same text, so the text is built once per shape.
// Comparing the parts themselves (not a structure counter) keeps a text from
// outliving a change of names, columns or keys however that change came.
struct ChangeTextCache {
    std::vector<std::string> parts;
    std::string text;
    bool valid = false;
};

class CTableDefinition {
public:
    explicit CTableDefinition(void* ownerContext = nullptr);
    // Copy for the table-definition cache: everything but the select list,
    // the column-fetch cache state, the foreign-key rows and the options'
    // file handle; records and value lists are deep copies.
    CTableDefinition(const CTableDefinition& source);
    CTableDefinition& operator=(const CTableDefinition&) = delete;
    virtual ~CTableDefinition();

    // The copy above, onto this definition (whatever it held is dropped).
    void CopyFrom(const CTableDefinition& source);

    // Accessors. Each throws CDBMSException kind 3: code 34 when the
    // definition is not loaded, 35 for a position outside the list.
    CColumnDefinition* GetColumn(int32_t position) const;
    const char* GetColumnName(int32_t position) const;
    int32_t GetColumnResultIndex(int32_t position) const;
    uint32_t GetColumnTypeOid(int32_t position) const;
    uint32_t GetColumnLength(int32_t position) const;
    const char* GetColumnDefault(int32_t position) const;  // null without a default
    CFieldDefinition* GetFieldDefinition(int32_t position) const;
    CServerIndexDefinition* GetServerIndex(int32_t position) const;
    CDFIndex* GetDataFlexIndex(int32_t number) const;       // null when none has it
    // Column positions, -1 when none; kind 3 code 48 when not loaded.
    int32_t FindColumnByResultIndex(int32_t resultIndex) const;
    int32_t FindColumnByName(const char* name) const;        // ignoring ASCII case

    // Key column j of server index i: kind 0 code 30 for i or j out of
    // range, then kind 3 code 34 when not loaded.
    CServerIndexColumn* GetIndexColumn(int32_t i, int32_t j) const;
    // The unique flag of the server index at options.primaryIndex; false
    // when there is none (checked before loaded).
    bool IsPrimaryIndexUnique() const;

    // Sets the number of foreign-key rows; false, nothing changed, for more
    // rows than columns.
    bool ResizeRelationList(int32_t n);
    void ClearDataFlexIndexes();
    void ClearFieldDefinitions();

    // Appending records; the definition owns them from then on.
    void AddColumn(CColumnDefinition* column);
    void AddServerIndex(CServerIndexDefinition* index);
    void AddFieldDefinition(CFieldDefinition* field);
    void AddDataFlexIndex(CDFIndex* index);

    int32_t ColumnCount() const { return static_cast<int32_t>(columns.size()); }
    int32_t ServerIndexCount() const { return static_cast<int32_t>(serverIndexes.size()); }
    int32_t FieldDefinitionCount() const { return static_cast<int32_t>(fieldDefinitions.size()); }
    int32_t DataFlexIndexCount() const { return static_cast<int32_t>(dfIndexes.size()); }

    // Row buffer and parameters.
    // Makes list hold one row-buffer entry per column for rows rows: grows the
    // slots of a list that already matches the columns (values cleared, and
    // maxRows of options raised), rebuilds any other.
    void PrepareRowBuffer(CFieldValueList& list, uint32_t rows);
    // Fetch flag of the row-buffer entry at position, or of every entry for
    // -1 (that one empties the select list when a flag actually changes).
    // Kind 3: 34 not loaded, 35 outside the columns, 49 outside the row buffer.
    void SetColumnSelected(int32_t position, uint8_t flag);
    // The one-entry list for the record-number column (sequenceColumn), built
    // from the first column asked for; a negative position builds nothing.
    CFieldValueList& GetColumnParameterList(int32_t position);
    // The select-list text (owned by the definition): the quoted names of the
    // columns to fetch, in column order, joined by ", "; each listed column's
    // resultIndex becomes its place in the list. When the column-fetch cache
    // chose this find's columns the list is its selection, which is copied
    // into bitmap when one is given; otherwise the columns whose fetch flag
    // is set.
    const char* GetSelectList(ByteBlock* bitmap);
    // The insert and update parameters, one entry per column, built on first use.
    CFieldValueList& BuildParameterList();
    // The index's key parameters "$1".."$k", one per server segment, made on
    // first use and owned by the index. Kind 3 codes 34 and 35 pass on.
    CFieldValueList* GetIndexParameterList(CDFIndex* index);
    // Copies the segment keys into the key parameters, lower-casing those of
    // segments compared as lower(column); nothing when the counts disagree.
    void FillIndexParameters(CDFIndex* index);

    uint8_t selectionChanged;      // fetch flags changed since the last find
    CBuffer selectList;            // quoted names of the fetched columns, ", "-joined
    uint8_t icfSelectList;         // selectList came from the column-fetch cache
    void* ownerContext;            // creating connection manager's context; not used here
    std::unique_ptr<ICF, IcfDeleter> icf;  // made by the column-fetch cache; none when new
    char tablespaceName[512];
    char sequenceName[1024];       // quoted qualified record-number sequence name
    char tableName[512];
    char schemaName[512];
    char qualifiedName[1024];      // name used in SQL
    uint32_t reservedWord;         // kept in the ".td" header; always 0
    uint32_t recordState;          // TableRecordState
    FindParameters lastFind;
    FindParameters findBeforeRefresh;
    FindParameters staticFind;
    uint32_t tableNumber;          // the connection manager's key
    uint32_t relationKind;         // 1 table, 2 view, 0 other
    CTableOptions options;
    std::vector<std::unique_ptr<CColumnDefinition>> columns;          // attribute order
    std::vector<std::unique_ptr<CServerIndexDefinition>> serverIndexes;  // by name
    std::vector<std::unique_ptr<CFieldDefinition>> fieldDefinitions;  // entry 0 RECNUM
    std::vector<std::unique_ptr<CDFIndex, DFIndexDeleter>> dfIndexes;  // position = number
    std::vector<CSqlRelation> relations;
    uint8_t relationsLoaded;
    int32_t primaryKeyIndex;       // position in serverIndexes, -1 none
    int32_t sequenceColumn;        // column drawing from a sequence, -1 none
    uint8_t loaded;                // structure read; most accessors need it
    uint8_t noLock;                // finds never lock
    uint8_t useRowCountInTransactions;
    uint32_t relationOid;          // pg_class OID
    uint8_t hasDroppedColumns;
    int32_t slonyTriggers;         // -1 not checked, 0 none, 1 present
    uint8_t staticMode;            // the table is kept whole in memory
    // The shape (model/table_shape.h) of the table as the catalogue gave it,
    // taken when it was read, before an ".int" laid its lengths over the
    // columns; empty for a definition that did not come from the catalogue
    // (a ".td" file).
    std::string catalogueShape;
    CFieldValueList rowBuffer;
    CFieldValueList parameterList;
    CFieldValueList columnParameterList;
    CFieldValueList staticRows;
    // Per column of staticRows, 1 for each row that holds SQL NULL there
    // (its length, 0, does not tell NULL from an empty value).
    std::vector<std::vector<uint8_t>> staticNulls;
    std::weak_ptr<CPgCursor> currentResultSet;
    // Not copied: a copy builds its own texts.
    ChangeTextCache insertText;
    ChangeTextCache updateText;
    // Not copied either: the key columns of the record the last save wrote.
    SavedKeyRow savedKeys;
    // Not copied: the version of the record's row, on a table whose record
    // changes key on it (KeysRowsByVersion).
    RowVersion rowVersion;
    // Not copied: the identity's key named the record's row alone when the
    // row was read (only set where a key no unique index guards could be
    // shared). The key then stays the record's identity while one row
    // holds it, as on a keyed table; else only rowVersion names the row.
    bool keyNamedOneRow = false;
    // Not copied: where the record was found, as the access layer counts
    // them: the server session (1 + the sessions lost before; 0: never
    // found) and the transaction (0: outside any).
    uint64_t foundInSession = 0;
    uint64_t foundInTransaction = 0;
    // Not copied: the record as the open transaction found it at its begin
    // (model/kept_record.h), given back whole by an abort.
    KeptRecord keptRecord;
    // Not copied: the record came from a step through a group of equal
    // keys read in the order of its rows' places, not from a find whose
    // rows the server ordered (a one-row GT from a key looks the same).
    bool foundInGroupStep = false;
    // Set for one insert that writes identity columns' values of its own
    // (a copy's source values): the insert overrides the server's numbering.
    bool insertOverridesIdentity = false;

private:
    void CheckLoaded(int32_t code) const;
    void CheckPosition(int32_t position, size_t count) const;
};
