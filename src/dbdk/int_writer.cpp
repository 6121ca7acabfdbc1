// The ".int" writer: the lines the reader takes, from a file record.
#include "dbdk/int_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dbdk/field_read.h"
#include "dbdk/file_open.h"
#include "dbdk/int_reader.h"
#include "dbdk/int_writer_seam.h"
#include "dbdk/server_login.h"
#include "dbdk/table_metadata.h"
#include "dbdk/table_services.h"
#include "dbdk/table_shape_read.h"
#include "model/dbms.h"
#include "model/driver_file.h"
#include "runtime/charset.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/settings.h"

namespace {

constexpr const char* kDriverId = "KVX_PG";
// Longest line the reader takes: its buffer less the terminator.
constexpr size_t kLongestLine = kIntLineSize - 1;
// DataFlex day number of 1 January 1900, and its distance from the Unix
// epoch's day count.
constexpr int64_t kUnixDayOffset = kDay19000101 + 25567;

int g_failAtStep = 0;
bool g_forgetNoted = false;
void (*g_endStepHook)(EndStep) = nullptr;

// The year of a day number (proleptic Gregorian).
int64_t YearOfDay(int64_t day) {
    int64_t z = day - kUnixDayOffset + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    return yoe + era * 400 + (month <= 2 ? 1 : 0);
}

// EPOCH_YEAR as the program wrote it. The open turns the year into the day
// number of 31 December of that year of the 1900s; written back as such a
// number the next open would read a year far in the future.
int32_t EpochYear(int32_t epochDay) {
    if (epochDay < kDay19000101) return epochDay;
    // The year whose day the open's conversion makes; by the calendar when
    // the runtime converts no dates.
    for (int32_t year = 0; year <= 99; ++year)
        if (EpochDayOfYear(year) == epochDay) return year;
    return static_cast<int32_t>(YearOfDay(epochDay) - 1900);
}

class Lines {
public:
    // A keyword line with a text value; false (refusal kept) when the
    // reader could not take the value back as it is.
    bool Text(const char* keyword, const char* value) {
        const std::string v = value ? value : "";
        if (v.empty()) return Refuse(std::string("INT file line ") + keyword + " has no value");
        if (v.find_first_of("\r\n") != std::string::npos)
            return Refuse(std::string("INT file line ") + keyword + " would hold a line break: " + Printable(v));
        if (static_cast<unsigned char>(v.back()) <= ' ')
            return Refuse(std::string("INT file line ") + keyword + " would lose the end of its value: " + v);
        return Add(std::string(keyword) + " " + v);
    }
    bool Number(const char* keyword, long value) { return Add(std::string(keyword) + " " + std::to_string(value)); }
    bool Word(const char* line) { return Add(line); }
    void Blank() { text_ += "\n"; }

