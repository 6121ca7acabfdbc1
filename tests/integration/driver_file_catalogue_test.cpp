// The driver file record built from tables the catalogue reader reads back
// from the real server: the field array's numbers, "U_" companions,
// overlaps, and the index array with its primary index and the matching
// of declared indexes to DESC, lower(), citext and inverse-key indexes.
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbdk/record_by_handle.h"
#include "model/driver_file.h"
#include "model/table_definition.h"
#include "pg/pg_sql_api.h"
#include "model/type_mapping.h"
#include "runtime/settings.h"
#include "support/pg_test_support.h"

namespace {

using kvx_test::UniqueName;

// Each test builds tables through an admin connection in a schema of its own, then reads them back
// through its own logged-in API to build driver file records by hand.
class DriverFileCatalogue : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok()) << admin_.Error();
        schema_ = UniqueName("kvx_m4_");
        admin_.Exec("create schema " + schema_);
        // A type named citext stands in for the extension's.
        admin_.Exec("create domain " + schema_ + ".citext as text");
        // The API logs in on a connection separate from admin_, so the tables admin_ creates are
        // seen only through the server's catalogue.
        ASSERT_TRUE(kvx_test::LoginTestServer(api_))
            << api_.m_ErrorText;
    }
    void TearDown() override {
        // Each record Open allocated is freed here. The schema is only dropped when SetUp got far
        // enough to name it.
        for (CDriverFile* file : files_) FreeDriverFile(file);
        api_.Logout(true);
        if (admin_.Ok() && !schema_.empty()) admin_.Exec("drop schema " + schema_ + " cascade");
    }
    std::string Q(const std::string& table) const { return schema_ + "." + table; }

    // A file record with the field array of a table read from the catalogue,
    // as the open builds it.
    CDriverFile* Open(const std::string& table) {
        // A number above 0 is the open table's number; on failure the test records the API's text
        // and gets nullptr back.
        int32_t number = api_.OpenTable(schema_.c_str(), table.c_str());
        EXPECT_GT(number, 0) << table << ": " << api_.m_ErrorText;
        if (number <= 0) return nullptr;
        CDriverFile* file = AllocateDriverFile();
        // files_ keeps every allocated record so TearDown can free it even when an assertion stops
        // the test.
        files_.push_back(file);
        file->dbms = &api_;
        file->tableDefinition = api_.FindOpenTable(number);
        // No primary key is set until the index array is built.
        file->primaryKey = -1;
        EXPECT_EQ(BuildFieldArrayFromColumns(file), 0);
        // Field 0 gets a value only when the table has a RECNUM column, and that sets hasRecnum.
        file->hasRecnum = file->fields && file->fields[0].value ? 1 : 0;
        return file;
    }
    // The index array of a table opened from the catalogue alone.
    void BuildIndexes(CDriverFile* file) {
        // When the server has no index, index 0 is reset as the RECNUM index; otherwise the
        // primary index is chosen from the server indexes. The indexes are then recomputed before
        // the offsets, in that order.
        ASSERT_NE(BuildIndexesFromServer(file), nullptr);
        if (file->numServerIndexes == 0) {
            ResetRecnumIndex(file);
        } else {
            file->primaryIndex = ChoosePrimaryIndex(file);
        }
        ASSERT_EQ(RecomputeIndexes(file), 0);
        ASSERT_EQ(ComputeFieldOffsets(file, 0), 0);
    }
    std::vector<int32_t> SegmentFields(const CDriverFile* file, int32_t index) const {
        std::vector<int32_t> fields;
        const CDriverIndex& i = file->indexes[index];
        for (int32_t s = 0; s < i.numSegments; ++s) fields.push_back(i.segments[s].segmentField);
        return fields;
    }
    const char* ServerName(const CDriverFile* file, int32_t index) const {
        int32_t native = file->indexes[index].nativeIndex;
        // A nativeIndex of -1 means no server index matched, and this returns "" instead of
        // looking one up.
        return native >= 0 ? file->tableDefinition->GetServerIndex(native)->name : "";
    }

    kvx_test::Admin admin_;
    std::string schema_;
    CPgSqlApi api_;
    std::vector<CDriverFile*> files_;
};

