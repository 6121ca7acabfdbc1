// Saved connections: the password cipher, the most-recently-used list in
// the key store, the INI override and the token-checked exports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <random>
#include <fstream>
#include <string>
#include <vector>

#include "kvx/connection_info.h"
#include "platform/registry.h"
#include "runtime/password_cipher.h"
#include "runtime/saved_connections.h"
#include "support/runtime_test_support.h"

namespace {

using runtime_test::FileTrace;
using runtime_test::ReadFile;
using runtime_test::ScopedEnv;
using runtime_test::TempDir;

// Test keys only: installations configure their own.
constexpr const char* kTestKey = "0123456789abcdef23456789abcdef01456789abcdef0123";
constexpr const char* kTestToken = "00112233445566ff";

// Known-answer check: an uppercase key is accepted, the first 24 cipher bytes must match fixed
// hex, and the last byte must be a zero byte. The size is 33 because 24 bytes plus the terminating
// zero byte are padded to four eight-byte blocks (32), plus one trailing zero byte.
TEST(SavedConnCipher, KnownAnswerThroughTheWrapper) {
    uint8_t key[kPasswordKeySize];
    ASSERT_TRUE(ParsePasswordKey("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", key));
    CPasswordCipher cipher;
    ASSERT_TRUE(cipher.SetKey(key));
    std::string text;
    ASSERT_TRUE(cipher.Encrypt("The qufck brown fox jump", &text));
    // Three blocks of the password, one of its zero byte and blanks, one zero byte.
    ASSERT_EQ(text.size(), 33u);
    EXPECT_EQ(HexEncode(text.substr(0, 24)), "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900");
    EXPECT_EQ(text.back(), '\0');
    std::string back;
    ASSERT_TRUE(cipher.Decrypt(text, &back));
    EXPECT_EQ(back, "The qufck brown fox jump");

    // A key must be exactly 48 hexadecimal digits: 47 digits fail, and 48 characters fail when one
    // of them is not hexadecimal.
    EXPECT_FALSE(ParsePasswordKey(std::string(47, 'a'), key));
    EXPECT_FALSE(ParsePasswordKey(std::string(47, 'a') + "g", key));
}

// The sizes follow 8 * (length / 8 + 1) + 1. For example, 7 characters give 8 * 1 + 1 = 9, 8 give
// 8 * 2 + 1 = 17, 200 give 8 * 26 + 1 = 209, and the maximum 247 gives 8 * 31 + 1 = 249.
TEST(SavedConnCipher, RoundTripsAndSizes) {
    uint8_t key[kPasswordKeySize];
    ASSERT_TRUE(ParsePasswordKey(kTestKey, key));
    CPasswordCipher cipher;
    ASSERT_TRUE(cipher.SetKey(key));
    struct Case {
        std::string password;
        size_t cipherSize;
    };
    const Case cases[] = {{"", 9}, {"abc", 9}, {"seven77", 9}, {"eight888", 17},
                          {std::string(200, 'p'), 209}, {std::string(kPasswordMax, 'q'), 249}};
    for (const Case& c : cases) {
        std::string text, back;
        ASSERT_TRUE(cipher.Encrypt(c.password, &text)) << c.password.size();
        EXPECT_EQ(text.size(), c.cipherSize);
        ASSERT_TRUE(cipher.Decrypt(text, &back));
        EXPECT_EQ(back, c.password);
    }
    // A password one character over kPasswordMax is refused, and the output string keeps its
    // earlier contents rather than being cleared.
    std::string text = "kept";
    EXPECT_FALSE(cipher.Encrypt(std::string(kPasswordMax + 1, 'x'), &text));
    EXPECT_EQ(text, "kept");

    // A cipher text is bytes: one that starts with a zero byte deciphers too.
    std::string password, zeroFirst;
    // Up to 20000 distinct passwords are tried until one enciphers with a leading zero byte. The
    // loop stops right after that hit, so password still names the text kept in zeroFirst.
    for (int i = 0; i < 20000 && zeroFirst.empty(); ++i) {
        password = "pw" + std::to_string(i);
        ASSERT_TRUE(cipher.Encrypt(password, &text));
        if (text[0] == '\0') zeroFirst = text;
    }
    ASSERT_FALSE(zeroFirst.empty());
    std::string back;
    ASSERT_TRUE(cipher.Decrypt(zeroFirst, &back));
    EXPECT_EQ(back, password);

    // Deciphering an empty text succeeds and overwrites the output with an empty string.
    std::string empty = "unchanged";
    ASSERT_TRUE(cipher.Decrypt("", &empty));
    EXPECT_EQ(empty, "");
}

// Each test gets its own key store, folder (no orvane.ini unless it writes
// one) and a fresh connection record.
class SavedConn : public ::testing::Test {
protected:
    // The ScopedEnv members are built before SetUp runs, so LoadKey already sees the test key and
    // token. Changing into the temporary folder means an INI file is found only if the test writes
    // one there.
    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd_ = cwd;
        ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
        g_ConnectionInfo = CConnectionInfo();
        g_PasswordCipher.LoadKey();
    }
    // The key is cleared so the global cipher does not carry this test's key into the next test.
    void TearDown() override {
        (void)chdir(oldCwd_.c_str());
        g_ConnectionInfo = CConnectionInfo();
        g_PasswordCipher.ClearKey();
    }

