// Attribute reading through the loaded driver, the way the runtime reads a
// file when it opens it and during record work, against the real server.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "model/driver_file.h"
#include "support/admin_connection.h"
#include "support/pg_env.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using kvx_test::Admin;
using kvx_test::Env;
using kvx_test::UniqueName;

// Two tables in a schema of the test's own: walk with RECNUM, a text,
// numeric, date, date-time and integer field, an overlap of the first two,
// an inverse-key (case-insensitive) index and a server index descending on
// the date; keyed without RECNUM, its primary key on two fields.
class Attributes : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok());
        // Each test gets its own registry root under the temporary directory and its own schema,
        // so parallel or repeated runs do not share files or tables; the environment variable must
        // be set before Start builds the session.
        root_ = fs::path(::testing::TempDir()) / UniqueName("kvx_a1_");
        kvx_test::WriteSavedPort(root_);
        setenv("KVX_REGISTRY_ROOT", root_.c_str(), 1);
        fs::create_directories(root_ / "ints");
        schema_ = UniqueName("kvx_a1_");
        admin_.Exec("create schema " + schema_);
        // The sequence is RECNUM's default, so the rows inserted below, which give no RECNUM, are
        // numbered in insert order and the walk in FieldIsNull sees them in that order.
        admin_.Exec("create sequence " + schema_ + ".walk_dfseq");
        admin_.Exec("create table " + schema_ + ".walk (\"RECNUM\" int8 not null default nextval('" + schema_ +
                    ".walk_dfseq'), name varchar(20), amount numeric(8,2), born date, stamp timestamp,"
                    " qty int4, \"NAME_INVC\" varchar(20))");
        // The unique RECNUM index; the other three indexes each end in RECNUM as well.
        admin_.Exec("create unique index on " + schema_ + ".walk (\"RECNUM\")");
        // This index backs index 1 of walk.int, whose first segment is field 1 with its
        // inverse-key column NAME_INVC, and whose second segment is RECNUM.
        admin_.Exec("create unique index on " + schema_ + ".walk (\"NAME_INVC\", \"RECNUM\")");
        // Index 2 of walk.int gives only this name, so its segments, born descending then RECNUM,
        // must be read from the server's index.
        admin_.Exec("create unique index walk_born_desc on " + schema_ + ".walk (born desc, \"RECNUM\")");
        // Matches index 3 of walk.int, whose segments are fields 5, 1 and 0, that is qty, name and
        // RECNUM.
        admin_.Exec("create unique index walk_qty on " + schema_ + ".walk (qty, name, \"RECNUM\")");
        // Four rows: all NULL; empty text, zeros and a date and date-time; a mix of values and
        // NULLs; and the lowest date and date-time. NAME_INVC is left NULL in every row.
        admin_.Exec("insert into " + schema_ + ".walk (name, amount, born, stamp, qty) values"
                    " (null, null, null, null, null), ('', 0, '2020-01-02', '2020-01-02 10:11:12', 0),"
                    " ('x', 5, null, null, 7), ('z', 1, '0001-01-01', '0001-01-01 00:00:00', 12)");
        // Without RECNUM, this table's record identity has to come from its two-column primary
        // key.
        admin_.Exec("create table " + schema_ + ".keyed (region int4, code varchar(4), label varchar(30),"
                    " primary key (region, code))");
        // NUMBER_DF_FIELDS 6 counts the five data columns plus field 6, an overlap of fields 1 and
        // 2; NAME_INVC is no field of its own but field 1's inverse key.
        std::ofstream(root_ / "ints" / "walk.int")
            << "DRIVER_NAME KVX_PG\nSERVER_NAME " << host_ << "\nDB_NAME " << database_ << "\nSCHEMA_NAME "
            << schema_ << "\nPG_NAMESPACE " << schema_
            << "\nTABLE_NAME walk\nNUMBER_DF_FIELDS 6\n\nFIELD_NUMBER 1\nINVERSE_KEYC NAME_INVC\n"
               "\nFIELD_NUMBER 6\nFIELD_NAME NAME_AMOUNT\nFIELD_OVERLAP_START 1\nFIELD_OVERLAP_END 2\n"
               "\nINDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 2\nINDEX_SEGMENT_FIELD 1\nINDEX_SEGMENT_CASE IGNORED\n"
               "INDEX_SEGMENT_FIELD 0\n\nINDEX_NUMBER 2\nINDEX_NAME walk_born_desc\n\nINDEX_NUMBER 3\n"
               "INDEX_NUMBER_SEGMENTS 3\nINDEX_SEGMENT_FIELD 5\nINDEX_SEGMENT_FIELD 1\nINDEX_SEGMENT_FIELD 0\n";
        // PRIMARY_INDEX 1 names index 1, on fields 1 and 2, as the record identity.
        std::ofstream(root_ / "ints" / "keyed.int")
            << "DRIVER_NAME KVX_PG\nSERVER_NAME " << host_ << "\nDB_NAME " << database_ << "\nSCHEMA_NAME "
            << schema_ << "\nPG_NAMESPACE " << schema_
            << "\nTABLE_NAME keyed\nNUMBER_DF_FIELDS 3\nPRIMARY_INDEX 1\n\nINDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 2\n"
               "INDEX_SEGMENT_FIELD 1\nINDEX_SEGMENT_FIELD 2\n";
    }
    // The session is released first, so its driver lets go of the files before the schema is
    // dropped; the error_code overload keeps a failed removal from throwing.
    void TearDown() override {
        s_.reset();
        unsetenv("KVX_REGISTRY_ROOT");
        if (!schema_.empty()) admin_.Exec("drop schema if exists " + schema_ + " cascade");
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // Each call replaces any earlier session. The open path points at the ints directory so
    // Open("walk") finds walk.int, and the login text is host//database with user and password
    // from the environment.
    kvxhost::Session& Start(int traceLevel = 0) {
        s_ = std::make_unique<kvxhost::Session>(KVX_PG_MODULE_PATH);
        s_->EnableTrace(traceLevel);
        s_->runtime().SetOpenPath((root_ / "ints").string());
        s_->Login(host_ + "//" + database_, Env("PGUSER", "postgres"), Env("PGPASSWORD", ""));
        EXPECT_EQ(s_->LastError(), 0) << s_->LastErrorText();
        return *s_;
    }
    // On failure this records a non-fatal failure and still returns 0, so callers check the handle
    // before using it.
    int32_t OpenOk(const std::string& name) {
        const int32_t h = s_->Open(name);
        EXPECT_NE(h, 0) << name << ": " << s_->LastErrorText();
        return h;
    }
    // The cast holds only for a handle this driver opened; FileData is read through the current
    // session's runtime.
    const CDriverFile& Record(int32_t h) { return *static_cast<CDriverFile*>(s_->runtime().FileData(h)); }

    // The open walk reproduces the driver's own record of the file.
    void ExpectWalkMatchesRecord(int32_t h) {
        // The shape is the driver's answer to the runtime's structure reads, and the CDriverFile
        // is the driver's own record; the two must agree entry by entry.
        const kvxhost::Session::FileShape shape = s_->ReadStructure(h);
        const CDriverFile& file = Record(h);
        // Slot 0 of shape.fields is RECNUM, hence the minus one; numFieldsActual counts when it is
        // positive, otherwise numFields does.
        ASSERT_EQ(static_cast<int32_t>(shape.fields.size()) - 1, file.numFieldsActual > 0 ? file.numFieldsActual
                                                                                          : file.numFields);
        // The loop starts at 1 because slot 0 is checked on its own below, with fixed lengths of 8
        // and a native length of 4.
        for (size_t k = 1; k < shape.fields.size(); ++k) {
            const CDriverField& f = file.fields[k];
            const auto& got = shape.fields[k];
            EXPECT_EQ(got.name, f.fieldName ? f.fieldName : "") << k;
            EXPECT_EQ(got.type, f.dataType) << k;
            EXPECT_EQ(got.length, f.fieldLength) << k;
            EXPECT_EQ(got.fieldLength, f.fieldLength) << k;  // the driver table's entry says the same
            EXPECT_EQ(got.precision, f.dfScale) << k;
            EXPECT_EQ(got.offset, f.offset) << k;
            EXPECT_EQ(got.index, f.fieldIndex) << k;
            EXPECT_GT(got.nativeLength, 0) << k;
        }
        EXPECT_EQ(shape.fields[0].length, 8);
        EXPECT_EQ(shape.fields[0].nativeLength, 4);
        // Index 0 is counted too, so the loop runs up to numIndexes inclusive.
        ASSERT_EQ(static_cast<int32_t>(shape.indexes.size()) - 1, file.numIndexes);
        for (int32_t i = 0; i <= file.numIndexes; ++i) {
            const CDriverIndex& index = file.indexes[i];
            ASSERT_EQ(static_cast<int32_t>(shape.indexes[i].size()), index.numIndexSegments) << i;
            for (int32_t s = 0; s < index.numIndexSegments; ++s) {
                EXPECT_EQ(shape.indexes[i][s].field, index.indexSegments[s].segmentField) << i << "/" << s;
                EXPECT_EQ(shape.indexes[i][s].segmentCase, index.indexSegments[s].segmentCase) << i << "/" << s;
                EXPECT_EQ(shape.indexes[i][s].direction, index.indexSegments[s].segmentDirection) << i << "/" << s;
            }
        }
        // The record identity reported for the open file must be the index the driver keeps as
        // primary.
        EXPECT_EQ(shape.recordIdentity, file.primaryIndex);
    }

    Admin admin_;
    fs::path root_;
    std::string schema_;
    std::unique_ptr<kvxhost::Session> s_;
    // Host and database come from PGHOST and PGDATABASE, with localhost and postgres as defaults.
    const std::string host_ = Env("PGHOST", "localhost");
    const std::string database_ = Env("PGDATABASE", "postgres");
};

