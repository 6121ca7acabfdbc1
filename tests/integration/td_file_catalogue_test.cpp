// Stored table definitions of real tables: a definition read from the
// catalogue survives its ".td" file field by field; GetTableDefinition
// rebuilds the same file record from the cache and from the file; and a
// definition deleted by one program is not found by the next one, which
// then reads the server's current structure.
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbdk/server_login.h"
#include "dbdk/definition_logins.h"
#include "model/df_index.h"
#include "model/driver_file.h"
#include "model/table_definition.h"
#include "model/td_cache.h"
#include "model/td_file.h"
#include "model/td_retrieval.h"
#include "pg/pg_sql_api.h"
#include "runtime/driver_state.h"
#include "runtime/file_search.h"
#include "runtime/text_helpers.h"
#include "support/pg_test_support.h"
#include "support/table_definition_checks.h"

namespace {

using kvx_test::Env;
using kvx_test::ExpectSameDefinition;
using kvx_test::UniqueName;

// The field definitions, DataFlex indexes and options of an open file, as
// the open path stores them in its table definition.
void StoreStructure(CDriverFile* file, const std::string& schema) {
    // Copies the record's structure into its definition, so a later write or compare sees what the
    // open would have stored. Fields run from 0 through numFields inclusive, so slot 0 (the RECNUM
    // slot) is stored too. A field without a name gets nativeField -1, so no server column is
    // linked back to it.
    CTableDefinition* table = file->tableDefinition;
    table->ClearFieldDefinitions();
    for (int32_t k = 0; k <= file->numFields; ++k) {
        const CDriverField& f = file->fields[k];
        auto* d = new CFieldDefinition;
        if (f.fieldName) std::strcpy(d->fieldName, f.fieldName);
        d->fieldNum = static_cast<uint32_t>(k);
        d->bufferLength = static_cast<uint32_t>(f.bufferLength);
        d->fieldLength = static_cast<uint32_t>(f.fieldLength);
        d->nativeLength = static_cast<uint32_t>(f.nativeLength);
        d->dataType = static_cast<uint32_t>(f.dataType);
        d->dfPrecision = static_cast<uint32_t>(f.dfPrecision);
        d->dfScale = static_cast<uint32_t>(f.dfScale);
        d->fieldIndex = static_cast<uint32_t>(f.fieldIndex);
        d->offset = static_cast<uint32_t>(f.offset);
        d->nullable = static_cast<uint8_t>(f.nullable);
        d->nativeField = f.fieldName ? f.nativeField : -1;
        d->hasInverseKey = f.inverseKeyField >= 0;
        // The three inverse-key slots are stored in the order C, D, B. Each slot that names an
        // inverse-key column (entry >= 0) also stores that column's native column; an empty slot
        // stores -1 for both.
        const int32_t entries[3] = {f.inverseKeyC, f.inverseKeyD, f.inverseKeyB};
        for (int kind = 0; kind < 3; ++kind) {
            d->inverseKey[kind] = entries[kind];
            d->inverseKeyColumn[kind] = entries[kind] >= 0 ? file->inverseKeyColumns[entries[kind]].nativeField : -1;
        }
        // RECNUM and identity fields are server-generated.
        d->isIdentity = (k == 0 && file->hasRecnum) || f.isIdentity ? 1 : 0;
        d->isComputed = static_cast<uint8_t>(f.isComputed);
        // Links the server column back to this field number. The field's inverse-key columns get
        // the same field number, and the field's own column becomes their base column, so a column
        // met later maps to the field it serves.
        if (d->nativeField >= 0) table->columns[d->nativeField]->fieldNumber = k;
        for (int32_t column : d->inverseKeyColumn) {
            if (column < 0) continue;
            table->columns[column]->fieldNumber = k;
            table->columns[column]->baseColumn = d->nativeField;
        }
        table->AddFieldDefinition(d);
    }
    // Indexes also run from 0 through numIndexes inclusive. Each keeps two segment lists:
    // dfSegments as the index declares them, by field number, and serverSegments, where each
    // segment is translated to its field's native column.
    table->ClearDataFlexIndexes();
    for (int32_t k = 0; k <= file->numIndexes; ++k) {
        const CDriverIndex& index = file->indexes[k];
        auto* x = new CDFIndex;
        x->indexNum = k;
        x->nativeIndex = index.nativeIndex;
        for (int32_t s = 0; s < index.numIndexSegments; ++s) {
            auto segment = std::make_unique<CIndexSegment>();
            const CDriverSegment& declared = index.indexSegments[s];
            segment->segmentField = declared.segmentField;
            segment->segmentPosition = s;
            segment->segmentCase = static_cast<uint8_t>(declared.segmentCase);
            segment->segmentDirection = static_cast<uint8_t>(declared.segmentDirection);
            // Type and type oid come from the field the segment names, not from the segment
            // itself.
            segment->dataType = static_cast<uint32_t>(file->fields[declared.segmentField].dataType);
            segment->typeOid = static_cast<uint32_t>(file->fields[declared.segmentField].nativeDataType);
            x->dfSegments.push_back(std::move(segment));
        }
        for (int32_t s = 0; s < index.numSegments; ++s) {
            auto segment = std::make_unique<CIndexSegment>();
            const CDriverField& f = file->fields[index.segments[s].segmentField];
            // Unlike dfSegments above, segmentField here holds the server column number of the
            // field, not the field number.
            segment->segmentField = f.nativeField;
            segment->segmentPosition = s;
            segment->dataType = static_cast<uint32_t>(f.dataType);
            segment->typeOid = static_cast<uint32_t>(f.nativeDataType);
            x->serverSegments.push_back(std::move(segment));
        }
        table->AddDataFlexIndex(x);
    }
    // Server and database come from PGHOST and PGDATABASE, falling back to localhost and postgres.
    // Owner and namespace are both the schema. The fixed epoch of 30 is what ExpectSameRecord
    // later requires as epochDay.
    CTableOptions& o = table->options;
    std::strcpy(o.serverName, Env("PGHOST", "localhost").c_str());
    std::strcpy(o.databaseName, Env("PGDATABASE", "postgres").c_str());
    std::strcpy(o.ownerName, schema.c_str());
    std::strcpy(o.namespaceName, schema.c_str());
    o.encodingId = -1;  // keep the connection's client encoding
    o.numFieldsActual = static_cast<uint32_t>(file->numFields);
    o.numInvKFields = static_cast<uint32_t>(file->numInvKFields);
    o.maxRows = 10;
    o.rowCaching = 1;
    o.hasRecnum = static_cast<uint8_t>(file->hasRecnum);
    o.primaryIndex = file->primaryIndex;
    o.primaryKey = file->primaryKey;
    o.epoch = 30;
    o.fileHandle = file->fileHandle;
}

// Each test gets a fresh schema and a login to the test server. It also gets a driver state of its
// own that lists one server login whose dbms is this api_. Every record made through NewFile is
// freed in TearDown.
class TdCatalogue : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok()) << admin_.Error();
        schema_ = UniqueName("kvx_m8_");
        admin_.Exec("create schema " + schema_);
        ASSERT_TRUE(kvx_test::LoginTestServer(api_)) << api_.m_ErrorText;

        // The login as the driver lists it.
        savedState_ = GetDriverState();
        state_ = {};
        SetDriverState(&state_);
        // calloc zeroes every field of the login. Its two names are strdup'ed so that TearDown can
        // free them with free.
        login_ = static_cast<CServerLogin*>(std::calloc(1, sizeof(CServerLogin)));
        login_->serverName = strdup(Env("PGHOST", "localhost").c_str());
        login_->userName = strdup(Env("PGUSER", "postgres").c_str());
        login_->dbms = &api_;
        state_.servers = login_;
        SetLoginText(CurrentServerName, login_->serverName);
        SetLoginText(LoginDatabase, Env("PGDATABASE", "postgres").c_str());
        // Each test starts with an empty definition cache; TearDown clears it again.
        ClearTableDefinitionCache();
    }
    void TearDown() override {
        // Records are freed first, while the login and the state they were built under are still
        // in place. The schema is dropped last, with cascade, taking its tables, sequence and
        // domain with it.
        for (CDriverFile* file : files_) FreeDriverFile(file);
        if (login_) {
            std::free(login_->serverName);
            std::free(login_->userName);
            std::free(login_);
        }
        SetDriverState(savedState_);
        ClearTableDefinitionCache();
        // Undoes the Local_TD_Path set in DeletedDefinitionIsNotFoundByTheNextProgram.
        ReleaseLocalTdPath();
        api_.Logout(true);
        if (admin_.Ok() && !schema_.empty()) admin_.Exec("drop schema " + schema_ + " cascade");
    }
    // The table name is double-quoted so that the mixed-case "Orders" and "Plain" keep their case
    // in SQL; the schema is left unquoted.
    std::string Q(const std::string& table) const { return schema_ + ".\"" + table + "\""; }
    // fileHandle 21 is carried into the stored options by StoreStructure, and it is checked again
    // after a rebuild. primaryKey starts at -1.
    CDriverFile* NewFile(const std::string& intPath) {
        CDriverFile* file = AllocateDriverFile();
        files_.push_back(file);
        file->physicalName = strdup(intPath.c_str());
        file->fileHandle = 21;
        file->primaryKey = -1;
        return file;
    }
    // A record as the open of its ".int" leaves it before it asks for a
    // ".td" file: the names of the table the ".int" states, the database
    // and namespace chosen for what it leaves to the defaults.
    CDriverFile* IntRecord(const std::string& intPath, const CTableOptions& stated, const char* table) {
        CDriverFile* file = NewFile(intPath);
        NameIntRecord(file, stated, table, schema_);
        return file;
    }
    // The omit flags copy the *Defaulted flags of the given options. A record made from a
    // definition's own options therefore states, and leaves to the defaults, exactly what that
    // definition does. The database name is always the environment's, whatever the options hold.
    static void NameIntRecord(CDriverFile* file, const CTableOptions& stated, const char* table,
                              const std::string& schema) {
        std::strcpy(file->tableName, table);
        std::strcpy(file->serverName, stated.serverName);
        std::strcpy(file->databaseName, Env("PGDATABASE", "postgres").c_str());
        std::strcpy(file->ownerName, schema.c_str());
        std::strcpy(file->namespaceName, schema.c_str());
        file->omitServerName = stated.serverNameDefaulted;
        file->omitDatabaseName = stated.databaseNameDefaulted;
        file->omitNamespace = stated.namespaceNameDefaulted;
        file->omitSchemaName = stated.ownerNameDefaulted;
    }

    // A file record built from the catalogue, with its structure stored in
    // its definition: the RECNUM table "Orders" with an upper-case inverse
    // key, a lower() and a descending index; or the identity table "Plain"
    // with a computed upper-case companion.
    CDriverFile* FromCatalogue(const std::string& table, const std::string& intPath) {
        // Builds the record in this order: fields from the columns, then the inverse key, the
        // server's indexes, the primary index chosen among them, the recomputed indexes and the
        // offsets. StoreStructure copies the finished result last, so the definition reflects
        // every step.
        int32_t number = api_.OpenTable(schema_.c_str(), table.c_str());
        EXPECT_GT(number, 0) << api_.m_ErrorText;
        if (number <= 0) return nullptr;
        CDriverFile* file = NewFile(intPath);
        file->dbms = &api_;
        file->tableDefinition = api_.FindOpenTable(number);
        file->tableNumber = number;
        // U_NAME is marked computed on its column before the fields are built from the columns, so
        // the field made from it carries isComputed.
        if (table == "Plain") file->tableDefinition->GetColumn(file->tableDefinition->FindColumnByName("U_NAME"))->isComputed = 1;
        EXPECT_EQ(BuildFieldArrayFromColumns(file), 0);
        // hasRecnum is set only when field 0 got a value buffer. ExpectSameRecord then requires
        // the rebuilt record to agree.
        file->hasRecnum = file->fields && file->fields[0].value ? 1 : 0;
        if (table == "Orders") {
            int32_t name = FindFieldByName(file->fields, "name", file->numFields);
            // Declares the existing name_INVC column to be the upper-case inverse key of "name".
            EXPECT_EQ(AddInverseKeyColumn(file, nullptr, name, "name_INVC", kInverseKeyUpper), 0);
        }
        EXPECT_NE(BuildIndexesFromServer(file), nullptr);
        file->primaryIndex = ChoosePrimaryIndex(file);
        EXPECT_EQ(RecomputeIndexes(file), 0);
        EXPECT_EQ(ComputeFieldOffsets(file, 0), 0);
        StoreStructure(file, schema_);
        // What the open stores with it: its ".int" text (one is made where
        // there is none), the server and the table's stamp.
        if (!std::filesystem::exists(intPath)) {
            std::filesystem::create_directories(std::filesystem::path(intPath).parent_path());
            std::ofstream(intPath) << "TABLE_NAME " << table << "\n";
        }
        // The origin text is built from the server, the table and the fingerprint of the .int
        // file. It is kept in the options' spareName, so it is written along with the definition.
        const std::string origin = DefinitionOrigin(file, &api_, schema_.c_str(), table.c_str(),
                                                    IntFileFingerprint(intPath.c_str()), true);
        EXPECT_FALSE(origin.empty());
        std::strcpy(file->tableDefinition->options.spareName, origin.c_str());
        return file;
    }
    // Orders has a quoted "RECNUM" filled from a sequence, a unique index on it, an expression
    // index on lower(name), and a unique index whose amount segment is descending. Plain has a
    // serial id and a stored generated U_NAME.
    void CreateTables() {
        admin_.Exec("create sequence " + schema_ + ".orders_seq");
        admin_.Exec("create table " + Q("Orders") + " (\"RECNUM\" int8 not null default nextval('" + schema_ +
                    ".orders_seq'), name varchar(30) default 'x', \"name_INVC\" varchar(30),"
                    " amount numeric(12,2) not null,"
                    " born date, notes text)");
        admin_.Exec("create unique index orders_rec on " + Q("Orders") + " (\"RECNUM\")");
        admin_.Exec("create index orders_name on " + Q("Orders") + " (lower(name), \"RECNUM\")");
        admin_.Exec("create unique index orders_amount on " + Q("Orders") + " (amount desc, \"RECNUM\")");
        admin_.Exec("create table " + Q("Plain") +
                    " (id serial primary key, \"NAME\" varchar(20), \"U_NAME\" varchar(20) generated always as"
                    " (upper(\"NAME\")) stored, city varchar(10) default 'Oslo')");
    }

    kvx_test::Admin admin_;
    std::string schema_;
    CPgSqlApi api_;
    DriverState* savedState_ = nullptr;
    DriverState state_{};
    CServerLogin* login_ = nullptr;
    std::vector<CDriverFile*> files_;
};

