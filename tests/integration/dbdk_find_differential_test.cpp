// The find through the entry points against a brute-force answer: for every
// find type and a grid of keys, the record DBDK_RecordFind finds is the one
// an ORDER BY over the index's order gives, on a plain index, on a
// case-insensitive one and on descending ones served by inverse-key columns;
// and sequential reads by GT, LT and NEXT from each key walk the same order.
// Over nullable key columns NULL is the lowest value of its column: every
// find from every row, and walks both ways, against the same brute force.
#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbdk/record_find.h"
#include "kvx/driver_entries.h"
#include "lib/runtime.h"
#include "model/df_index.h"
#include "model/driver_file.h"
#include "model/field_values.h"
#include "model/find_statement.h"
#include "model/record_buffer.h"
#include "runtime/driver_state.h"
#include "support/driver_test_support.h"
#include "support/pg_test_support.h"

namespace {

namespace fs = std::filesystem;

using kvx_test::Env;
using kvx_test::UniqueName;

// The first column of the first row of a statement with text parameters,
// none without a row.
std::optional<std::string> Value(kvx_test::Admin& admin, const std::string& sql,
                                 const std::vector<std::string>& parameters = {}) {
    std::vector<const char*> values;
    for (const std::string& p : parameters) values.push_back(p.c_str());
    PGresult* result = PQexecParams(admin.Raw(), sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                    nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(result);
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << sql << "\n" << PQerrorMessage(admin.Raw());
    std::optional<std::string> value;
    if (status == PGRES_TUPLES_OK && PQntuples(result) > 0) value = PQgetvalue(result, 0, 0);
    PQclear(result);
    return value;
}

// One segment of an index as the brute force orders by it: the expression
// over the row, whether it sorts descending, and the expression that turns
// a key text ($n) into a comparable value.
struct Segment {
    int32_t field;
    std::string expression;
    bool descending;
    std::string key;  // with %s for the parameter
};

struct Index {
    int32_t number;
    std::vector<Segment> segments;
    // Values tried for each segment's field.
    std::vector<std::vector<std::string>> grid;
};

std::string KeyExpression(const Segment& segment, int parameter) {
    std::string text = segment.key;
    const std::string placeholder = "$" + std::to_string(parameter);
    text.replace(text.find("%s"), 2, placeholder);
    return text;
}

// A host runtime logged in to the server, with a schema of its own and a
// folder for the table's ".int": each fixture makes its table and file.
class DriverTableTest : public ::testing::Test {
protected:
    bool Start(const char* folder, const char* schema, const std::string& table) {
        if (!admin_.Ok()) return false;
        root_ = fs::path(::testing::TempDir()) / UniqueName(folder);
        kvx_test::StartHostDriver(root_);
        setenv("KVX_ASSERT_FILE", (root_ / "assert.tra").c_str(), 1);
        runtime_.SetOpenPath(root_.string());
        schema_ = UniqueName(schema);
        table_ = schema_ + "." + table;
        admin_.Exec("create schema " + schema_);
        return true;
    }
    // The ".int" header naming this server, database and schema.
    std::string IntHeader(const std::string& table) const {
        return "DRIVER_NAME KVX_PG\nSERVER_NAME " + host_ + "\nDB_NAME " + database_ + "\nSCHEMA_NAME " + schema_ +
               "\nPG_NAMESPACE " + schema_ + "\nTABLE_NAME " + table + "\n";
    }
    // Logs in and opens the table by its ".int"; file_ is its record.
    void Open(const char* name) {
        runtime_.ClearError();
        kvx_test::LoginDriver(host_, database_);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        handle_ = runtime_.AllocateHandle();
        int32_t passed = handle_;
        DBDK_FileOpen(name, 0, &passed);
        file_ = static_cast<CDriverFile*>(runtime_.FileData(handle_));
        ASSERT_NE(file_, nullptr) << runtime_.LastErrorText();
    }
    void Put(int32_t field, const std::string& text) {
        if (PutFieldValue(file_, field, text.data(), static_cast<int32_t>(text.size())) != 1) return;
        if (file_->recordState == kRecordFound) file_->recordState = kRecordChanged;
        file_->bufferChanged = 1;
    }
    // The id of the record in the buffer (a key field of every index).
    std::string FoundId() {
        CDriverField& id = file_->fields[1];
        if (id.valueState == kValueInRowBuffer) RetrieveColumnValue(file_, 1, kFromRowBuffer, true);
        return std::string(id.value, static_cast<size_t>(id.valueLength));
    }
    // The found id, or the error the find raised (its text in lastText_).
    std::string Find(int32_t index, int32_t findType) {
        runtime_.ClearError();
        DBDK_RecordFind(handle_, index, findType);
        const uint16_t error = runtime_.LastError();
        lastText_ = runtime_.LastErrorText();
        return error ? "error " + std::to_string(error) : FoundId();
    }
    void TearDown() override {
        if (handle_) runtime_.ReleaseHandle(handle_);
        kvx_test::StopHostDriver();
        unsetenv("KVX_ASSERT_FILE");
        if (!schema_.empty()) admin_.Exec("drop schema if exists " + schema_ + " cascade");
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    kvxhost::Runtime runtime_;
    kvx_test::Admin admin_;
    fs::path root_;
    std::string schema_, table_;
    std::string lastText_;  // of the last find
    int32_t handle_ = 0;
    CDriverFile* file_ = nullptr;
    const std::string host_ = Env("PGHOST", "localhost");
    const std::string database_ = Env("PGDATABASE", "postgres");
};

class DbdkFindDifferential : public DriverTableTest {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(Start("kvx_d3b_diff_", "kvx_d3b_d_", "d"));
        admin_.Exec("create table " + table_ +
                    " (id int4 primary key, name varchar(8), num int4, code varchar(3),"
                    " \"NAME_INVC\" varchar(8), \"NUM_INVD\" int4, \"CODE_INVB\" varchar(3))");
        admin_.Exec("create unique index on " + table_ + " (\"NAME_INVC\", id)");
        admin_.Exec("create unique index on " + table_ + " (\"NUM_INVD\", id)");
        admin_.Exec("create unique index on " + table_ + " (\"CODE_INVB\", id)");
        admin_.Exec("create unique index on " + table_ + " (num, code, id)");
        // 36 rows with repeated names (in both cases), numbers and codes.
        const std::vector<std::string> names = {"abc", "ABC", "Abd", "bob", "Bob", "carl", "dave", "Dave", "eve"};
        const std::vector<std::string> codes = {"aaa", "AAB", "abc", "ZZZ", "mmm", "Mmn"};
        for (int id = 1; id <= 36; ++id)
            Value(admin_, "insert into " + table_ + " (id, name, num, code) values ($1, $2, $3, $4)",
                  {std::to_string(id * 3), names[static_cast<size_t>(id * 7) % names.size()],
                   std::to_string((id * 5) % 11 - 5), codes[static_cast<size_t>(id * 5) % codes.size()]});

        std::ofstream(root_ / "d.int")
            << IntHeader("d")
            << "NUMBER_DF_FIELDS 4\n"
               "FIELD_NUMBER 1\nFIELD_NUMBER 2\nINVERSE_KEYC NAME_INVC\nFIELD_NUMBER 3\nINVERSE_KEYD NUM_INVD\n"
               "FIELD_NUMBER 4\nINVERSE_KEYB CODE_INVB\n"
               "INDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD 1\n"
               "INDEX_NUMBER 2\nINDEX_NUMBER_SEGMENTS 2\nINDEX_SEGMENT_FIELD 2\nINDEX_SEGMENT_CASE IGNORED\n"
               "INDEX_SEGMENT_FIELD 1\n"
               "INDEX_NUMBER 3\nINDEX_NUMBER_SEGMENTS 2\nINDEX_SEGMENT_FIELD 3\nINDEX_SEGMENT_DIRECTION DESCENDING\n"
               "INDEX_SEGMENT_FIELD 1\n"
               "INDEX_NUMBER 4\nINDEX_NUMBER_SEGMENTS 2\nINDEX_SEGMENT_FIELD 4\nINDEX_SEGMENT_CASE IGNORED\n"
               "INDEX_SEGMENT_DIRECTION DESCENDING\nINDEX_SEGMENT_FIELD 1\n"
               "INDEX_NUMBER 5\nINDEX_NUMBER_SEGMENTS 3\nINDEX_SEGMENT_FIELD 3\nINDEX_SEGMENT_FIELD 4\n"
               "INDEX_SEGMENT_FIELD 1\n";

        Open("d");
        if (HasFatalFailure()) return;
        ASSERT_EQ(file_->numInvKFields, 3);
        FillInverseKeys();
    }

    // The inverse-key columns as a save fills them: computed by the driver
    // from each row's values.
    void FillInverseKeys() {
        auto inverse = [this](int32_t field, int32_t entry, const std::string& value) {
            ComputeInverseKeyValues(file_, value.data(), static_cast<int32_t>(value.size()), field, 0);
            const CInverseKeyColumn& column = file_->inverseKeyColumns[entry];
            return std::string(column.value, static_cast<size_t>(column.valueLength));
        };
        for (int id = 3; id <= 108; id += 3) {
            const std::string where = " from " + table_ + " where id = " + std::to_string(id);
            const std::string name = *Value(admin_, "select name" + where);
            const std::string num = *Value(admin_, "select num" + where);
            const std::string code = *Value(admin_, "select code" + where);
            Value(admin_,
                  "update " + table_ +
                      " set \"NAME_INVC\" = $1, \"NUM_INVD\" = $2, \"CODE_INVB\" = $3 where id = " + std::to_string(id),
                  {inverse(2, file_->fields[2].inverseKeyC, name), inverse(3, file_->fields[3].inverseKeyD, num),
                   inverse(4, file_->fields[4].inverseKeyB, code)});
        }
    }

    uint16_t Find(int32_t index, int32_t findType) {
        runtime_.ClearError();
        DBDK_RecordFind(handle_, index, findType);
        return runtime_.LastError();
    }

    // The brute-force answer: the id the find must give, or the error.
    struct Answer {
        std::string id;
        uint16_t error = 0;
        bool operator==(const Answer&) const = default;
        friend void PrintTo(const Answer& answer, std::ostream* out) {
            *out << (answer.error ? "error " + std::to_string(answer.error) : "id " + answer.id);
        }
    };
    Answer Expected(const Index& index, const std::vector<std::string>& key, int32_t findType) {
        std::string before, equal = "true", order, reverse;
        // Index order: row < key when the first differing segment is lower
        // (higher for a descending one).
        for (size_t i = key.size(); i-- > 0;) {
            const Segment& s = index.segments[i];
            const std::string k = KeyExpression(s, static_cast<int>(i) + 1);
            const std::string lower = "(" + s.expression + (s.descending ? " > " : " < ") + k + ")";
            const std::string same = "(" + s.expression + " = " + k + ")";
            before = before.empty() ? lower : "(" + lower + " or (" + same + " and " + before + "))";
            equal = same + " and " + equal;
        }
        for (size_t i = 0; i < index.segments.size(); ++i) {
            const Segment& s = index.segments[i];
            order += (i ? ", " : "") + s.expression + (s.descending ? " desc" : "");
            reverse += (i ? ", " : "") + s.expression + (s.descending ? "" : " desc");
        }
        auto first = [&](const std::string& where, const std::string& by) {
            return Value(admin_, "select id from " + table_ + " where " + where + " order by " + by + " limit 1", key);
        };
        auto end = [&](const std::string& by) {
            return Value(admin_, "select id from " + table_ + " order by " + by + " limit 1");
        };
        std::optional<std::string> id;
        uint16_t error = 0;
        switch (findType) {
        case kFindLT: id = first(before, reverse), error = 41; break;
        case kFindLE: id = first(before + " or (" + equal + ")", reverse), error = 41; break;
        case kFindEQ: id = first(equal, order), error = 25; break;
        case kFindGE:
            id = first("not " + before, order);
            // Past the last key a GE on an index above 0 answers the last row.
            if (!id) id = end(reverse);
            error = 42;
            break;
        case kFindGT: id = first("not (" + before + " or (" + equal + "))", order), error = 42; break;
        case kFindFirst: id = end(order), error = 42; break;
        case kFindLast: id = end(reverse), error = 41; break;
        }
        return id ? Answer{*id, 0} : Answer{"", error};
    }
    // The ids of the whole table in the index's order.
    std::vector<std::string> Ordered(const Index& index, bool backwards) {
        std::vector<std::string> ids;
        std::string by;
        for (size_t i = 0; i < index.segments.size(); ++i) {
            const Segment& s = index.segments[i];
            by += (i ? ", " : "") + s.expression + ((s.descending != backwards) ? " desc" : "");
        }
        for (int position = 0;; ++position) {
            auto id = Value(admin_, "select id from " + table_ + " order by " + by + " offset " +
                                        std::to_string(position) + " limit 1");
            if (!id) break;
            ids.push_back(*id);
        }
        return ids;
    }

    std::vector<Index> Indexes() const {
        const std::vector<std::string> ids = {"3", "4", "54", "107", "200"};
        const std::vector<std::string> names = {"a", "abc", "ABC", "aBd", "Bob", "c", "dave", "zz"};
        const std::vector<std::string> nums = {"-9", "-5", "0", "2", "5", "7"};
        // Codes of the column's length: a descending inverse key orders a
        // text and its own prefix alike.
        const std::vector<std::string> codes = {"AAA", "aab", "Abc", "abd", "mmm", "mmz", "zzz"};
        return {
            {1, {{1, "id", false, "%s::int4"}}, {{"1", "3", "50", "51", "108", "500"}}},
            {2, {{2, "upper(name)", false, "upper(%s::text)"}, {1, "id", false, "%s::int4"}}, {names, ids}},
            {3, {{3, "num", true, "%s::int4"}, {1, "id", false, "%s::int4"}}, {nums, ids}},
            {4, {{4, "upper(code)", true, "upper(%s::text)"}, {1, "id", false, "%s::int4"}}, {codes, ids}},
            {5,
             {{3, "num", false, "%s::int4"}, {4, "code", false, "%s::text"}, {1, "id", false, "%s::int4"}},
             {{"-5", "0", "5"}, {"AAB", "abc", "b"}, {"3", "60"}}},
        };
    }

    // Every combination of the grid's values.
    static std::vector<std::vector<std::string>> Keys(const Index& index) {
        std::vector<std::vector<std::string>> keys = {{}};
        for (const std::vector<std::string>& values : index.grid) {
            std::vector<std::vector<std::string>> longer;
            for (const auto& key : keys)
                for (const std::string& value : values) {
                    longer.push_back(key);
                    longer.back().push_back(value);
                }
            keys = std::move(longer);
        }
        return keys;
    }

    std::string Describe(const Index& index, const std::vector<std::string>& key, int32_t findType) {
        std::string text = "index " + std::to_string(index.number) + " " + FindTypeName(findType) + " (";
        for (const std::string& part : key) text += part + ",";
        return text + ")";
    }

};

TEST_F(DbdkFindDifferential, EveryFindTypeOverAGridOfKeys) {
    for (const Index& index : Indexes()) {
        for (const std::vector<std::string>& key : Keys(index)) {
            for (int32_t findType : {kFindLT, kFindLE, kFindEQ, kFindGE, kFindGT, kFindFirst, kFindLast}) {
                SCOPED_TRACE(Describe(index, key, findType));
                DBDK_FileClear(handle_);
                for (size_t i = 0; i < key.size(); ++i) Put(index.segments[i].field, key[i]);
                const uint16_t error = Find(index.number, findType);
                const Answer got = error ? Answer{"", error} : Answer{FoundId(), 0};
                ASSERT_EQ(got, Expected(index, key, findType)) << runtime_.LastErrorText();
            }
        }
    }
}

// From each key of the grid, reads on by GT (then NEXT) and by LT walk the
// index's order, also across the blocks of rows the finds fetch.
TEST_F(DbdkFindDifferential, SequentialReadsWalkTheIndexOrder) {
    for (const Index& index : Indexes()) {
        const std::vector<std::string> forwards = Ordered(index, false), backwards = Ordered(index, true);
        ASSERT_EQ(forwards.size(), 36u);
        const std::vector<std::vector<std::string>> keys = Keys(index);
        for (size_t k = 0; k < keys.size(); k += 3) {
            for (int32_t findType : {kFindGT, kFindLT}) {
                const std::vector<std::string>& order = findType == kFindGT ? forwards : backwards;
                SCOPED_TRACE(Describe(index, keys[k], findType));
                DBDK_FileClear(handle_);
                for (size_t i = 0; i < keys[k].size(); ++i) Put(index.segments[i].field, keys[k][i]);
                const Answer start = Expected(index, keys[k], findType);
                uint16_t error = Find(index.number, findType);
                ASSERT_EQ(error, start.error);
                if (error) continue;
                ASSERT_EQ(FoundId(), start.id);
                const size_t position =
                    static_cast<size_t>(std::find(order.begin(), order.end(), start.id) - order.begin());
                ASSERT_LT(position, order.size());
                // The first half by the same find type, the rest by NEXT.
                int32_t step = findType;
                for (size_t next = position + 1; next < order.size(); ++next) {
                    if (next > position + 12) step = kFindNext;
                    ASSERT_EQ(Find(index.number, step), 0) << "row " << next;
                    ASSERT_EQ(FoundId(), order[next]) << "row " << next;
                }
                const uint16_t end = Find(index.number, findType);
                EXPECT_EQ(end, findType == kFindGT ? 42 : 41);
                EXPECT_EQ(FoundId(), order.back()) << "the last record stays current";
            }
        }
    }
}

// ---- nullable key columns ----

// The first column of every row of a statement whose text parameters may be
// NULL (none).
std::vector<std::string> Column(kvx_test::Admin& admin, const std::string& sql,
                                const std::vector<std::optional<std::string>>& parameters = {}) {
    std::vector<const char*> values;
    for (const auto& p : parameters) values.push_back(p ? p->c_str() : nullptr);
    PGresult* result = PQexecParams(admin.Raw(), sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                    nullptr, nullptr, 0);
    EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << sql << "\n" << PQerrorMessage(admin.Raw());
    std::vector<std::string> column;
    for (int r = 0; PQresultStatus(result) == PGRES_TUPLES_OK && r < PQntuples(result); ++r)
        column.emplace_back(PQgetvalue(result, r, 0));
    PQclear(result);
    return column;
}

// A key segment over a column of the table: the field, the column, its type
// and a value of the type that stands in for NULL behind the NULL test.
struct NullableSegment {
    int32_t field;
    std::string column;
    std::string type;
    std::string filler;
};

using NullableKey = std::vector<std::optional<std::string>>;

// A table whose text (varchar, char, text), numeric, date and timestamp key
// columns hold NULLs, empty values, blanks and ordinary values, nullable
// and NOT NULL, on unique and non-unique server indexes.
class DbdkFindOverNulls : public DriverTableTest {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(Start("kvx_v8_nulls_", "kvx_v8_n_", "n"));
        admin_.Exec("create table " + table_ +
                    " (id int4 primary key, tn varchar(6), nn numeric(6,1), dn date,"
                    " tc char(3) not null default '', ts timestamp, tx text not null default '')");
        admin_.Exec("create unique index on " + table_ + " (tn, id)");
        admin_.Exec("create unique index on " + table_ + " (dn, id)");
        admin_.Exec("create index on " + table_ + " (nn, dn, id)");
        admin_.Exec("create unique index on " + table_ + " (nn, dn)");
        admin_.Exec("create unique index on " + table_ + " (tc, ts, id)");
        admin_.Exec("create index on " + table_ + " (tx, nn, id)");
        // 30 rows, every (nn, dn) pair once, the texts repeated; the last
        // five take ids after a gap and numbers of their own.
        const char* texts[] = {"NULL", "''", "'a'", "'ab'", "' '", "'b'", "NULL"};
        const char* numbers[] = {"NULL", "0", "-1.5", "2", "10"};
        const char* dates[] = {"NULL", "'0001-01-01'", "'1999-12-31'", "'2020-01-01'", "'2020-01-02'", "NULL"};
        for (int k = 0; k < 30; ++k)
            admin_.Exec("insert into " + table_ + " values (" + std::to_string(k < 25 ? k + 1 : k + 101) + ", " +
                        texts[(k * 3) % 7] + ", " + numbers[k % 5] + ", " + dates[k / 5] + ")");
        admin_.Exec("update " + table_ + " set nn = coalesce(nn + 100, 77) where id > 100");
        // NOT NULL texts hold '' where tn holds NULL; the timestamps repeat
        // their dates at other times.
        admin_.Exec("update " + table_ +
                    " set tc = coalesce(tn, ''), tx = coalesce(upper(tn), ''),"
                    " ts = case when id % 4 = 0 then null else date '2020-01-01' + (id % 3) +"
                    " interval '1 second' * (id % 5) end");

        std::ofstream(root_ / "n.int")
            << IntHeader("n")
            << "NUMBER_DF_FIELDS 7\n"
               "FIELD_NUMBER 1\nFIELD_NUMBER 2\nFIELD_NUMBER 3\nFIELD_NUMBER 4\nFIELD_NUMBER 5\n"
               "FIELD_NUMBER 6\nFIELD_NUMBER 7\n"
               "INDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD 1\n"
               "INDEX_NUMBER 2\nINDEX_NUMBER_SEGMENTS 2\nINDEX_SEGMENT_FIELD 2\nINDEX_SEGMENT_FIELD 1\n"
               "INDEX_NUMBER 3\nINDEX_NUMBER_SEGMENTS 2\nINDEX_SEGMENT_FIELD 4\nINDEX_SEGMENT_FIELD 1\n"
               "INDEX_NUMBER 4\nINDEX_NUMBER_SEGMENTS 3\nINDEX_SEGMENT_FIELD 3\nINDEX_SEGMENT_FIELD 4\n"
               "INDEX_SEGMENT_FIELD 1\n"
               "INDEX_NUMBER 5\nINDEX_NUMBER_SEGMENTS 2\nINDEX_SEGMENT_FIELD 3\nINDEX_SEGMENT_FIELD 4\n"
               "INDEX_NUMBER 6\nINDEX_NUMBER_SEGMENTS 3\nINDEX_SEGMENT_FIELD 5\nINDEX_SEGMENT_FIELD 6\n"
               "INDEX_SEGMENT_FIELD 1\n"
               "INDEX_NUMBER 7\nINDEX_NUMBER_SEGMENTS 3\nINDEX_SEGMENT_FIELD 7\nINDEX_SEGMENT_FIELD 3\n"
               "INDEX_SEGMENT_FIELD 1\n";

        Open("n");
        if (HasFatalFailure()) return;
        ids_ = Column(admin_, "select id from " + table_ + " order by id");
        ASSERT_EQ(ids_.size(), 30u);
    }

    struct NullableIndex {
        int32_t number;
        std::vector<NullableSegment> segments;
    };
    static std::vector<NullableIndex> Indexes() {
        const NullableSegment id{1, "id", "int4", "0"}, tn{2, "tn", "varchar", "''"}, nn{3, "nn", "numeric", "0"},
            dn{4, "dn", "date", "'0001-01-01'"}, tc{5, "tc", "bpchar", "''"},
            ts{6, "ts", "timestamp", "'0001-01-01'"}, tx{7, "tx", "text", "''"};
        return {{1, {id}},         {2, {tn, id}},     {3, {dn, id}}, {4, {nn, dn, id}},
                {5, {nn, dn}},     {6, {tc, ts, id}}, {7, {tx, nn, id}}};
    }

    // The index order as a row of values: per segment, whether it holds a
    // value (NULL first) and the value. Read by a program, NULL, '' and
    // blanks in a text are one empty value.
    static std::string SortRow(const NullableIndex& index, bool key, bool asRead = false) {
        std::string row;
        for (size_t i = 0; i < index.segments.size(); ++i) {
            const NullableSegment& s = index.segments[i];
            const std::string e = key ? "$" + std::to_string(i + 1) + "::" + s.type : s.column;
            if (asRead && (s.type == "varchar" || s.type == "bpchar" || s.type == "text")) {
                const std::string empty = "(rtrim(coalesce(" + e + ", '')) = '')";
                row += (i ? ", " : "") + std::string("not ") + empty + ", case when " + empty + " then '' else " + e +
                       " end";
                continue;
            }
            row += (i ? ", " : "") + std::string("(") + e + " is not null), coalesce(" + e + ", " + s.filler +
                   "::" + s.type + ")";
        }
        return "row(" + row + ")";
    }
    // Equal keys in the order of the primary key.
    static std::string OrderBy(const NullableIndex& index, bool backwards) {
        std::string by;
        const std::string way = backwards ? " desc" : "";
        for (size_t i = 0; i < index.segments.size(); ++i) {
            const NullableSegment& s = index.segments[i];
            by += (i ? ", " : "") + std::string("(") + s.column + " is not null)" + way + ", " + s.column + way;
        }
        return by + ", id" + way;
    }
    std::vector<std::string> Ordered(const NullableIndex& index, bool backwards) {
        return Column(admin_, "select id from " + table_ + " order by " + OrderBy(index, backwards));
    }

    // The id the find must give from this key, or its error: the first
    // (last) row in the index order whose key is not below (above) it. A
    // key the program gives compares as read.
    std::string Expected(const NullableIndex& index, const NullableKey& key, int32_t findType, bool asRead = false) {
        auto first = [&](const char* compare, bool backwards) {
            std::vector<std::string> ids =
                Column(admin_,
                       "select id from " + table_ + " where " + SortRow(index, false, asRead) + " " + compare + " " +
                           SortRow(index, true, asRead) + " order by " + OrderBy(index, backwards) + " limit 1",
                       key);
            return ids.empty() ? std::string() : ids[0];
        };
        auto end = [&](bool backwards) { return Ordered(index, backwards).front(); };
        std::string id;
        switch (findType) {
        case kFindLT: id = first("<", true); return id.empty() ? "error 41" : id;
        case kFindLE: id = first("<=", true); return id.empty() ? "error 41" : id;
        case kFindEQ: id = first("=", false); return id.empty() ? "error 25" : id;
        case kFindGE:
            id = first(">=", false);
            // Past the last key a GE on an index above 0 answers the last row.
            return id.empty() ? (index.number > 0 ? end(true) : "error 42") : id;
        case kFindGT: id = first(">", false); return id.empty() ? "error 42" : id;
        case kFindFirst: return end(false);
        default: return end(true);
        }
    }
    // Whether row id's key, as a program reads it, stands to the key as the
    // find type asks (below it for LT, ...).
    bool Reads(const NullableIndex& index, const NullableKey& key, int32_t findType, const std::string& id) {
        static const char* const compare[] = {"<", "<=", "=", ">=", ">"};
        NullableKey parameters = key;
        parameters.push_back(id);
        return !Column(admin_,
                       "select id from " + table_ + " where id::text = $" + std::to_string(key.size() + 1) +
                           " and " + SortRow(index, false, true) + " " + compare[findType] + " " +
                           SortRow(index, true, true),
                       parameters)
                    .empty();
    }
    static bool HasText(const NullableIndex& index) {
        for (const NullableSegment& s : index.segments)
            if (s.type == "varchar" || s.type == "bpchar" || s.type == "text") return true;
        return false;
    }

    // The key of a row as the server holds it.
    NullableKey RowKey(const NullableIndex& index, const std::string& id) {
        NullableKey key;
        for (const NullableSegment& s : index.segments) {
            auto row = admin_.OneRow("select " + s.column + "::text from " + table_ + " where id = " + id);
            key.push_back(row ? (*row)[0] : std::nullopt);
        }
        return key;
    }

    std::vector<std::string> ids_;
};

constexpr int32_t kKeyedFinds[] = {kFindLT, kFindLE, kFindEQ, kFindGE, kFindGT};

// From every row (found by its id), every find type on every index lands
// where the NULL-lowest order puts it.
TEST_F(DbdkFindOverNulls, EveryFindFromEveryRow) {
    for (const NullableIndex& index : Indexes()) {
        for (const std::string& id : ids_) {
            const NullableKey key = RowKey(index, id);
            for (int32_t findType : kKeyedFinds) {
                SCOPED_TRACE("index " + std::to_string(index.number) + " " + FindTypeName(findType) + " from id " + id);
                DBDK_FileClear(handle_);
                Put(1, id);
                ASSERT_EQ(Find(1, kFindEQ), id);
                EXPECT_EQ(Find(index.number, findType), Expected(index, key, findType)) << lastText_;
            }
        }
    }
}

// From a cleared buffer: an empty number is 0, an empty date NULL (the
// lowest value), an empty text NULL, '' and blanks alike; a key left all
// empty starts at an end. The empty text is one value whose rows the index
// holds apart: a find answers one of the rows that read as it asks (none
// above the key for LT and LE, none below for GE and GT), whenever there is
// one.
TEST_F(DbdkFindOverNulls, EveryFindFromAnEmptyBuffer) {
    for (const NullableIndex& index : Indexes()) {
        for (const std::string& put : {std::string(), std::string("4"), std::string("60"), std::string("127")}) {
            for (int32_t findType : kKeyedFinds) {
                SCOPED_TRACE("index " + std::to_string(index.number) + " " + FindTypeName(findType) + " id " + put);
                DBDK_FileClear(handle_);
                if (!put.empty()) Put(1, put);
                NullableKey key;
                for (const NullableSegment& s : index.segments)
                    key.push_back(s.field == 1   ? std::optional<std::string>(put.empty() ? "0" : put)
                                  : s.field == 3 ? std::optional<std::string>("0")
                                                 : std::nullopt);
                int32_t expectedType = findType;
                // Nothing in the buffer: every type but EQ reads from an end.
                if (put.empty() && findType != kFindEQ)
                    expectedType = findType == kFindGE || findType == kFindGT ? kFindFirst : kFindLast;
                const std::string expected = Expected(index, key, expectedType, true);
                const std::string found = Find(index.number, findType);
                if (expectedType != findType || !HasText(index) || expected.rfind("error", 0) == 0 ||
                    !Reads(index, key, findType, expected))
                    EXPECT_EQ(found, expected) << lastText_;
                else
                    EXPECT_TRUE(Reads(index, key, findType, found)) << found << " for " << expected << lastText_;
            }
        }
    }
}

// FIRST to LAST by GT and LAST to FIRST by LT (NEXT across the blocks of
// rows) visit every row once, the second walk the first one backwards; a
// step back and forth on the way lands on the neighbours.
TEST_F(DbdkFindOverNulls, WalksBothWaysVisitEveryRow) {
    for (const NullableIndex& index : Indexes()) {
        SCOPED_TRACE("index " + std::to_string(index.number));
        const std::vector<std::string> forwards = Ordered(index, false);
        for (bool up : {true, false}) {
            DBDK_FileClear(handle_);
            std::vector<std::string> seen;
            std::string found = Find(index.number, up ? kFindFirst : kFindLast);
            while (found.rfind("error", 0) != 0 && seen.size() <= forwards.size()) {
                seen.push_back(found);
                if (seen.size() % 7 == 3) {
                    // Back one row and on again.
                    EXPECT_EQ(Find(index.number, up ? kFindLT : kFindGT), seen[seen.size() - 2]) << lastText_;
                    EXPECT_EQ(Find(index.number, up ? kFindGT : kFindLT), found) << lastText_;
                }
                found = Find(index.number, up ? kFindGT : kFindLT);
            }
            EXPECT_EQ(found, up ? "error 42" : "error 41") << lastText_;
            std::vector<std::string> expected = forwards;
            if (!up) std::reverse(expected.begin(), expected.end());
            EXPECT_EQ(seen, expected);
        }
    }
}

// ---- walks that change every row ----

// Random tables, with a primary key, without one (a NOT NULL unique column
// instead), and without any NOT NULL unique key (a unique id that allows
// NULL: equal keys are ordered by the rows' places, which a save moves),
// whose key columns hold NULL, '', ' ', 0 and the lowest
// date beside ordinary values. A walk over every index, both ways, that
// saves each row (a column outside the keys changed) reaches every row once
// in the index's order; a walk that deletes each row deletes every row once.
class DbdkWalksThatChangeRows : public DriverTableTest {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(Start("kvx_v14_walk_", "kvx_v14_w_", "w"));
        runtime_.ClearError();
    }

