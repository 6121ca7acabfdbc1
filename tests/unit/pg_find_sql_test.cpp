// The exact SQL of finds, inserts, updates and deletes, built without a
// server: every find type on a three-segment index with a lower() and a
// DESC segment, the variations of the tail and the constraint, citext
// operators, and the record-change statements with their parameter numbers.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/df_index.h"
#include "model/find_statement.h"
#include "model/table_definition.h"
#include "pg/connection_state.h"
#include "pg/pg_sql_api.h"
#include "model/type_mapping.h"

namespace {

struct Segment {
    int32_t column;
    bool lowerCase;
    bool descending;
};

CColumnDefinition* Column(const char* name, uint32_t typeOid, uint32_t length, bool serial = false) {
    auto* column = new CColumnDefinition;
    std::strcpy(column->name, name);
    column->typeOid = typeOid;
    column->length = length;
    column->hasDefault = serial;
    column->hasSequenceDefault = serial;
    // Key columns as the driver's own tables make them.
    column->nullable = 0;
    return column;
}

// Table "s"."t" (id serial, a int, b varchar(20), c int, x int, all NOT NULL); index 0 is
// the primary key (id), index 1 is (a, lower(b), c DESC).
class FindSql : public ::testing::Test {
protected:
    void SetUp() override {
        std::strcpy(table_.schemaName, "s");
        std::strcpy(table_.tableName, "t");
        std::strcpy(table_.qualifiedName, "\"s\".\"t\"");
        table_.AddColumn(Column("id", kPgInt4, 10, true));
        table_.AddColumn(Column("a", kPgInt4, 10));
        table_.AddColumn(Column("b", kPgVarchar, 20));
        table_.AddColumn(Column("c", kPgInt4, 10));
        table_.AddColumn(Column("x", kPgInt4, 10));
        table_.loaded = 1;
        table_.tableNumber = 7;
        table_.options.primaryIndex = 0;
        AddIndex(0, {{0, false, false}}, true);
        AddIndex(1, {{1, false, false}, {2, true, false}, {3, false, true}}, true);
        api_.ConnectionManager().m_ServerVersionNumber = 15000000;
    }

    CDFIndex* AddIndex(int32_t number, const std::vector<Segment>& segments, bool unique) {
        auto* server = new CServerIndexDefinition;
        std::snprintf(server->name, sizeof server->name, "t_%d", number);
        server->unique = unique;
        auto* index = new CDFIndex;
        index->indexNum = number;
        index->nativeIndex = table_.ServerIndexCount();
        int32_t place = 0;
        for (const Segment& s : segments) {
            server->columns.push_back({s.column, place, s.descending, s.lowerCase});
            auto segment = std::make_unique<CIndexSegment>();
            segment->segmentField = s.column;
            segment->segmentPosition = place++;
            segment->lowerCase = s.lowerCase;
            segment->segmentDirection = s.descending;
            segment->typeOid = table_.columns[static_cast<size_t>(s.column)]->typeOid;
            index->serverSegments.push_back(std::move(segment));
        }
        table_.AddServerIndex(server);
        table_.AddDataFlexIndex(index);
        return index;
    }

    // The statements the find would run, condition by condition.
    std::vector<std::string> Statements(int32_t index, int32_t findType, int32_t rowLimit = 1,
                                        const char* constraint = nullptr) {
        CDFIndex* dfIndex = table_.GetDataFlexIndex(index);
        int32_t parameters = -1;
        EXPECT_TRUE(api_.BuildFindStatements(&table_, dfIndex, findType,
                                             static_cast<int32_t>(StatementKindForFindType(findType)), rowLimit,
                                             constraint, &parameters));
        EXPECT_EQ(parameters, findType == kFindFirst || findType == kFindLast ? 0 : dfIndex->ServerSegmentCount());
        CFindStatement* statement = dfIndex->GetFindStatement(findType);
        std::vector<std::string> texts;
        const std::string head = statement->selectText ? statement->selectText : "<no head>";
        const std::string tail = statement->m_lpszOrder ? statement->m_lpszOrder : "<no tail>";
        if (statement->count == 0) texts.push_back(head + tail);
        for (int32_t i = 0; i < statement->count; ++i) {
            texts.push_back(head + " where " + statement->conditions[i].condition + tail);
            EXPECT_EQ(statement->conditions[i].statementKind, StatementKindForFindType(findType));
            EXPECT_EQ(statement->conditions[i].rowCount, static_cast<uint32_t>(rowLimit));
        }
        return texts;
    }