TEST_F(DriverFileCatalogue, FieldArrayOfARecnumTable) {
    admin_.Exec("create table " + Q("t_rec") +
                " (\"RECNUM\" int8 not null default 0, n30_0 numeric(30,0), n30_4 numeric(30,4),"
                " n10_12 numeric(10,12), name varchar(20) default 'abc', born date, stamp timestamp, notes text,"
                " flag int4 default 7)");
    CDriverFile* file = Open("t_rec");
    ASSERT_NE(file, nullptr);
    // The RECNUM column becomes field 0, so the eight other columns are fields 1 to 8.
    ASSERT_EQ(file->numFields, 8);
    EXPECT_EQ(file->hasRecnum, 1);
    const CDriverField& recnum = file->fields[0];
    EXPECT_STREQ(recnum.fieldName, "RECNUM");
    EXPECT_EQ(recnum.fieldLength, 14);
    EXPECT_EQ(recnum.bufferLength, 22);  // every int8, sign included
    EXPECT_EQ(recnum.dataType, kDfNumeric);

    struct Want {
        const char* name;
        int32_t dataType, dfPrecision, dfScale, fieldLength, bufferLength;
    };
    // Each row holds the values the field array should carry. For example, numeric(30,0) gives 14
    // digits, numeric(30,4) gives 22 with 4 decimals, numeric(10,12) gives 10 with 8, and text
    // gives 16384 with a 65540-byte buffer.
    const Want want[] = {
        {"n30_0", kDfNumeric, 14, 0, 14, 32},  {"n30_4", kDfNumeric, 22, 4, 22, 32},
        {"n10_12", kDfNumeric, 10, 8, 10, 12}, {"name", kDfAscii, 20, 0, 20, 84},
        {"born", kDfDate, 6, 0, 6, 40},        {"stamp", kDfDateTime, 23, 3, 23, 40},
        {"notes", kDfText, 16384, 0, 16384, 65540}, {"flag", kDfNumeric, 11, 0, 11, 12},
    };
    // Field k is column k, with RECNUM counted as 0, so fieldNum and nativeField both equal k.
    for (int32_t k = 1; k <= 8; ++k) {
        const CDriverField& f = file->fields[k];
        const Want& w = want[k - 1];
        SCOPED_TRACE(w.name);
        EXPECT_STREQ(f.fieldName, w.name);
        EXPECT_EQ(f.fieldNum, k);
        EXPECT_EQ(f.nativeField, k);
        EXPECT_EQ(f.dataType, w.dataType);
        EXPECT_EQ(f.dfPrecision, w.dfPrecision);
        EXPECT_EQ(f.dfScale, w.dfScale);
        EXPECT_EQ(f.fieldLength, w.fieldLength);
        EXPECT_EQ(f.bufferLength, w.bufferLength);
    }
    // The server's default 'abc' is read back as the plain value abc, and it is not an expression.
    EXPECT_STREQ(file->fields[4].defaultValue, "abc");
    EXPECT_EQ(file->fields[4].defaultIsExpression, 0);
    EXPECT_STREQ(file->fields[8].defaultValue, "7");

    // Without indexes index 0 is the RECNUM index and the primary index.
    BuildIndexes(file);
    EXPECT_EQ(file->primaryIndex, 0);
    EXPECT_EQ(SegmentFields(file, 0), std::vector<int32_t>{0});
    // A RECNUM index that no unique server index backs is flagged as not unique.
    EXPECT_EQ(file->primaryIndexNotUnique, 1);
    EXPECT_EQ(file->fields[1].offset, 1);
    EXPECT_EQ(file->fields[2].offset, 8);  // 14 digits in 7 bytes
}