    struct KeyColumn {
        std::string name, type;
        std::vector<std::string> values;  // SQL literals
    };
    enum class Identity { PrimaryKey, NotNullUnique, NullableUnique };
    static const char* IdentityName(Identity identity) {
        switch (identity) {
        case Identity::PrimaryKey: return " primary key";
        case Identity::NotNullUnique: return " not null unique";
        default: return " unique";
        }
    }
    // Makes table `name` (id, the key columns, cnt) with rows random by
    // seed, its indexes (each ending in id) and its ".int", and opens it.
    void Make(const std::string& name, unsigned seed, Identity identity) {
        if (handle_) {
            DBDK_FileClose(handle_, 0);
            runtime_.ReleaseHandle(handle_);
            handle_ = 0;
        }
        table_ = schema_ + "." + name;
        std::string columns = std::string("id int4") + IdentityName(identity);
        for (const KeyColumn& c : KeyColumns()) columns += ", " + c.name + " " + c.type;
        admin_.Exec("create table " + table_ + " (" + columns + ", cnt int4)");
        srand(seed);
        const std::vector<KeyColumn> keys = KeyColumns();
        for (int id = 1; id <= kRows; ++id) {
            std::string row = std::to_string(id);
            for (const KeyColumn& c : keys) row += ", " + c.values[static_cast<size_t>(rand()) % c.values.size()];
            admin_.Exec("insert into " + table_ + " values (" + row + ", 0)");
        }
        std::string text = IntHeader(name) + "NUMBER_DF_FIELDS " + std::to_string(keys.size() + 2) + "\n";
        for (size_t k = 1; k <= keys.size() + 2; ++k) text += "FIELD_NUMBER " + std::to_string(k) + "\n";
        int number = 0;
        for (const std::vector<int32_t>& index : Indexes()) {
            std::string list;
            text += "INDEX_NUMBER " + std::to_string(++number) + "\nINDEX_NUMBER_SEGMENTS " +
                    std::to_string(index.size()) + "\n";
            for (int32_t field : index) {
                text += "INDEX_SEGMENT_FIELD " + std::to_string(field) + "\n";
                list += (list.empty() ? "" : ", ") + Name(field);
            }
            admin_.Exec("create unique index on " + table_ + " (" + list + ")");
        }
        std::ofstream(root_ / (name + ".int")) << text;
        Open(name.c_str());
    }
    static std::vector<KeyColumn> KeyColumns() {
        return {{"tv", "varchar(4)", {"null", "''", "' '", "'a'", "'b '", "'B'"}},
                {"tc", "char(3) not null default ''", {"''", "' '", "'a'", "'zz'"}},
                {"nn", "numeric(6,1)", {"null", "0", "-1.5", "2"}},
                {"dn", "date", {"null", "'0001-01-01'", "'1999-12-31'", "'2020-01-02'"}},
                {"tx", "text", {"null", "''", "' '", "'k'"}}};
    }
    static std::string Name(int32_t field) {
        return field == 1 ? "id" : KeyColumns()[static_cast<size_t>(field - 2)].name;
    }
    static std::vector<std::vector<int32_t>> Indexes() {
        return {{1}, {2, 1}, {3, 5, 1}, {4, 2, 1}, {5, 6, 1}, {6, 3, 1}};
    }
    std::vector<std::string> Ordered(const std::vector<int32_t>& index, bool backwards) {
        std::string by;
        const std::string way = backwards ? " desc" : "";
        for (int32_t field : index)
            by += (by.empty() ? "" : ", ") + std::string("(") + Name(field) + " is not null)" + way + ", " +
                  Name(field) + way;
        return Column(admin_, "select id from " + table_ + " order by " + by);
    }
    // FIRST to the end by GT (LAST by LT), each row saved (cnt raised) or
    // deleted on the way: the ids reached.
    std::vector<std::string> Walk(int32_t index, bool up, bool remove, std::string* end) {
        runtime_.ClearError();
        DBDK_FileClear(handle_);
        std::vector<std::string> seen;
        std::string found = Find(index, up ? kFindFirst : kFindLast);
        while (found.rfind("error", 0) != 0 && seen.size() <= 2 * kRows) {
            seen.push_back(found);
            runtime_.ClearError();
            if (remove) {
                DBDK_RecordDelete(handle_);
            } else {
                const int32_t cnt = file_->numFields;
                const std::string text = std::to_string(seen.size() + 100);
                PutFieldValue(file_, cnt, text.data(), static_cast<int32_t>(text.size()));
                file_->recordState = kRecordChanged;
                DBDK_RecordSave(handle_);
            }
            if (runtime_.LastError() != 0) {
                *end = "change: " + runtime_.LastErrorText();
                return seen;
            }
            found = Find(index, up ? kFindGT : kFindLT);
        }
        *end = found;
        return seen;
    }