    std::vector<uint32_t> ParameterCounts(int32_t index, int32_t findType) {
        CFindStatement* statement = table_.GetDataFlexIndex(index)->GetFindStatement(findType);
        std::vector<uint32_t> counts;
        for (int32_t i = 0; i < statement->count; ++i) counts.push_back(statement->conditions[i].keyParameterCount);
        return counts;
    }

    CTableDefinition table_;
    CPgSqlApi api_;
};

const std::string kHead = "select \"id\", \"a\", \"b\", \"c\", \"x\" from \"s\".\"t\"";
const std::string kForward = " order by \"a\", lower(\"b\"), \"c\" DESC limit 1";
const std::string kBackward = " order by \"a\" DESC, lower(\"b\") DESC, \"c\" limit 1";

TEST_F(FindSql, EveryFindTypeOnThreeSegmentsWithLowerAndDesc) {
    struct Case {
        int32_t findType;
        std::vector<std::string> conditions;
        std::string tail;
    };
    const std::vector<Case> cases = {
        {kFindLT,
         {"(\"a\" = $1 AND lower(\"b\") = $2 AND \"c\" > $3)", "(\"a\" = $1 AND lower(\"b\") < $2)", "(\"a\" < $1)"},
         kBackward},
        {kFindLE,
         {"(\"a\" = $1 AND lower(\"b\") = $2 AND \"c\" >= $3)", "(\"a\" = $1 AND lower(\"b\") < $2)", "(\"a\" < $1)"},
         kBackward},
        {kFindEQ, {"(\"a\" = $1 AND lower(\"b\") = $2 AND \"c\" = $3)"},
         " order by \"a\", lower(\"b\"), \"c\" limit 1"},
        {kFindGE,
         {"(\"a\" = $1 AND lower(\"b\") = $2 AND \"c\" <= $3)", "(\"a\" = $1 AND lower(\"b\") > $2)", "(\"a\" > $1)"},
         kForward},
        {kFindGT,
         {"(\"a\" = $1 AND lower(\"b\") = $2 AND \"c\" < $3)", "(\"a\" = $1 AND lower(\"b\") > $2)", "(\"a\" > $1)"},
         kForward},
        {kFindRefresh, {"(\"a\" = $1 AND lower(\"b\") = $2 AND \"c\" = $3)"},
         " order by \"a\", lower(\"b\"), \"c\" limit 1"},
        {kFindFirst, {}, kForward},
        {kFindLast, {}, kBackward},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.findType);
        std::vector<std::string> expected;
        for (const std::string& condition : c.conditions) expected.push_back(kHead + " where " + condition + c.tail);
        if (c.conditions.empty()) expected.push_back(kHead + c.tail);
        EXPECT_EQ(Statements(1, c.findType), expected);
    }
    EXPECT_EQ(ParameterCounts(1, kFindGT), (std::vector<uint32_t>{3, 2, 1}));
    EXPECT_EQ(ParameterCounts(1, kFindEQ), (std::vector<uint32_t>{3}));
}

