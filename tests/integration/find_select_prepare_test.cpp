// A find SELECT put together from the table model's parts (select list,
// quoted names, key parameters) is accepted by the real server, on names
// with mixed case, blanks and double quotes, with the parameters and the
// column order the model expects.
#include <libpq-fe.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/df_index.h"
#include "model/icf.h"
#include "model/table_definition.h"
#include "pg/qualified_names.h"
#include "model/type_mapping.h"
#include "runtime/sql_text.h"
#include "support/admin_connection.h"
#include "support/pg_env.h"

namespace {

// One column as both the server table and the model define it; name must equal the server's column
// name byte for byte, because PrepareAndDescribe compares it with PQfname.
struct Column {
    const char* name;
    uint32_t typeOid;
    uint32_t length;
    uint32_t scale;
};

// The server table and the model of it share these names.
const Column kColumns[] = {
    {"Id", kPgInt4, 10, 0},
    {"Cust\"Name", kPgVarchar, 30, 0},
    {"amount", kPgNumeric, 10, 2},
    {"Born Day", kPgDate, 4, 0},
    {"notes", kPgText, 0, 0},
};
// Positions in kColumns, and so in model_.columns, because BuildModel adds the columns in this
// order; used as segment fields.
constexpr int32_t kId = 0, kName = 1;

class FindSelectPrepare : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok()) << admin_.Error();
        admin_.Exec("set client_min_messages = warning");
        // The schema name mixes case, blanks and double quotes to exercise quoting, and the pid
        // and time keep parallel or repeated runs apart.
        schema_ = "Kvx M3 \"q\" " + std::to_string(getpid()) + "_" + std::to_string(std::time(nullptr));
        table_ = "Order \"Lines\"";
        const std::string qualified = QuoteSqlIdentifier(schema_) + "." + QuoteSqlIdentifier(table_);
        admin_.Exec("create schema " + QuoteSqlIdentifier(schema_));
        // Columns are created in kColumns order, so the server's attribute order matches the
        // model's column indexes; the doubled quote makes the column name Cust"Name.
        admin_.Exec("create table " + qualified +
                    " (\"Id\" int4 not null, \"Cust\"\"Name\" varchar(30), amount numeric(10,2),"
                    " \"Born Day\" date, notes text)");
        admin_.Exec("create unique index on " + qualified + " (\"Id\")");
        // Matches index 1 of the model: a lowered name segment, then Id.
        admin_.Exec("create index on " + qualified + " (lower(\"Cust\"\"Name\"), \"Id\")");
        // 'Smith' and 'SMITH' both lower to smith, so only the Id segment tells rows 2 and 3
        // apart.
        admin_.Exec("insert into " + qualified +
                    " values (1, 'Jones', 1.50, '2001-02-03', 'a'), (2, 'Smith', 2.25, '2002-03-04', 'b'),"
                    " (3, 'SMITH', 3.00, '2003-04-05', 'c')");
        BuildModel();
    }

    void TearDown() override {
        // schema_ stays empty if SetUp stopped before naming it, and then there is nothing to
        // drop.
        if (admin_.Ok() && !schema_.empty())
            admin_.Exec("drop schema " + QuoteSqlIdentifier(schema_) + " cascade");
    }


    void BuildModel() {
        std::strcpy(model_.tableName, table_.c_str());
        std::strcpy(model_.schemaName, schema_.c_str());
        WriteQualifiedName(model_.qualifiedName, sizeof model_.qualifiedName, schema_.c_str(), table_.c_str(), true);
        for (const Column& c : kColumns) {
            // Each AddColumn appends, so the column's index in the model is its position in
            // kColumns.
            auto* column = new CColumnDefinition;
            std::strcpy(column->name, c.name);
            column->typeOid = c.typeOid;
            column->length = c.length;
            column->scale = c.scale;
            model_.AddColumn(column);
        }
        // Index 0 is the Id alone; index 1 is the lowered name at position 0 and the Id at
        // position 1.
        auto* primary = new CDFIndex;
        primary->indexNum = 0;
        primary->serverSegments.push_back(Segment(kId, 0, kDfNumeric, false));
        model_.AddDataFlexIndex(primary);
        auto* byName = new CDFIndex;
        byName->indexNum = 1;
        byName->serverSegments.push_back(Segment(kName, 0, kDfAscii, true));
        byName->serverSegments.push_back(Segment(kId, 1, kDfNumeric, false));
        model_.AddDataFlexIndex(byName);
        model_.options.maxRows = 1;
        model_.loaded = 1;
    }

    // lower is stored as 0 or 1 in lowerCase, which EqStatement reads to wrap the column in
    // lower().
    static std::unique_ptr<CIndexSegment> Segment(int32_t column, int32_t position, uint32_t dataType, bool lower) {
        auto segment = std::make_unique<CIndexSegment>();
        segment->segmentField = column;
        segment->segmentPosition = position;
        segment->dataType = dataType;
        segment->lowerCase = lower ? 1 : 0;
        return segment;
    }

    // The EQ statement of an index: the select list, then each key column
    // compared with its parameter (through lower() where the index has it).
    std::string EqStatement(CDFIndex* index) {
        CBuffer sql;
        sql.AppendText("select ");
        // The list holds only the selected columns; PrepareAndDescribe checks the order the server
        // reports against each column's resultIndex.
        sql.AppendText(model_.GetSelectList(nullptr));
        sql.AppendText(" from ");
        sql.AppendText(model_.qualifiedName);
        sql.AppendText(" where (");
        // Entry i of the list belongs to segment i, which the loop relies on when it pairs
        // lowerCase with columnName and placeholder.
        CFieldValueList* keys = model_.GetIndexParameterList(index);
        for (size_t i = 0; i < index->serverSegments.size(); ++i) {
            // For index 1 the clause reads where (lower(<name>) = <first placeholder> AND <Id> =
            // <second placeholder>).
            if (i) sql.AppendText(" AND ");
            bool lower = index->serverSegments[i]->lowerCase;
            if (lower) sql.AppendText("lower(");
            sql.AppendQuoted((*keys)[i].columnName);
            sql.AppendText(lower ? ") = " : " = ");
            sql.AppendText((*keys)[i].placeholder);
        }
        sql.AppendText(")");
        return sql.Text();
    }

    // Prepares the statement and checks the server's view of it: k
    // parameters and the listed columns, in the order of their resultIndex.
    void PrepareAndDescribe(const std::string& sql, int expectedParameters, const std::vector<int32_t>& listed) {
        // Each call gets a new name, since a statement name can be prepared only once per
        // connection.
        const std::string name = "kvx_m3_" + std::to_string(++statements_);
        PGresult* prepared = PQprepare(admin_.Raw(), name.c_str(), sql.c_str(), 0, nullptr);
        ASSERT_EQ(PQresultStatus(prepared), PGRES_COMMAND_OK) << sql << "\n" << admin_.Error();
        PQclear(prepared);
        PGresult* described = PQdescribePrepared(admin_.Raw(), name.c_str());
        ASSERT_EQ(PQresultStatus(described), PGRES_COMMAND_OK) << admin_.Error();
        EXPECT_EQ(PQnparams(described), expectedParameters);
        // ASSERT here, so the loop below never reads past the described fields.
        ASSERT_EQ(PQnfields(described), static_cast<int>(listed.size()));
        for (size_t i = 0; i < listed.size(); ++i) {
            EXPECT_STREQ(PQfname(described, static_cast<int>(i)), kColumns[listed[i]].name);
            // The server's field position must equal the model's resultIndex, which RunWithKeys
            // uses to read values.
            EXPECT_EQ(model_.columns[listed[i]]->resultIndex, static_cast<int32_t>(i));
        }
        PQclear(described);
        // Set only after every ASSERT passed; a failed prepare leaves the earlier name in place.
        statementName_ = name;
    }

    // Runs the last prepared statement with the index's key parameters.
    std::vector<std::string> RunWithKeys(CDFIndex* index, int32_t valueColumn) {
        CFieldValueList* keys = model_.GetIndexParameterList(index);
        std::vector<const char*> values;
        // Values are passed as text in entry order, so FillIndexParameters must have run after the
        // keys were set.
        for (const CFieldValueBuffer& key : keys->entries) values.push_back(key.data);
        PGresult* result = PQexecPrepared(admin_.Raw(), statementName_.c_str(), static_cast<int>(values.size()),
                                          values.data(), nullptr, nullptr, 0);
        std::vector<std::string> rows;
        EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << admin_.Error();
        // The result column comes from resultIndex, not from the kColumns position, because
        // unselected columns shift later ones left.
        int field = model_.columns[valueColumn]->resultIndex;
        for (int row = 0; row < PQntuples(result); ++row) rows.push_back(PQgetvalue(result, row, field));
        PQclear(result);
        return rows;
    }

    kvx_test::Admin admin_;
    std::string schema_;
    std::string table_;
    CTableDefinition model_;
    int statements_ = 0;
    std::string statementName_;
};

