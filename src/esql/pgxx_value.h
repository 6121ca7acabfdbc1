// One value the embedded-SQL object model exchanges with the server: a
// statement parameter, an output value or a column of a record set. It knows
// its type OID, the automation type chosen for it, and how to reach its
// bytes; a prepared statement sends those bytes (binary ones in binary
// format). Results always arrive as text.
#pragma once
#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "esql/pgxx.h"
#include "kvx/automation/automation.h"

namespace pgxx {

struct ValueBytes {
    const char* data = nullptr;
    int32_t length = 0;
    bool present = false;  // false: SQL NULL (or a column without a current row)
};

// Server type OIDs the object model treats apart.
namespace oid {
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kBpchar = 1042, kVarchar = 1043, kDate = 1082, kTimestamp = 1114,
              kTimestampTz = 1184, kNumeric = 1700, kRefcursor = 1790, kVoid = 2278;
}  // namespace oid

// The automation type a value of that OID reads as (text for any type not
// listed).
VARTYPE VarTypeOfOid(Oid typeOid);

class Value {
public:
    using Accessor = std::function<ValueBytes()>;

    static ValuePtr Make(ConnectionPtr connection, Oid typeOid) {
        return std::make_shared<Value>(std::move(connection), typeOid);
    }
    Value(ConnectionPtr connection, Oid typeOid)
        : connection_(std::move(connection)), typeOid_(typeOid), varType_(VarTypeOfOid(typeOid)) {}
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;

    ValueBytes Bytes() const { return accessor_ ? accessor_() : ValueBytes{}; }
    // Stores an owned copy of the bytes; binary bytes go out in binary
    // format. A refcursor fetches its rows at once (the cursor lives only in
    // the transaction that opened it).
    void SetText(std::string bytes, bool binary);
    void SetNull();
    // Whether a value was ever given: a routine's argument nobody set takes
    // the routine's default. A program's empty VARIANT leaves it unset.
    bool IsAssigned() const { return assigned_; }
    // A column value reads the current row of its statement's result.
    void SetAccessor(Accessor accessor) { accessor_ = std::move(accessor); }

    // The value as a VARIANT (VT_NULL for SQL NULL); out is cleared first.
    // Throws pgxx::Exception or _com_error.
    void ToVariant(VARIANT* out);
    // Stores a program's VARIANT; the value is unchanged when this throws.
    void FromVariant(const VARIANT& in);

    // The raw bytes: as stored for a binary value, unescaped for a text one.
    ValueBytes UnescapeBytea();
    // "fetch all in" the cursor this value names, on its connection.
    Result FetchCursor();
    // The rows fetched when a refcursor value was set (none otherwise).
    const Result& FetchedRows() const { return fetched_; }

    bool IsBinary() const { return binary_; }
    bool IsNull() const { return !Bytes().present; }
    Oid TypeOid() const { return typeOid_; }
    VARTYPE VarType() const { return varType_; }
    const ConnectionPtr& GetConnection() const { return connection_; }

private:
    void Store(std::string bytes, bool binary);

    Accessor accessor_;
    ConnectionPtr connection_;
    Oid typeOid_;
    VARTYPE varType_;
    bool binary_ = false;
    bool assigned_ = false;
    std::shared_ptr<std::string> stored_;  // shared with the accessor, so a moved accessor stays valid
    Result fetched_;
    std::unique_ptr<unsigned char, void (*)(void*)> unescaped_{nullptr, PQfreemem};
};

}  // namespace pgxx
