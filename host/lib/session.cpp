/*
 * Wraps one loaded driver module and the Runtime whose callback table it was bound to, so a test
 * can act as a DataFlex program. Each operation clears the runtime's pending error through
 * BeforeCall and then calls the matching entry in the module's call table. The constructor links
 * the Runtime back to that same table, so the runtime can forward attribute queries and
 * driver-opened files to it. Tracing works through environment variables pointing into a private
 * temporary folder; the destructor de-initialises the driver, puts back the variables' earlier
 * values and removes the folder, in that order.
 */
#include "lib/session.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <stdexcept>

#include "lib/host_number.h"
#include "lib/trace_files.h"

namespace kvxhost {

namespace {

// EnableTrace saves these variables' earlier values and the destructor restores them; each must
// also be one that EnableTrace sets.
const char* const kTraceVariables[] = {"TRACE_ON", "TRACE_LEVEL", "TRACE_ON_CMD", "TRACE_FLUSH"};

std::string MakeTempDir() {
    // mkdtemp replaces the trailing "XXXXXX" in place, which is why the pattern is a writable
    // std::string rather than the path.
    std::filesystem::path base = std::filesystem::temp_directory_path() / "kvxhost-XXXXXX";
    std::string pattern = base.string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a folder for the trace files");
    return pattern;
}

}  // namespace

Session::Session(const std::string& modulePath, CallRoute route)
    : module_(modulePath, Runtime::Table(), route) {
    // When the driver asks the runtime for an attribute (id 100 and up) of a handle it opened, the
    // runtime hands the question back to this driver entry.
    runtime_.SetFileAttributeReader(module_.Calls().AttributeGetNumeric);
    runtime_.SetDriverEntries(&module_.Calls());
}

Session::~Session() {
    // De-initialising comes before the trace folder is removed, so the driver is shut down while
    // its trace files still exist.
    Deinitialize();
    RestoreEnvironment();
    if (!traceDir_.empty()) {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(traceDir_, ignored);
    }
}

void Session::EnableTrace(int32_t level) {
    if (module_.IsInitialized())
        throw std::logic_error("the trace must be enabled before the driver's first call");
    // Only the first call creates the folder and saves the environment; a later call reuses the
    // paths and only changes the level, so the saved values stay the program's own and not ours.
    if (traceDir_.empty()) {
        traceDir_ = MakeTempDir();
        tracePath_ = traceDir_ + "/trace.txt";
        commandTracePath_ = traceDir_ + "/commands.txt";
        for (const char* name : kTraceVariables) {
            const char* value = std::getenv(name);
            savedEnvironment_.push_back({name, value != nullptr, value ? value : ""});
        }
    }
    setenv("TRACE_ON", tracePath_.c_str(), 1);
    setenv("TRACE_LEVEL", std::to_string(level).c_str(), 1);
    setenv("TRACE_ON_CMD", commandTracePath_.c_str(), 1);
    setenv("TRACE_FLUSH", "1", 1);
}

void Session::RestoreEnvironment() {
    for (const SavedVariable& v : savedEnvironment_) {
        if (v.wasSet)
            setenv(v.name.c_str(), v.value.c_str(), 1);
        else
            unsetenv(v.name.c_str());
    }
    savedEnvironment_.clear();
}

std::string Session::TracePath() const {
    namespace fs = std::filesystem;
    // With the plain name absent, a file named "trace.txt" followed only by digits is taken, e.g.
    // "trace.txt2"; when nothing matches, the absent plain path is answered.
    if (tracePath_.empty() || fs::exists(tracePath_)) return tracePath_;
    // The folder is ours alone: the only other candidate is the name with
    // the load count behind it.
    const std::string base = fs::path(tracePath_).filename().string();
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::directory_iterator(traceDir_, ignored)) {
        std::string name = entry.path().filename().string();
        if (name.size() > base.size() && name.compare(0, base.size(), base) == 0 &&
            name.find_first_not_of("0123456789", base.size()) == std::string::npos)
            return entry.path().string();
    }
    return tracePath_;
}

std::vector<std::string> Session::TraceLines() const {
    return tracePath_.empty() ? std::vector<std::string>() : ReadTraceLines(TracePath());
}

std::vector<std::string> Session::CommandTraceLines() const {
    return commandTracePath_.empty() ? std::vector<std::string>() : ReadTraceLines(commandTracePath_);
}

int32_t Session::GetAttribute(int32_t id, int32_t handle, int32_t item, int32_t sub, int32_t structureEdit) {
    BeforeCall();
    return calls().AttributeGetNumeric(handle, item, sub, id, structureEdit);
}

