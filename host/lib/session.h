// A DataFlex program's view of the driver, for tests and the CLI: log in,
// open files, move through records, read and write fields, save, delete and
// run transactions, with the runtime's error state and the driver's trace at
// hand.
//
//   Session s(modulePath);
//   s.Login(server, user, password);
//   int32_t h = s.Open("customer");
//   s.PutField(h, 1, "42");
//   s.Find(h, 1, FindMode::EQ);
//   EXPECT_EQ(s.LastError(), 0);
//
// Each operation clears the runtime's pending error before it calls the
// driver, so LastError() answers for the latest operation; Errors() keeps
// every error raised since the last ClearErrors().
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/driver_module.h"
#include "lib/runtime.h"

namespace kvxhost {

// Find types, numbered as the driver numbers them.
enum class FindMode : int32_t {
    LT = 0,
    LE = 1,
    EQ = 2,
    GE = 3,
    GT = 4,
    REFRESH = 5,
    PREVIOUS = 6,
    NEXT = 7,
    FIRST = 8,
    LAST = 9,
};

class Session {
public:
    // Loads and binds the module; throws BindError when that fails.
    explicit Session(const std::string& modulePath, CallRoute route = CallRoute::FunctionTable);
    // De-initialises the driver, closes the module (which stays loaded),
    // restores the trace variables of the environment and removes the trace
    // files.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Runtime& runtime() { return runtime_; }
    DriverModule& module() { return module_; }
    const DriverEntries& calls() const { return module_.Calls(); }

    // Trace into fresh temporary files: TRACE_ON (main trace), TRACE_LEVEL,
    // TRACE_ON_CMD (command trace) and TRACE_FLUSH, so that lines can be read
    // back at once. The driver reads them at its first entry-point call, so
    // this must come before it; throws std::logic_error otherwise.
    void EnableTrace(int32_t level);
    std::vector<std::string> TraceLines() const;
    std::vector<std::string> CommandTraceLines() const;
    // The main trace file. When another program loaded the driver first, the
    // driver adds its load count to the name; this is the file it wrote.
    std::string TracePath() const;
    const std::string& CommandTracePath() const { return commandTracePath_; }

    // A first call that only initialises the driver (it sets the silent-login
    // attribute, which a headless host wants anyway).
    void Initialize();
    void Login(const std::string& server, const std::string& user, const std::string& password);
    void Logout(const std::string& server);
    // DBDK_GetServerName: the number of logins; with n of 1 or more, the
    // n-th server name (newest first) in *name, through a buffer of size bytes.
    int32_t GetServerName(int32_t n, std::string* name = nullptr, int16_t size = 256);
    // Opens through the driver on the first free handle, recorded as opened
    // by KVX_PG. Answers the handle, or 0 when no handle is free or the open
    // raised an error (the handle is free again then).
    int32_t Open(const std::string& name);
    void Close(int32_t handle);
    void Clear(int32_t handle);
    void PutField(int32_t handle, int32_t field, const std::string& text);
    std::string GetField(int32_t handle, int32_t field);
    // Set_field_value and Get_Field_Value with the runtime's number, given
    // and answered as decimal text (FormatNumber's form). PutNumber answers
    // false, calling nothing, for a text the runtime's number cannot hold.
    bool PutNumber(int32_t handle, int32_t field, const std::string& number);
    std::string GetNumber(int32_t handle, int32_t field);
    void Find(int32_t handle, int32_t index, FindMode mode);
    void Save(int32_t handle);
    void Delete(int32_t handle);
    // Get_Attribute: numeric and text attributes as the program reads them
    // (the text through a buffer of size bytes), and the driver table's
    // field length.
    int32_t GetAttribute(int32_t id, int32_t handle = 0, int32_t item = 0, int32_t sub = 0, int32_t structureEdit = 0);
    std::string GetAttributeText(int32_t id, int32_t handle = 0, int32_t item = 0, int32_t sub = 0,
                                 int32_t size = 4096, int32_t structureEdit = 0);
    int32_t FieldLength(int32_t handle, int32_t field);

    // What the runtime learns of a file when it opens it: the number of
    // fields (111) and, per field, type, length, precision, related file
    // and field, main index, offset and native length (202-206, 208, 209,
    // 212) with its name (207); the last index (110) and per index its
    // segments (301) with field, case and direction (403, 402, 401); the
    // record identity index (135).
    struct FieldShape {
        std::string name;
        int32_t type = 0, length = 0, precision = 0, relatedFile = 0, relatedField = 0, index = 0, offset = 0,
                nativeLength = 0, fieldLength = 0;
        bool operator==(const FieldShape&) const = default;
    };
    struct SegmentShape {
        int32_t field = 0, segmentCase = 0, direction = 0;
        bool operator==(const SegmentShape&) const = default;
    };
    struct FileShape {
        std::vector<FieldShape> fields;                 // entry 0 is field 0
        std::vector<std::vector<SegmentShape>> indexes;  // entry 0 is index 0
        int32_t recordIdentity = 0;
    };
    FileShape ReadStructure(int32_t handle);

    // Set_Attribute: numeric and text attributes as the program sets them,
    // with the structure-edit flag a program passes inside an edit.
    void SetAttribute(int32_t id, int32_t handle, int32_t item, int32_t sub, int32_t value, int32_t structureEdit = 1);
    void SetAttributeText(int32_t id, int32_t handle, int32_t item, int32_t sub, const std::string& text,
                          int32_t structureEdit = 1);
    // Structure_Start, Structure_End and Structure_Abort; a new table has a
    // negative handle. With progress, the runtime's recording callback goes
    // along. CreateField is Create_Field (before 0 appends); it answers the
    // field's number.
    void StructureStart(int32_t handle);
    void StructureEnd(int32_t handle, int32_t flags = 0, bool progress = false);
    void StructureAbort(int32_t handle);
    int32_t CreateField(int32_t handle, int32_t before = 0);
    // Delete_Field, Create_Index (answers the index's number) and Delete_Index.
    void DeleteField(int32_t handle, int32_t field);
    int32_t CreateIndex(int32_t handle);
    void DeleteIndex(int32_t handle, int32_t index);

    // CALL_DRIVER as a program makes it. Each text is absent (a null
    // pointer) or handed over in a buffer of exactly its length plus one
    // byte, as a program's string sized with blanks: an answer must fit
    // there. With progress, the runtime's recording callback goes along
    // (runtime().ProgressLines()).
    struct DriverCall {
        int32_t result = 0;
        std::optional<std::string> string1;  // the texts after the call
        std::optional<std::string> string2;
    };
    DriverCall CallDriver(int32_t handle, int32_t function, const std::optional<std::string>& string1,
                          const std::optional<std::string>& string2, int64_t number = 0, bool progress = false);
    void Begin();
    void Commit();
    void Abort();
    void Deinitialize();

    uint16_t LastError() const { return runtime_.LastError(); }
    const std::string& LastErrorText() const { return runtime_.LastErrorText(); }
    const std::vector<RaisedError>& Errors() const { return runtime_.Errors(); }
    // Clears the pending error and the log.
    void ClearErrors();

    // Size of the buffer GetField hands to the driver.
    static constexpr int32_t kFieldBufferSize = 65536;

private:
    void BeforeCall() { runtime_.ClearError(); }
    void RestoreEnvironment();

    Runtime runtime_;
    DriverModule module_;
    std::string traceDir_;
    std::string tracePath_;
    std::string commandTracePath_;
    struct SavedVariable {
        std::string name;
        bool wasSet = false;
        std::string value;
    };
    std::vector<SavedVariable> savedEnvironment_;
};

}  // namespace kvxhost