TEST_F(Attributes, OpenWalkReproducesTheTableWithAndWithoutRecnum) {
    kvxhost::Session& s = Start();
    const int32_t walk = OpenOk("walk");
    const int32_t keyed = OpenOk("keyed");
    ASSERT_TRUE(walk && keyed);

    ExpectWalkMatchesRecord(walk);
    const kvxhost::Session::FileShape w = s.ReadStructure(walk);
    // Seven entries: slot 0 plus the six fields of walk.int, the overlap included.
    ASSERT_EQ(w.fields.size(), 7u);
    EXPECT_EQ(w.fields[1].name, "name");
    EXPECT_EQ(w.fields[1].type, 0);
    EXPECT_EQ(w.fields[1].length, 20);
    EXPECT_EQ(w.fields[2].type, 1);
    EXPECT_EQ(w.fields[2].precision, 2);
    EXPECT_EQ(w.fields[3].type, 2);
    EXPECT_EQ(w.fields[4].type, 7);
    // The date-time's native length must match what attribute 212 answers for field 4.
    EXPECT_EQ(w.fields[4].nativeLength, s.GetAttribute(212, walk, 4));
    EXPECT_EQ(w.fields[5].type, 1);
    EXPECT_EQ(w.fields[6].name, "NAME_AMOUNT");
    EXPECT_EQ(w.fields[6].type, 3);  // the overlap of name and amount
    EXPECT_EQ(w.fields[6].offset, w.fields[1].offset);
    // Worked: name gives 20 bytes and amount's 8 digits give 8 / 2 = 4, so the overlap field is 24
    // bytes long.
    EXPECT_EQ(w.fields[6].length, 20 + 8 / 2);  // numeric digits take half a byte each
    ASSERT_GE(w.indexes.size(), 3u);
    ASSERT_EQ(w.indexes[1].size(), 2u);
    EXPECT_EQ(w.indexes[1][0].field, 1);
    EXPECT_EQ(w.indexes[1][0].segmentCase, 1);  // the inverse key makes it case-insensitive
    EXPECT_EQ(w.indexes[1][0].direction, 0);
    EXPECT_EQ(w.indexes[1][1].field, 0);
    // Index 2 is named only: its segments, descending on the date, come
    // from the server's index.
    const kvxhost::Session::SegmentShape byDateDescending[] = {{3, 0, 1}, {0, 0, 0}};
    EXPECT_EQ(w.indexes[2], std::vector<kvxhost::Session::SegmentShape>(std::begin(byDateDescending),
                                                                         std::end(byDateDescending)));
    EXPECT_EQ(s.GetAttribute(148, walk), 1);  // one inverse-key column
    // Worked: 20 for name plus 3 for RECNUM gives a key length of 23 for index 1.
    EXPECT_EQ(s.GetAttribute(305, walk, 1), 20 + 3);  // the name and RECNUM
    // One size for a field across its offset, 212 and the key lengths: the
    // bytes that hold every digit, also for an odd number of digits.
    const int32_t recordLength = s.GetAttribute(124, walk);
    // Offsets are 1-based, so field 5's end is checked against recordLength + 1; each gap between
    // offsets must equal that field's 212 size.
    for (int32_t f = 1; f <= 5; ++f) {
        const int32_t next = f < 5 ? s.GetAttribute(209, walk, f + 1) : recordLength + 1;
        EXPECT_EQ(next - s.GetAttribute(209, walk, f), s.GetAttribute(212, walk, f)) << f;
    }
    const int32_t qtyLength = s.GetAttribute(203, walk, 5);
    EXPECT_EQ(qtyLength % 2, 1) << "the integer field has an odd number of digits";
    // Worked: n digits take (n + 1) / 2 bytes, so an odd count still gets a byte for its last
    // digit.
    EXPECT_EQ(s.GetAttribute(212, walk, 5), (qtyLength + 1) / 2);
    EXPECT_EQ(s.GetAttribute(305, walk, 3), (qtyLength + 1) / 2 + 20 + 3);  // qty, name and RECNUM

    ExpectWalkMatchesRecord(keyed);
    const kvxhost::Session::FileShape k = s.ReadStructure(keyed);
    ASSERT_EQ(k.fields.size(), 4u);
    EXPECT_EQ(k.fields[1].name, "region");
    EXPECT_EQ(k.fields[2].name, "code");
    ASSERT_GE(k.indexes.size(), 2u);
    // recordIdentity is an index number, here used to pick that index's segments.
    const auto& key = k.indexes[static_cast<size_t>(k.recordIdentity)];
    ASSERT_EQ(key.size(), 2u);  // the primary key's two fields form the record identity
    EXPECT_EQ(key[0].field, 1);
    EXPECT_EQ(key[1].field, 2);
}