std::string Session::GetAttributeText(int32_t id, int32_t handle, int32_t item, int32_t sub, int32_t size,
                                      int32_t structureEdit) {
    BeforeCall();
    // The buffer has at least one byte, so the driver always gets a valid pointer; the text is cut
    // at the first NUL the driver writes, and a size of 0 or less always answers empty.
    std::string buffer(size > 0 ? static_cast<size_t>(size) : 1, '\x7f');
    calls().AttributeGetString(handle, item, sub, id, buffer.data(), size, structureEdit);
    return size > 0 ? std::string(buffer.c_str()) : std::string();
}

int32_t Session::FieldLength(int32_t handle, int32_t field) {
    BeforeCall();
    return calls().FieldLength(handle, field);
}

Session::FileShape Session::ReadStructure(int32_t handle) {
    FileShape shape;
    // The loop runs from 0 to the count inclusive, so a file with 3 fields yields entries 0 to 3.
    // Every call clears the error first, so the loop test sees the error of the previous field's
    // FieldLength call, or of attribute 111 when k is 0.
    const int32_t fields = GetAttribute(111, handle);
    for (int32_t k = 0; k <= fields && LastError() == 0; ++k) {
        FieldShape f;
        f.name = GetAttributeText(207, handle, k);
        f.type = GetAttribute(202, handle, k);
        f.length = GetAttribute(203, handle, k);
        f.precision = GetAttribute(204, handle, k);
        f.relatedFile = GetAttribute(205, handle, k);
        f.relatedField = GetAttribute(206, handle, k);
        f.index = GetAttribute(208, handle, k);
        f.offset = GetAttribute(209, handle, k);
        f.nativeLength = GetAttribute(212, handle, k);
        f.fieldLength = FieldLength(handle, k);
        shape.fields.push_back(f);
    }
    // Attribute 110 is the last index number, so indexes 0 through it are read, stopping after the
    // first one whose reads leave an error.
    const int32_t indexes = GetAttribute(110, handle);
    for (int32_t i = 0; i <= indexes && LastError() == 0; ++i) {
        std::vector<SegmentShape> segments;
        const int32_t count = GetAttribute(301, handle, i);
        // Segments count from 1; the three values fill field, segmentCase and direction in that
        // order, from ids 403, 402 and 401.
        for (int32_t s = 1; s <= count; ++s)
            segments.push_back({GetAttribute(403, handle, i, s), GetAttribute(402, handle, i, s),
                                GetAttribute(401, handle, i, s)});
        shape.indexes.push_back(segments);
    }
    shape.recordIdentity = GetAttribute(135, handle);
    return shape;
}

void Session::SetAttribute(int32_t id, int32_t handle, int32_t item, int32_t sub, int32_t value,
                           int32_t structureEdit) {
    BeforeCall();
    calls().AttributeSetNumeric(handle, item, sub, id, value, structureEdit);
}

void Session::SetAttributeText(int32_t id, int32_t handle, int32_t item, int32_t sub, const std::string& text,
                               int32_t structureEdit) {
    BeforeCall();
    calls().AttributeSetString(handle, item, sub, id, text.c_str(), structureEdit);
}

void Session::StructureStart(int32_t handle) {
    BeforeCall();
    calls().StructureStart(&handle, "KVX_PG");
}

void Session::StructureEnd(int32_t handle, int32_t flags, bool progress) {
    BeforeCall();
    calls().StructureEnd(handle, flags, "", progress ? Runtime::ProgressFunction() : nullptr);
}

void Session::StructureAbort(int32_t handle) {
    BeforeCall();
    calls().StructureAbort(handle);
}

int32_t Session::CreateField(int32_t handle, int32_t before) {
    BeforeCall();
    return calls().FieldCreate(handle, before);
}

void Session::DeleteField(int32_t handle, int32_t field) {
    BeforeCall();
    calls().FieldDelete(handle, field);
}

int32_t Session::CreateIndex(int32_t handle) {
    BeforeCall();
    return calls().IndexCreate(handle);
}

void Session::DeleteIndex(int32_t handle, int32_t index) {
    BeforeCall();
    calls().IndexDelete(handle, index);
}

void Session::Initialize() {
    BeforeCall();
    calls().AttributeSetNumeric(0, 0, 0, 1148, 1, 0);  // DF_DRIVER_SILENT_LOGIN
}

void Session::Login(const std::string& server, const std::string& user, const std::string& password) {
    BeforeCall();
    calls().Login(server.c_str(), user.c_str(), password.c_str());
}

void Session::Logout(const std::string& server) {
    BeforeCall();
    calls().Logout(server.c_str());
}

int32_t Session::GetServerName(int32_t n, std::string* name, int16_t size) {
    BeforeCall();
    // With name null, the driver receives a null pointer and only the count is used; otherwise the
    // name is cut at the first NUL.
    std::string buffer(size > 0 ? static_cast<size_t>(size) : 1, '\0');
    int32_t count = calls().GetServerName(n, name ? buffer.data() : nullptr, size);
    if (name) *name = buffer.c_str();
    return count;
}

