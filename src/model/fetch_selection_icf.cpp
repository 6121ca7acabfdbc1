// Switching a table's column-fetch cache on and off: a program that leaves
// fields out of fetching decides the columns itself, so the cache must not
// choose them meanwhile.
#include <string>

#include "model/fetch_selection.h"
#include "model/icf.h"
#include "model/table_definition.h"
#include "runtime/trace.h"

namespace {

void TraceSwitch(const char* prefix, const CTableDefinition& table) {
    if (!IsTraceLevel(0) || !TraceIcf) return;
    TraceLine(0, prefix, std::to_string(table.options.fileHandle).c_str());
}

}  // namespace

void EnableTableIcf(CTableDefinition* table) {
    if (!table) return;
    // A table without a cache object has a fresh one's state: on.
    if (!table->icf || table->icf->enabled) return;
    table->icf->enabled = 1;
    TraceSwitch("ICF --> Enabled - FileHandle: ", *table);
    table->icf->Reset();
}

void DisableTableIcf(CTableDefinition* table) {
    if (!table) return;
    ICF& icf = TableIcf(*table);
    if (icf.enabled) {
        icf.enabled = 0;
        TraceSwitch("ICF --> Disabled - FileHandle: ", *table);
    }
    table->selectList.Reset();
    table->selectionChanged = 1;
    table->icfSelectList = 0;
}
