// Which statement texts go out with their begin and commit in one round
// trip: only those that are surely one statement without parameters.
#include <gtest/gtest.h>

#include <string>

#include "pg/own_transaction.h"

namespace {

TEST(OwnTransactionGate, OnlySurelyOneStatementWithoutParameters) {
    const struct {
        const char* text;
        bool fits;
    } cases[] = {
        {"update t set a = 1", true},
        {" \t\r\n\fselect * from t", true},
        {"insert into t values (1);", true},
        {"insert into t values (1) ;\n ;\t", true},
        {"delete from t -- all of it", true},
        {"copyist_report", true},
        {"", false},
        {" \n ", false},
        {";", false},
        {"insert into t values ('a;b')", false},
        {"select 1; select 2", false},
        {"select 1;\v", false},
        {"select $1", false},
        {"select $$x$$", false},
        {"select 'price in $'", false},
        {"-- a note\nselect 1", false},
        {"/* a note */ select 1", false},
        {"(select 1)", false},
        {"COPY t FROM STDIN", false},
        {"copy(select 1) to stdout", false},
        {"\n  Copy t to stdout;", false},
    };
    for (const auto& c : cases) EXPECT_EQ(FitsOnePipeline(c.text), c.fits) << '"' << c.text << '"';
}

}  // namespace