TEST_F(FindSelectPrepare, EveryColumnWithLowerCasedKey) {
    CDFIndex* byName = model_.GetDataFlexIndex(1);
    // With column 3 dropped, notes moves to result position 3, hence the list {0, 1, 2, 4}.
    model_.SetColumnSelected(3, 0);  // "Born Day" not fetched
    const std::string sql = EqStatement(byName);
    PrepareAndDescribe(sql, 2, {0, 1, 2, 4});

    byName->serverSegments[0]->SetKey("SMITH", 5);
    byName->serverSegments[1]->SetKey("2", 1);
    model_.FillIndexParameters(byName);
    // FillIndexParameters lowers the key of a lowerCase segment, so "SMITH" becomes "smith" to
    // match lower() in the statement.
    EXPECT_STREQ(byName->serverSegments[0]->key, "smith");
    // smith with Id 2 is the Smith row (amount 2.25); with Id 3 it is the SMITH row (3.00).
    EXPECT_EQ(RunWithKeys(byName, 2), std::vector<std::string>{"2.25"});
    byName->serverSegments[1]->SetKey("3", 1);
    model_.FillIndexParameters(byName);
    EXPECT_EQ(RunWithKeys(byName, 2), std::vector<std::string>{"3.00"});
}

TEST_F(FindSelectPrepare, FirstIcfFindFetchesTheKeyColumnsOnly) {
    ICF& icf = TableIcf(model_);
    icf.Init(3, model_.ColumnCount(), model_.columns, model_.fieldDefinitions, model_.dfIndexes, 0);
    // After one EQ reference through index 1, the select list narrows to the two key columns, Id
    // and the name.
    ASSERT_TRUE(AddReference(icf, 1, kFindEQ, nullptr));
    CDFIndex* byName = model_.GetDataFlexIndex(1);
    PrepareAndDescribe(EqStatement(byName), 2, {kId, kName});

    byName->serverSegments[0]->SetKey("Jones", 5);
    byName->serverSegments[1]->SetKey("1", 1);
    model_.FillIndexParameters(byName);
    EXPECT_EQ(RunWithKeys(byName, kName), std::vector<std::string>{"Jones"});

    // A REFRESH reads the columns referenced since the find, and the key
    // columns of the record's identity with them.
    IcfReferenceColumn(icf, 4);
    ASSERT_TRUE(AddReference(icf, 0, kFindRefresh, nullptr));
    PrepareAndDescribe(EqStatement(model_.GetDataFlexIndex(0)), 1, {kId, 4});
}

}  // namespace
