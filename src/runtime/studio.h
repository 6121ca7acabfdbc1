// Whether the host is the DataFlex studio: its executable is "studio.exe"
// and its version resource names the company "Data Access Worldwide".
#pragma once
#include <string>

// Worked out once per process.
bool IsRunningUnderStudio();
// The rule itself: the host path holds "studio.exe" (without regard to
// case) and the company name begins with "Data Access Worldwide" (likewise).
bool IsStudioHost(const std::string& hostPath, const std::string& companyName);
