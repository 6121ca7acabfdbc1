// The table-definition cache: tree shape after insertions, removals and
// rebuilds, duplicate keys, lower-cased keys, and copies in and out.
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/table_definition.h"
#include "model/td_cache.h"
#include "model/td_retrieval.h"

namespace {

using Node = TableDefinitionCache::Node;

std::string Key(int n) {
    char key[32];
    std::snprintf(key, sizeof(key), "/data/t%03d.int", n);
    return key;
}

// The keys in order, checking every parent link and the order rule (left
// below, right equal or above) on the way.
void Walk(const Node* node, const Node* parent, std::vector<std::string>& keys) {
    if (!node) return;
    EXPECT_EQ(node->parent, parent);
    if (node->left) {
        EXPECT_LT(node->left->key, node->key);
    }
    if (node->right) {
        EXPECT_GE(node->right->key, node->key);
    }
    Walk(node->left, node, keys);
    keys.push_back(node->key);
    Walk(node->right, node, keys);
}

std::vector<std::string> Keys(const TableDefinitionCache& cache) {
    std::vector<std::string> keys;
    Walk(cache.Root(), nullptr, keys);
    EXPECT_EQ(static_cast<int32_t>(keys.size()), cache.NodeCount());
    return keys;
}

class TdCacheGlobal : public ::testing::Test {
protected:
    void SetUp() override { ClearTableDefinitionCache(); }
    void TearDown() override { ClearTableDefinitionCache(); }
};

}  // namespace

TEST(TdCache, TwentiethInsertionRebuildsBalanced) {
    TableDefinitionCache cache;
    for (int n = 0; n < 19; ++n) cache.Insert(Key(n).c_str(), nullptr);
    EXPECT_EQ(cache.Depth(), 19);  // ascending keys: a chain
    cache.Insert(Key(19).c_str(), nullptr);
    EXPECT_EQ(cache.Depth(), 5);
    EXPECT_EQ(cache.Root()->key, Key(9));
    EXPECT_EQ(cache.NodeCount(), 20);
    EXPECT_EQ(cache.EntryCount(), 20);
    std::vector<std::string> expected;
    for (int n = 0; n < 20; ++n) expected.push_back(Key(n));
    EXPECT_EQ(Keys(cache), expected);

    // After a clear the count starts again: the 20th insertion from there rebuilds.
    cache.Clear();
    EXPECT_EQ(cache.EntryCount(), 0);
    EXPECT_EQ(cache.Root(), nullptr);
    cache.Clear();  // empty: nothing happens
    for (int n = 0; n < 19; ++n) cache.Insert(Key(n).c_str(), nullptr);
    EXPECT_EQ(cache.Depth(), 19);
    cache.Insert(Key(19).c_str(), nullptr);
    EXPECT_EQ(cache.Depth(), 5);
}

TEST(TdCache, RemovalRelinksBothSubtrees) {
    TableDefinitionCache cache;
    cache.Insert("m", nullptr);
    cache.Insert("c", nullptr);
    cache.Insert("x", nullptr);
    EXPECT_FALSE(cache.Remove("q"));
    ASSERT_TRUE(cache.Remove("m"));
    ASSERT_NE(cache.Root(), nullptr);
    EXPECT_EQ(cache.Root()->key, "c");
    EXPECT_EQ(cache.Root()->left, nullptr);
    ASSERT_NE(cache.Root()->right, nullptr);
    EXPECT_EQ(cache.Root()->right->key, "x");
    EXPECT_EQ(cache.NodeCount(), 2);
    EXPECT_EQ(cache.EntryCount(), 2);
}

TEST(TdCache, RandomInsertionsAndRemovalsKeepTheOrder) {
    // Against a multiset: whatever the mix of duplicates, removals (of
    // inner nodes and roots) and rebuilds, the tree holds the same keys in
    // order and finds each of them.
    std::mt19937 random(42);
    TableDefinitionCache cache;
    std::multiset<std::string> model;
    for (int step = 0; step < 3000; ++step) {
        std::string key = Key(static_cast<int>(random() % 60));
        if (random() % 3 == 0) {
            bool present = model.count(key) > 0;
            ASSERT_EQ(cache.Remove(key.c_str()), present) << step;
            if (present) model.erase(model.find(key));
        } else {
            ASSERT_TRUE(cache.Insert(key.c_str(), nullptr));
            model.insert(key);
        }
        if (step % 97 == 0) {
            ASSERT_EQ(Keys(cache), std::vector<std::string>(model.begin(), model.end())) << step;
            for (const std::string& k : model) ASSERT_NE(cache.Find(k.c_str()), nullptr) << k;
        }
    }
    EXPECT_EQ(cache.EntryCount(), static_cast<int32_t>(model.size()));
}

TEST_F(TdCacheGlobal, LookupIsCaseBlindAndHandsOutNewCopies) {
    CTableDefinition table;
    std::strcpy(table.tableName, "customer");
    table.AddColumn(new CColumnDefinition);
    table.loaded = 1;
    table.PrepareRowBuffer(table.rowBuffer, 1);
    ASSERT_TRUE(InsertTableDefinitionCache("/data/customer.int", &table));
    std::strcpy(table.tableName, "changed later");  // the cache holds its own copy

    std::unique_ptr<CTableDefinition> first, second;
    ASSERT_TRUE(LookupTableDefinitionCache("/DATA/Customer.INT", &first));
    ASSERT_TRUE(LookupTableDefinitionCache("/data/customer.int", &second));
    ASSERT_NE(first.get(), second.get());
    EXPECT_STREQ(first->tableName, "customer");
    first->rowBuffer[0].SetBytes("changed", 7);
    std::strcpy(first->tableName, "x");
    EXPECT_STREQ(second->tableName, "customer");
    ASSERT_NE(second->rowBuffer[0].data, nullptr);
    EXPECT_NE(std::string(second->rowBuffer[0].data), "changed");
    std::unique_ptr<CTableDefinition> third;
    ASSERT_TRUE(LookupTableDefinitionCache("/data/customer.int", &third));
    EXPECT_STREQ(third->tableName, "customer");

    EXPECT_FALSE(LookupTableDefinitionCache("/data/orders.int", &third));
    ASSERT_TRUE(InsertTableDefinitionCache("/data/empty.int", nullptr));
    EXPECT_FALSE(LookupTableDefinitionCache("/data/empty.int", &third));  // an entry without a copy
}

TEST_F(TdCacheGlobal, RemovalLowerCasesAndTheDeleteLeavesNoDuplicate) {
    CTableDefinition table;
    ASSERT_TRUE(InsertTableDefinitionCache("/data/customer.int", &table));
    ASSERT_TRUE(InsertTableDefinitionCache("/data/customer.int", &table));
    ASSERT_TRUE(InsertTableDefinitionCache("/data/orders.int", &table));
    std::unique_ptr<CTableDefinition> found;

    // One removal leaves the second entry of the key.
    ASSERT_TRUE(RemoveTableDefinitionCache("/Data/Customer.INT"));
    EXPECT_TRUE(LookupTableDefinitionCache("/data/customer.int", &found));
    ASSERT_TRUE(InsertTableDefinitionCache("/data/customer.int", &table));

    // A structure change forgets every entry of the path (the default mode
    // without DriverState is Cached).
    EXPECT_EQ(DeleteTableDefinitionFile("/DATA/customer.int"), 0);
    EXPECT_FALSE(LookupTableDefinitionCache("/data/customer.int", &found));
    EXPECT_TRUE(LookupTableDefinitionCache("/data/orders.int", &found));
    EXPECT_EQ(GetTableDefinitionCache().EntryCount(), 1);
}
