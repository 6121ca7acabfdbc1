// The names an open is given: direct table names, ".int" names and their
// search along the runtime's open path, and ".int" files found without
// regard to letter case.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dbdk/file_open.h"
#include "dbdk/int_reader.h"
#include "dbdk/int_writer.h"
#include "runtime/charset.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/file_search.h"
#include "runtime/host_calls.h"
#include "runtime/text_helpers.h"
#include "runtime/trace.h"

namespace {

constexpr size_t kOpenPathStart = 8192;
constexpr size_t kOpenPathLimit = 1 << 20;

bool IsSlash(char c) { return c == '/' || c == '\\'; }

bool Exists(const std::string& path) {
    struct stat info {};
    return !path.empty() && stat(path.c_str(), &info) == 0;
}

std::string Lower(std::string_view text) {
    std::string lower = Utf8ToLower(text.data(), text.size());
    // Text that is no valid UTF-8 is lower-cased byte by byte.
    if (lower.empty() && !text.empty()) lower = ToLowerCopy(text);
    return lower;
}

// The runtime's open path (DF_OPEN_PATH), read with a buffer that grows
// while the runtime says the text does not fit.
std::string ReadOpenPath() {
    if (!HostOffers(&LoaderGlobals::AttributeGetString)) return {};
    for (size_t size = kOpenPathStart; size <= kOpenPathLimit; size *= 2) {
        std::vector<char> buffer(size, '\0');
        HostClearError();
        HostAttributeGetString(0, DF_OPEN_PATH, buffer.data(), static_cast<int32_t>(size));
        if (HostGetLastError() != kHostErrorTextDoesNotFit) {
            buffer.back() = '\0';
            return buffer.data();
        }
    }
    HostClearError();
    return {};
}

// The entry of folder whose name equals name without regard to case.
std::string FindEntryIgnoringCase(const std::string& folder, const std::string& name) {
    DIR* directory = opendir(folder.empty() ? "." : folder.c_str());
    if (!directory) return {};
    const std::string wanted = Lower(name);
    std::string found;
    while (dirent* entry = readdir(directory)) {
        if (Lower(entry->d_name) == wanted) {
            found = entry->d_name;
            break;
        }
    }
    closedir(directory);
    return found;
}

}  // namespace

bool IsDirectTableName(const char* name) {
    return name && IsSlash(name[0]) && IsSlash(name[1]) && std::strchr(name, '*') != nullptr;
}

DirectTableName ParseDirectTableName(const char* name) {
    DirectTableName result;
    if (!name || std::strlen(name) < 2) return result;
    std::string_view rest(name + 2);
    size_t star = rest.find('*');
    size_t separator = rest.substr(0, star).find_last_of("/\\");
    if (separator == std::string_view::npos) return result;
    result.server = rest.substr(0, separator);
    rest.remove_prefix(separator + 1);

    size_t first = rest.find('*');
    if (first != std::string_view::npos) {
        result.database = rest.substr(0, first);
        rest.remove_prefix(first + 1);
        size_t second = rest.find('*');
        if (second != std::string_view::npos) {
            result.owner = rest.substr(0, second);
            rest.remove_prefix(second + 1);
        }
    }
    size_t equals = rest.find('=');
    result.table = rest.substr(0, equals);
    if (equals != std::string_view::npos) {
        std::string number(rest.substr(equals + 1));
        errno = 0;
        long fields = std::strtol(number.c_str(), nullptr, 10);
        // A count that is no number, negative or absurd declares nothing.
        result.fields = errno == 0 && fields > 0 && fields <= INT32_MAX ? static_cast<int32_t>(fields) : 0;
    }
    return result;
}

std::string FindPathIgnoringCase(const std::string& path) {
    std::string slashed = path;
    for (char& c : slashed)
        if (c == '\\') c = '/';
    if (Exists(slashed)) return slashed;

    std::string resolved = !slashed.empty() && slashed[0] == '/' ? "/" : "";
    size_t start = 0;
    while (start <= slashed.size()) {
        size_t end = slashed.find('/', start);
        if (end == std::string::npos) end = slashed.size();
        std::string part = slashed.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        std::string candidate = resolved + part;
        if (part != "." && part != ".." && !Exists(candidate)) {
            std::string entry = FindEntryIgnoringCase(resolved, part);
            if (entry.empty()) return {};
            candidate = resolved + entry;
        }
        resolved = candidate + (end < slashed.size() ? "/" : "");
    }
    return Exists(resolved) ? resolved : std::string();
}

bool OpenIntFile(IntFileScope& scope, const char* path) {
    if (!path || !*path) return false;
    if (scope.Open(path)) return true;
    std::string found = FindPathIgnoringCase(path);
    return !found.empty() && scope.Open(found.c_str());
}

std::string IntPathAsGiven(const char* name) {
    std::string path = name ? name : "";
    if (path.find_first_of("/\\:") == std::string::npos) return {};
    std::string lower = Lower(path);
    if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, ".int") != 0) path += ".int";
    return path;
}

std::string IntPathOfName(const char* name) {
    std::string path = Lower(name ? name : "");
    if (path.size() < 4 || path.compare(path.size() - 4, 4, ".int") != 0) path += ".int";
    if (path.find_first_of("/\\:") != std::string::npos) return path;

    std::vector<char> result(kSearchPathMax + 1, '\0');
    if (GetCompleteFileName(path.c_str(), result.data(), result.size(), 1) == kFileFound) return result.data();
    // Not there by its lower-cased name: look again without regard to case,
    // folder by folder, and answer the folder with the lower-cased name.
    std::vector<std::string> folders;
    const std::string openPath = ReadOpenPath();
    for (size_t start = 0; start <= openPath.size();) {
        size_t end = openPath.find(';', start);
        if (end == std::string::npos) end = openPath.size();
        std::string folder = openPath.substr(start, end - start);
        start = end + 1;
        if (!folder.empty()) folders.push_back(folder);
    }
    for (const std::string& folder : folders) {
        std::string resolved = FindPathIgnoringCase(folder);
        if (resolved.empty() || FindEntryIgnoringCase(resolved, path).empty()) continue;
        const std::string at = folder.back() == '/' ? folder : folder + '/';
        if (IsTraceLevel(0)) TraceLine(0, "", (path + " found at " + at + " (letter case ignored)").c_str());
        return at + path;
    }
    // Nowhere yet: a new table whose End lost its commit's answer left its
    // ".int" waiting beside a note in the folder it was made in, for the
    // open to learn whether it committed.
    for (const std::string& folder : folders) {
        const std::string at = folder.back() == '/' ? folder : folder + '/';
        const std::string note = at + kEndNotePrefix + path;
        if (Exists(note) || Exists(note + kOwnNoteMark + std::to_string(geteuid()))) return at + path;
    }
    return result[0] ? std::string(result.data()) : "./" + path;
}
