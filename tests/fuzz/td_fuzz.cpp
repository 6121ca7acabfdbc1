// Fuzz target of the ".td" reader: any bytes as a file. The reader refuses
// them with 56 or 57, or gives a definition that the writer writes and
// that reads back into the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "model/table_definition.h"
#include "model/td_file.h"
#include "runtime/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CTableDefinition table;
    CTDFile reader;
    try {
        reader.ReadEntry(data, size, 0, table);
    } catch (const CDBMSException& error) {
        if (error.kind != 3 || (error.code != 56 && error.code != 57)) std::abort();
        return 0;
    }
    // What was read is written (an exception here escapes and is reported).
    std::vector<uint8_t> once = reader.WriteEntry(table);
    CTableDefinition again;
    CTDFile second;
    second.ReadEntry(once.data(), once.size(), 0, again);
    if (second.WriteEntry(again) != once) std::abort();
    return 0;
}