TEST_F(Attributes, ConstantAnswersOfAnOpenFile) {
    kvxhost::Session& s = Start();
    const int32_t h = OpenOk("walk");
    // Each row gives an attribute id, its item and sub-item, and the expected answer; 108 answers
    // the handle itself.
    const struct {
        int32_t id, item, sub, answer;
    } cases[] = {
        {105, 0, 0, 104}, {106, 0, 0, 1}, {107, 0, 0, 1}, {108, 0, 0, h}, {109, 0, 0, 0}, {117, 0, 0, 3},
        {103, 0, 0, 2147483647}, {101, 0, 0, 0}, {125, 0, 0, 0}, {201, 3, 0, 3}, {210, 2, 0, 2},
        {211, 3, 3, 1}, {211, 0, 3, 0}, {211, 1, 2, 0}, {304, 1, 0, 3}, {302, 1, 0, 0}, {311, 0, 0, 1},
        {802, 0, 0, 1}, {608, 0, 0, 0}, {610, 0, 0, 1}, {622, 0, 0, -1}, {636, 0, 0, 1}, {1201, 0, 0, 23},
        {1002, 0, 0, -1}, {1004, 0, 0, 0}, {1042, 0, 0, 1}, {1046, 0, 0, -403}, {1154, 0, 0, 0},
        {1030, 0, 0, 0}, {1032, 0, 0, '/'}, {1026, 0, 0, '.'}, {1148, 0, 0, 1},
    };
    // Every read must also leave LastError at 0, since a refused read would also answer 0.
    for (const auto& c : cases) {
        EXPECT_EQ(s.GetAttribute(c.id, h, c.item, c.sub), c.answer) << c.id;
        EXPECT_EQ(s.LastError(), 0) << c.id << ": " << s.LastErrorText();
    }
    // Handle 0 reads are answered without a file, from the database login alone.
    const struct {
        int32_t id, handle;
        const char* text;
    } texts[] = {
        {132, h, "KVX_PG"}, {1001, 0, "40P01"}, {1021, 0, "23505"}, {1085, 0, "\""}, {1009, 0, "''"},
        {1013, 0, "'01-01-0001'"}, {1115, 0, "Ansi"}, {1117, 0, "Ansi"}, {601, h, "ANSI"}, {1402, h, "0"},
    };
    for (const auto& t : texts) EXPECT_EQ(s.GetAttributeText(t.id, t.handle), t.text) << t.id;
    EXPECT_EQ(s.GetAttributeText(136, h), "DATABASE=" + database_ + ";SCHEMA=" + schema_);
    // The fifth argument is the room for the text: "KVX_PG" takes 6 bytes plus a terminator, so
    // room 7 fits, and room 6 answers empty with error 4101.
    EXPECT_EQ(s.GetAttributeText(132, h, 0, 0, 7), "KVX_PG");
    EXPECT_EQ(s.GetAttributeText(132, h, 0, 0, 6), "");
    EXPECT_EQ(s.LastError(), 4101);
}

