// The table filter as the program sets it and reads it back, the filter
// built from override values, and the small table services.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbdk/table_filter.h"
#include "dbdk/table_services.h"
#include "kvx/loader_globals.h"
#include "model/column_definition.h"
#include "model/driver_file.h"
#include "model/table_definition.h"
#include "pg/pg_sql_api.h"
#include "runtime/driver_state.h"
#include "runtime/settings.h"

namespace {

// A runtime that records raised errors and answers DF_OPEN_PATH, raising
// 4101 when the text does not fit the driver's buffer.
class FakeRuntime {
public:
    // The lambdas capture nothing and keep what they see in the static members below, which is why
    // the constructor clears those members instead of relying on a new instance.
    FakeRuntime() {
        // Each raised number is appended in order and also becomes the pending error that
        // GetLastError returns until ClearError sets it back to 0.
        table_.ReportError = [](int32_t number, const char*) {
            errors_.push_back(number);
            pending_ = static_cast<uint16_t>(number);
        };
        table_.GetLastError = [] { return pending_; };
        table_.ClearError = [] { pending_ = 0; };
        // Every size asked for is recorded, whatever the attribute, so a test can see how the
        // buffer grew; only DF_OPEN_PATH gets an answer.
        table_.AttributeGetString = [](int32_t, int32_t, int32_t, int32_t id, char* buffer, int32_t size) {
            sizes_.push_back(size);
            if (id != DF_OPEN_PATH) return;
            // The text needs one byte more than its length for the NUL: a 9000-byte path needs
            // 9001, so a size of 8192 leaves the buffer untouched and sets 4101 as pending without
            // adding it to errors_.
            if (openPath_.size() + 1 > static_cast<size_t>(size)) {
                pending_ = 4101;
                return;
            }
            std::memcpy(buffer, openPath_.c_str(), openPath_.size() + 1);
        };
        // The globals point at this instance until the destructor sets them back to null, so the
        // code under test reaches this table only while the object lives.
        g_LoaderGlobals = &table_;
        g_DriverFuncTable.state = &state_;
        // openPath_ is not cleared here; a test that sets it must clear it itself.
        errors_.clear();
        sizes_.clear();
        pending_ = 0;
    }
    ~FakeRuntime() {
        g_LoaderGlobals = nullptr;
        g_DriverFuncTable.state = nullptr;
    }
    // Every error number raised through ReportError, in order.
    static inline std::vector<int32_t> errors_;
    // Buffer sizes passed to AttributeGetString, in call order.
    static inline std::vector<int32_t> sizes_;
    static inline std::string openPath_;
    // The error GetLastError reports, set by ReportError and by a buffer too small for the path.
    static inline uint16_t pending_ = 0;

private:
    LoaderGlobals table_{};
    DriverState state_{};
};

// An open file of one table whose server columns carry the given names.
class FilterFile {
public:
    struct Field {
        const char* column;
        int32_t dataType;
        int32_t dfScale;
        const char* overrideValue;  // none: no override
    };

