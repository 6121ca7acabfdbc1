#include "model/td_cache.h"

#include <new>

#include "model/table_definition.h"
#include "model/td_retrieval.h"
#include "runtime/immortal.h"
#include "runtime/text_helpers.h"

namespace {

constexpr int32_t kRebuildEvery = 20;

// Deletes a subtree without recursion (a tree that was never rebuilt can
// be a long chain).
void DeleteSubtree(TableDefinitionCache::Node* top) {
    std::vector<TableDefinitionCache::Node*> stack;
    if (top) stack.push_back(top);
    while (!stack.empty()) {
        TableDefinitionCache::Node* node = stack.back();
        stack.pop_back();
        if (node->left) stack.push_back(node->left);
        if (node->right) stack.push_back(node->right);
        delete node;
    }
}

}  // namespace

TableDefinitionCache::~TableDefinitionCache() { DestroyAll(); }

int TableDefinitionCache::Compare(const char* a, const char* b) const {
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    while (*x && *x == *y) {
        ++x;
        ++y;
    }
    if (*x == *y) return 0;
    return *x < *y ? -1 : 1;
}

void TableDefinitionCache::DestroyAll() {
    DeleteSubtree(root_);
    root_ = nullptr;
    nodeCount_ = 0;
    entryCount_ = 0;
}

void TableDefinitionCache::Clear() {
    if (entryCount_ > 0) DestroyAll();
}

// Hangs node (with whatever subtree it carries) where the insertion walk
// from the root ends.
void TableDefinitionCache::Link(Node* node) {
    node->parent = nullptr;
    if (!root_) {
        root_ = node;
        return;
    }
    Node* at = root_;
    for (;;) {
        Node*& next = Compare(node->key.c_str(), at->key.c_str()) >= 0 ? at->right : at->left;
        if (!next) {
            next = node;
            node->parent = at;
            return;
        }
        at = next;
    }
}

bool TableDefinitionCache::Insert(const char* key, const CTableDefinition* definition) {
    Node* node = nullptr;
    try {
        node = new Node;
        node->key = key ? key : "";
        if (definition) node->definition = std::make_unique<CTableDefinition>(*definition);
    } catch (const std::bad_alloc&) {
        delete node;
        return false;
    }
    Link(node);
    ++nodeCount_;
    ++entryCount_;
    if (entryCount_ % kRebuildEvery == 0) Rebuild();
    return true;
}

TableDefinitionCache::Node* TableDefinitionCache::Find(const char* key) const {
    if (!key) return nullptr;
    Node* at = root_;
    while (at) {
        int order = Compare(at->key.c_str(), key);
        if (order == 0) return at;
        at = order < 0 ? at->right : at->left;
    }
    return nullptr;
}

bool TableDefinitionCache::Remove(const char* key) {
    Node* node = Find(key);
    if (!node) return false;
    if (!node->parent)
        root_ = nullptr;
    else if (node->parent->left == node)
        node->parent->left = nullptr;
    else
        node->parent->right = nullptr;
    // Every key of the left subtree lies below every key of the right one,
    // and both within the node's interval: linking them in again in this
    // order keeps the tree ordered.
    if (node->left) Link(node->left);
    if (node->right) Link(node->right);
    --nodeCount_;
    --entryCount_;
    delete node;
    return true;
}

void TableDefinitionCache::InsertRange(std::vector<Node*>& nodes, int64_t lo, int64_t hi) {
    if (lo > hi) return;
    int64_t middle = lo + (hi - lo) / 2;
    Link(nodes[static_cast<size_t>(middle)]);
    ++nodeCount_;
    InsertRange(nodes, lo, middle - 1);
    InsertRange(nodes, middle + 1, hi);
}

void TableDefinitionCache::Rebuild() {
    std::vector<Node*> nodes;
    try {
        nodes.reserve(static_cast<size_t>(nodeCount_));
    } catch (const std::bad_alloc&) {
        return;  // stays as it is: unbalanced but whole
    }
    // In-order walk without recursion.
    std::vector<Node*> stack;
    try {
        stack.reserve(static_cast<size_t>(nodeCount_));
    } catch (const std::bad_alloc&) {
        return;
    }
    for (Node* at = root_; at || !stack.empty();) {
        while (at) {
            stack.push_back(at);
            at = at->left;
        }
        at = stack.back();
        stack.pop_back();
        nodes.push_back(at);
        at = at->right;
    }
    root_ = nullptr;
    nodeCount_ = 0;
    for (Node* node : nodes) node->left = node->right = node->parent = nullptr;
    int64_t n = static_cast<int64_t>(nodes.size());
    if (n == 0) return;
    int64_t middle = (n - 1) / 2;
    Link(nodes[static_cast<size_t>(middle)]);
    ++nodeCount_;
    InsertRange(nodes, 0, middle - 1);
    InsertRange(nodes, middle + 1, n - 1);
}

int32_t TableDefinitionCache::Depth() const {
    int32_t deepest = 0;
    std::vector<std::pair<Node*, int32_t>> stack;
    if (root_) stack.emplace_back(root_, 1);
    while (!stack.empty()) {
        auto [node, level] = stack.back();
        stack.pop_back();
        if (level > deepest) deepest = level;
        if (node->left) stack.emplace_back(node->left, level + 1);
        if (node->right) stack.emplace_back(node->right, level + 1);
    }
    return deepest;
}

TableDefinitionCache& GetTableDefinitionCache() {
    // Never destroyed: built at a table's first open, after the exit handler
    // that de-initialises the driver was registered, its destructor would
    // run first, and that handler (closing files, then clearing the cache)
    // would work on a destroyed tree. De-initialisation empties it.
    static ImmortalObject<TableDefinitionCache> cache;
    return cache.Get();
}

bool InsertTableDefinitionCache(const char* key, const CTableDefinition* definition) {
    return GetTableDefinitionCache().Insert(key, definition);
}

bool LookupTableDefinitionCache(const char* path, std::unique_ptr<CTableDefinition>* definition) {
    if (!path || !definition) return false;
    try {
        std::string key = ToLowerCopy(path);
        TableDefinitionCache::Node* node = GetTableDefinitionCache().Find(key.c_str());
        if (!node || !node->definition) return false;
        *definition = std::make_unique<CTableDefinition>(*node->definition);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool RemoveTableDefinitionCache(const char* key) {
    if (!key) return false;
    try {
        // Lower-cased here as at the lookup: a key that differs from the
        // stored one in case only must not leave a stale definition behind.
        return GetTableDefinitionCache().Remove(ToLowerCopy(key).c_str());
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void ClearTableDefinitionCache() {
    NoteStoredDefinitionsForgotten();
    GetTableDefinitionCache().Clear();
}