    // This is the on-disk folder where the file-backed registry under KVX_REGISTRY_ROOT keeps the
    // saved entry at this position. Each value is a file inside it.
    std::string KeyFolder(uint32_t position) const {
        return dir_.Path() + "/registry/HKCU/SOFTWARE/Orvane Labs/Korvex-Unicode/v17/PostgreSQL Driver/" +
               "SavedConnection" + std::to_string(position);
    }
    // EXPECT rather than ASSERT is used because this helper returns a value.
    RegistryKey MakeKey(uint32_t position) {
        RegistryKey key;
        EXPECT_EQ(RegistryKey::Create(RegHive::CurrentUser, SavedConnectionKey(position), &key), RegStatus::Ok);
        return key;
    }
    // Every connection set here uses port 5433, database "db" and extras "x1" and "x2". The
    // setInfo call must return 0.
    void SetActive(const std::string& server, const std::string& user, bool trusted = false,
                   const char* password = "secret", int32_t savePassword = 1) {
        ASSERT_EQ(connectionInfo_setInfo(kTestToken, server.c_str(), 5433, "", "db", savePassword,
                                         trusted ? 1 : 0, user.c_str(), password, "x1", "x2"),
                  0);
    }
    // Names come through the exported API, as a caller with a 256-byte buffer would read them.
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (int32_t i = 0; i < connectionInfo_numSavedConnections(); ++i) {
            char name[256];
            connectionInfo_getConnectionName(i, name);
            names.push_back(name);
        }
        return names;
    }
    // What a later program finds in the key store.
    void Reload() {
        g_ConnectionInfo = CConnectionInfo();
        InitializeSavedConnections();
    }
    struct Info {
        std::string server, unixPort, database, user, password, extra1, extra2;
        int32_t port = -7, savePassword = -7, trusted = -7;
    };
    // The buffers start as "untouched" and the integers as -7, so a test can tell whether a
    // rejected call wrote anything.
    int32_t GetInfo(const char* token, Info* info) {
        char server[256] = "untouched", unixPort[256] = "untouched", database[256] = "untouched",
             user[256] = "untouched", password[256] = "untouched", extra1[256] = "untouched",
             extra2[256] = "untouched";
        int32_t result = connectionInfo_getInfo(token, server, &info->port, unixPort, database,
                                                &info->savePassword, &info->trusted, user, password, extra1,
                                                extra2);
        info->server = server;
        info->unixPort = unixPort;
        info->database = database;
        info->user = user;
        info->password = password;
        info->extra1 = extra1;
        info->extra2 = extra2;
        return result;
    }

    TempDir dir_;
    // Members are built in declaration order, so dir_ exists before its path is used for the
    // registry root.
    ScopedEnv root_{"KVX_REGISTRY_ROOT", (dir_.Path() + "/registry").c_str()};
    ScopedEnv path_{"PATH", dir_.Path().c_str()};
    ScopedEnv key_{"KVX_SAVED_PASSWORD_KEY", kTestKey};
    ScopedEnv token_{"KVX_CONNINFO_TOKEN", kTestToken};
    std::string oldCwd_;
};

// With no saved key the list is empty, the port is the default, and asking for entry 0 writes an
// empty name.
TEST_F(SavedConn, NoSavedKeyMeansAnEmptyListAndTheDefaultPort) {
    InitializeSavedConnections();
    EXPECT_EQ(connectionInfo_numSavedConnections(), 0);
    EXPECT_EQ(g_ConnectionInfo.port, 5432);
    EXPECT_TRUE(g_ConnectionInfo.loaded);
    char name[256] = "untouched";
    connectionInfo_getConnectionName(0, name);
    EXPECT_STREQ(name, "");
}

