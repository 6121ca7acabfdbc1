// Reading and writing fields of rows found on the real server, with the
// test host's runtime: every column type in the runtime's forms, NULL
// columns, the lazy loading of a found row, dates past 2500 and the
// two-digit-year display, numbers through DBDK_FieldGetBCD, writes that
// change the found record, and fills from the server's own bounds.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvx/driver_entries.h"
#include "lib/host_number.h"
#include "lib/runtime.h"
#include "model/driver_file.h"
#include "model/find_statement.h"
#include "runtime/driver_state.h"
#include "support/driver_test_support.h"
#include "support/pg_test_support.h"

namespace {

namespace fs = std::filesystem;

using kvx_test::Env;
using kvx_test::UniqueName;

// The fixture drives the DBDK entry points directly against a host runtime, with no session in
// between.
class FieldsServer : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok());
        root_ = fs::path(::testing::TempDir()) / UniqueName("kvx_d4f_");
        kvx_test::StartHostDriver(root_);
        // Date order 0 gives the month/day/year texts the tests expect, such as 02/29/2024.
        setenv("KVX_DATE_ORDER", "0", 1);

        schema_ = UniqueName("kvx_d4f_s_");
        admin_.Exec("create schema " + schema_);
        admin_.Exec("create table " + schema_ +
                    ".items (\"RECNUM\" int8 not null, name varchar(10), qty numeric(6,2), due date,"
                    " stamp timestamp, notes text, code int4, tag uuid)");
        admin_.Exec("create unique index on " + schema_ + ".items (\"RECNUM\")");
        // Row 1 holds a value in every column, row 2 is NULL in every column, and row 3 holds edge
        // values: a year-3000 date, a fractional second, empty text and negative numbers.
        admin_.Exec("insert into " + schema_ +
                    ".items values (1, 'Zo\xC3\xAB', 12.5, '2024-02-29', '2024-02-29 13:45:10', 'notes one', 42,"
                    " 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'),"
                    " (2, null, null, null, null, null, null, null),"
                    " (3, 'late', -3.25, '3000-06-01', '1999-12-31 23:59:59.5', '', -7, null)");
        runtime_.ClearError();
        kvx_test::LoginDriver(host_, database_);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        // The handle is allocated first and passed in by pointer; the open is judged by whether
        // FileData has a record afterwards.
        handle_ = runtime_.AllocateHandle();
        int32_t passed = handle_;
        DBDK_FileOpen(("//" + host_ + "/" + database_ + "*" + schema_ + "*items=7").c_str(), 0, &passed);
        file_ = static_cast<CDriverFile*>(runtime_.FileData(handle_));
        ASSERT_NE(file_, nullptr) << runtime_.LastErrorText();
        ASSERT_EQ(file_->hasRecnum, 1);
        // Seven fields besides RECNUM, one for each column after it.
        ASSERT_EQ(file_->numFields, 7);
    }
    void TearDown() override {
        if (handle_) runtime_.ReleaseHandle(handle_);
        kvx_test::StopHostDriver();
        unsetenv("KVX_DATE_ORDER");
        if (!schema_.empty()) admin_.Exec("drop schema if exists " + schema_ + " cascade");
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // The RECNUM text goes into field 0 and an equal find on index 0 follows; 0 means the row was
    // found.
    uint16_t FindRecnum(int recnum) {
        runtime_.ClearError();
        const std::string text = std::to_string(recnum);
        DBDK_FieldPutString(handle_, 0, text.c_str(), 0, static_cast<int32_t>(text.size()));
        DBDK_RecordFind(handle_, 0, kFindEQ);
        return runtime_.LastError();
    }
    std::string Get(int32_t field) {
        // The buffer holds room 4096, one byte for a terminator and 8 guard bytes of '#'; any
        // change to the guard bytes means the read went past its room.
        std::string buffer(4096 + 1 + 8, '#');
        const int32_t n = DBDK_FieldGetString(handle_, field, buffer.data(), 0, 4096);
        EXPECT_EQ(buffer.substr(4097), std::string(8, '#')) << "the read wrote past its size";
        // A negative count gives an empty string.
        return buffer.substr(0, static_cast<size_t>(std::max(n, 0)));
    }
    std::string Number(int32_t field) {
        // The number is zero-initialised, so a field the read leaves alone formats as 0.
        HostNumber number{};
        DBDK_FieldGetBCD(handle_, field, &number);
        return kvxhost::FormatNumber(number);
    }
    void Put(int32_t field, const std::string& text) {
        runtime_.ClearError();
        DBDK_FieldPutString(handle_, field, text.c_str(), 0, static_cast<int32_t>(text.size()));
    }
    // The raw stored value, which after a put holds the server's form rather than the runtime's.
    std::string Value(int32_t field) const {
        const CDriverField& f = file_->fields[field];
        return std::string(f.value, static_cast<size_t>(f.valueLength));
    }

    kvxhost::Runtime runtime_;
    kvx_test::Admin admin_;
    fs::path root_;
    std::string schema_;
    int32_t handle_ = 0;
    CDriverFile* file_ = nullptr;
    const std::string host_ = Env("PGHOST", "localhost");
    const std::string database_ = Env("PGDATABASE", "postgres");
};