TEST_F(Attributes, ServerAnswersRowCountVersionAndLastError) {
    kvxhost::Session& s = Start();
    const int32_t h = OpenOk("walk");
    // The row count is read from the server on each call, as the answer after the insert shows:
    // four rows plus one make 5.
    EXPECT_EQ(s.GetAttribute(104, h), std::stoi(admin_.Value("select count(*) from " + schema_ + ".walk")));
    admin_.Exec("insert into " + schema_ + ".walk (name) values ('y')");
    EXPECT_EQ(s.GetAttribute(104, h), 5);
    EXPECT_EQ(s.GetAttributeText(140, h), admin_.Value("select version()"));

    // A failed open leaves its error text behind a later success.
    EXPECT_EQ(s.Open("//" + host_ + "/" + database_ + "*" + schema_ + "*nosuchtable=1"), 0);
    EXPECT_NE(s.GetAttribute(104, h), 0);
    EXPECT_EQ(s.LastError(), 0);
    EXPECT_NE(s.GetAttributeText(1119), "");
}

TEST_F(Attributes, FieldIsNullOverNullsEmptiesAndValues) {
    // Rows in RECNUM order, fields name, amount, born, stamp, qty:
    //   all NULL; '', 0.00, a date, a date-time, 0; 'x', 5, NULL, NULL, 7;
    //   'z', 1.00, the zero date, the zero date-time, 12.
    // '' is a value, as blanks in a char(n) are. Only an empty value of one
    // byte, or an empty date, is null for a FORCE_FIELDS_ switch of its
    // type; FORCE_FIELDS_NOT_NULL overrides them.
    using Rows = std::vector<std::vector<int32_t>>;
    // All three switches are set on every case, to 1 or 0, so one case's settings never carry into
    // the next.
    const char* const names[] = {"FORCE_FIELDS_BCD_NULL", "FORCE_FIELDS_DAT_NULL", "FORCE_FIELDS_NOT_NULL"};
    const struct {
        std::vector<const char*> switches;  // on; the others off
        Rows expected;
    } cases[] = {
        {{}, {{1, 1, 1, 1, 1}, {0, 0, 0, 0, 0}, {0, 0, 1, 1, 0}, {0, 0, 0, 0, 0}}},
        {{"FORCE_FIELDS_BCD_NULL"}, {{1, 1, 1, 1, 1}, {0, 0, 0, 0, 1}, {0, 0, 1, 1, 0}, {0, 0, 0, 0, 0}}},
        {{"FORCE_FIELDS_DAT_NULL"}, {{1, 1, 1, 1, 1}, {0, 0, 0, 0, 0}, {0, 0, 1, 1, 0}, {0, 0, 1, 0, 0}}},
        {{"FORCE_FIELDS_BCD_NULL", "FORCE_FIELDS_DAT_NULL", "FORCE_FIELDS_NOT_NULL"},
         {{1, 1, 1, 1, 1}, {0, 0, 0, 0, 0}, {0, 0, 1, 1, 0}, {0, 0, 0, 0, 0}}},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const char* name : names) {
            const bool on = std::find(c.switches.begin(), c.switches.end(), std::string(name)) != c.switches.end();
            setenv(name, on ? "1" : "0", 1);
            if (on) label += std::string(name) + " ";
        }
        // The session is started after the environment is set, so the driver sees this case's
        // switches.
        kvxhost::Session& s = Start();
        const int32_t h = OpenOk("walk");
        Rows seen;
        s.Clear(h);
        // A cleared buffer and a greater-than find on index 0 start the walk at the lowest RECNUM.
        s.Find(h, 0, kvxhost::FindMode::GT);
        // The walk ends at the first find error, or after five rows as a guard; four rows are
        // expected.
        while (s.LastError() == 0 && seen.size() < 5) {
            std::vector<int32_t> row;
            for (int32_t field = 1; field <= 5; ++field) row.push_back(s.GetAttribute(704, h, field));
            seen.push_back(row);
            s.Find(h, 0, kvxhost::FindMode::GT);
        }
        EXPECT_EQ(seen, c.expected) << label;
        // The session is released before the switches are unset, so the next case's Start sees
        // only its own settings.
        s_.reset();
        for (const char* name : names) unsetenv(name);
    }
}

