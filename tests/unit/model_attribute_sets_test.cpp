// The per-login database and driver attribute sets, read the way the
// attribute entry points read them (by id), against a stand-in runtime
// whose global attributes the test decides.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "kvx/loader_globals.h"
#include "model/attribute_sets.h"
#include "runtime/driver_state.h"
#include "runtime/settings.h"
#include "support/neutral_dbms.h"

namespace {

// Global attribute values by id. RuntimeGet reads with operator[], so an id the test never set is
// inserted and answers 0 rather than failing.
std::map<int32_t, int32_t> g_runtime;  // the runtime's global attributes by id

// Plain functions with the runtime's signature, so they fit the LoaderGlobals pointers. The first
// three arguments are ignored and only the id selects the value.
int32_t RuntimeGet(int32_t, int32_t, int32_t, int32_t id) { return g_runtime[id]; }
void RuntimeSet(int32_t, int32_t, int32_t, int32_t id, int32_t value) { g_runtime[id] = value; }

class AttributeSets : public ::testing::Test {
protected:
    // Runs before each test body. dbms_ already exists by then, but its attribute sets are first
    // made by the Get calls inside the tests, so they read the runtime installed here. Refilling
    // g_runtime also undoes any setter that a previous test forwarded.
    void SetUp() override {
        // The thousands separator is stored as a signed char widened to int32_t, so a byte with
        // its high bit set is negative here. The 1028 and 1116 rows expect that same negative
        // value.
        g_runtime = {{DF_DATE_FORMAT, 0}, {DF_DATE_SEPARATOR, '/'}, {DF_DECIMAL_SEPARATOR, ','},
                     {DF_THOUSANDS_SEPARATOR, static_cast<signed char>('\xB7')}};
        globals_.AttributeGetNumeric = RuntimeGet;
        globals_.AttributeSetNumeric = RuntimeSet;
        g_LoaderGlobals = &globals_;
        // Only m_AnsiFormat and m_SuppressPopups are changed by these tests, so TearDown copies
        // back just those two fields from this snapshot.
        saved_ = g_DriverSettings;
    }
    void TearDown() override {
        // Cleared so that no later test calls through globals_ after this fixture is destroyed.
        g_LoaderGlobals = nullptr;
        g_DriverSettings.m_AnsiFormat = saved_.m_AnsiFormat;
        g_DriverSettings.m_SuppressPopups = saved_.m_SuppressPopups;
    }

    LoaderGlobals globals_{};
    CDriverSettings saved_;
    NeutralDbms dbms_;
};

// One expected answer. text chooses the text or the number entry point; number is compared only
// for number rows and value only for text rows.
struct Expected {
    int32_t id;
    bool text;
    int32_t number;
    const char* value;
};

// Asks each id through the entry point its row names. ASSERT_EQ inside this helper returns from
// the helper only, so a row of the wrong kind skips the rows after it while the test goes on.
void ExpectAnswers(CDatabaseAttributeSet* database, CDriverAttributeSet* driver, const Expected* cases, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const Expected& c = cases[i];
        // Ids above 1100 belong to the driver set: 1101 goes to DriverAttributeText, 1085 to
        // DatabaseAttributeText, and 1100 itself would go to the database set.
        bool isDriver = c.id > 1100;
        AttributeAnswer answer = c.text ? (isDriver ? DriverAttributeText(*driver, c.id)
                                                    : DatabaseAttributeText(*database, c.id))
                                        : (isDriver ? DriverAttributeNumber(*driver, c.id)
                                                    : DatabaseAttributeNumber(*database, c.id));
        if (c.text) {
            ASSERT_EQ(answer.kind, AttributeAnswer::kText) << c.id;
            EXPECT_STREQ(answer.text, c.value) << c.id;
        } else {
            ASSERT_EQ(answer.kind, AttributeAnswer::kNumber) << c.id;
            EXPECT_EQ(answer.number, c.number) << c.id;
        }
    }
}