    // Field k (1 to n) maps through nativeField k-1 to the k-th column added to the table; the
    // array has n+1 zeroed entries from calloc and slot 0 stays empty.
    explicit FilterFile(const std::vector<Field>& fields, int32_t dateStyle = 2) {
        api_.SetDateStyle(dateStyle);
        table_.loaded = 1;
        file_ = AllocateDriverFile();
        file_->dbms = &api_;
        file_->tableDefinition = &table_;
        file_->numFields = static_cast<int32_t>(fields.size());
        file_->fields = static_cast<CDriverField*>(std::calloc(fields.size() + 1, sizeof(CDriverField)));
        for (size_t i = 0; i < fields.size(); ++i) {
            auto* column = new CColumnDefinition();
            std::strncpy(column->name, fields[i].column, sizeof(column->name) - 1);
            table_.AddColumn(column);
            CDriverField& field = file_->fields[i + 1];
            field.fieldNum = static_cast<int32_t>(i + 1);
            // The conditions checked below quote the column name from the table definition, never
            // this field name.
            field.fieldName = strdup("FIELD_NAME_NOT_USED");
            field.nativeField = static_cast<int32_t>(i);
            field.dataType = fields[i].dataType;
            field.dfScale = fields[i].dfScale;
            if (fields[i].overrideValue) {
                field.overrideValue = strdup(fields[i].overrideValue);
                field.overrideValueLength = static_cast<int32_t>(std::strlen(fields[i].overrideValue));
                // Length and capacity both equal the copied text's length.
                field.overrideValueCapacity = field.overrideValueLength;
            }
        }
    }
    ~FilterFile() { FreeDriverFile(file_); }
    CDriverFile* operator->() { return file_; }
    CDriverFile* get() { return file_; }
    // A null filter text reads as empty, so no filter and an empty filter compare alike.
    std::string Filter() const { return file_->filterText ? file_->filterText : ""; }

private:
    CPgSqlApi api_;
    CTableDefinition table_;
    CDriverFile* file_ = nullptr;
};

class TableFilter : public ::testing::Test {
protected:
    // m_AnsiFormat is a process-wide setting that one test turns off; restoring it keeps later
    // tests on the default.
    void TearDown() override { g_DriverSettings.m_AnsiFormat = true; }
    FakeRuntime runtime_;
};

// As the cases show, a text is stored as "and (text)" unless, after leading blanks, it starts with
// the word and or or followed by a blank: "android = 1" and "  or(x)" are wrapped, " and x=1" is
// kept as given. Empty or blank-only text stores nothing and clears filterActive.
TEST_F(TableFilter, ProgramTextIsWrappedUnlessItJoinsItself) {
    struct Case {
        const char* text;
        const char* stored;
        int32_t active;
    };
    const Case cases[] = {
        {"status = 'A'", "and (status = 'A')", 1},
        {" and x=1", " and x=1", 1},
        {"OR y=2", "OR y=2", 1},
        {"android = 1", "and (android = 1)", 1},
        {"  or(x)", "and (  or(x))", 1},
        {"", "", 0},
        {" \t ", "", 0},
    };
    FilterFile file({{"a", 0, 0, nullptr}});
    for (const Case& c : cases) {
        // overrideState is set before each call so the check below shows that SetTableFilter
        // resets it to 0.
        file->overrideState = 1;
        SetTableFilter(file.get(), c.text);
        EXPECT_EQ(file.Filter(), c.stored) << c.text;
        EXPECT_EQ(file->filterActive, c.active) << c.text;
        EXPECT_EQ(file->overrideState, 0) << c.text;
    }
    // A long text grows the buffer.
    std::string longText(5000, 'x');
    SetTableFilter(file.get(), longText.c_str());
    EXPECT_EQ(file.Filter(), "and (" + longText + ")");
}

// Pairs are removed while the first opening parenthesis closes at the last one: "(((x)))" loses
// all three, "(a=1) or (b=2)" loses none because its first pair closes early. Parentheses inside
// single-quoted literals, doubled quotes included, are not counted; blanks outside the pair go
// with it, and unbalanced texts come back unchanged.
TEST_F(TableFilter, OuterParenthesesGoOnlyWhenTheyEncloseEverything) {
    struct Case {
        const char* text;
        const char* stripped;
    };
    const Case cases[] = {
        {"((a=1) and (b=2))", "(a=1) and (b=2)"},
        {"(a=1) or (b=2)", "(a=1) or (b=2)"},
        {"(((x)))", "x"},
        {"  ( x = 1 )  ", " x = 1 "},
        {"('a)b')", "'a)b'"},
        {"( 'it''s (' )", " 'it''s (' "},
        {"(a = ')(')", "a = ')('"},
        {"((a)", "((a)"},
        {"(a))", "(a))"},
        {"x", "x"},
        {"()", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(StripOuterParentheses(c.text), c.stripped) << c.text;
}

// With true the text comes back as the program gave it: the added "and (" wrapper or a leading and
// is taken off, then enclosing parentheses; with false the stored form is returned. "and (a=1) or
// (b=2)" was stored as given, so only its joining word goes.
TEST_F(TableFilter, ProgramSeesItsTextBack) {
    FilterFile file({{"a", 0, 0, nullptr}});
    EXPECT_EQ(NormalizeFilterText(file.get(), true), "");
    SetTableFilter(file.get(), "(a=1) and (b=2)");
    EXPECT_EQ(NormalizeFilterText(file.get(), true), "(a=1) and (b=2)");
    EXPECT_EQ(NormalizeFilterText(file.get(), false), "and ((a=1) and (b=2))");
    SetTableFilter(file.get(), "and (a=1) or (b=2)");
    EXPECT_EQ(NormalizeFilterText(file.get(), true), "(a=1) or (b=2)");
    SetTableFilter(file.get(), "");
    EXPECT_EQ(NormalizeFilterText(file.get(), false), "");
}

// The stored filter is translated when either the global m_AnsiFormat is off or the file's own
// oemToAnsi is set, and NormalizeFilterText translates it back for the program.
TEST_F(TableFilter, OemTextIsTranslatedInAndBackOut) {
    g_DriverSettings.m_AnsiFormat = false;
    FilterFile file({{"a", 0, 0, nullptr}});
    SetTableFilter(file.get(), "name = '\x81'");  // OEM u-umlaut
    EXPECT_EQ(file.Filter(), "and (name = '\xFC')");
    EXPECT_EQ(NormalizeFilterText(file.get(), false), "and (name = '\x81')");
    g_DriverSettings.m_AnsiFormat = true;
    file->oemToAnsi = 1;  // the table asks for it on its own
    SetTableFilter(file.get(), "name = '\x81'");
    EXPECT_EQ(file.Filter(), "and (name = '\xFC')");
}

// Each override becomes " and ", the column name in double quotes with inner double quotes
// doubled, " = " and the value. Text doubles single quotes, and a value with a backslash takes the
// e'' form with the backslash doubled. A type 1 value goes unquoted only when it is a plain number
// and the scale is 0, so "1 or 1=1" and a price of scale 2 are quoted. Date style 0 writes
// 01/31/2024 as 01-31-2024, style 1 writes 31.01.2024 as 31-01-2024.
TEST_F(TableFilter, OverrideValuesBecomeEscapedConditions) {
    struct Case {
        FilterFile::Field field;
        int32_t dateStyle;
        const char* condition;
    };
    const Case cases[] = {
        {{"name", 0, 0, "O'Brien"}, 2, " and \"name\" = 'O''Brien'"},
        {{"name", 0, 0, "a\\b"}, 2, " and \"name\" = e'a\\\\b'"},
        {{"qty", 1, 0, "5"}, 2, " and \"qty\" = 5"},
        {{"qty", 1, 0, "-12.5"}, 2, " and \"qty\" = -12.5"},
        {{"qty", 1, 0, "1 or 1=1"}, 2, " and \"qty\" = '1 or 1=1'"},
        {{"qty", 1, 0, "1; drop table t"}, 2, " and \"qty\" = '1; drop table t'"},
        {{"price", 1, 2, "5"}, 2, " and \"price\" = '5'"},
        {{"we\"ird", 0, 0, "x"}, 2, " and \"we\"\"ird\" = 'x'"},
        {{"d", 2, 0, "2024-01-31"}, 2, " and \"d\" = '2024-01-31'"},
        {{"d", 2, 0, "01/31/2024"}, 0, " and \"d\" = '01-31-2024'"},
        {{"d", 2, 0, "31.01.2024"}, 1, " and \"d\" = '31-01-2024'"},
        {{"ts", 7, 0, "2024-01-31 10:20:30"}, 2, " and \"ts\" = '2024-01-31 10:20:30'"},
        {{"ts", 7, 0, "31-01-2024 10:20:30"}, 1, " and \"ts\" = '31-01-2024 10:20:30'"},
        {{"ts", 7, 3, "2024-01-31 10:20:30.250"}, 2, " and \"ts\" = '2024-01-31 10:20:30.250'"},
    };
    for (const Case& c : cases) {
        FilterFile file({c.field}, c.dateStyle);
        AddFilterFieldCondition(file.get());
        EXPECT_EQ(file.Filter(), c.condition) << c.field.overrideValue;
        EXPECT_EQ(file->filterActive, 1) << c.field.overrideValue;
        // Unlike SetTableFilter, building conditions leaves overrideState at 1.
        EXPECT_EQ(file->overrideState, 1);
    }
    EXPECT_TRUE(FakeRuntime::errors_.empty());
}

// Conditions join in field order and a field without an override adds nothing; a file with no
// override at all clears filterActive even when it was set before.
TEST_F(TableFilter, ConditionsJoinAndFieldsWithoutOverrideAreLeftOut) {
    FilterFile file({{"a", 0, 0, "x"}, {"b", 0, 0, nullptr}, {"c", 1, 0, "7"}});
    AddFilterFieldCondition(file.get());
    EXPECT_EQ(file.Filter(), " and \"a\" = 'x' and \"c\" = 7");
    EXPECT_EQ(NormalizeFilterText(file.get(), true), "\"a\" = 'x' and \"c\" = 7");

    FilterFile none({{"a", 0, 0, nullptr}});
    none->filterActive = 1;
    AddFilterFieldCondition(none.get());
    EXPECT_EQ(none->filterActive, 0);
}

// One unreadable date-time value discards every condition, the good one on field a included, keeps
// the filter set before, and raises 4523 once.
TEST_F(TableFilter, UnreadableDateTimeKeepsTheFilterAndRaises4523) {
    FilterFile file({{"a", 0, 0, "x"}, {"ts", 7, 0, "not a date"}});
    SetTableFilter(file.get(), "keep = 1");
    AddFilterFieldCondition(file.get());
    EXPECT_EQ(file.Filter(), "and (keep = 1)");
    EXPECT_EQ(file->filterActive, 1);
    EXPECT_EQ(FakeRuntime::errors_, std::vector<int32_t>{4523});
}

// A numeric literal is an optional sign and digits with at most one dot and at least one digit,
// blanks allowed around it; exponents, hex, inner blanks and trailing characters fail.
TEST_F(TableFilter, NumericLiterals) {
    for (const char* yes : {"0", "5", "-5", "+5", "1.25", ".5", "5.", " 42 "}) EXPECT_TRUE(IsNumericLiteral(yes)) << yes;
    for (const char* no : {"", "-", ".", "1.2.3", "1e5", "5 5", "0x10", "1--1", "5)", "NaN"})
        EXPECT_FALSE(IsNumericLiteral(no)) << no;
}

// Keys match without regard to case, blanks around names and values go, and a later pair wins even
// with an empty value. Both outputs are overwritten, so an absent key leaves an empty string
// instead of "stale".
TEST(TableServices, DatabaseAndSchemaTexts) {
    struct Case {
        const char* text;
        const char* database;
        const char* schema;
    };
    const Case cases[] = {
        {"database = sales ; schema=acct", "sales", "acct"},
        {"no equals sign", "", ""},
        {"SCHEMA=a;schema=b", "", "b"},
        {"x=1;database=d=e;Database=ok", "ok", ""},
        {"database=first;database=", "", ""},
        {"owner=me", "", ""},
    };
    for (const Case& c : cases) {
        std::string database = "stale", schema = "stale";
        ParseDatabaseSchemaText(c.text, &database, &schema);
        EXPECT_EQ(database, c.database) << c.text;
        EXPECT_EQ(schema, c.schema) << c.text;
    }
}

TEST(TableServices, IcfSwitch) {
    SetIcfEnabled(false);
    EXPECT_FALSE(g_DriverSettings.m_IcfEnabled);
    SetIcfEnabled(true);
    EXPECT_TRUE(g_DriverSettings.m_IcfEnabled);
}

// GetHostOpenPath starts at 8192 bytes and doubles after each 4101: the 9000-byte path fails at
// 8192 and fits at 16384, which comes back in size. The pending error is cleared after the retry,
// and the caller frees the buffer with free.
TEST(TableServices, OpenPathBufferDoublesUntilTheTextFits) {
    FakeRuntime runtime;
    FakeRuntime::openPath_ = std::string(9000, 'p');
    int32_t size = 0;
    char* path = GetHostOpenPath(&size);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path), FakeRuntime::openPath_);
    EXPECT_EQ(size, 16384);
    EXPECT_EQ(FakeRuntime::sizes_, (std::vector<int32_t>{8192, 16384}));
    EXPECT_EQ(FakeRuntime::pending_, 0);
    std::free(path);
}

// A text of kHostOpenPathMax bytes needs one more for the NUL, so every size up to the cap fails;
// the reader stops at the cap, returns null, leaves size as it was and raises 10.
TEST(TableServices, OpenPathStopsAtItsCapWithError10) {
    FakeRuntime runtime;
    FakeRuntime::openPath_ = std::string(kHostOpenPathMax, 'p');  // never fits
    int32_t size = -1;
    EXPECT_EQ(GetHostOpenPath(&size), nullptr);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(FakeRuntime::sizes_.back(), kHostOpenPathMax);
    EXPECT_EQ(FakeRuntime::errors_, std::vector<int32_t>{10});
    // openPath_ is static and the constructor does not reset it.
    FakeRuntime::openPath_.clear();
}

}  // namespace