TEST_F(DriverFileCatalogue, FieldArrayWithoutRecnumAndWithAnUpperCompanion) {
    admin_.Exec("create table " + Q("t_plain") +
                " (id serial, \"NAME\" varchar(20),"
                " \"U_NAME\" varchar(20) generated always as (upper(\"NAME\")) stored, city varchar(10))");
    CDriverFile* file = Open("t_plain");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->hasRecnum, 0);
    EXPECT_EQ(file->fields[0].fieldName, nullptr);
    // Without RECNUM, a serial column becomes an identity field, and its default is marked as an
    // expression.
    EXPECT_EQ(file->fields[1].isIdentity, 1);  // serial without RECNUM
    EXPECT_EQ(file->fields[1].defaultIsExpression, 1);

    // The catalogue marks the generated column computed: the companion
    // leaves the fields.
    CTableDefinition* table = file->tableDefinition;
    EXPECT_EQ(table->GetColumn(table->FindColumnByName("U_NAME"))->isComputed, 1);
    EXPECT_EQ(table->GetColumn(table->FindColumnByName("U_NAME"))->hasDefault, 0);
    // The fields are id, NAME and city. city is the table's fourth column, but it is field 3 with
    // nativeField 3.
    ASSERT_EQ(file->numFields, 3);
    EXPECT_STREQ(file->fields[3].fieldName, "city");
    EXPECT_EQ(file->fields[3].fieldNum, 3);
    EXPECT_EQ(file->fields[3].nativeField, 3);
    // U_NAME is kept apart as an inverse-key column, tied to field 2 (NAME).
    ASSERT_EQ(file->numInvKFields, 1);
    EXPECT_STREQ(file->inverseKeyColumns[0].invkName, "U_NAME");
    EXPECT_EQ(file->inverseKeyColumns[0].nativeField, 2);
    EXPECT_EQ(file->inverseKeyColumns[0].invFromFieldNum, 2);
    EXPECT_EQ(file->fields[2].inverseKeyC, 0);
}

TEST_F(DriverFileCatalogue, OverlapsFromIntDescriptions) {
    admin_.Exec("create table " + Q("t_ov") + " (a varchar(4), n numeric(6,0), b varchar(5), \"PART\" varchar(3))");
    CDriverFile* file = Open("t_ov");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->numFields, 4);
    // Field 4: a pure overlap of a and n; field 5: PART, a partial overlap
    // with its own column covering the middle of a and n.
    CDriverField whole{};
    // OV is defined as field 4 and covers fields 1 and 2, a and n, as a whole.
    whole.dataType = kDfOverlap;
    whole.fieldName = strdup("OV");
    whole.startOverlap = 1;
    whole.endOverlap = 2;
    ASSERT_EQ(DefineFieldFromIntValue(file, &whole, 4), 0);
    CDriverField part{};
    part.dataType = kDfOverlap;
    part.fieldName = const_cast<char*>("PART");
    part.partialOverlap = 1;
    part.startOverlap = 1;
    part.endOverlap = 2;
    // PART starts at byte 3 of a and ends at byte 1 of n.
    part.startOffSet = 3;
    part.endOffSet = 1;
    ASSERT_EQ(DefineFieldFromIntValue(file, &part, 5), 0);
    ASSERT_EQ(file->numFields, 5);
    EXPECT_STREQ(file->fields[3].fieldName, "b");
    EXPECT_STREQ(file->fields[4].fieldName, "OV");
    EXPECT_STREQ(file->fields[5].fieldName, "PART");
    EXPECT_EQ(file->fields[5].nativeField, 3);

    ASSERT_EQ(ComputeFieldOffsets(file, 1), 0);
    ASSERT_EQ(ComputeOverlapLengths(file), 0);
    // a takes 4 bytes, n's 6 digits take 3 and b takes 5, so the record is 12 bytes; the overlaps
    // add nothing. OV spans a and n, giving offset 1 and length 4 + 3 = 7. PART runs from byte 3
    // to byte 5, giving offset 3 and length 3.
    EXPECT_EQ(file->recordLength, 4 + 3 + 5);
    EXPECT_EQ(file->fields[4].offset, 1);
    EXPECT_EQ(file->fields[4].fieldLength, 7);
    EXPECT_EQ(file->fields[5].offset, 3);
    EXPECT_EQ(file->fields[5].fieldLength, 3);
    EXPECT_EQ(file->fields[5].bufferLength, 3);  // its own column's length

    // A declared segment on the pure overlap expands to the fields it covers.
    AllocateIndexArray(file, 2, 1);
    SetIndexSegmentFromInt(file, 1, 0, "4", 1);
    SetIndexSegmentFromInt(file, 2, 0, "3", 1);
    file->primaryIndex = 1;
    ASSERT_EQ(RecomputeIndexes(file), 0);
    // After the recompute, the OV segment is replaced by fields 1 and 2, and b follows as field 3.
    EXPECT_EQ(SegmentFields(file, 1), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(IsFieldInIndex(file, 1, 2, 1), 1);
}

