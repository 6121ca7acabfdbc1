// The login's error record: the DataFlex number chosen for a server error,
// the last-error copy and the trace line of every recorded error.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/error_record.h"
#include "runtime/errors.h"
#include "runtime/trace.h"

namespace {

// Checks how a server error becomes a DataFlex number, both directly and through the error record,
// and what the record keeps after clearing and resetting. It also checks the text it substitutes
// for missing or overlong messages and the trace line each recorded error writes. The mapping
// tests hold each text with its optional SQLSTATE and the number expected for it. The trace test
// swaps a capturing sink into the global tracer under its lock and restores the tracer afterwards.
struct MappingCase {
    const char* text;
    const char* sqlState;
    int32_t expected;
};

// The English match is case-sensitive: "Deadlock Detected" falls through to 25000. Where both
// deadlock and duplicate-key words appear, the deadlock number wins. A missing column gives 25000,
// while a missing relation or prepared statement gives 25001.
const MappingCase kMappingCases[] = {
    // English texts, as servers with the default messages send them.
    {"ERROR:  deadlock detected", nullptr, 4202},
    {"ERROR:  duplicate key value violates unique constraint \"t_pkey\"", nullptr, 28},
    {"ERROR:  relation \"nope\" does not exist", nullptr, 25001},
    {"ERROR:  prepared statement \"p1\" does not exist", nullptr, 25001},
    {"deadlock detected while reporting a duplicate key", nullptr, 4202},
    {"ERROR:  column \"x\" does not exist", nullptr, 25000},
    {"Deadlock Detected", nullptr, 25000},
    {"DUPLICATE KEY", nullptr, 25000},
    {"Relation \"t\" Does Not Exist", nullptr, 25000},
    {nullptr, nullptr, 25000},
    // Translated texts: the SQLSTATE decides.
    {"FEHLER:  Verklemmung (Deadlock) entdeckt", "40P01", 4202},
    {"FEHLER:  doppelter Schlüsselwert verletzt Unique-Constraint", "23505", 28},
    {"FEHLER:  Relation »nope« existiert nicht", "42P01", 25001},
    {"FEHLER:  vorbereitete Anweisung »p1« existiert nicht", "26000", 25001},
    {"FEHLER:  Spalte »x« existiert nicht", "42703", 25000},
    // Another SQLSTATE still lets the English text speak.
    {"ERROR:  duplicate key value", "XX000", 28},
    {"ERROR:  something else", "", 25000},
};

TEST(PgErrorMapping, ServerErrorsMapToDataFlexNumbers) {
    for (const MappingCase& c : kMappingCases) {
        // The null guard is needed because building a std::string from a null pointer is undefined
        // behaviour.
        SCOPED_TRACE(std::string(c.text ? c.text : "<null>") + " / " + (c.sqlState ? c.sqlState : "<none>"));
        EXPECT_EQ(MapServerError(c.text, c.sqlState), c.expected);
        CErrorRecord record;
        // The record must reach the same number as MapServerError for the same text and state.
        record.setError(c.text, 3, 0, c.sqlState);
        EXPECT_EQ(record.m_HostError, c.expected);
    }
}

TEST(PgErrorMapping, SqlStateTravelsWithTheExceptionAndItsCopies) {
    CDBMSException error(3, 0, "FEHLER:  doppelter Schlüsselwert");
    SetServerState(error, "23505");
    // The copy, not the original, is recorded: a mapping to 28 proves the SQLSTATE survived
    // copying.
    CDBMSException copy = error;
    CErrorRecord record;
    record.setError(copy);
    EXPECT_EQ(record.m_HostError, 28);
    EXPECT_EQ(record.m_ErrorClass, 3u);
    EXPECT_STREQ(record.m_ErrorText, "FEHLER:  doppelter Schlüsselwert");

    // Only a well-formed SQLSTATE is kept.
    SetServerState(error, "not a state");
    // Setting a malformed state clears the one stored before, so "23505" no longer shows.
    EXPECT_STREQ(ServerState(error), "");
    EXPECT_STREQ(ServerState(CDBMSException(3, 0, "x")), "");
}

TEST(PgErrorRecord, KeepsTheLastErrorAcrossClearing) {
    CErrorRecord record;
    // A fresh record starts with host error 25000.
    EXPECT_EQ(record.m_HostError, 25000);

    CDBMSException error(4, 17, nullptr);
    // The forced class 3 replaces the exception's class 4. With no text, code 17 alone yields the
    // stored message.
    record.setError(error, 3);
    EXPECT_EQ(record.m_ErrorClass, 3u);  // forced class
    EXPECT_EQ(record.m_ErrorCode, 17);
    EXPECT_STREQ(record.m_ErrorText, "Table does not exist");

    // Clearing zeroes the current fields but leaves the last-error copy intact.
    record.ClearErrorRecord();
    EXPECT_EQ(record.m_ErrorClass, 0u);
    EXPECT_EQ(record.m_ErrorCode, 0);
    EXPECT_EQ(record.m_HostError, 0);
    EXPECT_STREQ(record.m_ErrorText, "");
    EXPECT_EQ(record.m_LastErrorClass, 3u);
    EXPECT_EQ(record.m_LastErrorCode, 17);
    EXPECT_EQ(record.m_LastHostError, 25000);
    EXPECT_STREQ(record.m_LastErrorText, "Table does not exist");

    // ResetError empties the last-error copy and puts the host error back to 25000.
    record.ResetError();
    EXPECT_STREQ(record.m_LastErrorText, "");
    EXPECT_EQ(record.m_HostError, 25000);
}

TEST(PgErrorRecord, EdgeTexts) {
    CErrorRecord record;
    record.setError("", 3, 0);
    EXPECT_STREQ(record.m_ErrorText, "No error string passed to setError().");
    // A null text and an empty one get the same substitute message.
    record.setError(nullptr, 3, 0);
    EXPECT_STREQ(record.m_ErrorText, "No error string passed to setError().");

    std::string longText(600, 'x');
    record.setError(longText.c_str(), 3, 0);
    // A 600-character text is cut to 511 characters, in both the current and the last-error copy.
    EXPECT_EQ(std::strlen(record.m_ErrorText), 511u);
    EXPECT_EQ(std::strlen(record.m_LastErrorText), 511u);

    // A lost connection is reported as one, whatever libpq's words are.
    record.setError("server closed the connection unexpectedly", 3, 4245);
    // A nonzero code such as 4245 sets the host error even though the text matches no known
    // pattern.
    EXPECT_EQ(record.m_HostError, 4245);
}

class CaptureSink : public CTraceSink {
public:
    bool IsOpen() override { return true; }
    void Write(const char* text, bool newline) override {
        // The text is appended to the current entry, and a newline only opens the next entry.
        lines.back() += text;
        if (newline) lines.emplace_back();
    }
    void WriteStamped(const char* text, bool newline) override {
        // A stamped write starts a new entry unless the current one is still empty.
        if (!lines.back().empty()) lines.emplace_back();
        Write(text, newline);
    }
    void Flush() override {}
    // The list starts with one empty entry so that back() is valid on the first write.
    std::vector<std::string> lines{""};
};

TEST(PgErrorRecord, TracesWarningsBelowCode90AndErrorsFrom90) {
    CaptureSink sink;
    {
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        g_Tracer.m_MainSink = &sink;
        g_Tracer.m_On = true;
        // Level -1 together with m_On makes every recorded error reach the sink.
        g_Tracer.m_Level = -1;
    }
    CErrorRecord record;
    // Codes below 90 trace as WARNING and codes from 90 trace as ERROR. The empty text traces as
    // its substitute.
    record.setError("first", 3, 89);
    record.setError("second", 4, 90);
    record.setError("", 3, 0);
    {
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        // The tracer is restored so that later tests do not write to this sink after it is
        // destroyed.
        g_Tracer.m_MainSink = nullptr;
        g_Tracer.m_On = false;
        g_Tracer.m_Level = 0;
    }
    std::string all;
    // Joining the entries makes the check independent of how writes were split across entries.
    for (const std::string& line : sink.lines) all += line;
    EXPECT_EQ(all,
              "WARNING: first\nERROR: second\nWARNING: No error string passed to setError().\n");
}

}  // namespace
