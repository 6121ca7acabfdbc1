// The row the driver finds is the row the server's own ORDER BY says comes
// next. A table of a few hundred rows with duplicate key prefixes, mixed
// case under a lower() segment and descending segments; for every find
// type and a grid of start keys, and along long walks that mix sequential
// reads (NEXT), direction changes, jumps and index changes with small row
// blocks, the driver's row is compared with a brute-force answer: the key
// placed among all rows by one ORDER BY, and its neighbour taken.
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "model/df_index.h"
#include "model/icf.h"
#include "model/table_definition.h"
#include "pg/pg_sql_api.h"
#include "pg/qualified_names.h"
#include "model/type_mapping.h"
#include "runtime/settings.h"
#include "support/pg_test_support.h"

namespace {

using kvx_test::UniqueName;

std::string Lower(std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

struct Row {
    int id, a;
    std::string b;
    int c, d;
};

// One server segment of a DataFlex index, and how the brute force orders it.
struct KeyPart {
    const char* column;
    const char* orderExpression;  // over the table's row
    const char* keyExpression;    // over the key parameter $n
    bool descending;
    bool lowerCase;
};

struct IndexShape {
    const char* serverIndex;
    std::vector<KeyPart> parts;
};

// 0: (id); 1: (a, lower(b), c DESC); 2: (d DESC, id).
const std::vector<IndexShape> kIndexes = {
    {"t_pkey", {{"id", "id", "$1::int", false, false}}},
    {"t_k1",
     {{"a", "a", "$1::int", false, false},
      {"b", "lower(b)", "lower($2::varchar)", false, true},
      {"c", "c", "$3::int", true, false}}},
    {"t_k2", {{"d", "d", "$1::int", true, false}, {"id", "id", "$2::int", false, false}}},
};

const char* FindName(int32_t type) {
    static const char* names[] = {"LT", "LE", "EQ", "GE", "GT", "REFRESH", "PREVIOUS", "NEXT", "FIRST", "LAST"};
    return type >= 0 && type < 10 ? names[type] : "?";
}

// The shared admin connection with what this file watches besides.
class Admin : public kvx_test::Admin {
public:
    // The first column of the first row, or none.
    std::optional<int> Int(const std::string& sql, const std::vector<std::string>& parameters) {
        std::vector<const char*> values;
        for (const std::string& p : parameters) values.push_back(p.c_str());
        PGresult* result = PQexecParams(Raw(), sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                        nullptr, nullptr, 0);
        std::optional<int> answer;
        if (PQresultStatus(result) != PGRES_TUPLES_OK)
            ADD_FAILURE() << sql << "\n" << PQerrorMessage(Raw());
        else if (PQntuples(result) > 0 && !PQgetisnull(result, 0, 0))
            answer = std::atoi(PQgetvalue(result, 0, 0));
        PQclear(result);
        return answer;
    }
};

class FindDifferential : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok());
        schema_ = UniqueName("kvx_m7_diff_");
        admin_.Exec("create schema " + schema_);
        admin_.Exec("create table " + Q() +
                    " (id int primary key, a int not null, b varchar(20) not null, c int not null, d int not null)");
        admin_.Exec("create unique index t_k1 on " + Q() + " (a, lower(b), c desc)");
        admin_.Exec("create unique index t_k2 on " + Q() + " (d desc, id)");
        MakeRows();