    static constexpr int kRows = 18;
};

TEST_F(DbdkWalksThatChangeRows, EveryRowOnceInOrder) {
    for (unsigned seed : {1u, 2u}) {
        for (Identity identity : {Identity::PrimaryKey, Identity::NotNullUnique, Identity::NullableUnique}) {
            Make("w" + std::to_string(seed) + "_" + std::to_string(static_cast<int>(identity)), seed, identity);
            ASSERT_FALSE(HasFatalFailure());
            int32_t number = 0;
            for (const std::vector<int32_t>& index : Indexes()) {
                ++number;
                for (bool up : {true, false}) {
                    SCOPED_TRACE("seed " + std::to_string(seed) + IdentityName(identity) +
                                 " index " + std::to_string(number) + (up ? " up" : " down"));
                    const std::vector<std::string> order = Ordered(index, !up);
                    admin_.Exec("update " + table_ + " set cnt = 0");
                    std::string end;
                    EXPECT_EQ(Walk(number, up, false, &end), order);
                    EXPECT_EQ(end, up ? "error 42" : "error 41");
                    // Each row saved once by this walk: cnt is the step that reached it.
                    EXPECT_EQ(Value(admin_, "select count(*) from " + table_ + " where cnt < 100 or cnt > " +
                                                std::to_string(100 + kRows)),
                              std::optional<std::string>("0"));
                }
                // Only where no NOT NULL unique key tells equal keys apart
                // does a block end where a group of equal keys ends (it
                // reads one row more than its 1,000 to see where, or the
                // rows tying with its last); a row's place orders nothing.
                CDFIndex* keys = file_->dbms->GetDataFlexIndex(file_->tableDefinition, number);
                ASSERT_NE(keys, nullptr);
                const char* order = keys->GetFindStatement(kFindGT)->m_lpszOrder;
                const std::string tail = order ? order : "";
                EXPECT_EQ(tail.find(" rows with ties") != std::string::npos || tail.find(" limit 1001") != std::string::npos,
                          identity == Identity::NullableUnique)
                    << number << ": " << (order ? order : "");
                EXPECT_EQ(std::string(order ? order : "").find("ctid"), std::string::npos)
                    << number << ": " << (order ? order : "");
            }
            // Deleting: every row once, in order (a copy of the rows first).
            admin_.Exec("create table " + schema_ + ".keep as select * from " + table_);
            number = 0;
            for (const std::vector<int32_t>& index : Indexes()) {
                ++number;
                for (bool up : {true, false}) {
                    SCOPED_TRACE("delete: seed " + std::to_string(seed) + IdentityName(identity) +
                                 " index " + std::to_string(number) + (up ? " up" : " down"));
                    const std::vector<std::string> order = Ordered(index, !up);
                    std::string end;
                    EXPECT_EQ(Walk(number, up, true, &end), order);
                    EXPECT_EQ(Value(admin_, "select count(*) from " + table_), std::optional<std::string>("0"));
                    admin_.Exec("delete from " + table_);
                    admin_.Exec("insert into " + table_ + " select * from " + schema_ + ".keep");
                }
            }
            admin_.Exec("drop table " + schema_ + ".keep");
        }
    }
}

}  // namespace