TEST_F(Attributes, UnsupportedIdsAnswerNothingAndWarn) {
    kvxhost::Session& s = Start(0);
    const int32_t h = OpenOk("walk");
    // The first pass runs with reporting off and the second with it on; only the second may set
    // error 4285, and both must answer 0 or empty text.
    for (const int32_t report : {0, 1}) {
        s.runtime().SetAttribute(DF_REPORT_UNSUPPORTED_ATTRIBUTES, report);
        EXPECT_EQ(s.GetAttribute(404, h, 1, 1), 0);
        EXPECT_EQ(s.LastError(), report ? 4285 : 0);
        EXPECT_EQ(s.GetAttributeText(230, h, 1), "");
        EXPECT_EQ(s.LastError(), report ? 4285 : 0);
    }
    int warnings = 0;
    for (const std::string& line : s.TraceLines())
        if (line.find("WARNING: Unsupported Attribute (get):DF_INDEX_SEGMENT_FLAGS") != std::string::npos ||
            line.find("WARNING: Unsupported Attribute (get):DF_FIELD_GENERATE_ALWAYS") != std::string::npos)
            ++warnings;
    // Two ids over two passes give 4 warnings, so the warning is traced whether or not reporting
    // is on, even at trace level 0.
    EXPECT_EQ(warnings, 4);
}

