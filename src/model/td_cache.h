// The process-wide table-definition cache: a copy of the definition of every
// table opened in the mode "Cached", keyed by the lower-cased ".int" path,
// so that the next open of the path need not read the server catalogue.
//
// An unbalanced binary search tree, rebuilt balanced after every 20th
// insertion. Copies go in and out; the cached copy never leaves the cache.
// No lock: like the rest of the entry points' state it is used by one
// thread at a time.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CTableDefinition;

class TableDefinitionCache {
public:
    struct Node {
        Node* left = nullptr;    // keys below
        Node* right = nullptr;   // keys equal or above
        Node* parent = nullptr;
        std::string key;
        std::unique_ptr<CTableDefinition> definition;  // may be absent
    };

    TableDefinitionCache() = default;
    TableDefinitionCache(const TableDefinitionCache&) = delete;
    TableDefinitionCache& operator=(const TableDefinitionCache&) = delete;
    virtual ~TableDefinitionCache();

    // Byte-wise comparison of two keys as unsigned values: -1, 0 or 1.
    virtual int Compare(const char* a, const char* b) const;
    // Deletes every node with its copy; the tree becomes empty.
    virtual void DestroyAll();
    virtual void Unused() {}

    // Adds an entry under the key as given, with a copy of definition when
    // one is given; a second entry of the same key goes beside the first.
    // False (nothing added) when memory runs out.
    bool Insert(const char* key, const CTableDefinition* definition);
    // The first node found of the key as given, or none.
    Node* Find(const char* key) const;
    // Removes one entry of the key as given; false when there is none.
    bool Remove(const char* key);
    // Empties the tree when it holds entries.
    void Clear();

    Node* Root() const { return root_; }
    int32_t NodeCount() const { return nodeCount_; }
    int32_t EntryCount() const { return entryCount_; }
    // Levels of the tree (0 when empty).
    int32_t Depth() const;

private:
    void Link(Node* node);
    void Rebuild();
    void InsertRange(std::vector<Node*>& nodes, int64_t lo, int64_t hi);

    Node* root_ = nullptr;
    int32_t nodeCount_ = 0;
    int32_t entryCount_ = 0;
};

// The cache of the process.
TableDefinitionCache& GetTableDefinitionCache();

// Adds a copy of definition under key (the open path passes the ".int" path
// lower-cased with ToLowerCopy). False when memory ran out.
bool InsertTableDefinitionCache(const char* key, const CTableDefinition* definition);
// A new copy of the definition cached under the lower-cased path, owned by
// the caller; false when none is cached (or the entry holds no copy).
bool LookupTableDefinitionCache(const char* path, std::unique_ptr<CTableDefinition>* definition);
// Removes one entry of the lower-cased key; false when there is none.
bool RemoveTableDefinitionCache(const char* key);
void ClearTableDefinitionCache();
