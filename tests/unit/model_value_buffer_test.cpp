// Value buffers and value lists: layouts, growth, deep copies.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/field_value_buffer.h"
#include "model/type_mapping.h"
#include "runtime/errors.h"

namespace {

// True when each of the first n bytes is zero; with n of zero the loop never runs and the answer
// is true.
bool AllZero(const char* data, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (data[i] != 0) return false;
    return true;
}

// A buffer never laid out for rows but holding a data area of capacity + 1
// bytes, as a copy of such a buffer has.
CFieldValueBuffer UnlaidBuffer(const char* bytes, int32_t capacity, uint32_t length) {
    // Only data, capacity and length are set, so rows stays 0 and rowLengths stays unset. calloc
    // zeroes the capacity + 1 bytes, which leaves a terminating zero after the copied bytes. The
    // source must hold at least capacity bytes.
    CFieldValueBuffer buffer;
    buffer.data = static_cast<char*>(std::calloc(capacity + 1, 1));
    std::memcpy(buffer.data, bytes, capacity);
    buffer.capacity = capacity;
    buffer.length = length;
    return buffer;
}

TEST(FieldValueBuffer, FreshStateAndAllocateLayouts) {
    CFieldValueBuffer fresh;
    EXPECT_EQ(fresh.dataType, 8u);
    EXPECT_EQ(fresh.data, nullptr);
    EXPECT_EQ(fresh.selected, 1);
    EXPECT_EQ(fresh.columnPosition, -1);
    EXPECT_EQ(fresh.parameterIndex, -1);
    EXPECT_EQ(fresh.rows, 0u);
    EXPECT_STREQ(fresh.placeholder, "");

    // The cases show the layout rule. capacity is the larger of a and b plus 2, totalSize is
    // capacity times rows, and length is a. For example, (7, 3, 10) gives 7 + 2 = 9 and 9 × 10 =
    // 90. With 0 rows, (4, 4, 0) still gets one slot of 6 bytes.
    struct Case {
        uint32_t a, b;
        int32_t rows;
        int32_t capacity;
        uint32_t totalSize, length, rowsAfter;
    } cases[] = {
        {7, 3, 10, 9, 90, 7, 10},
        {3, 7, 10, 9, 90, 3, 10},
        {40, 40, 1, 42, 42, 40, 1},
        {0, 5, 2, 7, 14, 0, 2},
        // A layout without rows still gets one slot.
        {4, 4, 0, 6, 6, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + "," + std::to_string(c.b) + "," + std::to_string(c.rows));
        CFieldValueBuffer buffer;
        // The eight bytes stored first must not survive Allocate. The check below reads totalSize
        // + 1 bytes, which shows there is a zeroed byte past the last slot and no leftover text.
        buffer.SetBytes("leftover", 8);
        ASSERT_TRUE(buffer.Allocate(c.a, c.b, c.rows));
        EXPECT_EQ(buffer.capacity, c.capacity);
        EXPECT_EQ(buffer.totalSize, c.totalSize);
        EXPECT_EQ(buffer.length, c.length);
        EXPECT_EQ(buffer.rows, c.rowsAfter);
        ASSERT_NE(buffer.data, nullptr);
        ASSERT_NE(buffer.rowLengths, nullptr);
        EXPECT_TRUE(AllZero(buffer.data, buffer.totalSize + 1));
    }
}

TEST(FieldValueBuffer, AllocateNothingDropsDataButKeepsRows) {
    CFieldValueBuffer buffer;
    ASSERT_TRUE(buffer.Allocate(7, 3, 10));
    buffer.rowLengths[9] = 5;
    // An empty layout frees data and zeroes capacity and length. rows, totalSize and rowLengths
    // keep the 10-row layout, so the 5 asked for here is not applied and rowLengths[9] is still
    // readable.
    EXPECT_TRUE(buffer.Allocate(0, 0, 5));
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.capacity, 0);
    EXPECT_EQ(buffer.length, 0u);
    EXPECT_EQ(buffer.rows, 10u);
    EXPECT_EQ(buffer.totalSize, 90u);
    ASSERT_NE(buffer.rowLengths, nullptr);
    EXPECT_EQ(buffer.rowLengths[9], 5u);
    // Storing into it lays it out anew.
    buffer.SetBytes("ab", 2);
    // SetBytes on a dropped buffer builds a single row sized for the value rather than reusing the
    // old 10-row counts.
    ASSERT_NE(buffer.data, nullptr);
    EXPECT_STREQ(buffer.data, "ab");
    EXPECT_EQ(buffer.rows, 1u);
}