// The read aliases answer what the ids they stand for answer, and are no
// unsupported attributes.
TEST_F(Attributes, ReadAliasesAnswerAsTheirIds) {
    kvxhost::Session& s = Start();
    const int32_t h = OpenOk("walk");
    // Reporting is on so that an alias taken for an unsupported attribute would show up as error
    // 4285.
    s.runtime().SetAttribute(DF_REPORT_UNSUPPORTED_ATTRIBUTES, 1);
    const struct {
        int32_t alias, id, item;
    } numbers[] = {{722, 1504, 0}, {722, 1504, 1}, {722, 1504, 5}};
    for (const auto& n : numbers) {
        EXPECT_EQ(s.GetAttribute(n.alias, h, n.item), s.GetAttribute(n.id, h, n.item)) << n.alias << "/" << n.item;
        EXPECT_EQ(s.LastError(), 0) << n.alias << ": " << s.LastErrorText();
    }
    const struct {
        int32_t alias, id, item;
        const char* answer;
    } texts[] = {{723, 1505, 2, "amount"}, {801, 1601, 2, "walk_born_desc"}, {609, 1413, 0, "walk"}};
    for (const auto& t : texts) {
        EXPECT_EQ(s.GetAttributeText(t.alias, h, t.item), t.answer) << t.alias;
        EXPECT_EQ(s.LastError(), 0) << t.alias << ": " << s.LastErrorText();
        EXPECT_EQ(s.GetAttributeText(t.id, h, t.item), t.answer) << t.id;
    }
    // A negative item is refused through the alias with 77, the same error as other out-of-range
    // field numbers.
    EXPECT_EQ(s.GetAttribute(722, h, -1), 0);
    EXPECT_EQ(s.LastError(), 77);
}