    std::string text_;
    std::string refusal_;

private:
    bool Add(const std::string& line) {
        if (line.size() > kLongestLine)
            return Refuse("INT file line longer than " + std::to_string(kLongestLine) + " bytes: " + line);
        text_ += line;
        text_ += "\n";
        return true;
    }
    bool Refuse(std::string why) {
        if (refusal_.empty()) refusal_ = std::move(why);
        return false;
    }
    static std::string Printable(const std::string& v) {
        std::string out;
        for (char c : v) out += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
        return out;
    }
};

const char* InverseKeyName(const CDriverFile* file, int32_t entry) {
    if (entry < 0 || entry >= file->numInvKFields || !file->inverseKeyColumns) return nullptr;
    return file->inverseKeyColumns[entry].invkName;
}

// The length of the field's server column; the field's own without one.
int32_t ColumnLength(CDriverFile* file, const CDriverField& f) {
    if (!file->dbms || !file->tableDefinition || f.nativeField < 0) return f.fieldLength;
    return file->dbms->GetColumnLength(file->tableDefinition, f.nativeField);
}

bool HasInverseKeys(const CDriverField& f) { return f.inverseKeyD >= 0 || f.inverseKeyC >= 0 || f.inverseKeyB >= 0; }

bool FieldLines(CDriverFile* file, int32_t k, Lines& out) {
    const CDriverField& f = file->fields[k];
    CDBMS* dbms = file->dbms;
    Lines lines;
    bool ok = true;
    switch (f.dataType) {
    case 0:
        // Also a length the column does not have: the open takes the
        // column's length unless the file says otherwise, and a rewrite
        // (an aborted edit) must not change the field.
        if (f.fieldLength > 0 && (f.nativeDataType == -25 || ColumnLength(file, f) != f.fieldLength))
            ok = lines.Number("FIELD_LENGTH", f.fieldLength);
        break;
    case 1:
        if (f.fieldLength > 0 && ((dbms && static_cast<uint32_t>(f.nativeDataType) != dbms->GetTypeOid(1)) ||
                                  ColumnLength(file, f) != f.fieldLength))
            ok = lines.Number("FIELD_LENGTH", f.fieldLength);
        break;
    case 2:
        if (dbms && static_cast<uint32_t>(f.nativeDataType) != dbms->GetTypeOid(2)) ok = lines.Number("COLUMN_TYPE", 2);
        if (f.nativeLength > 0 && f.nativeLength != 3) ok = ok && lines.Number("COLUMN_NATIVE_LENGTH", f.nativeLength);
        break;
    case 3:
        ok = lines.Text("COLUMN_NAME", f.fieldName) && lines.Number("FIELD_OVERLAP_START", f.startOverlap);
        if (ok && f.startOffSet > 0) ok = lines.Number("FIELD_OVERLAP_OFFSET_START", f.startOffSet);
        if (ok && f.endOverlap > 0) ok = lines.Number("FIELD_OVERLAP_END", f.endOverlap);
        if (ok && f.endOverlap > 0 && f.endOffSet > 0) ok = lines.Number("FIELD_OVERLAP_OFFSET_END", f.endOffSet);
        if (ok && f.partialOverlap == 1) ok = lines.Word("PARTIAL_OVERLAP 1");
        break;
    case 5:
    case 6:
        ok = lines.Number("COLUMN_TYPE", f.dataType) && (f.fieldLength < 1 || lines.Number("FIELD_LENGTH", f.fieldLength));
        break;
    case 7: ok = lines.Number("COLUMN_TYPE", 7); break;
    default: break;
    }
    if (ok && f.fieldIndex >= 1) ok = lines.Number("COLUMN_INDEX", f.fieldIndex);
    if (ok && f.inverseKeyD >= 0) ok = lines.Text("INVERSE_KEYD", InverseKeyName(file, f.inverseKeyD));
    if (ok && f.inverseKeyC >= 0) ok = lines.Text("INVERSE_KEYC", InverseKeyName(file, f.inverseKeyC));
    if (ok && f.inverseKeyB >= 0) ok = lines.Text("INVERSE_KEYB", InverseKeyName(file, f.inverseKeyB));
    if (ok && f.relatedFile > 0)
        ok = lines.Number("FIELD_RELATED_FILE", f.relatedFile) && lines.Number("FIELD_RELATED_FIELD", f.relatedField);
    if (ok && f.twoDigitYear > 0) ok = lines.Word("DISPLAY_TWO_DIGIT_YEAR YES");
    if (ok && f.isIdentity == 1) ok = lines.Word("COLUMN_AUTONUMBER_TYPE 1");
    if (!ok) {
        out.refusal_ = "Field " + std::to_string(k) + ": " + lines.refusal_;
        return false;
    }
    if (!lines.text_.empty()) {
        out.Blank();
        out.Number("FIELD_NUMBER", k);
        out.text_ += lines.text_;
    }
    return true;
}

bool IndexLines(const CDriverFile* file, int32_t i, Lines& out) {
    const CDriverIndex& index = file->indexes[i];
    if (index.numIndexSegments < 1 || !index.indexSegments) return true;
    out.Blank();
    out.Number("INDEX_NUMBER", i);
    if (file->writeIndexNames != 0 && index.nativeName && index.nativeName[0])
        return out.Text("INDEX_NAME", index.nativeName);
    out.Number("INDEX_NUMBER_SEGMENTS", index.numIndexSegments);
    if (index.nativeName) out.Word("INDEX_NATIVE_CREATED 1");
    for (int32_t s = 0; s < index.numIndexSegments; ++s) {
        const CDriverSegment& segment = index.indexSegments[s];
        out.Number("INDEX_SEGMENT_FIELD", segment.segmentField);
        if (segment.segmentDirection == 1) out.Word("INDEX_SEGMENT_DIRECTION DESCENDING");
        if (segment.segmentCase == 1) out.Word("INDEX_SEGMENT_CASE IGNORED");
    }
    return true;
}

std::string Lower(const std::string& text) {
    std::string lower = Utf8ToLower(text.data(), text.size());
    return lower.empty() && !text.empty() ? text : lower;
}

std::string Slashed(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

// The first folder of the runtime's open path; "." when it names none.
std::string FirstOpenFolder() {
    char* openPath = GetHostOpenPath(nullptr);
    std::string folder = openPath ? openPath : "";
    std::free(openPath);
    const size_t end = folder.find(';');
    if (end != std::string::npos) folder.resize(end);
    while (!folder.empty() && folder.back() == ' ') folder.pop_back();
    return folder.empty() ? "." : folder;
}

struct Target {
    std::string onDisk;  // the file written
    std::string key;     // lower-cased, as the stored definitions know it
};

// The folder a table's ".int" may be written in: that of the ".int" the
// table was opened from, else the first folder of the open path, where the
// driver looks for it.
std::string IntFolder(const CDriverFile* record) {
    if (record->intFilePath && *record->intFilePath) {
        const std::string opened = Slashed(record->intFilePath);
        const size_t slash = opened.rfind('/');
        if (slash != std::string::npos) return slash == 0 ? "/" : opened.substr(0, slash);
    }
    return Slashed(FirstOpenFolder());
}

// A folder as the reader finds it: each part matched without regard to
// case where the disk has no part of that name, links and ".." resolved.
// Empty when it cannot be told.
std::filesystem::path RealFolder(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    const std::string found = FindPathIgnoringCase(folder);
    const fs::path absolute = fs::absolute(fs::path(found.empty() ? folder : found), error);
    if (error) return {};
    fs::path real = fs::weakly_canonical(absolute, error);
    if (error) return {};
    real = real.lexically_normal();
    // "/a/b/" is the folder "/a/b".
    if (!real.has_filename() && real != real.root_path()) real = real.parent_path();
    return real;
}

// Whether path lies inside folder on disk: the file's folder, as the reader
// finds it, is the folder or one below it. Any spelling the reader accepts
// passes; a ".." or a link leading out of the folder does not.
bool InsideFolder(const std::string& path, const std::string& folder) {
    namespace fs = std::filesystem;
    const fs::path base = RealFolder(folder);
    const fs::path real = RealFolder(fs::path(path).parent_path().string());
    if (base.empty() || real.empty()) return false;
    if (real == base) return true;
    const fs::path relative = real.lexically_relative(base);
    return !relative.empty() && *relative.begin() != "..";
}

// Where name lies. Linux names keep their case: an existing file or folder
// that matches without regard to case is the one used, so that a folder
// named with capitals is not missed; a new file is named in lower case.
// A relative name, with a folder part or not, lies under IntFolder; a name
// that leaves that folder is refused (false).
bool Resolve(const CDriverFile* record, const char* name, Target* target) {
    if (record->intFilePath && record->physicalName && std::strcmp(name, record->physicalName) == 0) {
        *target = {record->intFilePath, record->physicalName};
        return true;
    }
    const std::string base = IntFolder(record);
    std::string path = Slashed(name);
    if (path.front() != '/') {
        std::string folder = base;
        if (folder.back() != '/') folder += '/';
        path = folder + path;
    }
    if (!InsideFolder(path, base)) return false;
    *target = Target{path, Lower(path)};
    std::string found = FindPathIgnoringCase(path);
    if (!found.empty()) {
        target->onDisk = found;
        return InsideFolder(found, base);
    }
    const size_t slash = path.rfind('/');
    std::string folder = path.substr(0, slash);
    if (folder.empty()) folder = "/";
    std::string foundFolder = FindPathIgnoringCase(folder);
    target->onDisk = (foundFolder.empty() ? folder : foundFolder);
    if (target->onDisk.back() != '/') target->onDisk += '/';
    target->onDisk += Lower(path.substr(slash + 1));
    return InsideFolder(target->onDisk, base);
}

// The table an existing ".int" names, as its header lines give it.
struct HeldTable {
    std::string driver, server, table, space, database;
};

HeldTable ReadHeldTable(const std::string& path) {
    HeldTable held;
    IntFileScope scope;
    if (!scope.Open(path.c_str())) return held;
    char keyword[kIntLineSize], value[kIntLineSize];
    for (int lines = 0; lines < 64; ++lines) {
        IntLineFault fault = IntLineFault::kNone;
        if (ReadIntLine(keyword, sizeof keyword, value, sizeof value, &fault) == kIntLineEnd) break;
        const std::string k = keyword;
        if (k == "DRIVER_NAME") held.driver = value;
        else if (k == "SERVER_NAME") held.server = value;
        else if (k == "TABLE_NAME" || k == "DATABASE_NAME") held.table = value;
        else if (k == "PG_NAMESPACE" || k == "NAME_SPACE") held.space = value;
        else if (k == "DB_NAME" || k == "DATABASE_SPACE_NAME") held.database = value;
        else if (k == "FIELD_NUMBER" || k == "INDEX_NUMBER") break;
    }
    return held;
}

// Why the ".int" at path may not become the record's: it holds another
// table (of this driver or another one). Empty when it holds the record's
// own table or none at all. A part the file leaves out is the login's and
// taken as the same. The table name is the program's, whose letter case the
// casing rule decides: "Customer" made again under another rule is the
// same table to the program.
std::string OtherTableIn(const std::string& path, const CDriverFile* record) {
    const HeldTable held = ReadHeldTable(path);
    if (!held.driver.empty() && strcasecmp(held.driver.c_str(), kDriverId) != 0)
        return "it holds a table of the driver " + held.driver;
    if (held.table.empty()) return {};
    const auto same = [](const std::string& a, const char* b) { return a.empty() || !*b || a == b; };
    // Another server's table is another table, whatever its name.
    const char* server = record->login && record->login->serverName ? record->login->serverName : record->serverName;
    const bool sameServer = held.server.empty() || !*server || strcasecmp(held.server.c_str(), server) == 0;
    if (sameServer && Lower(held.table) == Lower(record->tableName) && same(held.space, record->namespaceName) &&
        same(held.database, record->databaseName))
        return {};
    std::string table = held.space.empty() ? held.table : held.space + "." + held.table;
    if (!held.database.empty()) table += " of the database " + held.database;
    if (!sameServer) table += " on the server " + held.server;
    return "it holds the table " + table;
}

bool Step(int step) { return g_failAtStep != step; }

std::string Reason(const char* what) {
    return std::string(what) + ": " + std::strerror(errno ? errno : EIO);
}

constexpr const char* kTemporaryPrefix = ".kvx_int_";

// Whether name is one this writer gives its temporaries: the prefix, the
// writer's process id, "_" and mkstemp's six letters, nothing else (a name
// read from a note never leads out of the folder).
bool IsTemporaryName(const std::string& name) {
    const size_t start = std::strlen(kTemporaryPrefix);
    if (name.compare(0, start, kTemporaryPrefix) != 0) return false;
    const size_t end = name.find_first_not_of("0123456789", start);
    if (end == start || end == std::string::npos || name[end] != '_' || name.size() != end + 7) return false;
    for (size_t i = end + 1; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// The note an End leaves beside a ".int" while its transaction commits:
// the server's id of the transaction, the login's server, the name of the
// temporary that holds the new ".int", then the table's schema and name on
// the server and its shapes before and after the End (EndShapes). An End
// killed between its commit and the rename, or left without its commit's
// answer, leaves it, and the next open or End of that ".int" asks the
// server whether the transaction committed, to place the temporary or drop
// it.

struct EndNote {
    std::string transaction;
    std::string server;
    std::string temporary;  // its name in the folder
    EndShapes shapes;       // empty in a note of three lines
    std::string identity;   // the server's (CDBMS::ServerIdentity); empty where not known
};

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string NoteOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return FolderOf(path) + "/" + kEndNotePrefix + (slash == std::string::npos ? path : path.substr(slash + 1));
}

// The name of the note in a folder where another user's file holds the
// note's own name (a shared folder whose sticky bit keeps it there): the
// user's id after it. No note's own name ends so: those end in ".int".
std::string OwnNoteOf(const std::string& path) {
    return NoteOf(path) + kOwnNoteMark + std::to_string(geteuid());
}

bool ReadEndNote(int fd, EndNote* note) {
    char text[2048];
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return false;
    std::string lines(text, static_cast<size_t>(n));
    std::string* parts[8] = {&note->transaction,   &note->server,        &note->temporary,
                             &note->shapes.schema, &note->shapes.table,  &note->shapes.before,
                             &note->shapes.after,  &note->identity};
    size_t at = 0;
    for (size_t i = 0; i < 8; ++i) {
        const size_t end = lines.find('\n', at);
        if (end == std::string::npos) {
            // The shapes are all there or not at all; the server's identity
            // follows them in the notes that know it.
            if (i < 3) return false;
            if (i < 7) note->shapes = EndShapes();
            break;
        }
        *parts[i] = lines.substr(at, end - at);
        at = end + 1;
    }
    return !note->transaction.empty() && IsTemporaryName(note->temporary);
}

// Removes the temporaries that Ends killed before placing them left in
// folder. A writer holds its temporary locked until it is placed or
// dropped, so a temporary nobody holds has lost its writer; those of
// writers that still run stay, and so do those an End's note names (they
// wait for the server's word on their transaction).
void RemoveDeadTemporaries(const std::string& folder) {
    DIR* directory = opendir(folder.c_str());
    if (!directory) return;
    std::vector<std::string> names, noted;
    while (const dirent* entry = readdir(directory)) {
        if (IsTemporaryName(entry->d_name)) names.emplace_back(entry->d_name);
        if (std::strncmp(entry->d_name, kEndNotePrefix, std::strlen(kEndNotePrefix)) != 0) continue;
        const int fd = open((folder + "/" + entry->d_name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        EndNote note;
        if (fd >= 0 && ReadEndNote(fd, &note)) noted.push_back(note.temporary);
        if (fd >= 0) close(fd);
    }
    closedir(directory);
    for (const std::string& name : names) {
        if (std::find(noted.begin(), noted.end(), name) != noted.end()) continue;
        const std::string path = folder + "/" + name;
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held {}, named {};
        // Still the file of that name once locked: a writer may have
        // renamed it into place meanwhile.
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            lstat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev)
            unlink(path.c_str());
        close(fd);
    }
}

// A new temporary file in folder, locked: its descriptor, and in *lock a
// second one that holds the lock until the file is placed or dropped. -1
// when none can be made.
int CreateHeldTemporary(const std::string& folder, std::string* temporary, int* lock) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        *temporary = folder + "/" + kTemporaryPrefix + std::to_string(getpid()) + "_XXXXXX";
        const int fd = Step(1) ? mkostemp(temporary->data(), O_CLOEXEC) : -1;
        if (fd < 0) return -1;
        // Another End's clean-up may have taken the file before it was
        // locked: then it is gone, and another is made.
        struct stat info {};
        if (flock(fd, LOCK_EX) == 0 && fstat(fd, &info) == 0 && info.st_nlink > 0) {
            *lock = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (*lock >= 0) return fd;
            unlink(temporary->c_str());
        }
        close(fd);
    }
    errno = EAGAIN;
    return -1;
}

// Writes text to a new temporary file in path's folder, every write and the
// close checked: its name in *temporary, the descriptor holding it in
// *lock. False with the reason; nothing is left behind then.
bool WriteTemporary(const std::string& path, const std::string& text, std::string* temporary, int* lock,
                    std::string* why) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    RemoveDeadTemporaries(folder);
    errno = 0;
    const int fd = CreateHeldTemporary(folder, temporary, lock);
    if (fd < 0) {
        *why = Reason("cannot create a file in its folder");
        return false;
    }
    const auto drop = [&] {
        unlink(temporary->c_str());
        close(*lock);
        *lock = -1;
    };
    // The mode of the file replaced; not of what a link there points to.
    struct stat old {};
    fchmod(fd, lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) ? (old.st_mode & 07777) : 0644);
    FILE* stream = fdopen(fd, "w");
    if (!stream) {
        *why = Reason("cannot write");
        close(fd);
        drop();
        return false;
    }
    errno = 0;
    bool written = Step(2) && std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
                   std::fflush(stream) == 0 && fsync(fileno(stream)) == 0;
    if (!written) *why = Reason("cannot write");
    errno = 0;
    const bool closed = std::fclose(stream) == 0 && Step(3);
    if (written && !closed) *why = Reason("cannot close");
    if (written && closed) return true;
    drop();
    return false;
}

