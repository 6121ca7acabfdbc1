// The column half of the catalogue reader.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "model/field_value_buffer.h"
#include "model/table_definition.h"
#include "pg/connection_state.h"
#include "pg/data_reader.h"
#include "model/type_mapping.h"
#include "pg/pg_result.h"
#include "runtime/settings.h"

namespace {

// pg_type is joined from the outside: a dropped column has no type any
// more and would otherwise vanish from the answer unnoticed. A domain is
// read as its base type (through domains over domains), with the first
// type modifier on the way and NOT NULL from any of them; the base type's
// kind tells enums and other types the driver keeps as text. The nearest
// domain default is the column's when the column has none of its own: an
// insert that leaves the column out gets it from the server, so a new
// record must too, never the type's empty value. A type named
// citext is citext, whatever it is made of. The type is named as the
// server names it (format_type of the column's own type): a domain by its own
// name, never its base type's.
// Generated columns (attgenerated, from server 12 on) are computed by the
// server: never written, and a "U_" one is a field's upper-case companion.
// An identity column (attidentity) numbers new rows as a serial one does.
// Whether the base type has a default btree ordering (its own, one of a
// type it is an implicit binary-coercible cast of, the enum or range one;
// an array's by its element's): a column kept as text is compared in its
// type where it has one, as the server's index orders it.
#define KVX_COLUMNS_QUERY(generated, identity)                                                     \
    "select a.attname, case when t.typname = 'citext' then a.atttypid else coalesce(b.oid, a.atttypid) " \
    "end, a.attlen, "                                                                              \
    "case when a.atttypmod <> -1 or b.oid is null then a.atttypmod else b.mod end, "               \
    "a.attnotnull or coalesce(b.required, false), a.atthasdef or b.deflt is not null, "            \
    "coalesce(pg_get_expr(d.adbin, d.adrelid), b.deflt), a.attnum, "                               \
    "case when t.typname = 'citext' then t.typname else bt.typname end, " generated ", bt.typtype, " \
    identity ", format_type(a.atttypid, a.atttypmod), "                                            \
    "exists (select 1 from pg_type e JOIN pg_opclass oc ON oc.opcdefault and oc.opcmethod = "      \
    "(select m.oid from pg_am m where m.amname = 'btree') where e.oid = case when "                \
    "bt.typcategory = 'A' and bt.typelem <> 0 then bt.typelem else bt.oid end and "                \
    "(oc.opcintype = e.oid or oc.opcintype in (select c.casttarget from pg_cast c where "           \
    "c.castsource = e.oid and c.castmethod = 'b' and c.castcontext = 'i') or oc.opcintype in "     \
    "(select p.oid from pg_type p where p.typname = case e.typtype when 'e' then 'anyenum' "        \
    "when 'r' then 'anyrange' when 'm' then 'anymultirange' end))), b.oid is not null "           \
    "from pg_attribute AS a "                                                                      \
    "LEFT OUTER JOIN pg_attrdef AS d ON d.adrelid = a.attrelid and a.attnum = d.adnum "            \
    "LEFT OUTER JOIN pg_type t ON t.oid = a.atttypid "                                             \
    "LEFT JOIN LATERAL (WITH RECURSIVE base(oid, mod, required, deflt, depth) AS ("                \
    "select t.typbasetype, t.typtypmod, t.typnotnull, t.typdefault, 1 where t.typtype = 'd' "      \
    "union all select p.typbasetype, case when base.mod <> -1 then base.mod else p.typtypmod end, " \
    "base.required or p.typnotnull, coalesce(base.deflt, p.typdefault), base.depth + 1 "           \
    "from base JOIN pg_type p ON p.oid = base.oid where p.typtype = 'd') "                         \
    "select oid, mod, required, deflt from base order by depth desc limit 1) b ON true "           \
    "LEFT OUTER JOIN pg_type bt ON bt.oid = coalesce(b.oid, a.atttypid) "                          \
    "WHERE a.attrelid = $1 and a.attnum > 0 order by a.attnum"
constexpr const char* kColumns = KVX_COLUMNS_QUERY("a.attgenerated", "a.attidentity");
constexpr const char* kColumnsBefore12 = KVX_COLUMNS_QUERY("''", "''");
#undef KVX_COLUMNS_QUERY
constexpr int kGeneratedColumnsVersion = 120000;

enum ColumnField {
    kName, kTypeOid, kLength, kTypeModifier, kNotNull, kHasDefault, kDefault, kNumber, kTypeName, kGenerated,
    kTypeKind, kIdentity, kFormattedType, kOrdered, kDomain
};

constexpr uint32_t kUnboundedLength = 16384;

// The longest server texts of the fixed-size types kept as text: the field
// holds every value whole.
constexpr uint32_t kEnumLabelLength = 63;     // NAMEDATALEN - 1
constexpr uint32_t kTimeLength = 15;          // 23:59:59.999999
constexpr uint32_t kTimeTzLength = 24;        // 23:59:59.999999+15:59:59
constexpr uint32_t kMacaddrLength = 17;       // 08:00:2b:01:02:03
constexpr uint32_t kMacaddr8Length = 23;
constexpr uint32_t kInetLength = 49;          // ffff:...:ffff:255.255.255.255/128
constexpr uint32_t kIntervalLength = 100;     // the longest, in every IntervalStyle
constexpr uint32_t kPointLength = 51;         // (x,y), each a float8 text of 24

// The field length of a type the driver keeps as text: what its longest
// text needs where that is known, else as long as a field may be.
uint32_t ServerTextLength(uint32_t oid, char kind) {
    if (kind == 'e') return kEnumLabelLength;
    switch (oid) {
    case 650: case 869: return kInetLength;  // cidr, inet
    case 774: return kMacaddr8Length;
    case 1186: return kIntervalLength;
    case 600: return kPointLength;
    default: return kUnboundedLength;
    }
}

void SetLengthAndScale(CColumnDefinition& column, const char* length, const char* modifierText) {
    long modifier = std::strtol(modifierText, nullptr, 10);
    uint32_t oid = column.typeOid;
    column.scale = 0;
    switch (oid) {
    case kPgCitext: column.length = kUnboundedLength; return;
    case 19: case 24: column.length = 64; return;   // name, regproc
    case 20: column.length = 20; return;            // int8
    case 21: column.length = 6; return;             // int2
    case 23: column.length = 11; return;            // int4
    case 26: column.length = kUnboundedLength; return;  // oid
    case 700: column.length = 12; column.scale = 6; return;
    case 701: column.length = 24; column.scale = 12; return;
    case 790: column.length = 30; column.scale = 2; return;  // money
    case 1114: case 1184: {                         // timestamp, timestamptz
        long precision = modifier == -1 ? 3 : modifier;
        column.length = static_cast<uint32_t>(precision + 20);
        column.scale = static_cast<uint32_t>(precision);
        return;
    }
    case 1700:                                      // numeric
        if (modifier <= 0) {
            column.length = 22;
            column.scale = 8;
        } else {
            long m = modifier - 4;
            column.length = static_cast<uint32_t>((m >> 16) & 65535);
            column.scale = static_cast<uint32_t>(m & 65535);
        }
        return;
    case 2950: column.length = 40; return;          // uuid
    case kPgTime: column.length = kTimeLength; return;
    case kPgTimeTz: column.length = kTimeTzLength; return;
    case kPgMacaddr: column.length = kMacaddrLength; return;
    default: break;
    }
    if (std::strcmp(length, "-1") != 0)
        column.length = static_cast<uint32_t>(std::strtoul(length, nullptr, 10));
    else if (std::strcmp(modifierText, "-1") != 0)
        column.length = static_cast<uint32_t>(modifier);
    else
        column.length = kUnboundedLength;
    if (oid == 1043 || oid == 1042) {  // varchar, bpchar: the modifier carries 4 bytes of header
        if (modifier != -1) column.length = modifier <= 4 ? kUnboundedLength : static_cast<uint32_t>(modifier - 4);
        if (oid == 1042) column.typeOid = 18;
    }
}

}  // namespace

