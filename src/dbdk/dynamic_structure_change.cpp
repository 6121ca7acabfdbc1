#include "dbdk/dynamic_structure_change.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "dbdk/table_metadata.h"
#include "model/driver_file.h"
#include "model/field_value_buffer.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"

namespace {

// Columns named NAME_INVB, NAME_INVC and NAME_INVD become the inverse-key
// columns of the field NAME.
struct Suffix {
    const char* text;
    int32_t kind;
};
constexpr Suffix kSuffixes[] = {{"_INVB", kInverseKeyBoth}, {"_INVC", kInverseKeyUpper}, {"_INVD", kInverseKeyDescending}};

int32_t KindOf(const char* name, std::string* base) {
    const size_t length = name ? std::strlen(name) : 0;
    if (length < 6) return -1;
    for (const Suffix& s : kSuffixes)
        if (strcasecmp(name + length - 5, s.text) == 0) {
            base->assign(name, length - 5);
            return s.kind;
        }
    return -1;
}

}  // namespace

int16_t BeginDynamicStructureChange(CDriverFile* file) {
    if (file->openedFromIntFile == 1) {
        ReportDriverError(kHostErrorServer, "Dynamic Structure change cannot be used against a table open thru INT file");
        return -1;
    }
    file->dynamicStructureChange = 1;
    if (file->lazyOpen) {
        file->dynamicChangePending = 1;
        return 0;
    }
    FreeIndexArray(file);  // built again at the end
    for (int32_t k = 1; file->fields && k <= file->numFields;) {
        std::string base;
        const int32_t kind = KindOf(file->fields[k].fieldName, &base);
        const int32_t owner = kind < 0 ? -1 : FindFieldByName(file->fields, base.c_str(), file->numFields);
        if (owner < 0 || owner == k) {
            ++k;
            continue;
        }
        // The column leaves the field array: field k is the next one now.
        const std::string column = file->fields[k].fieldName;
        if (AddInverseKeyColumn(file, nullptr, owner, column.c_str(), kind) != 0) return -1;
    }
    return 0;
}

int16_t EndDynamicStructureChange(CDriverFile* file) {
    file->dynamicStructureChange = 0;
    if (file->lazyOpen) return 0;
    for (int32_t k = 1; file->fields && k <= file->numFields; ++k)
        if (file->fields[k].dataType != kDfOverlap && file->fields[k].nativeField < 0) {
            ReportDriverError(kHostErrorServer, "Only DF_OVERLAP fields are allowed to be added");
            return -1;
        }
    // The open's own road for a changed record: indexes from the server
    // when the table has none, matched to the server's, and the table
    // definition's fields, indexes and ICF built again.
    const uint8_t pending = file->dynamicChangePending;
    file->dynamicChangePending = 1;
    file->numFieldsActual = file->numFields;
    const int32_t result = GetFileInformations(file);
    file->dynamicChangePending = pending;
    return result == 0 ? 0 : -1;
}