void RaiseWriteError(const std::string& path, const std::string& why) {
    const std::string text = "INT file " + path + " not written: " + why;
    ReportDriverError(kHostErrorServer, text.c_str());
}

}  // namespace

void SetIntWriteFailure(int step) { g_failAtStep = step; }

void SetEndStepHook(void (*hook)(EndStep)) { g_endStepHook = hook; }

void SetForgetNotedTransactions(bool on) { g_forgetNoted = on; }

void ReachEndStep(EndStep step) {
    if (g_endStepHook) g_endStepHook(step);
}

bool FormatIntFile(CDriverFile* record, std::string* text, std::string* refusal) {
    Lines out;
    CDriverFile& r = *record;
    bool ok = out.Text("DRIVER_NAME", kDriverId);
    if (ok && r.omitServerName != 1 && r.serverName[0]) ok = out.Text("SERVER_NAME", r.serverName);
    // An empty database name leaves the line out: the reader takes the
    // login's database then, as it would for an empty name.
    if (ok && r.omitDatabaseName != 1 && r.databaseName[0]) ok = out.Text("DB_NAME", r.databaseName);
    if (ok) ok = out.Text("TABLE_NAME", r.tableName);
    if (ok && r.omitSchemaName != 1 && r.ownerName[0]) ok = out.Text("SCHEMA_NAME", r.ownerName);
    if (ok && r.omitNamespace != 1 && r.namespaceName[0]) ok = out.Text("PG_NAMESPACE", r.namespaceName);
    if (ok && r.encodingId >= 0) {
        if (r.encodingId < 1 && r.dbms) r.encodingId = r.dbms->GetClientEncodingId(r.databaseName);
        if (r.encodingId >= 0) out.Number("ENCODING_ID", r.encodingId);
    }
    if (ok && r.systemFile == 1) out.Word("SYSTEM_FILE YES");
    // The reader refuses a count below 1: a table of RECNUM alone says none.
    if (ok && r.numFields >= 1) out.Number("NUMBER_DF_FIELDS", r.numFields);
    if (ok && r.twoDigitYear == 1) out.Word("DISPLAY_TWO_DIGIT_YEAR YES");
    if (ok && r.primaryIndex > 0) out.Number("PRIMARY_INDEX_NUMBER", r.primaryIndex);
    if (ok && r.primaryKey >= 0) out.Number("PRIMARY_KEY_INDEX_NUMBER", r.primaryKey);
    if (ok && r.oemToAnsi == 1) out.Word("TRANSLATE_OEM_TO_ANSI 1");
    if (ok && r.fetchOneRow == 1) {
        out.Word("SET_MODE NO");
    } else if (ok) {
        out.Word("SET_MODE YES");
        // Both also when off: the open's defaults are 10 rows and caching
        // on, so a file that leaves them out reads back as another table.
        if (r.maxRows >= 0) out.Number("MAX_QUERY_ROWS", r.maxRows);
        out.Word(r.rowCaching == 1 ? "ROW_CACHING YES" : "ROW_CACHING NO");
    }
    const int32_t epoch = EpochYear(r.epochDay);
    if (ok && epoch > 0) out.Number("EPOCH_YEAR", epoch);
    if (ok && r.hasRecnum == 1 && r.fields && HasInverseKeys(r.fields[0])) {
        out.Blank();
        out.Number("FIELD_NUMBER", 0);
        if (r.fields[0].inverseKeyD >= 0) ok = out.Text("INVERSE_KEYD", InverseKeyName(record, r.fields[0].inverseKeyD));
    }
    for (int32_t k = 1; ok && r.fields && k <= r.numFields; ++k) ok = FieldLines(record, k, out);
    for (int32_t i = 1; ok && r.indexes && i <= r.numIndexes; ++i) ok = IndexLines(record, i, out);
    if (!ok) {
        *refusal = out.refusal_;
        return false;
    }
    out.Blank();
    *text = std::move(out.text_);
    return true;
}

