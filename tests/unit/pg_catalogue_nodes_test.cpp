// Reading the index expressions the server prints (pg_index.indexprs).
#include <string>

#include <gtest/gtest.h>

#include "pg/data_reader.h"

// The outer parentheses hold a list of top-level nodes. Braces nested inside a node, such as the
// VAR node in args, do not end it, and neither do the escaped braces in the name. A null input, or
// a node whose closing brace is missing, yields an empty list rather than a partial one.
TEST(PgCatalogueNodes, SplitsTheTopLevelExpressions) {
    auto nodes = SplitIndexExpressions(
        "({FUNCEXPR :funcid 870 :args ({VAR :varno 1 :varattno 2}) :location 5} "
        "{CONST :consttype 25 :constvalue 5 [ 20 0 0 0 123 ]} {OPEXPR :opno 1 :name \\{x\\} :args <>})");
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0], "{FUNCEXPR :funcid 870 :args ({VAR :varno 1 :varattno 2}) :location 5}");
    EXPECT_EQ(nodes[2], "{OPEXPR :opno 1 :name \\{x\\} :args <>}");
    EXPECT_TRUE(SplitIndexExpressions(nullptr).empty());
    EXPECT_TRUE(SplitIndexExpressions("({FUNCEXPR :funcid 870").empty()) << "a node cut short is no node";
}

TEST(PgCatalogueNodes, CaseFoldedColumns) {
    struct Case {
        const char* node;
        int32_t attribute;
    };
    // Only the function ids 870 and 871 qualify, and only when their single argument is a column,
    // directly or wrapped in RELABELTYPE; that case also shows a line break inside the number
    // being tolerated. Other ids, a longer id with the same digits, an operator or constant
    // argument, and an empty string all give 0.
    const Case cases[] = {
        {"{FUNCEXPR :funcid 870 :funcresulttype 25 :args ({VAR :varno 1 :varattno 3 :vartype 25}) :location 7}", 3},
        {"{FUNCEXPR :funcid 871 :args ({RELABELTYPE :arg {VAR :varno 1 :varattno\n 12 :vartype 1043} :resulttype 25})}",
         12},
        // Another function, a longer id, an expression argument, no column.
        {"{FUNCEXPR :funcid 1317 :args ({VAR :varno 1 :varattno 3})}", 0},
        {"{FUNCEXPR :funcid 8700 :args ({VAR :varno 1 :varattno 3})}", 0},
        {"{FUNCEXPR :funcid 870 :args ({OPEXPR :opno 654 :args ({VAR :varno 1 :varattno 2} {VAR :varattno 3})})}", 0},
        {"{FUNCEXPR :funcid 870 :args ({CONST :consttype 25})}", 0},
        {"{OPEXPR :opno 551 :args ({VAR :varno 1 :varattno 3})}", 0},
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(CaseFoldedAttribute(c.node), c.attribute) << c.node;
}
