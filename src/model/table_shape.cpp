#include "model/table_shape.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "model/column_definition.h"
#include "model/server_index.h"
#include "model/table_definition.h"

namespace {

// FNV-1a: the same text gives the same value in every process.
std::string Hashed(const std::string& text) {
    uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
    return out;
}

}  // namespace

std::string TableShape(const CTableDefinition& table) {
    std::string text;
    // Each part ends with a byte no name holds, so that parts never run
    // into one another.
    const auto part = [&](const std::string& value) {
        text += value;
        text += '\x1f';
    };
    for (const auto& column : table.columns) {
        part(column->name);
        part(std::to_string(column->typeOid) + "," + std::to_string(column->length) + "," +
             std::to_string(column->scale) + "," + std::to_string(column->nullable) + "," +
             std::to_string(column->isComputed) + "," + column->typeName);
    }
    text += '\x1e';
    // The reader lists indexes in no order of their own: by name here.
    std::vector<std::string> indexes;
    for (const auto& index : table.serverIndexes) {
        std::string entry = std::string(index->name) + '\x1f' + std::to_string(index->unique);
        for (const CServerIndexColumn& key : index->columns) {
            const int32_t at = key.column;
            entry += '\x1f';
            entry += at >= 0 && at < static_cast<int32_t>(table.columns.size()) ? table.columns[at]->name : "?";
            entry += "," + std::to_string(key.descending) + "," + std::to_string(key.caseInsensitive);
        }
        indexes.push_back(entry);
    }
    std::sort(indexes.begin(), indexes.end());
    for (const std::string& entry : indexes) part(entry);
    return Hashed(text);
}
