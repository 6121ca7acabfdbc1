// The fixture of the data-copy tests: the runtime's data file "people"
// (the test host's engine) beside a RECNUM table of that name in the test's
// schema, the session logged in, and the helpers that open, copy and read
// back both sides.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/data_files.h"
#include "lib/session.h"
#include "support/session_schema_fixture.h"
#include "support/test_env.h"

namespace data_copy_test {

using kvx_test::Env;
using kvxhost::DataFileBuilder;
using kvxhost::ProgressLine;

inline constexpr int32_t kCopyStep = 20;
inline constexpr int32_t kInsertCopy = 21;
inline constexpr int32_t kCopyByName = 85;
inline constexpr int32_t kDecimalSeparator = 6;

inline const std::string kColumns =
    ", name varchar(30) not null default '', city varchar(20), amount numeric(8,2), born date, note text";

inline DataFileBuilder People(const std::vector<std::vector<std::string>>& records) {
    DataFileBuilder b("people");
    b.Field("name", kvxhost::kFieldAscii, 30)
        .Field("city", kvxhost::kFieldAscii, 20)
        .Field("amount", kvxhost::kFieldNumeric, 8, 2)
        .Field("born", kvxhost::kFieldDate, 6)
        .Field("note", kvxhost::kFieldText, 200)
        .Index({{1}})
        .Index({{2}, {1}})
        .Index({{4}, {1}}, 1);  // a batch index stays batch
    for (const auto& r : records) b.Record(r);
    return b;
}

inline const std::vector<std::vector<std::string>> kRecords = {
    {"Müller", "Köln", "12.5", "2001-02-03", "a \"quoted\" note"},
    {"Smith", "", "0", ""},
    {"Ng", "Zürich", "99.99", "00-01-15"},  // two-digit year "00"
    {"Olsen", "Oslo", "-3.25", "99-12-31", "line1\nline2"},
};

class DataCopy : public kvx_test::SessionSchemaTest {
protected:
    DataCopy() : SessionSchemaTest("kvx_dc_", "kvx_dc_s_") {}

    void SetUp() override {
        SessionSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        CreateRecnumTable("people", kColumns);
        StartSession();
        s().runtime().dataFiles().Define(People(kRecords));
        s().Login(Env("PGHOST", "localhost") + "//" + database_, Env("PGUSER", "postgres"), Env("PGPASSWORD", ""));
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
    }

    std::string TableName(const std::string& table = "people", int32_t fields = 5) const {
        return "//" + Env("PGHOST", "localhost") + "/" + database_ + "*" + schema_ + "*" + table + "=" +
               std::to_string(fields);
    }
    std::string Q(const std::string& table = "people") const { return schema_ + "." + table; }

    // The rows as text, by RECNUM, in column order.
    std::vector<std::string> Rows(const std::string& table = "people") {
        const std::string sql = "select concat_ws('|', \"RECNUM\", name, coalesce(city, '<null>'),"
                                " coalesce(amount::text, '<null>'), coalesce(born::text, '<null>'),"
                                " coalesce(note, '<null>')) from " + Q(table) + " order by \"RECNUM\"";
        std::vector<std::string> rows;
        const auto result = admin_.Rows(sql);
        EXPECT_TRUE(result.has_value()) << sql << "\n" << admin_.Value(sql);
        if (result)
            for (const auto& row : *result) rows.push_back(row[0].value_or(""));
        return rows;
    }

    // Tables the driver makes go into the test's schema, their ".int" files
    // into a folder of the test's own.
    void MakeTablesInTestSchema() {
        const std::filesystem::path ints = root_ / "ints";
        std::filesystem::create_directories(ints);
        s().runtime().SetOpenPath(ints.string());
        s().CallDriver(0, 93, schema_, std::nullopt, 1);
    }
    // The driver-wide schema and stored definitions go back for later tests.
    void RestoreTableMaking() {
        s().CallDriver(0, 93, std::string(), std::nullopt, 1);
        s().CallDriver(0, 88, std::nullopt, std::nullopt, 0);
    }

    int32_t OpenDataFile(const std::string& name, int32_t mode = 0) {
        int32_t h = 0;
        kvxhost::Runtime::Table()->FileOpen(name.c_str(), mode, &h);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        return h;
    }
    void CloseDataFile(int32_t h) { kvxhost::Runtime::Table()->FileClose(h); }

    int32_t CopyByName(const std::string& source, const std::string& destination, const std::string& filter = "",
                       bool progress = true) {
        return s()
            .CallDriver(0, kCopyByName, source + "||" + destination,
                        filter.empty() ? std::nullopt : std::optional<std::string>(filter), 0, progress)
            .result;
    }
};

}  // namespace data_copy_test
