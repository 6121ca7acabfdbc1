// The large-object staging buffer against a counting fake source: the mode
// table, the refusal texts, chunked reads and the LOB_CMD_ARG layout.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/lob_commands.h"

namespace {

// A large object of known bytes that counts what it is asked.
class CountingSource : public LobSource {
public:
    // Keeps the bytes the server is taken to hold; the two public counters let each test prove
    // whether the buffer asked the server anything.
    explicit CountingSource(std::string bytes) : bytes_(std::move(bytes)) {}
    int32_t GetTotalLength() override {
        ++lengths;
        return static_cast<int32_t>(bytes_.size());
    }
    // Answers 0 for an offset at or past the end and otherwise copies at most n bytes, fewer where
    // the range crosses the end: with 250 bytes, offset 200 and n 100 copy 50.
    int32_t ReadChunk(uint32_t offset, uint32_t n, uint8_t* dest) override {
        ++reads;
        if (offset >= bytes_.size()) return 0;
        // The offset is below the size here, so the subtraction cannot wrap.
        const uint32_t k = std::min<uint32_t>(n, static_cast<uint32_t>(bytes_.size()) - offset);
        std::memcpy(dest, bytes_.data() + offset, k);
        return static_cast<int32_t>(k);
    }
    int lengths = 0;
    int reads = 0;

private:
    std::string bytes_;
};

// Zero-fills the buffer so every test starts from the all-zero state it expects, and calls Reset
// when the test leaves.
struct Buffer {
    Buffer() { std::memset(&b, 0, sizeof b); }
    ~Buffer() { b.Reset(); }
    // Takes exactly held bytes from data, so embedded zeros stay in the compared text.
    std::string Held() const { return std::string(reinterpret_cast<const char*>(b.data), b.held); }
    CLobBuffer b;
};

const uint8_t* Bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// Append on a buffer already in Write mode joins the bytes locally; the zero sum of both counters
// proves no length or chunk was fetched.
TEST(LobBuffer, WriteThenAppendJoinsAndStaysWrite) {
    Buffer x;
    CountingSource source("server");
    x.b.Write(Bytes("abc"), 3);
    x.b.Append(Bytes("de"), 2, source);
    EXPECT_EQ(x.b.mode, kLobWrite);
    EXPECT_EQ(x.Held(), "abcde");
    EXPECT_EQ(source.lengths + source.reads, 0);
}

TEST(LobBuffer, AppendOnFreshBufferAndAfterRead) {
    Buffer fresh;
    CountingSource source("0123456789");
    fresh.b.Append(Bytes("xy"), 2, source);
    EXPECT_EQ(fresh.b.mode, kLobAppend);
    // On a fresh buffer the appended bytes are placed at offset 0.
    EXPECT_EQ(fresh.b.start, 0u);
    EXPECT_EQ(fresh.Held(), "xy");

    Buffer read;
    uint8_t out[4];
    // After a read, Append starts at the server's total length, 10 for "0123456789", and only the
    // appended "z" is held.
    read.b.Read(out, 4, kLobContinue, source);
    read.b.Append(Bytes("z"), 1, source);
    EXPECT_EQ(read.b.mode, kLobAppend);
    EXPECT_EQ(read.b.start, 10u);  // the server's length
    EXPECT_EQ(read.Held(), "z");
}

TEST(LobBuffer, RefusalTextsKeepTheBuffer) {
    struct Case {
        int32_t mode;
        const char* operation;
        const char* text;
    };
    const std::vector<Case> cases = {
        {kLobWrite, "read", "LOB Read: Incompatible modes.  LOB is in Write mode"},
        {kLobAppend, "write", "LOB Write: Incompatible modes.  LOB is in Append mode"},
        {kLobTruncate, "append", "LOB Append: Incompatible modes.  LOB is in Truncate mode"},
        {kLobNullify, "write", "LOB Write: Incompatible modes.  LOB is in Nullify mode"},
        {kLobWrite, "truncate", "LOB Truncate: Incompatible modes.  LOB is in Write mode"},
        {kLobAppend, "null", "LOB Truncate: Incompatible modes.  LOB is in Append mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Buffer x;
        CountingSource source("abc");
        // Each mode is entered by the call that sets it: Truncate with false gives Truncate mode,
        // with true gives Nullify mode.
        if (c.mode == kLobWrite) x.b.Write(Bytes("v"), 1);
        if (c.mode == kLobAppend) x.b.Append(Bytes("v"), 1, source);
        if (c.mode == kLobTruncate) x.b.Truncate(5, false);
        if (c.mode == kLobNullify) x.b.Truncate(0, true);
        // Taken before the refused call, so the check below proves a refusal leaves the held bytes
        // as they were.
        const uint32_t held = x.b.held;
        uint8_t out[4];
        try {
            const std::string op = c.operation;
            if (op == "read") x.b.Read(out, 1, 0, source);
            else if (op == "write") x.b.Write(Bytes("w"), 1);
            else if (op == "append") x.b.Append(Bytes("w"), 1, source);
            else x.b.Truncate(0, op == "null");
            // Reached only when no LobRefusal was thrown.
            ADD_FAILURE() << "not refused";
        } catch (const LobRefusal& refusal) {
            EXPECT_STREQ(refusal.what(), c.text);
        }
        EXPECT_EQ(x.b.mode, c.mode);
        EXPECT_EQ(x.b.held, held);
        // The refusal comes before any chunk is read from the source.
        EXPECT_EQ(source.reads, 0);
    }
}

TEST(LobBuffer, TruncateAndNullifyFollowEachOther) {
    Buffer x;
    x.b.Truncate(7, false);
    EXPECT_EQ(x.b.mode, kLobTruncate);
    EXPECT_EQ(x.b.held, 7u);
    x.b.Truncate(0, true);
    EXPECT_EQ(x.b.mode, kLobNullify);
    EXPECT_EQ(x.b.held, 0u);
}

// 250 bytes read in three requests of 100 come back as 100, 100 and 50; the short last chunk moves
// the buffer to kLobReadEnd.
TEST(LobBuffer, ChunkedReadsHoldOneChunkAndStopAtTheEnd) {
    std::string bytes(250, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    CountingSource source(bytes);
    Buffer x;
    std::vector<uint8_t> out(100);
    std::string joined;
    for (int i = 0; i < 3; ++i) {
        const uint32_t k = x.b.Read(out.data(), 100, kLobContinue, source);
        joined.append(reinterpret_cast<const char*>(out.data()), k);
        EXPECT_LE(x.b.held, 100u);  // only the chunk asked for is held
    }
    EXPECT_EQ(joined, bytes);
    EXPECT_EQ(x.b.mode, kLobReadEnd);
    // Snapshot of the server reads, so the checks below count only calls made from here on.
    const int reads = source.reads;
    // At the end a sequential read answers 0 without the server...
    EXPECT_EQ(x.b.Read(out.data(), 100, kLobContinue, source), 0u);
    // ...and bytes of the chunk held come from the buffer.
    EXPECT_EQ(x.b.Read(out.data(), 10, 210, source), 10u);
    // Offset 210 lies in the last held chunk, bytes 200 to 249, so these ten bytes come from the
    // buffer.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), 10), bytes.substr(210, 10));
    EXPECT_EQ(source.reads, reads);
    // An offset before the chunk reads from the server again.
    EXPECT_EQ(x.b.Read(out.data(), 5, 20, source), 5u);
    // Offset 20 lies before the held chunk, which costs exactly one more server read.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), 5), bytes.substr(20, 5));
    EXPECT_EQ(source.reads, reads + 1);
}

// The record is packed: a 2-byte size at 0, a 4-byte field at 2, 8-byte data at 6, a 4-byte length
// at 14 and a 4-byte offset at 18; starting at record + 3 checks that no alignment is assumed.
TEST(LobBuffer, ArgumentRecordAtFixedOffsets) {
    uint8_t record[kLobArgSize + 3];
    uint8_t* at = record + 3;  // any alignment
    const uint16_t size = 22;
    const int32_t field = 7;
    const uint64_t data = 0x1122334455667788ull;
    const uint32_t length = 99, offset = kLobContinue;
    std::memcpy(at, &size, 2);
    std::memcpy(at + 2, &field, 4);
    std::memcpy(at + 6, &data, 8);
    std::memcpy(at + 14, &length, 4);
    std::memcpy(at + 18, &offset, 4);
    const LobCommandArgument a = ReadLobArgument(at);
    EXPECT_EQ(a.size, 22);
    EXPECT_EQ(a.field, 7);
    EXPECT_EQ(a.data, data);
    EXPECT_EQ(a.length, 99u);
    EXPECT_EQ(a.offset, kLobContinue);
    // Only the four length bytes at 14 are rewritten; the offset after them must still read back
    // unchanged.
    WriteLobArgumentLength(at, 12345);
    uint32_t back = 0;
    std::memcpy(&back, at + 14, 4);
    EXPECT_EQ(back, 12345u);
    EXPECT_EQ(ReadLobArgument(at).offset, kLobContinue);
}

}  // namespace
