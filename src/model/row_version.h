// The version of the record's row as the server last gave it: its place
// (ctid), the transaction that wrote it (xmin) and the file the table's
// rows live in. Where the record's identity does not tell its row apart
// (NULL in a unique index over nullable columns, a key other rows share)
// a change keys on it too, so that it reaches exactly the row found.
//
// No part of it alone is a key: an update moves a row to another place,
// a plain VACUUM lets another row take the place it left, and VACUUM FULL
// or CLUSTER write every row into a new file, where rows one statement
// wrote (one xmin) may take each other's places. A place of one file is
// never given to another row of the same transaction, so the three
// together name one row version: a row another program changed since, or
// a table rewritten since, is no longer found, and the change is refused.
#pragma once
#include <string>

class RowVersion {
public:
    void Take(std::string place, std::string writer, std::string file) {
        place_ = std::move(place);
        writer_ = std::move(writer);
        file_ = std::move(file);
    }
    void Forget() { place_.clear(), writer_.clear(), file_.clear(); }
    bool Held() const { return !place_.empty() && !writer_.empty() && !file_.empty(); }

    const std::string& Place() const { return place_; }
    const std::string& Writer() const { return writer_; }
    const std::string& File() const { return file_; }

    bool operator==(const RowVersion&) const = default;

private:
    std::string place_, writer_, file_;
};