namespace {

// A file of the folder the recovery may act on: a plain file of this
// program's user with one name, so that a note or temporary planted by
// another user, or a link to a file elsewhere, is never moved or removed.
bool IsOwnPlainFile(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == geteuid() && info.st_nlink == 1;
}

// Whether the prepared file at fd names the table the ".int" at intPath
// names (when there is one): a note never puts another table's definition
// in its place.
bool NamesSameTable(int fd, const std::string& intPath) {
    const HeldTable now = ReadHeldTable(intPath);
    if (now.table.empty()) return true;
    const HeldTable prepared = ReadHeldTable("/proc/self/fd/" + std::to_string(fd));
    const auto same = [](const std::string& a, const std::string& b) { return a.empty() || b.empty() || a == b; };
    return Lower(prepared.table) == Lower(now.table) && same(prepared.space, now.space) &&
           same(prepared.database, now.database) &&
           (prepared.server.empty() || now.server.empty() ||
            strcasecmp(prepared.server.c_str(), now.server.c_str()) == 0);
}

}  // namespace

namespace {

// An outcome not learned this time: the note waits.
constexpr int32_t kUndecided = -4;

// What the table's shape on the server says of an End whose transaction
// the server no longer knows: 1 it committed (the shape after it), 0 it did
// not (the shape before it), -1 neither, or a note that does not tell,
// kUndecided when the server could not be asked. Asked only outside the
// program's transaction: a catalogue question that failed there would take
// the program's work with it. An End that changed nothing the server holds
// (only what its ".int" says, a relation say) left the same shape before
// and after: a table of that shape matches the prepared file as well as the
// old one, and the prepared file, the program's last word, is placed.
int32_t OutcomeByShape(CDBMS* dbms, const EndShapes& shapes) {
    if (shapes.table.empty() || shapes.before.empty() || shapes.after.empty()) return -1;
    std::string now;
    const int32_t read = ServerTableShape(dbms, shapes.schema, shapes.table, &now);
    if (read < 0) return kUndecided;
    if (read == 0) now = EndShapes::kNoTable;
    return now == shapes.after ? 1 : now == shapes.before ? 0 : -1;
}

// The login of the server the note's End ran on. A shop names one server
// several ways (host name, address, alias): a note that knows what the
// server is goes to the login, whatever its name, whose server is that one,
// and never to a login of that name that now reaches another server (whose
// transaction ids say nothing of this one's). A note without it goes by
// the login's name.
CServerLogin* LoginOfNotedServer(const EndNote& note) {
    CServerLogin* named = FindServerLogin(note.server.c_str());
    if (note.identity.empty()) return named;
    const auto same = [&](CServerLogin* login) {
        if (!login || !login->dbms) return false;
        std::string identity;
        const bool asked = login->dbms->ServerIdentity(&identity);
        login->dbms->ClearErrorRecord();
        return asked && identity == note.identity;
    };
    if (same(named)) return named;
    for (CServerLogin* login = FirstServerLogin(); login; login = login->next)
        if (login != named && same(login)) return login;
    return nullptr;
}

void RefuseUndecidedEnd(const std::string& intPath, const std::string& temporary, const std::string& note) {
    const std::string folder = FolderOf(intPath);
    const std::string text =
        "INT file " + intPath + " cannot be used: an End of the table's structure left the new file " + folder + "/" +
        temporary + " waiting for its transaction's outcome, which the server no longer knows, and the table on "
        "the server matches neither that file nor " + intPath + ". Compare both with the table, put the one that "
        "matches it (or one written for it) in place of " + intPath + ", and remove " + note;
    ReportDriverError(kHostErrorServer, text.c_str());
}

}  // namespace

