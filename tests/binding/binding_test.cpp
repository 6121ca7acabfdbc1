// The driver module as the runtime binds it: exported names, the function
// table's layout and entries, and the loader calls.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kvx/driver_func_table.h"

namespace {

const std::array<const char*, 40> kEntryNames = {
    "Deinitialize", "FileLock", "FileUnlock", "FileReread", "FileOpen", "FileClear",
    "FileClose", "FileDeleteAllRecords", "FileDelete", "FileSort", "RecordDelete",
    "RecordSave", "RecordFind", "FieldGetString", "FieldPutString", "FieldGetBCD",
    "FieldPutBCD", "FieldFill", "FieldMap", "FieldCreate", "FieldDelete", "IndexCreate",
    "IndexDelete", "TransactionStart", "TransactionCommit", "TransactionAbort",
    "StructureStart", "StructureEnd", "StructureAbort", "StructureCopy",
    "AttributeGetNumeric", "AttributeGetString", "AttributeSetNumeric",
    "AttributeSetString", "Login", "Logout", "Driver", "GetServerName", "FindByRowID",
    "GetRowID"};

class Binding : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves every undefined symbol at load time, so a missing dependency fails
        // here and dlerror() gives the reason, instead of failing at the first call. RTLD_LOCAL
        // keeps the module's symbols out of the global namespace, so every lookup goes through
        // module_.
        module_ = dlopen(KVX_PG_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << dlerror();
    }
    void TearDown() override {
        // module_ stays null when the SetUp assertion failed, so dlclose is only given a real
        // handle.
        if (module_) dlclose(module_);
    }
    // Returns null when the module does not export the name. The tests use this both to find
    // entries and to show that a name is absent.
    void* Sym(const std::string& name) { return dlsym(module_, name.c_str()); }
    // Calls the module's dfDLLGetFuncTable, which fills in the table pointer and writes the name
    // prefix into the caller's buffer. The buffer is filled with 14 non-zero bytes first, so the
    // prefix check fails unless the call wrote a zero-terminated "DBDK_" over them.
    DriverFuncTable* Table() {
        auto get = reinterpret_cast<void (*)(DriverFuncTable**, char*)>(Sym("dfDLLGetFuncTable"));
        DriverFuncTable* table = nullptr;
        char prefix[16] = "xxxxxxxxxxxxxx";
        get(&table, prefix);
        EXPECT_STREQ(prefix, "DBDK_");
        return table;
    }
    void* module_ = nullptr;
};

