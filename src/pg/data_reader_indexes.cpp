// The index half of the catalogue reader: key columns, their direction and
// case, and the DataFlex index numbers.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "model/table_definition.h"
#include "pg/data_reader.h"
#include "model/type_mapping.h"
#include "pg/pg_result.h"

namespace {

constexpr const char* kIndexes =
    "SELECT i.relname, x.indkey, x.indisunique, x.indisprimary, x.indoption, x.indexprs, t.spcname "
    "FROM pg_class i RIGHT JOIN pg_index x on i.oid = x.indexrelid "
    "LEFT OUTER JOIN pg_tablespace t on i.reltablespace = t.oid WHERE (x.indrelid = $1) order by i.relname";

enum IndexField { kName, kKeys, kUnique, kPrimary, kOptions, kExpressions, kTablespace };

// pg_index.indoption of a key column: DESC with the default NULLS FIRST.
// DESC NULLS LAST orders NULLs the ascending way and reads as ascending.
constexpr const char* kDescendingOption = "3";

// Function ids of lower(text) and upper(text).
constexpr long kLowerFunction = 870;
constexpr long kUpperFunction = 871;

std::vector<std::string> Words(const char* text) {
    std::vector<std::string> words;
    std::istringstream in(text ? text : "");
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

bool StartsWith(const std::string& text, size_t at, const char* prefix) {
    return text.compare(at, std::strlen(prefix), prefix) == 0;
}

// The number behind a field name of a node, after blanks; -1 without one.
long NumberAfter(const std::string& text, size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) return -1;
    return std::strtol(text.c_str() + at, nullptr, 10);
}

}  // namespace

std::vector<std::string> SplitIndexExpressions(const char* text) {
    std::vector<std::string> nodes;
    if (!text) return nodes;
    std::string all = text;
    size_t at = all.find('(');
    if (at == std::string::npos) return nodes;
    for (++at; at < all.size();) {
        if (all[at] != '{') {
            ++at;
            continue;
        }
        size_t start = at;
        int depth = 0;
        for (; at < all.size(); ++at) {
            char c = all[at];
            if (c == '\\') {  // the server escapes braces inside tokens
                ++at;
                continue;
            }
            if (c == '{') ++depth;
            if (c == '}' && --depth == 0) break;
        }
        if (at >= all.size()) break;  // cut short: no whole node
        nodes.push_back(all.substr(start, at - start + 1));
        ++at;
    }
    return nodes;
}

int32_t CaseFoldedAttribute(const std::string& expression) {
    if (!StartsWith(expression, 0, "{FUNCEXPR ")) return 0;
    size_t at = expression.find(":funcid ");
    if (at == std::string::npos) return 0;
    long function = NumberAfter(expression, at + std::strlen(":funcid"));
    if (function != kLowerFunction && function != kUpperFunction) return 0;
    // The one argument must be a plain column, perhaps relabelled (varchar
    // passed to the text function); lower(a || b) is not a column.
    at = expression.find(":args (");
    if (at == std::string::npos) return 0;
    at += std::strlen(":args (");
    for (;;) {
        while (at < expression.size() && std::isspace(static_cast<unsigned char>(expression[at]))) ++at;
        if (!StartsWith(expression, at, "{RELABELTYPE ")) break;
        at = expression.find(":arg ", at);
        if (at == std::string::npos) return 0;
        at += std::strlen(":arg ");
    }
    if (!StartsWith(expression, at, "{VAR ")) return 0;
    size_t end = expression.find('}', at);
    // ":varattno" and not ":varattnosyn".
    size_t number = expression.find(":varattno", at);
    while (number != std::string::npos && number + 9 < expression.size() &&
           !std::isspace(static_cast<unsigned char>(expression[number + 9])))
        number = expression.find(":varattno", number + 9);
    if (number == std::string::npos || (end != std::string::npos && number > end)) return 0;
    long attribute = NumberAfter(expression, number + std::strlen(":varattno"));
    return attribute > 0 ? static_cast<int32_t>(attribute) : 0;
}

