/*
 * Stands in for the runtime a driver expects, through a single constinit callback table that
 * Table() hands out. Each static Callbacks function reaches the most recently constructed live
 * Runtime through g_current. A Runtime keeps the pending error, the settable attributes, the
 * driver name recorded for each handle, the per-handle data pointers and the registered caller
 * texts. File callbacks are routed by handle: a handle recorded under kDriverName goes to the
 * driver's entries when they are set, and any other handle goes to dataFiles_, the engine's own
 * files. Errors from either side become the pending number and text that GetLastError and
 * GetErrorText read back.
 */
#include "lib/runtime.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <strings.h>

#include "lib/day_numbers.h"
#include "lib/host_number.h"

namespace kvxhost {

namespace {

// Runtimes nest: each constructor saves the previous value in previous_, and destroying the
// current one restores it.
Runtime* g_current = nullptr;
// RegisterCallerText hands out tokens from this value upward, so the first text is 100001 and the
// second 100002. ResolveCallerText subtracts it to get the index, and smaller tokens answer -1.
constexpr int32_t kFirstCallerToken = 100001;
constexpr int32_t kAttributeFileOpened = 118;  // DF_FILE_OPENED

bool IsFileHandle(int32_t handle) {
    return handle >= kFirstFileHandle && handle <= kLastFileHandle;
}

// A file the program is creating has the negative of a handle.
bool IsNewFileHandle(int32_t handle) {
    // Covers -kLastFileHandle to -1. For example, handle -5 keeps its data in newFileData_[5].
    return handle < 0 && handle >= -kLastFileHandle;
}

// Copies text into a caller's buffer of size bytes, NUL included.
void CopyText(const std::string& text, char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    // Keeps at most size - 1 bytes and always terminates. For example, "abcdef" into a 4-byte
    // buffer gives "abc".
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

}  // namespace

// The callbacks of the table, each routed to the current Runtime.
struct Callbacks {
    static void GetErrorText(int16_t* number, char* text) {
        Runtime* rt = g_current;
        // With no current Runtime, the callback answers number 0 and an empty text.
        if (number) *number = rt ? static_cast<int16_t>(rt->pendingNumber_) : 0;
        CopyText(rt ? rt->pendingText_ : std::string(), text, KVX_HOST_ERROR_TEXT_SIZE);
    }

    static void ReportError(int32_t number, const char* text) {
        Runtime* rt = g_current;
        if (!rt) return;
        // The error is recorded before the handler runs, so the handler can already read it back
        // through GetLastError.
        rt->RaiseError(number, text);
        if (rt->errorHandler_) rt->errorHandler_(number);
    }

    static uint16_t GetLastError() {
        return g_current ? g_current->pendingNumber_ : 0;
    }

    static void ClearError() {
        if (Runtime* rt = g_current) rt->ClearError();
    }

    static int32_t AttributeGetNumeric(int32_t handle, int32_t item, int32_t sub, int32_t id) {
        Runtime* rt = g_current;
        if (!rt) return 0;
        // Handle 0, or an id below 100, is a runtime-wide attribute. For a file, the opened check
        // comes first for any driver, then files the engine owns, then the reader for files held
        // by kDriverName; anything else answers 0.
        if (handle != 0 && id >= 100) {
            // Which handles are open is the runtime's own knowledge, whatever
            // driver holds the file.
            if (id == kAttributeFileOpened) return rt->FileDriver(handle).empty() ? 0 : 1;
            if (rt->dataFiles_.Owns(handle)) return rt->dataFiles_.Attribute(handle, item, sub, id);
            if (!rt->fileAttributeReader_ || rt->FileDriver(handle) != kDriverName) return 0;
            return rt->fileAttributeReader_(handle, item, sub, id, 0);
        }
        return rt->Attribute(id);
    }