        ASSERT_TRUE(kvx_test::LoginTestServer(api_))
            << api_.m_ErrorText;
        int32_t number = api_.OpenTable(schema_.c_str(), "t");
        ASSERT_GT(number, 0) << api_.m_ErrorText;
        table_ = api_.FindOpenTable(number);
        ASSERT_NE(table_, nullptr);
        for (const IndexShape& shape : kIndexes) AddIndex(shape);
        idColumn_ = table_->FindColumnByName("id");
    }
    void TearDown() override {
        api_.Logout(true);
        if (!schema_.empty()) admin_.Exec("drop schema if exists " + schema_ + " cascade");
    }
    std::string Q() const { return schema_ + ".t"; }

    // Duplicate prefixes (few values of a and d), names that differ only in
    // case under the lower() segment, and c unique within (a, lower(b)).
    void MakeRows() {
        const char* names[] = {"Smith", "SMITH", "smith", "Jones", "jones", "Adams", "ADAMS",
                               "Zed",   "m",     "Mm",    "mM",    "o'Hara", "b c",   "Quincy"};
        std::mt19937 random(20240501);
        std::set<std::tuple<int, std::string, int>> keys;
        std::string values;
        for (int id = 1; rows_.size() < 320; ++id) {
            Row row{id, static_cast<int>(random() % 7) + 1, names[random() % 14], static_cast<int>(random() % 9),
                    static_cast<int>(random() % 12)};
            if (!keys.insert({row.a, Lower(row.b), row.c}).second) continue;
            rows_.push_back(row);
            std::string b = row.b;
            for (size_t p = b.find('\''); p != std::string::npos; p = b.find('\'', p + 2)) b.insert(p, "'");
            values += (values.empty() ? "" : ",") + std::string("(") + std::to_string(row.id) + "," +
                      std::to_string(row.a) + ",'" + b + "'," + std::to_string(row.c) + "," + std::to_string(row.d) +
                      ")";
        }
        admin_.Exec("insert into " + Q() + " values " + values);
    }

    // The DataFlex index as the open path builds it from the server index.
    void AddIndex(const IndexShape& shape) {
        auto* index = new CDFIndex;
        index->indexNum = table_->DataFlexIndexCount();
        for (int32_t p = 0; p < table_->ServerIndexCount(); ++p)
            if (std::string(table_->serverIndexes[static_cast<size_t>(p)]->name) == shape.serverIndex)
                index->nativeIndex = p;
        ASSERT_GE(index->nativeIndex, 0) << shape.serverIndex;
        const CServerIndexDefinition& server = *table_->serverIndexes[static_cast<size_t>(index->nativeIndex)];
        ASSERT_EQ(server.columns.size(), shape.parts.size());
        for (size_t i = 0; i < shape.parts.size(); ++i) {
            auto segment = std::make_unique<CIndexSegment>();
            segment->segmentField = table_->FindColumnByName(shape.parts[i].column);
            segment->segmentPosition = static_cast<int32_t>(i);
            segment->lowerCase = server.columns[i].caseInsensitive;
            segment->segmentDirection = server.columns[i].descending;
            EXPECT_EQ(segment->segmentField, server.columns[i].column);
            EXPECT_EQ(segment->lowerCase != 0, shape.parts[i].lowerCase) << shape.serverIndex;
            EXPECT_EQ(segment->segmentDirection != 0, shape.parts[i].descending) << shape.serverIndex;
            segment->typeOid = table_->columns[static_cast<size_t>(segment->segmentField)]->typeOid;
            segment->dataType = MapPgTypeToDataFlex(segment->typeOid);
            index->serverSegments.push_back(std::move(segment));
        }
        api_.AddDataFlexIndex(table_, index);
    }

    void SetRowCount(int32_t rows) {
        rows_per_block_ = rows;
        CTableOptions options = table_->options;
        options.maxRows = static_cast<uint32_t>(rows);
        options.primaryIndex = 0;
        options.retrieveRecByIndex = 0;
        api_.SetTableOptions(table_, &options);
    }

    const Row& RowById(int id) const {
        auto found = std::find_if(rows_.begin(), rows_.end(), [id](const Row& row) { return row.id == id; });
        return *found;
    }

    // The key of a row for an index, in the texts the record buffer gives.
    std::vector<std::string> KeyOf(int32_t index, const Row& row) const {
        std::vector<std::string> key;
        for (const KeyPart& part : kIndexes[static_cast<size_t>(index)].parts) {
            std::string column = part.column;
            if (column == "id") key.push_back(std::to_string(row.id));
            if (column == "a") key.push_back(std::to_string(row.a));
            if (column == "b") key.push_back(row.b);
            if (column == "c") key.push_back(std::to_string(row.c));
            if (column == "d") key.push_back(std::to_string(row.d));
        }
        return key;
    }

    // The driver's answer: the id of the row it found, none when not found.
    std::optional<int> DriverFind(int32_t index, int32_t findType, const std::vector<std::string>& key) {
        CDFIndex* dfIndex = table_->GetDataFlexIndex(index);
        for (size_t i = 0; i < key.size(); ++i)
            api_.SetKeyValue(table_, dfIndex, static_cast<int32_t>(i), key[i].data(),
                             static_cast<uint32_t>(key[i].size()));
        const bool found = api_.BuildFindSelect(table_, index, findType, rows_per_block_, nullptr);
        EXPECT_EQ(api_.m_ErrorCode, 0) << api_.m_ErrorText;
        if (!found) return std::nullopt;
        const CFieldValueBuffer& id = table_->rowBuffer[static_cast<size_t>(idColumn_)];
        return std::atoi(std::string(id.data, id.length).c_str());
    }

    // The brute force: every row and the key in one ORDER BY of the index's
    // order; equal rows sort after the key for GE and LT, before it for GT
    // and LE; the answer is the nearest row on the find's side.
    std::optional<int> Expected(int32_t index, int32_t findType, const std::vector<std::string>& key) {
        const IndexShape& shape = kIndexes[static_cast<size_t>(index)];
        std::string order, rowColumns, keyColumns, equal;
        for (size_t i = 0; i < shape.parts.size(); ++i) {
            const KeyPart& part = shape.parts[i];
            std::string name = "k" + std::to_string(i);
            rowColumns += std::string(", ") + part.orderExpression + " as " + name;
            keyColumns += std::string(", ") + part.keyExpression;
            order += name + (part.descending ? " desc, " : ", ");
            equal += std::string(i ? " and " : "") + part.orderExpression + " = " + part.keyExpression;
        }
        if (findType == kFindEQ)
            return admin_.Int("select id from " + Q() + " where " + equal, key);
        std::string all;
        for (size_t i = 0; i < shape.parts.size(); ++i) {
            const KeyPart& part = shape.parts[i];
            all += std::string(i ? ", " : "") + part.orderExpression + (part.descending ? " desc" : "");
        }
        if (findType == kFindFirst) return admin_.Int("select id from " + Q() + " order by " + all + " limit 1", {});
        if (findType == kFindLast) {
            std::string reverse;
            for (size_t i = 0; i < shape.parts.size(); ++i) {
                const KeyPart& part = shape.parts[i];
                reverse += std::string(i ? ", " : "") + part.orderExpression + (part.descending ? "" : " desc");
            }
            return admin_.Int("select id from " + Q() + " order by " + reverse + " limit 1", {});
        }
        const bool keyFirst = findType == kFindGE || findType == kFindLT;
        const bool after = findType == kFindGE || findType == kFindGT;
        std::string sql = "with r as (select id, 0 as iskey" + rowColumns + " from " + Q() +
                          " union all select null, 1" + keyColumns + "), o as (select id, iskey, row_number() over " +
                          "(order by " + order + "iskey " + (keyFirst ? "desc" : "asc") + ") as rn from r) " +
                          "select id from o where iskey = 0 and rn " + (after ? ">" : "<") +
                          " (select rn from o where iskey = 1) order by rn " + (after ? "asc" : "desc") + " limit 1";
        return admin_.Int(sql, key);
    }

    // The found row's key columns and id are the expected row's.
    void ExpectRowLoaded(int32_t index, int id) {
        const Row& row = RowById(id);
        std::vector<std::string> key = KeyOf(index, row);
        const auto& parts = kIndexes[static_cast<size_t>(index)].parts;
        for (size_t i = 0; i < parts.size(); ++i) {
            const CFieldValueBuffer& value = table_->rowBuffer[static_cast<size_t>(table_->FindColumnByName(parts[i].column))];
            EXPECT_EQ(std::string(value.data, value.length), key[i]) << parts[i].column << " of row " << id;
        }
    }

    // A walk as a program reads: finds from the current record's key (a GT
    // after GE/GT/FIRST, or an LT after LE/LT/LAST, on the same index becomes
    // NEXT, as the DataFlex find makes it), jumps to other keys, direction
    // and index changes.
    void Walk(uint32_t seed, int steps) {
        std::mt19937 random(seed);
        std::optional<int> current;
        int32_t lastIndex = -1;
        int32_t lastDirection = 0;  // +1 a forward read, -1 a backward read
        for (int step = 0; step < steps; ++step) {
            int32_t index = lastIndex < 0 || random() % 5 == 0 ? static_cast<int32_t>(random() % kIndexes.size())
                                                                : lastIndex;
            const uint32_t choice = random() % 20;
            int32_t type;
            std::vector<std::string> key;
            if (!current || choice == 0) {
                type = random() % 2 ? kFindFirst : kFindLast;
                key = KeyOf(index, rows_[0]);
            } else if (choice < 3) {
                type = static_cast<int32_t>(random() % 5);  // LT..GT from a key of the grid
                key = RandomKey(index, random);
            } else if (choice < 5) {
                // The current record's key with one segment changed: close
                // to the rows already fetched, but not the current one.
                type = static_cast<int32_t>(random() % 5);
                key = KeyOf(index, RowById(*current));
                std::vector<std::string> other = RandomKey(index, random);
                const size_t part = random() % key.size();
                key[part] = other[part];
            } else {
                key = KeyOf(index, RowById(*current));
                if (choice < 7)
                    type = static_cast<int32_t>(random() % 5);
                else
                    type = choice < 15 ? (lastDirection < 0 ? kFindLT : kFindGT) : (lastDirection > 0 ? kFindLT : kFindGT);
            }
            // The DataFlex find's NEXT.
            int32_t driverType = type;
            const bool fromCurrent = current && key == KeyOf(index, RowById(*current));
            if (fromCurrent && index == lastIndex &&
                ((type == kFindGT && lastDirection > 0) || (type == kFindLT && lastDirection < 0)))
                driverType = kFindNext;
            SCOPED_TRACE("step " + std::to_string(step) + ": " + FindName(driverType) + " (" + FindName(type) +
                         ") on index " + std::to_string(index) + " from " + Joined(key));
            std::optional<int> expected = Expected(index, type, key);
            std::optional<int> found = DriverFind(index, driverType, key);
            ASSERT_EQ(found, expected);
            if (found) ExpectRowLoaded(index, *found);
            current = found;
            lastIndex = index;
            lastDirection = !found ? 0
                            : type == kFindGE || type == kFindGT || type == kFindFirst ? 1
                            : type == kFindLE || type == kFindLT || type == kFindLast  ? -1
                                                                                       : 0;
        }
    }

    std::vector<std::string> RandomKey(int32_t index, std::mt19937& random) const {
        const char* names[] = {"", "a", "ADAMS", "jones", "M", "mm", "o'hara", "SMITH", "smith", "zzz", "b c"};
        std::vector<std::string> key;
        for (const KeyPart& part : kIndexes[static_cast<size_t>(index)].parts) {
            std::string column = part.column;
            if (column == "b")
                key.push_back(names[random() % 11]);
            else if (column == "id")
                key.push_back(std::to_string(static_cast<int>(random() % 340)));
            else
                key.push_back(std::to_string(static_cast<int>(random() % 14) - 1));
        }
        return key;
    }

    static std::string Joined(const std::vector<std::string>& key) {
        std::string text;
        for (const std::string& part : key) text += (text.empty() ? "(" : ", ") + part;
        return text + ")";
    }

    Admin admin_;
    std::string schema_;
    CPgSqlApi api_;
    CTableDefinition* table_ = nullptr;
    std::vector<Row> rows_;
    int32_t idColumn_ = -1;
    int32_t rows_per_block_ = 1;
};