TEST_F(SavedConn, LoadingStopsAtTheFirstMissingKeyAndTheTcpPortWins) {
    RegistryKey first = MakeKey(0);
    first.WriteString("Server", "alpha");
    first.WriteDword("Port", 5440);
    first.WriteDword("MYSQL_TCP_PORT", 6000);
    first.WriteString("MYSQL_UNIX_PORT", "/run/pg");
    first.WriteDword("UseTrustedConnection", 1);
    // A 256-character user name does not fit the 256-byte field with its terminator, so it is
    // skipped.
    first.WriteString("UserName", std::string(256, 'u'));  // too long: not read
    MakeKey(1).WriteString("Server", "beta");
    // Position 2 is missing, so loading stops at alpha and beta and never reaches delta.
    MakeKey(3).WriteString("Server", "delta");

    InitializeSavedConnections();
    EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(g_ConnectionInfo.server, "alpha");
    // MYSQL_TCP_PORT (6000) takes the place of Port (5440).
    EXPECT_EQ(g_ConnectionInfo.port, 6000);
    EXPECT_EQ(g_ConnectionInfo.unixPort, "/run/pg");
    EXPECT_TRUE(g_ConnectionInfo.trusted);
    EXPECT_EQ(g_ConnectionInfo.userName, "");
    EXPECT_EQ(g_ConnectionInfo.sourceMask & kSourceRegistry, kSourceRegistry);

    connectionInfo_activateEntry(1);
    EXPECT_EQ(g_ConnectionInfo.server, "beta");
    // An index past the two loaded entries leaves the active connection as beta.
    connectionInfo_activateEntry(7);  // outside the list: nothing changes
    EXPECT_EQ(g_ConnectionInfo.server, "beta");
}

TEST_F(SavedConn, MostRecentlyUsedListOfFive) {
    // Six saves into a list capped at five leave the newest first and drop s1.
    for (const char* server : {"s1", "s2", "s3", "s4", "s5", "s6"}) {
        SetActive(server, "joe");
        connectionInfo_saveConnectionList();
    }
    EXPECT_EQ(Names(), (std::vector<std::string>{"s6", "s5", "s4", "s3", "s2"}));

    // The same server and user again: moved to the front, not repeated.
    SetActive("s4", "joe");
    connectionInfo_saveConnectionList();
    // Another user on the same server is another entry ...
    SetActive("s2", "ann");
    connectionInfo_saveConnectionList();
    // Trace: after s4 returns the list is s4 s6 s5 s3 s2. Saving s2/ann adds a new front entry and
    // drops the oldest (s2/joe), giving s2 s4 s6 s5 s3.
    EXPECT_EQ(Names(), (std::vector<std::string>{"s2", "s4", "s6", "s5", "s3"}));

    // ... unless both are trusted.
    SetActive("t", "one", true);
    connectionInfo_saveConnectionList();
    SetActive("t", "two", true);
    connectionInfo_saveConnectionList();
    // t/one pushes s3 out. Because t/two is also trusted on the same server, it replaces t/one
    // instead of adding a sixth entry.
    EXPECT_EQ(Names(), (std::vector<std::string>{"t", "s2", "s4", "s6", "s5"}));

    // After reloading, the front entry (t/two) becomes the active connection with its port and
    // trusted flag.
    Reload();
    EXPECT_EQ(Names(), (std::vector<std::string>{"t", "s2", "s4", "s6", "s5"}));
    EXPECT_EQ(g_ConnectionInfo.userName, "two");
    EXPECT_EQ(g_ConnectionInfo.port, 5433);
    EXPECT_TRUE(g_ConnectionInfo.trusted);
}

