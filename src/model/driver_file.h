// The driver's record of one open DataFlex file: names, the field array
// (entry 0 is RECNUM when the table has one), the inverse-key columns, the
// index array, relations, the server-generated fields, the record state and
// the fetch bitmaps.
//
// The record is allocated zeroed (AllocateDriverFile or the open path's
// CheckedMalloc) and released with FreeDriverFile, also after a failure
// part-way through building it. It owns its arrays and every block in
// them; the table definition, the login and the ICF are not owned.
#pragma once
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "model/int_file_header.h"
#include "model/driver_field.h"
#include "model/driver_index.h"
#include "model/byte_block.h"
#include "model/field_value_buffer.h"  // DataFlexType
#include "runtime/sql_text.h"

class CDBMS;
class CTableDefinition;
class ICF;
struct CServerLogin;

// Values of recordState.
enum DriverRecordState : int32_t {
    kNoRecord = 0,
    kRecordFound = 1,
    kRecordChanged = 2,  // found, and field values changed in the buffer
};

// Members that other code knows by a second name carry it in their comment
// ("elsewhere: ...").
struct CDriverFile {
    CTableDefinition* tableDefinition;  // not owned
    CDriverFile* nextFile;              // next open file of the same login
    CServerLogin* login;                // not owned
    // The login's CDBMS, set together with login; every server call of the
    // table model goes through it. Not owned.
    CDBMS* dbms;
    int32_t fileHandle;
    char* physicalName;                 // owned: path of the ".int" file, lower-cased (the stored definitions' key)
    // Owned: the ".int" file as it lies on disk (its folders and name may
    // carry capitals); null when no such file was found.
    char* intFilePath;
    int32_t tableNumber;                // in the login's table list
    char tableName[256];
    char ownerName[512];                // schema
    char serverName[256];
    char databaseName[256];
    int32_t databaseEntry;              // made current before record operations
    char namespaceName[512];            // PostgreSQL namespace; elsewhere: pgNamespace
    CDriverField* fields;               // owned: numFields + 1 entries, entry k is field k
    CInverseKeyColumn* inverseKeyColumns;  // owned: numInvKFields entries
    CDriverIndex* indexes;              // owned: numIndexes + 1 entries at least
    int32_t numRelations;
    CFieldRelation* relations;          // owned: room for one entry more than it holds
    int32_t numFields;                  // highest field number
    int32_t numFieldsActual;            // fields the ".int" file declares
    int32_t numIndexes;                 // highest index number
    int32_t numServerIndexes;
    int32_t longFieldFlag;              // a field is longer than 8000
    int32_t numInvKFields;
    int32_t recordState;                // DriverRecordState
    int32_t bufferChanged;              // elsewhere: bufferHasValues
    int32_t primaryKey;                 // index that is the server's primary key, -1 none
    int32_t primaryIndex;               // index whose key forms the RowID
    int32_t systemFile;
    int32_t recordLength;
    int32_t rowLoaded;                  // elsewhere: rowFromFind
    int32_t oemToAnsi;
    int32_t twoDigitYear;               // elsewhere: displayTwoDigitYear
    int32_t hasRecnum;                  // field 0 is the table's first column, RECNUM
    int32_t encodingId;
    int32_t numDynamicKeyFields;
    int32_t* dynamicKeyFields;          // owned: fields whose values the server generates
    int32_t maxRows;                    // rows per find block
    int32_t savedRecordState;
    int32_t retrieveRecByIndex;
    int32_t fieldsDeselected;
    ByteBlock neededColumns;            // owned; elsewhere: selectedColumns
    ByteBlock fetchedColumns;           // owned
    ICF* icf;                           // the table definition's; not owned

    // 1 when no unique server index guarantees that the primary index's key
    // identifies one row: a save or delete by that key could then reach
    // several rows, so the record changes must refuse or guard it.
    int32_t primaryIndexNotUnique;
    int32_t indexEntries;               // entries allocated in indexes

    // Static tables.
    int32_t staticRowCount;             // rows held; below 1 not loaded
    int32_t staticTable;                // elsewhere: isStaticTable
    int32_t currentStaticRow;
    int32_t staticLoadIndex;            // elsewhere: the static current index
    int32_t staticSavedMaxRows;
    int32_t staticSavedRowCaching;

