// Login and session pieces that need no server: argument checks, column
// default literals, version numbers, collation bounds and the texts of the
// server functions.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "model/connection_lists.h"
#include "pg/pg_sql_api.h"
#include "pg/server_functions.h"
#include "runtime/errors.h"
#include "runtime/settings.h"

namespace {

// Takes each sequence's length from its lead byte: below 0x80 one byte, 110xxxxx two, 1110xxxx
// three, 11110xxx four; any other lead byte gives 0 and fails. For example, "\xC3\xA9" has lead
// C3, and C3 & E0 is C0, so the length is 2; then A9 & C0 is 0x80, so the continuation byte
// passes.
bool IsValidUtf8(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size();) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // A sequence cut short by the end of the string fails here before any byte past the end is
        // read.
        if (n == 0 || i + n > bytes.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// Takes bytes from the low end first and stops once the rest of the value is zero. For example,
// 0x00A9C3 gives C3 then A9. Zero gives an empty string, and high zero bytes are never emitted.
std::string Unpack(int32_t packed) {
    std::string bytes;
    for (uint32_t value = static_cast<uint32_t>(packed); value; value >>= 8) bytes += static_cast<char>(value & 0xFF);
    return bytes;
}

}  // namespace

// Each case leaves the host, user or password null or empty and names the error code it expects; a
// null host and an empty host share one code.
TEST(PgLogin, MissingLoginTextsAreRefusedBeforeAnyConnection) {
    struct Case {
        const char* host;
        const char* user;
        const char* password;
        int32_t code;
    };
    const Case cases[] = {
        {nullptr, "u", "p", 22}, {"", "u", "p", 22}, {"h", "", "p", 23}, {"h", nullptr, "p", 23}, {"h", "u", "", 24},
    };
    for (const Case& c : cases) {
        CPgSqlApi api;
        uint32_t port = 5432;
        EXPECT_FALSE(api.Login(c.host, c.user, c.password, "db", &port));
        EXPECT_EQ(api.m_ErrorClass, 3u);
        EXPECT_EQ(api.m_ErrorCode, c.code);
        EXPECT_STREQ(api.m_ErrorText, DBMSErrorTexts[c.code]);
        // No connection entry may exist afterwards, so the text checks must happen before any
        // connection attempt.
        EXPECT_EQ(api.ConnectionManager().EntryCount(), 0);
    }
}

TEST(PgLogin, ParseDefaultLiteral) {
    struct Case {
        const char* text;
        bool ok;
        const char* value;
    };
    // Shown here: outer parentheses and blanks are stripped and doubled quotes collapse. E-strings
    // take backslash escapes: \x with one or two hex digits, a bare \x keeping the x, octal with
    // at most three digits (\1012 is A then 2), and any other escaped letter kept as it is.
    // Numbers pass unchanged; casts, calls, empty and unterminated texts fail.
    const Case cases[] = {
        {"(('abc'))", true, "abc"},
        {"  ( 'x y' )  ", true, "x y"},
        {"'it''s'", true, "it's"},
        {"''", true, ""},
        {"E'a\\tb'", true, "a\tb"},
        {"e'\\x41'", true, "A"},
        {"E'\\x4'", true, "\x04"},
        {"E'\\xg'", true, "xg"},
        {"E'\\101B'", true, "AB"},
        {"E'\\1012'", true, "A2"},
        {"E'\\q'", true, "q"},
        {"-1.5", true, "-1.5"},
        {"(42)", true, "42"},
        {"'abc'::bpchar", false, nullptr},
        {"nextval('s'::regclass)", false, nullptr},
        {"now()", false, nullptr},
        {"", false, nullptr},
        {"'open", false, nullptr},
    };
    CPgSqlApi api;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // 64 bytes holds every expected value here; out is read only when the parse succeeds.
        char out[64];
        EXPECT_EQ(api.ParseDefaultLiteral(out, c.text), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string(out), c.value);
        }
    }
}

