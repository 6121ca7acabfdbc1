/*
 * Builds a parameter list from the texts in order, each entry carrying its zero-based index, the
 * shared type and a "$n" placeholder.
 */
#include "pg/text_parameters.h"

#include <cstdio>

CFieldValueList TextParameters(std::initializer_list<std::string> texts, uint32_t typeOid) {
    CFieldValueList list;
    int32_t place = 0;
    for (const std::string& text : texts) {
        CFieldValueBuffer entry;
        entry.parameterIndex = place++;
        entry.parameterMode = kParamColumnValue;
        entry.typeOid = typeOid;
        // place was already incremented, so the first text gets index 0 but placeholder "$1".
        std::snprintf(entry.placeholder, sizeof entry.placeholder, "$%d", place);
        entry.SetBytes(text.data(), static_cast<uint32_t>(text.size()));
        list.AppendFieldValue(std::move(entry));
    }
    return list;
}
