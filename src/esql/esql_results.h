// Result sets, columns and parameters of the embedded-SQL object model. A
// record set keeps no row state of its own: it moves through the row state
// of its statement, so it sees that statement's latest result.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "esql/pgxx.h"
#include "esql/pgxx_value.h"
#include "kvx/automation/automation.h"

class CESqlInterface;

namespace pgxx {

// One result column: its description from the result and its value, which
// reads the statement's current row.
struct Column {
    const char* name = nullptr;  // UTF-8, owned by the result
    int32_t nameLength = 0;
    Oid typeOid = 0;
    int32_t size = 0;  // -1 for variable-length types
    int32_t precision = 0;
    int32_t scale = 0;
    ValuePtr value;
    Value::Accessor rowAccessor;

    ValueBytes GetValue() const { return rowAccessor(); }
};
using ColumnPtr = std::shared_ptr<Column>;

// Precision and scale from a column's type modifier.
void PrecisionAndScale(Oid typeOid, int32_t modifier, int32_t& precision, int32_t& scale);

// The columns of the statement's latest result; also resets the statement's
// row state to before the first row and sets its row count (the affected
// rows of a command without columns).
std::vector<ColumnPtr> LoadResultColumns(const PreparedStatementPtr& statement);

}  // namespace pgxx

class CESqlColumn {
public:
    virtual ~CESqlColumn() = default;
    const std::u16string& Name() const { return m_Name; }
    int32_t Type() const { return m_Type; }
    int32_t Precision() const { return m_Precision; }
    int32_t Scale() const { return m_Scale; }
    int32_t DefinedSize() const { return m_DefinedSize; }
    virtual int32_t ActualSize() const = 0;

protected:
    std::u16string m_Name;
    int32_t m_Type = 0;
    int32_t m_Precision = 0;
    int32_t m_Scale = 0;
    int32_t m_DefinedSize = 0;
};

class CESqlPgColumn : public CESqlColumn {
public:
    explicit CESqlPgColumn(pgxx::ColumnPtr column);
    int32_t ActualSize() const override { return 0; }
    const pgxx::ColumnPtr& Column() const { return column_; }

private:
    pgxx::ColumnPtr column_;
};
using CESqlPgColumnPtr = std::shared_ptr<CESqlPgColumn>;

class CESqlPgRecordSet {
public:
    CESqlPgRecordSet(pgxx::PreparedStatementPtr statement, std::vector<CESqlPgColumnPtr> columns)
        : statement_(std::move(statement)), columns_(std::move(columns)) {}
    virtual ~CESqlPgRecordSet() = default;

    void Close() { statement_.reset(); }
    bool IsClosed() const { return !statement_; }
    // The moves answer whether the record set is after the last row.
    bool MoveFirst();
    bool MoveLast();
    void MovePrevious();
    void MoveNext();
    bool IsEOF() const { return Open().afterLast; }
    bool IsBOF() const { return Open().beforeFirst; }
    int32_t GetRowCount() const { return Open().rowCount; }
    int32_t GetFieldCount() const;
    const CESqlPgColumnPtr& GetColumn(int32_t index) const;
    // 0-based index of the first column of that name (ASCII letters in either
    // case), -1 when none or when name is null.
    int32_t FindColumn(const OLECHAR* name) const;
    void GetFieldValue(int32_t index, VARIANT* out) const;

private:
    pgxx::PreparedStatement& Open() const;

    pgxx::PreparedStatementPtr statement_;
    std::vector<CESqlPgColumnPtr> columns_;
};
using CESqlPgRecordSetPtr = std::shared_ptr<CESqlPgRecordSet>;

// The record set over the statement's latest result, or none for a result
// without columns (its row count is still set).
CESqlPgRecordSetPtr MakeRecordSet(const pgxx::PreparedStatementPtr& statement);

class CESqlParameter {
public:
    virtual ~CESqlParameter() = default;
    const std::u16string& Name() const { return m_Name; }
    int32_t Position() const { return m_Position; }
    ESQL_PARAMETER_TYPE Type() const { return m_Type; }
    void SetType(ESQL_PARAMETER_TYPE type) { m_Type = type; }
    virtual void GetValue(VARIANT* out) = 0;
    virtual void SetValue(const VARIANT& in) = 0;

protected:
    std::u16string m_Name;
    int32_t m_Position = 0;
    ESQL_PARAMETER_TYPE m_Type = ESQL_PARAMETER_TYPE_IN;
};

// Makes the automation object a program receives for a record set (the
// automation layer registers it); none registered: E_NOTIMPL.
using RecordSetObjectFactory = HRESULT (*)(std::shared_ptr<CESqlInterface> root, CESqlPgRecordSetPtr recordSet,
                                           IDispatch** out);
void SetRecordSetObjectFactory(RecordSetObjectFactory factory);

class CESqlPgParameter : public CESqlParameter {
public:
    CESqlPgParameter(std::shared_ptr<CESqlInterface> root, pgxx::ValuePtr value, int32_t position);

    // A non-empty UTF-8 name replaces "$<position>".
    void SetName(const std::string& utf8);
    void GetValue(VARIANT* out) override;
    void SetValue(const VARIANT& in) override;

    // A new record set over the rows of a refcursor value; none for SQL NULL.
    CESqlPgRecordSetPtr CursorRecordSet();
    const pgxx::ValuePtr& Value() const { return value_; }

private:
    std::shared_ptr<CESqlInterface> root_;
    pgxx::ValuePtr value_;
};
using CESqlPgParameterPtr = std::shared_ptr<CESqlPgParameter>;
