// The login's open-table list, table names in SQL and the database
// interface's own answers, without a server.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "model/table_definition.h"
#include "pg/connection_manager.h"
#include "pg/pg_sql_api.h"
#include "pg/qualified_names.h"
#include "runtime/errors.h"

namespace {

// Each definition is allocated with new and handed to the manager; the tests never delete one
// themselves.
CTableDefinition* NewTable(const char* schema, const char* name) {
    auto* table = new CTableDefinition();
    std::strcpy(table->schemaName, schema);
    std::strcpy(table->tableName, name);
    return table;
}

// AddTable gives one more than the highest number in use. Removing the top frees that number (t4
// gets 3). Removing one below keeps the top, so with 1 and 3 listed, t5 gets 4, not 2. An empty
// list restarts at 1.
TEST(PgOpenTables, NumbersAreReusedFromTheTopAndRestartWhenEmpty) {
    CConnectionManager manager;
    CTableDefinition* t1 = NewTable("public", "a");
    CTableDefinition* t2 = NewTable("public", "b");
    CTableDefinition* t3 = NewTable("public", "c");
    EXPECT_EQ(manager.AddTable(t1), 1);
    EXPECT_EQ(manager.AddTable(t2), 2);
    EXPECT_EQ(manager.AddTable(t3), 3);
    EXPECT_EQ(manager.m_TableCount, 3);

    // This lookup puts table 3 in the lookup cache, so the check after removal shows that
    // RemoveTable drops it there too.
    EXPECT_EQ(manager.FindTable(3), t3);
    EXPECT_TRUE(manager.RemoveTable(t3));
    EXPECT_EQ(manager.FindTable(3), nullptr);  // the lookup cache forgot it
    CTableDefinition* t4 = NewTable("public", "d");
    EXPECT_EQ(manager.AddTable(t4), 3);

    // Closing one below the top keeps the numbering going.
    EXPECT_TRUE(manager.RemoveTable(t2));
    CTableDefinition* t5 = NewTable("public", "e");
    EXPECT_EQ(manager.AddTable(t5), 4);

    for (CTableDefinition* table : {t1, t4, t5}) EXPECT_TRUE(manager.RemoveTable(table));
    // m_TableCount counts the tables still listed.
    EXPECT_EQ(manager.m_TableCount, 0);
    EXPECT_EQ(manager.AddTable(NewTable("public", "f")), 1);
}

TEST(PgOpenTables, LookupAnswersNoneForNumbersItDoesNotHold) {
    CConnectionManager manager;
    CTableDefinition* a = NewTable("public", "a");
    CTableDefinition* b = NewTable("public", "b");
    manager.AddTable(a);
    manager.AddTable(b);
    EXPECT_EQ(manager.FindTable(1), a);
    EXPECT_EQ(manager.FindTable(2), b);
    // Asking for 1 again right after 2 makes the cache give way to the earlier entry.
    EXPECT_EQ(manager.FindTable(1), a);
    // -1 and 0 lie below the numbers given out; 3 and 99 lie above them.
    for (int number : {-1, 0, 3, 99}) EXPECT_EQ(manager.FindTable(number), nullptr) << number;

    // With one table the lookup still matches numbers, not positions.
    CConnectionManager single;
    single.AddTable(NewTable("public", "only"));
    EXPECT_EQ(single.FindTable(2), nullptr);

    // A definition that is not listed is neither taken out nor deleted.
    CTableDefinition stranger;
    // Its number equals a's, yet it is refused and a stays findable.
    stranger.tableNumber = 1;
    EXPECT_FALSE(manager.RemoveTable(&stranger));
    EXPECT_EQ(manager.FindTable(1), a);
}

TEST(PgOpenTables, QualifiedNamesQuoteEveryIdentifier) {
    CConnectionManager manager;
    CTableDefinition* plain = NewTable("sales", "Orders");
    CTableDefinition* hostile = NewTable("s\"x", "t\"; drop table x; --");
    manager.AddTable(plain);
    manager.AddTable(hostile);
    // Each part is wrapped in double quotes with inner quotes doubled, so the quote, semicolon and
    // dashes all stay inside the identifiers.
    EXPECT_STREQ(plain->qualifiedName, "\"sales\".\"Orders\"");
    EXPECT_STREQ(hostile->qualifiedName, "\"s\"\"x\".\"t\"\"; drop table x; --\"");

    // At 7010000 QualifyTableName writes the table name alone, without the schema.
    manager.m_ServerVersionNumber = 7010000;  // a server without schemas
    manager.QualifyTableName(plain);
    EXPECT_STREQ(plain->qualifiedName, "\"Orders\"");
}

// Builds a table holding one named column with the given result index, marked loaded and with
// hasRecnum set from recnum. columns holds unique_ptrs, so the table is returned by move.
CTableDefinition LoadedTable(const char* name, bool recnum, const char* firstColumn, int32_t resultIndex) {
    CTableDefinition table;
    std::strcpy(table.schemaName, "public");
    std::strcpy(table.tableName, name);
    auto column = std::make_unique<CColumnDefinition>();
    std::strcpy(column->name, firstColumn);
    column->resultIndex = resultIndex;
    table.columns.push_back(std::move(column));
    table.options.hasRecnum = recnum ? 1 : 0;
    table.loaded = 1;
    return table;
}

// With hasRecnum the name is table + _DFSEQ, in the case of the column's spelling. Without it the
// column name joins in, as orders_id_dfseq. The result is schema-qualified, quoted, and also
// stored in table.sequenceName.
TEST(PgRecnumSequence, NamesFollowTableColumnAndCase) {
    struct Case {
        const char* table;
        bool recnum;
        const char* column;
        int32_t resultIndex;
        std::string expected;
    };
    // 70 bytes runs past the 58-byte cut the last case expects.
    const std::string seventy(70, 'q');
    const Case cases[] = {
        {"Orders", true, "RECNUM", 0, "\"public\".\"Orders_DFSEQ\""},
        {"orders", true, "recnum", 0, "\"public\".\"orders_dfseq\""},
        {"orders", false, "id", 0, "\"public\".\"orders_id_dfseq\""},
        // The RECNUM column's place in a select list (or as the catalogue
        // numbers it) does not change the name.
        {"orders", true, "recnum", 1, "\"public\".\"orders_dfseq\""},
        // 58 bytes and the suffix make 64: the server keeps 63 of them.
        {seventy.c_str(), true, "recnum", 0, "\"public\".\"" + std::string(58, 'q') + "_dfse\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        CTableDefinition table = LoadedTable(c.table, c.recnum, c.column, c.resultIndex);
        EXPECT_EQ(RecnumSequenceName(table), c.expected);
        EXPECT_EQ(table.sequenceName, c.expected);
    }
}

TEST(PgRecnumSequence, RefusesTablesWithoutStructure) {
    CTableDefinition table;
    std::strcpy(table.tableName, "t");
    try {
        // A table that is not loaded is refused with code 34.
        RecnumSequenceName(table);
        FAIL() << "no exception";
    } catch (const CDBMSException& error) {
        EXPECT_EQ(error.code, 34);
    }
    table.loaded = 1;
    // A loaded table with no columns is refused with code 35.
    try {
        RecnumSequenceName(table);
        FAIL() << "no exception";
    } catch (const CDBMSException& error) {
        EXPECT_EQ(error.code, 35);
    }
    // A multibyte character is never cut in half at the 58-byte limit.
    std::string name = std::string(57, 'a') + "\xC3\xA9" + "tail";
    CTableDefinition wide = LoadedTable(name.c_str(), true, "recnum", 0);
    EXPECT_EQ(RecnumSequenceName(wide), "\"public\".\"" + std::string(57, 'a') + "_dfseq\"");
}

TEST(PgSqlApiOffline, LockingFindsOnlyInTransactionsAndNeverOnViews) {
    CPgSqlApi api;
    CTableDefinition table;
    table.relationKind = 1;
    // Outside a transaction no find locks.
    EXPECT_FALSE(api.IsLockingFind(&table));
    api.SetTransactionDepth(1);
    EXPECT_TRUE(api.IsLockingFind(&table));
    table.noLock = 1;
    EXPECT_FALSE(api.IsLockingFind(&table));
    EXPECT_TRUE(api.IsTableNoLock(&table));
    table.noLock = 0;
    // relationKind 2 also makes IsTableNoLock true without noLock, and locking stays off even
    // inside a transaction.
    table.relationKind = 2;
    EXPECT_FALSE(api.IsLockingFind(&table));
    EXPECT_TRUE(api.IsTableNoLock(&table));
}

TEST(PgSqlApiOffline, OperationsWithoutALoginFailCleanly) {
    CPgSqlApi api;
    EXPECT_FALSE(api.IsConnected());
    EXPECT_FALSE(api.TableExists("public", "t"));
    // Without a login, failures set code 47 and this text; OpenTable returns -1 rather than a
    // table number.
    EXPECT_EQ(api.m_ErrorCode, 47);
    EXPECT_STREQ(api.m_ErrorText, "Not logged in.");
    EXPECT_EQ(api.OpenTable("public", "t"), -1);
    EXPECT_EQ(api.m_ErrorCode, 47);
    EXPECT_FALSE(api.IsKnownSchema("public"));
    EXPECT_FALSE(api.IsConnectionAlive(nullptr));

    // Clearing the error leaves the copy of the last one.
    EXPECT_FALSE(api.Logout(true));
    EXPECT_STREQ(api.m_ErrorText, "Not logged in.");
    // ClearError empties only the current error; m_LastErrorCode and m_LastErrorText keep the last
    // one.
    EXPECT_TRUE(api.ClearError());
    EXPECT_STREQ(api.m_ErrorText, "");
    EXPECT_EQ(api.m_LastErrorCode, 47);
    EXPECT_STREQ(api.m_LastErrorText, "Not logged in.");
}

TEST(PgSqlApiOffline, TableAccessorsAnswerNeutrallyOrPassTheDefinitionsError) {
    CPgSqlApi api;
    CTableDefinition table;  // not loaded
    // On a table that is not loaded the plain getters return -1, true, nullptr or false, while
    // GetColumnScale and FindFieldDefinitionByName throw CDBMSException.
    EXPECT_EQ(api.GetColumnResultIndex(&table, 0), -1);
    EXPECT_TRUE(api.GetColumnNullable(&table, 0));
    EXPECT_EQ(api.GetFieldName(&table, 0), nullptr);
    EXPECT_EQ(api.GetServerIndexName(&table, -1), nullptr);
    EXPECT_FALSE(api.IsColumnSelected(&table, 0));
    EXPECT_THROW(api.GetColumnScale(&table, 0), CDBMSException);
    EXPECT_THROW(api.FindFieldDefinitionByName(&table, "x"), CDBMSException);

    CTableDefinition loaded = LoadedTable("t", false, "Name", 0);
    auto field = std::make_unique<CFieldDefinition>();
    std::strcpy(field->fieldName, "CUSTOMER_NAME");
    // release() hands ownership of the field to the table.
    api.AddFieldDefinition(&loaded, field.release());
    // Field and column names match without regard to case.
    EXPECT_EQ(api.FindFieldDefinitionByName(&loaded, "customer_name"), 0);
    EXPECT_EQ(api.FindFieldDefinitionByName(&loaded, "other"), -1);
    EXPECT_EQ(api.FindColumnByName(&loaded, "NAME"), 0);
    api.SetTableSchemaName(&loaded, "sales");
    // BuildQualifiedTableName returns 1 and rebuilds the name with the schema just set.
    EXPECT_EQ(api.BuildQualifiedTableName(&loaded), 1);
    EXPECT_STREQ(api.GetQualifiedTableName(&loaded), "\"sales\".\"t\"");
}

}  // namespace
