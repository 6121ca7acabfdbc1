/*
 * Turns a prepared statement's latest libpq result into column descriptions and record sets, and
 * wraps statement parameters for the automation layer. LoadResultColumns reads the result's
 * fields, resets the statement's row state and gives each column a value that reads the current
 * row through an accessor; MakeRecordSet wraps those columns as CESqlPgColumn objects. The record
 * set's moves change only the statement's currentRow, beforeFirst and afterLast, which every
 * accessor reads, so moving and reading share that one state. Parameters convert VARIANTs to and
 * from their pgxx values, and a refcursor parameter becomes a fresh record set handed to the
 * registered factory.
 */
#include "esql/esql_results.h"

#include <algorithm>
#include <cstdlib>

namespace pgxx {

// The modifier is offset by 4: varchar(10) arrives as 14, giving precision 10; numeric(12,3)
// arrives as ((12 << 16) | 3) + 4, giving precision 12 and scale 3. Other types keep a modifier of
// 1 or more as precision, and -1 gives 0.
void PrecisionAndScale(Oid typeOid, int32_t modifier, int32_t& precision, int32_t& scale) {
    scale = 0;
    switch (typeOid) {
    case oid::kBpchar:
    case oid::kVarchar: precision = modifier - 4; break;
    case oid::kNumeric:
        precision = ((modifier - 4) >> 16) & 0xFFFF;
        scale = (modifier - 4) & 0xFFFF;
        break;
    default: precision = modifier >= 1 ? modifier : 0; break;
    }
}

std::vector<ColumnPtr> LoadResultColumns(const PreparedStatementPtr& statement) {
    std::vector<ColumnPtr> columns;
    PGresult* result = statement->GetResult().get();
    // A missing result counts as a result without columns.
    const int n = result ? PQnfields(result) : 0;
    if (n > 0) {
        statement->rowCount = PQntuples(result);
    } else {
        // PQcmdTuples gives the affected rows as text, such as "3" for an UPDATE of three rows; an
        // empty text (a command that reports no count) gives 0.
        const char* affected = result ? PQcmdTuples(result) : "";
        statement->rowCount = affected && *affected ? std::atoi(affected) : 0;
    }
    statement->beforeFirst = true;
    // A result with columns but zero rows starts before the first row, not after the last; only a
    // result without columns starts at EOF.
    statement->afterLast = n == 0;
    statement->currentRow = -1;
    columns.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        auto column = std::make_shared<Column>();
        column->name = PQfname(result, i);
        column->nameLength = static_cast<int32_t>(std::char_traits<char>::length(column->name));
        column->typeOid = PQftype(result, i);
        column->size = PQfsize(result, i);
        PrecisionAndScale(column->typeOid, PQfmod(result, i), column->precision, column->scale);
        // Holds the statement, so the rows stay while the column is read.
        column->rowAccessor = [statement, i]() -> ValueBytes {
            // The result is read again on every call, so after the statement runs again the same
            // column reads the new result.
            PGresult* rows = statement->GetResult().get();
            const int row = statement->currentRow;
            // Before the first row, after the last, or with row outside 0..rows-1, the value is
            // empty.
            if (!rows || statement->beforeFirst || statement->afterLast || row < 0 || row >= PQntuples(rows))
                return {};
            // SQL NULL has length 0: only an empty value needs the NULL test.
            const int length = PQgetlength(rows, row, i);
            if (length == 0 && PQgetisnull(rows, row, i)) return {};
            return ValueBytes{PQgetvalue(rows, row, i), length, true};
        };
        // The value converts by the column's type and takes its bytes through the accessor, so it
        // follows the record set's moves.
        column->value = Value::Make(statement->GetConnection(), column->typeOid);
        column->value->SetAccessor(column->rowAccessor);
        columns.push_back(std::move(column));
    }
    return columns;
}

}  // namespace pgxx

CESqlPgColumn::CESqlPgColumn(pgxx::ColumnPtr column) : column_(std::move(column)) {
    m_Name = kvx::automation::ToUtf16(std::string_view(column_->name, static_cast<size_t>(column_->nameLength)));
    m_Type = static_cast<int32_t>(column_->typeOid);
    m_Precision = column_->precision;
    m_Scale = column_->scale;
    m_DefinedSize = column_->size;
}

CESqlPgRecordSetPtr MakeRecordSet(const pgxx::PreparedStatementPtr& statement) {
    std::vector<pgxx::ColumnPtr> loaded = pgxx::LoadResultColumns(statement);
    // No columns gives no record set, though the statement's row count was still set by
    // LoadResultColumns.
    if (loaded.empty()) return nullptr;
    std::vector<CESqlPgColumnPtr> columns;
    columns.reserve(loaded.size());
    for (auto& column : loaded) columns.push_back(std::make_shared<CESqlPgColumn>(std::move(column)));
    return std::make_shared<CESqlPgRecordSet>(statement, std::move(columns));
}

pgxx::PreparedStatement& CESqlPgRecordSet::Open() const {
    // Every member goes through Open, so each use of a closed record set throws this error.
    if (!statement_) throw _com_error(E_FAIL, u"RecordSet is closed");
    return *statement_;
}

bool CESqlPgRecordSet::MoveFirst() {
    pgxx::PreparedStatement& s = Open();
    s.currentRow = 0;
    s.beforeFirst = false;
    // With 0 rows MoveFirst leaves row 0 and afterLast true, and answers true.
    s.afterLast = s.rowCount < 1;
    return s.afterLast;
}

bool CESqlPgRecordSet::MoveLast() {
    pgxx::PreparedStatement& s = Open();
    // With 5 rows the row becomes 4 and afterLast false; with 0 rows the row stays 0, so afterLast
    // is true.
    s.currentRow = std::max(s.rowCount - 1, 0);
    s.beforeFirst = false;
    s.afterLast = s.currentRow >= s.rowCount;
    return s.afterLast;
}

