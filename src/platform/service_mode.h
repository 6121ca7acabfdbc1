// Service mode: the driver runs where nobody can answer a message box.
#pragma once

// What the decision looks at.
struct ServiceModeInputs {
    const char* svcModeVariable;  // QZT_DRVR_SVC_MODE, or null when unset
    bool hasControllingTerminal;
    bool hasDisplay;              // DISPLAY or WAYLAND_DISPLAY set and not empty
};

// QZT_DRVR_SVC_MODE beginning with "1", "Y" or "y" turns it on; otherwise a
// process with neither a controlling terminal nor a graphical display (a
// daemon, a systemd service, a cron job) counts as a service.
bool DecideServiceMode(const ServiceModeInputs& inputs);
// The decision for the running process.
bool DetectServiceMode();
