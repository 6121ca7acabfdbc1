/*
 * Turns a numeric attribute id into a printable name for tracing. The ids are grouped into blocks
 * of consecutive numbers, and each block pairs a constant name table with the inclusive id range
 * it covers in kRanges. AttributeName walks those blocks in order, indexes the first one that
 * contains the id, and returns the stored string. Slots inside a block with no name return an
 * empty string, while ids outside every block are formatted as decimal text. The tables never
 * change, so the only state written at run time is a per-thread digit buffer.
 */
#include "commands/attribute_names.h"

#include <cstdio>

namespace {

// One block of consecutive ids: first and last are both inclusive, and names[i] is the name of id
// first + i. A block with first equal to last, such as the one for 1481, has a single entry and no
// leading blank slot.
struct NameRange {
    int32_t first;
    int32_t last;
    const char* const* names;  // last - first + 1 entries
};

// Index 0 is id 0 and holds an empty string, so AttributeName(0) returns an empty name rather than
// "0". Id 17 gives DF_DRIVER_NAME, and id 22, the last one, gives DRIVER_NAME without the DF_
// prefix.
constexpr const char* kNames0[] = {
    "", "DF_LOCK_DELAY", "DF_LOCK_TIMEOUT", "DF_OPEN_PATH", "DF_DATE_FORMAT", "DF_DATE_SEPARATOR",
    "DF_DECIMAL_SEPARATOR", "DF_THOUSANDS_SEPARATOR", "DF_ALL_FILES_TOUCHED", "DF_HIGH_DATA_INTEGRITY",
    "DF_TRAN_COUNT", "DF_TRANSACTION_ABORT", "DF_REREAD_REQUIRED", "DF_FILELIST_NAME",
    "DF_REPORT_UNSUPPORTED_ATTRIBUTES", "DF_STRICT_ATTRIBUTES", "DF_NUMBER_DRIVERS", "DF_DRIVER_NAME",
    "DF_DRIVER_NUMBER_SERVERS", "DF_DRIVER_SERVER_NAME", "DF_API_DISABLED", "DF_API_DISABLED_ERROR",
    "DRIVER_NAME",
};
// Covers ids 100 to 198 in 99 slots. Blank runs are real entries: id 157 lies inside the block and
// returns an empty string, whereas id 199 lies past it and falls through to the digits "199". Id
// 174 holds kvx_int_output_server_state, the same text as id 1410, so a name does not pin down a
// single id.
constexpr const char* kNames100[] = {
    "", "DF_FILE_STATUS", "DF_FILE_MODE", "DF_FILE_MAX_RECORDS", "DF_FILE_RECORDS_USED", "DF_FILE_TYPE",
    "DF_FILE_MULTIUSER", "DF_FILE_REUSE_DELETED", "DF_FILE_NUMBER", "DF_FILE_COMPRESSION",
    "DF_FILE_LAST_INDEX_NUMBER", "DF_FILE_NUMBER_FIELDS", "DF_FILE_LOGICAL_NAME", "DF_FILE_ROOT_NAME",
    "DF_FILE_CHANGED", "DF_FILE_ALIAS", "DF_FILE_TOUCHED", "DF_FILE_TRANSACTION", "DF_FILE_OPENED",
    "DF_FILE_DISPLAY_NAME", "DF_FILE_PHYSICAL_NAME", "DF_FILE_NEXT_OPENED", "DF_FILE_NEXT_USED",
    "DF_FILE_NEXT_EMPTY", "DF_FILE_RECORD_LENGTH", "DF_FILE_RESTRUCTURE", "DF_FILE_OPEN_MODE",
    "DF_FILE_INTEGRITY_CHECK", "DF_FILE_OWNER", "DF_FILE_IS_SYSTEM_FILE", "DF_FILE_LOCK_TYPE",
    "DF_FILE_COMMITTED", "DF_FILE_DRIVER", "DF_FILE_RECORD_LENGTH_USED", "DF_FILE_HANDLE_TYPE",
    "DF_FILE_RECORD_IDENTITY", "DF_FILE_LOGIN", "DF_FILE_RECORD_PRIVILEGE", "DF_FILE_PRIVILEGE",
    "DF_FILE_CREATION_SERIAL", "DF_FILE_REVISION", "DF_FILE_RELATED_COUNT", "DF_FILE_RELATED_FIELDS",
    "DF_FILE_SYSTEM_FILE", "DF_FILE_SYSTEM_FIELD", "DF_FILE_RECORD_REREAD", "DF_FILE_PRIMARY_KEY",
    "DF_FILE_INDEX_NAME", "DF_FILE_NUMBER_INVERSE_KEYS", "DF_FILE_INDEX_STATUS", "DF_FILE_SET_MODE",
    "DF_FILE_DATABASENAME", "DF_FILE_MAX_ROWS", "DF_FILE_TABLE_NAME", "DF_FILE_CHACHE_MODE",
    "DF_FILE_STORAGE_BASE", "DF_FILE_STATIC", "", "", "", "", "", "DF_FILE_RETRIEVE_RECNUM", "",
    "DF_FILE_STORAGE_PCTFREE", "", "DF_FILE_STORAGE_PCTUSED", "", "DF_FILE_STORAGE_INITIAL", "",
    "DF_FILE_STORAGE_NEXT", "", "DF_FILE_ALLOW_NULL", "", "kvx_int_output_server_state", "",
    "kvx_int_output_db_name_state", "", "kvx_int_output_schema_name_state", "", "", "", "", "",
    "DF_FILE_PRESERVE_RECNUM", "", "DF_FILE_FIELD_GAPS", "", "DF_FILE_IGNORE_NULL_VALUES", "",
    "DF_FILE_CHANGE_NON_UNIQUE_TO_UNIQUE", "", "DF_FILE_PAGE_SIZE", "", "DF_FILE_NATIVE_RECORD_LENGTH", "",
    "DF_FILE_OEM_TRANSLATION", "", "",
};
// Id 207 is index 7, DF_FIELD_NAME. Ids 213 and 214 are blank slots and come back as empty
// strings.
constexpr const char* kNames200[] = {
    "", "DF_FIELD_NUMBER", "DF_FIELD_TYPE", "DF_FIELD_LENGTH", "DF_FIELD_PRECISION", "DF_FIELD_RELATED_FILE",
    "DF_FIELD_RELATED_FIELD", "DF_FIELD_NAME", "DF_FIELD_INDEX", "DF_FIELD_OFFSET", "DF_FIELD_OLD_NUMBER",
    "DF_FIELD_OVERLAP", "DF_FIELD_NATIVE_LENGTH", "", "", "DF_FIELD_TEXT_SEGMENT_NAME",
    "DF_FIELD_TEXT_NUM_SEGMENTS", "", "DF_FIELD_TEXT_LENGTH_SEGMENT", "DF_FIELD_CASE_KEY_NAME",
    "DF_FIELD_TIME_ON", "", "", "", "DF_FIELD_NATIVE_TYPE", "", "DF_FIELD_NATIVE_OFFSET", "", "", "",
    "DF_FIELD_GENERATE_ALWAYS",
};
// Id 311 is index 11, DF_INDEX_UNIQUE. Indices 6 through 9 are blank, so ids 306 to 309 yield
// empty names.
constexpr const char* kNames300[] = {
    "", "DF_INDEX_NUMBER_SEGMENTS", "DF_INDEX_NUMBER_BUFFERS", "DF_INDEX_TYPE", "DF_INDEX_LEVELS",
    "DF_INDEX_KEY_LENGTH", "", "", "", "", "DF_INDEX_STORAGE_PCTFREE", "DF_INDEX_UNIQUE",
    "DF_INDEX_STORAGE_BASE", "DF_INDEX_STORAGE_INITIAL", "", "DF_INDEX_STORAGE_NEXT", "", "",
    "DF_INDEX_NATIVE_TYPE", "DF_INDEX_TABLESPACE_NAME",
};
// Covers ids 400 to 404, and id 403 gives DF_INDEX_SEGMENT_FIELD.
constexpr const char* kNames400[] = {
    "", "DF_INDEX_SEGMENT_DIRECTION", "DF_INDEX_SEGMENT_CASE", "DF_INDEX_SEGMENT_FIELD",
    "DF_INDEX_SEGMENT_FLAGS",
};
// Id 601 gives DF_FILE_TABLE_CHARACTER_FORMAT, and id 603 is a blank slot.
constexpr const char* kNames600[] = {
    "", "DF_FILE_TABLE_CHARACTER_FORMAT", "DF_FILE_MAX_ROWS_FETCHED", "", "DF_FILE_PRIMARY_INDEX_TRIGGER", "",
    "DF_FILE_TRANSLATE_OEM_TO_ANSI", "", "DF_FILE_REFIND_AFTER_SAVE", "DF_FILE_TABLE_NAME_DAC",
    "DF_FILE_GET_RID_AFTER_CREATE", "DF_FILE_SQL_FILTER", "DF_FILE_USE_DUMMY_ZERO_DATE", "",
    "DF_FILE_GENERATE_RECORD_ID_METHOD", "", "DF_FILE_DUMMY_UPDATE_COLUMN", "", "", "",
    "DF_FILE_FETCH_ALL_COLUMNS", "", "DF_FILE_DATABASE_ID", "", "DF_FILE_SQL_FILTER_ACTIVE", "",
    "DF_FILE_NUMBER_SQL_RELATIONS", "", "DF_FILE_USE_ROWCOUNT_IN_TRANSACTIONS", "", "", "", "", "", "", "",
    "DF_FILE_SQL_FILTER_EQ",
};
// Ids 700 and 701 are both blank, so the first named id in this block is 702,
// DF_FIELD_SEND_LONG_DATA.
constexpr const char* kNames700[] = {
    "", "", "DF_FIELD_SEND_LONG_DATA", "DF_FIELD_TIME", "DF_FIELD_IS_NULL", "", "", "",
    "DF_FIELD_HANDLE_AS_LOB", "", "", "DF_FIELD_NATIVE_TYPE_NAME", "DF_FIELD_NATIVE_TYPE(2)", "",
    "DF_FIELD_NO_OEM_ANSI_TRANSLATE",
};
// Id 1001 is index 1, DF_DATABASE_LOCK_STATE.
constexpr const char* kNames1000[] = {
    "", "DF_DATABASE_LOCK_STATE", "DF_DATABASE_ID", "DF_DATABASE_MYSQLTABLETYPE", "DF_DATABASE_NUMBER_TYPES",
    "DF_DATABASE_TYPE_NAME", "DF_DATABASE_TYPE_ID", "DF_DATABASE_TYPE_CREATE_PARAMS",
    "DF_DATABASE_TYPE_AUTOINC", "DF_DATABASE_DEFAULT_DEFAULT_ASCII", "DF_DATABASE_TYPE_UNSIGNED",
    "DF_DATABASE_DEFAULT_DEFAULT_NUMERIC", "DF_DATABASE_TYPE_MAXSIZE", "DF_DATABASE_DEFAULT_DEFAULT_DATE",
    "DF_DATABASE_DEFAULT_NULLABLE_ASCII", "DF_DATABASE_DEFAULT_DEFAULT_TEXT",
    "DF_DATABASE_DEFAULT_NULLABLE_NUMERIC", "DF_DATABASE_DEFAULT_DEFAULT_BINARY",
    "DF_DATABASE_DEFAULT_NULLABLE_DATE", "DF_DATABASE_DUMMY_ZERO_DATE_VALUE",
    "DF_DATABASE_DEFAULT_NULLABLE_TEXT", "DF_DATABASE_DUPREC_STATE", "DF_DATABASE_DEFAULT_NULLABLE_BINARY",
    "", "DF_DATABASE_MAX_ACTIVE_STATEMENTS", "", "DF_DATABASE_DRIVER_DECIMAL_SEPARATOR", "",
    "DF_DATABASE_DRIVER_THOUSANDS_SEPARATOR", "", "DF_DATABASE_DRIVER_DATE_FORMAT", "",
    "DF_DATABASE_DRIVER_DATE_SEPARATOR", "", "DF_DATABASE_IGNORE_UCASE_SUPPORT", "",
    "DF_DATABASE_INDEX_CREATE", "", "DF_DATABASE_INDEX_DROP", "", "DF_DATABASE_INDEX_ASC", "",
    "DF_DATABASE_INDEX_DESC", "", "DF_DATABASE_COLUMN_CREATE_DEFAULTCLAUSE", "",
    "DF_DATABASE_DUPREC_ERRORNUMBER", "", "DF_DATABASE_USE_IDENTITY_TYPE", "",
    "DF_DATABASE_NUMBER_NATIVE_LOCKERRORS", "", "DF_DATABASE_NATIVE_LOCKERROR", "",
    "DF_DATABASE_DEFAULT_MAX_ROWS", "", "DF_DATABASE_IGNORE_WARNINGS", "", "DF_DATABASE_USE_DF_LOCKERROR", "",
    "DF_DATABASE_FIND_CACHE_TIMEOUT", "", "DF_DATABASE_JIT_TRESHOLD", "",
    "DF_DATABASE_TRUNCATE_BINARY_ZEROES", "DF_DATABASE_DEFAULT_DEFAULT_DATETIME",
    "DF_DATABASE_DEFAULT_NULLABLE_DATETIME",
};
// Id 1101 is index 1, DF_DRIVER_DEFAULT_DEFAULT_ASCII.
constexpr const char* kNames1100[] = {
    "", "DF_DRIVER_DEFAULT_DEFAULT_ASCII", "DF_DRIVER_DEFAULT_NULLABLE_ASCII",
    "DF_DRIVER_DEFAULT_DEFAULT_NUMERIC", "DF_DRIVER_DEFAULT_NULLABLE_NUMERIC",
    "DF_DRIVER_DEFAULT_DEFAULT_DATE", "DF_DRIVER_DEFAULT_NULLABLE_DATE", "DF_DRIVER_DEFAULT_DEFAULT_TEXT",
    "DF_DRIVER_DEFAULT_NULLABLE_TEXT", "DF_DRIVER_DEFAULT_DEFAULT_BINARY",
    "DF_DRIVER_DEFAULT_NULLABLE_BINARY", "DF_DRIVER_DUMMY_ZERO_DATE_VALUE", "DF_DRIVER_MAX_ACTIVE_STATEMENTS",
    "DF_DRIVER_CACHE_PATH", "DF_DRIVER_DRIVER_DECIMAL_SEPARATOR", "DF_DRIVER_DEFAULT_TABLE_CHARACTER_FORMAT",
    "DF_DRIVER_DRIVER_THOUSANDS_SEPARATOR", "DF_DRIVER_APPLICATION_CHARACTER_FORMAT",
    "DF_DRIVER_DRIVER_DATE_FORMAT", "DF_DRIVER_LAST_ERROR_TEXT", "DF_DRIVER_DRIVER_DATE_SEPARATOR",
    "DF_DRIVER_CONNECTION_ID", "DF_DRIVER_IGNORE_UCASE_SUPPORT", "DF_DRIVER_CONNECTION_ID_STRING",
    "DF_DRIVER_IGNORE_WARNINGS", "", "DF_DRIVER_USE_DF_LOCKERROR", "", "DF_DRIVER_FIND_CACHE_TIMEOUT", "",
    "DF_DRIVER_JIT_TRESHOLD", "", "DF_DRIVER_TRUNCATE_BINARY_ZEROES", "", "DF_DRIVER_ERROR_DEBUG_MODE", "",
    "DF_DRIVER_USE_CACHE", "", "DF_DRIVER_REPORT_CACHE_ERRORS", "", "DF_DRIVER_USE_CACHE_EXPIRATION", "",
    "DF_DRIVER_DEFAULT_USE_DUMMY_ZERO_DATE", "", "DF_DRIVER_DEFAULT_RECORD_IDENTITY_HIDING", "",
    "DF_DRIVER_REPORT_ACTIVE_COLUMN_ERRORS", "", "DF_DRIVER_SILENT_LOGIN", "",
    "DF_DRIVER_DEFAULT_MAP_TO_RECNUM", "", "DF_DRIVER_CONNECTION_ID_OPTIONS", "",
    "DF_DRIVER_NUMBER_CONNECTION_IDS", "DF_DRIVER_DEFAULT_DEFAULT_DATETIME",
    "DF_DRIVER_DEFAULT_NULLABLE_DATETIME", "", "DF_DRIVER_MATCH_CLIENT_SERVER_VERSION", "",
    "DF_DRIVER_SQLSERVER_CLIENT_VERSION",
};
// Id 1202 falls on a blank slot and returns an empty string, not "1202".
constexpr const char* kNames1200[] = {
    "", "DF_DRIVER_CONFORMANCE", "", "kvx_default_index_tablespace", "kvx_default_letter_casing",
    "kvx_default_tablespace", "kvx_driver_major_version", "kvx_driver_version", "kvx_driver_minor_version",
    "kvx_esql_server", "", "", "kvx_lazy_open_state", "kvx_esql_last_error", "", "", "", "", "", "", "", "",
    "kvx_restructure_warning_state", "kvx_schema_name", "kvx_server_hint_optimization_state",
    "kvx_server_name", "kvx_record_count_state", "", "kvx_scripting_mode", "", "kvx_server_tcpip_port", "",
    "kvx_type_force_nulls", "", "kvx_type_override_nulls",
};
// Covers ids 1260 to 1266. Id 1265 is blank, and id 1266 gives kvx_mssql_server_list_count.
constexpr const char* kNames1260[] = {
    "", "kvx_mssql_mirror_server", "kvx_mssql_auto_numeric_type_remapping_state",
    "kvx_mssql_server_list_item_at", "kvx_mssql_contained_db_mode", "", "kvx_mssql_server_list_count",
};
// Id 1272, the only named entry, gives kvx_ora_auth_mode, while 1270 and 1271 are blank.
constexpr const char* kNames1270[] = {
    "", "", "kvx_ora_auth_mode",
};
// Id 1283 is index 3, kvx_pg_tools_namespace, and id 1282 is blank.
constexpr const char* kNames1280[] = {
    "", "kvx_pg_namespace", "", "kvx_pg_tools_namespace",
};
// Id 1301 is index 1, kvx_connection_user.
constexpr const char* kNames1300[] = {
    "", "kvx_connection_user", "kvx_cursor_current_count", "kvx_connection_user_password",
    "kvx_esql_max_column_size", "kvx_db_name", "kvx_isolation_level", "kvx_esql_db_name", "",
    "kvx_last_error", "kvx_lob_chunk_size", "kvx_server_encoding", "kvx_max_cursors",
    "kvx_server_version_string", "kvx_server_case_insensitive_support", "", "kvx_server_connect_state", "",
    "kvx_server_descending_support", "", "kvx_server_major_version", "", "kvx_server_minor_version",
};
// Indices 6, 8 and 10 repeat names found at ids 176, 178 and 174 in kNames100. As a result, ids
// 1406, 1408 and 1410 print the same text as those ids.
constexpr const char* kNames1400[] = {
    "", "DF_FILE_RECNUM_TABLE", "DF_FILE_PRIMARY_INDEX", "kvx_table_hint_optimization_state", "",
    "kvx_table_constraint", "kvx_int_output_db_name_state", "kvx_table_db_name",
    "kvx_int_output_schema_name_state", "kvx_table_recnum_column_name", "kvx_int_output_server_state",
    "kvx_table_server_name", "kvx_internal_table_icf_state", "kvx_table_sql_name", "kvx_table_column_count",
    "kvx_table_tablespace", "kvx_table_constraint_state", "", "kvx_table_current_lock_state", "",
    "kvx_table_sql_relation_count", "", "kvx_table_fetch_mode", "", "kvx_table_letter_casing", "",
    "kvx_table_max_query_rows", "", "kvx_table_override_state", "", "kvx_table_recnum_state", "",
    "kvx_table_row_cache", "", "kvx_table_static_mode", "", "kvx_table_inverse_key_count", "",
    "kvx_int_output_index_name_state",
};
constexpr const char* kNames1481[] = {
    "kvx_pg_table_namespace",
};
// Id 1501 is index 1, kvx_column_default_sql_value.
constexpr const char* kNames1500[] = {
    "", "kvx_column_default_sql_value", "kvx_column_allow_null_state", "kvx_column_default_sql_value_legacy",
    "kvx_column_identity_state", "kvx_column_sql_name", "kvx_column_autonumber_state",
    "kvx_column_override_value", "kvx_column_treated_as_lob", "kvx_internal_column_inverse_key_name",
    "kvx_internal_column_inverse_key_type", "kvx_internal_table_sql_relation_name",
    "kvx_internal_column_overlap_end", "", "kvx_internal_column_overlap_offset_end", "",
    "kvx_internal_column_overlap_offset_start", "", "kvx_internal_column_overlap_start", "",
    "kvx_internal_column_partial_overlap_state", "", "kvx_internal_table_sql_relation_delete_ref_action", "",
    "kvx_internal_table_sql_relation_status",
};
// Id 1601 gives kvx_index_sql_name, and the last id, 1604, gives kvx_table_primary_key.
constexpr const char* kNames1600[] = {
    "", "kvx_index_sql_name", "kvx_index_sql_exists", "kvx_index_tablespace", "kvx_table_primary_key",
};
// Single-entry block for id 1670 alone, so the name sits at index 0.
constexpr const char* kNames1670[] = {
    "kvx_ora_index_sql_status",
};
// Blocks appear in ascending order and do not overlap. Ids in the gaps, such as 23 to 99 or 231 to
// 299, match no block. Each entry's last must equal first plus the table's entry count minus one,
// or names[id - first] would index past the array.
constexpr NameRange kRanges[] = {
    {0, 22, kNames0},
    {100, 198, kNames100},
    {200, 230, kNames200},
    {300, 319, kNames300},
    {400, 404, kNames400},
    {600, 636, kNames600},
    {700, 714, kNames700},
    {1000, 1066, kNames1000},
    {1100, 1160, kNames1100},
    {1200, 1234, kNames1200},
    {1260, 1266, kNames1260},
    {1270, 1272, kNames1270},
    {1280, 1283, kNames1280},
    {1300, 1322, kNames1300},
    {1400, 1438, kNames1400},
    {1481, 1481, kNames1481},
    {1500, 1524, kNames1500},
    {1600, 1604, kNames1600},
    {1670, 1670, kNames1670},
};

}  // namespace

// Scans kRanges linearly and returns names[id - first] from the first block whose inclusive range
// holds id. Id 1283 matches {1280, 1283} at index 3 and gives kvx_pg_tools_namespace. Id 250
// matches no block and yields "250", and a negative id such as -5 also misses every block and
// yields "-5". Names from the tables are string literals with static lifetime.
const char* AttributeName(int32_t id) {
    for (const NameRange& range : kRanges)
        if (id >= range.first && id <= range.last) return range.names[id - range.first];
    // Per thread, so that two threads tracing unknown ids keep their own digits.
    thread_local char digits[16];
    // Sixteen bytes hold any int32 in decimal. The longest, -2147483648, is eleven characters plus
    // the terminator, so the output is never truncated.
    std::snprintf(digits, sizeof digits, "%d", static_cast<int>(id));
    // The buffer is reused, so the next unknown id looked up on the same thread overwrites this
    // text. A caller holding two such results from one thread sees the later digits through both
    // pointers.
    return digits;
}
