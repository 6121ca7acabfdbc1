// The copy of a tool's files into a target folder. It never writes through
// what the target already holds: links there are replaced, not followed;
// files are written under a temporary name in their folder and renamed over
// the old ones, so a read-only file is replaced as `cp --remove-destination`
// would. The whole source is listed and every destination checked before the
// first change (old files that could not be replaced too), so a refused copy
// leaves the target as it was; a later failure takes back what was done,
// renames included, and what cannot be taken back is told. Temporaries
// that killed runs left are removed by the next run: each run holds a lock
// in the folders it writes them into, which ends with it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "deployer.hpp"

namespace kvxdeploy {

// The refusal of a target that is the tool's own files or lies inside them.
inline constexpr const char* kInsideToolFiles = "target path lies inside the tool's driver files";
// The start of the refusal of a target another deployment holds beyond the
// wait (exit status 5 on the command line).
inline constexpr const char* kTargetBusy = "another deployment into the target is running";

// The steps of a copy, for the tests' seam below.
enum class CopyStep {
    Write,  // before an entry is written: a folder made or opened, a file or link written aside
    Place,  // before a written file or link is renamed into place
};
// Called at each step with the entry's path below the source; empty except
// in tests, which change the target at a chosen moment through it.
extern std::function<void(CopyStep, const std::string&)> copyStepHook;

// What a copy tells besides its error.
struct CopyReport {
    // Every new file is in place: the deployment stands, also where the copy
    // still ends with an error (a folder that did not take its mode).
    bool placed = false;
    // What a copy whose files are in place could not do as usual.
    std::vector<std::string> warnings;
};

// Copies the contents of the folder `from` into the folder `to`, merging
// folders, replacing files and links; the first failure ends the copy and
// takes back what it had written so far.
Error copyTree(const std::string& from, const std::string& to, CopyReport& report);
// The same for a caller that needs no report (the tests' copies in process).
Error copyTree(const std::string& from, const std::string& to);

// True when `path` is `folder` or lies below it, by device and inode, so
// that links and other names of the same folder count as well.
bool liesInside(const std::string& path, const std::string& folder);

}  // namespace kvxdeploy
