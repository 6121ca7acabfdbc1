// The file-backed registry: layout, names without regard to case, value
// types, hand-made files, key deletion and whole-value replacement.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "runtime/settings.h"
#include "support/runtime_test_support.h"

namespace {

using runtime_test::ReadFile;
using runtime_test::ScopedEnv;
using runtime_test::TempDir;
namespace fs = std::filesystem;

// Each test gets a new temporary folder with KVX_REGISTRY_ROOT pointed at it. Members are built in
// declaration order, so dir_ must come before root_ and driverFolder_, which read its path.
class RegistryStore : public ::testing::Test {
protected:
    TempDir dir_;
    ScopedEnv root_{"KVX_REGISTRY_ROOT", dir_.Path().c_str()};
    // The hive becomes a folder (HKCU), and the key path's backslashes become folder separators.
    const std::string driverFolder_ =
        dir_.Path() + "/HKCU/SOFTWARE/Orvane Labs/Korvex-Unicode/v17/PostgreSQL Driver";

    // Creates the key and any missing folders. It uses EXPECT because ASSERT cannot sit in a
    // function that returns a value.
    RegistryKey DriverKey() {
        RegistryKey key;
        EXPECT_EQ(RegistryKey::Create(RegHive::CurrentUser, DriverRegistryKey(), &key), RegStatus::Ok);
        return key;
    }
    // Sorted, so comparisons do not depend on the order in which the folder is listed.
    std::vector<std::string> FilesIn(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST_F(RegistryStore, DriverKeyIsAFolderAndValuesAreTypedFiles) {
    RegistryKey key = DriverKey();
    EXPECT_EQ(key.Folder(), driverFolder_);
    // Every folder made on the way is 0700, and value files are 0600.
    for (const char* folder : {"/HKCU", "/HKCU/SOFTWARE", "/HKCU/SOFTWARE/Orvane Labs"})
        EXPECT_EQ(ModeOf(dir_.Path() + folder), 0700u) << folder;
    EXPECT_EQ(ModeOf(driverFolder_), 0700u);

    ASSERT_EQ(key.WriteString("TRACE_ON", "/tmp/trace.txt"), RegStatus::Ok);
    ASSERT_EQ(key.WriteDword("Port", 5433), RegStatus::Ok);
    // A value file is its type line and then its data line.
    EXPECT_EQ(ReadFile(driverFolder_ + "/TRACE_ON"), "REG_SZ\n/tmp/trace.txt\n");
    EXPECT_EQ(ReadFile(driverFolder_ + "/Port"), "REG_DWORD\n5433\n");
    EXPECT_EQ(ModeOf(driverFolder_ + "/Port"), 0600u);

    RegValue value;
    ASSERT_EQ(key.Read("trace_on", &value), RegStatus::Ok);
    EXPECT_EQ(value.type, kRegSz);
    EXPECT_EQ(value.data, "/tmp/trace.txt");
    // Names match without regard to case; a DWORD read fills both the number and its decimal text.
    ASSERT_EQ(key.Read("PORT", &value), RegStatus::Ok);
    EXPECT_EQ(value.type, kRegDword);
    EXPECT_EQ(value.dword, 5433u);
    EXPECT_EQ(value.data, "5433");

    // Another spelling replaces the value in place; no temporary file stays.
    ASSERT_EQ(key.WriteString("Trace_On", "debug://"), RegStatus::Ok);
    // The file keeps its first spelling, TRACE_ON, and nothing else is left in the folder.
    EXPECT_EQ(FilesIn(driverFolder_), (std::vector<std::string>{"Port", "TRACE_ON"}));
    ASSERT_EQ(ReadRegistryText(key, "TRACE_ON", &value.data), RegStatus::Ok);
    EXPECT_EQ(value.data, "debug://");

    EXPECT_EQ(key.DeleteValue("port"), RegStatus::Ok);
    EXPECT_EQ(key.Read("Port", &value), RegStatus::NotFound);
    // Deletion also ignores case; a second delete finds nothing.
    EXPECT_EQ(key.DeleteValue("Port"), RegStatus::NotFound);
}

TEST_F(RegistryStore, AwkwardTextsAndNamesRoundTrip) {
    RegistryKey key = DriverKey();
    const std::vector<std::pair<std::string, std::string>> values = {
        {"", "the default value"},
        {"a/b", "slash in the name"},
        {"100%", "per cent"},
        {".hidden", "leading dot"},
        {"Ends", "line end\n"},
        {"Empty", ""},
        {"Multi", "one\ntwo\n\nthree"},
    };
    for (const auto& [name, text] : values) ASSERT_EQ(key.WriteString(name, text), RegStatus::Ok) << name;
    for (const auto& [name, text] : values) {
        std::string read;
        ASSERT_EQ(ReadRegistryText(key, name, &read), RegStatus::Ok) << name;
        EXPECT_EQ(read, text) << name;
    }
    // Escaped names stay inside the key's folder and apart from temporary files.
    std::vector<std::string> files = FilesIn(driverFolder_);
    // The empty name is stored as %00, a leading dot as %2E, % as %25 and / as %2F, so no name can
    // become a path or a dot file.
    EXPECT_EQ(files, (std::vector<std::string>{"%00", "%2Ehidden", "100%25", "Empty", "Ends", "Multi",
                                               "a%2Fb"}));
    // An 8-byte name with a zero byte inside is refused.
    EXPECT_EQ(key.WriteString(std::string("nul\0name", 8), "x"), RegStatus::InvalidName);
}

TEST_F(RegistryStore, HandMadeValueFiles) {
    RegistryKey key = DriverKey();
    struct Case {
        const char* contents;
        RegStatus status;
        const char* text;
    };
    // A missing last line end is accepted and a CRLF is stripped. DWORD takes up to 4294967295,
    // the largest 32-bit value; anything larger or not a number is InvalidData, as are REG_BINARY,
    // a missing type line and an empty file.
    const Case cases[] = {
        {"REG_SZ\nno line end", RegStatus::Ok, "no line end"},
        {"REG_SZ\r\nfrom an editor\n", RegStatus::Ok, "from an editor"},
        {"REG_DWORD\n3\n", RegStatus::Ok, "3"},
        {"REG_DWORD\n4294967295", RegStatus::Ok, "4294967295"},
        {"REG_DWORD\n4294967296\n", RegStatus::InvalidData, ""},
        {"REG_DWORD\nthree\n", RegStatus::InvalidData, ""},
        {"REG_BINARY\n0100\n", RegStatus::InvalidData, ""},
        {"2\n", RegStatus::InvalidData, ""},
        {"", RegStatus::InvalidData, ""},
    };
    for (const Case& c : cases) {
        // The temporary stream is flushed and closed at the end of this statement, before the
        // read. Asking for "value" finds the file "Value".
        std::ofstream(driverFolder_ + "/Value", std::ios::binary | std::ios::trunc) << c.contents;
        std::string text;
        EXPECT_EQ(ReadRegistryText(key, "value", &text), c.status) << c.contents;
        if (c.status == RegStatus::Ok) {
            EXPECT_EQ(text, c.text) << c.contents;
        }
    }

    // A zero byte ends a text as on Windows; one inside it would make the
    // value name something shorter (a file name cut) to whoever takes it.
    const std::pair<std::string, RegStatus> zeros[] = {
        {std::string("REG_SZ\n/tmp/trace.txt\0\n", 23), RegStatus::Ok},
        {std::string("REG_SZ\n/tmp/trace.txt\0.bak\n", 27), RegStatus::InvalidData},
    };
    for (const auto& [contents, status] : zeros) {
        std::ofstream(driverFolder_ + "/Value", std::ios::binary | std::ios::trunc) << contents;
        // A preset text shows that a refused read leaves the output as it was.
        std::string text = "untouched";
        EXPECT_EQ(ReadRegistryText(key, "value", &text), status);
        EXPECT_EQ(text, status == RegStatus::Ok ? "/tmp/trace.txt" : "untouched");
    }

    // Only a regular file is a value: a FIFO without a writer answers at once.
    fs::remove(driverFolder_ + "/Value");
    // A read that opened this FIFO would wait for a writer; IoError shows it is refused without
    // waiting.
    ASSERT_EQ(mkfifo((driverFolder_ + "/Value").c_str(), 0600), 0);
    std::string text;
    EXPECT_EQ(ReadRegistryText(key, "value", &text), RegStatus::IoError);
}

TEST_F(RegistryStore, KeysOpenCreateEnumerateAndDelete) {
    const std::string base = "SOFTWARE\\Orvane Labs\\Korvex-Unicode\\v17\\PostgreSQL Driver";
    RegistryKey key;
    // Opening a missing key fails and, as the next line checks, makes no folders.
    EXPECT_EQ(RegistryKey::Open(RegHive::CurrentUser, base, &key), RegStatus::NotFound);
    EXPECT_FALSE(fs::exists(dir_.Path() + "/HKCU/SOFTWARE"));  // opening creates nothing

    for (const char* name : {"\\SavedConnection1", "\\SavedConnection0", "\\savedconnection10"}) {
        RegistryKey saved;
        ASSERT_EQ(RegistryKey::Create(RegHive::CurrentUser, base + name, &saved), RegStatus::Ok);
        ASSERT_EQ(saved.WriteDword("Port", 5432), RegStatus::Ok);
    }
    // Key names match without regard to case and either separator.
    ASSERT_EQ(RegistryKey::Open(RegHive::CurrentUser, "software/orvane labs/KORVEX-UNICODE/v17/postgresql driver/",
                                &key),
              RegStatus::Ok);
    EXPECT_EQ(key.Folder(), driverFolder_);
    // Subkeys come back in each spelling as it was created.
    EXPECT_EQ(key.Subkeys(),
              (std::vector<std::string>{"SavedConnection0", "SavedConnection1", "savedconnection10"}));

    // A key with subkeys is refused. A subkey goes away under another spelling, and deleting it
    // again answers NotFound.
    EXPECT_EQ(DeleteRegistryKey(RegHive::CurrentUser, base), RegStatus::HasSubkeys);
    EXPECT_EQ(DeleteRegistryKey(RegHive::CurrentUser, base + "\\SAVEDCONNECTION1"), RegStatus::Ok);
    EXPECT_EQ(DeleteRegistryKey(RegHive::CurrentUser, base + "\\SavedConnection1"), RegStatus::NotFound);
    EXPECT_EQ(key.Subkeys(), (std::vector<std::string>{"SavedConnection0", "savedconnection10"}));

    // The local-machine hive is a folder of its own.
    RegistryKey machine;
    ASSERT_EQ(RegistryKey::Create(RegHive::LocalMachine, "SYSTEM\\CurrentControlSet", &machine), RegStatus::Ok);
    // LocalMachine maps to the HKLM folder under the same root.
    EXPECT_EQ(machine.Folder(), dir_.Path() + "/HKLM/SYSTEM/CurrentControlSet");
}

TEST_F(RegistryStore, NamesThatWouldLeaveTheStoreAreRefused) {
    RegistryKey key;
    // Names with a "." or ".." part, or a leading dot, are refused before anything is made, either
    // under the root or beside it.
    for (const char* name : {"SOFTWARE\\..\\..\\escape", "..", "SOFTWARE\\.", "SOFTWARE\\.hidden"})
        EXPECT_EQ(RegistryKey::Create(RegHive::CurrentUser, name, &key), RegStatus::InvalidName) << name;
    EXPECT_FALSE(fs::exists(dir_.Path() + "/escape"));
    EXPECT_FALSE(fs::exists(fs::path(dir_.Path()).parent_path() / "escape"));
    // An empty path is refused, so a hive itself cannot be deleted this way.
    EXPECT_EQ(DeleteRegistryKey(RegHive::CurrentUser, ""), RegStatus::InvalidName);
}

TEST_F(RegistryStore, ReaderNeverSeesHalfAValue) {
    RegistryKey key = DriverKey();
    // The two sizes differ, so a partly replaced value would show as any other size.
    const std::string first(64 * 1024, 'a');
    const std::string second(48 * 1024, 'b');
    ASSERT_EQ(key.WriteString("Big", first), RegStatus::Ok);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        // With i = 0 the writer writes second first, so the very first write changes the value.
        for (int i = 0; i < 300; ++i) key.WriteString("Big", i % 2 ? first : second);
        done = true;
    });
    int reads = 0;
    while (!done) {
        std::string text;
        ASSERT_EQ(ReadRegistryText(key, "Big", &text), RegStatus::Ok);
        ASSERT_TRUE(text == first || text == second) << "size " << text.size();
        ++reads;
    }
    writer.join();
    EXPECT_GT(reads, 0);
    // Once the writer is done, only the value file is left, with no temporary file beside it.
    EXPECT_EQ(FilesIn(driverFolder_), std::vector<std::string>{"Big"});
}

// An absolute KVX_REGISTRY_ROOT wins. Otherwise an absolute XDG_CONFIG_HOME gives its path +
// /kvx_pg/registry, and otherwise HOME + /.config/kvx_pg/registry.
TEST(RegistryRoot, VariableThenXdgConfigThenHome) {
    ScopedEnv home("HOME", "/home/someone");
    {
        ScopedEnv root("KVX_REGISTRY_ROOT", "/srv/reg");
        EXPECT_EQ(RegistryRoot(), "/srv/reg");
    }
    {
        // Relative: the store would follow the program's current folder.
        ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
        ScopedEnv root("KVX_REGISTRY_ROOT", "reg");
        EXPECT_EQ(RegistryRoot(), "/home/someone/.config/kvx_pg/registry");
    }
    // Stays unset for the rest of the test, so the next cases see XDG_CONFIG_HOME alone.
    ScopedEnv root("KVX_REGISTRY_ROOT", nullptr);
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
        EXPECT_EQ(RegistryRoot(), "/cfg/kvx_pg/registry");
    }
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "relative/cfg");  // not absolute: ignored
        EXPECT_EQ(RegistryRoot(), "/home/someone/.config/kvx_pg/registry");
    }
}

}  // namespace