TEST(PgLogin, BackslashInPlainStringFollowsStandardConformingStrings) {
    CPgSqlApi api;
    CConnectionState state;  // no connection: the answer is taken as known
    api.SetCurrentState(&state);
    char out[16];
    // With standardStrings set, a backslash in a plain quoted string is kept; with 0 it starts an
    // escape, so \b becomes a backspace.
    state.standardStrings = 1;
    EXPECT_TRUE(api.ParseDefaultLiteral(out, "'a\\b'"));
    EXPECT_STREQ(out, "a\\b");
    state.standardStrings = 0;
    EXPECT_TRUE(api.ParseDefaultLiteral(out, "'a\\b'"));
    EXPECT_STREQ(out, "a\b");
    // Clears the pointer so api does not keep the address of the local state past its lifetime.
    api.SetCurrentState(nullptr);
}

TEST(PgServerInfo, VersionNumbers) {
    struct Case {
        int32_t versionNum;
        int32_t number, major, minor;
    };
    // Below 100000 the number splits as 9|06|03, so number = versionNum * 100. From 100000 on,
    // minor is the last part and number keeps only the major, as 120003 gives 12000000.
    const Case cases[] = {
        {90603, 9060300, 9, 6}, {120003, 12000000, 12, 3}, {70400, 7040000, 7, 4}, {150020, 15000000, 15, 20},
    };
    for (const Case& c : cases) {
        ServerVersion version;
        ServerVersionFromNumber(c.versionNum, &version);
        EXPECT_EQ(version.number, c.number) << c.versionNum;
        EXPECT_EQ(version.major, c.major) << c.versionNum;
        EXPECT_EQ(version.minor, c.minor) << c.versionNum;
    }
    ServerVersion untouched;
    ServerVersionFromNumber(0, &untouched);
    // After a zero the number reads 99999999.
    EXPECT_EQ(untouched.number, 99999999);

    ServerVersion fromText;
    // Takes the first digits in the text: 7.3.4 gives 7030400. A text without digits falls back to
    // 7000000.
    ServerVersionFromText("PostgreSQL 7.3.4 on i686", &fromText);
    EXPECT_EQ(fromText.number, 7030400);
    EXPECT_EQ(fromText.major, 7);
    EXPECT_EQ(fromText.minor, 3);
    ServerVersionFromText("no digits", &fromText);
    EXPECT_EQ(fromText.number, 7000000);
}

