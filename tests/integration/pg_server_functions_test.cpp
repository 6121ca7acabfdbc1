// The server functions the driver installs and what the server tells about
// itself, against the real server.
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "pg/connection_calls.h"
#include "pg/pg_sql_api.h"
#include "pg/server_functions.h"
#include "runtime/settings.h"
#include "support/pg_test_support.h"

namespace {

using kvx_test::Admin;
using kvx_test::UniqueName;

// Each test gets its own tools schema, set in g_DriverSettings before login, so the driver
// installs its functions there. TearDown restores the saved setting and drops the schema, doing
// both only when SetUp got as far as naming it.
class PgServerFunctions : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok());
        tools_ = UniqueName("kvx_m2_fn_");
        admin_.Value("create schema " + tools_);
        saved_ = g_DriverSettings.m_ToolsSchema;
        g_DriverSettings.m_ToolsSchema = tools_;
        ASSERT_TRUE(kvx_test::LoginTestServer(api_))
            << api_.m_ErrorText;
    }
    void TearDown() override {
        api_.Logout(true);
        if (!tools_.empty()) {
            g_DriverSettings.m_ToolsSchema = saved_;
            admin_.Value("drop schema if exists " + tools_ + " cascade");
        }
    }
    // The answer of one of the driver's functions in the tools schema.
    std::string Call(const std::string& function, const std::string& arguments) {
        // Runs one function from the tools schema on the admin connection and casts its answer to
        // text. A SQL null comes back as "<null>", as the null case below shows.
        return admin_.Value("select \"" + tools_ + "\".\"" + function + "\"(" + arguments + ")::text", "<null>");
    }
    std::string Codes(const std::string& function, const std::string& arguments) {
        // Splits the function's answer into single characters and lists their codes in order,
        // joined by commas, so characters above 127 compare as numbers.
        return admin_.Value("select string_agg(ascii(c)::text, ',' order by n) from regexp_split_to_table(\"" + tools_ +
                            "\".\"" + function + "\"(" + arguments + "), '') with ordinality as s(c, n)", "<null>");
    }
    Admin admin_;
    std::string tools_, saved_;
    CPgSqlApi api_;
};

TEST_F(PgServerFunctions, InverseKeyFunctionsAnswerAsDefined) {
    // A fresh tools schema holds none of the functions before the install.
    for (const char* name : {"FINVERSE_KEY_UPPER", "FINVERSE_KEY_ASCII", "FINVERSE_KEY_DATE", "FINVERSE_KEY_NUM"})
        EXPECT_FALSE(api_.RoutineExists(name, tools_.c_str())) << name;
    // Structure edits of other tests running beside this one install the
    // functions in the default schema: what matters is that this install
    // does not add them there.
    const bool inDefaultBefore = api_.RoutineExists("FINVERSE_KEY_UPPER", nullptr);
    ASSERT_TRUE(api_.InstallInverseKeyFunctions()) << api_.m_ErrorText;
    for (const char* name : {"FINVERSE_KEY_UPPER", "FINVERSE_KEY_ASCII", "FINVERSE_KEY_DATE", "FINVERSE_KEY_NUM",
                             "FLOWEST_HIGHEST_CHARv2"})
        EXPECT_TRUE(api_.RoutineExists(name, tools_.c_str())) << name;
    EXPECT_EQ(api_.RoutineExists("FINVERSE_KEY_UPPER", nullptr), inDefaultBefore) << "not in the default schema";
    // A second install within the same login sends nothing, so the round-trip total stays the
    // same.
    uint64_t before = PgRoundTripTotal();
    EXPECT_TRUE(api_.InstallInverseKeyFunctions());
    EXPECT_EQ(PgRoundTripTotal(), before) << "installed once per login";

    // Upper-casing: a-z and the OEM letters of the table, others kept.
    EXPECT_EQ(Call("FINVERSE_KEY_UPPER", "'abcXYz 09-'"), "ABCXYZ 09-");
    // Each code is replaced by the function's table. 200 comes back unchanged.
    EXPECT_EQ(Codes("FINVERSE_KEY_UPPER", "chr(129) || chr(135) || chr(150) || chr(236) || chr(200)"),
              "154,128,234,237,200");
    EXPECT_EQ(Call("FINVERSE_KEY_UPPER", "''"), "");
    EXPECT_EQ(Call("FINVERSE_KEY_UPPER", "null"), "<null>");
    // Case-insensitive, descending, both.
    EXPECT_EQ(Call("FINVERSE_KEY_ASCII", "'AbC', 0"), "ABC");
    // The answer for mode 1 is 256 − c for each code c: A (65) gives 191, b (98) gives 158, C (67)
    // gives 189. Mode 2 upper-cases first, so b turns to B (66) and gives 190.
    EXPECT_EQ(Codes("FINVERSE_KEY_ASCII", "'AbC', 1"), "191,158,189");
    EXPECT_EQ(Codes("FINVERSE_KEY_ASCII", "'AbC', 2"), "191,190,189");
    // Descending order of dates: 0001-01-01 is 0, later dates are smaller.
    EXPECT_EQ(Call("FINVERSE_KEY_DATE", "'0001-01-01'"), "0");
    EXPECT_EQ(Call("FINVERSE_KEY_DATE", "'0001-01-02'"), "-367");
    EXPECT_EQ(Call("FINVERSE_KEY_DATE", "'1999-12-31'"), "-730499");
    EXPECT_EQ(Call("FINVERSE_KEY_DATE", "'2024-05-01'"), "-739387");
    EXPECT_EQ(Call("FINVERSE_KEY_NUM", "12.50"), "-12.50");
    EXPECT_EQ(Call("FINVERSE_KEY_NUM", "-3"), "3");
    // The collation bounds the login read come from the installed function.
    EXPECT_EQ(Call("FLOWEST_HIGHEST_CHARv2", ""), admin_.Value(kLowestHighestCharQuery, "<null>"));
}

