// The kernel-asked readability (and writability) of memory a program names
// by a number: the edges of a readable page between two that cannot be
// read, empty ranges, lengths far past the mapping, texts without a
// terminator.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/readable_memory.h"

namespace {

// Three pages: none, read and write, none.
class ReadableMemory : public ::testing::Test {
protected:
    void SetUp() override {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* map = mmap(nullptr, 3 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(map, MAP_FAILED);
        base_ = static_cast<char*>(map);
        ASSERT_EQ(mprotect(base_ + page_, page_, PROT_READ | PROT_WRITE), 0);
        std::memset(base_ + page_, 'x', page_);
    }
    void TearDown() override {
        if (base_) munmap(base_, 3 * page_);
    }
    char* Readable() const { return base_ + page_; }

    size_t page_ = 0;
    char* base_ = nullptr;
};

TEST_F(ReadableMemory, RangesAreReadableUpToThePagesEdge) {
    const char* first = Readable();
    const char* last = Readable() + page_ - 1;
    EXPECT_TRUE(IsReadableMemory(first, page_));
    EXPECT_TRUE(IsReadableMemory(last, 1));
    EXPECT_FALSE(IsReadableMemory(last, 2));
    EXPECT_FALSE(IsReadableMemory(first - 1, 1));
    EXPECT_FALSE(IsReadableMemory(first - 1, 2));
    EXPECT_FALSE(IsReadableMemory(first, page_ + 1));
    // Nothing to read: any address will do.
    EXPECT_TRUE(IsReadableMemory(base_, 0));
    // Far past the mapping, within the user space and beyond: refused at
    // the first page that cannot be read, and the range's end never wraps.
    EXPECT_FALSE(IsReadableMemory(first, size_t{1} << 46));
    EXPECT_FALSE(IsReadableMemory(first, SIZE_MAX));
    EXPECT_FALSE(IsReadableMemory(reinterpret_cast<const void*>(UINTPTR_MAX - 10), 100));
}

// Writability is asked without changing a byte: memory that may only be
// read is refused, as are the pages around.
TEST_F(ReadableMemory, WritableRangesAreThoseTheProcessMayWrite) {
    EXPECT_TRUE(IsWritableMemory(Readable(), page_));
    EXPECT_FALSE(IsWritableMemory(Readable() + page_ - 1, 2));
    ASSERT_EQ(mprotect(Readable(), page_, PROT_READ), 0);
    EXPECT_TRUE(IsReadableMemory(Readable(), page_));
    EXPECT_FALSE(IsWritableMemory(Readable() + 10, 1));
    EXPECT_TRUE(IsWritableMemory(Readable(), 0));
    for (size_t i = 0; i < page_; ++i) ASSERT_EQ(Readable()[i], 'x') << i;
}

// A readable range of many pages is asked in batches and answered whole.
TEST_F(ReadableMemory, ALargeMappingIsReadableToItsEnd) {
    const size_t size = size_t{64} << 20;
    void* map = mmap(nullptr, size + page_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<char*>(map) + size, page_, PROT_NONE), 0);
    EXPECT_TRUE(IsReadableMemory(map, size));
    EXPECT_FALSE(IsReadableMemory(map, size + 1));
    munmap(map, size + page_);
}

TEST_F(ReadableMemory, TextsAreCopiedUpToTheirTerminatorOnly) {
    std::string text = "kept";
    // No terminator before the page that cannot be read.
    EXPECT_FALSE(CopyReadableText(Readable(), 1 << 20, &text));
    // The terminator is the page's last byte: nothing past it is asked for.
    Readable()[page_ - 1] = '\0';
    ASSERT_TRUE(CopyReadableText(Readable() + page_ - 4, 1 << 20, &text));
    EXPECT_EQ(text, "xxx");
    ASSERT_TRUE(CopyReadableText(Readable() + page_ - 1, 1 << 20, &text));
    EXPECT_EQ(text, "");
    // Longer than the limit: refused.
    EXPECT_FALSE(CopyReadableText(Readable(), 16, &text));
    EXPECT_FALSE(CopyReadableText(base_, 1 << 20, &text));
}

// A process that has used up its descriptors still has its addresses
// checked: the check holds what it needs from its first use on.
TEST_F(ReadableMemory, NoFreeDescriptorRefusesNoValidAddress) {
    ASSERT_TRUE(IsReadableMemory(Readable(), 1));
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit lowered{256, limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> taken;
    const int any = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(any, 0);
    taken.push_back(any);
    for (int fd = dup(any); fd >= 0; fd = dup(any)) taken.push_back(fd);
    const bool readable = IsReadableMemory(Readable(), page_);
    const bool writable = IsWritableMemory(Readable(), 1);
    const bool unreadable = IsReadableMemory(base_, 1);
    std::string text;
    Readable()[3] = '\0';
    const bool copied = CopyReadableText(Readable(), 64, &text);
    for (const int fd : taken) close(fd);
    setrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_TRUE(readable);
    EXPECT_TRUE(writable);
    EXPECT_FALSE(unreadable);
    EXPECT_TRUE(copied);
    EXPECT_EQ(text, "xxx");
}

// A thread whose first check comes with no descriptor free has no pipe:
// the kernel is asked another way, and still tells readable, writable and
// unreadable memory apart.
TEST_F(ReadableMemory, AThreadsFirstCheckWithNoFreeDescriptorStillAnswers) {
    bool readable = false, writable = false, unreadable = true, unanswered = true, copied = false;
    std::string text;
    Readable()[3] = '\0';
    std::thread([&] {
        rlimit limit{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        const rlimit lowered{256, limit.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        std::vector<int> taken;
        for (int fd = dup(0); fd >= 0; fd = dup(0)) taken.push_back(fd);
        readable = IsReadableMemory(Readable(), page_);
        writable = IsWritableMemory(Readable(), 1);
        unreadable = IsReadableMemory(base_, 1);
        unanswered = MemoryCheckUnanswered();
        copied = CopyReadableText(Readable(), 64, &text);
        for (const int fd : taken) close(fd);
        setrlimit(RLIMIT_NOFILE, &limit);
    }).join();
    EXPECT_TRUE(readable);
    EXPECT_TRUE(writable);
    EXPECT_FALSE(unreadable);
    EXPECT_FALSE(unanswered);
    EXPECT_TRUE(copied);
    EXPECT_EQ(text, "xxx");
}

}  // namespace
