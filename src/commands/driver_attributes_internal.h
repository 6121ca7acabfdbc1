// Shared by the files of the driver's own attributes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

struct CDriverFile;
struct CServerLogin;

struct KvxAttributeCall {
    int32_t handle;
    int32_t item;
    int32_t sub;
    int32_t id;
    int32_t structureEdit;
    CDriverFile* file;  // the record of the handle, none for handle 0
};

// A read: none when the id is not served here; an empty text also stands
// for "nothing to write" after an error was raised.
using KvxNumber = std::optional<int32_t>;
using KvxText = std::optional<std::string>;

// The login that a connection attribute's item names (0: the embedded-SQL
// server or the first login; 100001 and up: a name the caller registered).
// None with 4099, 4206 or 4121 raised; quiet leaves "no login" unreported.
CServerLogin* SelectServerLogin(int32_t item, bool quiet = false);

// Families: each answers whether it served the id.
KvxNumber DriverWideNumber(const KvxAttributeCall& call);
KvxText DriverWideText(const KvxAttributeCall& call);
bool SetDriverWideNumber(const KvxAttributeCall& call, int32_t value);
bool SetDriverWideText(const KvxAttributeCall& call, const char* text);

KvxNumber ConnectionNumber(const KvxAttributeCall& call);
KvxText ConnectionText(const KvxAttributeCall& call, int32_t size);
bool SetConnectionNumber(const KvxAttributeCall& call, int32_t value);
bool SetConnectionText(const KvxAttributeCall& call, const char* text);

KvxNumber TableNumber(const KvxAttributeCall& call);
KvxText TableText(const KvxAttributeCall& call);
bool SetTableNumber(const KvxAttributeCall& call, int32_t value);
bool SetTableText(const KvxAttributeCall& call, const char* text);

KvxNumber ColumnNumber(const KvxAttributeCall& call);
KvxText ColumnText(const KvxAttributeCall& call);
bool SetColumnNumber(const KvxAttributeCall& call, int32_t value);
bool SetColumnText(const KvxAttributeCall& call, const char* text);

KvxNumber IndexNumberAttribute(const KvxAttributeCall& call);
KvxText IndexTextAttribute(const KvxAttributeCall& call);
bool SetIndexNumberAttribute(const KvxAttributeCall& call, int32_t value);
bool SetIndexTextAttribute(const KvxAttributeCall& call, const char* text);

// Raises 4099 saying that the attribute id needs a text.
void RefuseMissingText(int32_t id);
// Raises 4097 (a value outside its set).
void RefuseValue(const char* text = nullptr);
// A text that must fit capacity bytes with its terminator: refused with
// 4097 otherwise, never cut.
bool FitsWidth(const std::string& text, size_t capacity);
