// A loaded driver module, bound the way the DataFlex runtime binds it:
// dfDLLGetModuleType must answer 2, dfDLLSetLoaderGlobals takes the callback
// table, dfDLLGetFuncTable hands over the function table and the name prefix
// "DBDK_". Entry points are then called through the function table, or, on
// request, through the exported PGSQL names.
#pragma once
#include <stdexcept>
#include <string>

#include "kvx/driver_func_table.h"
#include "kvx/loader_globals.h"

namespace kvxhost {

class BindError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class CallRoute {
    FunctionTable,  // as the runtime calls: DriverFuncTable::entries
    Exports,        // the PGSQL* exports, found with dlsym
};

// What dlclose does to the module at the end.
enum class Unload {
    // The module stays in the process (RTLD_NODELETE), as a driver the
    // runtime has loaded stays for the life of the program: its load-time
    // work runs once per process and its process-wide objects stay valid.
    Never,
    // The module is unloaded when the last handle to it closes.
    OnClose,
};

class DriverModule {
public:
    // Loads the module (dlopen with RTLD_NOW | RTLD_LOCAL) and binds it to
    // the callback table. Throws BindError with the reason when a step fails.
    DriverModule(const std::string& path, LoaderGlobals* globals, CallRoute route = CallRoute::FunctionTable,
                 Unload unload = Unload::Never);
    ~DriverModule();  // dlclose
    DriverModule(const DriverModule&) = delete;
    DriverModule& operator=(const DriverModule&) = delete;

    // The entry points to call, by the chosen route. FieldLength has no
    // export and always comes from the function table.
    const DriverEntries& Calls() const { return calls_; }
    DriverFuncTable* FuncTable() const { return table_; }
    const std::string& Prefix() const { return prefix_; }
    const std::string& Path() const { return path_; }
    void* Handle() const { return handle_; }
    // dlsym on the module; null when the name is not exported.
    void* Symbol(const char* name) const;
    // The driver's state pointer (first word of the function table): set from
    // its first entry-point call until DBDK_Deinitialize.
    bool IsInitialized() const { return table_ && table_->state; }

private:
    void Bind(LoaderGlobals* globals);
    void ResolveExports();

    std::string path_;
    void* handle_ = nullptr;
    DriverFuncTable* table_ = nullptr;
    std::string prefix_;
    DriverEntries calls_{};
};

}  // namespace kvxhost
