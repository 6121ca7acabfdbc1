#include "dbdk/new_table_records.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "model/driver_file.h"
#include "runtime/host_calls.h"

namespace {

// Never destroyed: the driver's end runs from the module's detach at the
// process's exit, after the exit handlers destroyed the statics.
std::vector<std::pair<int32_t, CDriverFile*>>& Held() {
    static auto* records = new std::vector<std::pair<int32_t, CDriverFile*>>();
    return *records;
}

}  // namespace

void HoldNewTableRecord(int32_t handle, CDriverFile* record) {
    if (!record) return;
    ReleaseNewTableRecord(record);
    Held().emplace_back(handle, record);
}

void ReleaseNewTableRecord(const CDriverFile* record) {
    auto& held = Held();
    held.erase(std::remove_if(held.begin(), held.end(), [record](const auto& entry) { return entry.second == record; }),
               held.end());
}

void FreeNewTableRecords() {
    std::vector<std::pair<int32_t, CDriverFile*>> held;
    held.swap(Held());
    for (const auto& [handle, record] : held) {
        // A slot the runtime filled anew holds another's record: that one
        // is not this edit's to free.
        if (HostOffers(&LoaderGlobals::GetFileData) && HostGetFileData(handle) != record) continue;
        FreeDriverFile(record);
        HostReleaseFileData(handle);
    }
}
