/*
 * Decides whether the driver runs where nobody can answer a message box. DetectServiceMode gathers
 * the variable, a terminal probe and the display variables into ServiceModeInputs, and
 * DecideServiceMode depends on those inputs alone.
 */
#include "platform/service_mode.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

bool NonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// /dev/tty opens only for a process with a controlling terminal; O_NOCTTY
// keeps the open from acquiring one.
bool HasControllingTerminal() {
    int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

}  // namespace

bool DecideServiceMode(const ServiceModeInputs& inputs) {
    const char* variable = inputs.svcModeVariable;
    // Only the first character counts: "yes" or "1x" turn it on, while "0" or "no" do not force it
    // off but fall through to the terminal and display test.
    if (variable && (variable[0] == '1' || variable[0] == 'Y' || variable[0] == 'y')) return true;
    return !inputs.hasControllingTerminal && !inputs.hasDisplay;
}

bool DetectServiceMode() {
    ServiceModeInputs inputs{};
    inputs.svcModeVariable = std::getenv("QZT_DRVR_SVC_MODE");
    inputs.hasControllingTerminal = HasControllingTerminal();
    inputs.hasDisplay = NonEmptyEnv("DISPLAY") || NonEmptyEnv("WAYLAND_DISPLAY");
    return DecideServiceMode(inputs);
}
