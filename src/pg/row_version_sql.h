// The row's version (RowVersion) in statements: the columns a find or a
// change reads it by, and the condition a record change keys on it with.
#pragma once
#include <cstdint>

class CBuffer;
class CDFIndex;
class CFieldValueList;
class CTableDefinition;
class RowVersion;

// After the columns of a find's select list or a change's RETURNING list.
constexpr const char* kRowVersionColumns = "ctid, xmin, pg_relation_filenode(tableoid)";

// "ctid = $k and xmin = $k+1 and pg_relation_filenode(tableoid) = $k+2",
// k = first.
void AppendRowVersionCondition(CBuffer& buffer, int32_t first);

// The condition's three parameters after the entries of `keys`, typed by
// the server (tid, xid, oid).
void AppendRowVersionParameters(CFieldValueList& keys, const RowVersion& version);

// How a record change, or a reread, names the record's row beyond the
// identity's key.
enum class RowMatch {
    kKey,              // the key: a unique index holds it at most once
    kGuard,            // the key, where exactly one row holds it
    kVersion,          // the row version found: a NULL key names no row
    kGuardOrVersion,   // the version found, or the one row holding a key
                       // that named the record's row alone when found
};

// As the primary index's keys and the table's row version stand now.
RowMatch RowMatchOf(const CTableDefinition& table, const CDFIndex& primary);
bool MatchesVersion(RowMatch match);
