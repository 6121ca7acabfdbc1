// Opening a server table as a DataFlex file: named by an ".int" file (searched
// along the runtime's open path) or directly by server, database, owner and
// table, lazily or with its metadata, attached to the runtime's file handle.
#pragma once
#include <cstdint>
#include <string>

class CDBMS;
class IntFileScope;
struct CDriverFile;

// While 1, every ".int" open empties the stored table definitions and reads
// its ".int" file and the catalogue again (a driver command sets it).
extern int32_t ForceDefinitionReload;

// The parts of a direct table name "//server/database*owner*table=fields".
struct DirectTableName {
    std::string server;
    std::string database;
    std::string owner;
    std::string table;
    int32_t fields = 0;
};

// True for a name that names a table directly (when the handle is
// positive): two leading characters each "/" or "\", and a "*".
bool IsDirectTableName(const char* name);
// The parts of a direct table name, read from its third character on.
DirectTableName ParseDirectTableName(const char* name);

// The ".int" path of an open name: lower-cased, ".int" added unless it ends
// so, and searched along the runtime's open path when it names no folder.
// Linux file names keep their case, so a search that finds nothing by the
// lower-cased name looks again without regard to case; the answer keeps the
// lower-cased name (it is the stored definitions' key).
std::string IntPathOfName(const char* name);
// The path of an existing file or folder whose parts equal those of path
// without regard to case ("\" taken as "/"); empty when there is none.
std::string FindPathIgnoringCase(const std::string& path);
// The ".int" path of an open name as the name gives it (not lower-cased),
// for a name that names a folder; empty for a name searched along the open
// path.
std::string IntPathAsGiven(const char* name);
// Opens the ".int" file in the scope: the path as it stands, else the file
// found by FindPathIgnoringCase.
bool OpenIntFile(IntFileScope& scope, const char* path);

// The open of DBDK_FileOpen, also used by structure edits and migration
// (which pass a negative handle with an ".int" path). Failure is the
// runtime's pending error; a failed open leaves nothing attached.
void OpenFileGuarded(const char* name, int32_t mode, int32_t* handle);
void OpenFile(const char* name, int32_t mode, int32_t* handle);

// The field array of a lazily opened direct-form table before its metadata
// is loaded: fields 0 to count, each with its number and no column. False
// (DriverState code 10) when memory runs out.
bool BuildBareFieldArray(CDriverFile* file, int32_t count);