    static void AttributeGetString(int32_t handle, int32_t item, int32_t sub, int32_t id, char* buffer,
                                   int32_t size) {
        Runtime* rt = g_current;
        if (!rt || !buffer || size <= 0) return;
        std::string text;
        // The driver name and the open path always come from the runtime, even for engine files.
        // Other ids come from dataFiles_ only for files it owns, and everything else gives an
        // empty text.
        if (handle != 0 && id != DF_FILE_DRIVER && id != DF_OPEN_PATH && rt->dataFiles_.Owns(handle))
            text = rt->dataFiles_.AttributeText(handle, item, sub, id);
        else if (id == DF_OPEN_PATH)
            text = rt->openPath_;
        else if (id == DF_FILE_DRIVER)
            text = rt->FileDriver(handle);
        // The text needs one byte more than its length for the NUL; a 10-character text needs a
        // size of 11. When it does not fit, the buffer is emptied and an error is raised instead
        // of truncating.
        if (text.size() + 1 > static_cast<size_t>(size)) {
            buffer[0] = '\0';
            rt->RaiseError(kErrorTextDoesNotFit, "Attribute text does not fit the buffer");
            return;
        }
        CopyText(text, buffer, static_cast<size_t>(size));
    }

    static void AttributeSetNumeric(int32_t handle, int32_t item, int32_t sub, int32_t id, int32_t value) {
        Runtime* rt = g_current;
        if (!rt) return;
        if (handle != 0 && rt->dataFiles_.Owns(handle))
            rt->dataFiles_.SetAttribute(handle, item, sub, id, value);
        else
            rt->SetAttribute(id, value);
    }

    // ---- Data files: the engine's own, or the driver's for its handles ----

    static const DriverEntries* DriverOf(Runtime* rt, int32_t handle) {
        // Answers the driver's entries only for handles recorded under kDriverName. Each file
        // callback below forwards to it when it is non-null, and to dataFiles_ otherwise.
        return rt->driverEntries_ && rt->FileDriver(handle) == kDriverName ? rt->driverEntries_ : nullptr;
    }

    // "DRIVER:name" names the driver; a bare name is the engine's file of
    // that root name, else an ".int" along DF_OPEN_PATH, which the driver
    // opens. *handle 0 takes the first free handle.
    static void FileOpen(const char* name, int32_t mode, int32_t* handle) {
        Runtime* rt = g_current;
        if (!rt || !name || !handle) return;
        std::string text(name), driver;
        const size_t colon = text.find(':');
        // A colon at index 0 or 1 does not split the text, so "X:name" keeps its whole text and no
        // driver name.
        if (colon != std::string::npos && colon > 1) {
            driver = text.substr(0, colon);
            text = text.substr(colon + 1);
        }
        int32_t h = *handle;
        // AllocateHandle("") marks the handle in use with an empty driver name. When no handle is
        // free it answers 0, which the range check below rejects.
        if (h == 0) h = rt->AllocateHandle("");
        if (!IsFileHandle(h)) {
            rt->RaiseError(kErrorFileNotFound, name);
            return;
        }
        // A handle that is in use with an empty driver name, such as one just allocated, may be
        // taken. Only a handle with a recorded driver is refused.
        if (rt->IsHandleInUse(h) && !rt->FileDriver(h).empty()) {
            rt->RaiseError(kErrorHandleInUse, name);
            return;
        }
        // stem drops the folder and the extension, so "data/Customer.dat" gives "Customer".
        const std::string root = std::filesystem::path(text).stem().string();
        // Records the handle under kDriverName before calling the driver, so callbacks made during
        // the open already route it to the driver. It answers true whenever the driver was called,
        // leaving the driver's error pending, and releases the handle when LastError reports a
        // failure. The driver's copy of the handle is not read back.
        auto toDriver = [&] {
            if (!rt->driverEntries_) return false;
            rt->SetFileDriver(h, kDriverName);
            int32_t driverHandle = h;
            rt->driverEntries_->FileOpen(text.c_str(), mode, &driverHandle);
            if (rt->LastError() != 0) {
                rt->ReleaseHandle(h);
                return true;
            }
            *handle = h;
            return true;
        };
        // The name comparison ignores case. toDriver answers false only when no driver entries are
        // set.
        if (strcasecmp(driver.c_str(), kDriverName) == 0) {
            if (!toDriver()) rt->RaiseError(kErrorFileNotFound, name);
            return;
        }
        // A bare name, or "DATAFLEX", is offered to the engine first, and the handle then records
        // the driver name that the engine reports for the file.
        if ((driver.empty() || strcasecmp(driver.c_str(), "DATAFLEX") == 0) &&
            rt->dataFiles_.Open(root, mode, h)) {
            // "DATAFLEX", or the other driver a file without record numbers names.
            rt->SetFileDriver(h, rt->dataFiles_.AttributeText(h, 0, 0, DF_FILE_DRIVER));
            *handle = h;
            return;
        }
        if (driver.empty()) {
            std::string path = rt->openPath_;
            size_t start = 0;
            // Walks openPath_ split on ';' and skips empty segments, so "a;;b" checks folders a
            // and b. The first folder that holds root.int ends the search whether or not the
            // driver took the file.
            while (start <= path.size()) {
                size_t end = path.find(';', start);
                if (end == std::string::npos) end = path.size();
                std::filesystem::path folder = path.substr(start, end - start);
                std::error_code ignored;
                if (!folder.empty() && std::filesystem::exists(folder / (root + ".int"), ignored)) {
                    if (toDriver()) return;
                    break;
                }
                start = end + 1;
            }
        }
        // Any other driver name, or a name found nowhere, ends here; the handle is given back
        // before the error is raised.
        if (!rt->FileDriver(h).empty() || rt->IsHandleInUse(h)) rt->ReleaseHandle(h);
        rt->RaiseError(kErrorFileNotFound, name);
    }