// The module the runtime loads is the loader: its exports lead into the
// driver module beside it, whose own exports the table holds.
TEST_F(Binding, EveryEntryIsExportedTwiceAtOneAddressAndMatchesTheTable) {
    // Index i of the table's entries must be the driver's DBDK_ export of kEntryNames[i], and each
    // entry must be exported under both prefixes.
    DriverFuncTable* table = Table();
    ASSERT_NE(table, nullptr);
    const std::string path = KVX_PG_MODULE_PATH;
    // The driver module is looked for in the loader's directory. RTLD_NOLOAD returns a handle only
    // if the module is already loaded, so success shows that loading the loader pulled it in. The
    // call also takes a reference, which the dlclose below drops.
    void* driver = dlopen((path.substr(0, path.rfind('/')) + "/kvx_pg_driver.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(driver, nullptr) << "the loader loaded the driver beside it";
    // The entries member is read as a flat array of function pointers in kEntryNames order, which
    // relies on its members being consecutive pointers.
    auto* entries = reinterpret_cast<void**>(&table->entries);
    for (size_t i = 0; i < kEntryNames.size(); ++i) {
        SCOPED_TRACE(kEntryNames[i]);
        void* dbdk = Sym(std::string("DBDK_") + kEntryNames[i]);
        void* pgsql = Sym(std::string("PGSQL") + kEntryNames[i]);
        ASSERT_NE(dbdk, nullptr);
        EXPECT_EQ(dbdk, pgsql);
        // The driver's own export is looked up separately because the table must hold the driver's
        // address, while the loader's DBDK_/PGSQL pair only has to agree with itself.
        void* own = dlsym(driver, (std::string("DBDK_") + kEntryNames[i]).c_str());
        EXPECT_EQ(own, dlsym(driver, (std::string("PGSQL") + kEntryNames[i]).c_str()));
        EXPECT_EQ(entries[i], own);
    }
    dlclose(driver);
    // Slot 40 lies past the forty named entries and must be filled as well.
    EXPECT_NE(entries[40], nullptr);
    // A name without either prefix must not be exported.
    EXPECT_EQ(Sym("FieldLength"), nullptr);
    // One empty function stands for lock, unlock, sort and structure copy.
    EXPECT_EQ(entries[1], entries[2]);
    EXPECT_EQ(entries[1], entries[9]);
    EXPECT_EQ(entries[1], entries[29]);
    // Reread has its own function, so the equalities above are not just every slot holding one
    // pointer.
    EXPECT_NE(entries[1], entries[3]);
}

// The offsets assume 8-byte pointers: a null pointer at 0, zero bytes at 8 and 9, a 13-byte name
// field from 10, a 9-byte field from 23, and a null pointer slot at 360.
TEST_F(Binding, TableLayoutIsTheRuntimes) {
    DriverFuncTable* table = Table();
    auto* bytes = reinterpret_cast<const unsigned char*>(table);
    EXPECT_EQ(*reinterpret_cast<void* const*>(bytes), nullptr) << "state before the first call";
    EXPECT_EQ(bytes[8], 0);
    EXPECT_EQ(bytes[9], 0);
    // Comparing all 13 bytes also checks the embedded zeros, so the name must be zero-padded and
    // not followed by leftover bytes.
    EXPECT_EQ(std::memcmp(bytes + 10, "KVX_PG\0\0\0\0\0\0\0", 13), 0);
    EXPECT_EQ(std::memcmp(bytes + 23, "QWB\0\0\0\0\0\0", 9), 0);
    EXPECT_EQ(*reinterpret_cast<void* const*>(bytes + 360), nullptr);
    // The same table on every call.
    EXPECT_EQ(Table(), table);
}

TEST_F(Binding, LoaderCalls) {
    auto type = reinterpret_cast<int32_t (*)()>(Sym("dfDLLGetModuleType"));
    auto set = reinterpret_cast<int32_t (*)(LoaderGlobals*)>(Sym("dfDLLSetLoaderGlobals"));
    ASSERT_TRUE(type && set);
    EXPECT_EQ(type(), 2);
    // A null pointer is refused with -1 both before and after a valid pointer is stored, so the
    // refusal does not depend on earlier state.
    EXPECT_EQ(set(nullptr), -1);
    // Static storage gives the object a lifetime beyond this test body, so any pointer the module
    // keeps to it stays valid.
    static LoaderGlobals globals{};
    EXPECT_EQ(set(&globals), 0);
    EXPECT_EQ(set(nullptr), -1);
}

// Only the driver's own names leave the module.
TEST_F(Binding, NoOtherNameIsExported) {
    // nm -D lists the dynamic symbol table, and --defined-only drops imported names, so only names
    // the module itself provides are checked. Each line has the form "address kind name".
    std::string cmd = std::string("nm -D --defined-only ") + KVX_PG_MODULE_PATH;
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512];
    std::set<std::string> names;
    while (fgets(line, sizeof line, pipe)) {
        std::istringstream in(line);
        std::string address, kind, name;
        in >> address >> kind >> name;
        // A line with fewer than three fields leaves name empty and is skipped.
        if (!name.empty()) names.insert(name);
    }
    pclose(pipe);
    // Without this check, a missing or failing nm would leave the loop below with nothing to check
    // and the test would pass.
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        // rfind(prefix, 0) == 0 is a starts-with test, because the search may only begin at
        // position 0.
        bool ours = name.rfind("DBDK_", 0) == 0 || name.rfind("PGSQL", 0) == 0 ||
                    name.rfind("dfDLL", 0) == 0 || name.rfind("ESql", 0) == 0 ||
                    name.rfind("connectionInfo_", 0) == 0 || name == "DllInstall" ||
                    name.rfind("KVX_PG", 0) == 0;  // version-script node
        EXPECT_TRUE(ours) << name;
    }
}

// The flat embedded-SQL functions leave the module and its export definition
// by name, without an ordinal.
const char* const kEmbeddedSqlExports[] = {
    "ESqlOpenCommand",     "ESqlSetStatement",  "ESqlAppendStatement",  "ESqlSetServer",
    "ESqlSetDatabase",     "ESqlGetServer",     "ESqlGetDatabase",      "ESqlSetParameter",
    "ESqlGetParameter",    "ESqlPrepareStatement", "ESqlExecuteStatement", "ESqlGetNextRow",
    "ESqlGetColumnCount",  "ESqlGetRowCount",   "ESqlGetColumnData",    "ESqlGetLastError",
    "ESqlGetNextResultSet", "ESqlCloseStatement"};

TEST_F(Binding, EmbeddedSqlFunctionsAreExported) {
    // Exports are taken from lines indented by four spaces, with the indent stripped. An ESql line
    // carrying an " @n" ordinal keeps that text, so the count check below fails for it.
    std::ifstream def(KVX_PG_DEF_PATH);
    std::set<std::string> listed;
    for (std::string line; std::getline(def, line);)
        if (line.rfind("    ESql", 0) == 0) listed.insert(line.substr(4));
    for (const char* name : kEmbeddedSqlExports) {
        EXPECT_NE(Sym(name), nullptr) << name;
        EXPECT_EQ(listed.count(name), 1u) << name;
    }
    // Equal sizes mean the definition lists no ESql name outside the array.
    EXPECT_EQ(listed.size(), std::size(kEmbeddedSqlExports));
}

