// The trace names of the attribute number space.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commands/attribute_names.h"

namespace {

// Each case pairs an id with the text AttributeName gives: a name, an empty name for an entry
// without one, or the id's own digits where no entry exists, negative ids and INT32_MIN included.
TEST(AttributeName, NamedRangesGapsAndDigits) {
    const struct {
        int32_t id;
        const char* name;
    } cases[] = {
        {0, ""},  // the first runtime entry has no name
        {4, "DF_DATE_FORMAT"}, {22, "DRIVER_NAME"}, {23, "23"},
        {101, "DF_FILE_STATUS"}, {135, "DF_FILE_RECORD_IDENTITY"}, {157, ""}, {196, "DF_FILE_OEM_TRANSLATION"},
        {199, "199"}, {203, "DF_FIELD_LENGTH"}, {230, "DF_FIELD_GENERATE_ALWAYS"}, {231, "231"},
        {319, "DF_INDEX_TABLESPACE_NAME"}, {320, "320"}, {403, "DF_INDEX_SEGMENT_FIELD"}, {405, "405"},
        {601, "DF_FILE_TABLE_CHARACTER_FORMAT"}, {701, ""}, {704, "DF_FIELD_IS_NULL"},
        {712, "DF_FIELD_NATIVE_TYPE(2)"}, {716, "716"}, {801, "801"},
        {1001, "DF_DATABASE_LOCK_STATE"}, {1066, "DF_DATABASE_DEFAULT_NULLABLE_DATETIME"}, {1085, "1085"},
        {1119, "DF_DRIVER_LAST_ERROR_TEXT"}, {1160, "DF_DRIVER_SQLSERVER_CLIENT_VERSION"},
        {1201, "DF_DRIVER_CONFORMANCE"}, {1283, "kvx_pg_tools_namespace"}, {1303, "kvx_connection_user_password"},
        {1382, "1382"}, {1404, ""}, {1405, "kvx_table_constraint"}, {1438, "kvx_int_output_index_name_state"},
        {1481, "kvx_pg_table_namespace"}, {1524, "kvx_internal_table_sql_relation_status"},
        {1604, "kvx_table_primary_key"}, {1670, "kvx_ora_index_sql_status"}, {1671, "1671"},
        {-5, "-5"}, {INT32_MIN, "-2147483648"},
    };
    // The result is copied into a std::string at once, since the digits live in a buffer that the
    // next call overwrites.
    for (const auto& c : cases) EXPECT_EQ(std::string(AttributeName(c.id)), c.name) << c.id;
}

TEST(AttributeName, DigitsAreKeptPerThread) {
    // mine keeps the pointer, not a copy, so it shows whatever later happens to this thread's
    // buffer.
    const char* mine = AttributeName(9999);
    std::string theirs;
    // The other thread writes its digits while mine still points at this thread's buffer; join
    // makes its result readable before the checks.
    std::thread other([&] { theirs = AttributeName(8888); });
    other.join();
    EXPECT_STREQ(mine, "9999");  // the other thread's id did not overwrite it
    EXPECT_EQ(theirs, "8888");
    // The result is dropped: the call serves only to rewrite this thread's buffer, which mine then
    // reads as "7777".
    AttributeName(7777);
    EXPECT_STREQ(mine, "7777");  // the thread's own next unnamed id does
}

}  // namespace