// The record GetTableDefinition builds against the one built from the catalogue.
void ExpectSameRecord(const CDriverFile* a, const CDriverFile* b) {
    // a is the record built from the catalogue and b the one GetTableDefinition built. The name is
    // taken from a's definition, because NewFile never sets tableName on a.
    EXPECT_STREQ(a->tableDefinition->tableName, b->tableName);
    EXPECT_EQ(b->hasRecnum, a->hasRecnum);
    EXPECT_EQ(b->primaryIndex, a->primaryIndex);
    EXPECT_EQ(b->primaryKey, a->primaryKey);
    EXPECT_EQ(b->primaryIndexNotUnique, a->primaryIndexNotUnique);
    // epochDay must have come from the stored epoch of 30.
    EXPECT_EQ(b->epochDay, 30);
    ASSERT_EQ(b->numFields, a->numFields);
    for (int32_t k = 0; k <= a->numFields; ++k) {
        const CDriverField &x = a->fields[k], &y = b->fields[k];
        SCOPED_TRACE(x.fieldName ? x.fieldName : "(none)");
        EXPECT_STREQ(x.fieldName, y.fieldName);
        EXPECT_EQ(x.fieldNum, y.fieldNum);
        EXPECT_EQ(x.dataType, y.dataType);
        EXPECT_EQ(x.bufferLength, y.bufferLength);
        EXPECT_EQ(x.fieldLength, y.fieldLength);
        EXPECT_EQ(x.dfPrecision, y.dfPrecision);
        EXPECT_EQ(x.offset, y.offset);
        EXPECT_EQ(x.nullable, y.nullable);
        EXPECT_EQ(x.inverseKeyC, y.inverseKeyC);
        EXPECT_EQ(x.isComputed, y.isComputed);
        // A field without a name has no server column, so its native number, type and default are
        // not compared.
        if (x.fieldName) {
            EXPECT_EQ(x.nativeField, y.nativeField);
            EXPECT_EQ(x.nativeDataType, y.nativeDataType);
            EXPECT_STREQ(x.defaultValue, y.defaultValue);
            EXPECT_EQ(x.defaultIsExpression, y.defaultIsExpression);
        }
        // Every field that has a buffer length must get a value buffer in the rebuilt record.
        if (x.bufferLength > 0) {
            ASSERT_NE(y.value, nullptr);
        }
    }
    ASSERT_EQ(b->numInvKFields, a->numInvKFields);
    for (int32_t i = 0; i < a->numInvKFields; ++i) {
        EXPECT_STREQ(a->inverseKeyColumns[i].invkName, b->inverseKeyColumns[i].invkName);
        EXPECT_EQ(a->inverseKeyColumns[i].nativeField, b->inverseKeyColumns[i].nativeField);
        EXPECT_EQ(a->inverseKeyColumns[i].invFromFieldNum, b->inverseKeyColumns[i].invFromFieldNum);
        EXPECT_EQ(a->inverseKeyColumns[i].caseSegment, b->inverseKeyColumns[i].caseSegment);
        ASSERT_NE(b->inverseKeyColumns[i].value, nullptr);
    }
    ASSERT_EQ(b->numIndexes, a->numIndexes);
    // Indexes are compared 0 through numIndexes. Both segment counts must match, but only the
    // server segments' field, case and direction are compared one by one.
    for (int32_t k = 0; k <= a->numIndexes; ++k) {
        const CDriverIndex &x = a->indexes[k], &y = b->indexes[k];
        SCOPED_TRACE(k);
        EXPECT_EQ(x.nativeIndex, y.nativeIndex);
        EXPECT_STREQ(x.nativeName, y.nativeName);
        ASSERT_EQ(x.numIndexSegments, y.numIndexSegments);
        ASSERT_EQ(x.numSegments, y.numSegments);
        for (int32_t s = 0; s < x.numSegments; ++s) {
            EXPECT_EQ(x.segments[s].segmentField, y.segments[s].segmentField);
            EXPECT_EQ(x.segments[s].segmentCase, y.segments[s].segmentCase);
            EXPECT_EQ(x.segments[s].segmentDirection, y.segments[s].segmentDirection);
        }
    }
}

