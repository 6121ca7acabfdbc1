/*
 * Finds files by name for the driver. GetCompleteFileName builds a list of folders from the
 * runtime's open path, the current folder and PATH, then tries each folder joined with the name
 * until one exists and fits the caller's buffer. FindDriverFileBeside first tries folders next to
 * the driver module and only then falls back to that general search. Local_TD_Path keeps one heap
 * copy of the table-definition folder in LocalTdPath, and ReleaseLocalTdPath frees it.
 */
#include "runtime/file_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/process_info.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/text_helpers.h"
#include "runtime/trace.h"

char* LocalTdPath = nullptr;

namespace {

// The open path is read with a buffer of this size, doubled while the
// runtime says the text does not fit, up to the limit.
constexpr size_t kOpenPathStart = 8192;
// 2^20: starting at 8192 and doubling, the loop makes at most eight calls to the runtime.
constexpr size_t kOpenPathLimit = 1 << 20;
// The current folder as FindDriverFile takes it.
constexpr size_t kDriverCurrentFolderMax = 511;

bool PathExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

std::string CurrentFolder(size_t maxLength) {
    std::vector<char> buffer(maxLength + 1);
    if (!getcwd(buffer.data(), buffer.size())) return {};
    return buffer.data();
}

// Copies the text with its zero when it fits.
bool CopyResult(const std::string& text, char* result, size_t resultSize) {
    // Requires room for the terminating zero: a 10-character text needs resultSize of 11 or more.
    // A null result never receives anything.
    if (!result || text.size() >= resultSize) return false;
    std::memcpy(result, text.c_str(), text.size() + 1);
    return true;
}

// Empty entries are skipped: "/" + name would search the root folder.
void AppendEntries(std::string_view list, char separator, std::vector<std::string>* entries) {
    size_t start = 0;
    // Example: for "a;;b", "a" is added at start 0, the empty entry at start 2 is skipped, "b" is
    // added at start 3, and the loop stops at start 5. A trailing separator adds nothing.
    while (start <= list.size()) {
        size_t end = list.find(separator, start);
        if (end == std::string_view::npos) end = list.size();
        if (end > start) entries->emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
}

std::string ReadOpenPath() {
    DriverState* state = GetDriverState();
    if (!state || !HostOffers(&LoaderGlobals::AttributeGetString)) return {};
    for (size_t size = kOpenPathStart;; size *= 2) {
        std::vector<char> buffer(size, '\0');
        // The driver's and the runtime's error state are reset before each call, so that the check
        // after the call sees only an error raised by this call.
        state->lastErrorCode = 0;
        state->lastErrorText[0] = '\0';
        HostClearError();
        HostAttributeGetString(0, DF_OPEN_PATH, buffer.data(), static_cast<int32_t>(size));
        if (HostGetLastError() != kHostErrorTextDoesNotFit) {
            // Forces a terminating zero in case the runtime filled the buffer to the last byte.
            buffer.back() = '\0';
            return buffer.data();
        }
        // Clears the "does not fit" error that the last call left pending, so callers do not
        // inherit it.
        if (size >= kOpenPathLimit) {  // a runtime that never fits: search without it
            HostClearError();
            return {};
        }
    }
}

std::string WithSlash(const std::string& folder) {
    return (!folder.empty() && folder.back() == '/') ? folder : folder + "/";
}

// The path when it exists, fits the search's limits and the result buffer.
bool TryCandidate(const std::string& path, char* result, size_t resultSize) {
    return path.size() <= kSearchPathMax && PathExists(path) && CopyResult(path, result, resultSize);
}

}  // namespace

uint16_t GetCompleteFileName(const char* name, char* result, size_t resultSize, int32_t mode) {
    // The name is copied before anything is written, because result may be the same buffer as
    // name.
    const std::string target = name ? name : "";  // name may be the result buffer

    std::vector<std::string> entries;
    // Any mode other than 1 or 2 leaves the list empty, so the call reports not found.
    if (mode == 1 || mode == 2) AppendEntries(ReadOpenPath(), ';', &entries);
    if (mode == 2) {
        std::string current = CurrentFolder(kSearchPathMax);
        if (!current.empty()) entries.push_back(WithSlash(current));
        if (const char* path = std::getenv("PATH")) AppendEntries(path, ':', &entries);
    }

    if (IsTraceLevel(1)) TraceLine(1, "GetCompleteFileName of ", target.c_str());
    // An empty or overlong name skips the search entirely, but still gets the "./" fallback below.
    // An empty name gives "./".
    if (!target.empty() && target.size() <= kSearchPathMax) {
        for (const std::string& entry : entries) {
            if (IsTraceLevel(3)) TraceLine(3, "Next: ", entry.c_str());
            if (entry.size() > kSearchPathMax) continue;
            if (TryCandidate(WithSlash(entry) + target, result, resultSize)) {
                if (IsTraceLevel(0)) TraceLine(0, "", (target + " found at " + entry).c_str());
                return kFileFound;
            }
        }
    }
    if (IsTraceLevel(0)) TraceLine(0, "", (target + " not found on path").c_str());
    // The not-found result is "./" followed by the name. If even that does not fit, the result is
    // left empty, provided there is at least one byte to write into.
    if (!CopyResult("./" + target, result, resultSize) && result && resultSize > 0) result[0] = '\0';
    return kFileNotFound;
}

bool FindDriverFileBeside(const std::string& modulePath, const char* name, char* result,
                          size_t resultSize) {
    const std::string target = name ? name : "";  // name may be the result buffer
    // An empty name is sent straight to GetCompleteFileName, which reports not found and leaves
    // "./" in result.
    if (target.empty()) return GetCompleteFileName(target.c_str(), result, resultSize, 2) == kFileFound;

    if (!modulePath.empty()) {
        // A module path without "/" is taken to lie in the current folder.
        std::string folder = modulePath.find('/') == std::string::npos ? "." : ParentDirectory(modulePath);
        std::string stem = LeafName(modulePath);
        size_t dot = stem.rfind('.');
        // For a module named kvx.so the stem becomes kvx. The test dot > 0 keeps a name like
        // ".hidden" whole instead of cutting it down to nothing.
        if (dot != std::string::npos && dot > 0) stem.erase(dot);
        if (TryCandidate(folder + "/" + stem + "/" + target, result, resultSize)) return true;
        if (TryCandidate(folder + "/" + target, result, resultSize)) return true;
    }
    std::string current = CurrentFolder(kDriverCurrentFolderMax);
    if (!current.empty() && TryCandidate(WithSlash(current) + target, result, resultSize)) return true;
    return GetCompleteFileName(target.c_str(), result, resultSize, 2) == kFileFound;
}

bool FindDriverFile(const char* name, char* result, size_t resultSize) {
    return FindDriverFileBeside(DriverModulePath(), name, result, resultSize);
}

void ReleaseLocalTdPath() {
    std::free(LocalTdPath);
    LocalTdPath = nullptr;
}

void Local_TD_Path(const char* path) {
    ReleaseLocalTdPath();
    std::string folder = path ? path : "";
    // Removes trailing blanks and tabs. For an all-blank text, find_last_not_of gives npos, and
    // npos + 1 is 0, which empties the string.
    folder.erase(folder.find_last_not_of(" \t") + 1);
    // A folder of blanks only would become "/", the root: it sets nothing.
    if (folder.empty()) {
        if (IsTraceLevel(0)) TraceBeginLine("Local_TD_Path : <Empty>\n");
        return;
    }
    if (folder.back() != '/') folder += '/';
    void* block = nullptr;
    // On allocation failure LocalTdPath stays null, since it was released above.
    if (!CheckedMalloc(&block, folder.size() + 1)) return;
    std::memcpy(block, folder.c_str(), folder.size() + 1);
    LocalTdPath = static_cast<char*>(block);
    TraceLine(0, "Local_TD_Path : ", LocalTdPath);
}
