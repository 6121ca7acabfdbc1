// One value the embedded-SQL object model exchanges with the server: a
// statement parameter, an output value or a column of a record set. It knows
// its type OID and how to reach its bytes; a prepared statement sends those
// bytes (binary ones in binary format).
#pragma once
#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "esql/pgxx.h"

namespace pgxx {

struct ValueBytes {
    const char* data = nullptr;
    int32_t length = 0;
    bool present = false;  // false: SQL NULL (or a column without a current row)
};

class Value {
public:
    using Accessor = std::function<ValueBytes()>;

    static ValuePtr Make(ConnectionPtr connection, Oid typeOid) {
        return std::make_shared<Value>(std::move(connection), typeOid);
    }
    Value(ConnectionPtr connection, Oid typeOid) : connection_(std::move(connection)), typeOid_(typeOid) {}
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;

    ValueBytes Bytes() const { return accessor_ ? accessor_() : ValueBytes{}; }
    // Stores an owned copy of the bytes; binary bytes go out in binary format.
    void SetText(std::string bytes, bool binary) {
        stored_ = std::move(bytes);
        binary_ = binary;
        accessor_ = [this] { return ValueBytes{stored_.data(), static_cast<int32_t>(stored_.size()), true}; };
    }
    void SetNull() {
        binary_ = false;
        accessor_ = nullptr;
    }
    // A column value reads the current row of its statement's result.
    void SetAccessor(Accessor accessor) { accessor_ = std::move(accessor); }

    bool IsBinary() const { return binary_; }
    Oid TypeOid() const { return typeOid_; }
    const ConnectionPtr& GetConnection() const { return connection_; }

private:
    Accessor accessor_;
    ConnectionPtr connection_;
    Oid typeOid_;
    bool binary_ = false;
    std::string stored_;
};

}  // namespace pgxx
