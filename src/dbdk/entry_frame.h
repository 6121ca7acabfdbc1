// The frame every entry point runs in: first-call initialisation, the
// separator and Begin/End trace lines, the connection test before work.
#pragma once
#include <cstdint>
#include "model/command_parameters.h"
#include "model/driver_file.h"
#include "runtime/driver_state.h"
#include "runtime/errors.h"  // ClearDriverAndHostError, EnsureConnectionAlive
#include "runtime/host_calls.h"
#include "runtime/trace.h"

// Entry points that may be the first call into the driver initialise it;
// false when the initialisation failed (the call then returns at once).
// The tests of a driver that is ready are inline.
bool MakeDriverCommandParameters();
inline bool EntryInitialize() {
    return EnsureDriverInitialized() && (DriverCommandParameters || MakeDriverCommandParameters());
}

void WriteBeginLine(const char* label);
void WriteEndLine(const char* label);

// Writes the label's " - Begin" line at level 3 (after the separator line
// when asked) and its " - End" line when it goes out of scope.
// Inline, so that with tracing off a frame costs a few compares.
class EntryFrame {
public:
    EntryFrame(const char* label, bool separator) : label_(label) {
        if (separator) WriteSeparator();
        if (IsTraceLevel(3)) WriteBeginLine(label_);
    }
    ~EntryFrame() {
        if (IsTraceLevel(3)) WriteEndLine(label_);
        if (separatorAfterEnd_ && IsTraceLevel(2)) WriteSeparator();
    }
    EntryFrame(const EntryFrame&) = delete;
    EntryFrame& operator=(const EntryFrame&) = delete;
    // A find writes the separator again after its End line (level 2 and up).
    void SeparatorAfterEnd() { separatorAfterEnd_ = true; }

private:
    const char* label_;
    bool separatorAfterEnd_ = false;
};



// GetDriverTable's completion of a lazily opened file.
CDriverFile* CompleteLazyTable(int32_t handle, CDriverFile* file);

// The driver's record of an open file, as attached to the runtime's handle.
// With complete, a lazily opened file of this driver gets its metadata
// first; none when that fails (the error raised, the file still lazy).
// Inline: every entry point that works on a file starts here.
inline CDriverFile* GetDriverTable(int32_t handle, bool complete) {
    auto* file = static_cast<CDriverFile*>(HostGetFileData(handle));
    if (!file || !complete || !file->lazyOpen) return file;
    return CompleteLazyTable(handle, file);
}

// Raises DataFlex error 72 (no open file) unless looking the handle up has
// raised an error of its own.
void RaiseNoOpenFile();
// The start of the entries that work on rows (find, save, delete): clears
// the driver's error and answers the handle's completed record with its
// fields, login and table definition (and indexes when asked); none with
// the error raised otherwise.
CDriverFile* RowEntryTable(int32_t handle, bool needIndexes);
// The handle's completed record when field is one of its fields (0 is
// RECNUM); none with error 72 or 77 raised otherwise.
CDriverFile* DriverTableForField(int32_t handle, int32_t field);
// The same for a record already looked up with GetDriverTable(handle, true):
// an entry point that needs the record before its checks looks it up once.
// Inline, the errors out of line: every field put and read passes here.
void RaiseFieldOfTableError(const CDriverFile* file);
inline CDriverFile* FieldOfTable(CDriverFile* file, int32_t field) {
    if (file && file->fields && field >= 0 && field <= file->numFields) return file;
    RaiseFieldOfTableError(file);
    return nullptr;
}
