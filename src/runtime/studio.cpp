#include "runtime/studio.h"

#include <strings.h>

#include <atomic>

#include "platform/process_info.h"
#include "runtime/text_helpers.h"
#include "runtime/trace.h"

namespace {

enum StudioAnswer : int { kUnknown, kYes, kNo };
std::atomic<int> g_Answer{kUnknown};

constexpr char kStudioCompany[] = "Data Access Worldwide";
constexpr size_t kHostPathMax = 1023;

// The company name of an executable's version resource. Linux executables
// carry none, so no host on Linux is taken for the studio.
std::string ExecutableCompanyName(const std::string&) {
    return std::string();
}

}  // namespace

bool IsStudioHost(const std::string& hostPath, const std::string& companyName) {
    std::string path = ToLowerCopy(hostPath.substr(0, kHostPathMax));
    if (path.find("studio.exe") == std::string::npos) return false;
    const size_t length = sizeof kStudioCompany - 1;
    return companyName.size() >= length && strncasecmp(companyName.c_str(), kStudioCompany, length) == 0;
}

bool IsRunningUnderStudio() {
    int answer = g_Answer.load();
    if (answer != kUnknown) return answer == kYes;
    g_Answer.store(kNo);  // a call made while the test runs answers no
    std::string host = HostExecutablePath();
    bool yes = IsStudioHost(host, ExecutableCompanyName(host));
    if (yes) {
        g_Answer.store(kYes);
        if (IsTraceLevel(0)) TraceBeginLine("Running under the VDF Studio. Object caching disabled.\n");
    }
    return yes;
}