TEST_F(FindSql, TailLockLimitAndUniqueness) {
    EXPECT_EQ(Statements(1, kFindGT, 25).back(), kHead + " where (\"a\" > $1)" +
                                                     " order by \"a\", lower(\"b\"), \"c\" DESC limit 25");
    EXPECT_EQ(Statements(1, kFindGT, 0).back(), kHead + " where (\"a\" > $1)" + kForward);

    api_.SetTransactionDepth(1);  // a transaction is open: the find locks
    EXPECT_EQ(Statements(1, kFindEQ).front(), kHead + " where (\"a\" = $1 AND lower(\"b\") = $2 AND \"c\" = $3)" +
                                                  " order by \"a\", lower(\"b\"), \"c\" for update limit 1");
    table_.noLock = 1;
    EXPECT_EQ(Statements(1, kFindFirst).front(), kHead + kForward);
    table_.noLock = 0;
    api_.SetTransactionDepth(0);

    // The order is not total: a block runs on to the end of its last group
    // of equal keys.
    table_.serverIndexes[1]->unique = 0;
    EXPECT_EQ(Statements(1, kFindLT).back(), kHead + " where (\"a\" < $1) order by \"a\" DESC, lower(\"b\") DESC, \"c\"" +
                                                 " fetch first 1000 rows with ties");
}

TEST_F(FindSql, Constraints) {
    EXPECT_EQ(Statements(1, kFindGT, 1, "x = 1"),
              (std::vector<std::string>{
                  kHead + " where (\"a\" = $1 AND lower(\"b\") = $2 AND \"c\" < $3) and x = 1" + kForward,
                  kHead + " where (\"a\" = $1 AND lower(\"b\") > $2) and x = 1" + kForward,
                  kHead + " where (\"a\" > $1) and x = 1" + kForward}));
    EXPECT_EQ(Statements(1, kFindGT, 1, "  or y = 2").back(), kHead + " where (\"a\" > $1) or y = 2" + kForward);
    EXPECT_EQ(Statements(1, kFindEQ, 1, " AND x = 3").front(),
              kHead + " where (\"a\" = $1 AND lower(\"b\") = $2 AND \"c\" = $3) AND x = 3" +
                  " order by \"a\", lower(\"b\"), \"c\" limit 1");
    EXPECT_EQ(Statements(1, kFindGT, 1, "   ").back(), kHead + " where (\"a\" > $1)" + kForward);
    EXPECT_EQ(Statements(1, kFindFirst, 1, "  and x = 1"),
              (std::vector<std::string>{kHead + " where x = 1" + kForward}));
    EXPECT_EQ(Statements(1, kFindLast, 1, "Or x = 1"), (std::vector<std::string>{kHead + " where x = 1" + kBackward}));
    EXPECT_EQ(Statements(1, kFindFirst, 1, "  "), (std::vector<std::string>{kHead + kForward}));
}

TEST_F(FindSql, CitextComparesWithTheExtensionsOperator) {
    CConnectionState state;
    state.citextSchema = "ext";
    api_.SetCurrentState(&state);
    table_.columns[2]->typeOid = kPgCitext;
    // (a, b) with b citext, and (b, a) with the citext column leading.
    AddIndex(2, {{1, false, false}, {2, true, false}}, true);
    AddIndex(3, {{2, true, false}, {1, false, false}}, true);
    const std::string tail2 = " order by \"a\", \"b\" limit 1";
    EXPECT_EQ(Statements(2, kFindGT),
              (std::vector<std::string>{kHead + " where (\"a\" = $1 AND \"b\" OPERATOR(\"ext\".>) $2)" + tail2,
                                        kHead + " where (\"a\" > $1)" + tail2}));
    EXPECT_EQ(Statements(2, kFindEQ).front(),
              kHead + " where (\"a\" = $1 AND \"b\" OPERATOR(\"ext\".=) $2)" + tail2);
    EXPECT_EQ(Statements(3, kFindGT).front(),
              kHead + " where (\"b\" = $1 AND \"a\" > $2) order by \"b\", \"a\" limit 1");
    // Without the extension's schema the plain operators stand.
    state.citextSchema.clear();
    EXPECT_EQ(Statements(2, kFindEQ).front(), kHead + " where (\"a\" = $1 AND \"b\" = $2)" + tail2);
    api_.SetCurrentState(nullptr);
}