void CESqlPgRecordSet::MovePrevious() {
    pgxx::PreparedStatement& s = Open();
    // At BOF or EOF nothing moves; from row 0 the row becomes -1 and beforeFirst is set.
    if (s.beforeFirst || s.afterLast) return;
    s.currentRow -= 1;
    s.beforeFirst = s.currentRow < 0;
    s.afterLast = s.currentRow >= s.rowCount;
}

void CESqlPgRecordSet::MoveNext() {
    pgxx::PreparedStatement& s = Open();
    // From before the first row (-1) this reaches row 0; with 2 rows, row 1 moves to 2 and sets
    // afterLast.
    if (s.afterLast) return;
    s.currentRow += 1;
    s.beforeFirst = false;
    s.afterLast = s.currentRow >= s.rowCount;
}

int32_t CESqlPgRecordSet::GetFieldCount() const {
    Open();
    return static_cast<int32_t>(columns_.size());
}

const CESqlPgColumnPtr& CESqlPgRecordSet::GetColumn(int32_t index) const {
    Open();
    // at throws std::out_of_range for an index outside 0..count-1; a negative index becomes a huge
    // size_t and fails the same way.
    return columns_.at(static_cast<size_t>(index));
}

int32_t CESqlPgRecordSet::FindColumn(const OLECHAR* name) const {
    Open();
    if (!name) return -1;
    const std::u16string_view wanted(name);
    // Only ASCII letters fold; any other character must match exactly.
    auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    for (size_t i = 0; i < columns_.size(); ++i) {
        const std::u16string& have = columns_[i]->Name();
        if (have.size() == wanted.size() &&
            std::equal(have.begin(), have.end(), wanted.begin(), [&](char16_t a, char16_t b) { return fold(a) == fold(b); }))
            return static_cast<int32_t>(i);
    }
    return -1;
}

void CESqlPgRecordSet::GetFieldValue(int32_t index, VARIANT* out) const {
    const pgxx::PreparedStatement& s = Open();
    if (s.beforeFirst) throw _com_error(E_FAIL, u"RecordSet is at BOF");
    if (s.afterLast) throw _com_error(E_FAIL, u"RecordSet is at EOF");
    // Reading is refused at BOF and EOF above; the index is checked by at.
    columns_.at(static_cast<size_t>(index))->Column()->value->ToVariant(out);
}

namespace {
// Null until the automation layer registers one; GetValue then answers E_NOTIMPL.
RecordSetObjectFactory g_RecordSetObjectFactory = nullptr;
}

void SetRecordSetObjectFactory(RecordSetObjectFactory factory) { g_RecordSetObjectFactory = factory; }

CESqlPgParameter::CESqlPgParameter(std::shared_ptr<CESqlInterface> root, pgxx::ValuePtr value, int32_t position)
    : root_(std::move(root)), value_(std::move(value)) {
    // Position 2 gives the name "$2" until SetName replaces it.
    m_Name = u"$" + kvx::automation::ToUtf16(std::to_string(position));
    m_Position = position;
    m_Type = ESQL_PARAMETER_TYPE_IN;
}

void CESqlPgParameter::SetName(const std::string& utf8) {
    if (!utf8.empty()) m_Name = kvx::automation::ToUtf16(utf8);
}

CESqlPgRecordSetPtr CESqlPgParameter::CursorRecordSet() {
    if (value_->IsNull()) return nullptr;
    // Rows already fetched with the value are used before the cursor is fetched.
    pgxx::Result rows = value_->FetchedRows() ? value_->FetchedRows() : value_->FetchCursor();
    // Each record set gets a statement of its own, so each has its own row state.
    return MakeRecordSet(pgxx::PreparedStatement::Wrap(value_->GetConnection(), std::move(rows)));
}

void CESqlPgParameter::GetValue(VARIANT* out) {
    if (value_->VarType() != VT_DISPATCH) {
        value_->ToVariant(out);
        return;
    }
    // Cleared first, so out holds nothing from before on any path below.
    VariantClear(out);
    CESqlPgRecordSetPtr recordSet = CursorRecordSet();
    if (!recordSet) {
        out->vt = VT_NULL;
        return;
    }
    IDispatch* object = nullptr;
    const HRESULT hr =
        g_RecordSetObjectFactory ? g_RecordSetObjectFactory(root_, std::move(recordSet), &object) : E_NOTIMPL;
    // A success that yields no object counts as E_FAIL; out keeps the error code when the
    // exception leaves.
    if (FAILED(hr) || !object) {
        out->vt = VT_ERROR;
        out->scode = FAILED(hr) ? hr : E_FAIL;
        throw _com_error(out->scode);
    }
    out->vt = VT_DISPATCH;
    out->pdispVal = object;
}

void CESqlPgParameter::SetValue(const VARIANT& in) {
    const VARTYPE own = value_->VarType();
    // A cursor value can only be read.
    if (own == VT_DISPATCH) throw pgxx::Exception("Parameter is read only");
    // Empty and null go straight to FromVariant; another type is first converted to the value's
    // own, and a VT_RECORD value takes a date.
    if (in.vt != own && in.vt != VT_EMPTY && in.vt != VT_NULL) {
        VARIANT changed;
        VariantInit(&changed);
        const HRESULT hr = VariantChangeType(&changed, &in, 0, own == VT_RECORD ? static_cast<VARTYPE>(VT_DATE) : own);
        if (FAILED(hr)) throw _com_error(hr);
        try {
            value_->FromVariant(changed);
        } catch (...) {
            VariantClear(&changed);
            throw;
        }
        VariantClear(&changed);
        return;
    }
    value_->FromVariant(in);
}
