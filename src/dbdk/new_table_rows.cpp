#include "dbdk/new_table_rows.h"

#include <utility>

namespace {

// Entry points run one at a time (the entry lock), so one holder is enough.
const NewTableRowsHeld* g_Held = nullptr;

}  // namespace

NewTableRowsHeld::NewTableRowsHeld(int32_t edit, int32_t handle, Fill fill)
    : edit_(edit), handle_(handle), fill_(std::move(fill)), outer_(g_Held) {
    g_Held = this;
}

NewTableRowsHeld::~NewTableRowsHeld() { g_Held = outer_; }

const NewTableRowsHeld* HeldNewTableRows() { return g_Held; }