TEST_F(PgServerFunctions, FailedInstallationIsReportedAndTriedAgain) {
    std::string missing = UniqueName("kvx_m2_missing_");
    g_DriverSettings.m_ToolsSchema = missing;
    // The tools schema does not exist, so the install fails with "does not exist" in the text. The
    // installed flag stays 0, so a later call installs instead of skipping.
    EXPECT_FALSE(api_.InstallInverseKeyFunctions());
    EXPECT_NE(std::string(api_.m_ErrorText).find("does not exist"), std::string::npos) << api_.m_ErrorText;
    EXPECT_EQ(api_.ConnectionManager().m_InverseKeyFunctionsInstalled, 0);
    admin_.Value("create schema " + missing);
    EXPECT_TRUE(api_.InstallInverseKeyFunctions()) << api_.m_ErrorText;
    EXPECT_TRUE(api_.RoutineExists("FINVERSE_KEY_NUM", missing.c_str()));
    admin_.Value("drop schema " + missing + " cascade");
}

TEST_F(PgServerFunctions, ServerInformation) {
    int versionNum = std::atoi(admin_.Value("show server_version_num").c_str());
    // For example, server_version_num 160002 gives major 16, minor 2 and version number 16000000,
    // with part 0.
    EXPECT_EQ(api_.GetServerVersionNumber(), versionNum / 10000 * 1000000);
    EXPECT_EQ(api_.GetServerMajorVersion(), versionNum / 10000);
    EXPECT_EQ(api_.GetServerMinorVersion(), versionNum % 10000);
    EXPECT_EQ(api_.GetServerVersionPart(), 0);
    const char* text = api_.GetServerVersionString();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), admin_.Value("select version()"));
    // A second call answers the same pointer, not a new string.
    EXPECT_EQ(api_.GetServerVersionString(), text) << "read once and kept";
    EXPECT_EQ(api_.GetServerVersionNumber(), versionNum / 10000 * 1000000);

    char* schema = api_.GetCurrentSchema();
    ASSERT_NE(schema, nullptr) << api_.m_ErrorText;
    EXPECT_EQ(std::string(schema), admin_.Value("select current_schema()"));
    std::free(schema);
    EXPECT_STREQ(api_.GetServerEncoding(), admin_.Value("show server_encoding").c_str());

    // Setting the lock timeout is always refused, with class 1, code 13 and this fixed text.
    EXPECT_FALSE(api_.SetLockTimeout());
    EXPECT_EQ(api_.m_ErrorClass, 1u);
    EXPECT_EQ(api_.m_ErrorCode, 13);
    EXPECT_STREQ(api_.m_ErrorText, "Can only set lock timeout in DB server config file.");

    // Argument 1 answers true and 2 answers false, while 0 follows whether the citext extension is
    // installed on the server.
    EXPECT_TRUE(api_.IsCitextAvailable(1));
    EXPECT_FALSE(api_.IsCitextAvailable(2));
    bool citext = admin_.Value("select count(*) from pg_extension where extname = 'citext'") != "0";
    EXPECT_EQ(api_.IsCitextAvailable(0), citext);
    EXPECT_TRUE(api_.SetAutoCommit(false)) << "sends nothing to a server other than 7.3";
}

}  // namespace