TEST_F(AttributeSets, EveryIdAnswersItsInitialOrForwardedValue) {
    // Both are set before the sets are first fetched, so the 1115 and 1117 rows below read "Ansi"
    // and 1148 reads 1.
    g_DriverSettings.m_AnsiFormat = true;
    g_DriverSettings.m_SuppressPopups = true;
    // The last four rows of each set (1026 to 1032 and 1114 to 1120) are the values SetUp put into
    // g_runtime, read back through the sets. 1113 and 1119 start empty because no cache path or
    // error has been set yet.
    const Expected cases[] = {
        // database set: texts
        {1001, true, 0, "40P01"}, {1003, true, 0, "InnoDB"}, {1009, true, 0, "''"}, {1011, true, 0, "0"},
        {1013, true, 0, "'01-01-0001'"}, {1015, true, 0, "''"}, {1017, true, 0, "0x0"},
        {1019, true, 0, "'01-01-0001'"}, {1021, true, 0, "23505"}, {1065, true, 0, "'01-01-0001 00:00:00'"},
        {1085, true, 0, "\""},
        // database set: flags and numbers
        {1004, false, 0, nullptr}, {1014, false, 1, nullptr}, {1016, false, 1, nullptr},
        {1018, false, 1, nullptr}, {1020, false, 1, nullptr}, {1022, false, 1, nullptr},
        {1024, false, -1, nullptr}, {1034, false, 0, nullptr}, {1036, false, 1, nullptr},
        {1038, false, 1, nullptr}, {1040, false, 1, nullptr}, {1042, false, 1, nullptr},
        {1044, false, 1, nullptr}, {1046, false, -403, nullptr}, {1048, false, 0, nullptr},
        {1050, false, 0, nullptr}, {1054, false, 0, nullptr}, {1056, false, 1, nullptr},
        {1058, false, 0, nullptr}, {1060, false, 10, nullptr}, {1062, false, -1, nullptr},
        {1064, false, 0, nullptr}, {1066, false, 1, nullptr},
        // database set: the runtime's own values, separators widened with their sign
        {1026, false, ',', nullptr}, {1028, false, static_cast<signed char>('\xB7'), nullptr},
        {1030, false, 0, nullptr}, {1032, false, '/', nullptr},
        // driver set: texts
        {1101, true, 0, "''"}, {1103, true, 0, "0"}, {1105, true, 0, "'01-01-0001'"}, {1107, true, 0, "''"},
        {1109, true, 0, "0x0"}, {1111, true, 0, "'01-01-0001'"}, {1113, true, 0, ""},
        {1115, true, 0, "Ansi"}, {1117, true, 0, "Ansi"}, {1119, true, 0, ""},
        {1155, true, 0, "'01-01-0001 00:00:00'"},
        // driver set: flags and numbers
        {1102, false, 1, nullptr}, {1104, false, 1, nullptr}, {1106, false, 1, nullptr},
        {1108, false, 1, nullptr}, {1110, false, 1, nullptr}, {1112, false, -1, nullptr},
        {1122, false, 0, nullptr}, {1124, false, 1, nullptr}, {1126, false, 0, nullptr},
        {1128, false, 10, nullptr}, {1130, false, -1, nullptr}, {1132, false, 0, nullptr},
        {1134, false, 0, nullptr}, {1136, false, 1, nullptr}, {1138, false, 0, nullptr},
        {1140, false, 0, nullptr}, {1142, false, 0, nullptr}, {1144, false, 0, nullptr},
        {1146, false, 0, nullptr}, {1148, false, 1, nullptr}, {1150, false, 0, nullptr},
        {1154, false, 0, nullptr}, {1156, false, 1, nullptr},
        {1114, false, ',', nullptr}, {1116, false, static_cast<signed char>('\xB7'), nullptr},
        {1118, false, 0, nullptr}, {1120, false, '/', nullptr},
    };
    // dbms_ makes each set here, on its first Get.
    ExpectAnswers(dbms_.GetDatabaseAttributeSet(), dbms_.GetDriverAttributeSet(), cases, std::size(cases));
}

// An id the set does not serve, or one it serves as the other kind, answers kNone. For example,
// 1001 is a text id asked as a number and 1014 a number id asked as text, while 1099, 1158 and
// 1160 are served by neither getter of their set.
TEST_F(AttributeSets, IdsTheSetsDoNotServeOrOfTheOtherKindAnswerNothing) {
    CDatabaseAttributeSet& database = *dbms_.GetDatabaseAttributeSet();
    CDriverAttributeSet& driver = *dbms_.GetDriverAttributeSet();
    for (int32_t id : {1002, 1005, 1052, 1001, 1013, 1085, 1099})
        EXPECT_EQ(DatabaseAttributeNumber(database, id).kind, AttributeAnswer::kNone) << id;
    for (int32_t id : {1014, 1030, 1050, 1002})
        EXPECT_EQ(DatabaseAttributeText(database, id).kind, AttributeAnswer::kNone) << id;
    for (int32_t id : {1121, 1123, 1152, 1158, 1160, 1113, 1119})
        EXPECT_EQ(DriverAttributeNumber(driver, id).kind, AttributeAnswer::kNone) << id;
    for (int32_t id : {1121, 1123, 1148, 1154})
        EXPECT_EQ(DriverAttributeText(driver, id).kind, AttributeAnswer::kNone) << id;
}

