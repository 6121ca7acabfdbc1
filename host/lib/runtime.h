// The host's stand-in for the DataFlex runtime: the callback table the
// driver receives through dfDLLSetLoaderGlobals and the state behind it.
//
// The callbacks are plain C functions, so one process-wide table serves every
// Runtime object: each callback acts on the Runtime made current last (a new
// Runtime becomes current; destroying it brings back the one before). With no
// current Runtime the callbacks do nothing and answer 0 or null.
//
// The runtime's own data files live in its DataFiles engine (lib/data_files.h):
// the data-file slots (FileOpen to StructureEnd) serve them, and hand a file
// opened with the "KVX_PG:" prefix, or found as an ".int" along DF_OPEN_PATH,
// to the driver's entry points (SetDriverEntries), as the runtime does.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "kvx/driver_func_table.h"
#include "kvx/host_types.h"
#include "kvx/loader_globals.h"
#include "lib/data_files.h"

namespace kvxhost {

inline constexpr int32_t kFirstFileHandle = 1;
inline constexpr int32_t kLastFileHandle = 4095;
inline constexpr const char* kDriverName = "KVX_PG";

// Error the runtime raises when an attribute text does not fit the buffer.
inline constexpr int32_t kErrorTextDoesNotFit = 4101;

struct RaisedError {
    int32_t number = 0;
    std::string text;
    bool operator==(const RaisedError&) const = default;
};

// One line a driver command handed to the program's progress callback.
struct ProgressLine {
    std::string text;
    int16_t kind = 0;
    bool operator==(const ProgressLine&) const = default;
};

class Runtime {
public:
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The table to hand to the driver. The same address for every Runtime.
    static LoaderGlobals* Table();
    static Runtime* Current();

    // Errors: the latest raised error is pending until cleared; every raised
    // error also goes to a log that only ClearErrorLog empties.
    void RaiseError(int32_t number, const char* text);
    uint16_t LastError() const { return pendingNumber_; }
    const std::string& LastErrorText() const { return pendingText_; }
    void ClearError();
    const std::vector<RaisedError>& Errors() const { return errorLog_; }
    void ClearErrorLog() { errorLog_.clear(); }
    // The program's error handler: called with each error the driver
    // reports, after it is recorded, while the driver's call is still
    // running (a handler may call the driver, as a runtime's may). None: off.
    void HandleErrors(std::function<void(int32_t number)> handler) { errorHandler_ = std::move(handler); }

    // Runtime attributes (handle 0): DF_DATE_FORMAT, DF_DATE_SEPARATOR,
    // DF_DECIMAL_SEPARATOR, DF_THOUSANDS_SEPARATOR (character codes) and
    // DF_REPORT_UNSUPPORTED_ATTRIBUTES. Defaults: MDY, '/', '.', ',', 0.
    int32_t Attribute(int32_t id) const;
    void SetAttribute(int32_t id, int32_t value);
    // The driver's reader of file attributes: a file, field or index
    // attribute (id 100 and up) of a handle the driver opened is the
    // driver's to answer, as DF_FIELD_LENGTH is when the driver asks the
    // runtime for a field's length. None: such ids answer 0.
    using FileAttributeReader = int32_t (*)(int32_t handle, int32_t item, int32_t sub, int32_t id,
                                            int32_t structureEdit);
    void SetFileAttributeReader(FileAttributeReader reader) { fileAttributeReader_ = reader; }
    // The runtime's data files, and the driver entries that the data-file
    // slots call for files the driver opened (none: only the engine's files
    // open through the slots).
    kvxhost::DataFiles& dataFiles() { return dataFiles_; }
    void SetDriverEntries(const DriverEntries* entries) { driverEntries_ = entries; }
    // DF_OPEN_PATH: folders separated by ";".
    const std::string& OpenPath() const { return openPath_; }
    void SetOpenPath(std::string path) { openPath_ = std::move(path); }

    // File handles: which driver opened each one (DF_FILE_DRIVER).
    // AllocateHandle takes the first free handle and answers 0 when all
    // are taken.
    int32_t AllocateHandle(const std::string& driver = kDriverName);
    void ReleaseHandle(int32_t handle);
    bool IsHandleInUse(int32_t handle) const;
    // Every callback asks it which driver serves the handle: no copy.
    const std::string& FileDriver(int32_t handle) const;
    void SetFileDriver(int32_t handle, std::string driver);

    // The record the driver attached to a handle (1 to 4095; others: null).
    void* FileData(int32_t handle) const;
    // How often the driver said it was done with an ".int" file (IntFileDone).
    int32_t IntFileDoneCount() const { return intFileDoneCount_; }

    // Date and number conversions as the callbacks do them, under the
    // current attributes.
    int32_t DateTextToNumber(std::string_view text) const;
    std::string DateNumberToText(int32_t day) const;

    // The progress callback a program hands to CALL_DRIVER: a plain
    // function that records each line in the current Runtime.
    static ProgressCallback ProgressFunction();
    const std::vector<ProgressLine>& ProgressLines() const { return progressLines_; }
    void ClearProgressLines() { progressLines_.clear(); }
    // The program answers "cancel" to the progress line with this text
    // (recorded all the same); empty: never.
    void CancelProgressAt(std::string text) { cancelProgressAt_ = std::move(text); }
    // Called with each progress line as it arrives, before it is recorded:
    // a test sees what the driver has done by then (its trace so far).
    void WatchProgress(std::function<void(const std::string&)> watcher) { progressWatcher_ = std::move(watcher); }

    // Names the program passes "by address" in a 32-bit attribute argument
    // (a server name in the item of a connection attribute): each name
    // registered gets a token, 100001 and up, that the driver resolves
    // through the table's ResolveCallerText slot.
    int32_t RegisterCallerText(std::string text);

    // RowID buffers (malloc, realloc and free only). A null RowID has length
    // 0 and no bytes. Buffers made here must be released with FreeRowId.
    static HostRowId MakeRowId(std::string_view bytes);
    static void FreeRowId(HostRowId& rowId);
    static std::string RowIdBytes(const HostRowId& rowId);
    // The runtime's RowID callbacks (GetRowId, FindByRowId) in the table,
    // for this Runtime's life: off at start, as in a runtime that has none.
    // A runtime that offers them also reads and writes date-times itself,
    // and the driver takes that road then.
    void OfferRowIdCallbacks(bool on);

private:
    friend struct Callbacks;

    Runtime* previous_ = nullptr;
    uint16_t pendingNumber_ = 0;
    std::string pendingText_;
    std::vector<RaisedError> errorLog_;
    std::map<int32_t, int32_t> attributes_;
    std::string openPath_;
    // Indexed by handle; empty = free.
    std::vector<std::optional<std::string>> handleDrivers_;
    std::vector<void*> fileData_;
    std::vector<void*> newFileData_;  // records of files being created (negative handles)
    int32_t intFileDoneCount_ = 0;
    FileAttributeReader fileAttributeReader_ = nullptr;
    std::vector<ProgressLine> progressLines_;
    kvxhost::DataFiles dataFiles_{*this};
    const DriverEntries* driverEntries_ = nullptr;
    std::string cancelProgressAt_;
    std::function<void(const std::string&)> progressWatcher_;
    std::function<void(int32_t)> errorHandler_;
    std::vector<std::string> callerTexts_;  // token 100001 + k
    bool rowIdCallbacks_ = false;
};

}  // namespace kvxhost
