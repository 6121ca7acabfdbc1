// RowIDs on a hand-built file: the text composed from the primary key's
// fields, split back into them, handed to the runtime's RowID buffer and
// kept in the file record, also for keys longer than 5100 bytes.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "dbdk/rowid.h"
#include "support/dbdk_field_test_support.h"

namespace {

using namespace field_test;

class RowIdText : public FieldFileTest {
protected:
    void SetUp() override {
        FieldFileTest::SetUp();
        Build({{"code", kDfAscii, 10, 44}, {"line", kDfNumeric, 6, 8}, {"due", kDfDate, 6, 40}});
    }
    std::string Compose(int32_t limit = 5100) {
        std::string out(static_cast<size_t>(limit) + 1, '#');
        const int32_t n = ComposeRowId(file_, out.data(), limit);
        EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
        return out.substr(0, static_cast<size_t>(n));
    }
    std::string RowIdOfRuntime(HostRowId* rowId) {
        DBDK_GetRowID(kHandle, rowId);
        return rowId->bytes ? std::string(reinterpret_cast<char*>(rowId->bytes), static_cast<size_t>(rowId->length))
                            : std::string();
    }
};

TEST_F(RowIdText, EachPartTakesItsFieldsBufferLength) {
    PrimaryIndex({1, 2});
    Set(1, "ABC");
    Set(2, "12");
    EXPECT_EQ(Compose(), "ABC" + std::string(41, ' ') + "12" + std::string(6, ' '));
    Set(2, "");
    EXPECT_EQ(Compose(), "ABC" + std::string(41, ' ') + "0" + std::string(7, ' '));
    EXPECT_EQ(Compose(10), "ABC" + std::string(7, ' '));
    // A date part is the runtime's text of the date.
    PrimaryIndex({3, 1});
    Set(3, "2024-02-29");
    EXPECT_EQ(Compose(), "02/29/2024" + std::string(30, ' ') + "ABC" + std::string(41, ' '));
}

TEST_F(RowIdText, SplittingPutsThePartsBack) {
    PrimaryIndex({1, 2, 3});
    const std::string rowId = "ABC" + std::string(41, ' ') + "12" + std::string(6, ' ') + "02/29/2024";
    SplitRowId(file_, rowId.data(), static_cast<int32_t>(rowId.size()));
    EXPECT_EQ(Value(1), "ABC");
    EXPECT_EQ(Value(2), "12");
    EXPECT_EQ(Value(3), "2024-02-29");
    EXPECT_EQ(Compose(), rowId + std::string(30, ' '));
    // A shorter RowID clears the fields it does not reach: the found record
    // changes.
    file_->recordState = kRecordFound;
    file_->bufferChanged = 0;
    SplitRowId(file_, rowId.data(), 44);
    EXPECT_EQ(Value(1), "ABC");
    EXPECT_EQ(Value(2), "");
    EXPECT_EQ(Value(3), "");
    EXPECT_EQ(file_->recordState, kRecordChanged);
    EXPECT_EQ(file_->bufferChanged, 1);
    // Text of the next part never leaks into a field.
    SplitRowId(file_, "\xC3\xA9", 1);
    EXPECT_EQ(Value(1), "");
}

TEST_F(RowIdText, TheRuntimesBufferGrowsToTheWholeKey) {
    PrimaryIndex({1, 2});
    HostRowId rowId{0, nullptr};
    RowIdOfRuntime(&rowId);
    EXPECT_EQ(rowId.bytes, nullptr);  // no current record: a null RowID
    Set(1, "ABC");
    Set(2, "12");
    file_->recordState = kRecordFound;
    EXPECT_EQ(RowIdOfRuntime(&rowId), "ABC" + std::string(41, ' ') + "12" + std::string(6, ' '));
    // A larger buffer keeps its length; a zero follows the RowID.
    FakeRuntime::Resize(&rowId, 100);
    DBDK_GetRowID(kHandle, &rowId);
    EXPECT_EQ(rowId.length, 100);
    EXPECT_EQ(rowId.bytes[52], '\0');
    FakeRuntime::SetNull(&rowId);
}

TEST_F(RowIdText, KeysLongerThanTheUsualLimitKeepEveryByte) {
    Build({{"text", kDfAscii, 1500, 6004}, {"line", kDfNumeric, 6, 8}});
    PrimaryIndex({1, 2});
    const std::string text(1500, 'x');
    Set(1, text);
    Set(2, "7");
    file_->recordState = kRecordFound;
    HostRowId rowId{0, nullptr};
    const std::string composed = RowIdOfRuntime(&rowId);
    ASSERT_EQ(composed.size(), 6012u);
    FillHostRowId(file_);
    ASSERT_EQ(file_->currentRowIdLength, 6012);
    EXPECT_EQ(std::string(file_->currentRowId, 6012), composed);
    Set(1, "");
    Set(2, "");
    SplitRowId(file_, composed.data(), static_cast<int32_t>(composed.size()));
    EXPECT_EQ(Value(1), text);
    EXPECT_EQ(Value(2), "7");
    FakeRuntime::SetNull(&rowId);
}

}  // namespace
