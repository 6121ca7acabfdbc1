// Table filters run by the real server the way finds append them to their
// WHERE clause: override values holding quotes, backslashes and SQL select
// exactly the rows that hold them, and the program's own text runs as given.
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbdk/table_filter.h"
#include "model/column_definition.h"
#include "model/driver_file.h"
#include "model/table_definition.h"
#include "pg/pg_sql_api.h"
#include "support/pg_env.h"

namespace {

// The process id plus the steady clock's count modulo 1000000 keeps names apart between runs.
std::string UniqueName(const char* prefix) {
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return std::string(prefix) + std::to_string(getpid()) + "_" + std::to_string(now % 1000000);
}

class Server {
public:
    // An empty conninfo makes libpq take the PG environment variables; the notice processor
    // silences server notices.
    Server() : conn_(PQconnectdb("")) { PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr); }
    ~Server() { PQfinish(conn_); }
    bool Ok() const { return PQstatus(conn_) == CONNECTION_OK; }
    void Run(const std::string& sql) {
        PGresult* result = PQexec(conn_, sql.c_str());
        EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << sql << "\n" << PQerrorMessage(conn_);
        PQclear(result);
    }
    // The ids the statement selects, or none when the server refuses it.
    std::optional<std::vector<int>> Ids(const std::string& sql) {
        PGresult* result = PQexec(conn_, sql.c_str());
        std::optional<std::vector<int>> ids;
        if (PQresultStatus(result) == PGRES_TUPLES_OK) {
            ids.emplace();
            for (int i = 0; i < PQntuples(result); ++i) ids->push_back(std::atoi(PQgetvalue(result, i, 0)));
        }
        PQclear(result);
        return ids;
    }

private:
    PGconn* conn_;
};

// The open file of the test table: fields 1 name (ASCII), 2 qty (numeric),
// 3 d (date), each on its server column.
class TableFile {
public:
    // Builds the driver file by hand, with no server behind it: the fields array has four slots,
    // slot 0 unused, and field i + 1 maps to column i.
    TableFile() {
        api_.SetDateStyle(2);
        table_.loaded = 1;
        file_ = AllocateDriverFile();
        file_->dbms = &api_;
        file_->tableDefinition = &table_;
        const struct {
            const char* name;
            int32_t type;
        } columns[] = {{"name", 0}, {"qty", 1}, {"d", 2}};
        file_->numFields = 3;
        file_->fields = static_cast<CDriverField*>(std::calloc(4, sizeof(CDriverField)));
        for (int32_t i = 0; i < 3; ++i) {
            auto* column = new CColumnDefinition();
            std::strcpy(column->name, columns[i].name);
            table_.AddColumn(column);
            file_->fields[i + 1].fieldNum = i + 1;
            file_->fields[i + 1].nativeField = i;
            file_->fields[i + 1].dataType = columns[i].type;
        }
    }
    ~TableFile() { FreeDriverFile(file_); }
    // The previous value is freed first; a null value clears the override and leaves its length at
    // 0.
    void Override(int32_t field, const char* value) {
        CDriverField& f = file_->fields[field];
        std::free(f.overrideValue);
        f.overrideValue = value ? strdup(value) : nullptr;
        f.overrideValueLength = value ? static_cast<int32_t>(std::strlen(value)) : 0;
        f.overrideValueCapacity = f.overrideValueLength;
    }
    CDriverFile* get() { return file_; }
    // An inactive filter, or one with no text, reads as empty, so Rows then selects every row.
    std::string Filter() const { return file_->filterActive && file_->filterText ? file_->filterText : ""; }

private:
    CPgSqlApi api_;
    CTableDefinition table_;
    CDriverFile* file_ = nullptr;
};

class FilterServer : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(server_.Ok());
        table_ = UniqueName("kvx_d1_filter_");
        server_.Run("create table " + table_ + " (id int, name text, qty int, d date)");
        // Row 1 holds a quote, row 2 the same name without one, row 3 an escape string whose
        // doubled backslash stores one backslash, and row 4 text shaped like SQL.
        server_.Run("insert into " + table_ +
                    " values (1, 'O''Brien', 5, '2024-01-31'), (2, 'OBrien', 5, '2024-02-01'),"
                    " (3, e'a\\\\b', 7, '2024-01-31'), (4, 'x'' or ''a''=''a', 8, '2024-03-01')");
    }
    void TearDown() override {
        if (!table_.empty()) server_.Run("drop table if exists " + table_);
    }
    // Filters begin with their own connective, so they are appended after "where true".
    std::optional<std::vector<int>> Rows(const std::string& filter) {
        return server_.Ids("select id from " + table_ + " where true " + filter + " order by id");
    }

    Server server_;
    std::string table_;
};

TEST_F(FilterServer, OverrideValuesSelectExactlyTheirRows) {
    struct Case {
        const char* name;
        const char* qty;
        const char* date;
        std::optional<std::vector<int>> rows;  // none: the server refuses the value
    };
    // The last two qty values must be refused by the server, so neither returns any row.
    const Case cases[] = {
        {"O'Brien", nullptr, nullptr, std::vector<int>{1}},
        {"x' or 'a'='a", nullptr, nullptr, std::vector<int>{4}},
        {"a\\b", nullptr, nullptr, std::vector<int>{3}},
        {"O'Brien", "5", nullptr, std::vector<int>{1}},
        {nullptr, "5", nullptr, std::vector<int>{1, 2}},
        {nullptr, nullptr, "2024-01-31", std::vector<int>{1, 3}},
        {nullptr, "5 or 1=1", nullptr, std::nullopt},
        {nullptr, "5) or (1=1", nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        // A fresh file for each case, so no override carries into the next.
        TableFile file;
        file.Override(1, c.name);
        file.Override(2, c.qty);
        file.Override(3, c.date);
        AddFilterFieldCondition(file.get());
        ASSERT_EQ(file.get()->filterActive, 1);
        EXPECT_EQ(Rows(file.Filter()), c.rows) << file.Filter();
    }
}

TEST_F(FilterServer, ProgramTextRunsAsGiven) {
    TableFile file;
    // The text has no leading "and", yet it runs after "where true"; rows 2 and 4 match.
    SetTableFilter(file.get(), "name = 'OBrien' or qty = 8");
    EXPECT_EQ(Rows(file.Filter()), (std::vector<int>{2, 4})) << "its own parentheses keep the or inside";
    // The second filter replaces the first: only row 3 comes back.
    SetTableFilter(file.get(), " and qty = 7");
    EXPECT_EQ(Rows(file.Filter()), std::vector<int>{3});
}

}  // namespace
