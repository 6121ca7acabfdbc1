// The physical-name setter warns (25000) of a table of that name on the
// server. A command setting the name of the table it made itself (the index
// step of a conversion) holds the warning back: there is nothing to warn of.
#pragma once

class ExistingTableWarningHeld {
public:
    ExistingTableWarningHeld();
    ~ExistingTableWarningHeld();
    ExistingTableWarningHeld(const ExistingTableWarningHeld&) = delete;
    ExistingTableWarningHeld& operator=(const ExistingTableWarningHeld&) = delete;
};

bool ExistingTableWarningIsHeld();
