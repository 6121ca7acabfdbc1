// The cursor pools of a login with cursors that have no server behind them:
// eviction, recycling, shrinking, the current result set, the numbered
// result sets, parameter binding and the loading of a row from a result.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "model/df_index.h"
#include "model/error_record.h"
#include "model/table_definition.h"
#include "pg/cursor_pool.h"
#include "pg/pg_cursor.h"
#include "pg/pg_sql_api.h"
#include "model/type_mapping.h"
#include "runtime/errors.h"
#include "runtime/trace.h"

namespace {

// The defaults describe a find-equal cursor on table 1, index 0, with one parameter and one row,
// no lock, database 0, and neither a constraint nor a statement name. Each test changes only the
// field it is about.
struct KeyParts {
    int32_t table = 1;
    int32_t kind = kCursorFindEQ;
    int32_t index = 0;
    int32_t parameters = 1;
    int32_t rows = 1;
    bool lock = false;
    int32_t database = 0;
    const char* constraint = nullptr;
    const char* name = nullptr;
};

// The lock flag is stored as 1 or 0. A null constraint or name is passed on to the setters
// unchanged, which gives a key without that part.
CCursorKey MakeKey(const KeyParts& parts) {
    CCursorKey key;
    key.tableNumber = static_cast<uint32_t>(parts.table);
    key.kind = parts.kind;
    key.index = static_cast<uint32_t>(parts.index);
    key.parameterCount = parts.parameters;
    key.rowLimit = static_cast<uint32_t>(parts.rows);
    key.forUpdate = parts.lock ? 1 : 0;
    key.database = parts.database;
    key.SetConstraint(parts.constraint);
    key.SetStatementName(parts.name);
    return key;
}

// A keyed cursor without a connection.
std::shared_ptr<CPgCursor> Fake(const KeyParts& parts) {
    // A shared pointer lets the pool share ownership, and lets tests keep weak pointers that show
    // when the pool has deleted a cursor.
    auto cursor = std::make_shared<CPgCursor>();
    cursor->SetKey(MakeKey(parts));
    return cursor;
}

std::shared_ptr<CPgCursor> FakeOfTable(int32_t table) {
    KeyParts parts;
    parts.table = table;
    return Fake(parts);
}

// Index 0 is the oldest cursor and the last index the newest, so the vector lists them from oldest
// to newest.
std::vector<CPgCursor*> Order(const CCursorPool& pool) {
    std::vector<CPgCursor*> order;
    for (int32_t i = 0; i < pool.Size(); ++i) order.push_back(pool.At(i));
    return order;
}

// Fills the login's find pool with cursors of tables 1..n, oldest first.
std::vector<CPgCursor*> Fill(CPgSqlApi& api, int32_t n) {
    // Table numbers 1 to n mark each cursor's age. The raw pointers returned stay valid only while
    // the pool still holds those cursors.
    std::vector<CPgCursor*> added;
    for (int32_t table = 1; table <= n; ++table) {
        auto cursor = FakeOfTable(table);
        added.push_back(cursor.get());
        api.CursorPool().AddCursor(cursor);
    }
    return added;
}

// Every traced text, stamped or not, goes into the vector, so tests can compare the trace line by
// line. The sink always reports itself open.
class MemorySink final : public CTraceSink {
public:
    explicit MemorySink(std::vector<std::string>* lines) : lines_(lines) {}
    bool IsOpen() override { return true; }
    void Write(const char* text, bool) override { lines_->push_back(text); }
    void WriteStamped(const char* text, bool) override { lines_->push_back(text); }
    void Flush() override {}

private:
    std::vector<std::string>* lines_;
};

TEST(CursorPool, FullPoolEvictsAndClosesTheOldest) {
    // A new pool holds up to 150 cursors.
    CCursorPool pool;
    ASSERT_EQ(pool.Capacity(), 150);
    ASSERT_TRUE(pool.SetCapacity(3));
    std::vector<std::weak_ptr<CPgCursor>> made;
    std::vector<CPgCursor*> raw;
    // The fourth add overflows a capacity of 3, so the table-1 cursor is removed; the weak pointer
    // shows the pool also deleted it.
    for (int32_t table = 1; table <= 4; ++table) {
        auto cursor = FakeOfTable(table);
        made.push_back(cursor);
        raw.push_back(cursor.get());
        pool.AddCursor(std::move(cursor));
    }
    EXPECT_TRUE(made[0].expired()) << "the pool owned and deleted the oldest";
    EXPECT_EQ(Order(pool), (std::vector<CPgCursor*>{raw[1], raw[2], raw[3]}));

    // Shrinking deletes from the oldest end; a capacity below 1 is refused.
    EXPECT_FALSE(pool.SetCapacity(0));
    EXPECT_EQ(pool.Capacity(), 3);
    // Shrinking from three to one deletes the two oldest, tables 2 and 3.
    EXPECT_TRUE(pool.SetCapacity(1));
    EXPECT_EQ(Order(pool), (std::vector<CPgCursor*>{raw[3]}));
    EXPECT_TRUE(made[1].expired() && made[2].expired());
}

TEST(CursorPool, CapacityOneTracesTheDeletionBeforeTheCreation) {
    std::vector<std::string> lines;
    CTracer tracer;
    tracer.m_On = true;
    tracer.m_MainSink = new MemorySink(&lines);
    CTracer* trace = &tracer;
    // The pool receives the address of the tracer pointer rather than the tracer itself.
    CCursorPool pool(nullptr, &trace);
    pool.SetCapacity(1);
    KeyParts first;
    first.table = 7;
    first.kind = 4;
    first.index = 2;
    // The first key has no statement name, so its trace lines show file, cursor kind and index.
    // The second has a name, and its line shows the name in place of those three.
    pool.AddCursor(Fake(first));
    KeyParts second;
    second.name = "abcde123";
    second.database = 1;
    pool.AddCursor(Fake(second));
    // With capacity 1, the second add first traces the deletion of the table-7 cursor and then the
    // creation of the named one. Both creation lines report one cursor in the pool.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "CursorCreated ID = File : 7, Cursor : 4 - Index : 2 - Database : 0 - NumCursors : 1");
    EXPECT_EQ(lines[1], "CursorDeleted ID = File : 7, Cursor : 4, Index : 2, Database : 0");
    EXPECT_EQ(lines.back(), "CursorCreated ID = abcde123 - Database : 1 - NumCursors : 1");
    // The pool is emptied while the tracer is still switched on.
    pool.Clear();
    tracer.m_On = false;
}

TEST(CursorPool, HitFarBehindMovesToTheNewestEnd) {
    struct Case {
        int32_t newer;
        bool moves;
    };
    // A hit moves to the newest end only when more than 10 cursors are newer than it. Traced with
    // 11 newer: the order 1, 99, 100..110 becomes 1, 100..110, 99, so position 1 now holds the
    // cursor that was at position 2.
    for (Case c : {Case{0, false}, Case{10, false}, Case{11, true}}) {
        SCOPED_TRACE(c.newer);
        CCursorPool pool;
        auto target = FakeOfTable(99);
        CPgCursor* hit = target.get();
        pool.AddCursor(FakeOfTable(1));
        pool.AddCursor(target);
        for (int32_t i = 0; i < c.newer; ++i) pool.AddCursor(FakeOfTable(100 + i));
        std::vector<CPgCursor*> before = Order(pool);
        // The arguments are database, table, kind, index, parameter count, row count, lock flag
        // and constraint, in the order the next test varies them one at a time.
        EXPECT_EQ(pool.FindCursor(0, 99, kCursorFindEQ, 0, 1, 1, false, nullptr), hit);
        std::vector<CPgCursor*> after = Order(pool);
        if (c.moves) {
            EXPECT_EQ(after.back(), hit);
            EXPECT_EQ(after[1], before[2]);
        } else {
            EXPECT_EQ(after, before);
        }
    }
}

TEST(CursorPool, KeyComparesEveryPartAndTheConstraintText) {
    CCursorPool pool;
    KeyParts plain;
    KeyParts filtered;
    filtered.constraint = "x = 1";
    auto withText = Fake(filtered);
    auto without = Fake(plain);
    pool.AddCursor(withText);
    pool.AddCursor(without);
    // A null constraint matches only the cursor that has none. A text constraint matches by
    // content, so "x = 2" finds nothing.
    EXPECT_EQ(pool.FindCursor(0, 1, kCursorFindEQ, 0, 1, 1, false, nullptr), without.get());
    EXPECT_EQ(pool.FindCursor(0, 1, kCursorFindEQ, 0, 1, 1, false, "x = 1"), withText.get());
    EXPECT_EQ(pool.FindCursor(0, 1, kCursorFindEQ, 0, 1, 1, false, "x = 2"), nullptr);
    // Each number and the flag count.
    EXPECT_EQ(pool.FindCursor(1, 1, kCursorFindEQ, 0, 1, 1, false, nullptr), nullptr);
    EXPECT_EQ(pool.FindCursor(0, 2, kCursorFindEQ, 0, 1, 1, false, nullptr), nullptr);
    EXPECT_EQ(pool.FindCursor(0, 1, kCursorFindGT, 0, 1, 1, false, nullptr), nullptr);
    EXPECT_EQ(pool.FindCursor(0, 1, kCursorFindEQ, 1, 1, 1, false, nullptr), nullptr);
    EXPECT_EQ(pool.FindCursor(0, 1, kCursorFindEQ, 0, 2, 1, false, nullptr), nullptr);
    EXPECT_EQ(pool.FindCursor(0, 1, kCursorFindEQ, 0, 1, 5, false, nullptr), nullptr);
    EXPECT_EQ(pool.FindCursor(0, 1, kCursorFindEQ, 0, 1, 1, true, nullptr), nullptr);
}

TEST(CursorPool, RecyclesOnlyFromAFullPoolAndOnlyForItsDatabase) {
    CCursorPool pool;
    pool.SetCapacity(3);
    KeyParts other;
    other.database = 1;
    other.name = "named1";
    auto foreign = Fake(other);
    std::weak_ptr<CPgCursor> foreignWeak = foreign;
    pool.AddCursor(foreign);
    // Dropping the test's own reference leaves the pool as the only owner, so the weak pointer can
    // show the deletion.
    foreign.reset();
    pool.AddCursor(FakeOfTable(2));
    // Recycling is refused while the pool has room, and nothing is removed.
    EXPECT_EQ(pool.RecycleCursor(0), nullptr) << "not full";
    EXPECT_EQ(pool.Size(), 2);

    auto newest = FakeOfTable(3);
    pool.AddCursor(newest);
    // The oldest belongs to database 1: deleted, nothing handed out.
    EXPECT_EQ(pool.RecycleCursor(0), nullptr);
    EXPECT_TRUE(foreignWeak.expired());
    EXPECT_EQ(pool.Size(), 2);

    // The pool is full again with tables 2, 3 and 4. The oldest, table 2, belongs to database 0
    // and is the one reused.
    pool.AddCursor(FakeOfTable(4));
    CPgCursor* oldest = pool.At(0);
    CPgCursor* reused = pool.RecycleCursor(0);
    ASSERT_EQ(reused, oldest);
    EXPECT_EQ(pool.Size(), 3);
    EXPECT_EQ(pool.At(2), reused) << "reused at the newest end";
    // The reused cursor comes back with a blank key: kind 0, table and database set to -1, no
    // statement name, and rows pointing back to its own list.
    EXPECT_EQ(reused->Key().kind, 0);
    EXPECT_EQ(reused->Key().tableNumber, static_cast<uint32_t>(-1));
    EXPECT_EQ(reused->Key().database, -1);
    EXPECT_FALSE(reused->Key().HasStatementName());
    EXPECT_EQ(reused->m_RowList, &reused->m_OwnRows);
}

TEST(CursorPoolLogin, CurrentResultSetNeverOutlivesItsCursor) {
    struct Case {
        const char* name;
        std::function<void(CPgSqlApi&)> drop;  // drops the oldest cursor
    };
    // Each case removes the oldest cursor, table 1, by a different path. Recycling qualifies
    // because the pool is full with 3 cursors.
    const Case cases[] = {
        {"shrink", [](CPgSqlApi& api) { api.SetMaxCursors(2); }},
        {"evict", [](CPgSqlApi& api) { api.CursorPool().AddCursor(FakeOfTable(50)); }},
        {"recycle",
         [](CPgSqlApi& api) {
             bool recycled = false;
             EXPECT_NE(api.NewCursor(&recycled, 0), nullptr);
             EXPECT_TRUE(recycled);
         }},
        {"release the table's cursors", [](CPgSqlApi& api) { api.ReleaseFileCursors(1); }},
        {"clear", [](CPgSqlApi& api) { api.ClearCursors(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPgSqlApi api;
        api.SetMaxCursors(3);
        std::vector<CPgCursor*> cursors = Fill(api, 3);
        // The cursor made current is the oldest, the one every case removes.
        api.SetCurrentResultSet(cursors[0]);
        c.drop(api);
        // Under the sanitizers a dangling pointer fails here as well.
        if (api.GetCurrentResultSet()) ADD_FAILURE() << "still current: table " << api.GetCurrentResultSet()->Key().tableNumber;
    }

    // Other cursors stay current.
    CPgSqlApi api;
    api.SetMaxCursors(3);
    std::vector<CPgCursor*> cursors = Fill(api, 3);
    api.SetCurrentResultSet(cursors[2]);
    // Shrinking to one keeps only the newest cursor, table 3, and releasing table 1 then finds
    // nothing. The current result set therefore survives both calls.
    api.SetMaxCursors(1);
    api.ReleaseFileCursors(1);
    EXPECT_EQ(api.GetCurrentResultSet(), cursors[2]);
}

TEST(CursorPoolLogin, NewCursorIsHeldUntilItsMakerAddsIt) {
    CPgSqlApi api;
    bool recycled = true;
    // While the pool has room, a new cursor is made rather than recycled, and it is not in the
    // pool until it is added.
    CPgCursor* first = api.NewCursor(&recycled, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(recycled);
    EXPECT_EQ(api.CursorPool().Size(), 0);
    api.SetCurrentResultSet(first);
    // A second new cursor replaces one that was never added.
    CPgCursor* second = api.NewCursor(&recycled, 0);
    // The first cursor was never added and has been replaced, so it stops being the current result
    // set.
    EXPECT_EQ(api.GetCurrentResultSet(), nullptr);
    EXPECT_TRUE(api.CursorPool().AddHeldCursor(second));
    EXPECT_FALSE(api.CursorPool().AddHeldCursor(second)) << "added once";
    EXPECT_EQ(api.CursorPool().Size(), 1);
    EXPECT_EQ(api.CursorPool().At(0), second);
}

TEST(CursorLiveness, TableSeesItsCursorGoneAfterAResetOrItsDeletion) {
    CPgSqlApi api;
    CTableDefinition table;
    auto owned = FakeOfTable(1);
    CPgCursor* cursor = owned.get();
    api.CursorPool().AddCursor(std::move(owned));

    // Linking stores a weak reference on the table. After Reset that reference has expired, even
    // though the pool still holds the cursor.
    api.LinkTableToCursor(&table, cursor);
    EXPECT_EQ(table.currentResultSet.lock().get(), cursor);
    cursor->Reset(false);
    EXPECT_TRUE(table.currentResultSet.expired()) << "a reset ends the table's row";

    api.LinkTableToCursor(&table, cursor);
    std::shared_ptr<CPgCursor> held = table.currentResultSet.lock();
    // Clearing the pool closes the cursor, dropping its connection and leaving its key intact. The
    // locked reference keeps it alive, and both weak references expire only once that reference is
    // released.
    api.ClearCursors();
    // Whoever holds the locked reference keeps the closed cursor.
    EXPECT_EQ(held->Key().tableNumber, 1u);
    EXPECT_EQ(held->m_Connection, nullptr);
    std::weak_ptr<CPgCursor> owner = held->weak_from_this();
    held.reset();
    EXPECT_TRUE(table.currentResultSet.expired());
    EXPECT_TRUE(owner.expired()) << "deleted once the last holder let go";

    // Linking to null leaves the table with no live cursor.
    api.LinkTableToCursor(&table, nullptr);
    EXPECT_TRUE(table.currentResultSet.expired());
}

TEST(ResultSets, NumbersAreHandedOutAgainAfterAFree) {
    CPgSqlApi api;
    // Allocating returns the lowest free number and makes that result set current. Its cursor is a
    // result-set kind limited to one row.
    EXPECT_EQ(api.AllocResultSet(), 0);
    CPgCursor* zero = api.GetCurrentResultSet();
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(zero->Key().kind, kCursorResultSet);
    EXPECT_EQ(zero->Key().rowLimit, 1u);
    EXPECT_EQ(api.AllocResultSet(), 1);
    EXPECT_TRUE(api.FreeResultSet(0));
    EXPECT_FALSE(api.FreeResultSet(0)) << "not in use";
    EXPECT_FALSE(api.FreeResultSet(7));
    // After freeing 0, the next allocation reuses number 0 and returns the very same cursor
    // object.
    EXPECT_EQ(api.AllocResultSet(), 0);
    EXPECT_EQ(api.GetCurrentResultSet(), zero);

    EXPECT_TRUE(api.SelectResultSet(1));
    // An unknown number is refused and also clears the current result set. A negative number is
    // refused too.
    EXPECT_FALSE(api.SelectResultSet(2));
    EXPECT_EQ(api.GetCurrentResultSet(), nullptr);
    EXPECT_FALSE(api.SelectResultSet(-1));
}

TEST(ResultSets, ShrinkingRenumbersAndAFullPoolRefuses) {
    CPgSqlApi api;
    EXPECT_EQ(api.GetMaxResultSets(), 150);
    std::vector<CPgCursor*> sets;
    for (int32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(api.AllocResultSet(), i);
        sets.push_back(api.GetCurrentResultSet());
    }
    // A maximum of 0 is refused. Shrinking to 2 keeps the two newest result sets, 3 and 4,
    // renumbered as 0 and 1, and deletes the current one.
    EXPECT_FALSE(api.SetMaxStatements(0));
    ASSERT_TRUE(api.SelectResultSet(0));
    EXPECT_TRUE(api.SetMaxStatements(2));
    EXPECT_EQ(api.GetCurrentResultSet(), nullptr) << "result set 0 was deleted";
    ASSERT_TRUE(api.SelectResultSet(0));
    EXPECT_EQ(api.GetCurrentResultSet(), sets[3]);
    ASSERT_TRUE(api.SelectResultSet(1));
    EXPECT_EQ(api.GetCurrentResultSet(), sets[4]);

    // With the limit reached, allocation returns -1 and clears the current result set. Freeing
    // number 1 makes 1 the next number handed out.
    EXPECT_EQ(api.AllocResultSet(), -1);
    EXPECT_EQ(api.GetCurrentResultSet(), nullptr);
    EXPECT_TRUE(api.FreeResultSet(1));
    EXPECT_EQ(api.AllocResultSet(), 1);
}

// In the file case, table 1's find, insert and locking cursors are reset, while its result set and
// statement cursors are spared. An index of -1 in CloseFileCursors selects every index of the
// kind.
TEST(PoolResets, EachResetTakesOnlyItsCursors) {
    struct Case {
        const char* name;
        std::function<void(CPgSqlApi&)> reset;
        std::vector<int> expected;  // positions of the cursors reset
    };
    // 0: table 1 EQ index 0; 1: table 1 insert; 2: table 1 result set;
    // 3: table 1 statement; 4: table 2 EQ; 5: table 1 EQ index 2 locking.
    const Case cases[] = {
        {"file", [](CPgSqlApi& api) { api.ResetFileCursors(1, false); }, {0, 1, 5}},
        {"locking", [](CPgSqlApi& api) { api.CursorPool().ResetLockingCursors(false); }, {5}},
        {"kind", [](CPgSqlApi& api) { api.CloseFileCursors(1, kCursorFindEQ, false, -1); }, {0, 5}},
        {"kind and index", [](CPgSqlApi& api) { api.CloseFileCursors(1, kCursorFindEQ, false, 2); }, {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPgSqlApi api;
        KeyParts keys[6];
        keys[1].kind = kCursorInsert;
        keys[2].kind = kCursorResultSet;
        keys[3].kind = kCursorStatement;
        keys[4].table = 2;
        keys[5].index = 2;
        keys[5].lock = true;
        for (const KeyParts& parts : keys) {
            auto cursor = Fake(parts);
            // Every cursor starts out positioned, so a reset shows up as m_Positioned falling to
            // 0.
            cursor->m_Positioned = 1;
            cursor->m_Row = 0;
            api.CursorPool().AddCursor(cursor);
        }
        c.reset(api);
        for (int position = 0; position < 6; ++position) {
            bool expected = std::find(c.expected.begin(), c.expected.end(), position) != c.expected.end();
            // Checking by position assumes the resets keep all six cursors in the pool and in
            // their original order.
            EXPECT_EQ(api.CursorPool().At(position)->m_Positioned == 0, expected) << position;
        }
    }
}

TEST(PoolResets, FullFileResetDropsTheFindStatements) {
    CPgSqlApi api;
    auto* table = new CTableDefinition();
    int32_t number = api.ConnectionManager().AddTable(table);
    table->AddDataFlexIndex(new CDFIndex());
    // Asking for a GT find statement fills the index's statement list, 10 entries here. A reset
    // with false keeps them all, and true empties the list.
    ASSERT_NE(table->dfIndexes[0]->GetFindStatement(kFindGT), nullptr);
    api.ResetFileCursors(number, false);
    EXPECT_EQ(table->dfIndexes[0]->findStatements.size(), 10u);
    api.ResetFileCursors(number, true);
    EXPECT_TRUE(table->dfIndexes[0]->findStatements.empty());
}

TEST(CachedCursors, OnlyTheSelectionComparesTheConstraint) {
    CPgSqlApi api;
    KeyParts parts;
    parts.constraint = "x = 1";
    parts.database = -1;  // no database is current without a login
    auto filtered = Fake(parts);
    api.CursorPool().AddCursor(filtered);
    FindParameters find;
    find.statementKind = kCursorFindEQ;
    find.indexNumber = 0;
    find.keyParameterCount = 1;
    find.rowCount = 1;
    find.SetCondition("x = 1");
    // FindCachedCursor fails even with a matching condition. SelectCachedCursor matches the
    // constraint and makes the filtered cursor current.
    EXPECT_FALSE(api.FindCachedCursor(1, &find));
    EXPECT_TRUE(api.SelectCachedCursor(1, &find, 1));
    EXPECT_EQ(api.GetCurrentResultSet(), filtered.get());

    EXPECT_TRUE(api.IsCurrentCursor(1, kCursorFindEQ, 0, 1, 1, false, -1, "x = 1"));
    EXPECT_FALSE(api.IsCurrentCursor(1, kCursorFindEQ, 0, 1, 1, false, -1, nullptr));
    // SelectCursor compares the constraint too. The failed call with null also clears the current
    // result set.
    EXPECT_TRUE(api.SelectCursor(1, kCursorFindEQ, 0, 1, 1, false, "x = 1"));
    EXPECT_FALSE(api.SelectCursor(1, kCursorFindEQ, 0, 1, 1, false, nullptr));
    EXPECT_EQ(api.GetCurrentResultSet(), nullptr);
}

// The length comes from strlen, so the stored bytes exclude the terminator.
CFieldValueBuffer Parameter(int32_t index, int32_t column, uint32_t mode, const char* value) {
    CFieldValueBuffer buffer;
    buffer.parameterIndex = index;
    buffer.columnPosition = column;
    buffer.parameterMode = mode;
    buffer.SetBytes(value, static_cast<uint32_t>(std::strlen(value)));
    return buffer;
}

TEST(CursorBinding, PreparedStatementIsKeptWhileTheSignatureHolds) {
    CPgCursor cursor;
    CFieldValueList list;
    list.AppendFieldValue(Parameter(0, 3, kParamBoundValue, "a"));
    list.AppendFieldValue(Parameter(1, 4, kParamBoundValue, "b"));
    // A cursor with no statement name refuses to bind. Once named, it accepts the list and keeps
    // its parameter signature.
    EXPECT_FALSE(cursor.BindParameters(&list)) << "no statement name yet";
    KeyParts named;
    named.name = "stmt1";
    cursor.SetKey(MakeKey(named));
    EXPECT_TRUE(cursor.BindParameters(&list));

    // Another list of the same shape keeps the statement and is the one used.
    CFieldValueList same = list;
    EXPECT_TRUE(cursor.BindParameters(&same));
    EXPECT_EQ(cursor.m_Parameters, &same);
    // Buffers outside the parameters do not count.
    same.AppendFieldValue(Parameter(-1, 9, kParamNone, "c"));
    EXPECT_TRUE(cursor.BindParameters(&same));

    // Changing one parameter's mode changes the signature. The first bind reports false, and a
    // repeat with the same list then succeeds.
    same[1].parameterMode = kParamServerDefault;
    EXPECT_FALSE(cursor.BindParameters(&same));
    EXPECT_TRUE(cursor.BindParameters(&same)) << "the changed signature is the new one";
    // A null list is refused, and the bind after it reports false again even for the unchanged
    // list.
    EXPECT_FALSE(cursor.BindParameters(nullptr));
    EXPECT_FALSE(cursor.BindParameters(&same));
}

TEST(CursorBinding, AnExecutionForgetsTheCallersLists) {
    CPgCursor cursor;
    KeyParts parts;
    parts.name = "stmt1";
    parts.parameters = 2;
    cursor.SetKey(MakeKey(parts));
    CFieldValueList main;
    main.AppendFieldValue(Parameter(0, 0, kParamBoundValue, "a"));
    CFieldValueList keys;
    keys.AppendFieldValue(Parameter(0, 1, kParamColumnValue, "k"));
    cursor.BindParameters(&main);
    CCursorKey key = MakeKey(parts);
    key.keyParameters = &keys;
    try {
        // Without a connection, Execute throws a CDBMSException with kind 3 and code 0, and an
        // error record built from it names the connection in its text.
        cursor.Execute("select $1, $2", key, false, nullptr);
        ADD_FAILURE() << "ran without a connection";
    } catch (const CDBMSException& error) {
        EXPECT_EQ(error.kind, 3u);
        EXPECT_EQ(error.code, 0);
        // The program is told why in words (once a lost answer took the
        // save's connection, the next save said nothing).
        CErrorRecord record;
        record.setError(error);
        EXPECT_NE(std::string(record.m_ErrorText).find("connection"), std::string::npos) << record.m_ErrorText;
    }
    // Even after a failed execution, the cursor keeps no pointer to the caller's parameter list or
    // key list.
    EXPECT_EQ(cursor.m_Parameters, nullptr);
    EXPECT_EQ(cursor.Key().keyParameters, nullptr);
}

// A result made on the client: one row of the given texts (null for NULL).
PGresult* MakeResult(const std::vector<std::pair<Oid, const char*>>& columns) {
    // The result has no connection behind it. Each column gets a name of the form c0, c1 and so
    // on, an unknown length and no type modifier. Passing -1 as the length to PQsetvalue stores
    // NULL.
    PGresult* result = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
    std::vector<PGresAttDesc> descriptions(columns.size());
    std::vector<std::string> names;
    for (size_t i = 0; i < columns.size(); ++i) names.push_back("c" + std::to_string(i));
    for (size_t i = 0; i < columns.size(); ++i) {
        descriptions[i] = PGresAttDesc{};
        descriptions[i].name = names[i].data();
        descriptions[i].typid = columns[i].first;
        descriptions[i].typlen = -1;
        descriptions[i].atttypmod = -1;
    }
    PQsetResultAttrs(result, static_cast<int>(columns.size()), descriptions.data());
    for (size_t i = 0; i < columns.size(); ++i) {
        const char* value = columns[i].second;
        PQsetvalue(result, 0, static_cast<int>(i), const_cast<char*>(value),
                   value ? static_cast<int>(std::strlen(value)) : -1);
    }
    return result;
}

void Position(CPgCursor& cursor, PGresult* result) {
    // Row -1 places the cursor before the first row, so the first FetchNext lands on row 0.
    cursor.m_Result = result;
    cursor.m_Rows = static_cast<uint32_t>(PQntuples(result));
    cursor.m_Columns = PQnfields(result);
    cursor.m_Row = -1;
}

CColumnDefinition* Column(const char* name, uint32_t typeOid, uint32_t length) {
    auto* column = new CColumnDefinition;
    std::strcpy(column->name, name);
    column->typeOid = typeOid;
    column->length = length;
    return column;
}

TEST(CursorRows, RowLandsInTheTableRowBufferAndItsPrimaryKey) {
    CTableDefinition table;
    table.AddColumn(Column("id", kPgInt4, 10));
    table.AddColumn(Column("name", kPgVarchar, 4));
    table.AddColumn(Column("stamp", kPgTimestampTz, 8));
    table.AddColumn(Column("note", kPgText, 2));
    table.options.maxRows = 1;
    table.loaded = 1;
    // The single index has one segment on column 0 and is the primary index, so loading a row also
    // copies the id into that segment's key.
    table.PrepareRowBuffer(table.rowBuffer, 1);
    auto* index = new CDFIndex();
    index->indexNum = 0;
    auto segment = std::make_unique<CIndexSegment>();
    segment->segmentField = 0;
    index->serverSegments.push_back(std::move(segment));
    table.AddDataFlexIndex(index);
    table.options.primaryIndex = 0;

    struct Case {
        const char* stamp;
        const char* loaded;
    };
    // Zone offsets are dropped while fractional seconds are kept, and a plain date loads
    // unchanged.
    for (Case c : {Case{"2024-05-01 10:00:00-05", "2024-05-01 10:00:00"},
                   Case{"2024-05-01 10:00:00.25+02", "2024-05-01 10:00:00.25"},
                   Case{"2024-05-01", "2024-05-01"}}) {
        SCOPED_TRACE(c.stamp);
        CPgCursor cursor;
        KeyParts parts;
        parts.kind = kCursorSelectByKey;  // not a find: the fetch flags decide
        cursor.SetKey(MakeKey(parts));
        cursor.m_RowList = &table.rowBuffer;
        // "name" is longer than its slot; "note" is NULL.
        Position(cursor, MakeResult({{kPgInt4, "42"}, {kPgVarchar, "a much longer name"},
                                     {kPgTimestampTz, c.stamp}, {kPgText, nullptr}}));
        ASSERT_TRUE(cursor.FetchNext(&table, false));
        EXPECT_STREQ(table.rowBuffer[0].data, "42");
        // A value longer than its column's length is kept whole, 18 bytes, and NULL loads as
        // length 0.
        EXPECT_STREQ(table.rowBuffer[1].data, "a much longer name");
        EXPECT_EQ(table.rowBuffer[1].length, 18u);
        EXPECT_STREQ(table.rowBuffer[2].data, c.loaded);
        EXPECT_EQ(table.rowBuffer[3].length, 0u);
        EXPECT_TRUE(cursor.IsNull(3)) << "NULL stays apparent on the cursor";
        EXPECT_FALSE(cursor.IsNull(1));
        EXPECT_STREQ(index->serverSegments[0]->key, "42");
        // The second fetch runs past the only row, fails and leaves the cursor on row 0.
        EXPECT_FALSE(cursor.FetchNext(&table, false)) << "one row only";
        EXPECT_EQ(cursor.m_Row, 0);
    }
}

TEST(CursorRows, FindsLoadOnlyTheColumnsTheirSelectListFetched) {
    CTableDefinition table;
    table.AddColumn(Column("a", kPgInt4, 10));
    table.AddColumn(Column("b", kPgInt4, 10));
    table.AddColumn(Column("c", kPgInt4, 10));
    table.options.maxRows = 1;
    table.loaded = 1;
    table.PrepareRowBuffer(table.rowBuffer, 1);
    table.rowBuffer[0].SetBytes("old", 3);

    CPgCursor cursor;
    KeyParts parts;
    parts.kind = kCursorFindGT;
    cursor.SetKey(MakeKey(parts));
    cursor.m_RowList = &table.rowBuffer;
    // The bitmap covers the table's three columns. Result columns fill the set bits in order:
    // result 0 goes to column 1 and result 1 to column 2, while column 0 keeps "old".
    ASSERT_TRUE(cursor.m_ColumnBitmap.Make(3));
    cursor.m_ColumnBitmap.Set(1);
    cursor.m_ColumnBitmap.Set(2);
    Position(cursor, MakeResult({{kPgInt4, "5"}, {kPgInt4, "6"}}));
    ASSERT_TRUE(cursor.FetchNext(&table, false));
    EXPECT_STREQ(table.rowBuffer[0].data, "old");
    EXPECT_STREQ(table.rowBuffer[1].data, "5");
    EXPECT_STREQ(table.rowBuffer[2].data, "6");

    // More fetching buffers than result columns: nothing is read beyond them.
    cursor.m_ColumnBitmap.Set(0);
    // With all three bits set but only two result columns, 5 and 6 go to columns 0 and 1. Column 2
    // keeps the 6 from the previous fetch.
    ASSERT_TRUE(cursor.Rewind());
    ASSERT_TRUE(cursor.FetchNext(&table, false));
    EXPECT_STREQ(table.rowBuffer[0].data, "5");
    EXPECT_STREQ(table.rowBuffer[1].data, "6");
    EXPECT_STREQ(table.rowBuffer[2].data, "6");
}

TEST(CursorRows, StatementRowsGoToTheCursorsOwnList) {
    CTableDefinition table;
    CPgCursor cursor;
    // This cursor has no row list, so values go to its own list, each tagged with its type. An
    // empty string is a value, not NULL.
    Position(cursor, MakeResult({{kPgText, ""}, {kPgText, nullptr}, {kPgInt4, "7"}}));
    ASSERT_TRUE(cursor.FetchNext(&table, false));
    ASSERT_EQ(cursor.m_OwnRows.Size(), 3u);
    EXPECT_EQ(cursor.m_OwnRows[2].typeOid, kPgInt4);
    EXPECT_STREQ(cursor.m_OwnRows[2].data, "7");
    EXPECT_FALSE(cursor.IsNull(0));
    EXPECT_TRUE(cursor.IsNull(1));
    // Column numbers below 0 or at the column count are refused with code 49.
    for (int32_t column : {-1, 3}) {
        try {
            cursor.GetValueWithLength(column, nullptr);
            ADD_FAILURE() << column;
        } catch (const CDBMSException& error) {
            EXPECT_EQ(error.code, 49);
        }
    }
}

}  // namespace
