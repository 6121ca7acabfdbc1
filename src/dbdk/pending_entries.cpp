// Entry points whose work is not built yet. Each is in the function table and
// exported so the runtime can bind the driver. Rather than answer success
// having done nothing (a "zerofile" that leaves every row in place), each
// raises 4285 naming itself and answers failure where it has a result.
// An abort has nothing to undo. They move to files of their own as they are
// built.
#include <string>

#include "dbdk/entry_frame.h"
#include "dbdk/export_alias.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"

namespace {

void ReportNotSupported(const std::string& what) {
    ReportDriverError(kHostErrorNotSupported, (what + " is not supported by this driver").c_str());
}

}  // namespace

extern "C" {

void DBDK_FileDeleteAllRecords(int32_t) { ReportNotSupported("FileDeleteAllRecords"); }
void DBDK_FileDelete(int32_t) { ReportNotSupported("FileDelete"); }

}  // extern "C"

KVX_PGSQL_ALIAS(FileDeleteAllRecords);
KVX_PGSQL_ALIAS(FileDelete);
