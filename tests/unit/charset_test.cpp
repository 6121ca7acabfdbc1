// Character sets: Unicode case mapping of UTF-8 names, UTF-16 to code pages,
// and the OEM/ANSI translation with its exception file.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/charset.h"
#include "runtime/charset_tables.h"
#include "support/runtime_test_support.h"

namespace {

using runtime_test::FileTrace;
using runtime_test::ScopedEnv;
using runtime_test::TempDir;

TEST(CharsetCase, FullUnicodeMapping) {
    struct Case {
        const char* text;
        bool upper;
        const char* expected;
    };
    const Case cases[] = {
        {"straße", true, "STRASSE"},
        {"ŉ", true, "\xCA\xBC" "N"},  // one character becomes two
        {"CUSTOMER_01", false, "customer_01"},
        {"Ärger", false, "ärger"},
        {"", true, ""},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        std::string mapped = c.upper ? Utf8ToUpper(text.data(), text.size()) : Utf8ToLower(text.data(), text.size());
        EXPECT_EQ(mapped, c.expected) << c.text;
    }
}

TEST(CharsetCase, InPlaceMappingKeepsToItsBufferAndCutsAtACharacter) {
    char roomy[32] = "straße";
    EXPECT_TRUE(Utf8ToUpperInPlace(0, roomy, sizeof roomy));
    EXPECT_STREQ(roomy, "STRASSE");

    // "ŉ" upper-cases to two characters, one byte longer.
    char exact[5] = "a\xC5\x89";
    EXPECT_TRUE(Utf8ToUpperInPlace(-1, exact, sizeof exact));
    EXPECT_STREQ(exact, "A\xCA\xBCN");
    char tight[4] = "a\xC5\x89";
    EXPECT_FALSE(Utf8ToUpperInPlace(0, tight, sizeof tight));
    EXPECT_STREQ(tight, "A\xCA\xBC");

    // "İ" lower-cases to "i" and a combining dot (3 bytes): with room for
    // two bytes the dot's first byte must not be left behind alone.
    char guard[4] = {'\xC4', '\xB0', '\0', 'Z'};
    EXPECT_FALSE(Utf8ToLowerInPlace(0, guard, 3));
    EXPECT_STREQ(guard, "i");
    EXPECT_EQ(guard[3], 'Z');
}

// The pages are read once per process (each ctest case is a process).
TEST(CharsetCodePages, SettingsChooseThePages) {
    TempDir dir;
    ScopedEnv root("KVX_REGISTRY_ROOT", dir.Path().c_str());
    ScopedEnv oem("KVX_OEM_CODEPAGE", "850");
    ScopedEnv ansi("KVX_ANSI_CODEPAGE", "12x");
    FileTrace trace(dir.File("trace.txt"), 0);
    EXPECT_EQ(OemCodePage(), 850u);
    EXPECT_EQ(AnsiCodePage(), kDefaultAnsiCodePage);
    EXPECT_EQ(AnsiCodePage(), kDefaultAnsiCodePage);
    std::vector<std::string> lines = trace.Lines();  // the header asks first
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "WARNING: KVX_ANSI_CODEPAGE names no usable code page; code page 1252 is used"),
              1);
    char text[2] = "\x9B";
    OEMToAnsi(text, text, 1);
    EXPECT_STREQ(text, "\xF8");  // ø in 850 (the cent sign in 437)

    EXPECT_NE(CodePageConverterName(437), "");
    EXPECT_EQ(CodePageConverterName(4), "");
}

TEST(CharsetCodePages, OtherPagesGiveOtherTables) {
    CodePageTables cp850{};
    BuildCodePageTables(850, 1252, &cp850);
    EXPECT_EQ(cp850.oemToAnsi[0x9B], 0xF8);  // ø: 0x9B in 850, the cent sign in 437
    CodePageTables cp437{};
    BuildCodePageTables(437, 1252, &cp437);
    EXPECT_EQ(cp437.oemToAnsi[0x9B], 0xA2);
}

TEST(CharsetWide, Utf16ToMultiByte) {
    const char16_t text[] = u"Grüße €";
    EXPECT_EQ(WideToMultiByte(text, -1, kCodePageUtf8), "Grüße €");
    EXPECT_EQ(WideToMultiByte(text, 3, kCodePageUtf8), "Grü");
    EXPECT_EQ(WideToMultiByte(text, -1, 1252), "Gr\xFC\xDF" "e \x80");
    EXPECT_EQ(WideToMultiByte(u"\u4E2D", 1, 1252), "?");
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(WideToMultiByte(lone, -1, kCodePageUtf8), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(WideToMultiByte(text, -1, 4), "");  // no such code page
}

// The exception file is looked for along the open path, the current folder
// and PATH: each test runs in a folder of its own with PATH pointing there.
class OemTranslation : public ::testing::Test {
protected:
    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd_ = cwd;
        ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
    }
    void TearDown() override { (void)chdir(oldCwd_.c_str()); }
    void WriteExceptions(const std::string& text) { std::ofstream(dir_.File(kOemExceptionFile)) << text; }
    static std::string ToAnsi(std::string text) {
        std::string out(text.size() + 1, 'x');
        OEMToAnsi(text.data(), out.data(), static_cast<int32_t>(text.size()));
        EXPECT_EQ(out.back(), '\0');
        out.pop_back();
        return out;
    }
    static std::string ToOem(std::string text) {
        std::string out(text.size() + 1, 'x');
        AnsiToOEM(text.data(), out.data(), static_cast<int32_t>(text.size()));
        EXPECT_EQ(out.back(), '\0');
        out.pop_back();
        return out;
    }

    TempDir dir_;
    ScopedEnv path_{"PATH", dir_.Path().c_str()};
    ScopedEnv registry_{"KVX_REGISTRY_ROOT", dir_.Path().c_str()};
    std::string oldCwd_;
};

