// Finds by a non-unique index after other finds of the session: an EQ
// answers a row that holds the key wherever one exists, whatever finds
// (and result sets) came before it.
#include <cstdint>
#include <map>
#include <sstream>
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

namespace {

// Tables made by other tools: a primary key and plain indexes over NOT NULL
// columns (k; k, k2; f), the index's equal keys ordered by id. A program
// finds by the primary key, by a plain index, clears, moves a value and
// finds again: each find answers what it would from a fresh session.
//
//   id  k  k2  f        k: a {1, 4, 6}, b {2, 7}, c {3, 5, 8}
//   1   a  0   1.5
//   2   b  0   2.5
//   3   c  0   -1
//   4   a  1   1.5
//   5   c  5   7
//   6   a  2   0.25
//   7   b  3   3
//   8   c  9   0
class PlainNotNullIndexes : public DataCopy {
protected:
    void SetUp() override {
        DataCopy::SetUp();
        if (HasFatalFailure()) return;
        admin_.Exec("create table " + Q("tp") +
                    " (id int primary key, k varchar(10) not null, k2 int not null, f float8 not null)");
        admin_.Exec("create index on " + Q("tp") + " (k)");
        admin_.Exec("create index on " + Q("tp") + " (k, k2)");
        admin_.Exec("create index on " + Q("tp") + " (f)");
        admin_.Exec("insert into " + Q("tp") +
                    " values (1, 'a', 0, 1.5), (2, 'b', 0, 2.5), (3, 'c', 0, -1), (4, 'a', 1, 1.5),"
                    " (5, 'c', 5, 7), (6, 'a', 2, 0.25), (7, 'b', 3, 3), (8, 'c', 9, 0)");
        ASSERT_NO_FATAL_FAILURE(OpenTable("tp", 4));
        ASSERT_TRUE(indexes_.count("1") && indexes_.count("2") && indexes_.count("23") && indexes_.count("4"));
    }
    // Opens the table for the steps, its indexes named by their fields.
    void OpenTable(const std::string& table, int32_t fields) {
        if (h_) s().Close(h_);
        indexes_.clear();
        table_ = table;
        h_ = s().Open(TableName(table, fields));
        ASSERT_NE(h_, 0) << s().LastErrorText();
        const kvxhost::Session::FileShape shape = s().ReadStructure(h_);
        for (size_t i = 1; i < shape.indexes.size(); ++i) {
            std::string names;
            for (const auto& segment : shape.indexes[i]) names += std::to_string(segment.field);
            indexes_[names] = static_cast<int32_t>(i);
        }
    }
    void TearDown() override {
        if (h_) s().Close(h_);
        DataCopy::TearDown();
    }

    // One step of a program: "id N" (Clear, id N, EQ by id), "clear",
    // "put F V" (field F, 1 to 4, moved V), or "<mode> <index>" (EQ, LE,
    // GE, LT, GT by the index of fields "2", "23" or "4"). A find answers
    // the id it found, or "error N".
    std::string Step(const std::string& step) {
        std::istringstream in(step);
        std::string verb, a, b;
        in >> verb >> a >> b;
        s().ClearErrors();
        if (verb == "clear") {
            s().Clear(h_);
            return "";
        }
        if (verb == "put") {
            s().PutField(h_, std::stoi(a), b);
            return "";
        }
        // "num F V": V put on the number road; "read F": the field as that
        // road reads it; "save".
        if (verb == "num") {
            s().PutNumber(h_, std::stoi(a), b);
            return s().LastError() ? "error " + std::to_string(s().LastError()) : "";
        }
        if (verb == "read") return s().GetNumber(h_, std::stoi(a));
        // "delete": the record in the buffer; "gone N": another program
        // deletes row N of the table the steps run on.
        if (verb == "delete") {
            s().Delete(h_);
            return s().LastError() ? "error " + std::to_string(s().LastError()) + " " + s().LastErrorText() : "";
        }
        if (verb == "gone") {
            admin_.Exec("delete from " + Q(table_) + " where id = " + a);
            return "";
        }
        if (verb == "save") {
            s().Save(h_);
            return s().LastError() ? "error " + std::to_string(s().LastError()) + " " + s().LastErrorText() : "";
        }
        if (verb == "id") {
            s().Clear(h_);
            s().PutField(h_, 1, a);
            a = "1";
            verb = "EQ";
        }
        const std::map<std::string, FindMode> modes = {{"EQ", FindMode::EQ}, {"LE", FindMode::LE},
                                                       {"GE", FindMode::GE}, {"LT", FindMode::LT},
                                                       {"GT", FindMode::GT}};
        s().Find(h_, indexes_.at(a), modes.at(verb));
        if (s().LastError() != 0)
            return "error " + std::to_string(s().LastError()) +
                   (s().LastErrorText().empty() ? "" : " " + s().LastErrorText());
        std::string id = s().GetField(h_, 1);
        id.erase(0, id.find_first_not_of(' '));
        return id;
    }

