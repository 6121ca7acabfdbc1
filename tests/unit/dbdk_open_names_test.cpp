// Names of the open without a server: direct table names, ".int" names and
// their search along the open path without regard to case; and what close,
// clear and the lazy completion do with records that need no server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "dbdk/entry_frame.h"
#include "dbdk/file_open.h"
#include "dbdk/int_reader.h"
#include "kvx/driver_entries.h"
#include "kvx/loader_globals.h"
#include "model/driver_file.h"
#include "runtime/driver_state.h"

namespace {

namespace fs = std::filesystem;

TEST(DirectTableName, PartsOfTheName) {
    struct Case {
        const char* name;
        bool direct;
        const char *server, *database, *owner, *table;
        int32_t fields;
    } cases[] = {
        {"//pg1/sales*acct*customer=12", true, "pg1", "sales", "acct", "customer", 12},
        {"//pg1/sales*customer", true, "pg1", "sales", "", "customer", 0},
        {"\\\\pg1\\sales*acct*customer=3", true, "pg1", "sales", "acct", "customer", 3},
        // The server runs to the last separator before the first "*".
        {"///var/run/pg/sales*acct*t=1", true, "/var/run/pg", "sales", "acct", "t", 1},
        {"//pg1sales*acct*t=2", true, "", "", "", "", 0},
        {"//pg1/sales*acct*t=x", true, "pg1", "sales", "acct", "t", 0},
        {"//pg1/sales*acct*t=-4", true, "pg1", "sales", "acct", "t", 0},
        {"//pg1/sales", false, "", "", "", "", 0},
        {"/pg1/sales*a*t", false, "", "", "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsDirectTableName(c.name), c.direct);
        if (!c.direct) continue;
        DirectTableName parts = ParseDirectTableName(c.name);
        EXPECT_EQ(parts.server, c.server);
        EXPECT_EQ(parts.database, c.database);
        EXPECT_EQ(parts.owner, c.owner);
        EXPECT_EQ(parts.table, c.table);
        EXPECT_EQ(parts.fields, c.fields);
    }
}

// A runtime whose open path the test sets, and which holds file records
// for the handles the test gives them to.
class NamesRuntime {
public:
    NamesRuntime() {
        table_.AttributeGetString = [](int32_t handle, int32_t, int32_t, int32_t id, char* buffer, int32_t size) {
            const std::string& text = id == DF_OPEN_PATH ? openPath_ : id == DF_FILE_DRIVER ? driver_ : empty_;
            if (text.size() + 1 > static_cast<size_t>(size)) {
                pending_ = 4101;
                return;
            }
            std::memcpy(buffer, text.c_str(), text.size() + 1);
        };
        table_.ReportError = [](int32_t number, const char*) {
            pending_ = static_cast<uint16_t>(number);
            ++raised_;
        };
        table_.GetLastError = [] { return pending_; };
        table_.ClearError = [] { pending_ = 0; };
        table_.GetFileData = [](int32_t handle) { return handle == 5 ? data_ : nullptr; };
        table_.ReleaseFileData = [](int32_t handle) {
            if (handle == 5) data_ = nullptr;
        };
        g_LoaderGlobals = &table_;
        g_DriverFuncTable.state = &state_;
        pending_ = 0;
        raised_ = 0;
        data_ = nullptr;
        driver_ = "KVX_PG";
    }
    ~NamesRuntime() {
        g_LoaderGlobals = nullptr;
        g_DriverFuncTable.state = nullptr;
    }

    static inline std::string openPath_;
    static inline std::string driver_;
    static inline std::string empty_;
    static inline uint16_t pending_ = 0;
    static inline int raised_ = 0;
    static inline void* data_ = nullptr;

private:
    LoaderGlobals table_{};
    DriverState state_{};
};

class IntNames : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) / ("kvx_d2_names_" + std::to_string(getpid()));
        fs::create_directories(dir_ / "One");
        fs::create_directories(dir_ / "Two");
        std::ofstream(dir_ / "Two" / "Customer.INT") << "DRIVER_NAME KVX_PG\n";
        std::ofstream(dir_ / "One" / "orders.int") << "DRIVER_NAME KVX_PG\n";
        NamesRuntime::openPath_ = (dir_ / "none").string() + ";" + (dir_ / "One").string() + ";" +
                                  (dir_ / "Two").string();
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    NamesRuntime runtime_;
    fs::path dir_;
};

TEST_F(IntNames, SearchedAlongTheOpenPathWithTheNameLowerCased) {
    EXPECT_EQ(IntPathOfName("ORDERS"), (dir_ / "One" / "orders.int").string());
    // Found without regard to case; the answer keeps the lower-cased name.
    EXPECT_EQ(IntPathOfName("CUSTOMER.INT"), (dir_ / "Two" / "customer.int").string());
    EXPECT_EQ(IntPathOfName("nothere"), "./nothere.int");
    // A name with a folder is not searched.
    EXPECT_EQ(IntPathOfName("data/Customer.INT"), "data/customer.int");
    EXPECT_EQ(IntPathOfName("c:CUST"), "c:cust.int");
    // The path as the name gives it, which the open tries first.
    EXPECT_EQ(IntPathAsGiven("/srv/Data/CUST"), "/srv/Data/CUST.int");
    EXPECT_EQ(IntPathAsGiven("data/Customer.INT"), "data/Customer.INT");
    EXPECT_EQ(IntPathAsGiven("CUSTOMER"), "") << "searched along the open path";

    // The file of a lower-cased path is opened whatever the case on disk.
    std::string lowered = (dir_ / "two" / "customer.int").string();
    EXPECT_EQ(FindPathIgnoringCase(lowered), (dir_ / "Two" / "Customer.INT").string());
    EXPECT_EQ(FindPathIgnoringCase((dir_ / "two" / "missing.int").string()), "");
    IntFileScope scope;
    EXPECT_TRUE(OpenIntFile(scope, lowered.c_str()));
    EXPECT_FALSE(OpenIntFile(scope, (dir_ / "two" / "missing.int").c_str()));
}

TEST_F(IntNames, CloseAndClearOfRecordsWithoutServer) {
    // No record: 72 for both, and the handle is released.
    DBDK_FileClose(5, 0);
    EXPECT_EQ(NamesRuntime::pending_, 72);
    NamesRuntime::pending_ = 0;
    DBDK_FileClear(5);
    EXPECT_EQ(NamesRuntime::pending_, 72);

    // A lazily opened record of another driver's handle is answered as it
    // is; clearing it changes nothing; closing it frees it without a server.
    NamesRuntime::pending_ = 0;
    CDriverFile* file = AllocateDriverFile();
    ASSERT_NE(file, nullptr);
    file->fileHandle = 5;
    file->lazyOpen = 1;
    ASSERT_TRUE(BuildBareFieldArray(file, 3));
    EXPECT_EQ(file->fields[3].fieldNum, 3);
    EXPECT_EQ(file->fields[3].nativeField, -1);
    NamesRuntime::data_ = file;
    NamesRuntime::driver_ = "DATAFLEX";
    EXPECT_EQ(GetDriverTable(5, true), file);
    EXPECT_EQ(file->lazyOpen, 1);
    DBDK_FileClear(5);
    EXPECT_EQ(NamesRuntime::pending_, 0);
    EXPECT_EQ(GetDriverTable(5, false), file);

    DBDK_FileClose(5, 1);  // kept open
    EXPECT_EQ(NamesRuntime::data_, file);
    DBDK_FileClose(5, 0);
    EXPECT_EQ(NamesRuntime::pending_, 0);
    EXPECT_EQ(NamesRuntime::data_, nullptr);
}

}  // namespace
