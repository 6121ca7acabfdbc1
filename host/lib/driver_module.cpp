/*
 * Loads a driver shared object with dlopen and binds it in a fixed order. The three loader exports
 * are looked up first, then the module type is checked, then the callback table is handed over,
 * and only then is the function table fetched together with its name prefix. For
 * CallRoute::Exports, ResolveExports afterwards overwrites the copied table entries with addresses
 * that dlsym finds under PGSQL names. Any failure in these steps closes the handle and rethrows,
 * so a DriverModule object exists only once it is fully bound; the destructor closes whatever
 * handle it holds.
 */
#include "lib/driver_module.h"

#include <dlfcn.h>

#include <cstring>

namespace kvxhost {

namespace {

using GetModuleTypeFn = int32_t (*)();
using SetLoaderGlobalsFn = int32_t (*)(LoaderGlobals*);
using GetFuncTableFn = void (*)(DriverFuncTable**, char*);

constexpr int32_t kDatabaseDriverModuleType = 2;
constexpr const char* kEntryPrefix = "DBDK_";

}  // namespace

DriverModule::DriverModule(const std::string& path, LoaderGlobals* globals, CallRoute route, Unload unload)
    : path_(path) {
    // RTLD_NOW resolves all of the module's symbols at load time, so an unresolvable one fails
    // here rather than at a later call. RTLD_NODELETE is added only for Unload::Never.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | (unload == Unload::Never ? RTLD_NODELETE : 0));
    if (!handle_) {
        const char* reason = dlerror();
        throw BindError("cannot load " + path + ": " + (reason ? reason : "unknown reason"));
    }
    // An exception leaves the constructor unfinished, so the destructor never runs for this
    // object. The handle is therefore closed and nulled here before the exception continues.
    try {
        Bind(globals);
        if (route == CallRoute::Exports) ResolveExports();
    } catch (...) {
        dlclose(handle_);
        handle_ = nullptr;
        throw;
    }
}

DriverModule::~DriverModule() {
    if (handle_) dlclose(handle_);
}

void* DriverModule::Symbol(const char* name) const {
    // Answers null when no module is open, so Bind's checks turn that case into a BindError
    // instead of a crash.
    return handle_ ? dlsym(handle_, name) : nullptr;
}

void DriverModule::Bind(LoaderGlobals* globals) {
    auto getType = reinterpret_cast<GetModuleTypeFn>(Symbol("dfDLLGetModuleType"));
    auto setGlobals = reinterpret_cast<SetLoaderGlobalsFn>(Symbol("dfDLLSetLoaderGlobals"));
    auto getTable = reinterpret_cast<GetFuncTableFn>(Symbol("dfDLLGetFuncTable"));
    if (!getType || !setGlobals || !getTable)
        throw BindError(path_ + " does not export the loader functions");

    // The type is checked before dfDLLSetLoaderGlobals is called, so a module of another type
    // never receives the callback table.
    int32_t type = getType();
    if (type != kDatabaseDriverModuleType)
        throw BindError("module type is " + std::to_string(type) + ", not a database driver (2)");

    int32_t answer = setGlobals(globals);
    if (answer != 0) throw BindError("dfDLLSetLoaderGlobals answered " + std::to_string(answer));

    // The driver does not measure the buffer; the filler shows a missing NUL.
    char prefix[16];
    // The 16-byte buffer is filled with non-NUL bytes, so any terminator found afterwards must
    // have been written by the driver.
    std::memset(prefix, 'x', sizeof prefix);
    DriverFuncTable* table = nullptr;
    getTable(&table, prefix);
    if (!table) throw BindError("dfDLLGetFuncTable handed out no table");
    // The NUL must lie within the first six bytes, which is exactly the space that "DBDK_" and its
    // terminator take. Because of the short-circuit, strcmp runs only when that NUL exists, so it
    // never reads past an unterminated buffer. The error text quotes at most six characters.
    if (!std::memchr(prefix, '\0', 6) || std::strcmp(prefix, kEntryPrefix) != 0)
        throw BindError("dfDLLGetFuncTable handed out the prefix \"" + std::string(prefix, strnlen(prefix, 6)) +
                        "\", not \"DBDK_\"");
    table_ = table;
    prefix_ = prefix;
    // calls_ starts as a value copy of the table's entries. ResolveExports later overwrites only
    // the slots it names, so every other slot keeps the table's address.
    calls_ = table->entries;
}

void DriverModule::ResolveExports() {
    // Each DBDK_ entry is exported a second time as PGSQL<name>.
    auto resolve = [this](auto& slot, const char* name) {
        std::string exported = std::string("PGSQL") + name;
        void* address = Symbol(exported.c_str());
        if (!address) throw BindError(path_ + " does not export " + exported);
        static_assert(sizeof slot == sizeof address);
        std::memcpy(&slot, &address, sizeof address);
    };
    DriverEntries& c = calls_;
    // The first missing export throws and stops the sequence. Slots resolved before it are already
    // overwritten, but the constructor then closes the module and no object results.
    resolve(c.Deinitialize, "Deinitialize");
    resolve(c.FileLock, "FileLock");
    resolve(c.FileUnlock, "FileUnlock");
    resolve(c.FileReread, "FileReread");
    resolve(c.FileOpen, "FileOpen");
    resolve(c.FileClear, "FileClear");
    resolve(c.FileClose, "FileClose");
    resolve(c.FileDeleteAllRecords, "FileDeleteAllRecords");
    resolve(c.FileDelete, "FileDelete");
    resolve(c.FileSort, "FileSort");
    resolve(c.RecordDelete, "RecordDelete");
    resolve(c.RecordSave, "RecordSave");
    resolve(c.RecordFind, "RecordFind");
    resolve(c.FieldGetString, "FieldGetString");
    resolve(c.FieldPutString, "FieldPutString");
    resolve(c.FieldGetBCD, "FieldGetBCD");
    resolve(c.FieldPutBCD, "FieldPutBCD");
    resolve(c.FieldFill, "FieldFill");
    resolve(c.FieldMap, "FieldMap");
    resolve(c.FieldCreate, "FieldCreate");
    resolve(c.FieldDelete, "FieldDelete");
    resolve(c.IndexCreate, "IndexCreate");
    resolve(c.IndexDelete, "IndexDelete");
    resolve(c.TransactionStart, "TransactionStart");
    resolve(c.TransactionCommit, "TransactionCommit");
    resolve(c.TransactionAbort, "TransactionAbort");
    resolve(c.StructureStart, "StructureStart");
    resolve(c.StructureEnd, "StructureEnd");
    resolve(c.StructureAbort, "StructureAbort");
    resolve(c.StructureCopy, "StructureCopy");
    resolve(c.AttributeGetNumeric, "AttributeGetNumeric");
    resolve(c.AttributeGetString, "AttributeGetString");
    resolve(c.AttributeSetNumeric, "AttributeSetNumeric");
    resolve(c.AttributeSetString, "AttributeSetString");
    resolve(c.Login, "Login");
    resolve(c.Logout, "Logout");
    resolve(c.Driver, "Driver");
    resolve(c.GetServerName, "GetServerName");
    resolve(c.FindByRowID, "FindByRowID");
    resolve(c.GetRowID, "GetRowID");
}

}  // namespace kvxhost
