// The INI reader: fixture texts against the parsed fields, the section
// reader's limits and answers, its reports, and the cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kvx/loader_globals.h"
#include "runtime/driver_state.h"
#include "runtime/ini_file.h"
#include "runtime/settings.h"
#include "support/runtime_test_support.h"

namespace {

using runtime_test::FileTrace;
using runtime_test::ReadFile;
using runtime_test::ScopedEnv;
using runtime_test::TempDir;
using Lines = std::vector<std::string>;

// The runtime's error callback, recorded.
class RecordedErrors {
public:
    // The callback captures nothing, so errors go to the static list, emptied here; each fixture
    // starts with no errors, and g_LoaderGlobals points at this table while it lives.
    RecordedErrors() {
        errors_.clear();
        table_.ReportError = [](int32_t number, const char* text) {
            errors_.push_back(std::to_string(number) + " " + (text ? text : ""));
        };
        g_LoaderGlobals = &table_;
    }
    ~RecordedErrors() { g_LoaderGlobals = nullptr; }
    const Lines& Errors() const { return errors_; }

private:
    static inline Lines errors_;
    LoaderGlobals table_{};
};

class IniFile : public ::testing::Test {
protected:
    // The cache would otherwise answer one test with a file parsed in another.
    void SetUp() override { ClearIniFileCache(); }
    void TearDown() override { ClearIniFileCache(); }
    std::string Write(const std::string& text, const char* name = "orvane.ini") {
        std::string path = dir_.File(name);
        // Binary mode keeps \r\n, byte order marks and zero bytes exactly as given.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        chmod(path.c_str(), 0644);  // whatever the umask: a world-writable INI file is not read
        return path;
    }
    // The cache is cleared first because Write reuses one path, and a cached record would answer
    // for the old text. A failed read records a test failure and returns null.
    CIniFile* Parse(const std::string& text) {
        ClearIniFileCache();
        CIniFile* ini = nullptr;
        EXPECT_TRUE(GetIniFile(Write(text).c_str(), &ini)) << text;
        return ini;
    }

