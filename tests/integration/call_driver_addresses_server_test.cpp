// CALL_DRIVER commands that take an address in Long, or in the record Long
// points to, handed numbers that cannot be addresses, or addresses of
// memory the process cannot read: each answers with an error and touches
// nothing. Run in the sanitizer build too, where a read through such a
// number, or the item arithmetic overflowing, is reported.
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/call_driver.h"
#include "kvx/automation/automation.h"
#include "kvx/driver_entries.h"
#include "model/driver_file.h"
#include "model/field_values.h"
#include "support/host_driver_fixture.h"

namespace {

constexpr int32_t kBody = 2;
constexpr int64_t kNoAddresses[] = {-1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 1};
// On the alignment of every pointee, but too close to the top of the user
// space for any record (the smallest takes 14 bytes).
constexpr int64_t kTopOfUserSpace = static_cast<int64_t>(kHighestUserAddress & ~uint64_t{7});

class CallDriverAddresses : public kvx_test::HostDriverSchemaTest {
protected:
    CallDriverAddresses() : HostDriverSchemaTest("kvx_a2_ad_", "kvx_a2_ad_s_") {}

    void SetUp() override {
        HostDriverSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        admin_.Exec("create table " + schema_ + ".doc (id int not null, body oid)");
        admin_.Exec("create unique index on " + schema_ + ".doc (id)");
        admin_.Exec("insert into " + schema_ + ".doc values (1, null)");
        std::ofstream(ints_ / "doc.int") << "DRIVER_NAME KVX_PG\nSERVER_NAME " << host_ << "\nDB_NAME " << database_
                                         << "\nSCHEMA_NAME " << schema_ << "\nPG_NAMESPACE " << schema_
                                         << "\nTABLE_NAME doc\nNUMBER_DF_FIELDS 2\n\nFIELD_NUMBER 1\nFIELD_INDEX 1\n"
                                            "\nINDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD 1\n";
        runtime_.ClearError();
        kvx_test::LoginDriver(host_, database_);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        ASSERT_NE(Open("doc", &doc_), nullptr) << runtime_.LastErrorText();
    }

    int32_t Call(int32_t function, int64_t number, const char* s1 = nullptr, const char* s2 = nullptr,
                 int32_t handle = 0) {
        std::string a = s1 ? s1 : "", b = s2 ? s2 : "";
        runtime_.ClearError();
        return DBDK_Driver(handle, "KVX_PG", s1 ? a.data() : nullptr, s2 ? b.data() : nullptr, number, nullptr,
                           function);
    }
    static int64_t AddressOf(const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }

