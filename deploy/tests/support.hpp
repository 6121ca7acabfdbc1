// Runs kvxdeploy as a subprocess on a fixture tree of its own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kvxtest {

struct Result {
    int status = -1;  // exit status; -1 when killed or not started
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string input;                        // fed to standard input, then end of file
    std::string cwd;                          // empty: the test's own
    std::map<std::string, std::string> env;   // added to the environment
    std::vector<std::string> prefix;          // e.g. a setpriv command in front
    int timeoutSeconds = 30;
};

Result runProcess(const std::vector<std::string>& argv, const RunOptions& opts = {});

// A temporary folder removed again at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// The file whose presence tells the program that its files are complete.
inline const std::string kDriverFile = "kvx_pg.so";

// An installation of the tool: the program copied into a folder of its own,
// with files/x64/unicode/ beside it holding the driver file.
class Install {
public:
    explicit Install(bool withDriverFile = true);
    std::string exe() const { return dir_.path() + "/kvxdeploy"; }
    std::string root() const { return dir_.path(); }
    std::string source() const { return dir_.path() + "/files/x64/unicode"; }
    std::string logPath() const { return dir_.path() + "/kvx_deployment.log"; }
    Result run(const std::vector<std::string>& args, const RunOptions& opts = {}) const;

private:
    TempDir dir_;
};

void writeFile(const std::string& path, const std::string& text, unsigned mode = 0644);
std::string readFile(const std::string& path);  // empty when missing
bool exists(const std::string& path);
void makeDirs(const std::string& path, unsigned mode = 0755);

// Every entry below a folder (not the folder itself) by its relative path:
// its type, mode and bytes (a link: its target), links never followed.
std::map<std::string, std::string> snapshot(const std::string& root);

// Sets or clears a flag of a file or folder (FS_IMMUTABLE_FL, FS_APPEND_FL);
// false where the file system has none.
bool setFlag(const std::string& path, int flag, bool on);
bool setImmutable(const std::string& path, bool on);

// Every temporary or lock of the copy left below a folder.
std::vector<std::string> temporaries(const std::string& root);

// A user without root's rights to run the program as: the current user when
// that is not root, else nobody through setpriv. No value when root cannot
// drop its rights here.
struct User {
    std::vector<std::string> prefix;  // put in front of the command
    unsigned uid = 0, gid = 0;
};
std::optional<User> unprivilegedUser();
// Hands a tree over to that user (a no-op for the current user).
void giveTo(const std::string& path, const User& user);

}  // namespace kvxtest