    TempDir dir_;
    RecordedErrors runtime_;
};

TEST_F(IniFile, FixtureTextsAgainstParsedFields) {
    struct Case {
        std::string text;
        std::function<void(const CIniFile&)> check;
    };
    // Section and key names match in any case, and spaces around them are dropped; a key with no
    // value or an empty value leaves a number at -1.
    const std::vector<Case> cases = {
        {"[PGSQL]\nPort=5433\n", [](const CIniFile& f) { EXPECT_EQ(f.Port, 5433); }},
        {"[pgsql]\n   port   =   5433   \n", [](const CIniFile& f) { EXPECT_EQ(f.Port, 5433); }},
        {"[PGSQL]\nPort\nPort=\n", [](const CIniFile& f) { EXPECT_EQ(f.Port, -1); }},
        {"[PGSQL]\nUser\tadmin\nDatabase = = sales\nServer==db\n",
         [](const CIniFile& f) {
             // A tab, " = = " and "==" all separate a key from its value: the whole run of
             // separators is skipped.
             EXPECT_EQ(f.User, "admin");
             EXPECT_EQ(f.Database, "sales");
             EXPECT_EQ(f.Server, "db");
         }},
        {"[PGSQL]\n; Server=commented\n   ;Port=1\nServer=db;host # kept\n",
         [](const CIniFile& f) {
             // Only a line starting with ';' (after spaces) is a comment; ';' and '#' later in a
             // value are kept.
             EXPECT_EQ(f.Server, "db;host # kept");
             EXPECT_EQ(f.Port, -1);
         }},
        {"[PGSQL]\nTRACE_LEVEL=abc\nIcfCheckPoint=12abc\nSqlMaxCursors=99999999999\n",
         [](const CIniFile& f) {
             // Numbers take their leading digits: "abc" gives 0, "12abc" gives 12, and a value
             // past the int range is held at INT32_MAX.
             EXPECT_EQ(f.TRACE_LEVEL, 0);
             EXPECT_EQ(f.IcfCheckPoint, 12);
             EXPECT_EQ(f.SqlMaxCursors, INT32_MAX);
         }},
        {"[PGSQL]\nAutoReconnect=maybe\nIcfEnabled=no\nSuppressPopups=Yes\nLazyOpenMode=YES\n",
         [](const CIniFile& f) {
             // Yes and no match in any case, giving 1 and 0; any other word leaves -1.
             EXPECT_EQ(f.AutoReconnect, -1);
             EXPECT_EQ(f.IcfEnabled, 0);
             EXPECT_EQ(f.SuppressPopups, 1);
             EXPECT_EQ(f.LazyOpenMode, 1);
         }},
        {"[PGSQL]\nTableCasing=Sideways\nTableDefinition=Sometimes\n",
         [](const CIniFile& f) {
             // An unknown word leaves TableCasing at -1 but TableDefinition at 0.
             EXPECT_EQ(f.TableCasing, -1);
             EXPECT_EQ(f.TableDefinition, 0);
         }},
        {"[PGSQL]\nTableCasing=keepcase\nTableDefinition=intfile\n",
         [](const CIniFile& f) {
             EXPECT_EQ(f.TableCasing, 2);
             EXPECT_EQ(f.TableDefinition, 2);
         }},
        {"[PGSQL]\nPassword=61626300\nFixedFileRecordsUsed=0\n",
         [](const CIniFile& f) {
             // The password is read as hex pairs, 8 digits to 4 bytes here;
             // FixedFileRecordsUsedGiven tells a given 0 apart from an absent key.
             EXPECT_EQ(f.Password, std::string("abc\0", 4));
             EXPECT_TRUE(f.FixedFileRecordsUsedGiven);
             EXPECT_EQ(f.FixedFileRecordsUsed, 0);
         }},
        {"[PGSQL]\nPassword=f61\n", [](const CIniFile& f) { EXPECT_EQ(f.Password, "\x0f" "a"); }},
        {"[Other]\nPort=1\n[PGSQL]\nPort=2\n[Next]\nPort=3\n", [](const CIniFile& f) { EXPECT_EQ(f.Port, 2); }},
        // A header matches by its whole name, not by a prefix of [PGSQL].
        {"[P]\nPort=1\n[]\nPort=4\n[PGSQLX]\nPort=5\n[PGSQL]\nPort=2\n",
         [](const CIniFile& f) { EXPECT_EQ(f.Port, 2); }},
        // Windows line ends; the blank line inside the section ends nothing.
        {"[PGSQL]\r\nPort=5433\r\n\r\n  \r\nUser=x\r\n",
         [](const CIniFile& f) {
             EXPECT_EQ(f.Port, 5433);
             EXPECT_EQ(f.User, "x");
         }},
        {"[PGSQL]\nTRACE_ON=/var/log/kvx trace.txt\nTRACE_LEVEL=2\nTRACE_FLUSH=YES\nUnknown=1\n",
         [](const CIniFile& f) {
             // The value keeps its inner space; Unknown is ignored, and TRACE_ICF, never given,
             // stays -1.
             EXPECT_EQ(f.TRACE_ON, "/var/log/kvx trace.txt");
             EXPECT_EQ(f.TRACE_LEVEL, 2);
             EXPECT_EQ(f.TRACE_FLUSH, 1);
             EXPECT_EQ(f.TRACE_ICF, -1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A failed parse has already failed inside Parse, and its check is skipped.
        if (CIniFile* ini = Parse(c.text)) c.check(*ini);
    }
    EXPECT_TRUE(runtime_.Errors().empty());  // bad values and keywords are not runtime errors
}

TEST_F(IniFile, LineOfSixHundredCharactersIsTwoEntries) {
    // A line is taken in pieces of up to 499 characters: "Server=" plus 492 's' fill the first,
    // and the remaining 101 's' come back as a key with no value.
    std::string server = "Server=" + std::string(593, 's');  // 600 characters
    std::string perf = "PerformanceCounters=/logs/" + std::string(600, 'p');
    CIniFile* ini = Parse("[PGSQL]\n" + server + "\n" + perf + "\nPort=7\n");
    ASSERT_NE(ini, nullptr);
    EXPECT_EQ(ini->Server, std::string(499 - 7, 's'));  // the rest is an entry without value
    // The PerformanceCounters line is 626 characters, so it is cut and then dropped, leaving the
    // setting empty.
    EXPECT_EQ(ini->PerformanceCounters, "");             // a cut path is not used
    EXPECT_EQ(ini->Port, 7);

    // A line of exactly 499 characters is whole.
    std::string exact = "PerformanceCounters=/" + std::string(499 - 21, 'q');
    ini = Parse("[PGSQL]\n" + exact + "\n");
    ASSERT_NE(ini, nullptr);
    // "PerformanceCounters=" is 20 characters, so the value is the remaining 479.
    EXPECT_EQ(ini->PerformanceCounters.size(), 499u - 20);
}

TEST_F(IniFile, SectionReaderAnswers) {
    char list[kIniSectionBufferSize];
    // A missing file, a file without the section, and a section holding only a comment give three
    // different answers; the last leaves the list empty, with a zero as its first byte.
    EXPECT_EQ(ReadIniSection("PGSQL", list, dir_.File("missing.ini").c_str()), kIniFileNotOpened);
    EXPECT_EQ(ReadIniSection("PGSQL", list, Write("[Other]\nPort=1\n").c_str()), kIniSectionNotFound);
    EXPECT_EQ(ReadIniSection("PGSQL", list, Write("[PGSQL]\n; nothing\n").c_str()), kIniSectionFound);
    EXPECT_EQ(list[0], '\0');
    // The name matches in any case; lines are stored trimmed (" a = 1\t" becomes "a = 1"), each
    // with a zero, and the list ends with one more zero; the next header ends the section, so "c"
    // is absent.
    ASSERT_EQ(ReadIniSection("pgsql", list, Write("[PGSQL]\n a = 1\t\nb\n[X]\nc\n").c_str()), kIniSectionFound);
    EXPECT_EQ(std::string(list, 8), std::string("a = 1\0b\0\0", 8));

    // 1999 bytes of lines with their zeros fit (the closing zero is the
    // 2000th byte); one byte more does not.
    auto section = [](size_t lastLength) {
        std::string text = "[PGSQL]\n";
        // 4 lines of 400 bytes with their zeros make 1600; a last line of 398 characters adds 399,
        // for 1999, while 399 characters reach 2000 and push the closing zero past the buffer.
        for (int i = 0; i < 4; ++i) text += "Server=" + std::string(399 - 7, 's') + "\n";  // 400 bytes each
        return text + "Server=" + std::string(lastLength - 7, 't') + "\n";
    };
    EXPECT_EQ(ReadIniSection("PGSQL", list, Write(section(398)).c_str()), kIniSectionFound);
    EXPECT_EQ(ReadIniSection("PGSQL", list, Write(section(399)).c_str()), kIniSectionTooLarge);
}

TEST_F(IniFile, SectionErrorsAreReportedAndNotCached) {
    TempDir logs;
    ScopedEnv eventLog("KVX_EVENTLOG_FILE", logs.File("events.log").c_str());
    // Service mode sends the reports to the event-log file named above; it is set back at the end.
    g_ConfigSettings.ServiceMode = true;
    FileTrace trace(logs.File("trace.txt"), 0);

    std::string big = "[PGSQL]\n";
    // 5 lines of 457 characters, 2290 bytes with their zeros, pass the section buffer.
    for (int i = 0; i < 5; ++i) big += "Server=" + std::string(450, 's') + "\n";
    struct Case {
        std::string text;
        Lines traced;
    };
    // A header without ']' is warned about and skipped, so Port lies in no section and PGSQL is
    // not found.
    const Case cases[] = {
        {"[PGSQL\nPort=1\n",
         {"WARNING: Improperly formatted section header: [PGSQL",
          "ERROR: Could not read section PGSQL from '<path>'"}},
        {"[Other]\nPort=1\n", {"ERROR: Could not read section PGSQL from '<path>'"}},
        {big, {"ERROR: INI Section PGSQL is too large for buffer", "ERROR: Could not read section PGSQL from '<path>'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        std::string path = Write(c.text);
        size_t before = trace.Body().size();
        // A non-null start shows that a failed read sets the pointer to null.
        CIniFile* ini = reinterpret_cast<CIniFile*>(1);
        EXPECT_FALSE(GetIniFile(path.c_str(), &ini));
        EXPECT_EQ(ini, nullptr);
        Lines body = trace.Body();
        Lines expected = {"Reading " + path};
        for (std::string line : c.traced) {
            size_t at = line.find("<path>");
            if (at != std::string::npos) line.replace(at, 6, path);
            expected.push_back(line);
        }
        // Only the lines written during this case are compared.
        EXPECT_EQ(Lines(body.begin() + static_cast<long>(before), body.end()), expected);
        ASSERT_FALSE(runtime_.Errors().empty());
        // Each failure also reaches the runtime as error 4271, carrying the section message.
        EXPECT_EQ(runtime_.Errors().back(), "4271 Could not read section PGSQL from '" + path + "'");
    }
    // The event log got the header warning and each section error.
    std::string events = ReadFile(logs.File("events.log"));
    EXPECT_NE(events.find(" Warning 0x80050101 "), std::string::npos);
    EXPECT_NE(events.find("Improperly formatted section header: [PGSQL\n\nProcess ID: "), std::string::npos);
    EXPECT_NE(events.find("Could not read section PGSQL from '"), std::string::npos);

    // Nothing failed is cached: the repaired file is read.
    std::string path = Write("[PGSQL]\nPort=9\n");
    CIniFile* ini = nullptr;
    ASSERT_TRUE(GetIniFile(path.c_str(), &ini));
    EXPECT_EQ(ini->Port, 9);
    EXPECT_TRUE(GetIniFile(dir_.File("absent.ini").c_str(), &ini) == false);
    g_ConfigSettings.ServiceMode = false;
}

TEST_F(IniFile, FileThatOtherUsersCanChangeIsNotRead) {
    TempDir logs;
    FileTrace trace(logs.File("trace.txt"), 0);
    std::string path = Write("[PGSQL]\nTRACE_ON=/home/someone/.profile\n");
    CIniFile* ini = nullptr;

    // A file that others may write is refused with a warning in the trace only, not a runtime
    // error.
    chmod(path.c_str(), 0666);
    EXPECT_FALSE(GetIniFile(path.c_str(), &ini));
    EXPECT_EQ(trace.Body(), Lines{"WARNING: INI file " + path + " can be changed by other users and is not read"});
    EXPECT_TRUE(runtime_.Errors().empty());

    // The user's own file in a folder anyone may write to is read.
    chmod(path.c_str(), 0644);
    // A sticky world-writable folder does not block the owner's own file.
    chmod(dir_.Path().c_str(), 01777);
    EXPECT_TRUE(GetIniFile(path.c_str(), &ini));
    ClearIniFileCache();

    if (geteuid() == 0) {  // another user's file: only root can make one here
        // A file owned by a uid other than root's is refused, in the shared folder and in a 0755
        // one.
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(GetIniFile(path.c_str(), &ini));
        chmod(dir_.Path().c_str(), 0755);  // in an ordinary folder too: its owner chooses root's trace
        EXPECT_FALSE(GetIniFile(path.c_str(), &ini));
    }
    chmod(dir_.Path().c_str(), 0700);
}

TEST_F(IniFile, EntriesTracedWithThePasswordHidden) {
    TempDir logs;
    // Level 1 traces each line of the section with a tab, after "Reading" and before the success
    // line.
    FileTrace trace(logs.File("trace.txt"), 1);
    std::string path = Write(
        "[PGSQL]\nServer = db\nPassword=0a1b2c00\nPassword=\nBogus=1\nTableDefinition=Sometimes\nPort\n");
    CIniFile* ini = nullptr;
    ASSERT_TRUE(GetIniFile(path.c_str(), &ini));
    // A non-empty password shows as eight stars and an empty one as nothing; an unknown keyword
    // and a bad value each add an ERROR line after their entry, and a key without '=' shows an
    // empty value.
    EXPECT_EQ(trace.Body(), (Lines{
                                "Reading " + path,
                                "\tServer = db",
                                "\tPassword = ********",
                                "\tPassword = ",
                                "\tBogus = 1",
                                "ERROR: Invalid keyword 'Bogus' in file (orvane.ini)",
                                "\tTableDefinition = Sometimes",
                                "ERROR: Invalid value (Sometimes) for Table Schema setting in orvane.ini file",
                                "\tPort = ",
                                "INI file " + path + " was successfully processed.",
                            }));
    // The cipher text must not appear anywhere in the raw trace either.
    EXPECT_EQ(trace.Raw().find("0a1b2c00"), std::string::npos);
}

TEST_F(IniFile, CacheKeepsOneRecordPerPathWhateverItsCase) {
    TempDir logs;
    FileTrace trace(logs.File("trace.txt"), 0);
    std::string path = Write("[PGSQL]\nPort=1\n");
    std::string upper = path;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    CIniFile* first = nullptr;
    CIniFile* second = nullptr;
    ASSERT_TRUE(GetIniFile(path.c_str(), &first));
    Write("[PGSQL]\nPort=2\n");  // the cache holds the file as first read
    // The upper-case path finds the record cached under the original path, so the file is not read
    // again and the earlier Port stays; each call still traces its success with the path it was
    // given.
    ASSERT_TRUE(GetIniFile(upper.c_str(), &second));
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->Port, 1);
    EXPECT_EQ(trace.Body(), (Lines{"Reading " + path, "INI file " + path + " was successfully processed.",
                                   "INI file " + upper + " was successfully processed."}));

    ClearIniFileCache();
    ASSERT_TRUE(GetIniFile(path.c_str(), &first));
    EXPECT_EQ(first->Port, 2);
}

// Files that are no plain readable INI file, and one saved by a Windows
// editor: the program goes on at once (a FIFO without a writer would hold the
// first driver call for ever), and the trace says why settings are missing.
TEST_F(IniFile, FifosUnreadableFilesAndByteOrderMarks) {
    TempDir logs;
    FileTrace trace(logs.File("trace.txt"), 0);
    CIniFile* ini = nullptr;

    const std::string fifo = dir_.File("fifo.ini");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The refusal gives its reason, and the trace holds exactly that one line.
    EXPECT_FALSE(GetIniFile(fifo.c_str(), &ini));
    EXPECT_EQ(trace.Body(), Lines{"WARNING: INI file " + fifo + " is not read: it is not a regular file"});

    if (geteuid() != 0) {  // root reads every file
        const std::string locked = Write("[PGSQL]\nPort=1\n", "locked.ini");
        // Mode 0 grants no read permission; the warning carries the system's error text.
        chmod(locked.c_str(), 0);
        EXPECT_FALSE(GetIniFile(locked.c_str(), &ini));
        EXPECT_EQ(trace.Body().back(), "WARNING: INI file " + locked + " is not read: Permission denied");
    }
    const size_t before = trace.Body().size();
    EXPECT_FALSE(GetIniFile(dir_.File("absent.ini").c_str(), &ini));
    EXPECT_EQ(trace.Body().size(), before) << "a missing file is no news";

    // The full three-byte mark is passed over, and \r\n endings are accepted.
    ini = Parse("\xEF\xBB\xBF[PGSQL]\r\nPort=5440\r\n");
    ASSERT_NE(ini, nullptr);
    EXPECT_EQ(ini->Port, 5440);
    ClearIniFileCache();
    // Only the whole three-byte mark is passed over; two of its bytes make the read fail.
    EXPECT_FALSE(GetIniFile(Write("\xEF\xBB[PGSQL]\nPort=1\n").c_str(), &ini));  // no whole mark
}

// A password longer than a line is cut: no piece of its cipher text reaches
// the trace or an error text.
TEST_F(IniFile, LongPasswordLineStaysOutOfTheTrace) {
    TempDir logs;
    FileTrace trace(logs.File("trace.txt"), 1);
    // "Password=" is 9 characters, so c0ffee starts 569 characters into a 615-character line, past
    // the first 499-character piece: the remainder of a cut password line must not be traced as an
    // entry or reported.
    const std::string cipher = std::string(560, 'a') + "c0ffee" + std::string(40, 'b');
    ASSERT_NE(Parse("[PGSQL]\nPassword=" + cipher + "\nPort=7\n"), nullptr);
    EXPECT_EQ(trace.Raw().find("c0ffee"), std::string::npos);
    EXPECT_EQ(trace.Raw().find("bbbb"), std::string::npos);
    EXPECT_TRUE(runtime_.Errors().empty());
}

// A file that fails is read once for all the readers of the settings, until
// it changes.
TEST_F(IniFile, AFailingFileIsReadOnceUntilItChanges) {
    TempDir logs;
    FileTrace trace(logs.File("trace.txt"), 0);
    const std::string path = Write("[Other]\nPort=1\n");
    CIniFile* ini = nullptr;
    EXPECT_FALSE(GetIniFile(path.c_str(), &ini));
    // The second call answers from the recorded failure without reading, as the single "Reading"
    // line shows.
    EXPECT_FALSE(GetIniFile(path.c_str(), &ini));
    auto reads = [&] {
        Lines body = trace.Body();
        return std::count(body.begin(), body.end(), "Reading " + path);
    };
    EXPECT_EQ(reads(), 1);
    // Writing new text changes the file, so the next call reads it again.
    Write("[PGSQL]\nPort=2\n");
    ASSERT_TRUE(GetIniFile(path.c_str(), &ini));
    EXPECT_EQ(ini->Port, 2);
    EXPECT_EQ(reads(), 2);
}

// A root program reads no settings file another user owns, can change or
// can put in its place, nor one reached through another user's link; each
// refusal says why, and root's own file in its own folder is read.
TEST_F(IniFile, RootReadsOnlySettingsNoOtherUserCouldWrite) {
    // OtherUserWhenRoot yields a user only when running as root; otherwise the test is skipped.
    const std::optional<runtime_test::OtherUser> other = runtime_test::OtherUserWhenRoot();
    if (!other) GTEST_SKIP() << "needs root to make another user's files";
    TempDir logs;
    FileTrace trace(logs.File("trace.txt"), 0);
    TempDir theirs, shared, group;
    // theirs belongs to the other user; shared is writable by everyone without the sticky bit;
    // group is setgid and writable by the other user's group.
    ASSERT_EQ(chmod(theirs.Path().c_str(), 0755), 0);
    ASSERT_EQ(chown(theirs.Path().c_str(), other->uid, other->gid), 0);
    ASSERT_EQ(chmod(shared.Path().c_str(), 0777), 0);
    ASSERT_EQ(chmod(group.Path().c_str(), 02775), 0);
    ASSERT_EQ(chown(group.Path().c_str(), 0, other->gid), 0);
    const std::string text = "[PGSQL]\nTRACE_ON=/root/precious\nTRACE_LEVEL=3\n";
    auto make = [&](const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
        { std::ofstream(path) << text; }
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        // lchown changes the entry itself, so a link gets its owner rather than its target.
        EXPECT_EQ(lchown(path.c_str(), uid, gid), 0);
        return path;
    };
    const std::string mine = make(dir_.File("mine.ini"), 0644, 0, 0);
    // The link in shared, owned by the other user, points at root's own folder, so the refused
    // path leads to the same file that mine names directly.
    ASSERT_EQ(symlink(dir_.Path().c_str(), shared.File("link").c_str()), 0);
    ASSERT_EQ(lchown(shared.File("link").c_str(), other->uid, other->gid), 0);
    struct Case {
        std::string path;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {make(theirs.File("orvane.ini"), 0644, other->uid, other->gid), "it belongs to another user"},
        {make(dir_.File("group.ini"), 0664, 0, other->gid), "can be changed by other users"},
        {make(theirs.File("root.ini"), 0644, 0, 0), "other users can replace it in its folder"},
        {make(shared.File("root.ini"), 0644, 0, 0), "other users can replace it in its folder"},
        {make(group.File("root.ini"), 0644, 0, 0), "other users can replace it in its folder"},
        {shared.File("link/mine.ini"),
         shared.File("link") + " is a symbolic link of another user in a folder other users can write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CIniFile* ini = nullptr;
        EXPECT_FALSE(GetIniFile(c.path.c_str(), &ini));
        // The last trace line names the path and the reason for the refusal.
        EXPECT_THAT(trace.Body().back(), ::testing::HasSubstr("INI file " + c.path));
        EXPECT_THAT(trace.Body().back(), ::testing::HasSubstr(c.reason));
    }
    CIniFile* ini = nullptr;
    ASSERT_TRUE(GetIniFile(mine.c_str(), &ini));
    EXPECT_EQ(ini->TRACE_ON, "/root/precious");
}

// Lines that set nothing: one holding a zero byte (its value would name a
// file cut at it), also where the zero comes past the first line buffer,
// and the tail of a comment longer than a line buffer.
TEST_F(IniFile, ZeroBytesAndLongCommentsSetNothing) {
    TempDir logs;
    FileTrace trace(logs.File("trace.txt"), 0);
    const std::string zero(1, '\0');
    // The comment is kIniLineBufferSize - 1 characters, as is the spaced comment below, so the key
    // after it on the same line begins a second piece.
    const std::string longComment = ";" + std::string(kIniLineBufferSize - 2, 'c');
    struct Case {
        std::string text;
        bool zeroWarning;
    };
    const std::vector<Case> cases = {
        {"[PGSQL]\nTRACE_ON=" + logs.File("cut") + zero + ".txt\nPort=5\n", true},
        {"[PGSQL]\nServer=" + std::string(600, 's') + zero + "x\nPort=5\n", true},
        {"[PGSQL]\nPort=5\n" + longComment + "Port=9\n" + longComment + "Server=evil\n", false},
        {"[PGSQL]\nPort=5\n  ;" + std::string(kIniLineBufferSize - 4, 'c') + "TRACE_ON=" + logs.File("evil") + "\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text.substr(0, 40)));
        const size_t before = trace.Body().size();
        CIniFile* ini = Parse(c.text);
        ASSERT_NE(ini, nullptr);
        // In the second case the zero lies 607 characters in, within the line's second piece, yet
        // Server stays empty as well.
        EXPECT_EQ(ini->TRACE_ON, "");
        EXPECT_EQ(ini->Server, "");
        EXPECT_EQ(ini->Port, 5);
        const Lines body = trace.Body();
        const bool warned = std::find(body.begin() + static_cast<long>(before), body.end(),
                                      "WARNING: A line of INI section PGSQL holds a zero byte and is not read") !=
                            body.end();
        // Only the zero-byte lines warn; the long comments are dropped without a trace line.
        EXPECT_EQ(warned, c.zeroWarning);
    }
}

}  // namespace
