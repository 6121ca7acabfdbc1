// A DataFlex index inside a table definition: its DataFlex segments, the
// server segments the server compares (inverse-key columns standing in where
// the index is case-insensitive or descending), the key of the current find
// per segment, the key parameters that carry it to the server, and one find
// statement per find type.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "model/field_value_buffer.h"
#include "model/find_statement.h"

class CIndexSegment {
public:
    static constexpr uint32_t kMaxKeyLength = 16384;

    CIndexSegment() = default;
    // Copies the numbers and exactly keyLength key bytes with their zero byte.
    CIndexSegment(const CIndexSegment& source);
    CIndexSegment& operator=(const CIndexSegment& source);
    virtual ~CIndexSegment() = default;

    // Stores n bytes of key (at most kMaxKeyLength; a longer value is cut)
    // and the zero byte after them; null stores an empty key.
    void SetKey(const void* bytes, uint32_t n);
    // The key is SQL NULL: an empty key that matches only NULL.
    void SetNullKey();
    // The key is the empty value a program gives a text segment: NULL, ''
    // and blanks alike. The key bytes are the highest of them (all blanks).
    void SetEmptyKey(const void* bytes, uint32_t n);
    // No key: a segment that orders equal keys (AddTieBreakSegments) when
    // the key is the program's, not a found row's. Bound as NULL, it takes
    // part in no condition.
    void SetAbsentKey();

    // DataFlex segment: the field number; server segment: the server column.
    int32_t segmentField = 0;
    int32_t segmentPosition = 0;  // place in its list, from 0
    // Server segment: the server index holds lower() of the column, so the
    // key is lower-cased and compared as lower(column).
    uint8_t lowerCase = 0;
    uint8_t segmentCase = 0;       // ignores case
    uint8_t segmentDirection = 0;  // descending
    char key[kMaxKeyLength + 1] = {};  // key value and a zero byte
    uint32_t keyLength = 0;
    uint8_t keyNull = 0;           // the key is NULL (SetNullKey)
    uint8_t keyEmpty = 0;          // the key is the empty text value (SetEmptyKey)
    uint8_t keyAbsent = 0;         // no key (SetAbsentKey); keyNull is set too
    uint32_t dataType = kDfUnset;  // DataFlex type of the segment's field
    uint32_t typeOid = 0;          // type OID of the segment's column
};

class CTableDefinition;

class CDFIndex {
public:
    CDFIndex() = default;
    // Deep copy: segments with their keys, find statements, and the key
    // parameters when the source has them (as a fresh list with copies of
    // the entries and the same count).
    CDFIndex(const CDFIndex& source);
    CDFIndex& operator=(const CDFIndex&) = delete;
    virtual ~CDFIndex();

    // The statement of a find type; the ten are made on first use. A type
    // outside 0 to 9 is reported as an assertion and answered with none.
    CFindStatement* GetFindStatement(int32_t findType);
    // Bit i set: server segment i's key is NULL; bit 32 + i: it is the
    // empty text value (segments from 32 on are not told apart). The
    // segments that order equal keys count only while they are compared
    // (ComparedSegments).
    uint64_t KeyFormMask() const;
    // How many server segments the key compares: all, but those that order
    // equal keys only when rows may share the key of the index's own
    // segments (any key of a non-unique index, else a NULL or empty one) and
    // they have keys.
    int32_t ComparedSegments() const;
    // Server segment s takes the empty text value as its key.
    void SetEmptyKey(int32_t s, const char* bytes, uint32_t n);

    int32_t ServerSegmentCount() const { return static_cast<int32_t>(serverSegments.size()); }
    // The server segments of the index itself: the record changes key on
    // these, never on those that order equal keys.
    int32_t OwnSegmentCount() const { return ownSegments < 0 ? ServerSegmentCount() : ownSegments; }
    int32_t DFSegmentCount() const { return static_cast<int32_t>(dfSegments.size()); }

    int32_t indexNum = -1;     // DataFlex index number (0 the RECNUM index)
    int32_t nativeIndex = -1;  // position in the table's serverIndexes, -1 none
    // Server segments of the index itself; those after them order its equal
    // keys (AddTieBreakSegments). -1: all are its own.
    int32_t ownSegments = -1;
    // The index's own segments are a unique key: its rows share a key only
    // where it holds NULL (or the empty text).
    bool ownKeyUnique = true;
    std::unique_ptr<CFieldValueList> keyParameters;  // one entry per server segment, made on first use
    std::vector<std::unique_ptr<CIndexSegment>> dfSegments;
    std::vector<std::unique_ptr<CIndexSegment>> serverSegments;
    std::vector<CFindStatement> findStatements;  // position = find type; empty or ten
};

// Whether the index's server segments hold every column of a unique server
// index whose columns are all NOT NULL: then no two rows share its key.
bool HoldsNotNullUniqueKey(const CTableDefinition& table, const CDFIndex& index);

// Whether the record's identity (the table's primary index) may fail to
// tell the record's row apart (it holds no NOT NULL unique key) on a table
// whose rows have a version (RowVersion): a plain table. Its finds and
// saves then bring the row's version, and its record changes key on it
// where the identity's key does not name one row.
bool KeysRowsByVersion(const CTableDefinition& table);

// Rows may share the key of a non-unique index, and PostgreSQL lets a unique
// index hold NULL any number of times. When the table has a NOT NULL unique
// key (the primary key first), its columns that such an index lacks become
// server segments after the index's own: they order equal keys, so that a
// read can go on from any row in blocks. Nothing for a unique index over
// NOT NULL columns, nor for the record's identity index (`identity`: the
// record changes and RowIDs are built on its own key).
//
// A table with no such key orders equal keys by the columns of the
// record's identity (`identityColumns`), else of a unique index over
// nullable columns: rows holding other values there stay apart whatever the
// program or another one saves, and a walk goes on from a record its
// identity tells apart. Rows sharing them (NULL, or equal values) are read
// as a group (see RenewFindStatement). A row's physical place is no key:
// updates, VACUUM FULL and CLUSTER move it.
void AddTieBreakSegments(const CTableDefinition& table, CDFIndex& index, bool identity,
                         const std::vector<int32_t>& identityColumns);
