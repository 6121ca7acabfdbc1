// The key order of a static table's lists against the server's ORDER BY:
// numbers as numeric, date-times as timestamps, texts byte by byte (COLLATE
// "C", trailing blanks counted but in char(n)), descending segments and two-segment
// keys. Equal keys come in the list with the row read later first, which
// the statements ask for with "i desc".
#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/driver_file.h"
#include "model/static_table.h"
#include "model/table_definition.h"
#include "model/type_mapping.h"
#include "support/admin_connection.h"
#include "support/pg_env.h"

namespace {

// One key segment's column: its name serves both the driver field and the table column, dataType
// and typeOid pick the driver and server types, and a nonzero descending marks the segment
// descending.
struct Column {
    const char* name;
    int32_t dataType;
    uint32_t typeOid;
    int32_t descending;
};

// Each test calls Build, then PutRows, then compares ListOrder, the list the driver builds, with
// ServerOrder over the same texts; both give row numbers as decimal text so the vectors compare
// directly.
class StaticOrderServer : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok()) << admin_.Error();
        file_ = AllocateDriverFile();
        file_->tableDefinition = &table_;
        file_->staticLoadIndex = -1;
        table_.loaded = 1;
    }
    void TearDown() override {
        FreeDriverFile(file_);
    }

    // One field and column per entry, and index 1 over all of them.
    void Build(const std::vector<Column>& columns) {
        file_->numFields = static_cast<int32_t>(columns.size());
        // Fields are numbered from 1, so one more slot than the columns is allocated and slot 0
        // stays a placeholder, which is why the loop runs to i <= size.
        file_->fields = static_cast<CDriverField*>(std::calloc(columns.size() + 1, sizeof(CDriverField)));
        // Two index slots so that index 1 exists; slot 0 stays zeroed.
        file_->indexes = static_cast<CDriverIndex*>(std::calloc(2, sizeof(CDriverIndex)));
        file_->indexEntries = 2;
        file_->numIndexes = 1;
        CDriverIndex& index = file_->indexes[1];
        index.numSegments = static_cast<int32_t>(columns.size());
        index.segments = static_cast<CDriverSegment*>(std::calloc(columns.size(), sizeof(CDriverSegment)));
        // Slot 0 also gets the -1 inverse keys and nativeField -1; for the others nativeField is
        // the column's position in table_, e.g. field 2 maps to column 1.
        for (size_t i = 0; i <= columns.size(); ++i) {
            CDriverField& f = file_->fields[i];
            f.inverseKeyField = f.inverseKeyC = f.inverseKeyD = f.inverseKeyB = -1;
            f.nativeField = static_cast<int32_t>(i) - 1;
            if (i == 0) continue;
            const Column& c = columns[i - 1];
            f.fieldName = strdup(c.name);
            f.dataType = c.dataType;
            f.keepTime = 1;
            auto* column = new CColumnDefinition;
            std::strncpy(column->name, c.name, sizeof column->name - 1);
            column->typeOid = c.typeOid;
            column->length = 60;
            table_.AddColumn(column);
            // The segment names field i and carries the descending flag; in the two-segment test
            // this gives field 1 ascending, then field 2 descending.
            index.segments[i - 1] = CDriverSegment{0, c.descending, static_cast<int32_t>(i), nullptr};
        }
    }
    void PutRows(const std::vector<std::vector<std::string>>& rows) {
        // staticRows holds one buffer per column, each sized here for every row, so a value goes
        // in as staticRows[column], row r.
        table_.PrepareRowBuffer(table_.staticRows, static_cast<uint32_t>(rows.size()));
        for (size_t r = 0; r < rows.size(); ++r)
            for (size_t c = 0; c < rows[r].size(); ++c) {
                CFieldValueBuffer& entry = table_.staticRows[c];
                // The text is copied with its terminating NUL while the stored length leaves it
                // out, so an empty value has length 0.
                std::memcpy(entry.RowData(static_cast<uint32_t>(r)), rows[r][c].c_str(), rows[r][c].size() + 1);
                entry.rowLengths[r] = static_cast<uint32_t>(rows[r][c].size());
            }
        file_->staticRowCount = static_cast<int32_t>(rows.size());
    }
    std::vector<std::string> ListOrder() {
        // Builds the keys of index 1, which must report 0, then reads the list from firstNode
        // along nextNode, each node naming its row.
        EXPECT_EQ(BuildStaticIndexKeys(file_, 1), 0);
        std::vector<std::string> rows;
        for (const StaticKeyNode* node = file_->indexes[1].staticKeys.firstNode; node; node = node->nextNode)
            rows.push_back(std::to_string(node->row));
        return rows;
    }
    // The rows as numbered from 0, ordered by the server.
    std::vector<std::string> ServerOrder(const std::vector<std::vector<std::string>>& rows, const std::string& order) {
        // For rows {{"a"}, {""}} this gives: select i from (values (0, 'a'), (1, '')) t(i, v0)
        // order by <order>, i desc; PQescapeLiteral keeps quotes and backslashes as written.
        std::string sql = "select i from (values ";
        for (size_t r = 0; r < rows.size(); ++r) {
            sql += r ? ", (" : "(";
            sql += std::to_string(r);
            for (size_t c = 0; c < rows[r].size(); ++c) {
                char* literal = PQescapeLiteral(admin_.Raw(), rows[r][c].c_str(), rows[r][c].size());
                sql += std::string(", ") + literal;
                PQfreemem(literal);
            }
            sql += ")";
        }
        sql += ") t(i";
        // Column names come from the first row, so rows must not be empty and every row needs as
        // many values.
        for (size_t c = 0; c < rows.front().size(); ++c) sql += ", v" + std::to_string(c);
        // The tie-break i desc puts the later row first among equal keys, as the list does.
        sql += ") order by " + order + ", i desc";
        PGresult* result = PQexec(admin_.Raw(), sql.c_str());
        std::vector<std::string> ordered;
        EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << admin_.Error();
        for (int r = 0; r < PQntuples(result); ++r) ordered.emplace_back(PQgetvalue(result, r, 0));
        PQclear(result);
        return ordered;
    }

    void TextsOrderAs(uint32_t typeOid, int32_t dataType, const char* order);

    kvx_test::Admin admin_;
    CTableDefinition table_;
    CDriverFile* file_ = nullptr;
    std::mt19937 random_{20240601};
};

