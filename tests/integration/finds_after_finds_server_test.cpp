// Finds by a non-unique index after other finds of the session: an EQ
// answers a row that holds the key wherever one exists, whatever finds
// (and result sets) came before it.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_copy_fixture.h"
#include "lib/session.h"

namespace {

using namespace data_copy_test;
using kvxhost::FindMode;

// tk: id the primary key (field 1), k (field 2) and j (field 3), with
// non-unique indexes on k and on k, j.
class FindsAfterFinds : public DataCopy {
protected:
    void SetUp() override {
        DataCopy::SetUp();
        if (HasFatalFailure()) return;
        admin_.Exec("create table " + Q("tk") + " (id int primary key, k varchar(5), j int)");
        admin_.Exec("create index on " + Q("tk") + " (k)");
        admin_.Exec("create index on " + Q("tk") + " (k, j)");
        admin_.Exec("insert into " + Q("tk") + " values (1, 'a', 1), (2, 'b', 1), (3, 'c', 1), (4, 'a', 1)");
        h_ = s().Open(TableName("tk", 3));
        ASSERT_NE(h_, 0) << s().LastErrorText();
        const kvxhost::Session::FileShape shape = s().ReadStructure(h_);
        for (size_t i = 1; i < shape.indexes.size(); ++i) {
            const auto& segments = shape.indexes[i];
            if (segments.empty()) continue;
            if (segments[0].field == 1) byId_ = static_cast<int32_t>(i);
            if (segments[0].field == 2 && (segments.size() < 2 || segments[1].field != 3))
                byK_ = static_cast<int32_t>(i);
            if (segments[0].field == 2 && segments.size() >= 2 && segments[1].field == 3)
                byKJ_ = static_cast<int32_t>(i);
        }
        ASSERT_TRUE(byId_ && byK_ && byKJ_) << byId_ << " " << byK_ << " " << byKJ_;
    }
    void TearDown() override {
        if (h_) s().Close(h_);
        DataCopy::TearDown();
    }

    void FindId(const std::string& id) {
        s().Clear(h_);
        s().PutField(h_, 1, id);
        s().Find(h_, byId_, FindMode::EQ);
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
    }

    // An EQ by k (and j on the double index) from the record as it stands:
    // the id it answers, "" for none.
    std::string FindK(int32_t index, const std::string& k) {
        s().PutField(h_, 2, k);
        if (index == byKJ_) s().PutField(h_, 3, "1");
        s().ClearErrors();
        s().Find(h_, index, FindMode::EQ);
        if (s().LastError() != 0) return "";
        std::string id = s().GetField(h_, 1);
        id.erase(0, id.find_first_not_of(' '));
        return id;
    }

    int32_t h_ = 0, byId_ = 0, byK_ = 0, byKJ_ = 0;
};

// The rows that hold each k, the first in the index's order first.
const char* Holding(const std::string& k) { return k == "a" ? "1" : k == "b" ? "2" : "3"; }

// An EQ by k from a found record, from a cleared one, and after an EQ of
// the index answered another row: each answers the first row holding k.
TEST_F(FindsAfterFinds, EqualFindByANonUniqueIndexAnswersTheRowThatHoldsTheKey) {
    for (const int32_t index : {byK_, byKJ_}) {
        SCOPED_TRACE(index == byK_ ? "index on k" : "index on k, j");
        // From another row's record.
        ASSERT_NO_FATAL_FAILURE(FindId("3"));
        EXPECT_EQ(FindK(index, "a"), "1");
        // After an EQ of the index answered row 2, from row 3's record.
        ASSERT_NO_FATAL_FAILURE(FindId("2"));
        EXPECT_EQ(FindK(index, "b"), "2");
        ASSERT_NO_FATAL_FAILURE(FindId("3"));
        EXPECT_EQ(FindK(index, "a"), "1");
        // Then from a cleared record, every key.
        for (const std::string k : {"a", "c", "b", "a"}) {
            SCOPED_TRACE(k);
            s().Clear(h_);
            EXPECT_EQ(FindK(index, k), Holding(k));
        }
        // And from the record an EQ answered, every key.
        for (const std::string k : {"c", "a", "b", "c"}) {
            SCOPED_TRACE(k);
            EXPECT_EQ(FindK(index, k), Holding(k));
        }
        EXPECT_EQ(FindK(index, "x"), "");
        EXPECT_EQ(FindK(index, "a"), "1");
    }
}

}  // namespace

namespace {

// GE and LE by the non-unique index from a record another find of the
// same kind left, and from a cleared one: the first and the last row of
// the key in the index's order.
TEST_F(FindsAfterFinds, RangeFindsByANonUniqueIndexAfterOtherFinds) {
    auto find = [this](FindMode mode, const std::string& k) {
        s().PutField(h_, 2, k);
        s().ClearErrors();
        s().Find(h_, byK_, mode);
        if (s().LastError() != 0) return std::string();
        std::string id = s().GetField(h_, 1);
        id.erase(0, id.find_first_not_of(' '));
        return id;
    };
    for (const FindMode mode : {FindMode::GE, FindMode::LE}) {
        SCOPED_TRACE(mode == FindMode::GE ? "GE" : "LE");
        const std::string first = mode == FindMode::GE ? "1" : "4";
        ASSERT_NO_FATAL_FAILURE(FindId("2"));
        EXPECT_EQ(find(mode, "b"), "2");
        ASSERT_NO_FATAL_FAILURE(FindId("3"));
        EXPECT_EQ(find(mode, "a"), first);
        s().Clear(h_);
        EXPECT_EQ(find(mode, "a"), first);
        s().Clear(h_);
        EXPECT_EQ(find(mode, "c"), "3");
    }
}

}  // namespace