    static void FileClear(int32_t handle) {
        Runtime* rt = g_current;
        if (!rt) return;
        if (const DriverEntries* d = DriverOf(rt, handle)) return d->FileClear(handle);
        rt->dataFiles_.Clear(handle);
    }

    static void FileClose(int32_t handle) {
        Runtime* rt = g_current;
        if (!rt) return;
        if (const DriverEntries* d = DriverOf(rt, handle)) {
            d->FileClose(handle, 0);
        } else if (rt->dataFiles_.Owns(handle)) {
            rt->dataFiles_.Close(handle);
        } else {
            return;  // closing a closed handle does nothing
        }
        // The handle is released only after a real close by the driver or the engine.
        rt->ReleaseHandle(handle);
    }

    static void FileSort(int32_t handle, const char* indexList, int32_t, ProgressCallback progress) {
        Runtime* rt = g_current;
        if (!rt || DriverOf(rt, handle)) return;  // the server keeps its own indexes
        rt->dataFiles_.Sort(handle, indexList, progress);
    }

    static void RecordSave(int32_t handle) {
        Runtime* rt = g_current;
        if (!rt) return;
        if (const DriverEntries* d = DriverOf(rt, handle)) return d->RecordSave(handle);
        rt->dataFiles_.Save(handle);
    }

    static void RecordFind(int32_t handle, int32_t index, int32_t mode) {
        Runtime* rt = g_current;
        if (!rt) return;
        if (const DriverEntries* d = DriverOf(rt, handle)) return d->RecordFind(handle, index, mode);
        rt->dataFiles_.Find(handle, index, mode);
    }

    static int32_t FieldGetString(int32_t handle, int32_t field, char* buffer, int32_t offset, int32_t size) {
        Runtime* rt = g_current;
        if (!rt) return 0;
        if (const DriverEntries* d = DriverOf(rt, handle))
            return d->FieldGetString(handle, field, buffer, offset, size);
        // The offset reaches only the driver; the engine's GetString is called without it.
        return rt->dataFiles_.GetString(handle, field, buffer, size);
    }

    static void FieldPutString(int32_t handle, int32_t field, const char* text, int32_t offset, int32_t length,
                               int32_t) {
        Runtime* rt = g_current;
        if (!rt) return;
        if (const DriverEntries* d = DriverOf(rt, handle))
            return d->FieldPutString(handle, field, text, offset, length);
        // A null text or a length of 0 or less becomes an empty view. The last parameter is
        // ignored.
        rt->dataFiles_.PutString(handle, field,
                                 std::string_view(text ? text : "", text && length > 0 ? static_cast<size_t>(length) : 0));
    }

    static void FieldGetBCD(int32_t handle, int32_t field, HostNumber* number) {
        Runtime* rt = g_current;
        if (!rt) return;
        if (const DriverEntries* d = DriverOf(rt, handle)) return d->FieldGetBCD(handle, field, number);
        rt->dataFiles_.GetNumber(handle, field, number);
    }

    static void FieldPutBCD(int32_t handle, int32_t field, const HostNumber* number) {
        Runtime* rt = g_current;
        if (!rt || !number) return;
        if (const DriverEntries* d = DriverOf(rt, handle)) return d->FieldPutBCD(handle, field, number);
        rt->dataFiles_.PutNumber(handle, field, *number);
    }