std::string Number(std::mt19937& random) {
    std::uniform_int_distribution<int> pick(0, 9);
    std::string text = pick(random) < 4 ? "-" : "";
    int digits = 1 + pick(random) % 7;
    for (int i = 0; i < digits; ++i) text += static_cast<char>('0' + pick(random));
    switch (pick(random) % 4) {
    case 0: break;
    case 1: text += "." + std::to_string(pick(random)) + std::to_string(pick(random)) + "0"; break;
    case 2: text += "e" + std::to_string(pick(random) - 5); break;
    default: text = "0.00" + std::to_string(pick(random));
    }
    return text;
}

// A quarter are empty, which the server reads as null and puts first; the rest are a date, a date
// and time, or one with a fraction; days stop at 28 so every month is valid.
std::string Stamp(std::mt19937& random) {
    std::uniform_int_distribution<int> year(1, 9999), month(1, 12), day(1, 28), hour(0, 23), minute(0, 59),
        kind(0, 3);
    char text[64];
    int k = kind(random);
    if (k == 0) return "";
    // Plain dates fall on few years, so that some are equal.
    int y = k == 1 ? 2000 + year(random) % 3 : year(random);
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, month(random), day(random));
    std::string stamp = text;
    if (k >= 2) {
        std::snprintf(text, sizeof text, " %02d:%02d:%02d", hour(random), minute(random), minute(random));
        stamp += text;
    }
    if (k == 3) stamp += "." + std::to_string(minute(random));
    return stamp;
}