TEST(PgServerInfo, CollationBoundsAreUtf8Bytes) {
    struct Case {
        uint32_t code;
        const char* bytes;
    };
    // The code becomes its UTF-8 bytes, packed low byte first; a surrogate, which UTF-8 cannot
    // carry, becomes EF BF BD.
    const Case cases[] = {
        {65, "A"}, {0xE9, "\xC3\xA9"}, {0x20AC, "\xE2\x82\xAC"}, {0xFFFF, "\xEF\xBF\xBF"}, {0xD800, "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) EXPECT_EQ(Unpack(PackUtf8(c.code)), c.bytes) << c.code;

    // Starts from values no call would produce, so each check shows what ParseLowestHighest wrote.
    int32_t bounds[4] = {9, 9, 0, 255};
    // In UTF-8 mode the highest code, 65535, is stored as its packed UTF-8 bytes; in byte mode,
    // 255 is stored as it is.
    ParseLowestHighest("1*65535", true, bounds);
    EXPECT_EQ(bounds[0], 0);
    EXPECT_EQ(Unpack(bounds[1]), "\xEF\xBF\xBF");
    ParseLowestHighest("1*255", false, bounds);
    EXPECT_EQ(bounds[1], 255);
    // Without an answer the highest character must still be text the
    // connection takes: 255 alone is no UTF-8.
    ParseLowestHighest("garbage", true, bounds);
    EXPECT_EQ(bounds[0], 1);
    EXPECT_TRUE(IsValidUtf8(Unpack(bounds[1])));
    EXPECT_TRUE(IsValidUtf8(Unpack(FallbackHighestCharacter(true))));
    EXPECT_EQ(FallbackHighestCharacter(false), 255);
}

TEST(PgServerInfo, DatabaseListAccessorsIgnoreIndexesOutsideTheList) {
    CDatabaseList list;
    list.databases.resize(2);
    CopyName512(list.databases[1].defaultTablespace, "pg_default");
    // Slot 1 holds bytes packed as PackUtf8 would pack them, so they unpack low byte first.
    const int32_t bounds[4] = {0, 0xBFBFEF, 0, 255};
    int32_t out[4] = {};
    EXPECT_FALSE(HasCollationBounds(&list, 1));
    SetCollationBounds(&list, 1, bounds);
    EXPECT_TRUE(HasCollationBounds(&list, 1));
    EXPECT_TRUE(GetCollationBounds(&list, 1, out));
    EXPECT_EQ(out[1], 0xBFBFEF);
    EXPECT_STREQ(GetDatabaseTablespace(&list, 1), "pg_default");
    // -1 and 2 lie just outside the two-entry list on either side: the set is ignored, the queries
    // answer false, and the tablespace is an empty string, not null.
    for (int32_t index : {-1, 2}) {
        SetCollationBounds(&list, index, bounds);
        EXPECT_FALSE(HasCollationBounds(&list, index));
        EXPECT_FALSE(GetCollationBounds(&list, index, out));
        EXPECT_STREQ(GetDatabaseTablespace(&list, index), "");
    }
    EXPECT_FALSE(HasCollationBounds(nullptr, 0));
}

TEST(PgServerFunctions, StatementsNameTheToolsSchema) {
    // g_DriverSettings is shared by all tests in the process, so the old value is put back. Only
    // EXPECT checks come before the restore, so it always runs.
    std::string saved = g_DriverSettings.m_ToolsSchema;
    g_DriverSettings.m_ToolsSchema.clear();
    // An empty tools schema falls back to the default schema.
    EXPECT_EQ(ToolsSchemaName(), g_DriverSettings.m_DefaultSchema);
    g_DriverSettings.m_ToolsSchema = "tools";
    EXPECT_EQ(ToolsSchemaName(), "tools");
    g_DriverSettings.m_ToolsSchema = saved;

    // The double quote inside the schema is doubled within the quoted identifier; rfind(…, 0) == 0
    // checks that the text starts with this prefix.
    std::string ascii = ServerFunctionStatement(ServerFunction::InverseKeyAscii, "my\"tools");
    EXPECT_EQ(ascii.rfind("CREATE OR REPLACE FUNCTION \"my\"\"tools\".\"FINVERSE_KEY_ASCII\"(svalue \"varchar\", "
                          "itype integer) RETURNS \"varchar\" AS $BODY$",
                          0),
              0u)
        << ascii;
    // The body calls its helper under the same quoted schema.
    EXPECT_NE(ascii.find("\"my\"\"tools\".\"FINVERSE_KEY_UPPER\"(svalue2)"), std::string::npos);
    EXPECT_NE(ascii.find("$BODY$ LANGUAGE 'plpgsql' VOLATILE;"), std::string::npos);
    EXPECT_NE(ServerFunctionStatement(ServerFunction::LowestHighestChar, "t")
                  .find("\"t\".\"FLOWEST_HIGHEST_CHARv2\"() RETURNS text"),
              std::string::npos);
    // A schema name that would close the body early makes no statement.
    EXPECT_EQ(ServerFunctionStatement(ServerFunction::InverseKeyNum, "a$BODY$b"), "");
    // An empty schema also makes no statement.
    EXPECT_EQ(ServerFunctionStatement(ServerFunction::InverseKeyNum, ""), "");
}