TEST_F(FindDifferential, EveryFindTypeFromAGridOfKeys) {
    SetRowCount(4);
    std::mt19937 random(7);
    const int32_t types[] = {kFindLT, kFindLE, kFindEQ, kFindGE, kFindGT, kFindFirst, kFindLast};
    for (int32_t index = 0; index < static_cast<int32_t>(kIndexes.size()); ++index) {
        std::vector<std::vector<std::string>> keys;
        for (size_t i = 0; i < rows_.size(); i += 3) keys.push_back(KeyOf(index, rows_[i]));  // exact keys
        for (int i = 0; i < 120; ++i) keys.push_back(RandomKey(index, random));
        for (const auto& key : keys) {
            for (int32_t type : types) {
                SCOPED_TRACE(std::string(FindName(type)) + " on index " + std::to_string(index) + " from " + Joined(key));
                std::optional<int> expected = Expected(index, type, key);
                std::optional<int> found = DriverFind(index, type, key);
                ASSERT_EQ(found, expected);
                if (found) ExpectRowLoaded(index, *found);
            }
        }
    }
}

TEST_F(FindDifferential, SequentialReadsInBothDirections) {
    for (int32_t rows : {1, 3, 10}) {
        SetRowCount(rows);
        for (int32_t index = 0; index < static_cast<int32_t>(kIndexes.size()); ++index) {
            for (bool forward : {true, false}) {
                SCOPED_TRACE(std::string(forward ? "forward" : "backward") + " on index " + std::to_string(index) +
                             " in blocks of " + std::to_string(rows));
                // The server's order of the whole table.
                std::vector<int> order;
                std::vector<std::string> key = KeyOf(index, rows_[0]);
                for (std::optional<int> id = Expected(index, forward ? kFindFirst : kFindLast, key); id;
                     id = Expected(index, forward ? kFindGT : kFindLT, KeyOf(index, RowById(*id))))
                    order.push_back(*id);
                ASSERT_EQ(order.size(), rows_.size());

                std::vector<int> read;
                std::optional<int> id = DriverFind(index, forward ? kFindFirst : kFindLast, key);
                while (id && read.size() <= rows_.size()) {
                    read.push_back(*id);
                    id = DriverFind(index, kFindNext, KeyOf(index, RowById(*id)));
                }
                EXPECT_EQ(read, order);
            }
        }
    }
}

