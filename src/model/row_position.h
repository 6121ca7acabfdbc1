// The server's physical place of the record's row (its ctid). On a table
// with no NOT NULL unique key it is the only thing that tells rows with
// equal keys apart, so such a table's indexes order equal keys by it.
//
// A save moves the row to a new place. A walk going on from the saved row
// must neither come back to rows it has passed nor loop: going up it reads
// on from the highest place the record's row has held since it was found,
// going down from the lowest, and by a query of its own: the rows a block
// read before the save are no longer in order with it. An EQ or a GE/LE
// from the record takes the row's place now. Rows of the same key between
// the old and the new place are then passed over (the README says so).
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>

// The segment column of the row's place: not one of the table's columns.
constexpr int32_t kRowPositionColumn = -2;

class RowPosition {
public:
    // A row was found or written there: every place is that one.
    void Take(const char* text, size_t length) {
        current_.assign(text ? text : "", text ? length : 0);
        low_ = high_ = current_;
    }
    // The record's own row moved there (a save): the walk's bounds widen.
    void Move(const char* text, size_t length) {
        if (current_.empty()) return Take(text, length);
        current_.assign(text ? text : "", text ? length : 0);
        if (Before(current_, low_)) low_ = current_;
        if (Before(high_, current_)) high_ = current_;
    }
    void Forget() { current_.clear(), low_.clear(), high_.clear(); }
    bool Held() const { return !current_.empty(); }
    // A save moved the row since it was read: rows read with it before the
    // save (a block of a walk) may now lie on either side of it.
    bool Moved() const { return low_ != high_; }

    const std::string& Current() const { return current_; }
    const std::string& Low() const { return low_; }
    const std::string& High() const { return high_; }

    // "(block,offset)" as the server writes a tid, compared as it does.
    static bool Before(const std::string& a, const std::string& b) {
        uint64_t ab = 0, ao = 0, bb = 0, bo = 0;
        Parse(a, &ab, &ao);
        Parse(b, &bb, &bo);
        return ab != bb ? ab < bb : ao < bo;
    }

private:
    static void Parse(const std::string& text, uint64_t* block, uint64_t* offset) {
        const char* p = text.c_str();
        if (*p == '(') ++p;
        char* end = nullptr;
        *block = std::strtoull(p, &end, 10);
        *offset = end && *end == ',' ? std::strtoull(end + 1, nullptr, 10) : 0;
    }

    std::string current_, low_, high_;
};
