// Driver command 120: the embedded-SQL root object for automation, handed to
// the program in its VARIANT.
#include "commands/call_driver.h"
#include "esql/esql_com_objects.h"
#include "runtime/df_errors.h"
#include "runtime/host_calls.h"

namespace {

CommandAnswer RootObject(DriverCommand& c) {
    const void* address = nullptr;
    if (!AddressFromLong(c.number, &address, sizeof(VARIANT), alignof(VARIANT))) return Result(-1);
    if (!address) return Refuse(kHostErrorBadArgument, Result(-1));
    if (!WritableAt(address, sizeof(VARIANT))) return Result(-1);
    auto* target = static_cast<VARIANT*>(const_cast<void*>(address));
    VariantClear(target);
    IDispatch* root = nullptr;
    if (FAILED(MakeESqlRootObject(&root))) return Refuse(kHostErrorOutOfMemory, Result(-1));
    // The program owns the one reference.
    target->vt = VT_DISPATCH;
    target->pdispVal = root;
    return Result(0);
}

}  // namespace

bool RunAutomationCommand(DriverCommand& c, CommandAnswer* answer) {
    if (c.function != 120) return false;
    *answer = RootObject(c);
    return true;
}