    int32_t doc_ = 0;
};

// Every command that reads its Long as an address: the table they run on,
// and the texts they need before they look at Long.
struct AddressCommand {
    int32_t id;
    bool onTable;
    const char* string1;
    const char* string2;
};
const AddressCommand kAddressCommands[] = {
    {4, false, "doc", "public"}, {63, false, nullptr, nullptr}, {104, true, nullptr, nullptr},
    {105, true, nullptr, nullptr}, {106, true, nullptr, nullptr}, {107, true, nullptr, nullptr},
    {108, true, nullptr, nullptr}, {110, true, nullptr, nullptr}, {118, false, nullptr, nullptr},
    {119, false, nullptr, nullptr}, {120, false, nullptr, nullptr},
};

TEST_F(CallDriverAddresses, ALongThatIsNoAddressIsRefusedWith4099) {
    std::vector<int64_t> numbers(std::begin(kNoAddresses), std::end(kNoAddresses));
    numbers.push_back(kTopOfUserSpace);
    for (const AddressCommand& command : kAddressCommands)
        for (int64_t number : numbers) {
            // Id 4 reads a text there: only its first byte is known to be
            // needed; a Long up to 100000 is the default database.
            if (command.id == 4 && (number == kTopOfUserSpace || (number >= 0 && number <= 100000))) continue;
            SCOPED_TRACE("id " + std::to_string(command.id) + " Long " + std::to_string(number));
            EXPECT_EQ(Call(command.id, number, command.string1, command.string2, command.onTable ? doc_ : 0), -1);
            EXPECT_EQ(runtime_.LastError(), 4099);
        }
}

// Three pages: a readable one between two without access, so that a record
// can end just inside the readable page or run over its end.
class GuardedPage {
public:
    GuardedPage() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* map = mmap(nullptr, 3 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = map == MAP_FAILED ? nullptr : static_cast<unsigned char*>(map);
        if (base_ && mprotect(base_ + page_, page_, PROT_READ | PROT_WRITE) != 0) {
            munmap(base_, 3 * page_);
            base_ = nullptr;
        }
    }
    ~GuardedPage() {
        if (base_) munmap(base_, 3 * page_);
    }
    bool Ready() const { return base_ != nullptr; }
    unsigned char* Before() const { return base_; }
    unsigned char* Readable() const { return base_ + page_; }
    unsigned char* After() const { return base_ + 2 * page_; }
    // Where a record of size bytes starts so that its last `past` bytes
    // lie past the readable page.
    unsigned char* Straddling(size_t size, size_t past) const { return After() - (size - past); }

private:
    size_t page_ = 0;
    unsigned char* base_ = nullptr;
};

TEST_F(CallDriverAddresses, AnAddressTheProcessCannotReadIsRefusedWith4099) {
    GuardedPage guard;
    ASSERT_TRUE(guard.Ready());
    // Each command's pointee and its size.
    std::vector<std::pair<AddressCommand, size_t>> commands;
    for (const AddressCommand& command : kAddressCommands) {
        const size_t size = command.id == 4                         ? 1
                            : command.id == 120                     ? sizeof(VARIANT)
                            : command.id >= 104 && command.id <= 110 ? 22
                                                                    : 14;
        commands.push_back({command, size});
    }
    for (const auto& [command, size] : commands) {
        std::vector<int64_t> numbers = {AddressOf(guard.Before()), AddressOf(guard.After()),
                                        AddressOf(guard.After() + 64)};
        // A record whose first bytes can be read and whose last ones cannot.
        if (size > 8) numbers.push_back(AddressOf(guard.Straddling(size, 8)));
        // Numbers no program maps (under the sanitizer: its own shadow memory).
        if (command.id == 4) numbers.insert(numbers.end(), {2147483647, int64_t{1} << 32});
        for (int64_t number : numbers) {
            SCOPED_TRACE("id " + std::to_string(command.id) + " Long " + std::to_string(number));
            EXPECT_EQ(Call(command.id, number, command.string1, command.string2, command.onTable ? doc_ : 0), -1);
            EXPECT_EQ(runtime_.LastError(), 4099);
        }
    }
}

// Id 4's database name: read up to its terminator, which may be the last
// readable byte; a name that runs into memory the process cannot read is
// refused.
TEST_F(CallDriverAddresses, TheDatabaseNameOfId4IsReadUpToItsTerminatorOnly) {
    GuardedPage guard;
    ASSERT_TRUE(guard.Ready());
    char* name = reinterpret_cast<char*>(guard.After()) - (database_.size() + 1);
    std::memcpy(name, database_.c_str(), database_.size() + 1);
    EXPECT_EQ(Call(4, AddressOf(name), "doc", schema_.c_str()), 1) << runtime_.LastErrorText();
    EXPECT_EQ(runtime_.LastError(), 0);
    name[database_.size()] = 'x';
    EXPECT_EQ(Call(4, AddressOf(name), "doc", schema_.c_str()), -1);
    EXPECT_EQ(runtime_.LastError(), 4099);
}

// A thread's first check makes the pipe it reads through: with every
// descriptor of the process taken, a valid address is still taken, not
// called unreadable.
TEST_F(CallDriverAddresses, AValidAddressIsTakenWithNoDescriptorFree) {
    const std::string name = database_;
    int32_t answer = 0;
    int32_t error = -1;
    std::thread([&] {
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        const int probe = dup(0);
        ASSERT_GE(probe, 0);
        close(probe);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(probe) + 8;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        std::vector<int> taken;
        for (int fd = dup(0); fd >= 0; fd = dup(0)) taken.push_back(fd);
        answer = Call(4, AddressOf(name.c_str()), "doc", schema_.c_str());
        error = runtime_.LastError();
        for (int fd : taken) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
    }).join();
    EXPECT_EQ(answer, 1) << runtime_.LastErrorText();
    EXPECT_EQ(error, 0);
}

// Every 4099 refusal says why.
TEST_F(CallDriverAddresses, EveryRefusalWith4099CarriesAText) {
    GuardedPage guard;
    ASSERT_TRUE(guard.Ready());
    struct Case {
        int32_t id;
        int64_t number;
        const char* string1;
        const char* string2;
    };
    const Case cases[] = {
        {4, AddressOf(guard.Before()), "doc", "public"},
        {8, 0, nullptr, nullptr},
        {101, 0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("id " + std::to_string(c.id));
        EXPECT_EQ(Call(c.id, c.number, c.string1, c.string2), -1);
        EXPECT_EQ(runtime_.LastError(), 4099);
        EXPECT_FALSE(runtime_.LastErrorText().empty());
    }
    // A negative Long on every id (String1 "1", String2 "2"): whatever an id
    // answers, a 4099 says why.
    for (int32_t id = 1; id <= 130; ++id) {
        if (id == 3 || id == 22) continue;  // they run the statement text
        SCOPED_TRACE("id " + std::to_string(id) + " with Long -1");
        Call(id, -1, "1", "2");
        if (runtime_.LastError() == 4099) EXPECT_FALSE(runtime_.LastErrorText().empty());
    }
}

TEST_F(CallDriverAddresses, ABufferAddressInsideTheRecordIsCheckedLikeLong) {
    ASSERT_EQ(Call(1, 0, nullptr, "select 1"), 0);
    GuardedPage guard;
    ASSERT_TRUE(guard.Ready());
    std::vector<int64_t> buffers(std::begin(kNoAddresses), std::end(kNoAddresses));
    // A buffer the process cannot read, and one of 64 bytes running past the readable page.
    buffers.push_back(AddressOf(guard.Before()));
    buffers.push_back(AddressOf(guard.Straddling(64, 8)));
    for (int64_t buffer : buffers) {
        SCOPED_TRACE(buffer);
        // The two-call record: the buffer at byte 2, its length at byte 10.
        unsigned char record[14] = {};
        const uint32_t length = 64;
        std::memcpy(record + 2, &buffer, sizeof buffer);
        std::memcpy(record + 10, &length, sizeof length);
        for (int32_t id : {63, 118, 119}) {
            SCOPED_TRACE(id);
            EXPECT_EQ(Call(id, AddressOf(record)), -1);
            EXPECT_EQ(runtime_.LastError(), 4099);
        }
        // The large-object record: the buffer at byte 6, its length at byte 14.
        uint8_t lob[22] = {};
        const uint16_t size = 22;
        const int32_t field = kBody;
        std::memcpy(lob, &size, 2);
        std::memcpy(lob + 2, &field, 4);
        std::memcpy(lob + 6, &buffer, 8);
        std::memcpy(lob + 14, &length, 4);
        for (int32_t id : {104, 105, 106}) {
            SCOPED_TRACE(id);
            EXPECT_EQ(Call(id, AddressOf(lob), nullptr, nullptr, doc_), -1);
            EXPECT_EQ(runtime_.LastError(), 4099);
        }
    }
    // A buffer whose length runs past the top of the user space.
    unsigned char record[14] = {};
    const uint32_t length = 64;
    std::memcpy(record + 2, &kTopOfUserSpace, sizeof kTopOfUserSpace);
    std::memcpy(record + 10, &length, sizeof length);
    EXPECT_EQ(Call(63, AddressOf(record)), -1);
    EXPECT_EQ(runtime_.LastError(), 4099);
}

// Memory the process can read but not write (a program's constant): every
// command that would write there (the length into a two-call or large-object
// record, the text or bytes into the buffer, the object into the VARIANT)
// refuses it with 4099; one that only reads it takes it.
TEST_F(CallDriverAddresses, MemoryTheProcessCannotWriteIsRefusedWhereAnAnswerGoes) {
    ASSERT_EQ(Call(1, 0, nullptr, "select 1"), 0);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* constant = static_cast<unsigned char*>(map);
    alignas(8) unsigned char writable[64] = {};
    // At 0: a two-call record asking for the length, at 16: one naming the
    // buffer at 64, at 32: a large-object record naming it, at 64: bytes.
    const auto twoCall = [](unsigned char* record, int64_t buffer, uint32_t length) {
        std::memcpy(record + 2, &buffer, sizeof buffer);
        std::memcpy(record + 10, &length, sizeof length);
    };
    const auto lobRecord = [](unsigned char* record, int64_t buffer, uint32_t length) {
        const uint16_t size = 22;
        const int32_t field = kBody;
        std::memcpy(record, &size, 2);
        std::memcpy(record + 2, &field, 4);
        std::memcpy(record + 6, &buffer, 8);
        std::memcpy(record + 14, &length, 4);
        std::memset(record + 18, 0, 4);
    };
    twoCall(constant, 0, 0);
    twoCall(constant + 16, AddressOf(constant + 64), 16);
    lobRecord(constant + 32, AddressOf(constant + 64), 16);
    std::memcpy(constant + 64, "sixteen bytes ..", 16);
    const std::vector<unsigned char> before(constant, constant + page);
    ASSERT_EQ(mprotect(map, page, PROT_READ), 0);
    struct Case {
        int32_t id;
        int64_t number;
        bool onTable;
    };
    std::vector<Case> cases;
    for (int32_t id : {63, 118, 119}) {
        cases.push_back({id, AddressOf(constant), false});
        cases.push_back({id, AddressOf(constant + 16), false});
    }
    cases.push_back({120, AddressOf(constant), false});
    cases.push_back({106, AddressOf(constant + 32), true});
    cases.push_back({107, AddressOf(constant + 32), true});
    // The record writable, the bytes it names not.
    lobRecord(writable, AddressOf(constant + 64), 16);
    cases.push_back({106, AddressOf(writable), true});
    for (const Case& c : cases) {
        SCOPED_TRACE("id " + std::to_string(c.id) + " Long " + std::to_string(c.number));
        // The large-object commands need the found record.
        DBDK_FileClear(doc_);
        PutFieldValue(static_cast<CDriverFile*>(runtime_.FileData(doc_)), 1, "1", 1);
        runtime_.ClearError();
        DBDK_RecordFind(doc_, 1, 2);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        EXPECT_EQ(Call(c.id, c.number, nullptr, nullptr, c.onTable ? doc_ : 0), -1);
        EXPECT_EQ(runtime_.LastError(), 4099);
    }
    // Writing a large object reads its bytes only: a constant will do.
    EXPECT_EQ(Call(104, AddressOf(constant + 32), nullptr, nullptr, doc_), 0) << runtime_.LastErrorText();
    EXPECT_EQ(std::vector<unsigned char>(constant, constant + page), before);
    munmap(map, page);
}

TEST_F(CallDriverAddresses, AMisalignedVariantIsRefusedAndAnAlignedOneTakesTheObject) {
    alignas(alignof(VARIANT)) unsigned char room[sizeof(VARIANT) + alignof(VARIANT)] = {};
    EXPECT_EQ(Call(120, AddressOf(room + 1)), -1);
    EXPECT_EQ(runtime_.LastError(), 4099);
    auto* variant = reinterpret_cast<VARIANT*>(room);
    VariantInit(variant);
    ASSERT_EQ(Call(120, AddressOf(variant)), 0);
    EXPECT_EQ(variant->vt, VT_DISPATCH);
    VariantClear(variant);
}

TEST_F(CallDriverAddresses, ColumnInformationOfAColumnOutsideTheRangeAnswersNone) {
    ASSERT_EQ(Call(22, 0, nullptr, "select 1 as one"), 0);
    ASSERT_EQ(Call(22, 5), 0) << runtime_.LastErrorText();
    ASSERT_EQ(Call(22, 6), 0) << runtime_.LastErrorText();
    std::string name(20, ' ');
    for (int64_t number : kNoAddresses) {
        SCOPED_TRACE(number);
        if (number == 1) continue;
        EXPECT_EQ(Call(41, number, name.c_str(), "0"), -1);
    }
    EXPECT_EQ(Call(41, 1, name.c_str(), "0"), 4) << "the int4 column's size";
}

}  // namespace