TEST(FieldValueBuffer, SetBytesKeepsOrReplacesTheLayout) {
    {  // Larger than the slot: one row of n + 3 bytes.
        // Allocate(7, 7, 4) gives slots of 9 bytes. A 12-byte value does not fit, so the buffer
        // becomes one row of 12 + 3 = 15 bytes with a zero after the value.
        CFieldValueBuffer buffer;
        ASSERT_TRUE(buffer.Allocate(7, 7, 4));
        ASSERT_EQ(buffer.capacity, 9);
        buffer.SetBytes("0123456789AB", 12);
        EXPECT_EQ(buffer.capacity, 15);
        EXPECT_EQ(buffer.rows, 1u);
        EXPECT_EQ(buffer.totalSize, 15u);
        EXPECT_EQ(buffer.length, 12u);
        EXPECT_EQ(std::string(buffer.data, 13), std::string("0123456789AB\0", 13));
    }
    {  // Exactly the slot: the layout stays, the zero goes into the tenth byte.
        // A 9-byte value fits a 9-byte slot because the data area holds one byte more. Setting
        // data[9] to 'x' shows that SetBytes writes the terminator there without reallocating.
        CFieldValueBuffer buffer;
        ASSERT_TRUE(buffer.Allocate(7, 7, 2));
        char* before = buffer.data;
        buffer.data[9] = 'x';
        buffer.SetBytes("abcdefghi", 9);
        EXPECT_EQ(buffer.data, before);
        EXPECT_EQ(buffer.capacity, 9);
        EXPECT_EQ(buffer.rows, 2u);
        EXPECT_EQ(buffer.length, 9u);
        EXPECT_EQ(buffer.data[9], '\0');
        // A shorter value replaces it rather than appending.
        buffer.SetBytes("xy", 2);
        EXPECT_STREQ(buffer.data, "xy");
        EXPECT_EQ(buffer.length, 2u);
    }
    {  // No source: the value empties.
        // With a null source the length drops to 0. A buffer without data stays without data,
        // while one that has data keeps its area with its first byte zeroed.
        CFieldValueBuffer none;
        none.length = 3;
        none.SetBytes(nullptr, 5);
        EXPECT_EQ(none.length, 0u);
        EXPECT_EQ(none.data, nullptr);
        CFieldValueBuffer some;
        some.SetBytes("abc", 3);
        some.SetBytes(nullptr, 0);
        EXPECT_EQ(some.length, 0u);
        EXPECT_EQ(some.data[0], '\0');
    }
}

