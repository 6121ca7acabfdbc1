#include "pg/qualified_names.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "model/table_definition.h"
#include "runtime/errors.h"

std::string QuotedIdentifier(const char* name) {
    std::string quoted = "\"";
    for (const char* p = name ? name : ""; *p; ++p) {
        if (*p == '"') quoted += '"';
        quoted += *p;
    }
    quoted += '"';
    return quoted;
}

void WriteQualifiedName(char* out, size_t size, const char* schema, const char* table, bool withSchema) {
    std::string name = withSchema ? QuotedIdentifier(schema) + "." + QuotedIdentifier(table) : QuotedIdentifier(table);
    if (name.size() >= size) name.clear();
    std::memcpy(out, name.c_str(), name.size() + 1);
}

namespace {

// The sequence name made from a base name: cut to 58 characters, then
// "_dfseq" ("_DFSEQ" when the table name has an upper-case letter), quoted
// and qualified with the table's schema.
std::string QualifiedSequenceName(const CTableDefinition& table, std::string name) {
    bool upper = false;
    for (const char* p = table.tableName; *p; ++p)
        if (std::tolower(static_cast<unsigned char>(*p)) != static_cast<unsigned char>(*p)) upper = true;
    if (name.size() > 58) {
        // Never split a UTF-8 character: the server refuses a broken one.
        size_t cut = 58;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    name += upper ? "_DFSEQ" : "_dfseq";
    return QuotedIdentifier(table.schemaName) + "." + QuotedIdentifier(name.c_str());
}

}  // namespace

std::string RecnumSequenceName(CTableDefinition& table) {
    if (!table.loaded) throw CDBMSException(3, 34, nullptr);
    if (table.columns.empty()) throw CDBMSException(3, 35, nullptr);
    const CColumnDefinition& first = *table.columns[0];
    std::string name = table.tableName;
    if (!(table.options.hasRecnum && first.resultIndex <= 0)) {
        name += "_";
        name += first.name;
    }
    std::string result = QualifiedSequenceName(table, std::move(name));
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