// Every condition with the tail it runs with.
std::vector<std::string> ConditionsWithTails(CTableDefinition& table, int32_t index, int32_t findType) {
    CFindStatement* statement = table.GetDataFlexIndex(index)->GetFindStatement(findType);
    std::vector<std::string> texts;
    for (int32_t i = 0; i < statement->count; ++i)
        texts.push_back(std::string(statement->conditions[i].condition) + statement->OrderOf(i));
    return texts;
}

// A unique index over a nullable column may hold NULL many times: its
// blocks run on to the end of their last group of equal keys; with the NOT
// NULL primary key in the index every condition keeps the limit. An empty text key reads NULL, '' and blanks as one value.
TEST_F(FindSql, NullableUniqueIndexesAndEmptyTextKeys) {
    table_.columns[4]->nullable = 1;
    AddIndex(2, {{4, false, false}}, true);
    AddIndex(3, {{4, false, false}, {0, false, false}}, true);
    for (int32_t index : {2, 3}) table_.GetDataFlexIndex(index)->serverSegments[0]->SetKey("5", 1);
    Statements(2, kFindLT, 4);
    EXPECT_EQ(ConditionsWithTails(table_, 2, kFindLT),
              (std::vector<std::string>{"(\"x\" < $1) order by \"x\" DESC fetch first 1000 rows with ties",
                                        "(\"x\" IS NULL) order by \"x\" DESC fetch first 1000 rows with ties"}));
    Statements(3, kFindLT, 4);
    EXPECT_EQ(ConditionsWithTails(table_, 3, kFindLT),
              (std::vector<std::string>{"(\"x\" = $1 AND \"id\" < $2) order by \"x\" DESC, \"id\" DESC limit 4",
                                        "(\"x\" < $1) order by \"x\" DESC, \"id\" DESC limit 4",
                                        "(\"x\" IS NULL) order by \"x\" DESC, \"id\" DESC limit 4"}));

    // Ordered by the primary key after its own column, the index compares
    // it only where a NULL key may be shared, and keeps its limits.
    CDFIndex* ordered = AddIndex(4, {{4, false, false}}, true);
    AddTieBreakSegments(table_, *ordered, false, {});
    ASSERT_EQ(ordered->ServerSegmentCount(), 2);
    ordered->serverSegments[0]->SetKey("5", 1);
    ordered->serverSegments[1]->SetKey("3", 1);
    Statements(4, kFindGT);
    EXPECT_EQ(ConditionsWithTails(table_, 4, kFindGT),
              (std::vector<std::string>{"(\"x\" > $1) order by \"x\", \"id\" limit 1"}));
    // From a NULL key the NULL rows go by the primary key alone (they hold
    // NULL in x alike), so that the server reads them along its index.
    ordered->serverSegments[0]->SetNullKey();
    Statements(4, kFindGT);
    EXPECT_EQ(ConditionsWithTails(table_, 4, kFindGT),
              (std::vector<std::string>{"(\"x\" IS NULL AND \"id\" > $2) order by \"id\" limit 1",
                                        "(\"x\" IS NOT NULL) order by \"x\", \"id\" limit 1"}));
    ordered->serverSegments[1]->SetAbsentKey();
    Statements(4, kFindGT);
    EXPECT_EQ(ConditionsWithTails(table_, 4, kFindGT),
              (std::vector<std::string>{"(\"x\" IS NOT NULL) order by \"x\", \"id\" limit 1"}));

    // (a, lower(b), c DESC) with b the empty text: pinned, it is at most all
    // blanks; compared, nothing lies below it, above it all but blanks.
    CDFIndex* index = table_.GetDataFlexIndex(1);
    index->serverSegments[0]->SetKey("1", 1);
    index->serverSegments[1]->SetEmptyKey("   ", 3);
    index->serverSegments[2]->SetKey("2", 1);
    Statements(1, kFindLT);
    EXPECT_EQ(ConditionsWithTails(table_, 1, kFindLT),
              (std::vector<std::string>{
                  "(\"a\" = $1 AND lower(\"b\") <= $2 AND \"c\" > $3)"
                  " order by \"a\" DESC, lower(\"b\") DESC, \"c\" limit 1",
                  "(\"a\" < $1) order by \"a\" DESC, lower(\"b\") DESC, \"c\" limit 1"}));
    Statements(1, kFindGE);
    EXPECT_EQ(ConditionsWithTails(table_, 1, kFindGE),
              (std::vector<std::string>{
                  "(\"a\" = $1 AND lower(\"b\") <= $2 AND \"c\" <= $3)"
                  " order by \"a\", lower(\"b\"), \"c\" DESC limit 1",
                  "(\"a\" = $1 AND lower(\"b\") > $2) order by \"a\", lower(\"b\"), \"c\" DESC limit 1",
                  "(\"a\" > $1) order by \"a\", lower(\"b\"), \"c\" DESC limit 1"}));
}