TEST_F(SavedConn, PasswordsSurviveTheKeyStore) {
    const std::string passwords[] = {"", "seven77", "eight888", std::string(200, 'P')};
    for (const std::string& password : passwords) {
        // Each save of srv/joe replaces the front entry, so after each reload the front entry
        // holds the latest password.
        SetActive("srv", "joe", false, password.c_str());
        connectionInfo_saveConnectionList();
        Reload();
        Info info;
        ASSERT_EQ(GetInfo(kTestToken, &info), 0);
        EXPECT_EQ(info.password, password) << password.size();
        EXPECT_EQ(info.server, "srv");
        EXPECT_EQ(info.port, 5433);
        EXPECT_EQ(info.savePassword, 1);
        EXPECT_EQ(info.trusted, 0);
    }
    // Lowercase hexadecimal ending in the zero byte, in a file only the user reads.
    std::string value = ReadFile(KeyFolder(0) + "/Password");
    // The file holds "REG_SZ\n", then the 209 cipher bytes of the 200-character password as 418
    // hex digits, then a newline.
    EXPECT_EQ(value.size(), std::string("REG_SZ\n").size() + 209 * 2 + 1);
    // The final "00" is the cipher's trailing zero byte.
    EXPECT_EQ(value.substr(value.size() - 3), "00\n");
    // The search starts after the seven-character type line, so only the hex digits are checked
    // for uppercase.
    EXPECT_EQ(value.find_first_of("ABCDEF", 7), std::string::npos);
    struct stat info {};
    ASSERT_EQ(stat((KeyFolder(0) + "/Password").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Without SavePassword the rewritten key holds no password.
    SetActive("srv", "joe", false, "secret", 0);
    connectionInfo_saveConnectionList();
    EXPECT_FALSE(std::filesystem::exists(KeyFolder(0) + "/Password"));
    EXPECT_TRUE(std::filesystem::exists(KeyFolder(0) + "/Server"));
}

TEST_F(SavedConn, TooLongOrKeylessPasswordsAreNeverStored) {
    // This captures the trace file, whose warnings are counted at the end.
    FileTrace trace(dir_.File("trace.txt"), 0);
    // The over-long password is not enciphered, so no cipher text is kept (the first warning).
    SetActive("srv", "joe", false, std::string(kPasswordMax + 1, 'L').c_str());
    EXPECT_EQ(g_ConnectionInfo.passwordCipher, "");

    // With the key unset, LoadKey leaves the cipher without a key, so a new password is not saved
    // (the second warning).
    ScopedEnv noKey("KVX_SAVED_PASSWORD_KEY", nullptr);
    g_PasswordCipher.LoadKey();
    SetActive("srv", "joe", false, "secret");
    EXPECT_EQ(g_ConnectionInfo.passwordCipher, "");
    // Without a key, a stored cipher text cannot be deciphered: getInfo still succeeds but returns
    // an empty password (the third warning).
    g_ConnectionInfo.passwordCipher = std::string(9, 'c');  // as a key store written elsewhere holds it
    Info info;
    ASSERT_EQ(GetInfo(kTestToken, &info), 0);
    EXPECT_EQ(info.password, "");

    // Non-hexadecimal digits make LoadKey fail. The fourth warning must not repeat the key text.
    ScopedEnv badKey("KVX_SAVED_PASSWORD_KEY", "zz23456789abcdef23456789abcdef01456789abcdef0123");
    EXPECT_FALSE(g_PasswordCipher.LoadKey());

    std::vector<std::string> warnings;
    for (const std::string& line : trace.Body())
        if (line.rfind("WARNING: ", 0) == 0) warnings.push_back(line);
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_NE(warnings[0].find("longer than 247"), std::string::npos);
    EXPECT_NE(warnings[1].find("not saved"), std::string::npos);
    EXPECT_NE(warnings[2].find("cannot be deciphered"), std::string::npos);
    EXPECT_EQ(warnings[3].find("zz23"), std::string::npos) << "the key is never traced";
}

TEST_F(SavedConn, TheTokenGuardsGetAndSet) {
    SetActive("srv", "joe");
    Info info;
    // On a token mismatch, getInfo returns 4149 and writes none of its outputs.
    EXPECT_EQ(GetInfo("00112233445566fe", &info), 4149);  // one letter differs
    EXPECT_EQ(info.server, "untouched");
    EXPECT_EQ(info.port, -7);
    EXPECT_EQ(info.password, "untouched");
    // A token with one extra character, and a null token, are refused the same way.
    EXPECT_EQ(GetInfo("00112233445566ff0", &info), 4149);
    EXPECT_EQ(GetInfo(nullptr, &info), 4149);
    // The token check is case-sensitive, and a refused setInfo leaves the active connection as it
    // was.
    EXPECT_EQ(connectionInfo_setInfo("00112233445566FF", "other", 1, "", "", 0, 0, "", "", "", ""), 4149);
    EXPECT_EQ(g_ConnectionInfo.server, "srv");

    ASSERT_EQ(GetInfo(kTestToken, &info), 0);
    EXPECT_EQ(info.server, "srv");
    EXPECT_EQ(info.password, "secret");
    EXPECT_EQ(info.database, "db");
    EXPECT_EQ(info.extra1, "x1");
    EXPECT_EQ(info.extra2, "x2");

    {
        // With no token in the environment, even the right token is refused.
        ScopedEnv none("KVX_CONNINFO_TOKEN", nullptr);
        EXPECT_EQ(GetInfo(kTestToken, &info), 4149);
    }
    {
        // An uppercase token in the environment is refused even when the caller passes the same
        // text.
        ScopedEnv upper("KVX_CONNINFO_TOKEN", "00112233445566FF");
        EXPECT_EQ(GetInfo("00112233445566FF", &info), 4149);
    }
}

TEST_F(SavedConn, ACompleteIniConnectionOverridesTheSavedOne) {
    RegistryKey saved = MakeKey(0);
    saved.WriteString("Server", "from-registry");
    saved.WriteString("UserName", "reg-user");
    saved.WriteDword("Port", 5999);

    std::string cipher;
    // In the INI file the password is the hex encoding of the cipher bytes, made here with the
    // test key.
    ASSERT_TRUE(g_PasswordCipher.Encrypt("ini-pass", &cipher));
    std::ofstream(dir_.File("orvane.ini")) << "[PGSQL]\nServer=ini-host\nDatabase=inidb\nUser=ini-user\n"
                                           << "Password=" << HexEncode(cipher) << "\nPort=6543\n";
    // Server, database, user, password and port are all given, so the INI connection replaces the
    // registry one. Both sources are still recorded in the mask.
    InitializeSavedConnections();
    const CConnectionInfo& info = g_ConnectionInfo;
    EXPECT_EQ(info.server, "ini-host");
    EXPECT_EQ(info.databaseName, "inidb");
    EXPECT_EQ(info.userName, "ini-user");
    EXPECT_EQ(info.port, 6543);
    EXPECT_EQ(DecryptPassword(), "ini-pass");
    EXPECT_TRUE(info.iniComplete);
    EXPECT_EQ(info.sourceMask, kSourceRegistry | kSourceIniFile);
    EXPECT_EQ(std::filesystem::path(info.iniPath).filename(), "orvane.ini");
}

// Three programs save their lists at once while a fourth reads: every list
// read is one writer's whole list (its own entries, in its order, none torn),
// and no writer's temporary file is left behind or lost.
TEST_F(SavedConn, ProgramsSavingAtOnceLeaveOneWholeList) {
    constexpr int kWriters = 3;
    constexpr int kSaves = 20;
    // 0 when the list is one writer's, whole; else what was wrong.
    auto wholeList = [] {
        const auto& list = g_ConnectionInfo.savedConnections;
        int writer = -1, last = kSaves;
        for (const SavedConnection& entry : list) {
            int w = -1, n = -1;
            if (std::sscanf(entry.server.c_str(), "w%ds%d", &w, &n) != 2) return 1;
            if (entry.userName != "w" + std::to_string(w) + "u" + std::to_string(n)) return 2;
            if (writer != -1 && w != writer) return 3;
            // n must fall strictly from entry to entry, because each writer saves s0 up to s19 and
            // the newest is kept first.
            if (n >= last) return 4;
            if (entry.savePassword != 1 || entry.passwordCipher.empty() || entry.port != 5433) return 5;
            writer = w;
            last = n;
        }
        return 0;
    };
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t child = fork();
        ASSERT_NE(child, -1);
        // The child saves its twenty connections and exits with 10 if setInfo is refused. _exit
        // skips the test framework's handlers in the forked copy.
        if (child == 0) {
            for (int n = 0; n < kSaves; ++n) {
                const std::string server = "w" + std::to_string(w) + "s" + std::to_string(n);
                const std::string user = "w" + std::to_string(w) + "u" + std::to_string(n);
                if (connectionInfo_setInfo(kTestToken, server.c_str(), 5433, "", "db", 1, 0, user.c_str(),
                                           "secret", "", "") != 0)
                    _exit(10);
                connectionInfo_saveConnectionList();
            }
            _exit(0);
        }
        children.push_back(child);
    }
    pid_t reader = fork();
    ASSERT_NE(reader, -1);
    // The reader reloads 60 times while the writers run and exits with 20 plus the wholeList code
    // on the first bad list.
    if (reader == 0) {
        for (int round = 0; round < 60; ++round) {
            Reload();
            if (int fault = wholeList()) _exit(20 + fault);
        }
        _exit(0);
    }
    children.push_back(reader);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << child << " status " << status;
    }
    // After all children finish, the key store holds one writer's five newest entries.
    Reload();
    EXPECT_EQ(connectionInfo_numSavedConnections(), 5);
    EXPECT_EQ(wholeList(), 0);
    // Temporary files start with a dot, so no entry in any key folder may.
    for (uint32_t position = 0; position < 5; ++position)
        for (const auto& entry : std::filesystem::directory_iterator(KeyFolder(position)))
            EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

// A program killed at any moment while it saves leaves the list it found or
// the one it was writing, whole: five entries, each with its password.
TEST_F(SavedConn, AProgramKilledWhileSavingLeavesTheOldListOrTheNew) {
    using List = std::deque<SavedConnection>;
    // Saving i from 4 down to 0 leaves the list as tag0 first through tag4. Clearing the list
    // first keeps the two lists apart.
    auto build = [&](char tag) {
        g_ConnectionInfo.savedConnections.clear();
        for (int i = 4; i >= 0; --i) {
            const std::string server = tag + std::to_string(i);
            SetActive(server, "user-" + server, false, ("pw-" + server).c_str());
            connectionInfo_saveConnectionList();
        }
        return g_ConnectionInfo.savedConnections;
    };
    // Both lists are built, so the key store ends holding the 'b' list before any child runs.
    const List lists[2] = {build('a'), build('b')};
    const std::vector<std::string> names[2] = {{"a0", "a1", "a2", "a3", "a4"}, {"b0", "b1", "b2", "b3", "b4"}};

    // Kill points spread over about three saves, however long one takes here.
    auto saveAs = [&](int which) {
        g_ConnectionInfo.savedConnections = lists[which];
        ActivateSavedConnection(0);  // the front entry is saved again: the list stays as it is
        SaveConnectionList();
    };
    const auto start = std::chrono::steady_clock::now();
    // Four timed saves give the average save time that bounds the random kill delay.
    for (int n = 0; n < 4; ++n) saveAs(n % 2);
    const auto perSave = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start).count() / 4;
    // The seed is printed through SCOPED_TRACE, so a failing run can be repeated.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    int found[2] = {0, 0};
    for (int trial = 0; trial < 100; ++trial) {
        pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            for (int n = 0; n < 100000; ++n) saveAs(n % 2);
            _exit(0);
        }
        // The child is killed after a random wait of 0 to three saves' time plus 100 microseconds,
        // so the kill can land anywhere in a save.
        usleep(std::uniform_int_distribution<useconds_t>(0, static_cast<useconds_t>(3 * perSave + 100))(random));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);

        Reload();
        const std::vector<std::string> now = Names();
        // The reloaded names must equal one of the two lists exactly; -1 means neither.
        const int which = now == names[0] ? 0 : now == names[1] ? 1 : -1;
        ASSERT_NE(which, -1) << "trial " << trial << ": " << ::testing::PrintToString(now);
        ++found[which];
        for (int32_t i = 0; i < 5; ++i) {
            // Each entry must also have its own user and a password that deciphers, so no list may
            // mix entries from a half-written save.
            ActivateSavedConnection(i);
            EXPECT_EQ(g_ConnectionInfo.userName, "user-" + names[which][i]);
            EXPECT_EQ(DecryptPassword(), "pw-" + names[which][i]) << "trial " << trial;
        }
    }
    std::cout << "lists found: " << found[0] << " of the first, " << found[1] << " of the second\n";

    // The next save clears what the killed programs left aside.
    SaveConnectionList();
    // The parent of a SavedConnection folder is the driver key, which holds the lock file and the
    // entries.
    const std::string driverKey = std::filesystem::path(KeyFolder(0)).parent_path();
    for (const auto& entry : std::filesystem::directory_iterator(driverKey)) {
        const std::string name = entry.path().filename();
        EXPECT_TRUE(name == ".lock" || name.rfind("SavedConnection", 0) == 0) << name;
    }
}

}  // namespace