// ---- histories of finds, clears, puts and saves ----

namespace {

// Random histories over a table with a primary key and indexes of every
// kind: unique (id; n, id), plain over NOT NULL columns (k; k, n), plain
// over a nullable column (m) and over both kinds (n, m), n a number with
// fractions. The program deletes the record it found and finds on from it
// (the delete loop); another program deletes rows and adds new ones
// between the steps. Each find's answer
// is the one a fresh session gives for the same buffer: from the found
// record, while the program kept the index's key, the row after (before)
// the record in the index's order, equal keys in the order of id; from the
// values moved (and the record's values for the index fields left alone),
// the first (last) row of the key; from a buffer cleared and left alone,
// an end of the index. A save lands as the server then holds it.
class DbdkFindHistories : public DriverTableTest {
protected:
    struct Row {
        std::string k;
        std::string n;  // as its canonical decimal text
        std::optional<int> m;  // NULL: below every number
        int c = 0;
    };
    struct HistoryIndex {
        int32_t number;
        std::vector<int32_t> fields;
    };
    // A key value: NULL, a number or a text.
    using KeyValue = std::optional<std::string>;

    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(Start("kvx_hist_", "kvx_hist_s_", "h"));
        admin_.Exec("create table " + table_ +
                    " (id int4 primary key, k varchar(4) not null, n numeric(10,3) not null, m int4, c int4 not null)");
        admin_.Exec("create index on " + table_ + " (k)");
        admin_.Exec("create index on " + table_ + " (k, n)");
        admin_.Exec("create index on " + table_ + " (m)");
        admin_.Exec("create index on " + table_ + " (n, m)");
        admin_.Exec("create unique index on " + table_ + " (n, id)");
        std::mt19937 random(7);
        for (int id = 1; id <= kRows; ++id) AddRow(id, random);
        std::string text = IntHeader("h") + "NUMBER_DF_FIELDS 5\n";
        for (int field = 1; field <= 5; ++field) text += "FIELD_NUMBER " + std::to_string(field) + "\n";
        for (const HistoryIndex& index : Indexes()) {
            text += "INDEX_NUMBER " + std::to_string(index.number) + "\nINDEX_NUMBER_SEGMENTS " +
                    std::to_string(index.fields.size()) + "\n";
            for (int32_t field : index.fields) text += "INDEX_SEGMENT_FIELD " + std::to_string(field) + "\n";
        }
        std::ofstream(root_ / "h.int") << text;
        Open("h");
    }

