// DllInstall: registers (or removes) the driver as an event-log source in
// the local machine's hive of the key store.
#include <string>

#include "kvx/driver_entries.h"
#include "platform/process_info.h"
#include "platform/registry.h"
#include "runtime/event_log.h"

namespace {

constexpr int32_t kSOk = 0;
constexpr int32_t kEFail = static_cast<int32_t>(0x80004005u);
// The path the event log takes the message texts from (a cut path would
// name another file: such a path is not registered).
constexpr size_t kModulePathMax = 259;
constexpr uint32_t kTypesSupported = 7;  // error, warning, information

std::string EventSourceKey() {
    return std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + kEventSourceName;
}

}  // namespace

extern "C" int32_t DllInstall(int32_t install, const wchar_t*) {
    if (!install) {
        RegStatus status = DeleteRegistryKey(RegHive::LocalMachine, EventSourceKey());
        return (status == RegStatus::Ok || status == RegStatus::NotFound) ? kSOk : kEFail;
    }
    std::string module = DriverModulePath();
    if (module.empty() || module.size() > kModulePathMax) return kEFail;
    RegistryKey key;
    if (RegistryKey::Create(RegHive::LocalMachine, EventSourceKey(), &key) != RegStatus::Ok) return kEFail;
    if (key.WriteString("EventMessageFile", module) != RegStatus::Ok ||
        key.WriteDword("TypesSupported", kTypesSupported) != RegStatus::Ok)
        return kEFail;
    return kSOk;
}