TEST_F(AttributeSets, DateTextsFollowTheDateFormatAtConstructionOnly) {
    // Changed before the first Get, so the sets are built with format 2 and their date texts come
    // out year first.
    g_runtime[DF_DATE_FORMAT] = 2;
    CDatabaseAttributeSet& database = *dbms_.GetDatabaseAttributeSet();
    CDriverAttributeSet& driver = *dbms_.GetDriverAttributeSet();
    g_runtime[DF_DATE_FORMAT] = 0;  // a later change leaves the texts alone
    // 1065 and 1155 keep their day-first date-time text, so only the date texts take the format in
    // force at construction.
    const Expected cases[] = {
        {1013, true, 0, "'0001-01-01'"}, {1019, true, 0, "'0001-01-01'"},
        {1065, true, 0, "'01-01-0001 00:00:00'"}, {1105, true, 0, "'0001-01-01'"},
        {1111, true, 0, "'0001-01-01'"}, {1155, true, 0, "'01-01-0001 00:00:00'"},
        {1030, false, 0, nullptr}, {1118, false, 0, nullptr},  // the format itself is the runtime's current one
    };
    ExpectAnswers(&database, &driver, cases, std::size(cases));
    EXPECT_EQ(dbms_.GetDatabaseAttributeSet(), &database);  // kept, not made again
    EXPECT_EQ(dbms_.GetDriverAttributeSet(), &driver);
}

TEST_F(AttributeSets, ForwardedSettersReachTheRuntime) {
    CDriverAttributeSet& driver = *dbms_.GetDriverAttributeSet();
    // Each of these setters reaches g_runtime through AttributeSetNumeric, as the three reads
    // below show.
    driver.SetDateFormat(1);
    driver.SetDateSeparator('.');
    // '\xA0' is passed as a char; the expected -96 is 0xA0 read as a signed byte (160 - 256).
    dbms_.GetDatabaseAttributeSet()->SetThousandsSeparator('\xA0');
    EXPECT_EQ(g_runtime[DF_DATE_FORMAT], 1);
    EXPECT_EQ(g_runtime[DF_DATE_SEPARATOR], '.');
    EXPECT_EQ(g_runtime[DF_THOUSANDS_SEPARATOR], -96);  // widened with its sign
    // The cache path is read back from the driver set's text id 1113 right after the setter.
    driver.SetCachePath("/var/cache/app");
    EXPECT_STREQ(DriverAttributeText(driver, 1113).text, "/var/cache/app");
}

TEST_F(AttributeSets, OnlyTheWordAnsiInAnyCaseSelectsTheAnsiFormat) {
    CDriverAttributeSet& driver = *dbms_.GetDriverAttributeSet();
    const struct {
        const char* set;
        const char* reads;
    } cases[] = {{"ansi", "Ansi"}, {"OEM", "OEM"}, {"ANSI", "Ansi"}, {"", "OEM"}, {"Ansi ", "OEM"},
                 {"AnSi", "Ansi"}, {nullptr, "OEM"}};
    for (const auto& c : cases) {
        driver.SetApplicationCharacterFormat(c.set);
        EXPECT_STREQ(DriverAttributeText(driver, 1115).text, c.reads) << (c.set ? c.set : "(null)");
        EXPECT_STREQ(DriverAttributeText(driver, 1117).text, c.reads) << (c.set ? c.set : "(null)");
    }
    driver.SetTableCharacterFormat("ansi");  // one flag behind both
    EXPECT_STREQ(driver.GetApplicationCharacterFormat(), "Ansi");
    // That flag is g_DriverSettings.m_AnsiFormat, which TearDown restores.
    EXPECT_TRUE(g_DriverSettings.m_AnsiFormat);
}

TEST_F(AttributeSets, LastErrorTextSurvivesALaterSuccessButNotAReset) {
    CDriverAttributeSet& driver = *dbms_.GetDriverAttributeSet();
    dbms_.setError("relation \"nosuch\" does not exist", 3, 208, "42P01");
    dbms_.ClearErrorRecord();  // what the next operation does when it starts
    EXPECT_STREQ(dbms_.m_ErrorText, "");
    // 1119 still gives the text that ClearErrorRecord removed from m_ErrorText, so this id is not
    // read from m_ErrorText.
    EXPECT_STREQ(DriverAttributeText(driver, 1119).text, "relation \"nosuch\" does not exist");
    // ResetError, unlike ClearErrorRecord, also empties what 1119 answers.
    dbms_.ResetError();
    EXPECT_STREQ(DriverAttributeText(driver, 1119).text, "");
}

TEST_F(AttributeSets, SilentLoginIsTheDriverSettingAndItsSetterChangesNothing) {
    CDriverAttributeSet& driver = *dbms_.GetDriverAttributeSet();
    g_DriverSettings.m_SuppressPopups = false;
    // 1148 follows m_SuppressPopups at each read. SetSilentLogin(1) leaves it at 0 until the
    // setting itself changes.
    EXPECT_EQ(DriverAttributeNumber(driver, 1148).number, 0);
    driver.SetSilentLogin(1);
    EXPECT_EQ(DriverAttributeNumber(driver, 1148).number, 0);
    g_DriverSettings.m_SuppressPopups = true;
    EXPECT_EQ(DriverAttributeNumber(driver, 1148).number, 1);
}

}  // namespace