// The copy's capacity is the larger of the source's capacity and length. Only that many bytes plus
// a terminator are copied, and the copy gets no row lengths. When both are 0, no data area is
// made.
TEST(FieldValueBuffer, CopyOfNeverLaidOutBuffer) {
    struct Case {
        const char* name;
        int32_t capacity;
        uint32_t length;
        int32_t copyCapacity;
        std::string copyBytes;  // with the terminating zero; empty: no data area
    } cases[] = {
        {"slot only", 4, 0, 4, std::string("wxyz\0", 5)},
        {"value without slot", 0, 3, 3, std::string("wxy\0", 4)},
        {"value in slot", 4, 2, 4, std::string("wx\0", 3)},
        {"nothing", 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // capacity is overwritten after building, so the source's data area is always 5 bytes,
        // while the copy's size follows the case's capacity and length.
        CFieldValueBuffer source = UnlaidBuffer("wxyz", 4, c.length);
        source.capacity = c.capacity;
        CFieldValueBuffer copy(source);
        EXPECT_EQ(copy.capacity, c.copyCapacity);
        EXPECT_EQ(copy.length, c.length);
        EXPECT_EQ(copy.rowLengths, nullptr);
        if (c.copyBytes.empty()) {
            EXPECT_EQ(copy.data, nullptr);
        } else {
            ASSERT_NE(copy.data, nullptr);
            EXPECT_NE(copy.data, source.data);
            EXPECT_EQ(std::string(copy.data, c.copyBytes.size()), c.copyBytes);
        }
    }
}

TEST(FieldValueBuffer, CopyIsDeepAndIndependent) {
    CFieldValueBuffer source;
    // Allocate(5, 5, 3) gives capacity 7 and totalSize 3 × 7 = 21. The memcmp below covers 22
    // bytes, which includes the trailing zero.
    ASSERT_TRUE(source.Allocate(5, 5, 3));
    std::strcpy(source.columnName, "amount");
    std::strcpy(source.placeholder, "$2");
    source.dataType = 1;
    source.typeOid = 1700;
    source.columnPosition = 4;
    source.parameterIndex = 1;
    source.selected = 0;
    source.lobPosition = 11;
    source.parameterMode = 5;
    std::memcpy(source.RowData(0), "one", 3);
    std::memcpy(source.RowData(2), "three", 5);
    source.rowLengths[0] = 3;
    source.rowLengths[1] = 0;
    source.rowLengths[2] = 5;

    CFieldValueBuffer copy(source);
    EXPECT_STREQ(copy.columnName, "amount");
    EXPECT_STREQ(copy.placeholder, "$2");
    EXPECT_EQ(copy.dataType, 1u);
    EXPECT_EQ(copy.typeOid, 1700u);
    EXPECT_EQ(copy.columnPosition, 4);
    EXPECT_EQ(copy.parameterIndex, 1);
    EXPECT_EQ(copy.selected, 0);
    EXPECT_EQ(copy.lobPosition, 11u);
    EXPECT_EQ(copy.parameterMode, 5u);
    EXPECT_EQ(copy.capacity, 7);
    EXPECT_EQ(copy.rows, 3u);
    EXPECT_EQ(copy.totalSize, 21u);
    EXPECT_EQ(copy.length, 5u);
    ASSERT_NE(copy.data, source.data);
    ASSERT_NE(copy.rowLengths, source.rowLengths);
    EXPECT_EQ(std::memcmp(copy.data, source.data, 22), 0);
    EXPECT_EQ(copy.rowLengths[2], 5u);

    // Changing the source after copying leaves the copy's row data and row lengths as they were,
    // which shows both were duplicated rather than shared.
    std::memcpy(source.RowData(2), "THREE", 5);
    source.rowLengths[2] = 1;
    EXPECT_STREQ(copy.RowData(2), "three");
    EXPECT_EQ(copy.rowLengths[2], 5u);

    // Assignment replaces whatever the target held.
    CFieldValueBuffer target;
    // A single 40-byte row in the target is replaced by the copy's 3-row, 7-byte layout, not
    // merged into it.
    target.SetBytes("0123456789012345678901234567890123456789", 40);
    target = copy;
    EXPECT_EQ(target.capacity, 7);
    EXPECT_STREQ(target.RowData(0), "one");
}

TEST(FieldValueList, AppendCopiesAndClearResets) {
    // A fresh list has state 1 and currentRow -1, and Clear returns it to these same values.
    CFieldValueList list;
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.state, 1u);
    EXPECT_EQ(list.currentRow, -1);

    CFieldValueBuffer buffer;
    buffer.SetBytes("same", 4);
    // Appending the same buffer twice stores two separate copies, so changing one entry changes
    // neither the other entry nor the original buffer.
    list.AppendFieldValue(buffer);
    list.AppendFieldValue(buffer);
    ASSERT_EQ(list.count, 2u);
    ASSERT_EQ(list.Size(), 2u);
    EXPECT_NE(list[0].data, list[1].data);
    EXPECT_NE(list[0].data, buffer.data);
    list[0].SetBytes("changed", 7);
    EXPECT_STREQ(list[1].data, "same");
    EXPECT_STREQ(buffer.data, "same");

    list.state = 3;
    list.currentRow = 4;
    // Copying a list carries over state and currentRow and duplicates each entry, so later changes
    // to the original are not seen in the copy.
    CFieldValueList copy(list);
    EXPECT_EQ(copy.count, 2u);
    EXPECT_EQ(copy.state, 3u);
    EXPECT_EQ(copy.currentRow, 4);
    list[1].SetBytes("other", 5);
    EXPECT_STREQ(copy[0].data, "changed");
    EXPECT_STREQ(copy[1].data, "same");

    list.Clear();
    EXPECT_EQ(list.count, 0u);
    EXPECT_TRUE(list.Empty());
    EXPECT_EQ(list.state, 1u);
    EXPECT_EQ(list.currentRow, -1);
}

// Rows of texts "r<row>c<column>", counting the values handed out.
class CountingRows : public CRowSource {
public:
    // Value is const but counts its calls and rebuilds the text in mutable members. The pointer it
    // returns is only valid until the next call.
    const char* Value(int32_t row, int32_t column, uint32_t* length) const override {
        ++reads;
        text = "r" + std::to_string(row) + "c" + std::to_string(column);
        *length = static_cast<uint32_t>(text.size());
        return text.c_str();
    }
    mutable int reads = 0;
    mutable std::string text;
};

// The string is bounded by length, so it does not depend on a terminator. An entry with null data
// reads as empty.
std::string ValueOf(const CFieldValueList& list, size_t i) {
    const CFieldValueBuffer& entry = list[i];
    return entry.data ? std::string(entry.data, entry.length) : std::string();
}