    // A row of random values, added as another program adds it.
    void AddRow(int id, std::mt19937& random) {
        Row row;
        row.k = std::string(1, static_cast<char>('a' + random() % 4));
        row.n = kFractions[random() % std::size(kFractions)];
        const int m = static_cast<int>(random() % 5);
        if (m > 0) row.m = m - 1;
        rows_[id] = row;
        admin_.Exec("insert into " + table_ + " values (" + std::to_string(id) + ", '" + row.k + "', " + row.n + ", " +
                    (row.m ? std::to_string(*row.m) : "null") + ", 0)");
    }

    static std::vector<HistoryIndex> Indexes() {
        return {{1, {1}}, {2, {2}}, {3, {2, 3}}, {4, {4}}, {5, {3, 4}}, {6, {3, 1}}};
    }
    static bool Unique(const HistoryIndex& index) { return index.number == 1 || index.number == 6; }

    // A field of a row as a key value.
    KeyValue RowValue(int id, int32_t field) const {
        const Row& row = rows_.count(id) ? rows_.at(id) : deleted_.at(id);
        switch (field) {
        case 1: return std::to_string(id);
        case 2: return row.k;
        case 3: return row.n;
        case 4: return row.m ? KeyValue(std::to_string(*row.m)) : std::nullopt;
        default: return std::to_string(row.c);
        }
    }
    // NULL first; the text field by its bytes, the others as numbers.
    static int Compare(int32_t field, const KeyValue& a, const KeyValue& b) {
        if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
        if (field == 2) return a->compare(*b) < 0 ? -1 : a->compare(*b) > 0 ? 1 : 0;
        const double x = std::stod(*a), y = std::stod(*b);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    // Row id against the key over its width (the index's fields, then id).
    int CompareRow(const HistoryIndex& index, int id, const std::vector<KeyValue>& key) const {
        std::vector<int32_t> fields = index.fields;
        fields.push_back(1);
        for (size_t i = 0; i < key.size(); ++i)
            if (const int c = Compare(fields[i], RowValue(id, fields[i]), key[i])) return c;
        return 0;
    }
    // The ids in the index's order, equal keys by id.
    std::vector<int> Ordered(const HistoryIndex& index) const {
        std::vector<int> ids;
        for (const auto& [id, row] : rows_) ids.push_back(id);
        std::vector<KeyValue> none;
        std::stable_sort(ids.begin(), ids.end(), [&](int a, int b) {
            for (int32_t field : index.fields)
                if (const int c = Compare(field, RowValue(a, field), RowValue(b, field))) return c < 0;
            return a < b;
        });
        return ids;
    }
    std::string Expected(const HistoryIndex& index, const std::vector<KeyValue>& key, int32_t findType) const {
        const std::vector<int> order = Ordered(index);
        auto first = [&](auto accept) {
            for (int id : order)
                if (accept(CompareRow(index, id, key))) return std::to_string(id);
            return std::string();
        };
        auto last = [&](auto accept) {
            for (auto id = order.rbegin(); id != order.rend(); ++id)
                if (accept(CompareRow(index, *id, key))) return std::to_string(*id);
            return std::string();
        };
        std::string id;
        switch (findType) {
        case kFindEQ: id = first([](int c) { return c == 0; }); return id.empty() ? "error 25" : id;
        case kFindGE:
            // Past the last key a GE answers the last row.
            id = first([](int c) { return c >= 0; });
            return id.empty() ? std::to_string(order.back()) : id;
        case kFindGT: id = first([](int c) { return c > 0; }); return id.empty() ? "error 42" : id;
        case kFindLE: id = last([](int c) { return c <= 0; }); return id.empty() ? "error 41" : id;
        case kFindLT: id = last([](int c) { return c < 0; }); return id.empty() ? "error 41" : id;
        case kFindFirst: return std::to_string(order.front());
        default: return std::to_string(order.back());
        }
    }

    // The buffer as the test sees it: the found record (0 none), the values
    // moved that changed a field, and whether anything was moved since the
    // last clear.
    struct Buffer {
        int record = 0;
        std::map<int32_t, std::string> moved;
        bool changed = false;
    };
    // The value of a field in the buffer as the program reads it ("" for
    // an empty field or a NULL).
    std::string Reads(const Buffer& buffer, int32_t field) const {
        if (const auto put = buffer.moved.find(field); put != buffer.moved.end()) return put->second;
        if (!buffer.record) return "";
        const KeyValue value = RowValue(buffer.record, field);
        return value ? *value : "";
    }
    // What a fresh session answers for the buffer.
    std::string FreshAnswer(const Buffer& buffer, const HistoryIndex& index, int32_t findType) const {
        if (!buffer.record && !buffer.changed && findType != kFindEQ)
            return Expected(index, {}, findType == kFindGE || findType == kFindGT ? kFindFirst : kFindLast);
        bool keyMoved = false;
        for (int32_t field : index.fields) keyMoved = keyMoved || buffer.moved.count(field);
        std::vector<KeyValue> key;
        for (int32_t field : index.fields) {
            if (buffer.moved.count(field))
                key.push_back(buffer.moved.at(field));
            else if (buffer.record)
                key.push_back(RowValue(buffer.record, field));
            else
                key.push_back(field == 2 ? "" : "0");  // a cleared field
        }
        // The record's own key goes on from the record.
        if (buffer.record && !keyMoved && !Unique(index)) key.push_back(std::to_string(buffer.record));
        return Expected(index, key, findType);
    }

    static constexpr int kRows = 24;
    // The values of n: fractions the runtime's number and the server's
    // numeric both hold exactly.
    static constexpr const char* kFractions[] = {"0", "0.5", "1.25", "2"};
    std::map<int, Row> rows_;
    std::map<int, Row> deleted_;  // rows deleted, for a buffer that still holds one
};

TEST_F(DbdkFindHistories, EveryFindAnswersAsAFreshSessionForTheSameBuffer) {
    std::mt19937 random(20261216);
    auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const std::vector<HistoryIndex> indexes = Indexes();
    const int32_t modes[] = {kFindLT, kFindLE, kFindEQ, kFindGE, kFindGT};
    Buffer buffer;
    std::vector<std::string> history;  // the steps since the last clear, for the failure's text
    int failures = 0;
    auto clear = [&] {
        DBDK_FileClear(handle_);
        buffer = Buffer{};
        history.assign(1, "clear");
    };
    auto move = [&](int32_t field, const std::string& value) {
        history.push_back("put " + std::to_string(field) + " " + value);
        runtime_.ClearError();
        DBDK_FieldPutString(handle_, field, value.c_str(), 0, static_cast<int32_t>(value.size()));
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        if (Reads(buffer, field) == value) return;  // the value it holds: no change
        buffer.moved[field] = value;
        buffer.changed = true;
    };
    auto find = [&](const HistoryIndex& index, int32_t findType) {
        history.push_back(std::string(FindTypeName(findType)) + " by " + std::to_string(index.number));
        const std::string expected = FreshAnswer(buffer, index, findType);
        const std::string found = Find(index.number, findType);
        if (found != expected && ++failures <= 10) {
            std::string steps;
            for (const std::string& step : history) steps += step + "; ";
            ADD_FAILURE() << steps << "answered " << found << " (" << lastText_ << "), a fresh session " << expected;
        }
        if (found.rfind("error", 0) == 0) {
            clear();
            return;
        }
        buffer = Buffer{std::atoi(found.c_str()), {}, false};
        history.assign(1, "found " + found);
    };
    // A value of a key field the program moves.
    auto keyValue = [&](int32_t field) {
        if (field == 2) return std::string(1, static_cast<char>('a' + pick(4)));
        if (field == 3) return std::string(kFractions[pick(static_cast<int>(std::size(kFractions)))]);
        return std::to_string(1 + pick(3));
    };
    int nextId = kRows + 1;
    clear();
    for (int step = 0; step < 3000 && failures <= 10; ++step) {
        const int what = pick(108);
        if (what < 12) {
            clear();
            if (pick(2)) move(1, std::to_string(1 + pick(kRows + 1)));
        } else if (what < 45) {
            const int32_t field = 2 + pick(3);
            move(field, keyValue(field));
        } else if (what < 52) {
            clear();
            move(1, std::to_string(1 + pick(kRows)));
            find(indexes[0], kFindEQ);
        } else if (what < 93) {
            find(indexes[static_cast<size_t>(pick(static_cast<int>(indexes.size())))], modes[pick(5)]);
        } else if (what >= 100 && what < 104) {
            // The delete loop: the record found is deleted, and the program
            // finds on from it by the index it walks.
            if (!buffer.record || !buffer.moved.empty()) continue;
            const int id = buffer.record;
            history.push_back("delete " + std::to_string(id));
            runtime_.ClearError();
            DBDK_RecordDelete(handle_);
            ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
            deleted_[id] = rows_.at(id);
            rows_.erase(id);
            find(indexes[static_cast<size_t>(pick(static_cast<int>(indexes.size())))], pick(2) ? kFindGE : kFindLE);
        } else if (what >= 104) {
            // Another program deletes a row other than the record the
            // buffer holds, and adds one where few are left.
            std::vector<int> others;
            for (const auto& [id, row] : rows_)
                if (id != buffer.record) others.push_back(id);
            const int id = others[static_cast<size_t>(pick(static_cast<int>(others.size())))];
            history.push_back("another program deletes " + std::to_string(id));
            admin_.Exec("delete from " + table_ + " where id = " + std::to_string(id));
            deleted_[id] = rows_.at(id);
            rows_.erase(id);
            while (rows_.size() < kRows - 6) AddRow(nextId++, random);
        } else if (buffer.record) {
            // A save of the record: its count, and a key field now and then.
            const int id = buffer.record;
            move(5, std::to_string(step));
            if (pick(2)) {
                const int32_t field = 2 + pick(3);
                move(field, keyValue(field));
            }
            runtime_.ClearError();
            DBDK_RecordSave(handle_);
            ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
            Row& row = rows_[id];
            for (const auto& [field, value] : buffer.moved) {
                if (field == 2) row.k = value;
                if (field == 3) row.n = value;
                if (field == 4) row.m = std::atoi(value.c_str());
                if (field == 5) row.c = std::atoi(value.c_str());
            }
            const auto held = admin_.OneRow("select k, trim_scale(n)::text, m::text, c::text from " + table_ +
                                            " where id = " + std::to_string(id));
            ASSERT_TRUE(held.has_value());
            EXPECT_EQ((*held)[0], KeyValue(row.k));
            EXPECT_EQ((*held)[1], KeyValue(row.n));
            EXPECT_EQ((*held)[2], row.m ? KeyValue(std::to_string(*row.m)) : std::nullopt);
            EXPECT_EQ((*held)[3], KeyValue(std::to_string(row.c)));
            buffer.moved.clear();
            history.assign(1, "saved " + std::to_string(id));
        }
    }
    EXPECT_EQ(failures, 0);
}

}  // namespace