// Copies the record's dynamic key field numbers, numDynamicKeyFields of them, into a vector so
// they can be compared whole.
std::vector<int32_t> DynamicKeys(const CDriverFile* file) {
    return std::vector<int32_t>(file->dynamicKeyFields, file->dynamicKeyFields + file->numDynamicKeyFields);
}

}  // namespace

// Writes each catalogue definition to a .td file and reads it back into a fresh definition, which
// must equal the original.
TEST_F(TdCatalogue, CatalogueDefinitionSurvivesItsFile) {
    CreateTables();
    std::string folder = std::filesystem::temp_directory_path() / UniqueName("kvx_td_");
    std::filesystem::create_directories(folder);
    for (const char* table : {"Orders", "Plain"}) {
        SCOPED_TRACE(table);
        CDriverFile* file = FromCatalogue(table, folder + "/" + table + ".int");
        ASSERT_NE(file, nullptr);
        std::string path = folder + "/" + table + ".td";
        CTDFile td;
        td.Open(path.c_str(), false);
        td.WriteTableDefinition(*file->tableDefinition);
        td.Close();
        CTableDefinition back;
        td.Open(path.c_str(), true);
        td.ReadTableDefinition(back);
        td.Close();
        ExpectSameDefinition(*file->tableDefinition, back, true);
    }
    std::filesystem::remove_all(folder);
}