    // A runtime transaction spans its own files and the driver's.
    static void TransactionStart() {
        Runtime* rt = g_current;
        if (!rt) return;
        // The engine's files go first and the driver second, and both calls are made without
        // checking for errors between them.
        rt->dataFiles_.TransactionStart();
        if (rt->driverEntries_) rt->driverEntries_->TransactionStart();
    }

    static void TransactionCommit() {
        Runtime* rt = g_current;
        if (!rt) return;
        rt->dataFiles_.TransactionCommit();
        if (rt->driverEntries_) rt->driverEntries_->TransactionCommit();
    }

    static void TransactionAbort() {
        Runtime* rt = g_current;
        if (!rt) return;
        rt->dataFiles_.TransactionAbort();
        if (rt->driverEntries_) rt->driverEntries_->TransactionAbort();
    }

    static void StructureStart(int32_t* handle, const char* driver) {
        Runtime* rt = g_current;
        if (!rt || !handle) return;
        // Here the driver is chosen by the name passed in, not by the handle, and the comparison
        // ignores case.
        if (rt->driverEntries_ && driver && strcasecmp(driver, kDriverName) == 0)
            return rt->driverEntries_->StructureStart(handle, driver);
        rt->dataFiles_.StructureStart(*handle);
    }

    static void StructureEnd(int32_t handle, int32_t flags, int32_t, int32_t) {
        Runtime* rt = g_current;
        if (!rt) return;
        // The driver's extra parameters get an empty text and null.
        if (const DriverEntries* d = DriverOf(rt, handle)) return d->StructureEnd(handle, flags, "", nullptr);
        rt->dataFiles_.StructureEnd(handle);
    }

    static int32_t DateTextToNumber(const char* text) {
        return g_current && text ? g_current->DateTextToNumber(text) : 0;
    }

    static void DateNumberToText(int32_t day, char* text) {
        if (!text) return;
        std::string result = g_current ? g_current->DateNumberToText(day) : std::string();
        // The caller's buffer is taken as 32 bytes, so a longer date text is cut to 31 characters.
        CopyText(result, text, 32);
    }

    static int32_t NumberToInteger(const HostNumber* number) {
        return number ? NumberToInt32(*number) : 0;
    }

    static void IntegerToNumber(int32_t value, HostNumber* number) {
        if (number) *number = NumberFromInteger(value);
    }

    // Numbers are read and written with the decimal separator the runtime
    // is set to (DF_DECIMAL_SEPARATOR).
    static void TextToNumber(const char* text, HostNumber* number) {
        if (!number) return;
        std::string input = text ? text : "";
        if (g_current && g_current->Attribute(DF_DECIMAL_SEPARATOR) == ',')
            for (char& c : input) c = c == ',' ? '.' : c == '.' ? ',' : c;
        ParseNumber(input, number);
    }

    static void NumberToText(const HostNumber* number, char* text, int32_t, int32_t) {
        if (!text) return;
        std::string output = number ? FormatNumber(*number) : "0";
        if (g_current && g_current->Attribute(DF_DECIMAL_SEPARATOR) == ',')
            for (char& c : output) c = c == '.' ? ',' : c;
        // The caller's buffer is taken as 64 bytes.
        CopyText(output, text, 64);
    }

    // 2 when the texts match without regard to case, else 0 (left first) or
    // 1 (right first).
    static int16_t CompareText(int32_t, const char* left, const char* right, int32_t) {
        // Null pointers compare as empty text. For example, "abc" against "ABD" is negative, so
        // the answer is 0.
        int order = strcasecmp(left ? left : "", right ? right : "");
        return order == 0 ? 2 : order < 0 ? 0 : 1;
    }

    static void IntFileDone(int32_t) {
        // Only counts the calls, so the count can be read afterwards.
        if (Runtime* rt = g_current) ++rt->intFileDoneCount_;
    }

    static void* GetFileData(int32_t handle) {
        return g_current ? g_current->FileData(handle) : nullptr;
    }

    static void SetFileData(int32_t handle, void* record) {
        if (!g_current) return;
        // Positive and negative handles are stored in separate vectors, so a handle and its
        // negative never overwrite each other.
        if (IsFileHandle(handle)) g_current->fileData_[handle] = record;
        if (IsNewFileHandle(handle)) g_current->newFileData_[-handle] = record;
    }

