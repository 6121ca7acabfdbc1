/*
 * Checks how the driver turns failures into reports: a CDBMSException takes its description from
 * its own text or from a table indexed by code, a null throw writes an assertion record before
 * throwing, and FaultCodeText names fault codes. ReportDriverError, ReportAssert and CheckedMalloc
 * are run against a fake runtime table whose ReportError records each call, with or without an
 * installed DriverState, and the trace file shows what reached it. The fixture must point
 * g_LoaderGlobals at its table before any report and clear it, with the state pointer, afterwards.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "support/runtime_test_support.h"

namespace {

using runtime_test::FileTrace;
using runtime_test::ReadFile;
using runtime_test::ScopedEnv;
using runtime_test::TempDir;

struct ExceptionTextCase {
    const char* name;
    int32_t code;
    std::string text;  // "<null>" stands for no text
    // Expected for both constructors, since only the kind differs between them.
    std::string description;
};

TEST(DBMSException, DescriptionComesFromTextOrTable) {
    // Own text is cut to 511 characters: the 600 'x' text yields a description of 511 'x'.
    const std::string longText(600, 'x');
    const std::vector<ExceptionTextCase> cases = {
        {"table row", 49, "<null>", "Invalid column index."},
        {"own text wins", 49, "column 7 is gone", "column 7 is gone"},
        {"code 0 has no text", 0, "<null>", ""},
        {"row without text", 123, "<null>", ""},
        {"last row", 126, "<null>", "User does not have enough rights to access V$PARAMETER view"},
        {"past the table", 127, "<null>", ""},
        {"far past the table", 500, "<null>", ""},
        {"negative code", -1, "<null>", ""},
        {"pattern copied unformatted", 2, "<null>", "Unable to read table information. %s"},
        {"long text cut", 4245, longText, longText.substr(0, 511)},
    };
    for (const ExceptionTextCase& c : cases) {
        SCOPED_TRACE(c.name);
        const char* text = c.text == "<null>" ? nullptr : c.text.c_str();
        // The three-argument form stores the given kind; the message always starts empty whichever
        // form is used.
        CDBMSException withKind(3, c.code, text);
        EXPECT_EQ(withKind.description, c.description);
        EXPECT_STREQ(withKind.message, "");
        EXPECT_EQ(withKind.kind, 3u);
        EXPECT_EQ(withKind.code, c.code);
        // Without a kind the exception has kind 0, but the description rules are the same.
        CDBMSException withoutKind(c.code, text);
        EXPECT_EQ(withoutKind.description, c.description);
        EXPECT_EQ(withoutKind.kind, 0u);
    }
}

TEST(DBMSException, CopyAndAssignmentKeepEverything) {
    // With no text, code 17 takes its table row, and message is a plain character buffer filled
    // directly.
    CDBMSException original(4, 17, nullptr);
    std::strcpy(original.message, "server said no");
    CDBMSException copy(original);
    CDBMSException assigned;
    assigned = original;
    for (const CDBMSException* e : {&copy, &assigned}) {
        EXPECT_EQ(e->kind, 4u);
        EXPECT_EQ(e->code, 17);
        EXPECT_STREQ(e->description, "Table does not exist");
        EXPECT_STREQ(e->message, "server said no");
    }
    // A null description becomes empty, and a 700-character one is cut to the same 511 as the
    // constructor.
    copy.SetDescription(nullptr);
    EXPECT_STREQ(copy.description, "");
    copy.SetDescription(std::string(700, 'y').c_str());
    EXPECT_EQ(std::strlen(copy.description), 511u);
}

// Text given to ThrowDBMSException becomes the description of a kind 3, code 0 exception.
TEST(DBMSException, ThrowWithTextGivesKind3Code0) {
    try {
        ThrowDBMSException("Unable to read table information. orders");
        FAIL() << "no exception";
    } catch (const CDBMSException& e) {
        EXPECT_EQ(e.kind, 3u);
        EXPECT_EQ(e.code, 0);
        EXPECT_STREQ(e.description, "Unable to read table information. orders");
    }
}

// A null text first writes an assertion line, with source name, line and the failed condition, to
// the file KVX_ASSERT_FILE names, then still throws with an empty description.
TEST(DBMSException, ThrowWithoutTextAssertsThenThrowsEmpty) {
    TempDir dir;
    ScopedEnv assertFile("KVX_ASSERT_FILE", dir.File("dfassert.tra").c_str());
    try {
        ThrowDBMSException(nullptr);
        FAIL() << "no exception";
    } catch (const CDBMSException& e) {
        EXPECT_EQ(e.kind, 3u);
        EXPECT_STREQ(e.description, "");
    }
    std::string text = ReadFile(dir.File("dfassert.tra"));
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"( \d\d:\d\d:\d\d\.\d\d\d> ASSERT ERROR: dbmsexception\(\d+\) : )"
                         R"(\[ptrDesc != NULL\] in application '/.+'\n)")))
        << text;
}

TEST(FaultCodeText, KnownAndUnknownCodes) {
    EXPECT_STREQ(FaultCodeText(0xC0000005), "Access Violation (EXCEPTION_ACCESS_VIOLATION)");
    EXPECT_STREQ(FaultCodeText(0xC0000374), "Heap Corruption (STATUS_HEAP_CORRUPTION)");
    // A code outside the known list gets the generic text rather than null.
    EXPECT_STREQ(FaultCodeText(0xC0000000), "Unknown SEH exception");
}

// Records what the driver hands to the runtime's error callback.
struct RuntimeErrors {
    struct Call {
        int32_t number;
        bool hadText;
        std::string text;
    };
    // Static so Report, a plain function pointer with no object, can record into them; they
    // outlive each test and are reset in SetUp.
    static inline std::vector<Call> calls;
    // Lets a test make the callback unwind like a runtime that raises through it.
    static inline bool throwFromCallback = false;
    static void Report(int32_t number, const char* text) {
        calls.push_back({number, text != nullptr, text ? text : ""});
        if (throwFromCallback) throw std::runtime_error("runtime unwinds");
    }
};

// A fake runtime table and a DriverState installed for one test.
class ErrorReporting : public ::testing::Test {
protected:
    void SetUp() override {
        RuntimeErrors::calls.clear();
        RuntimeErrors::throwFromCallback = false;
        globals_.ReportError = &RuntimeErrors::Report;
        g_LoaderGlobals = &globals_;
    }
    // Cleared so no later test reports into this fixture's members once they are gone.
    void TearDown() override {
        g_LoaderGlobals = nullptr;
        g_DriverFuncTable.state = nullptr;
    }
    // A previous error is preset so each test can see whether a report overwrites it.
    void InstallState() {
        std::strcpy(state_.lastErrorText, "older error");
        state_.lastErrorCode = 1;
        g_DriverFuncTable.state = &state_;
    }

    LoaderGlobals globals_{};
    DriverState state_{};
    TempDir dir_;
};

TEST_F(ErrorReporting, ReachesRuntimeStateAndTrace) {
    InstallState();
    FileTrace trace(dir_.File("trace.txt"), 0);

    ReportDriverError(25000, "Table does not exist");
    ASSERT_EQ(RuntimeErrors::calls.size(), 1u);
    EXPECT_EQ(RuntimeErrors::calls[0].number, 25000);
    EXPECT_EQ(RuntimeErrors::calls[0].text, "Table does not exist");
    EXPECT_EQ(state_.lastErrorCode, 25000);
    EXPECT_STREQ(state_.lastErrorText, "Table does not exist");

    // Null text is passed on as null but stored and traced as empty.
    ReportDriverError(25000, nullptr);
    ASSERT_EQ(RuntimeErrors::calls.size(), 2u);
    EXPECT_FALSE(RuntimeErrors::calls[1].hadText);  // null stays null for the runtime
    EXPECT_STREQ(state_.lastErrorText, "");

    std::string longText(1100, 'q');
    // The stored copy keeps 1023 characters while the runtime and the trace get all 1100.
    ReportDriverError(4271, longText.c_str());
    EXPECT_EQ(RuntimeErrors::calls[2].text, longText);  // the runtime gets it whole
    EXPECT_EQ(std::string(state_.lastErrorText), longText.substr(0, 1023));

    EXPECT_EQ(trace.Body(), (std::vector<std::string>{"ERROR: Table does not exist", "ERROR: ",
                                                      "ERROR: " + longText}));
}

// Without a DriverState the report still reaches both the runtime and the trace.
TEST_F(ErrorReporting, WorksBeforeDriverStateExists) {
    FileTrace trace(dir_.File("trace.txt"), 0);
    ReportDriverError(10, "no memory");
    ASSERT_EQ(RuntimeErrors::calls.size(), 1u);
    EXPECT_EQ(trace.Body(), std::vector<std::string>{"ERROR: no memory"});
}

// At level -1 driver errors leave the trace but still reach the runtime; assertions are traced
// regardless, and a null condition leaves the brackets out.
TEST_F(ErrorReporting, LevelMinusOneDropsErrorsButKeepsAssertions) {
    ScopedEnv assertFile("KVX_ASSERT_FILE", dir_.File("dfassert.tra").c_str());
    FileTrace trace(dir_.File("trace.txt"), -1);
    ReportDriverError(25000, "hidden");
    ReportAssert("count > 0", "fieldbuffer", 42);
    ReportAssert(nullptr, "cursor", 7);
    EXPECT_EQ(trace.Body(), (std::vector<std::string>{"ASSERT ERROR: fieldbuffer(42) : [count > 0]",
                                                      "ASSERT ERROR: cursor(7) : "}));
    EXPECT_EQ(RuntimeErrors::calls.size(), 1u);
}

TEST_F(ErrorReporting, UnusableAssertFileDropsTheWholeReport) {
    const std::string tooLong = dir_.Path() + "/" + std::string(300, 'a');
    const std::string missingFolder = dir_.File("no/such/folder/dfassert.tra");
    // A path too long to use or a folder that does not exist means no assertion line in the trace
    // either.
    for (const std::string& path : {tooLong, missingFolder}) {
        SCOPED_TRACE(path);
        ScopedEnv assertFile("KVX_ASSERT_FILE", path.c_str());
        FileTrace trace(dir_.File("trace.txt"), 3);
        ReportAssert("false", "tdfile", 1);
        EXPECT_TRUE(trace.Body().empty());
    }
    // The long path is not even created in cut form.
    EXPECT_FALSE(std::filesystem::exists(tooLong.substr(0, 259)));
}

TEST_F(ErrorReporting, FailedCheckedMallocRaisesTenOnce) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer aborts on an impossible allocation";
#endif
    InstallState();
    FileTrace trace(dir_.File("trace.txt"), 3);
    // Half the 64-bit range, so the allocation fails without exhausting memory.
    const uint64_t impossible = std::numeric_limits<uint64_t>::max() / 2;
    void* block = &block;
    EXPECT_EQ(CheckedMalloc(&block, impossible), nullptr);
    EXPECT_EQ(block, nullptr);
    ASSERT_EQ(RuntimeErrors::calls.size(), 1u);
    EXPECT_EQ(RuntimeErrors::calls[0].number, 10);
    EXPECT_FALSE(RuntimeErrors::calls[0].hadText);

    // A throwing callback is caught inside, and the null result still comes back.
    RuntimeErrors::throwFromCallback = true;  // must not escape CheckedMalloc
    block = &block;
    EXPECT_EQ(CheckedMalloc(&block, impossible), nullptr);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(RuntimeErrors::calls.size(), 2u);
    // The code stays the preset 1, so failed allocations do not touch DriverState, and at level 3
    // they trace nothing.
    EXPECT_EQ(state_.lastErrorCode, 1);  // DriverState is not touched
    EXPECT_TRUE(trace.Body().empty());
}

}  // namespace