TEST_F(TdCatalogue, CacheAndFileGiveTheRecordTheCatalogueGives) {
    CreateTables();
    std::string folder = std::filesystem::temp_directory_path() / UniqueName("kvx_td_");
    std::filesystem::create_directories(folder + "/Data");
    for (const char* table : {"Orders", "Plain"}) {
        std::string intPath = folder + "/Data/" + table + ".INT";
        CDriverFile* built = FromCatalogue(table, intPath);
        ASSERT_NE(built, nullptr);
        // The server-generated field: for Orders it is field 0, the RECNUM slot; for Plain it is
        // field 1, its serial id, since slot 0 has no column.
        const std::vector<int32_t> expectedKeys = std::string(table) == "Orders" ? std::vector<int32_t>{0}
                                                                                 : std::vector<int32_t>{1};
        // Each mode starts from a fresh record named only as its .int names it. The same built
        // definition serves as the source in both.
        for (uint32_t mode : {kTableDefinitionCached, kTableDefinitionTdFile}) {
            SCOPED_TRACE(std::string(table) + (mode == kTableDefinitionCached ? " cached" : " td file"));
            state_.tableDefinitionMode = mode;
            if (mode == kTableDefinitionCached) {
                // The cache key is the lower-cased .int path, so "Orders.INT" is stored under
                // "orders.int".
                ASSERT_TRUE(InsertTableDefinitionCache(ToLowerCopy(intPath).c_str(), built->tableDefinition));
            } else {
                ASSERT_EQ(CreateTableDefinitionFile(built), 0) << api_.m_ErrorText;
            }

            CDriverFile* file = IntRecord(intPath, built->tableDefinition->options, table);
            // dump starts at 7, so the test can see it reset: 0 when the definition came from the
            // cache, 1 when it came from the .td file.
            uint8_t dump = 7;
            ASSERT_EQ(GetTableDefinition(file, &dump, ServerLoginsForDefinitions()), 0);
            EXPECT_EQ(dump, mode == kTableDefinitionCached ? 0 : 1);
            ASSERT_NE(file->tableDefinition, nullptr);
            // The rebuilt record gets a definition of its own, not the built one, and that
            // definition is listed as an open table of api_.
            EXPECT_NE(file->tableDefinition, built->tableDefinition);
            EXPECT_EQ(api_.FindOpenTable(file->tableNumber), file->tableDefinition);
            EXPECT_GE(file->databaseEntry, 0);
            EXPECT_STREQ(file->serverName, login_->serverName);
            EXPECT_STREQ(file->databaseName, Env("PGDATABASE", "postgres").c_str());
            EXPECT_STREQ(file->ownerName, schema_.c_str());
            EXPECT_STREQ(file->namespaceName, schema_.c_str());
            EXPECT_EQ(file->tableDefinition->options.fileHandle, 21);
            ExpectSameRecord(built, file);
            // Server-generated fields are known whichever store it came from.
            EXPECT_EQ(DynamicKeys(file), expectedKeys);
            EXPECT_EQ(file->fields[expectedKeys[0]].isIdentity, 1);
            // Column 0 has a sequence default in both tables: the nextval of Orders' RECNUM and
            // Plain's serial id.
            EXPECT_EQ(file->tableDefinition->columns[0]->hasSequenceDefault, 1);
        }
    }
    std::filesystem::remove_all(folder);
}

