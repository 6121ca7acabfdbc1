// Rows a new table takes inside the transaction that creates it, between
// its columns and its indexes: the conversion of a data file fills its
// table so, so that a conversion that fails or is killed midway leaves no
// table, no rows and no ".int" behind, and can simply run again.
#pragma once
#include <cstdint>
#include <functional>

// Held by the caller of the End of the new table edit for that End alone
// (another End meanwhile, one a progress callback makes, is not its). The
// End opens the table it has made (not yet committed) under handle, which
// must be free, and hands it to fill; a false from fill (its error raised)
// rolls the whole table back.
class NewTableRowsHeld {
public:
    using Fill = std::function<bool(int32_t handle)>;
    NewTableRowsHeld(int32_t edit, int32_t handle, Fill fill);
    ~NewTableRowsHeld();
    NewTableRowsHeld(const NewTableRowsHeld&) = delete;
    NewTableRowsHeld& operator=(const NewTableRowsHeld&) = delete;

    int32_t Edit() const { return edit_; }
    int32_t Handle() const { return handle_; }
    bool Run() const { return fill_(handle_); }

private:
    int32_t edit_;
    int32_t handle_;
    Fill fill_;
    const NewTableRowsHeld* outer_;
};

// The rows the End under way is to fill its new table with; none when no
// caller asked for any.
const NewTableRowsHeld* HeldNewTableRows();
