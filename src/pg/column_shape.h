// The shape of a table's columns as the server holds them: an md5 of each
// column's number, name, type and modifier. Asked with the table's stamp,
// and compared inside each insert and update of a record with the shape
// asked with the stamp the record's definition holds: a column another
// program widened or retyped since (after the last stamp asked) makes the
// change reach no row, where the runtime may have cut the value to the old
// field. The server orders the comparison after the other program's ALTER
// (the statement's table lock waits for it), and the command tag tells it
// with no round trip of its own.
#pragma once
#include <string>

class CBuffer;
class CFieldValueList;
class CTableDefinition;
struct CConnectionState;

// The expression, of the table oid `relation` (SQL text).
#define KVX_COLUMN_SHAPE_HEAD                                                                                   \
    "(select pg_catalog.md5(pg_catalog.string_agg(pg_catalog.concat_ws(' ', kvx_att.attnum, kvx_att.attname, " \
    "kvx_att.atttypid, kvx_att.atttypmod), ',' order by kvx_att.attnum)) from pg_catalog.pg_attribute kvx_att " \
    "where kvx_att.attrelid = "
#define KVX_COLUMN_SHAPE_TAIL " and kvx_att.attnum > 0 and not kvx_att.attisdropped)"
#define KVX_COLUMN_SHAPE(relation) KVX_COLUMN_SHAPE_HEAD relation KVX_COLUMN_SHAPE_TAIL

// The columns' shape asked with the stamp the definition holds, on the
// connection; empty where the connection's last stamp of the table is
// another (or none was asked): then no change is held to it.
std::string HeldColumnShape(const CConnectionState& state, const CTableDefinition& table);

// "(the shape of `qualifiedName`'s columns) = $parameter".
void AppendColumnShapeGuard(CBuffer& buffer, const char* qualifiedName, int parameter);

// The shape as the guard's parameter, after the list's entries.
void AppendColumnShapeParameter(CFieldValueList& list, const std::string& shape);

// Asked after a change reached no row: whether the table's columns still
// have the shape (true also where the server could not tell).
bool ColumnShapeStill(CConnectionState& state, const char* qualifiedName, const std::string& shape);

// The text a change held to a shape the table no longer has is refused
// with; the connection forgets the table's stamp, so that its next open
// reads the table anew.
std::string RefuseChangedColumns(CConnectionState& state, const CTableDefinition& table);