TEST_F(FindDifferential, WalksOfMixedFinds) {
    for (int32_t rows : {1, 4, 9}) {
        SetRowCount(rows);
        SCOPED_TRACE("blocks of " + std::to_string(rows));
        Walk(static_cast<uint32_t>(100 + rows), 700);
    }
}

TEST_F(FindDifferential, WalksOfAStaticTable) {
    // A static table reads blocks of its row count from the first find on:
    // rows already fetched answer finds in both directions.
    table_->staticMode = 1;
    for (int32_t rows : {2, 6}) {
        SetRowCount(rows);
        SCOPED_TRACE("blocks of " + std::to_string(rows));
        Walk(static_cast<uint32_t>(200 + rows), 700);
    }
    table_->staticMode = 0;
}

TEST_F(FindDifferential, WalksWithTheColumnFetchCache) {
    // The cache fetches key columns only: the rows must still load column by
    // column into the right places.
    SetRowCount(5);
    TableIcf(*table_).Init(1, table_->ColumnCount(), table_->columns, table_->fieldDefinitions, table_->dfIndexes, 0);
    ASSERT_FALSE(table_->icf->noKey);
    Walk(31, 700);
}

TEST_F(FindDifferential, ConstraintsFilterEveryCondition) {
    SetRowCount(3);
    // Only rows whose d the constraint accepts take part; the brute force
    // filters alike. The constraint changes from find to find, as a
    // program's filter does, over the same statements and cursors.
    struct Filter {
        const char* text;
        int divisor;
    };
    const Filter filters[] = {{"d % 2 = 0", 2}, {"  and d % 3 = 0", 3}, {nullptr, 1}};
    std::mt19937 random(11);
    for (int i = 0; i < 300; ++i) {
        const Filter& filter = filters[random() % 3];
        const int32_t index = static_cast<int32_t>(random() % kIndexes.size());
        const int32_t type = static_cast<int32_t>(random() % 5);
        std::vector<std::string> key = RandomKey(index, random);
        CDFIndex* dfIndex = table_->GetDataFlexIndex(index);
        for (size_t k = 0; k < key.size(); ++k)
            api_.SetKeyValue(table_, dfIndex, static_cast<int32_t>(k), key[k].data(), static_cast<uint32_t>(key[k].size()));
        std::optional<int> found;
        if (api_.BuildFindSelect(table_, index, type, 3, filter.text)) {
            const CFieldValueBuffer& id = table_->rowBuffer[static_cast<size_t>(idColumn_)];
            found = std::atoi(std::string(id.data, id.length).c_str());
        }
        EXPECT_EQ(api_.m_ErrorCode, 0) << api_.m_ErrorText;
        // Walk the unfiltered order from the key until an even d.
        std::optional<int> expected = Expected(index, type, key);
        while (expected && RowById(*expected).d % filter.divisor != 0) {
            if (type == kFindEQ) {
                expected.reset();
                break;
            }
            const bool forward = type == kFindGE || type == kFindGT;
            expected = Expected(index, forward ? kFindGT : kFindLT, KeyOf(index, RowById(*expected)));
        }
        ASSERT_EQ(found, expected) << FindName(type) << " on index " << index << " from " << Joined(key) << " with "
                                   << (filter.text ? filter.text : "no constraint");
    }
}

}  // namespace
