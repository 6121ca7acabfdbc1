// The name a data-file conversion gives its table, from the file's root name.
#include <string>

#include <gtest/gtest.h>

#include "commands/table_from_data_file.h"

namespace {

TEST(ConvertedTableName, FollowsTheRootNameRules) {
    struct Case {
        std::string root, table;
    };
    const Case cases[] = {
        {"c:\\data\\cust.dat", "c:\\data\\cust"},   // extension cut, drive letter kept
        {"SQLDRV:cust", "cust"},                      // a driver prefix dropped
        {"olddir.b\\cust", "olddir.b\\cust"},         // the point belongs to a folder
        {"/srv/app/old.v2/cust", "/srv/app/old.v2/cust"},
        {"data/" + std::string(40, 'x') + ".dat", "data/" + std::string(31, 'x')},
        {"cust", "cust"},
    };
    for (const Case& c : cases) EXPECT_EQ(ConvertedTableName(c.root), c.table) << c.root;
}

}  // namespace