    // Used by the entry points, attributes, structure edits and embedded SQL.
    CDriverFile* previousFile;
    int32_t indexHints;                 // the login's index-hint switch
    int32_t rowCaching;
    int32_t fetchOneRow;
    int32_t recordWasFound;
    int32_t rowLocked;
    int32_t lockRows;
    int32_t lastRecordOperation;        // 1 reread, 2 find, 3 insert, 4 update, 5 delete, 6 migration insert
    int32_t currentRowIdLength;
    char* currentRowId;                 // owned
    int32_t closeCursorsPending;
    uint8_t lazyOpen;
    uint8_t dynamicStructureChange;
    uint8_t dynamicChangePending;
    int32_t fileMode;                   // bit 0: no reread
    int32_t retrieveRecnum;
    int32_t allowNull;
    int32_t lockType;
    int32_t committedState;
    int32_t maxRecords;
    int32_t aliasMode;
    int32_t autoSystemFile;
    int32_t autoSystemField;
    int32_t overrideState;
    int32_t filterActive;
    char* filterText;                   // owned
    int32_t filterTextLength;
    int32_t filterTextCapacity;
    int32_t filterSkipsEq;
    int32_t omitServerName;
    int32_t omitDatabaseName;
    int32_t omitSchemaName;
    int32_t writeIndexNames;
    int32_t tableLetterCasing;
    char tableTablespace[512];
    int32_t allReferencedFetched;
    int32_t epochDay;
    int32_t insertKeepsRecnum;
    int32_t insertIdentityValues;
    int32_t emptyAsNull;
    // Owned: the copy an open structure edit changes (see working_structure.h).
    CDriverFile* workingStructure;
    uint8_t structureEditActive;
    int32_t restructureRefused;
    char* editScript;                   // owned
    SqlTextBuffer statementBuffer;      // owned block
    int16_t esqlNextColumn;
    int32_t esqlStatementKind;
    int32_t esqlParameterCount;
    int32_t esqlDirection;
    // The ".int" header as the open read it (elsewhere: header copy), and the
    // number of the line that ended it; the field stage starts there.
    IntFileHeader intHeader;
    uint16_t pendingCode;
    // How the open found the table: from an ".int" file or the stored
    // definitions (0 for the direct form), and from the stored definitions.
    int32_t openedFromIntFile;
    int32_t definitionFromStore;
    int32_t omitNamespace;              // the ".int" named no namespace
    char intDatabaseName[256];          // the ".int"'s database, else the one used
};

static_assert(std::is_trivially_copyable_v<CDriverFile> && std::is_standard_layout_v<CDriverFile>);

// A zeroed record, or none (DataFlex error 10 raised).
CDriverFile* AllocateDriverFile();

// First entry 0..last whose fieldName equals name without regard to case;
// nameless entries are skipped; -1 when none or last < 0.
int32_t FindFieldByName(const CDriverField* fields, const char* name, int32_t last);

// Builds fields and numFields from the table definition's server columns:
// 0, or -1 with DriverState's code (72 no columns, 10 no memory). The
// previous array is not released: the open path keeps it to merge.
int32_t BuildFieldArrayFromColumns(CDriverFile* file);
// Merges one ".int" field description (or an entry of an earlier field
// array) into field position: 0 or -1.
int32_t DefineFieldFromIntValue(CDriverFile* file, CDriverField* description, int32_t position);
// Moves the field named columnName into inverseKeyColumns and attaches it
// to field ownerPosition with the kind (InverseKeyKind); the owner's kind
// members are copied into ownerRecord. 0, or 65535 on failure.
uint16_t AddInverseKeyColumn(CDriverFile* file, CDriverField* ownerRecord, int32_t ownerPosition,
                             const char* columnName, int32_t kind);

int32_t ComputeOverlapLengths(CDriverFile* file);
void ComputeOverlapRanges(CDriverFile* file);
int32_t ComputeFieldOffsets(CDriverFile* file, int32_t keepPartialMarks);
// 1 when fields a and b share record bytes by their overlap ranges.
int32_t FieldsOverlap(const CDriverFile* file, int32_t a, int32_t b);

void AddDynamicKeyField(CDriverFile* file, int32_t fieldNum);

// The login's server date format (0 MDY, 1 DMY, 2 YMD).
int32_t ServerDateFormat(CDBMS* dbms);
// 1 when the date text is the empty date in the server's date format.
int32_t IsEmptyDateValue(CDBMS* dbms, const char* text, int32_t length);
// 1 when text is the field's empty value: blank text, a zero number, the
// empty date. Inline: the puts and the save ask for every field.
inline int32_t IsEmptyFieldValue(CDBMS* dbms, const CDriverField* field, const char* text, int32_t length) {
    if (!field) return 0;
    const char* t = text ? text : "";
    switch (field->dataType) {
    case kDfAscii:
    case kDfText: return length <= 1 && (t[0] == '\0' || t[0] == ' ') ? 1 : 0;
    case kDfNumeric:
        if (length <= 1) return t[0] == '\0' || t[0] == ' ' || t[0] == '0' ? 1 : 0;
        return length == 4 && std::memcmp(t, "0.00", 4) == 0 ? 1 : 0;
    case kDfDate:
    case kDfDateTime: return IsEmptyDateValue(dbms, t, length);
    default: return 0;
    }
}
int32_t ClearEmptyFieldValues(CDriverFile* file);
void SetFieldDefaultToEmptyValue(CDriverFile* file, CDriverField* field);
int32_t ApplyFieldDefault(CDBMS* dbms, CDriverField* field, int32_t useDefault);
int32_t SetFieldLegacyDefault(CDriverFile* file, int32_t fieldNum, const char* text, int32_t flag);

// Number of rows of the table, traced.
uint32_t GetRecordsUsedOF(CDriverFile* file);

// Makes *slot exactly size bytes long and all zero: 0, or -1 (code 10,
// slot unchanged). Size 0 empties the slot.
int32_t AllocateZeroed(void** slot, uint64_t size);

void FreeFieldArray(CDriverFile* file);
// The arrays the table's structure was read into: fields, inverse-key
// columns, indexes, relations and dynamic key fields, emptied.
void FreeStructureArrays(CDriverFile* file);
void FreeDriverFile(CDriverFile* file);

// Test seam: the n-th next allocation of the file record's blocks fails
// (0 the next one); -1 switches it off.
void SetDriverFileAllocationFailure(int32_t countdown);