TEST(FieldValueList, LazyRowsAreCopiedOnReadAndOutliveTheirSource) {
    CFieldValueList list;
    for (int32_t c = 0; c < 3; ++c) {
        CFieldValueBuffer entry;
        ASSERT_TRUE(entry.Allocate(4, 4, 1));
        entry.SetBytes("old", 3);
        // A sourceColumn of -1 marks an entry that LoadLazily leaves alone.
        entry.sourceColumn = c < 2 ? c : -1;  // the third is not in the result
        list.AppendFieldValue(std::move(entry));
    }
    auto source = std::make_shared<CountingRows>();
    const CountingRows* rows = source.get();
    // Loading a row fetches nothing yet; values are fetched from the source only when an entry is
    // read.
    list.LoadLazily(source, 7);
    EXPECT_EQ(rows->reads, 0);
    EXPECT_EQ(ValueOf(list, 1), "r7c1");
    EXPECT_EQ(ValueOf(list, 1), "r7c1");
    EXPECT_EQ(rows->reads, 1) << "an entry is copied once per row, and only when read";
    EXPECT_EQ(ValueOf(list, 2), "old") << "an entry outside the result keeps its value";

    // The next row replaces what was read before; a value longer than the
    // slot grows it.
    list.LoadLazily(source, 12345);
    // Allocate(4, 4, 1) gave a 6-byte slot. "r12345c1" is 8 bytes, so the read regrows the slot
    // instead of cutting the value.
    EXPECT_EQ(ValueOf(list, 1), "r12345c1");
    EXPECT_EQ(list[1].length, 8u);

    // The list shares the source: its row stays readable after the owner
    // let go of it, and a copy takes every pending value in.
    std::weak_ptr<CountingRows> watch = source;
    source.reset();
    ASSERT_FALSE(watch.expired());
    CFieldValueList copy(list);
    EXPECT_EQ(ValueOf(copy, 0), "r12345c0");
    EXPECT_EQ(ValueOf(copy, 1), "r12345c1");
    EXPECT_EQ(ValueOf(copy, 2), "old");
    // Once the copy is made the source has expired, yet the original list still answers row 12345.
    // So the original's own pending values were taken in as well, not only the copy's.
    EXPECT_TRUE(watch.expired()) << "the copied list's pending values were taken in and the source let go";
    EXPECT_EQ(ValueOf(list, 0), "r12345c0");
}

// A value that cannot be stored fails the read with 54 rather than read as
// empty: an empty value could be saved back over the row's real one.
TEST(FieldValueList, LazyValueThatCannotBeStoredFailsTheRead) {
    class UnstorableRows : public CRowSource {
    public:
        // With a length of UINT32_MAX the value cannot be stored, so reading the entry throws
        // instead of returning a value.
        const char* Value(int32_t, int32_t, uint32_t* length) const override {
            *length = UINT32_MAX;  // no slot can hold it; nothing is allocated
            return "x";
        }
    };
    CFieldValueList list;
    CFieldValueBuffer entry;
    ASSERT_TRUE(entry.Allocate(4, 4, 1));
    entry.SetBytes("old", 3);
    entry.sourceColumn = 0;
    list.AppendFieldValue(std::move(entry));
    list.LoadLazily(std::make_shared<UnstorableRows>(), 0);
    // Two attempts show that the read fails again on the second try rather than being treated as
    // already loaded.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            (void)list[0];
            ADD_FAILURE() << "the read answered a value";
        } catch (const CDBMSException& e) {
            EXPECT_EQ(e.code, 54);
        }
    }
}

TEST(ColumnValueSize, ByType) {
    struct Case {
        uint32_t typeOid, declared, size;
    } cases[] = {
        {kPgDate, 0, 40},       {kPgDate, 99, 40},     {kPgTimestamp, 8, 40}, {kPgTimestampTz, 8, 40},
        {kPgNumeric, 12, 14},   {kPgFloat4, 4, 6},     {kPgFloat8, 8, 10},    {kPgMoney, 8, 30},
        {kPgVarchar, 30, 31},   {kPgCitext, 0, 1},     {kPgInt4, 4, 5},       {1186, 16, 17},
    };
    // Per the cases, the date and time types always give 40 and money gives 30, whatever size is
    // declared. numeric and the float types add 2 to the declared size, and the other types listed
    // add 1.
    for (const Case& c : cases)
        EXPECT_EQ(ColumnValueSize(c.typeOid, c.declared), c.size) << c.typeOid << " " << c.declared;
}

}  // namespace