int32_t Session::Open(const std::string& name) {
    BeforeCall();
    // The runtime records the handle as KVX_PG's before the driver sees it. The driver gets a
    // copy, and any value it writes there is not read.
    int32_t handle = runtime_.AllocateHandle(kDriverName);
    if (handle == 0) return 0;
    int32_t driverHandle = handle;
    calls().FileOpen(name.c_str(), 0, &driverHandle);
    if (runtime_.LastError() != 0) {
        // A failed open gives the handle back, so a later Open can take the same number again.
        runtime_.ReleaseHandle(handle);
        return 0;
    }
    return handle;
}

Session::DriverCall Session::CallDriver(int32_t handle, int32_t function, const std::optional<std::string>& string1,
                                        const std::optional<std::string>& string2, int64_t number, bool progress) {
    BeforeCall();
    // Each present text is copied into a buffer of exactly its length plus its terminator; an
    // absent text stays a null pointer for the driver.
    auto exact = [](const std::optional<std::string>& text) {
        std::unique_ptr<char[]> buffer;
        if (text) {
            buffer.reset(new char[text->size() + 1]);
            std::memcpy(buffer.get(), text->c_str(), text->size() + 1);
        }
        return buffer;
    };
    std::unique_ptr<char[]> buffer1 = exact(string1), buffer2 = exact(string2);
    DriverCall call;
    call.result = calls().Driver(handle, kDriverName, buffer1.get(), buffer2.get(), number,
                                 progress ? Runtime::ProgressFunction() : nullptr, function);
    // Texts are read back only up to their first NUL, whatever else the driver wrote into the
    // buffer.
    if (buffer1) call.string1 = std::string(buffer1.get());
    if (buffer2) call.string2 = std::string(buffer2.get());
    return call;
}

void Session::Close(int32_t handle) {
    BeforeCall();
    // The driver closes first, so the handle is still recorded as KVX_PG's while the close runs.
    calls().FileClose(handle, 0);
    runtime_.ReleaseHandle(handle);
}

void Session::Clear(int32_t handle) {
    BeforeCall();
    calls().FileClear(handle);
}

void Session::PutField(int32_t handle, int32_t field, const std::string& text) {
    BeforeCall();
    calls().FieldPutString(handle, field, text.c_str(), 0, static_cast<int32_t>(text.size()));
}

std::string Session::GetField(int32_t handle, int32_t field) {
    BeforeCall();
    // The driver is told 65536 bytes; a longer length it answers is clipped to that, so 70000
    // gives 65536 bytes, and 0 or a negative length gives an empty string.
    std::string buffer(kFieldBufferSize + 1, '\0');
    int32_t length = calls().FieldGetString(handle, field, buffer.data(), 0, kFieldBufferSize);
    if (length <= 0) return "";
    buffer.resize(length < kFieldBufferSize ? static_cast<size_t>(length) : kFieldBufferSize);
    return buffer;
}

bool Session::PutNumber(int32_t handle, int32_t field, const std::string& number) {
    HostNumber value{};
    // Parsing comes before BeforeCall, so a rejected text also leaves the pending error of the
    // previous operation in place.
    if (!ParseNumber(number, &value)) return false;
    BeforeCall();
    calls().FieldPutBCD(handle, field, &value);
    return true;
}

std::string Session::GetNumber(int32_t handle, int32_t field) {
    BeforeCall();
    // The number starts as zero, so a driver that writes nothing yields zero's text.
    HostNumber value = MakeNumber(0);
    calls().FieldGetBCD(handle, field, &value);
    return FormatNumber(value);
}

void Session::Find(int32_t handle, int32_t index, FindMode mode) {
    BeforeCall();
    // The enum's integer value is passed as the driver's find type.
    calls().RecordFind(handle, index, static_cast<int32_t>(mode));
}

void Session::Save(int32_t handle) {
    BeforeCall();
    calls().RecordSave(handle);
}

void Session::Delete(int32_t handle) {
    BeforeCall();
    calls().RecordDelete(handle);
}

void Session::Begin() {
    BeforeCall();
    calls().TransactionStart();
}

void Session::Commit() {
    BeforeCall();
    calls().TransactionCommit();
}

void Session::Abort() {
    BeforeCall();
    calls().TransactionAbort();
}

void Session::Deinitialize() {
    // There is no BeforeCall here, so a pending error from the previous operation is kept; the
    // destructor also calls this.
    calls().Deinitialize();
}

void Session::ClearErrors() {
    runtime_.ClearError();
    runtime_.ClearErrorLog();
}

}  // namespace kvxhost
