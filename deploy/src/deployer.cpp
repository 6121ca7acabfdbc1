#include "deployer.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "copy_tree.hpp"
#include "globals.hpp"
#include "logs.hpp"

namespace kvxdeploy {

std::string errnoText(int err) {
    std::string text = std::strerror(err);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

bool pathMissing(const std::string& path) {
    struct stat st;
    if (path.empty()) return true;
    if (::stat(path.c_str(), &st) == 0) return false;
    return errno == ENOENT || errno == ENOTDIR;
}

std::string cleanPath(const std::string& path) {
    if (path.empty()) return ".";
    bool rooted = path[0] == '/';
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back("..");
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::string sourceFolder(const std::string& platform, const std::string& edition) {
    return cleanPath(EXPATH + "/files/" + platform + "/" + edition + "/");
}

std::string driverFilePath() {
    return cleanPath(EXPATH + "/files/" + kPlatform + "/unicode/kvx_" + kDriverCode + kModuleSuffix);
}

Error Deployer::setEdition(const std::string& text) {
    if (text.size() != 7 || (text != "classic" && text != "unicode"))
        return "edition must be classic or unicode";
    if (text == "classic" && platform == "x64") {
        edition.clear();
        return "classic edition only available from x86 deployment tool";
    }
    edition = text;
    return std::nullopt;
}

// True when `path` lies inside the tool's files: files/ itself, or one of
// its platform or edition folders wherever a link there leads, since the
// copy reads an edition folder through such a link.
static bool insideToolFiles(const std::string& path) {
    std::string files = EXPATH + "/files";
    if (liesInside(path, files)) return true;
    std::vector<std::string> level{files};
    for (int depth = 0; depth < 2; ++depth) {
        std::vector<std::string> next;
        for (const std::string& folder : level) {
            DIR* dir = ::opendir(folder.c_str());
            if (!dir) continue;
            while (dirent* ent = ::readdir(dir)) {
                std::string name = ent->d_name;
                if (name == "." || name == "..") continue;
                std::string sub = folder + "/" + name;
                struct stat st;
                if (::stat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
                if (liesInside(path, sub)) {
                    ::closedir(dir);
                    return true;
                }
                next.push_back(sub);
            }
            ::closedir(dir);
        }
        level = std::move(next);
    }
    return false;
}

Error Deployer::setTargetPath(const std::string& path) {
    // Only a path that is plainly absent is refused; one that exists but
    // cannot be examined is kept as given.
    if (pathMissing(path)) return "target path does not exist";
    // The tool's own files are never a target: a copy into them would
    // empty them or copy them into themselves.
    if (insideToolFiles(path)) return std::string(kInsideToolFiles);
    targetPath = path;
    return std::nullopt;
}

std::pair<bool, std::string> Deployer::isReady() const {
    if (version.empty()) return {false, "Version was not set"};
    if (edition != "classic" && edition != "unicode") return {false, "Edition was not set"};
    if (platform != "x86" && platform != "x64") return {false, "Platform was not set"};
    if (pathMissing(targetPath)) return {false, "Target path was not set"};
    return {true, "Deployment Ready"};
}

std::string Deployer::String() const {
    return "\nPlatform: " + platform + "\nVersion: " + version + "\nEdition: " + edition +
           "\nTarget Path: " + targetPath + "\n";
}

Error Deployer::run(Warnings& warnings) const {
    std::string from = sourceFolder(platform, edition);
    std::string to = cleanPath(targetPath + "/");
    CopyReport report;
    Error err = copyTree(from, to, report);
    warnings = report.warnings;
    if (!report.placed) return err;
    // The new files are in place: the deployment is logged, with what the
    // copy could not finish after that.
    std::string entry = "NEW DEPLOY -- Version: " + version + " | Edition: " + edition + " | Platform: " + platform +
                        " | Target Path: " + targetPath;
    if (err) entry += " | Unfinished: " + *err;
    if (Error e = log(entry)) warnings.push_back("the deployment was not logged: " + *e);
    return err;
}

}  // namespace kvxdeploy
