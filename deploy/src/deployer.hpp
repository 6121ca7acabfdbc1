// The deployment job: which edition of the driver files goes where, its
// checks and the copy itself.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvxdeploy {

// A failure is a short English text; no value means success.
using Error = std::optional<std::string>;
// What a deployment that stands could not do as usual (its log entry, say):
// each is told to the user.
using Warnings = std::vector<std::string>;

// Build settings of this tool: one driver, one platform.
inline constexpr const char* kDriverCode = "pg";
inline constexpr const char* kPlatform = "x64";
inline constexpr const char* kVersion = "17";
// The platform's file name ending of a loadable module: the driver file
// is kvx_pg.so here.
inline constexpr const char* kModuleSuffix = ".so";

class Deployer {
public:
    std::string version;
    std::string edition;
    std::string platform;
    std::string targetPath;

    Error setEdition(const std::string& text);
    void setPlatform(const std::string& text) { platform = text; }
    void setVersion(const std::string& text) { version = text; }
    Error setTargetPath(const std::string& path);
    std::pair<bool, std::string> isReady() const;
    // Copies the edition's files into the target and logs the deployment;
    // gives the warnings of a deployment that stands, also of one whose
    // files are in place when the copy then failed.
    Error run(Warnings& warnings) const;
    std::string String() const;
};

inline Deployer NewDeployer() { return Deployer{}; }

// True when the path names nothing (an empty path names nothing).
bool pathMissing(const std::string& path);

// Lexical clean-up of a path: repeated and trailing separators, "." and ".."
// elements; an empty path becomes ".".
std::string cleanPath(const std::string& path);

// "permission denied": the system's text for an error number, lower-case first.
std::string errnoText(int err);

// The folder that holds the files of one platform and edition.
std::string sourceFolder(const std::string& platform, const std::string& edition);

// The file whose presence shows that the tool's files are complete.
std::string driverFilePath();

}  // namespace kvxdeploy