TEST_F(TdCatalogue, StoredDefinitionOfAnotherDatabaseOrDamagedIsNotUsed) {
    CreateTables();
    std::string folder = std::filesystem::temp_directory_path() / UniqueName("kvx_td_");
    std::filesystem::create_directories(folder);
    std::string intPath = folder + "/orders.int";
    CDriverFile* built = FromCatalogue("Orders", intPath);
    ASSERT_NE(built, nullptr);
    state_.tableDefinitionMode = kTableDefinitionTdFile;

    // Stored as "the default database": it matches only while the default
    // database has the stored name.
    const CTableOptions& stated = built->tableDefinition->options;
    built->tableDefinition->options.databaseNameDefaulted = 1;
    ASSERT_EQ(CreateTableDefinitionFile(built), 0);
    // With the login's database renamed, a file stored as "the default database" no longer
    // matches: -1. Putting the name back makes it match again: 0.
    SetLoginText(LoginDatabase, "some_other_database");
    uint8_t dump = 0;
    EXPECT_EQ(GetTableDefinition(IntRecord(intPath, stated, "Orders"), &dump, ServerLoginsForDefinitions()), -1);
    SetLoginText(LoginDatabase, Env("PGDATABASE", "postgres").c_str());
    EXPECT_EQ(GetTableDefinition(IntRecord(intPath, stated, "Orders"), &dump, ServerLoginsForDefinitions()), 0);

    // A stored namespace other than the current default one.
    built->tableDefinition->options.namespaceNameDefaulted = 1;
    // Rewritten with the namespace stored as defaulted. While DefaultNamespace is empty the read
    // is refused; once it names the schema, the read succeeds and the definition's schemaName is
    // the schema.
    ASSERT_EQ(CreateTableDefinitionFile(built), 0);
    EXPECT_EQ(GetTableDefinition(IntRecord(intPath, stated, "Orders"), &dump, ServerLoginsForDefinitions()), -1);
    std::strcpy(DefaultNamespace, schema_.c_str());
    CDriverFile* file = IntRecord(intPath, stated, "Orders");
    EXPECT_EQ(GetTableDefinition(file, &dump, ServerLoginsForDefinitions()), 0);
    EXPECT_STREQ(file->tableDefinition->schemaName, schema_.c_str());

    // A file that is not of the table the ".int" names: another table name,
    // a name the ".int" states where the file says default or the other way
    // round, another server, database, namespace or owner. Nothing is
    // listed for it.
    const int32_t before = api_.ConnectionManager().m_TableCount;
    // Each variant changes one item of a fresh record. Database and namespace are now stored as
    // defaulted, so clearing their omit flags states what the file leaves to the default; setting
    // the server or schema flag does the reverse. "orders" differs from "Orders" only in case.
    const std::vector<std::function<void(CDriverFile*)>> others = {
        [](CDriverFile* f) { std::strcpy(f->tableName, "Plain"); },
        [](CDriverFile* f) { std::strcpy(f->tableName, "orders"); },
        [](CDriverFile* f) { f->omitServerName = 1; },
        [](CDriverFile* f) { f->omitDatabaseName = 0; },
        [](CDriverFile* f) { f->omitNamespace = 0; },
        [](CDriverFile* f) { f->omitSchemaName = 1; },
        [](CDriverFile* f) { std::strcpy(f->serverName, "elsewhere"); },
        [](CDriverFile* f) { std::strcpy(f->databaseName, "some_other_database"); },
        [](CDriverFile* f) { std::strcat(f->namespaceName, "_b"); },
        [](CDriverFile* f) { std::strcat(f->ownerName, "_b"); },
    };
    for (size_t k = 0; k < others.size(); ++k) {
        SCOPED_TRACE(k);
        CDriverFile* other = IntRecord(intPath, stated, "Orders");
        others[k](other);
        EXPECT_EQ(GetTableDefinition(other, &dump, ServerLoginsForDefinitions()), -1);
        EXPECT_EQ(other->tableDefinition, nullptr);
    }
    // No refused read may add an open table to the connection's list.
    EXPECT_EQ(api_.ConnectionManager().m_TableCount, before);
    // DefaultNamespace is global and TearDown does not reset it, so it is cleared here.
    DefaultNamespace[0] = '\0';

    // A damaged file is refused; the open then reads the catalogue.
    std::string td = TableDefinitionFileName(intPath.c_str());
    // Cutting the last 7 bytes leaves a damaged file. Its read must fail without listing a table.
    std::filesystem::resize_file(td, std::filesystem::file_size(td) - 7);
    int32_t listed = api_.ConnectionManager().m_TableCount;
    EXPECT_EQ(GetTableDefinition(IntRecord(intPath, stated, "Orders"), &dump, ServerLoginsForDefinitions()), -1);
    EXPECT_EQ(api_.ConnectionManager().m_TableCount, listed);
    std::filesystem::remove_all(folder);
}