void CDataReader::ReadIndexes(const char*, const char*, std::vector<std::unique_ptr<CServerIndexDefinition>>& indexes,
                              const char* defaultTablespace, CTableDefinition& target) {
    target.primaryKeyIndex = -1;
    std::string oid = std::to_string(target.relationOid);
    PgResultHolder holder(Query(kIndexes, {oid.c_str()}));
    PGresult* result = holder.get();
    int rows = PQntuples(result);
    indexes.reserve(indexes.size() + static_cast<size_t>(rows));
    bool recnumIndexFound = false;
    for (const auto& index : indexes)
        if (index->dfIndexNumber == 0) recnumIndexFound = true;

    for (int row = 0; row < rows; ++row) {
        auto index = std::make_unique<CServerIndexDefinition>();
        CopyFixedName(index->name, PgFieldText(result, row, kName));
        const char* tablespace = PgFieldText(result, row, kTablespace);
        CopyFixedName(index->tablespaceName, *tablespace ? tablespace : (defaultTablespace ? defaultTablespace : ""));
        index->unique = std::strcmp(PgFieldText(result, row, kUnique), "t") == 0 ? 1 : 0;
        if (std::strcmp(PgFieldText(result, row, kPrimary), "t") == 0)
            target.primaryKeyIndex = static_cast<int32_t>(indexes.size());

        std::vector<std::string> keys = Words(PgFieldText(result, row, kKeys));
        // indoption covers the key columns only; indkey goes on with the
        // INCLUDE columns, which are no part of the key.
        std::vector<std::string> options = Words(PgFieldText(result, row, kOptions));
        std::vector<std::string> expressions = SplitIndexExpressions(PgFieldText(result, row, kExpressions));
        size_t nextExpression = 0;
        size_t keyCount = std::min(keys.size(), options.size());
        bool plainFirstColumn = false;
        for (size_t k = 0; k < keyCount; ++k) {
            long attribute = std::strtol(keys[k].c_str(), nullptr, 10);
            CServerIndexColumn segment;
            if (attribute >= 1) {
                segment.column = target.FindColumnByResultIndex(static_cast<int32_t>(attribute));
                if (segment.column >= 0 && target.columns[segment.column]->typeOid == kPgCitext)
                    segment.caseInsensitive = 1;
                plainFirstColumn = segment.column == 0;
            } else {
                int32_t folded = nextExpression < expressions.size()
                                     ? CaseFoldedAttribute(expressions[nextExpression]) : 0;
                ++nextExpression;
                int32_t column = folded > 0 ? target.FindColumnByResultIndex(folded) : -1;
                segment.column = column >= 0 ? column : 0;
                segment.caseInsensitive = column >= 0 ? 1 : 0;
                plainFirstColumn = false;
            }
            segment.position = static_cast<int32_t>(index->columns.size());
            segment.descending = options[k] == kDescendingOption ? 1 : 0;
            index->columns.push_back(segment);
        }
        // Index 0 is the record-number index: its only key column is the
        // RECNUM column. An index that merely ends with RECNUM, such as
        // (name, recnum), is an ordinary DataFlex index.
        if (!recnumIndexFound && target.options.hasRecnum && index->columns.size() == 1 && plainFirstColumn) {
            index->dfIndexNumber = 0;
            recnumIndexFound = true;
        }
        indexes.push_back(std::move(index));
    }
    NumberServerIndexes(target);
}

void NumberServerIndexes(CTableDefinition& target) {
    auto& indexes = target.serverIndexes;
    bool recnumIndex = false, other = false;
    for (const auto& index : indexes) {
        if (index->dfIndexNumber == 0) recnumIndex = true;
        else other = true;
    }
    if (!other) return;
    // Numbers already given (an index list read into before) stay taken.
    int32_t next = 1;
    for (const auto& index : indexes) next = std::max(next, index->dfIndexNumber + 1);
    int32_t primary = target.primaryKeyIndex;
    if (primary >= 0 && primary < target.ServerIndexCount() && indexes[primary]->dfIndexNumber < 0) {
        // Counting from 0 in a RECNUM table whose RECNUM index is missing.
        int32_t number = target.options.hasRecnum && !recnumIndex && next == 1 ? 0 : next;
        indexes[primary]->dfIndexNumber = number;
        next = number + 1;
    }
    for (auto& index : indexes)
        if (index->dfIndexNumber < 0) index->dfIndexNumber = next++;
}
