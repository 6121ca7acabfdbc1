// The key columns of a record as its last save left them on the server: the
// save's own statement returns them, so that a find from the saved record
// keys on what the row holds (NULL, '' or blanks, the lowest date) and never
// on what an empty field may have become.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class SavedKeyRow {
public:
    // The columns the save returns, in the order of its RETURNING list.
    void SetColumns(std::vector<int32_t> columns) {
        columns_ = std::move(columns);
        Forget();
    }
    const std::vector<int32_t>& Columns() const { return columns_; }

    // The returned row: value i of column i of Columns(), null for SQL NULL.
    void Take(size_t i, const char* value, uint32_t length) {
        if (values_.size() != columns_.size()) values_.assign(columns_.size(), Value());
        if (i >= values_.size()) return;
        values_[i].isNull = value == nullptr;
        values_[i].text.assign(value ? value : "", value ? length : 0);
    }
    void Hold() { held_ = values_.size() == columns_.size() && !columns_.empty(); }
    // The values are the record's row as the last change of it left it.
    bool Held() const { return held_; }
    // The record changed another way (a find, a clear, a save that returned
    // nothing): the values are no longer its row's.
    void Forget() {
        held_ = false;
        values_.clear();
    }

    struct Value {
        bool isNull = true;
        std::string text;
    };
    // The column's value as the save left it, or null when the last save
    // did not return it.
    const Value* Find(int32_t column) const {
        if (!held_) return nullptr;
        for (size_t i = 0; i < columns_.size(); ++i)
            if (columns_[i] == column) return &values_[i];
        return nullptr;
    }

private:
    std::vector<int32_t> columns_;
    std::vector<Value> values_;
    bool held_ = false;
};