TEST_F(FieldsServer, FoundRowsReadInTheRuntimesForms) {
    ASSERT_EQ(FindRecnum(1), 0) << runtime_.LastErrorText();
    // The key came in with the find; the other values wait for their read.
    EXPECT_EQ(file_->fields[0].valueState, kValueSet);
    EXPECT_EQ(file_->fields[1].valueState, kValueInRowBuffer);
    EXPECT_EQ(Get(0), "1");
    EXPECT_EQ(Get(1), "Zo\xC3\xAB" + std::string(7, ' '));
    EXPECT_EQ(file_->fields[1].valueState, kValueSet);
    EXPECT_EQ(Get(2), "12.50");
    EXPECT_EQ(Get(3), "02/29/2024");
    EXPECT_EQ(Get(4), "02/29/2024 13:45:10");
    EXPECT_EQ(Get(5), "notes one");
    EXPECT_EQ(Get(6), "42");
    const std::string tag = Get(7);  // blank-padded to the field's length
    EXPECT_EQ(tag.substr(0, 36), "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
    EXPECT_EQ(tag.find_first_not_of(' ', 36), std::string::npos);
    EXPECT_EQ(Number(2), "12.5");
    EXPECT_EQ(Number(3), std::to_string(runtime_.DateTextToNumber("02/29/2024")));
    EXPECT_EQ(Number(0), "1");
    // A text field read as a number answers 0.
    EXPECT_EQ(Number(1), "0");
    // The runtime's formats decide the texts.
    runtime_.SetAttribute(DF_DATE_FORMAT, 1);
    runtime_.SetAttribute(DF_DATE_SEPARATOR, '.');
    runtime_.SetAttribute(DF_DECIMAL_SEPARATOR, ',');
    EXPECT_EQ(Get(3), "29.02.2024");
    EXPECT_EQ(Number(2), "12.5");
    file_->twoDigitYear = 1;
    EXPECT_EQ(Get(3), "29.02.24");
    EXPECT_EQ(runtime_.LastError(), 0);
}

TEST_F(FieldsServer, NullColumnsAndDatesPastTheRuntimesEnd) {
    ASSERT_EQ(FindRecnum(2), 0) << runtime_.LastErrorText();
    // A NULL varchar reads as blanks to its length of 10, while NULL numbers, dates, date-times
    // and text read empty.
    EXPECT_EQ(Get(1), std::string(10, ' '));
    EXPECT_EQ(Get(2), "");
    EXPECT_EQ(Get(3), "");
    EXPECT_EQ(Get(4), "");
    EXPECT_EQ(Get(5), "");
    EXPECT_EQ(Number(3), "0");
    ASSERT_EQ(FindRecnum(3), 0) << runtime_.LastErrorText();
    EXPECT_EQ(Get(3), "06/01/3000") << "a date past the runtime's 2500 reads as it is";
    // The half second is shown with three fraction digits.
    EXPECT_EQ(Get(4), "12/31/1999 23:59:59.500");
    EXPECT_EQ(Get(2), "-3.25");
    EXPECT_EQ(Get(6), "-7");
    file_->twoDigitYear = 1;
    EXPECT_EQ(Get(3), "06/01/3000") << "a date past 2099 keeps its four-digit year";
}

TEST_F(FieldsServer, WritesChangeTheFoundRecordInServerForms) {
    ASSERT_EQ(FindRecnum(1), 0) << runtime_.LastErrorText();
    EXPECT_EQ(file_->recordState, kRecordFound);
    // The number is kept at the column's scale of 2, and the first put changes the state to
    // kRecordChanged.
    Put(2, "7");
    EXPECT_EQ(Value(2), "7.00");
    EXPECT_EQ(file_->recordState, kRecordChanged);
    Put(3, "12/31/3000");
    EXPECT_EQ(Value(3), "3000-12-31") << "kept, not replaced by the runtime's last day";
    Put(4, "01/02/2003 04:05:06");
    // Three fraction digits are written even when the input has none.
    EXPECT_EQ(Value(4), "2003-01-02 04:05:06.000");  // the column keeps fractions
    Put(1, "\xC3\xA9t\xC3\xA9 d\xE2\x82\xAC grand");
    // A value too long for varchar(10) is cut to fit; the server's length check just below
    // confirms the result.
    EXPECT_EQ(Value(1), "\xC3\xA9t\xC3\xA9 d\xE2\x82\xAC gra");
    // What the server would take for the column.
    EXPECT_EQ(admin_.Value("select '" + Value(3) + "'::date = date '3000-12-31'"), "t");
    EXPECT_EQ(admin_.Value("select length('" + Value(1) + "'::varchar(10))"), "10");
    // Reads of unread fields still see the found row.
    EXPECT_EQ(Get(5), "notes one");
    EXPECT_EQ(runtime_.LastError(), 0);
}

TEST_F(FieldsServer, FillsTakeTheServersBounds) {
    // 0 fills the highest value and 1 the lowest, each from the column's server type: int4 range,
    // numeric(6,2) giving -9999.99, and the highest uuid.
    DBDK_FileClear(handle_);
    DBDK_FieldFill(handle_, 6, 0);
    EXPECT_EQ(Value(6), "2147483647");
    DBDK_FieldFill(handle_, 6, 1);
    EXPECT_EQ(Value(6), "-2147483648");
    DBDK_FieldFill(handle_, 2, 1);
    EXPECT_EQ(Value(2), "-9999.99");
    DBDK_FieldFill(handle_, 7, 0);
    EXPECT_EQ(Value(7), "ffffffff-ffff-ffff-ffff-ffffffffffff");
    DBDK_FieldFill(handle_, 1, 0);
    const std::string high = Value(1);
    ASSERT_FALSE(high.empty());
    // The highest character ten times, and nothing the server sorts after.
    EXPECT_EQ(admin_.Value("select count(*) from " + schema_ + ".items where name > '" + high + "'"), "0");
    // Fills on a cleared buffer mark the buffer changed but create no record.
    EXPECT_EQ(file_->recordState, kNoRecord);
    EXPECT_EQ(file_->bufferChanged, 1);
}

}  // namespace
