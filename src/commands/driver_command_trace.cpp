// Driver commands on the trace: switching it off or to another file and
// level, and a line of the program's own.
#include <cstdlib>
#include <string>

#include "commands/call_driver.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"

namespace {

// Id 15: Long 1 switches the trace off; Long 0 moves it to the file String1
// at the level String2 (when given).
CommandAnswer TraceControl(DriverCommand& c) {
    if (c.number == 1) {
        TraceLine(-1, "Application disabled trace", "");
        CloseMainTrace();
        return Result(0);
    }
    if (c.number != 0) {
        HostReportError(kHostErrorBadArgument, kBadArgumentText);
        return Result(-1);
    }
    if (!HasText(c.string1, kHostErrorMissingText)) return Direct(-1);
    if (!*c.string1) return Result(0);
    std::string target(CutTrailingBlanks(c.string1));
    if (TraceTarget) TraceLine(-1, "Application changing trace file to: ", c.string1);
    CloseMainTrace();
    TraceTarget = target;
    int32_t level = TraceLevelSetting;
    if (c.string2) level = ClampTraceLevel(std::strtol(c.string2, nullptr, 10));
    TraceLevelSetting = level;
    const std::string refused = OpenTrace();
    {
        // The program's level wins over the one the environment gave at start.
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        TraceLevelSetting = level;
        g_Tracer.m_Level = level;
    }
    // A file the trace may not go to (another user's, a device) is the
    // program's to hear of: it named it.
    if (!refused.empty()) {
        ReportDriverError(kHostErrorServer, refused.c_str());
        return Result(-1);
    }
    return Result(0);
}

}  // namespace

bool RunTraceCommand(DriverCommand& c, CommandAnswer* answer) {
    switch (c.function) {
        case 15: *answer = TraceControl(c); return true;
        case 17:
            if (IsTraceLevel(0)) {
                if (!HasText(c.string1, kHostErrorMissingText)) {
                    *answer = Direct(-1);
                    return true;
                }
                TraceLine(0, c.string1, "");
            }
            *answer = Result(0);
            return true;
        default: return false;
    }
}