TEST_F(OemTranslation, WithoutExceptionFileTheCodePagesConvert) {
    EXPECT_EQ(OemToAnsiFile(false), 0);
    EXPECT_EQ(OemTablesState(), kOemTablesSystem);
    EXPECT_EQ(ToAnsi("\x82"), "\xE9");   // é
    EXPECT_EQ(ToOem("\xE9"), "\x82");
    EXPECT_EQ(ToAnsi("caf\x82 \x9C"), "caf\xE9 \xA3");  // é, £
    EXPECT_EQ(ToOem("\xC0"), "A");        // À: no such letter in 437, its base letter
    EXPECT_EQ(ToAnsi("\xB0"), "?");       // a shade block has no ANSI form
    // Control codes and ASCII pass unchanged (IBM's table would move 0x1A).
    EXPECT_EQ(ToAnsi(std::string("\x01\x1A\x1C\x7F", 4)), std::string("\x01\x1A\x1C\x7F", 4));

    // In place, and n = 0 writes only the terminating zero.
    char buffer[4] = {'\x82', '\x82', 'q', 'q'};
    OEMToAnsi(buffer, buffer, 2);
    EXPECT_STREQ(buffer, "\xE9\xE9");
    char empty[2] = {'q', 'q'};
    AnsiToOEM(empty, empty, 0);
    EXPECT_EQ(empty[0], '\0');
    EXPECT_EQ(empty[1], 'q');
}

TEST_F(OemTranslation, ListedCodesPassUnchanged) {
    WriteExceptions("130\n");
    EXPECT_EQ(OemToAnsiFile(false), 0);
    EXPECT_EQ(OemTablesState(), kOemTablesInUse);
    EXPECT_EQ(ToAnsi("\x82"), "\x82");
    EXPECT_EQ(ToOem("\x82"), "\x82");
    EXPECT_EQ(ToAnsi("\x81"), "\xFC");   // ü converts as before
    EXPECT_EQ(ToAnsi("\xFF"), "\xA0");   // code 255 too
    EXPECT_EQ(ToOem("\xE9"), "\x82");
}

TEST_F(OemTranslation, CodesOutsideTheRangeAndTextAfterAWordAreIgnored) {
    WriteExceptions("0 300\n-5\n");
    EXPECT_EQ(OemToAnsiFile(false), 0);
    EXPECT_EQ(OemTablesState(), kOemTablesSystem);
    EXPECT_EQ(OemToAnsiFile(true), 0);
    EXPECT_EQ(OemTablesState(), kOemTablesInUse);
    EXPECT_EQ(ToAnsi("\x82"), "\xE9");

    WriteExceptions("\t130 word 129\n");
    EXPECT_EQ(OemToAnsiFile(false), 0);
    EXPECT_EQ(ToAnsi("\x82\x81"), "\x82\xFC");
}

TEST_F(OemTranslation, TableEntriesCanBeReadAndSet) {
    ASSERT_EQ(OemToAnsiFile(true), 0);
    uint8_t toAnsi = 0, toOem = 0;
    ASSERT_TRUE(GetOemTablePair(0x82, &toAnsi, &toOem));
    EXPECT_EQ(toAnsi, 0xE9);
    ASSERT_TRUE(SetOemTablePair(0x82, 0x41, 0x42));
    ASSERT_TRUE(GetOemTablePair(0x82, &toAnsi, &toOem));  // a read keeps what was set
    EXPECT_EQ(toAnsi, 0x41);
    EXPECT_EQ(toOem, 0x42);
    EXPECT_EQ(ToAnsi("\x82"), "A");
    EXPECT_FALSE(SetOemTablePair(256, 0, 0));
}

TEST_F(OemTranslation, AnUnreadableExceptionFileIsReportedAtEveryConversion) {
    // A socket exists but cannot be opened as a file, even by root.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = dir_.File(kOemExceptionFile);
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    ASSERT_EQ(OemTablesState(), kOemTablesUnset) << "needs a process of its own (as ctest runs it)";
    TempDir traceDir;
    FileTrace trace(traceDir.File("trace.txt"), 0);
    EXPECT_EQ(OemToAnsiFile(false), 0xFFFF);
    EXPECT_EQ(ToAnsi("\x82"), "\xE9");  // converted all the same
    EXPECT_EQ(ToOem("\xE9"), "\x82");
    EXPECT_EQ(OemTablesState(), kOemTablesUnset);
    close(fd);

    std::vector<std::string> body = trace.Body();
    EXPECT_EQ(std::count(body.begin(), body.end(), "ERROR: Error during Initialization of OEM functions"), 2);
}

}  // namespace
