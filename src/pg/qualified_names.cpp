#include "pg/qualified_names.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "model/table_definition.h"
#include "runtime/errors.h"
#include "runtime/sql_text.h"

void WriteQualifiedName(char* out, size_t size, const char* schema, const char* table, bool withSchema) {
    std::string name = withSchema ? QuoteSqlIdentifier(schema ? schema : "") + "." + QuoteSqlIdentifier(table ? table : "")
                                : QuoteSqlIdentifier(table ? table : "");
    if (name.size() >= size) name.clear();
    std::memcpy(out, name.c_str(), name.size() + 1);
}

namespace {

// Cuts name to at most bytes, never inside a UTF-8 character: the server
// refuses a broken one.
void CutOnCharacter(std::string& name, size_t bytes) {
    if (name.size() <= bytes) return;
    size_t cut = bytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
}

// The sequence name made from a base name: cut to 58 bytes, then "_dfseq"
// ("_DFSEQ" when the table name has an upper-case letter), quoted and
// qualified with the table's schema. A 58-byte base makes 64 bytes, which
// the server cuts to 63 wherever the name is read (CREATE, DROP, regclass):
// the name is cut here the same way, so that it is the name the server
// actually holds and reads the same in a statement and as a value.
std::string QualifiedSequenceName(const CTableDefinition& table, std::string name) {
    bool upper = false;
    for (const char* p = table.tableName; *p; ++p)
        if (std::tolower(static_cast<unsigned char>(*p)) != static_cast<unsigned char>(*p)) upper = true;
    CutOnCharacter(name, 58);
    name += upper ? "_DFSEQ" : "_dfseq";
    CutOnCharacter(name, kServerNameBytes);
    return QuoteSqlIdentifier(table.schemaName) + "." + QuoteSqlIdentifier(name);
}

}  // namespace

std::string RecnumSequenceName(CTableDefinition& table) {
    if (!table.loaded) throw CDBMSException(3, 34, nullptr);
    if (table.columns.empty()) throw CDBMSException(3, 35, nullptr);
    // Named after the column that draws from it, as currval and setval name
    // it, so that every statement reaches the same sequence whatever the
    // select list did to the columns' result places.
    std::string result = ColumnSequenceName(table, table.sequenceColumn >= 0 ? table.sequenceColumn : 0);
    if (result.size() >= sizeof(table.sequenceName)) result.clear();
    std::memcpy(table.sequenceName, result.c_str(), result.size() + 1);
    return result;
}

std::string ColumnSequenceName(const CTableDefinition& table, int32_t column) {
    const char* columnName = table.GetColumnName(column);
    std::string name = table.tableName;
    if (strcasecmp(columnName, "RECNUM") != 0) {
        name += "_";
        name += columnName;
    }
    return QualifiedSequenceName(table, std::move(name));
}
