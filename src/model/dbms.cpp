#include "model/dbms.h"

#include "runtime/df_errors.h"
#include "runtime/host_calls.h"

namespace {

constexpr const char* kNotImplemented = "Not implemented";

}  // namespace

CDBMS::~CDBMS() = default;

// Not built yet: "Not implemented" recorded, no set.
CDriverAttributeSet* CDBMS::GetDriverAttributeSet() {
    setError(kNotImplemented, 3, 0);
    return nullptr;
}

CDatabaseAttributeSet* CDBMS::GetDatabaseAttributeSet() {
    setError(kNotImplemented, 3, 0);
    return nullptr;
}

bool EnsureLoginConnection(CDBMS* dbms) {
    if (!dbms || !dbms->IsConnectionLost()) return true;
    if (dbms->ReconnectAfterFailover()) return true;
    HostReportError(kHostErrorConnectionLost, "Connection has been lost");
    return false;
}