// Joins 0 to most pieces mixing cases, blanks, a tab and multibyte UTF-8, so byte order differs
// from letter order; with most 1 many texts are equal.
std::string Text(std::mt19937& random, int most = 4) {
    static const std::vector<std::string> pieces = {"a", "b",  "B", "ab", " ", "\t", "é",
                                                    "ü", "日本", "-", "0",  "Z", "~"};
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> count(0, most);
    std::string text;
    for (int i = count(random); i > 0; --i) text += pieces[pick(random)];
    return text;
}

TEST_F(StaticOrderServer, NumbersOrderAsTheServersNumeric) {
    Build({{"AMOUNT", kDfNumeric, kPgNumeric, 0}});
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < 300; ++i) rows.push_back({Number(random_)});
    // Empty text and "0" both key as 0 in the server's coalesce, so these rows test the tie-break.
    rows.push_back({""});
    rows.push_back({"0"});
    PutRows(rows);
    EXPECT_EQ(ListOrder(), ServerOrder(rows, "coalesce(nullif(v0, '')::numeric, 0)"));
}

TEST_F(StaticOrderServer, DateTimesOrderAsTheServersTimestamps) {
    Build({{"STAMP", kDfDateTime, kPgTimestamp, 0}});
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < 300; ++i) rows.push_back({Stamp(random_)});
    PutRows(rows);
    EXPECT_EQ(ListOrder(), ServerOrder(rows, "nullif(v0, '')::timestamp nulls first"));
}

// Trailing blanks count in varchar, text and citext, as the server compares
// them, and not in char(n); citext compares lower-cased (ASCII only here:
// the server folds other letters by its locale).
void StaticOrderServer::TextsOrderAs(uint32_t typeOid, int32_t dataType, const char* order) {
    Build({{"NAME", dataType, typeOid, 0}});
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < 300; ++i) rows.push_back({Text(random_)});
    // Drops every byte with the high bit set, which removes whole multibyte characters such as
    // "日本".
    if (typeOid == kPgCitext)
        for (auto& row : rows)
            row[0].erase(std::remove_if(row[0].begin(), row[0].end(), [](char c) { return (c & 0x80) != 0; }),
                         row[0].end());
    PutRows(rows);
    EXPECT_EQ(ListOrder(), ServerOrder(rows, order));
}

TEST_F(StaticOrderServer, VarcharOrdersByteByByte) { TextsOrderAs(kPgVarchar, kDfAscii, "v0 collate \"C\""); }
TEST_F(StaticOrderServer, TextOrdersByteByByte) { TextsOrderAs(kPgText, kDfText, "v0 collate \"C\""); }
TEST_F(StaticOrderServer, CharOrdersWithoutTrailingBlanks) {
    // rtrim strips only blanks, so a trailing tab still counts.
    TextsOrderAs(kPgBpchar, kDfAscii, "rtrim(v0, ' ') collate \"C\"");
}
TEST_F(StaticOrderServer, CitextOrdersLowerCased) { TextsOrderAs(kPgCitext, kDfAscii, "lower(v0) collate \"C\""); }

TEST_F(StaticOrderServer, TwoSegmentsAndADescendingOneOrderAsTheIndex) {
    Build({{"NAME", kDfAscii, kPgBpchar, 0}, {"AMOUNT", kDfNumeric, kPgNumeric, 1}});
    std::vector<std::vector<std::string>> rows;
    // Names of at most one piece repeat often, so the descending amount decides within many equal
    // names.
    for (int i = 0; i < 300; ++i) rows.push_back({Text(random_, 1), Number(random_)});
    PutRows(rows);
    EXPECT_EQ(ListOrder(), ServerOrder(rows, "rtrim(v0, ' ') collate \"C\", v1::numeric desc"));
}

}  // namespace
