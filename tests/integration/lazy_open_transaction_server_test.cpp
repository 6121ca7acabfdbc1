// A table opened lazily and first used inside the driver transaction takes
// part in it as one opened before it: its finds lock, and an abort puts its
// record buffer back as it was at its first use, so that the next save makes
// a new record rather than overwrite the one the aborted work found.
#include <string>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "support/session_schema_fixture.h"

namespace {

using kvxhost::FindMode;
using namespace kvx_test;

class LazyOpenTransaction : public SessionSchemaTest {
protected:
    LazyOpenTransaction() : SessionSchemaTest("kvx_lazytx_", "kvx_lazytx_s_") {}
};

TEST_F(LazyOpenTransaction, ATableFirstUsedInsideIsPutBackByTheAbort) {
    StartSession();
    LoginInSchema();
    ASSERT_FALSE(HasFatalFailure());
    for (bool lazy : {false, true}) {
        SCOPED_TRACE(lazy ? "opened lazily" : "opened whole");
        const std::string name = lazy ? "t_lazy" : "t_whole";
        const std::string table = schema_ + "." + name;
        admin_.Exec("create table " + table + " (id int not null primary key, a varchar(10))");
        admin_.Exec("insert into " + table + " values (1, 'FIRST')");
        s().CallDriver(0, 0, std::string(lazy ? "1" : "0"), std::string(" "), 20);
        Ok("lazy open mode");
        const int32_t h = s().Open(Direct(name, 2));
        ASSERT_NE(h, 0) << s().LastErrorText();

        s().Begin();
        Ok("begin");
        s().Clear(h);
        s().PutField(h, 1, "1");
        s().Find(h, 1, FindMode::EQ);
        Ok("find");
        EXPECT_FALSE(admin_.TryExec("select 1 from " + table + " where id = 1 for update nowait"))
            << "the row found inside the transaction is locked";
        s().PutField(h, 2, "CHANGED");
        s().Save(h);
        Ok("save");
        s().Abort();
        Ok("abort");
        EXPECT_EQ(s().GetField(h, 2).find_first_not_of(' '), std::string::npos) << s().GetField(h, 2);

        s().PutField(h, 1, "2");
        s().PutField(h, 2, "LATER");
        s().Save(h);
        Ok("save after the abort");
        EXPECT_EQ(admin_.Value("select string_agg(id || ':' || a, ',' order by id) from " + table), "1:FIRST,2:LATER");
    }
}

}  // namespace