TEST_F(FindSql, KeysGoIntoTheKeyParameters) {
    CDFIndex* index = table_.GetDataFlexIndex(1);
    const char* keys[] = {"5", "Smith", "9"};
    for (int i = 0; i < 3; ++i) api_.SetKeyValue(&table_, index, i, keys[i], static_cast<uint32_t>(std::strlen(keys[i])));
    table_.FillIndexParameters(index);
    Statements(1, kFindGT);
    ASSERT_NE(index->keyParameters, nullptr);
    ASSERT_EQ(index->keyParameters->Size(), 3u);
    const char* lowered[] = {"5", "smith", "9"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_STREQ((*index->keyParameters)[i].data, lowered[i]) << i;
        EXPECT_STREQ((*index->keyParameters)[i].placeholder, ("$" + std::to_string(i + 1)).c_str());
    }
    EXPECT_TRUE(api_.RefreshKeyParameters(&table_, index));
}

// ---- record changes: the text is built, then the missing login stops it ----

class RecordSql : public FindSql {
protected:
    CFieldValueList Values(const std::vector<std::pair<int32_t, uint32_t>>& columns) {
        CFieldValueList list = table_.BuildParameterList();
        for (CFieldValueBuffer& entry : list.entries) entry.parameterIndex = -1;
        list.count = 0;
        for (const auto& [column, mode] : columns) {
            CFieldValueBuffer& entry = list[static_cast<size_t>(column)];
            entry.parameterIndex = 99;  // any place: the builders number them
            entry.parameterMode = mode;
            entry.SetBytes("1", 1);
            ++list.count;
        }
        return list;
    }
};

// Every save returns the key columns of every index: a find from the saved
// record keys on what the row holds.
TEST_F(RecordSql, InsertNamesTheBoundColumnsAndReturnsServerFilledKeys) {
    CFieldValueList values = Values({{1, kParamBoundValue}, {2, kParamBoundValue}});
    EXPECT_FALSE(api_.InsertRecord(&table_, &values));
    EXPECT_EQ(api_.m_ErrorCode, 47);  // not logged in
    EXPECT_STREQ(api_.SqlBuffer().Text(), "insert into \"s\".\"t\" (\"a\", \"b\") values ($1,$2) RETURNING \"id\", \"a\", \"b\", \"c\"");
    EXPECT_EQ(values[1].parameterIndex, 0);
    EXPECT_STREQ(values[2].placeholder, "$2");

    // Before 8.2 there is no RETURNING; a column asking for its default is
    // left out so that it gets it.
    api_.ConnectionManager().m_ServerVersionNumber = 8010000;
    CFieldValueList older = Values({{1, kParamBoundValue}, {3, kParamServerDefault}, {4, kParamBoundValue}});
    EXPECT_FALSE(api_.InsertRecord(&table_, &older));
    EXPECT_STREQ(api_.SqlBuffer().Text(), "insert into \"s\".\"t\" (\"a\", \"x\") values ($1,$2)");
    EXPECT_EQ(older.count, 2u);

    // Nothing bound: nothing sent, success.
    CFieldValueList none = Values({});
    EXPECT_TRUE(api_.InsertRecord(&table_, &none));
}

