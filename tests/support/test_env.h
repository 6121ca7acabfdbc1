// Test helpers that need no libpq: the PG* variables, names unique across
// the test processes running at once, scoped environment variables and the
// private registry the driver takes the test server's port from.
#pragma once
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace kvx_test {

// A PG* variable, or the libpq default when it is unset or empty.
inline std::string Env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// A field's text without the blanks that pad it.
inline std::string Trimmed(std::string text) {
    const size_t last = text.find_last_not_of(' ');
    text.resize(last == std::string::npos ? 0 : last + 1);
    const size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

// The test server's login as the PG* variables name it.
struct Server {
    std::string host = Env("PGHOST", "localhost");
    std::string user = Env("PGUSER", "postgres");
    std::string password = Env("PGPASSWORD", "");
    std::string database = Env("PGDATABASE", "postgres");
    uint32_t port = static_cast<uint32_t>(std::atoi(Env("PGPORT", "5432").c_str()));
};

// Lower-case names unique across the test processes running at once.
inline std::string UniqueName(const char* prefix) {
    static int counter = 0;
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return std::string(prefix) + std::to_string(getpid()) + "_" + std::to_string(now % 1000000) + "_" +
           std::to_string(++counter);
}

// Sets (or, with null, unsets) a variable and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { old_ ? setenv(name_.c_str(), old_->c_str(), 1) : unsetenv(name_.c_str()); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// The driver takes its port from the remembered connection: a registry
// below root (KVX_REGISTRY_ROOT) naming the test server's port, or the one
// given (a relay in front of it).
inline void WriteSavedPort(const std::filesystem::path& root, const std::string& port = Env("PGPORT", "5432")) {
    const std::filesystem::path key =
        root / "HKCU/SOFTWARE/Orvane Labs/Korvex-Unicode/v17/PostgreSQL Driver/SavedConnection0";
    std::filesystem::create_directories(key);
    std::ofstream(key / "Port") << "REG_DWORD\n" << port << "\n";
}

// The lines of a trace file without the time stamps they start with.
inline std::vector<std::string> TraceLinesWithoutStamps(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    static const std::regex stamp(R"(^ \d\d:\d\d:\d\d\.\d\d\d> )");
    while (std::getline(in, line)) lines.push_back(std::regex_replace(line, stamp, ""));
    return lines;
}

}  // namespace kvx_test