TEST_F(DriverFileCatalogue, RecnumTableWithAUniqueIndexHasIndexZeroAsPrimary) {
    admin_.Exec("create table " + Q("t_ri") + " (recnum int4 not null, name varchar(20), code int4)");
    admin_.Exec("create unique index t_ri_recnum on " + Q("t_ri") + " (recnum)");
    admin_.Exec("create index t_ri_code on " + Q("t_ri") + " (code)");
    admin_.Exec("create index t_ri_name on " + Q("t_ri") + " (name, recnum)");
    CDriverFile* file = Open("t_ri");
    ASSERT_NE(file, nullptr);
    BuildIndexes(file);
    // The unique index on recnum backs index 0, so index 0 is the primary index and it is unique.
    EXPECT_EQ(file->primaryIndex, 0);
    EXPECT_EQ(file->primaryIndexNotUnique, 0);
    EXPECT_STREQ(ServerName(file, 0), "t_ri_recnum");
    // The index on (name, recnum) gets segments {1, 0}: name is field 1 and recnum is field 0.
    ASSERT_EQ(file->numIndexes, 2);
    // The other server indexes keep the DataFlex numbers the reader gave them.
    for (int32_t k = 1; k <= 2; ++k) {
        int32_t native = file->indexes[k].nativeIndex;
        ASSERT_GE(native, 0);
        EXPECT_EQ(file->tableDefinition->GetServerIndex(native)->dfIndexNumber, k);
    }
    EXPECT_STREQ(ServerName(file, 1), "t_ri_code");
    EXPECT_EQ(SegmentFields(file, 1), std::vector<int32_t>{2});
    EXPECT_EQ(SegmentFields(file, 2), (std::vector<int32_t>{1, 0}));
}

TEST_F(DriverFileCatalogue, WithoutRecnumThePrimaryIndexIsTheFirstUniqueOnNumbers) {
    admin_.Exec("create table " + Q("t_pi") + " (name varchar(20) not null, id int4 not null, city varchar(10))");
    admin_.Exec("create unique index a_name on " + Q("t_pi") + " (name)");
    admin_.Exec("create unique index b_id on " + Q("t_pi") + " (id)");
    admin_.Exec("create index c_city on " + Q("t_pi") + " (city)");
    CDriverFile* file = Open("t_pi");
    ASSERT_NE(file, nullptr);
    BuildIndexes(file);
    // The unique index on the number column, b_id, is chosen over a_name, even though a_name sorts
    // first.
    EXPECT_STREQ(ServerName(file, file->primaryIndex), "b_id");
    EXPECT_EQ(file->primaryIndexNotUnique, 0);
    EXPECT_EQ(NextOverlapSubfield(file, 0, 0), 2);  // field 0 stands for the key

    // A primary key is numbered first by the reader: the primary index is
    // still the DataFlex index tied to the chosen server index.
    admin_.Exec("create table " + Q("t_pk") + " (code varchar(5), id int4 primary key)");
    admin_.Exec("create index a_code on " + Q("t_pk") + " (code)");
    CDriverFile* keyed = Open("t_pk");
    ASSERT_NE(keyed, nullptr);
    BuildIndexes(keyed);
    // The primary key and the primary index end up as the same DataFlex index, the one tied to
    // t_pk_pkey.
    EXPECT_EQ(keyed->primaryKey, keyed->primaryIndex);
    EXPECT_STREQ(ServerName(keyed, keyed->primaryIndex), "t_pk_pkey");
    EXPECT_EQ(keyed->primaryIndexNotUnique, 0);

    // Nothing unique: index 1, flagged for the record changes.
    admin_.Exec("create table " + Q("t_nu") + " (code varchar(5), id int4)");
    admin_.Exec("create index a_nu on " + Q("t_nu") + " (id)");
    CDriverFile* loose = Open("t_nu");
    ASSERT_NE(loose, nullptr);
    BuildIndexes(loose);
    EXPECT_EQ(loose->primaryIndex, 1);
    EXPECT_EQ(loose->primaryIndexNotUnique, 1);
}