// The Windows export definition keeps the ordinals: loader 1-3, entry + 4
// (GetRowID 42, FindByRowID 43), DllInstall 44, the PGSQL names 45-84 in
// alphabetical order.
TEST(ExportDefinition, Ordinals) {
    std::ifstream def(KVX_PG_DEF_PATH);
    ASSERT_TRUE(def.good());
    std::map<std::string, int> ordinal;
    std::string line;
    while (std::getline(def, line)) {
        // Only lines containing " @" carry an ordinal. The name runs from the first non-space
        // character up to that marker.
        auto at = line.find(" @");
        if (at == std::string::npos) continue;
        std::string name = line.substr(line.find_first_not_of(' '), at - line.find_first_not_of(' '));
        // For an alias of the form "name=target" only the exported name is kept. When there is no
        // '=', find returns npos and the whole name stays.
        name = name.substr(0, name.find('='));
        // stoi stops at the first non-digit, so any text after the number is ignored.
        ordinal[name] = std::stoi(line.substr(at + 2));
    }
    // operator[] inserts 0 for a name the file lacks. That 0 also lands in the uniqueness and
    // count checks below.
    EXPECT_EQ(ordinal["dfDLLGetModuleType"], 1);
    EXPECT_EQ(ordinal["dfDLLGetFuncTable"], 3);
    // Following entry + 4, Deinitialize (entry 0) gets 4 and GetServerName (entry 37) gets 41.
    EXPECT_EQ(ordinal["DBDK_Deinitialize"], 4);
    EXPECT_EQ(ordinal["DBDK_GetServerName"], 41);
    EXPECT_EQ(ordinal["DBDK_GetRowID"], 42);
    EXPECT_EQ(ordinal["DBDK_FindByRowID"], 43);
    EXPECT_EQ(ordinal["DllInstall"], 44);
    // Alphabetically, AttributeGetNumeric is the first of the forty PGSQL names and
    // TransactionStart the last: 45 + 39 = 84.
    EXPECT_EQ(ordinal["PGSQLAttributeGetNumeric"], 45);
    EXPECT_EQ(ordinal["PGSQLTransactionStart"], 84);
    std::set<int> used;
    for (auto& [name, n] : ordinal) EXPECT_TRUE(used.insert(n).second) << "ordinal " << n << " twice";
    // 84 distinct ordinals: 3 loader calls, 40 DBDK_ entries, DllInstall and 40 PGSQL names.
    EXPECT_EQ(used.size(), 84u);
    EXPECT_EQ(ordinal.count("FieldLength"), 0u);
}

}  // namespace

namespace {

// A program that exits without de-initialising the driver: the driver's own
// detach must still find its objects alive (and leave no sanitizer report).
TEST(ProcessExit, ExitWithoutDeinitializeIsClean) {
    // The scenario runs in a forked child so that its exit-time destructors, and any sanitizer
    // report, happen in a separate process. The parent reads the outcome from the exit status.
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // A performance report file long enough to live on the heap: the
        // detach reads it after the settings' destructors would have run.
        char root[] = "/tmp/kvx_exit_XXXXXX";
        // Early failures use _exit, which skips the exit handlers the child inherited. Each step
        // has its own code (5, 3 or 4), which the parent's status check reports.
        if (!mkdtemp(root)) _exit(5);
        // The key is created as nested directories under the temporary root, and that root is
        // handed to the module through KVX_REGISTRY_ROOT.
        std::string key = std::string(root) + "/HKCU/SOFTWARE/Orvane Labs/Korvex-Unicode/v17/PostgreSQL Driver";
        std::system(("mkdir -p '" + key + "'").c_str());
        // The value file holds a type line followed by a data line.
        std::ofstream(key + "/PerformanceCounters")
            << "REG_SZ\n" << root << "/a-performance-report-with-a-long-name.txt\n";
        setenv("KVX_REGISTRY_ROOT", root, 1);
        void* module = dlopen(KVX_PG_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!module) _exit(3);
        static LoaderGlobals globals{};
        auto set = reinterpret_cast<int32_t (*)(LoaderGlobals*)>(dlsym(module, "dfDLLSetLoaderGlobals"));
        auto get = reinterpret_cast<void (*)(DriverFuncTable**, char*)>(dlsym(module, "dfDLLGetFuncTable"));
        DriverFuncTable* table = nullptr;
        // Eight bytes hold "DBDK_" and its terminator.
        char prefix[8];
        set(&globals);
        get(&table, prefix);
        table->entries.AttributeSetNumeric(0, 0, 0, 1148, 1, 0);  // a first call initialises
        // std::exit runs static destructors and atexit handlers, which is the path under test.
        // Status 4 means the first call left the state pointer null.
        std::exit(table->state ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A crash during exit shows up as a signal rather than an exit code.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
