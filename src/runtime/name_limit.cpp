#include "runtime/name_limit.h"

#include <string>

#include "runtime/df_errors.h"
#include "runtime/host_calls.h"
#include "runtime/sql_text.h"

// The server would keep only the first 63 bytes, so two long names could
// name one object: a new table would drop the other's.
bool ServerNameFits(std::string_view name, const char* what) {
    if (name.size() <= kServerNameBytes) return true;
    const std::string text = std::string("The ") + what + " name is too long: " + std::to_string(name.size()) +
                             " bytes, PostgreSQL names hold at most " + std::to_string(kServerNameBytes) + " bytes";
    HostReportError(kHostErrorBadAttributeValue, text.c_str());
    return false;
}