// One program changes the table and deletes its stored definition, as a
// structure change does; a second program opening afresh finds no stored
// definition and reads the server's current structure.
TEST_F(TdCatalogue, DeletedDefinitionIsNotFoundByTheNextProgram) {
    CreateTables();
    std::string folder = std::filesystem::temp_directory_path() / UniqueName("kvx_td_");
    std::filesystem::create_directories(folder + "/Data");
    std::filesystem::create_directories(folder + "/Local");
    // Stored definitions go to the Local folder. The check below finds the file there under a
    // lower-cased name, orders.td.
    Local_TD_Path((folder + "/Local").c_str());
    std::string intPath = folder + "/Data/Orders.INT";
    state_.tableDefinitionMode = kTableDefinitionTdFile;
    CDriverFile* built = FromCatalogue("Orders", intPath);
    ASSERT_NE(built, nullptr);
    ASSERT_EQ(CreateTableDefinitionFile(built), 0);
    // Columns of the definition as stored, before the child adds one.
    const int32_t columnsBefore = built->tableDefinition->ColumnCount();

    // Each program: a login of its own, the stored definition if any, else
    // the catalogue. Exit status: the number of columns it got, with 100
    // added when it came from the store.
    auto open = [&]() -> int {
        // Runs only in a forked child, so pointing the shared login_ at this api changes nothing
        // in the parent. Exit 99 means the login failed, and 98 means the catalogue open failed. A
        // stored definition gives 100 plus its column count, which has to stay below 156 to fit
        // the exit byte.
        CPgSqlApi api;
        if (!kvx_test::LoginTestServer(api)) return 99;
        login_->dbms = &api;
        CDriverFile* file = AllocateDriverFile();
        file->physicalName = strdup(intPath.c_str());
        NameIntRecord(file, built->tableDefinition->options, "Orders", schema_);
        uint8_t dump = 0;
        int status;
        if (GetTableDefinition(file, &dump, ServerLoginsForDefinitions()) == 0) {
            status = 100 + file->tableDefinition->ColumnCount();
        } else {
            int32_t number = api.OpenTable(schema_.c_str(), "Orders");
            status = number > 0 ? api.FindOpenTable(number)->ColumnCount() : 98;
        }
        FreeDriverFile(file);
        api.Logout(true);
        return status;
    };
    auto inChild = [](const std::function<int()>& work) {
        // The child leaves through _exit, so no test-framework or atexit work runs twice. A child
        // that did not exit normally gives -1.
        pid_t pid = fork();
        if (pid == 0) _exit(work());
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    EXPECT_EQ(inChild(open), 100 + columnsBefore);  // stored definition used
    EXPECT_EQ(inChild([&] {
                  // An empty connection string lets libpq take host, database and user from the
                  // PG* environment variables.
                  PGconn* conn = PQconnectdb("");
                  PGresult* result =
                      PQexec(conn, ("alter table " + Q("Orders") + " add column added int4").c_str());
                  bool altered = PQresultStatus(result) == PGRES_COMMAND_OK;
                  PQclear(result);
                  PQfinish(conn);
                  // The path as the structure change has it, in another case.
                  return altered && DeleteTableDefinitionFile((folder + "/Data/ORDERS.INT").c_str()) == 0 ? 0 : 1;
              }),
              0);
    // The delete went through an upper-case path, yet the lower-cased file in Local is gone.
    EXPECT_FALSE(std::filesystem::exists(folder + "/Local/orders.td"));
    // Without a stored definition the child reads the catalogue: one more column, and no 100
    // added.
    EXPECT_EQ(inChild(open), columnsBefore + 1);  // the server's current structure
    std::filesystem::remove_all(folder);
}

// A stored definition keeps the server's names of the column types (a
// domain's own, a type kept as text): a table opened from its file names
// them as one read from the catalogue does. A file of the format before
// the column types changed meaning (version 8: domains stored as their own
// type, no types kept as text) is refused by its version, so that neither
// this driver nor an earlier one takes the other's file for its own.
TEST_F(TdCatalogue, TypeNamesSurviveTheFileAndOtherVersionsAreRefused) {
    // A domain, jsonb, time and int column cover both a domain's own type name and types the file
    // keeps as text.
    admin_.Exec("create domain " + schema_ + ".code as varchar(8)");
    admin_.Exec("create table " + Q("Typed") + " (id int primary key, c " + schema_ +
                ".code, j jsonb, t time, n int)");
    const int32_t number = api_.OpenTable(schema_.c_str(), "Typed");
    ASSERT_GT(number, 0) << api_.m_ErrorText;
    const CTableDefinition& table = *api_.FindOpenTable(number);
    const std::string folder = std::filesystem::temp_directory_path() / UniqueName("kvx_td_");
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/typed.td";
    CTDFile td;
    td.Open(path.c_str(), false);
    td.WriteTableDefinition(table);
    td.Close();
    CTableDefinition back;
    td.Open(path.c_str(), true);
    td.ReadTableDefinition(back);
    td.Close();
    ASSERT_EQ(back.ColumnCount(), table.ColumnCount());
    for (int32_t p = 0; p < table.ColumnCount(); ++p) {
        SCOPED_TRACE(table.columns[p]->name);
        EXPECT_STREQ(back.columns[p]->typeName, table.columns[p]->typeName);
        EXPECT_EQ(back.columns[p]->typeOid, table.columns[p]->typeOid);
    }
    // Column 1 is c; its type name is the domain, qualified by the schema.
    EXPECT_EQ(std::string(back.columns[1]->typeName), schema_ + ".code");

    // The same file saying version 8.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites bytes 8 to 11 with the four-byte little-endian integer 8, which the read has to
    // take as the file's version.
    file.seekp(8);
    const char eight[4] = {8, 0, 0, 0};
    file.write(eight, 4);
    file.close();
    CTableDefinition old;
    td.Open(path.c_str(), true);
    // The read must throw a CDBMSException with code 56 whose text names version 8. Reaching
    // ADD_FAILURE means the file was accepted.
    try {
        td.ReadTableDefinition(old);
        ADD_FAILURE() << "a version-8 file was read";
    } catch (const CDBMSException& error) {
        EXPECT_EQ(error.code, 56);
        EXPECT_NE(std::string(error.description).find("version 8"), std::string::npos) << error.description;
    }
    td.Close();
    std::filesystem::remove_all(folder);
}
