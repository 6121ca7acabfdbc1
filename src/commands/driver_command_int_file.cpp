// CALL_DRIVER 16: writes the ".int" file of an open table under the name in
// String1, from the table's record as it is now.
#include <string>

#include "commands/call_driver.h"
#include "dbdk/int_writer.h"
#include "runtime/df_errors.h"

namespace {

constexpr int32_t kWriteIntFile = 16;
constexpr int32_t kNoText = 13;

}  // namespace

bool RunIntFileCommand(DriverCommand& c, CommandAnswer* answer) {
    if (c.function != kWriteIntFile) return false;
    if (!HasTable(c) || !HasText(c.string1, kNoText)) {
        *answer = Result(-1);
        return true;
    }
    // Programs pad their strings with blanks.
    const std::string name(CutTrailingBlanks(c.string1));
    *answer = Result(WriteIntFile(c.file, name.c_str()) == 0 ? 0 : -1);
    return true;
}