    // Steps, each with what it answers ("" for a step that finds nothing).
    struct Road {
        const char* name;
        std::vector<std::pair<std::string, std::string>> steps;
    };
    void Run(const std::vector<Road>& roads) {
        for (const Road& road : roads) {
            SCOPED_TRACE(road.name);
            for (size_t i = 0; i < road.steps.size(); ++i)
                EXPECT_EQ(Step(road.steps[i].first), road.steps[i].second)
                    << "step " << i << ": " << road.steps[i].first;
        }
    }

    int32_t h_ = 0;
    std::string table_;  // the one open
    std::map<std::string, int32_t> indexes_;  // by the fields of their segments
};

// Each road a list of steps, each find with the id a fresh session answers.
TEST_F(PlainNotNullIndexes, FindsAfterFindsByThePrimaryKeyAnswerTheRowsThatHoldTheKey) {
    const std::vector<Road> roads = {
        {"EQ by k after an EQ by k from another record",
         {{"id 2", "2"}, {"EQ 2", "2"}, {"id 3", "3"}, {"put 2 a", ""}, {"EQ 2", "1"},
          {"clear", ""}, {"put 2 a", ""}, {"EQ 2", "1"},
          {"clear", ""}, {"put 2 c", ""}, {"EQ 2", "3"}}},
        {"EQ by a float column, 0 its key",
         {{"id 2", "2"}, {"EQ 4", "2"}, {"id 3", "3"}, {"put 4 0", ""}, {"EQ 4", "8"},
          {"clear", ""}, {"put 4 0", ""}, {"EQ 4", "8"}, {"clear", ""}, {"put 4 1.5", ""}, {"EQ 4", "1"}}},
        {"LE by k, k2 from a cleared record after an LE from the record",
         {{"id 2", "2"}, {"LE 23", "2"}, {"clear", ""}, {"put 2 b", ""}, {"put 3 0", ""}, {"LE 23", "2"}}},
        {"LE by k, k2 after LEs with the record's own and a moved key",
         {{"id 5", "5"}, {"put 2 b", ""}, {"LE 23", "7"}, {"id 2", "2"}, {"put 2 b", ""}, {"LE 23", "2"},
          {"clear", ""}, {"put 2 c", ""}, {"LE 23", "3"}}},
        {"LE and GE by k after finds by the primary key",
         {{"id 3", "3"}, {"put 2 a", ""}, {"LE 2", "6"}, {"id 8", "8"}, {"put 2 a", ""}, {"GE 2", "1"},
          {"clear", ""}, {"put 2 b", ""}, {"LE 2", "7"}, {"clear", ""}, {"put 2 b", ""}, {"GE 2", "2"},
          {"id 7", "7"}, {"LE 2", "7"}, {"clear", ""}, {"put 2 b", ""}, {"EQ 2", "2"}}},
        {"EQ and LE by k, k2 from a record and cleared, in turns",
         {{"id 4", "4"}, {"EQ 23", "4"}, {"id 6", "6"}, {"put 3 1", ""}, {"EQ 23", "4"},
          {"clear", ""}, {"put 2 c", ""}, {"put 3 5", ""}, {"EQ 23", "5"}, {"LE 23", "5"},
          {"id 1", "1"}, {"put 3 9", ""}, {"put 2 c", ""}, {"LE 23", "8"}, {"clear", ""}, {"put 2 a", ""},
          {"LE 23", "1"}}},
    };
    Run(roads);
}

// A changed key forces a new statement whatever statements the process
// holds: a GT after a save that changed the record's key goes on from the
// new key. A time column reads 0 on the number road: that 0 put back is no
// change. An empty date put over a day the runtime cannot hold (infinity, a
// year past 9999) is no change for the save, but the find takes the empty
// date (NULL, the lowest) as its key, as for any other day.
TEST_F(PlainNotNullIndexes, AFindKeysOnWhatTheProgramPut) {
    admin_.Exec("create table " + Q("cu") + " (id int primary key, name varchar(10) not null)");
    admin_.Exec("insert into " + Q("cu") + " values (13, 'm'), (21, 'n'), (22, 'o'), (23, 'p')");
    ASSERT_NO_FATAL_FAILURE(OpenTable("cu", 2));
    const std::vector<Road> saves = {
        {"a walk, then a GE, a new key saved and a GT",
         {{"clear", ""}, {"GE 1", "13"}, {"GT 1", "21"}, {"GT 1", "22"}, {"GT 1", "23"}, {"GT 1", "error 42"},
          {"clear", ""}, {"GE 1", "13"}, {"put 1 991", ""}, {"save", ""}, {"GT 1", "error 42"},
          {"clear", ""}, {"put 1 21", ""}, {"GE 1", "21"}, {"GT 1", "22"}, {"put 1 992", ""}, {"save", ""},
          {"GT 1", "error 42"}, {"LT 1", "991"}}},
        {"an EQ, a new key saved and a GT", {{"id 23", "23"}, {"put 1 5", ""}, {"save", ""}, {"GT 1", "21"}}},
    };
    Run(saves);

    admin_.Exec("create table " + Q("ti") + " (id int primary key, t time not null, d date)");
    admin_.Exec("create index on " + Q("ti") + " (t)");
    admin_.Exec("create index on " + Q("ti") + " (d)");
    admin_.Exec("insert into " + Q("ti") + " values (1, '08:00', null), (2, '09:30', 'infinity'),"
                " (3, '12:00', '12000-01-01'), (4, '12:00', '2020-01-02')");
    ASSERT_NO_FATAL_FAILURE(OpenTable("ti", 3));
    const std::string values = "select string_agg(t || '|' || coalesce(d::text, '-'), ',' order by id) from " + Q("ti");
    const std::string before = admin_.Value(values);
    const std::vector<Road> puts = {
        {"a time's 0 put back",
         {{"id 2", "2"}, {"read 2", "0"}, {"num 2 0", ""}, {"EQ 2", "2"}, {"num 2 0", ""}, {"GT 2", "3"},
          {"id 4", "4"}, {"num 2 0", ""}, {"LE 2", "4"}, {"num 2 0", ""}, {"save", ""}}},
        {"an empty date over infinity",
         {{"id 2", "2"}, {"put 3", ""}, {"EQ 3", "1"}, {"id 2", "2"}, {"put 3", ""}, {"GE 3", "1"},
          {"id 2", "2"}, {"num 3 0", ""}, {"EQ 3", "1"}, {"id 2", "2"}, {"put 3", ""}, {"save", ""}}},
        {"an empty date over a year past 9999",
         {{"id 3", "3"}, {"put 3", ""}, {"EQ 3", "1"}, {"id 3", "3"}, {"put 3", ""}, {"GT 3", "4"},
          {"id 3", "3"}, {"put 3", ""}, {"save", ""}}},
    };
    Run(puts);
    // No save changed a value.
    EXPECT_EQ(admin_.Value(values), before);
}

}  // namespace

