// The writer of ".int" files: the keyword lines through which a program
// opens a table, written from its record so that the driver's own reader
// reads the same definition back.
//
// A file is replaced whole or not at all: the text is checked and built
// first, written to a temporary file beside the old one and renamed over
// it. With the scripting mode on the text goes to the ".int" script instead.
#pragma once
#include <cstdint>
#include <string>

struct CDriverFile;

// WriteIntFile's answer when nothing was written.
constexpr uint16_t kIntWriteFailed = 0xFFFF;

// The ".int" text of the record. False, with the reason in *refusal, when a
// line would not read back (longer than the reader's lines, a name with a
// line break or trailing blanks, a missing table name): such a file would
// open another table or none.
bool FormatIntFile(CDriverFile* record, std::string* text, std::string* refusal);

// The table an End changes, as the server names it, and its shape
// (model/table_shape.h) before the End and after its statements: kNoTable
// for a table that is not there, empty where it is not known.
struct EndShapes {
    static constexpr const char* kNoTable = "-";
    std::string schema;
    std::string table;
    std::string before;
    std::string after;
};

// A ".int" file written under a temporary name in its folder, every line
// accepted, waiting to replace the file: the end of a structure edit
// prepares it before the server commits, so that only the rename is left
// for after the commit. Dropped (the temporary file removed) unless placed.
class PreparedIntFile {
public:
    PreparedIntFile() = default;
    PreparedIntFile(const PreparedIntFile&) = delete;
    PreparedIntFile& operator=(const PreparedIntFile&) = delete;
    PreparedIntFile& operator=(PreparedIntFile&& other) noexcept;
    ~PreparedIntFile();

    // Notes beside the file the id of the login's open transaction, which
    // is about to commit, and the shapes of the table before and after it:
    // should the process die before the rename, or the commit's answer be
    // lost, the next open or End of the ".int" asks the server whether it
    // committed and places the file or drops it; where the server no
    // longer knows, the table's shape on the server decides. 0, or
    // kIntWriteFailed with the error raised. Nothing for the script or a
    // table without its file.
    uint16_t NoteTransaction(CDriverFile* record, const EndShapes& shapes);
    // Renames the file into place (in scripting mode: adds its text to the
    // ".int" script). True also when nothing was prepared; false with the
    // error raised, the old file as it was.
    bool Place();
    // Leaves the noted file and its note in the folder, unplaced: the
    // commit's outcome is unknown, and the next open or End of the ".int"
    // learns it from the server and places or drops the file then.
    void KeepForRecovery();
    // The path as the stored definitions know it (lower case); empty in
    // scripting mode.
    const std::string& Key() const { return key_; }
    // The file under its temporary name, which an open can read before it
    // is placed; empty in scripting mode or when nothing was prepared.
    const std::string& Temporary() const { return temporary_; }

private:
    friend uint16_t PrepareIntFile(CDriverFile* record, const char* name, PreparedIntFile* prepared);
    friend uint16_t PrepareNewTableIntFile(CDriverFile* record, PreparedIntFile* prepared);
    static uint16_t Prepare(CDriverFile* record, const char* name, PreparedIntFile* prepared, bool newTable);
    void Discard();

    std::string temporary_;
    std::string path_;
    std::string key_;
    std::string scriptText_;
    // Holds the temporary file locked while it waits: a later End removes
    // only temporaries no live writer holds.
    int lock_ = -1;
    std::string note_;
    int noteLock_ = -1;
};

// Finishes what an End of the ".int" at intPath, killed around its commit
// or left without its commit's answer, left: its file placed when the
// server says the transaction committed, dropped when it was rolled back,
// left while that cannot be told. With byShape, a transaction the server
// no longer knows is decided by the table's shape on the server, read on
// the login's current connection (which must be on the table's database)
// outside the program's transaction: the shape after the End, placed; the
// shape before it, dropped; neither, both files stay and the open is
// refused (kRefused, 25000 raised with what to do). Without, or inside
// the program's transaction, such a note waits.
enum class EndRecovery { kNothing, kPlaced, kRefused };
// The note of such an End lies beside the ".int" under its name with this
// prefix.
constexpr const char* kEndNotePrefix = ".kvx_end_";
// Where another user's file holds that name, the note takes this and the
// user's id after it.
constexpr const char* kOwnNoteMark = "~";
// Whether a note of this program's user waits beside the ".int" at intPath:
// an End of it whose outcome is not learned yet.
bool EndNoteWaits(const std::string& intPath);
EndRecovery RecoverInterruptedEnd(const std::string& intPath, bool byShape = false);

// Prepares the record's ".int" file as WriteIntFile names it. 0, or
// kIntWriteFailed with the error raised and nothing left behind.
uint16_t PrepareIntFile(CDriverFile* record, const char* name, PreparedIntFile* prepared);

// The ".int" of a table being created, prepared under NewTableIntName. An
// existing file there that holds another table (of this driver or another
// one) is never replaced: 25000 naming the file and the table it holds.
uint16_t PrepareNewTableIntFile(CDriverFile* record, PreparedIntFile* prepared);

// Writes the record's ".int" file as name: a name with a folder is the
// path, else it lies in the first folder of the runtime's open path (or the
// current one). The file name is lower-cased; *fullPath gets the path, in
// lower case, as the stored definitions know it. 0, or kIntWriteFailed with
// the error raised (25000 and the reason); the old file then stays as it was.
uint16_t WriteIntFile(CDriverFile* record, const char* name, std::string* fullPath = nullptr);

// The ".int" name of a table being created: its physical name, else its
// table name, lower-cased, the last part cut to 31 characters, ".int" added.
std::string NewTableIntName(const CDriverFile* record);

// Whether the record was opened through an ".int" file (its physical name
// names one); a table opened in the direct form has none to write.
bool HasIntFile(const CDriverFile* record);

// Rewrites the ".int" of an open record after its structure edit ended or
// was dropped: the file it was opened from, in place. A table opened in the
// direct form keeps having no file (0).
uint16_t RewriteIntFileOf(CDriverFile* record);
// The same rewrite prepared, for the end of an edit (nothing prepared for a
// table opened in the direct form).
uint16_t PrepareIntFileOf(CDriverFile* record, PreparedIntFile* prepared);

// The steps of the end of a structure edit around its server transaction
// and its ".int": the edit's statements about to run, the ".int" prepared
// and the commit next, the commit done, the prepared ".int" about to be
// renamed into place.
enum class EndStep { kBeforeStatements = 1, kBeforeCommit, kAfterCommit, kBeforeRename };
// Marks that the end reached step (the test seam's hook hears of it).
void ReachEndStep(EndStep step);