    static void ReleaseFileData(int32_t handle) {
        if (!g_current) return;
        if (IsFileHandle(handle)) g_current->fileData_[handle] = nullptr;
        if (IsNewFileHandle(handle)) g_current->newFileData_[-handle] = nullptr;
    }

    // The engine's files answer themselves; a file the driver opened, the driver.
    static void GetRowId(int32_t handle, HostRowId* rowId) {
        Runtime* rt = g_current;
        if (!rt) return;
        if (const DriverEntries* d = DriverOf(rt, handle)) return d->GetRowID(handle, rowId);
        rt->dataFiles_.GetRowId(handle, rowId);
    }

    static void FindByRowId(int32_t handle, HostRowId* rowId) {
        Runtime* rt = g_current;
        if (!rt) return;
        if (const DriverEntries* d = DriverOf(rt, handle)) return d->FindByRowID(handle, rowId);
        rt->dataFiles_.FindByRowId(handle, rowId);
    }

    static void ResizeRowId(HostRowId* rowId, int32_t length) {
        if (!rowId) return;
        // A length of 0 or less frees the bytes and leaves a null row id.
        if (length <= 0) {
            SetRowIdNull(rowId);
            return;
        }
        void* bytes = std::realloc(rowId->bytes, static_cast<size_t>(length));
        if (!bytes) return;  // the old buffer stays as it was
        // The grown part is zeroed. Going from 4 to 8 bytes clears bytes 4 to 7, and a row id
        // whose length is 0 or less is zeroed from byte 0.
        if (length > rowId->length) {
            int32_t old = rowId->length > 0 ? rowId->length : 0;
            std::memset(static_cast<unsigned char*>(bytes) + old, 0, static_cast<size_t>(length - old));
        }
        rowId->bytes = static_cast<unsigned char*>(bytes);
        rowId->length = length;
    }

    static void SetRowIdNull(HostRowId* rowId) {
        if (!rowId) return;
        std::free(rowId->bytes);
        rowId->bytes = nullptr;
        rowId->length = 0;
    }

    static int32_t IsRowIdNull(const HostRowId* rowId) {
        // A null pointer, a length of 0 or less, or missing bytes all answer 1.
        return !rowId || rowId->length <= 0 || !rowId->bytes;
    }

    static int32_t DateTimeTextToValue(const char* text, DateTimeParts* value) {
        if (!g_current || !text || !value) return 0;
        return ParseDateTimeText(text, g_current->Attribute(DF_DATE_FORMAT), value) ? 1 : 0;
    }

    static int32_t DateTimeValueToText(char* text, const DateTimeParts* value, int32_t size) {
        if (!text || size <= 0) return 0;
        std::string result;
        if (g_current && value)
            result = FormatDateTime(*value, g_current->Attribute(DF_DATE_FORMAT),
                                    static_cast<char>(g_current->Attribute(DF_DATE_SEPARATOR)));
        // A buffer that is too small gets an empty text and a return of 0 instead of a truncated
        // text.
        if (result.size() + 1 > static_cast<size_t>(size)) result.clear();
        CopyText(result, text, static_cast<size_t>(size));
        return static_cast<int32_t>(result.size());
    }

    static int32_t ResolveCallerText(int32_t token, char* buffer, int32_t size) {
        Runtime* rt = g_current;
        if (!rt || !buffer || size <= 0 || token < kFirstCallerToken) return -1;
        const size_t k = static_cast<size_t>(token - kFirstCallerToken);
        // k is the text's index. The text must fit together with its NUL, and the return value is
        // its length without the NUL.
        if (k >= rt->callerTexts_.size() || rt->callerTexts_[k].size() + 1 > static_cast<size_t>(size)) return -1;
        CopyText(rt->callerTexts_[k], buffer, static_cast<size_t>(size));
        return static_cast<int32_t>(rt->callerTexts_[k].size());
    }

