// What a program sees of a table through the entry points in this process:
// its ".int" on the test server, a field read as the runtime reads it, and
// a find answered by a field of the record found or by its error.
#pragma once
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kvx/driver_entries.h"
#include "lib/runtime.h"

namespace kvx_test {

// The ".int" of a table in a schema of the server: fields in column order,
// the indexes as lists of field numbers.
inline void WriteIntFile(const std::filesystem::path& path, const std::string& host, const std::string& database,
                         const std::string& schema, const std::string& table, int32_t fields,
                         const std::vector<std::vector<int32_t>>& indexes) {
    std::ofstream out(path);
    out << "DRIVER_NAME KVX_PG\nSERVER_NAME " << host << "\nDB_NAME " << database << "\nSCHEMA_NAME " << schema
        << "\nPG_NAMESPACE " << schema << "\nTABLE_NAME " << table << "\nNUMBER_DF_FIELDS " << fields << "\n";
    for (int32_t k = 1; k <= fields; ++k) out << "FIELD_NUMBER " << k << "\n";
    for (size_t i = 0; i < indexes.size(); ++i) {
        out << "INDEX_NUMBER " << i + 1 << "\nINDEX_NUMBER_SEGMENTS " << indexes[i].size() << "\n";
        for (int32_t field : indexes[i]) out << "INDEX_SEGMENT_FIELD " << field << "\n";
    }
}

// Field k through DBDK_FieldGetString, trailing blanks cut.
inline std::string ReadField(int32_t handle, int32_t k) {
    std::string buffer(4097, '\0');
    const int32_t n = DBDK_FieldGetString(handle, k, buffer.data(), 0, 4096);
    buffer.resize(static_cast<size_t>(std::max(n, 0)));
    while (!buffer.empty() && buffer.back() == ' ') buffer.pop_back();
    return buffer;
}

// DBDK_RecordFind: field k of the record found, or "error N".
inline std::string FindAndRead(kvxhost::Runtime& runtime, int32_t handle, int32_t index, int32_t findType,
                               int32_t k) {
    runtime.ClearError();
    DBDK_RecordFind(handle, index, findType);
    const uint16_t error = runtime.LastError();
    return error ? "error " + std::to_string(error) : ReadField(handle, k);
}

}  // namespace kvx_test