// A change names one row even where a unique index holds its key: the
// index may be gone since the definition was read.
TEST_F(RecordSql, UpdateSetsChangedColumnsAndBindsTheFoundKey) {
    CFieldValueList values = Values({{1, kParamBoundValue}, {2, kParamServerDefault}, {3, kParamBoundValue}});
    EXPECT_FALSE(api_.UpdateRecord(&table_, &values));
    EXPECT_EQ(api_.m_ErrorCode, 47);
    EXPECT_STREQ(api_.SqlBuffer().Text(),
                 "update \"s\".\"t\" set \"a\" = $1, \"b\" =  DEFAULT, \"c\" = $2 where (\"id\" = $3)"
                 " and (select count(*) from (select 1 from \"s\".\"t\" where (\"id\" = $3) limit 2) kvx_key_rows) = 1"
                 " RETURNING \"id\", \"a\", \"b\", \"c\"");
    EXPECT_EQ(values.count, 2u);
    EXPECT_EQ(values[2].parameterIndex, -1);

    CFieldValueList defaults = Values({{4, kParamServerDefault}});
    EXPECT_FALSE(api_.UpdateRecord(&table_, &defaults));
    EXPECT_STREQ(api_.SqlBuffer().Text(), "update \"s\".\"t\" set \"x\" =  DEFAULT where (\"id\" = $1)"
                 " and (select count(*) from (select 1 from \"s\".\"t\" where (\"id\" = $1) limit 2) kvx_key_rows) = 1"
                 " RETURNING \"id\", \"a\", \"b\", \"c\"");

    // A primary index whose server index is not unique: the statement
    // refuses to reach more than one row.
    table_.serverIndexes[0]->unique = 0;
    CFieldValueList one = Values({{1, kParamBoundValue}});
    EXPECT_FALSE(api_.UpdateRecord(&table_, &one));
    EXPECT_STREQ(api_.SqlBuffer().Text(),
                 "update \"s\".\"t\" set \"a\" = $1 where (\"id\" = $2) and (select count(*) from (select 1 from "
                 "\"s\".\"t\" where (\"id\" = $2) limit 2) kvx_key_rows) = 1 RETURNING \"id\", \"a\", \"b\", \"c\"");
}

TEST_F(RecordSql, DeleteByThePrimaryKey) {
    EXPECT_FALSE(api_.DeleteRecord(&table_));
    EXPECT_EQ(api_.m_ErrorCode, 47);
    EXPECT_STREQ(api_.SqlBuffer().Text(), "delete from \"s\".\"t\" where (\"id\" = $1)"
                 " and (select count(*) from (select 1 from \"s\".\"t\" where (\"id\" = $1) limit 2) kvx_key_rows) = 1"
                 " RETURNING \"id\", \"a\", \"b\", \"c\"");

    // Through the three-segment index.
    table_.options.primaryIndex = 1;
    EXPECT_FALSE(api_.DeleteRecord(&table_));
    EXPECT_STREQ(api_.SqlBuffer().Text(),
                 "delete from \"s\".\"t\" where (\"a\" = $1 AND lower(\"b\") = $2 AND \"c\" = $3)"
                 " and (select count(*) from (select 1 from \"s\".\"t\" where (\"a\" = $1 AND lower(\"b\") = $2 AND \"c\" = $3) limit 2) kvx_key_rows) = 1"
                 " RETURNING \"id\", \"a\", \"b\", \"c\"");
}

}  // namespace