    // Being constexpr lets g_table be filled at compile time. GetRowId and FindByRowId stay null
    // here; only OfferRowIdCallbacks sets them.
    static constexpr LoaderGlobals MakeTable() {
        LoaderGlobals table{};
        table.FileOpen = FileOpen;
        table.FileClear = FileClear;
        table.FileClose = FileClose;
        table.FileSort = FileSort;
        table.RecordSave = RecordSave;
        table.RecordFind = RecordFind;
        table.FieldGetString = FieldGetString;
        table.FieldPutString = FieldPutString;
        table.FieldGetBCD = FieldGetBCD;
        table.FieldPutBCD = FieldPutBCD;
        table.TransactionStart = TransactionStart;
        table.TransactionCommit = TransactionCommit;
        table.TransactionAbort = TransactionAbort;
        table.StructureStart = StructureStart;
        table.StructureEnd = StructureEnd;
        table.GetErrorText = GetErrorText;
        table.ReportError = ReportError;
        table.GetLastError = GetLastError;
        table.ClearError = ClearError;
        table.AttributeGetNumeric = AttributeGetNumeric;
        table.AttributeGetString = AttributeGetString;
        table.AttributeSetNumeric = AttributeSetNumeric;
        table.DateTextToNumber = DateTextToNumber;
        table.DateNumberToText = DateNumberToText;
        table.NumberToInteger = NumberToInteger;
        table.IntegerToNumber = IntegerToNumber;
        table.TextToNumber = TextToNumber;
        table.NumberToText = NumberToText;
        table.CompareText = CompareText;
        table.IntFileDone = IntFileDone;
        table.GetFileData = GetFileData;
        table.SetFileData = SetFileData;
        table.ReleaseFileData = ReleaseFileData;
        table.ResizeRowId = ResizeRowId;
        table.SetRowIdNull = SetRowIdNull;
        table.IsRowIdNull = IsRowIdNull;
        table.DateTimeTextToValue = DateTimeTextToValue;
        table.DateTimeValueToText = DateTimeValueToText;
        table.ResolveCallerText = ResolveCallerText;
        return table;
    }
};

namespace {
// Plain data with no destructor: the driver may still call through it while
// the process ends.
constinit LoaderGlobals g_table = Callbacks::MakeTable();
}  // namespace

// The vectors hold kLastFileHandle + 1 slots, so each handle indexes them directly. The
// constructor sets the default attributes, then makes this object current.
Runtime::Runtime()
    : previous_(g_current), handleDrivers_(kLastFileHandle + 1), fileData_(kLastFileHandle + 1, nullptr),
      newFileData_(kLastFileHandle + 1, nullptr) {
    attributes_[DF_DATE_FORMAT] = kDateMdy;
    attributes_[DF_DATE_SEPARATOR] = '/';
    attributes_[DF_DECIMAL_SEPARATOR] = '.';
    attributes_[DF_THOUSANDS_SEPARATOR] = ',';
    attributes_[DF_REPORT_UNSUPPORTED_ATTRIBUTES] = 0;
    g_current = this;
}

Runtime::~Runtime() {
    // g_table is shared, so row-id callbacks this object turned on are withdrawn before it goes.
    if (rowIdCallbacks_) OfferRowIdCallbacks(false);
    // g_current is restored only when this object is current, so destroying an outer Runtime first
    // leaves g_current unchanged.
    if (g_current == this) g_current = previous_;
}

void Runtime::OfferRowIdCallbacks(bool on) {
    // This writes the shared table, so every Runtime and every driver holding Table() sees the
    // change.
    g_table.GetRowId = on ? Callbacks::GetRowId : nullptr;
    g_table.FindByRowId = on ? Callbacks::FindByRowId : nullptr;
    rowIdCallbacks_ = on;
}

int32_t Runtime::RegisterCallerText(std::string text) {
    callerTexts_.push_back(std::move(text));
    return kFirstCallerToken + static_cast<int32_t>(callerTexts_.size()) - 1;
}

LoaderGlobals* Runtime::Table() {
    return &g_table;
}

Runtime* Runtime::Current() {
    return g_current;
}

ProgressCallback Runtime::ProgressFunction() {
    // The lambda captures nothing, so it converts to a plain function pointer, and it finds the
    // Runtime through g_current at call time. Each line is recorded. It answers 1, asking for a
    // cancel, only when the text equals a non-empty cancelProgressAt_.
    return [](const char* text, int16_t kind) -> int {
        Runtime* rt = g_current;
        if (!rt) return 0;
        if (rt->progressWatcher_) rt->progressWatcher_(text ? text : "");
        rt->progressLines_.push_back({text ? text : "", kind});
        return !rt->cancelProgressAt_.empty() && rt->cancelProgressAt_ == (text ? text : "") ? 1 : 0;
    };
}

void Runtime::RaiseError(int32_t number, const char* text) {
    // The cast keeps the number modulo 65536, so 70000 becomes 4464.
    pendingNumber_ = static_cast<uint16_t>(number);
    pendingText_ = text ? text : "";
    // Every raise is logged, and ClearError leaves errorLog_ untouched.
    errorLog_.push_back({number, pendingText_});
}

void Runtime::ClearError() {
    pendingNumber_ = 0;
    pendingText_.clear();
}

int32_t Runtime::Attribute(int32_t id) const {
    auto it = attributes_.find(id);
    // An id that was never set reads as 0.
    return it == attributes_.end() ? 0 : it->second;
}

void Runtime::SetAttribute(int32_t id, int32_t value) {
    // Only these five ids can be written; any other id is ignored without an error.
    switch (id) {
    case DF_DATE_FORMAT:
    case DF_DATE_SEPARATOR:
    case DF_DECIMAL_SEPARATOR:
    case DF_THOUSANDS_SEPARATOR:
    case DF_REPORT_UNSUPPORTED_ATTRIBUTES:
        attributes_[id] = value;
        break;
    default:
        break;  // other attributes are read-only or unknown here
    }
}

int32_t Runtime::AllocateHandle(const std::string& driver) {
    for (int32_t h = kFirstFileHandle; h <= kLastFileHandle; ++h) {
        // An optional holding an empty string still counts as taken. The search runs from
        // kFirstFileHandle upward, and 0 means every handle is in use.
        if (!handleDrivers_[h]) {
            handleDrivers_[h] = driver;
            return h;
        }
    }
    return 0;
}

void Runtime::ReleaseHandle(int32_t handle) {
    if (IsFileHandle(handle)) handleDrivers_[handle].reset();
}

bool Runtime::IsHandleInUse(int32_t handle) const {
    return IsFileHandle(handle) && handleDrivers_[handle].has_value();
}

const std::string& Runtime::FileDriver(int32_t handle) const {
    static const std::string kNone;
    // Free or out-of-range handles get a reference to a static empty string, so callers can
    // compare the result directly.
    return IsHandleInUse(handle) ? *handleDrivers_[handle] : kNone;
}

void Runtime::SetFileDriver(int32_t handle, std::string driver) {
    if (IsFileHandle(handle)) handleDrivers_[handle] = std::move(driver);
}

void* Runtime::FileData(int32_t handle) const {
    // A negative handle looks up newFileData_ by its magnitude.
    if (IsNewFileHandle(handle)) return newFileData_[-handle];
    return IsFileHandle(handle) ? fileData_[handle] : nullptr;
}

int32_t Runtime::DateTextToNumber(std::string_view text) const {
    return DateTextToDayNumber(text, Attribute(DF_DATE_FORMAT));
}

std::string Runtime::DateNumberToText(int32_t day) const {
    return DayNumberToDateText(day, Attribute(DF_DATE_FORMAT), static_cast<char>(Attribute(DF_DATE_SEPARATOR)));
}

HostRowId Runtime::MakeRowId(std::string_view bytes) {
    HostRowId rowId{0, nullptr};
    // Empty bytes give a null row id. Otherwise the buffer comes from ResizeRowId, the same
    // realloc and free pair the callbacks use; if that allocation fails, the copy is skipped and
    // the length stays 0.
    if (!bytes.empty()) {
        Callbacks::ResizeRowId(&rowId, static_cast<int32_t>(bytes.size()));
        if (rowId.bytes) std::memcpy(rowId.bytes, bytes.data(), bytes.size());
    }
    return rowId;
}

void Runtime::FreeRowId(HostRowId& rowId) {
    Callbacks::SetRowIdNull(&rowId);
}

std::string Runtime::RowIdBytes(const HostRowId& rowId) {
    if (Callbacks::IsRowIdNull(&rowId)) return "";
    // Copies exactly length bytes, embedded NULs included.
    return std::string(reinterpret_cast<const char*>(rowId.bytes), static_cast<size_t>(rowId.length));
}

}  // namespace kvxhost