namespace {

// A GE (LE) whose key no row holds goes on past the key (a plain index's
// key with the record's id, then the rows after the key): a later GE (LE)
// of the same index from a moved key still answers the first (last) row
// that holds it. Each road on a table of its own, the rows of the key k:
//
//   id  k        a {6}, c {2, 5}, m {3, 4}, z {1}
TEST_F(PlainNotNullIndexes, FindsAfterAFindThatWentPastItsKeyAnswerTheRowsThatHoldTheKey) {
    const std::vector<Road> roads = {
        {"the delete loop by GE, then lookups",
         {{"clear", ""}, {"put 2 a", ""}, {"GE 2", "6"}, {"delete", ""}, {"GE 2", "2"},
          {"clear", ""}, {"put 2 c", ""}, {"GE 2", "2"}, {"clear", ""}, {"put 2 m", ""}, {"GE 2", "3"},
          {"clear", ""}, {"put 2 c", ""}, {"GE 2", "2"}}},
        {"the delete loop by LE, then lookups",
         {{"id 1", "1"}, {"delete", ""}, {"LE 2", "4"}, {"clear", ""}, {"put 2 c", ""}, {"LE 2", "5"},
          {"clear", ""}, {"put 2 m", ""}, {"LE 2", "4"}, {"clear", ""}, {"put 2 c", ""}, {"LE 2", "5"}}},
        {"another program deletes the found row, GE",
         {{"clear", ""}, {"put 2 a", ""}, {"GE 2", "6"}, {"gone 6", ""}, {"GE 2", "2"},
          {"clear", ""}, {"put 2 c", ""}, {"GE 2", "2"}, {"clear", ""}, {"put 2 m", ""}, {"GE 2", "3"}}},
        {"another program deletes the found row, LE",
         {{"clear", ""}, {"put 2 z", ""}, {"LE 2", "1"}, {"gone 1", ""}, {"LE 2", "4"},
          {"clear", ""}, {"put 2 c", ""}, {"LE 2", "5"},
          {"clear", ""}, {"put 2 m", ""}, {"LE 2", "4"}}},
    };
    int serial = 0;
    for (const Road& road : roads) {
        const std::string table = "sv" + std::to_string(++serial);
        admin_.Exec("create table " + Q(table) + " (id int primary key, k varchar(10) not null)");
        admin_.Exec("create index on " + Q(table) + " (k)");
        admin_.Exec("insert into " + Q(table) + " values (1, 'z'), (2, 'c'), (3, 'm'), (4, 'm'), (5, 'c'), (6, 'a')");
        ASSERT_NO_FATAL_FAILURE(OpenTable(table, 2));
        Run({road});
    }

    // A key with fractions: two rows hold 1.5.
    admin_.Exec("create table " + Q("sn") + " (id int primary key, n numeric(10,3) not null)");
    admin_.Exec("create index on " + Q("sn") + " (n)");
    admin_.Exec("insert into " + Q("sn") + " values (1, 10), (2, 1.5), (3, 1.5), (4, 0.25), (5, 2.125)");
    ASSERT_NO_FATAL_FAILURE(OpenTable("sn", 2));
    Run({{"a numeric key with fractions",
          {{"clear", ""}, {"put 2 0.25", ""}, {"GE 2", "4"}, {"delete", ""}, {"GE 2", "2"},
           {"clear", ""}, {"put 2 1.5", ""}, {"GE 2", "2"}, {"clear", ""}, {"put 2 2.125", ""}, {"GE 2", "5"},
           {"clear", ""}, {"put 2 10", ""}, {"LE 2", "1"}, {"gone 1", ""}, {"LE 2", "5"},
           {"clear", ""}, {"put 2 1.5", ""}, {"LE 2", "3"}}}});
}

}  // namespace