TEST_F(DriverFileCatalogue, DeclaredIndexesMatchDescLowerCitextAndInverseKeyIndexes) {
    admin_.Exec("create table " + Q("t_m") + " (name varchar(20), code int4, ci " + schema_ +
                ".citext, city varchar(10), \"CITY_INVD\" varchar(10), id int4 not null)");
    admin_.Exec("create index m_desc on " + Q("t_m") + " (code desc, id)");
    admin_.Exec("create unique index m_lower on " + Q("t_m") + " (lower(name))");
    admin_.Exec("create index m_ci on " + Q("t_m") + " (ci)");
    admin_.Exec("create index m_inv on " + Q("t_m") + " (\"CITY_INVD\", id)");
    admin_.Exec("create unique index m_id on " + Q("t_m") + " (id)");
    CDriverFile* file = Open("t_m");
    ASSERT_NE(file, nullptr);
    // The open attaches "_INVD" columns to the field named like the rest.
    ASSERT_EQ(AddInverseKeyColumn(file, &file->fields[4], 4, "CITY_INVD", kInverseKeyUnstated), 0);
    ASSERT_EQ(file->numFields, 5);  // name, code, ci, city, id

    struct Segment {
        const char* field;
        const char* caseWord;
        const char* direction;
    };
    // Each segment is set by three calls (its field, its case word, its direction), numbered from
    // 1. An optional name is put in nativeName before the matching runs.
    auto declare = [&](int32_t number, const std::vector<Segment>& segments, const char* name = nullptr) {
        AllocateIndexArray(file, static_cast<int32_t>(segments.size()), number);
        for (size_t s = 0; s < segments.size(); ++s) {
            int32_t count = static_cast<int32_t>(s) + 1;
            SetIndexSegmentFromInt(file, count, 0, segments[s].field, number);
            SetIndexSegmentFromInt(file, count, 1, segments[s].caseWord, number);
            SetIndexSegmentFromInt(file, count, 2, segments[s].direction, number);
        }
        if (name) file->indexes[number].nativeName = strdup(name);
    };
    // The case is used and code descends while id ascends, which fits m_desc.
    declare(1, {{"2", "USED", "DESCENDING"}, {"5", "USED", "ASCENDING"}});
    // A segment on name with the case ignored can only be matched by m_lower's lower(name).
    declare(2, {{"1", "IGNORED", "ASCENDING"}});
    // ci with the case ignored fits the citext index m_ci.
    declare(3, {{"3", "IGNORED", "ASCENDING"}});
    declare(4, {{"4", "USED", "DESCENDING"}, {"5", "USED", "ASCENDING"}});  // settles CITY_INVD
    declare(5, {{"5", "USED", "ASCENDING"}}, "IDX1");                        // m_id under another name
    declare(6, {{"1", "USED", "ASCENDING"}});                                // no case-sensitive index on name
    // Before the matching, city is not yet marked as having a descending inverse key.
    EXPECT_EQ(file->fields[4].inverseKeyD, 0);

    MatchIndexesToServer(file);
    EXPECT_STREQ(ServerName(file, 1), "m_desc");
    EXPECT_STREQ(ServerName(file, 2), "m_lower");
    EXPECT_STREQ(ServerName(file, 3), "m_ci");
    EXPECT_STREQ(ServerName(file, 4), "m_inv");
    EXPECT_EQ(file->indexes[5].nativeIndex, -1);
    EXPECT_EQ(file->indexes[6].nativeIndex, -1);
    // A matched index gets its server name written into nativeName.
    EXPECT_STREQ(file->indexes[2].nativeName, "m_lower");

    ASSERT_EQ(RecomputeIndexes(file), 0);
    file->primaryIndex = 2;
    // Index 2 (m_lower) is unique and gives 0, while index 1 (m_desc) is not unique and gives 1.
    EXPECT_EQ(UpdatePrimaryIndexUniqueness(file), 0);
    file->primaryIndex = 1;
    EXPECT_EQ(UpdatePrimaryIndexUniqueness(file), 1);
}

}  // namespace