namespace {

EndRecovery RecoverByNote(const std::string& intPath, const std::string& notePath, bool byShape) {
    const size_t slash = intPath.rfind('/');
    const std::string intName = slash == std::string::npos ? intPath : intPath.substr(slash + 1);
    const std::string noteName = notePath.substr(notePath.rfind('/') + 1);
    // Every step acts on the names within this folder, whatever its path
    // comes to lead to meanwhile.
    const int folder = open(FolderOf(intPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return EndRecovery::kNothing;
    const int fd = openat(folder, noteName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        close(folder);
        return EndRecovery::kNothing;
    }
    EndRecovery result = EndRecovery::kNothing;
    struct stat held {}, named {};
    // A note its End still holds is that End's to finish; another user's
    // note is not this program's to follow, nor to remove.
    if (fstat(fd, &held) == 0 && IsOwnPlainFile(held) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(folder, noteName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev) {
        EndNote note;
        const bool read = ReadEndNote(fd, &note);
        const int file = read ? openat(folder, note.temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                              : -1;
        struct stat prepared {};
        if (file < 0 || fstat(file, &prepared) != 0 || !IsOwnPlainFile(prepared) || !NamesSameTable(file, intPath)) {
            // Nothing this program could place: the note goes, a file it
            // names is left alone.
            unlinkat(folder, noteName.c_str(), 0);
        } else {
            // Any connection to the server tells; without one the note waits.
            CServerLogin* login = LoginOfNotedServer(note);
            CDBMS* dbms = login ? login->dbms : nullptr;
            int32_t outcome = dbms ? dbms->TransactionOutcome(note.transaction) : -1;
            if (dbms && g_forgetNoted && outcome != CDBMS::kNotATransactionId)
                outcome = CDBMS::kForgottenTransaction;
            bool refuse = false;
            if (outcome == CDBMS::kForgottenTransaction) {
                const bool ask = byShape && dbms->GetTransactionDepth() == 0;
                outcome = ask ? OutcomeByShape(dbms, note.shapes) : kUndecided;
                refuse = outcome == -1;
            }
            if (outcome == 1) {
                if (renameat(folder, note.temporary.c_str(), folder, intName.c_str()) == 0) {
                    result = EndRecovery::kPlaced;
                    unlinkat(folder, noteName.c_str(), 0);
                }
            } else if (outcome == 0) {
                unlinkat(folder, note.temporary.c_str(), 0);
                unlinkat(folder, noteName.c_str(), 0);
            } else if (outcome == CDBMS::kNotATransactionId) {
                // No End wrote it: the note goes, the file is left alone.
                unlinkat(folder, noteName.c_str(), 0);
            }
            if (dbms) dbms->ClearErrorRecord();
            if (refuse) {
                RefuseUndecidedEnd(intPath, note.temporary, notePath);
                result = EndRecovery::kRefused;
            }
        }
        if (file >= 0) close(file);
    }
    close(fd);
    close(folder);
    return result;
}

}  // namespace

EndRecovery RecoverInterruptedEnd(const std::string& intPath, bool byShape) {
    const EndRecovery shared = RecoverByNote(intPath, NoteOf(intPath), byShape);
    return shared != EndRecovery::kNothing ? shared : RecoverByNote(intPath, OwnNoteOf(intPath), byShape);
}

bool EndNoteWaits(const std::string& intPath) {
    struct stat info {};
    return (lstat(NoteOf(intPath).c_str(), &info) == 0 && IsOwnPlainFile(info)) ||
           (lstat(OwnNoteOf(intPath).c_str(), &info) == 0 && IsOwnPlainFile(info));
}

PreparedIntFile::~PreparedIntFile() { Discard(); }

uint16_t PreparedIntFile::NoteTransaction(CDriverFile* record, const EndShapes& shapes) {
    if (temporary_.empty() || !record || !record->dbms) return 0;
    std::string id;
    if (!record->dbms->CurrentTransactionId(&id)) {
        ReportDriverError(kHostErrorServer, record->dbms->m_ErrorText[0] ? record->dbms->m_ErrorText
                                                                         : "The transaction has no id");
        return kIntWriteFailed;
    }
    const char* server = record->login && record->login->serverName ? record->login->serverName : record->serverName;
    std::string text = id + "\n" + server + "\n" + temporary_.substr(temporary_.rfind('/') + 1) + "\n";
    // A name with a line break would shift the lines: left out, the shapes
    // cannot decide.
    const std::string shapeLines =
        shapes.schema + "\n" + shapes.table + "\n" + shapes.before + "\n" + shapes.after + "\n";
    if (std::count(shapeLines.begin(), shapeLines.end(), '\n') == 4) {
        std::string identity;
        if (!record->dbms->ServerIdentity(&identity)) {
            ReportDriverError(kHostErrorServer, record->dbms->m_ErrorText[0] ? record->dbms->m_ErrorText
                                                                             : "The server cannot be told apart");
            return kIntWriteFailed;
        }
        text += shapeLines + identity + "\n";
    }
    std::string note = NoteOf(path_);
    std::string written, why;
    int lock = -1;
    if (!WriteTemporary(note, text, &written, &lock, &why)) {
        RaiseWriteError(note, why);
        return kIntWriteFailed;
    }
    struct stat held {};
    if (lstat(note.c_str(), &held) == 0 && held.st_uid != geteuid()) note = OwnNoteOf(path_);
    if (std::rename(written.c_str(), note.c_str()) != 0) {
        RaiseWriteError(note, Reason("cannot place the file"));
        unlink(written.c_str());
        close(lock);
        return kIntWriteFailed;
    }
    note_ = note;
    noteLock_ = lock;
    return 0;
}

PreparedIntFile& PreparedIntFile::operator=(PreparedIntFile&& other) noexcept {
    if (this != &other) {
        Discard();
        temporary_ = std::move(other.temporary_);
        path_ = std::move(other.path_);
        key_ = std::move(other.key_);
        scriptText_ = std::move(other.scriptText_);
        lock_ = other.lock_;
        other.lock_ = -1;
        note_ = std::move(other.note_);
        noteLock_ = other.noteLock_;
        other.noteLock_ = -1;
        other.note_.clear();
        other.temporary_.clear();
        other.scriptText_.clear();
    }
    return *this;
}

bool PreparedIntFile::Place() {
    if (!scriptText_.empty()) {
        g_DriverSettings.m_IntFileScript += scriptText_;
        scriptText_.clear();
        return true;
    }
    if (temporary_.empty()) return true;
    ReachEndStep(EndStep::kBeforeRename);
    errno = 0;
    const bool renamed = Step(4) && std::rename(temporary_.c_str(), path_.c_str()) == 0;
    if (renamed) {
        temporary_.clear();
        Discard();
        return true;
    }
    RaiseWriteError(path_, Reason("cannot replace the file"));
    Discard();
    return false;
}

void PreparedIntFile::KeepForRecovery() {
    // Without a note nothing could learn the outcome later: dropped.
    if (note_.empty()) return;
    temporary_.clear();
    note_.clear();
    Discard();
}

void PreparedIntFile::Discard() {
    if (!temporary_.empty()) unlink(temporary_.c_str());
    temporary_.clear();
    scriptText_.clear();
    // Unlocked only once the file is placed or gone.
    if (lock_ >= 0) close(lock_);
    lock_ = -1;
    // The note goes once the file is placed, or once it is dropped: the
    // transaction was rolled back, or the placing failed and was raised.
    if (!note_.empty()) unlink(note_.c_str());
    note_.clear();
    if (noteLock_ >= 0) close(noteLock_);
    noteLock_ = -1;
}

uint16_t PrepareIntFile(CDriverFile* record, const char* name, PreparedIntFile* prepared) {
    return PreparedIntFile::Prepare(record, name, prepared, false);
}

uint16_t PrepareNewTableIntFile(CDriverFile* record, PreparedIntFile* prepared) {
    const std::string name = record ? NewTableIntName(record) : std::string();
    return PreparedIntFile::Prepare(record, name.c_str(), prepared, true);
}

uint16_t PreparedIntFile::Prepare(CDriverFile* record, const char* name, PreparedIntFile* prepared, bool newTable) {
    KVX_ASSERT(name != nullptr);
    *prepared = PreparedIntFile();
    if (!record || !name || !*name) {
        ReportDriverError(kHostErrorServer, "INT file not written: no table or no file name");
        return kIntWriteFailed;
    }
    std::string text, refusal;
    if (!FormatIntFile(record, &text, &refusal)) {
        const std::string message = std::string("INT file ") + name + " not written: " + refusal;
        ReportDriverError(kHostErrorServer, message.c_str());
        return kIntWriteFailed;
    }
    if (g_DriverSettings.m_ScriptingMode) {
        prepared->scriptText_ = std::move(text);
        return 0;
    }
    Target target;
    if (!Resolve(record, name, &target)) {
        const std::string message = std::string("INT file ") + name +
                                    " not written: a table's .int file is written only inside the folder " +
                                    IntFolder(record) + ", where the driver looks for it";
        ReportDriverError(kHostErrorServer, message.c_str());
        return kIntWriteFailed;
    }
    // Before anything of the new table is written: a refusal here rolls the
    // End's statements back.
    struct stat existing {};
    const bool exists = stat(target.onDisk.c_str(), &existing) == 0;
    // No file can be renamed over a folder: found only after the commit,
    // the table would be made without its ".int".
    if (exists && S_ISDIR(existing.st_mode)) {
        RaiseWriteError(target.onDisk, "a folder has that name");
        return kIntWriteFailed;
    }
    if (newTable && exists) {
        const std::string other = OtherTableIn(target.onDisk, record);
        if (!other.empty()) {
            RaiseWriteError(target.onDisk, other);
            return kIntWriteFailed;
        }
    }
    // The file the reader finds by this name along the whole open path: one
    // of a later folder that names a table of another name (two names cut
    // to one ".int" name) would be hidden by the new file, and a program
    // opening that table would reach this one. A table of the same name
    // (another schema's, another driver's) may be hidden on purpose: a
    // folder earlier on the open path overrides a later one.
    if (newTable) {
        const std::string found = IntPathOfName(name);
        struct stat seen {};
        if (stat(found.c_str(), &seen) == 0 && S_ISREG(seen.st_mode) &&
            !(exists && seen.st_dev == existing.st_dev && seen.st_ino == existing.st_ino)) {
            const HeldTable held = ReadHeldTable(found);
            if (!held.table.empty() && Lower(held.table) != Lower(record->tableName)) {
                RaiseWriteError(target.onDisk, "it would hide " + found + " from the open path, and " +
                                                   OtherTableIn(found, record));
                return kIntWriteFailed;
            }
        }
    }
    // An End of this ".int" killed after its commit left the file it meant:
    // in place before this one is written.
    if (RecoverInterruptedEnd(target.onDisk) == EndRecovery::kRefused) return kIntWriteFailed;
    prepared->key_ = target.key;
    std::string why;
    if (!WriteTemporary(target.onDisk, text, &prepared->temporary_, &prepared->lock_, &why)) {
        prepared->temporary_.clear();
        RaiseWriteError(target.onDisk, why);
        return kIntWriteFailed;
    }
    prepared->path_ = target.onDisk;
    return 0;
}

uint16_t WriteIntFile(CDriverFile* record, const char* name, std::string* fullPath) {
    PreparedIntFile prepared;
    if (PrepareIntFile(record, name, &prepared) != 0) return kIntWriteFailed;
    // The ".int" script has no path.
    if (fullPath && !g_DriverSettings.m_ScriptingMode) *fullPath = prepared.Key();
    return prepared.Place() ? 0 : kIntWriteFailed;
}

std::string NewTableIntName(const CDriverFile* record) {
    std::string name = record->physicalName && record->physicalName[0] ? record->physicalName : record->tableName;
    name = Lower(name);
    const size_t slash = name.find_last_of("/\\");
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (name.size() - start > 31) {
        size_t cut = start + 31;
        // Not inside a UTF-8 character.
        while (cut > start && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name + ".int";
}

bool HasIntFile(const CDriverFile* record) {
    return record && record->physicalName && std::strstr(record->physicalName, ".int") != nullptr;
}

uint16_t PrepareIntFileOf(CDriverFile* record, PreparedIntFile* prepared) {
    *prepared = PreparedIntFile();
    if (!HasIntFile(record)) return 0;
    return PrepareIntFile(record, record->physicalName, prepared);
}

uint16_t RewriteIntFileOf(CDriverFile* record) {
    PreparedIntFile prepared;
    if (PrepareIntFileOf(record, &prepared) != 0) return kIntWriteFailed;
    return prepared.Place() ? 0 : kIntWriteFailed;
}