void CDataReader::ReadColumns(std::vector<std::unique_ptr<CColumnDefinition>>& columns, CTableDefinition& target) {
    target.hasDroppedColumns = 0;
    std::string oid = std::to_string(target.relationOid);
    bool generated = m_State && m_State->connection && PQserverVersion(m_State->connection) >= kGeneratedColumnsVersion;
    PgResultHolder holder(Query(generated ? kColumns : kColumnsBefore12, {oid.c_str()}));
    PGresult* result = holder.get();
    int rows = PQntuples(result);
    columns.clear();
    columns.reserve(static_cast<size_t>(rows));
    target.sequenceColumn = -1;
    target.options.hasRecnum = 0;
    for (int row = 0; row < rows; ++row) {
        const char* name = PgFieldText(result, row, kName);
        if (std::strstr(name, ".pg.dropped.")) {
            target.hasDroppedColumns = 1;
            continue;
        }
        auto column = std::make_unique<CColumnDefinition>();
        std::strncpy(column->name, name, sizeof(column->name) - 1);
        int32_t position = static_cast<int32_t>(columns.size());

        // A generated column's expression is in pg_attrdef too; it is no default.
        const bool computed = PgFieldText(result, row, kGenerated)[0] == 's';
        if (PgFieldText(result, row, kIdentity)[0] != '\0') {
            // Its sequence is the server's own: no default text names it.
            column->hasDefault = 1;
            column->hasSequenceDefault = 1;
            if (!(target.options.hasRecnum && target.sequenceColumn == 0)) target.sequenceColumn = position;
        } else if (!computed && std::strcmp(PgFieldText(result, row, kHasDefault), "t") == 0) {
            std::string expression = PgFieldText(result, row, kDefault);
            if (!expression.empty()) {
                size_t cast = expression.find("::");
                if (cast != std::string::npos) expression.resize(cast);
                if (expression.size() > sizeof(column->defaultText) - 1)
                    expression.resize(sizeof(column->defaultText) - 1);
                std::memcpy(column->defaultText, expression.c_str(), expression.size() + 1);
                column->hasDefault = 1;
                if (expression.find("nextval") != std::string::npos) {
                    column->hasSequenceDefault = 1;
                    // The record-number column keeps its sequence whatever
                    // else draws from one: RECNUM values come from it.
                    if (!(target.options.hasRecnum && target.sequenceColumn == 0)) target.sequenceColumn = position;
                }
            }
        }

        uint32_t typeOid = static_cast<uint32_t>(std::strtoul(PgFieldText(result, row, kTypeOid), nullptr, 10));
        bool serverText = false;
        if (std::strcmp(PgFieldText(result, row, kTypeName), "citext") == 0) {
            g_DriverSettings.m_CitextOid = static_cast<int32_t>(typeOid);
            typeOid = kPgCitext;
        } else if (MapPgTypeToDataFlex(typeOid) == kDfUnset) {
            serverText = true;
        }
        column->typeOid = typeOid;
        column->nullable = std::strcmp(PgFieldText(result, row, kNotNull), "f") == 0 ? 1 : 0;
        column->isComputed = computed ? 1 : 0;
        if (serverText) {
            column->typeOid = kPgServerText;
            // A type without an ordering (json, point, ...) is compared
            // by its text, the only order it has.
            if (std::strcmp(PgFieldText(result, row, kOrdered), "t") == 0) column->serverTypeOid = typeOid;
            column->length = ServerTextLength(typeOid, PgFieldText(result, row, kTypeKind)[0]);
            column->scale = 0;
        } else {
            SetLengthAndScale(*column, PgFieldText(result, row, kLength), PgFieldText(result, row, kTypeModifier));
        }
        // A domain is named as the server names it, whatever its base type.
        const bool domain = std::strcmp(PgFieldText(result, row, kDomain), "t") == 0;
        if (serverText || domain || typeOid == kPgTime || typeOid == kPgTimeTz || typeOid == kPgMacaddr)
            std::strncpy(column->typeName, PgFieldText(result, row, kFormattedType), sizeof(column->typeName) - 1);
        column->resultIndex = static_cast<int32_t>(std::strtol(PgFieldText(result, row, kNumber), nullptr, 10));
        if (position == 0 && strcasecmp(column->name, "RECNUM") == 0) target.options.hasRecnum = 1;
        columns.push_back(std::move(column));
    }
}
