#include "platform/caller_text.h"

#include <vector>

namespace {
CallerTextResolver g_resolver = nullptr;
// Longest name a token stands for (server and database names are far shorter).
constexpr int32_t kLongestCallerText = 4096;
}  // namespace

void InstallCallerTextResolver(CallerTextResolver resolver) { g_resolver = resolver; }

bool ResolveCallerText(int32_t token, std::string* text) {
    text->clear();
    if (!g_resolver || token < kFirstCallerTextToken) return false;
    std::vector<char> buffer(kLongestCallerText + 1, '\0');
    const int32_t length = g_resolver(token, buffer.data(), static_cast<int32_t>(buffer.size()));
    if (length < 0 || length > kLongestCallerText) return false;
    text->assign(buffer.data(), static_cast<size_t>(length));
    return true;
}