TEST_F(Attributes, NumbersOutsideTheRecordAreRefused) {
    kvxhost::Session& s = Start();
    const int32_t h = OpenOk("walk");
    // The bounds come from the open file, so the cases stay one past the real field, index and
    // segment counts.
    const int32_t fields = s.GetAttribute(111, h), indexes = s.GetAttribute(110, h);
    const int32_t segments = s.GetAttribute(301, h, 1);
    const struct {
        int32_t id, item, sub, error;
    } cases[] = {
        {203, -1, 0, 77}, {203, fields + 1, 0, 77}, {202, INT32_MIN, 0, 77}, {211, 1, fields + 1, 77},
        {211, 1, -1, 77}, {704, fields + 1, 0, 77}, {301, indexes + 1, 0, 4097}, {301, -1, 0, 4097},
        {305, 99, 0, 4097}, {401, 1, 0, 4099}, {401, 1, segments + 1, 4099}, {403, 1, 33, 4099},
        {402, -1, 1, 4099}, {403, indexes + 1, 1, 4099},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.GetAttribute(c.id, h, c.item, c.sub), 0) << c.id << " " << c.item << " " << c.sub;
        EXPECT_EQ(s.LastError(), c.error) << c.id << " " << c.item << " " << c.sub;
    }
    EXPECT_EQ(s.GetAttributeText(207, h, fields + 1), "");
    EXPECT_EQ(s.LastError(), 77);
    EXPECT_EQ(s.GetAttribute(101, 0), -1);  // no file
    EXPECT_EQ(s.LastError(), 72);
    // The fifth argument 1 asks for the copy held by a structure edit; with none open the read
    // fails with 4110.
    EXPECT_EQ(s.GetAttribute(101, h, 0, 0, 1), -1);  // no structure edit holds a copy
    EXPECT_EQ(s.LastError(), 4110);
    // Text reads into no room write nothing.
    s.calls().AttributeGetString(h, 1, 0, 207, nullptr, 10, 0);
    char one = 'z';
    s.calls().AttributeGetString(h, 1, 0, 207, &one, 0, 0);
    EXPECT_EQ(one, 'z');
}

TEST_F(Attributes, DatabaseAttributesNeedALogin) {
    // The module is only initialized, with no login, so database attributes are refused with 4144.
    s_ = std::make_unique<kvxhost::Session>(KVX_PG_MODULE_PATH);
    s_->Initialize();
    EXPECT_EQ(s_->GetAttribute(1014), 0);
    EXPECT_EQ(s_->LastError(), 4144);
    EXPECT_EQ(s_->GetAttributeText(1001), "");
    EXPECT_EQ(s_->LastError(), 4144);
}

TEST_F(Attributes, AHandleOfAnotherDriverIsNotRead) {
    kvxhost::Session& s = Start();
    const int32_t h = OpenOk("walk");
    // With the handle's driver name changed, this driver refuses the handle with 72; the name is
    // set back before TearDown releases the session.
    s.runtime().SetFileDriver(h, "DATAFLEX");
    EXPECT_EQ(s.GetAttribute(111, h), -1);
    EXPECT_EQ(s.LastError(), 72);
    s.runtime().SetFileDriver(h, "KVX_PG");
}

}  // namespace
