// The runtime's own data files ("DATAFLEX" driver) as the test host keeps
// them: in memory, built by a test's fixture, reached by the driver through
// the runtime's callbacks (file open, clear, close, sort, save, find, field
// get and put, transactions, structure start and end, file/field/index
// attributes) exactly as it would reach a real runtime's files.
//
//   DataFileBuilder b("customer");
//   b.Field("name", kFieldAscii, 20).Field("amount", kFieldNumeric, 8, 2).Index({{1}});
//   b.Record({"Müller", "12.5"});
//   runtime.DataFiles().Define(b);
//
// Values given to Record and answered by RecordValues are in fixed forms,
// whatever the runtime's date format and decimal separator: numbers with
// ".", dates "YYYY-MM-DD" (empty: no date), date-times "YYYY-MM-DD HH:MM:SS".
// Record numbers count from 1 in the order records are added.
//
// A file of the engine keeps its records across opens and closes; a handle
// is an open file with its record buffer. Errors are raised in the Runtime
// the engine belongs to. The engine does no locking and keeps no indexes:
// every find walks the records, which suits a test's handful.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kvx/host_types.h"

namespace kvxhost {

class Runtime;

// DataFlex field types.
enum DataFieldType : int32_t {
    kFieldAscii = 0,
    kFieldNumeric = 1,
    kFieldDate = 2,
    kFieldOverlap = 3,
    kFieldText = 5,
    kFieldBinary = 6,
    kFieldDateTime = 7,
};

// Errors the engine raises (the runtime's numbers).
inline constexpr int32_t kErrorNumberTooLarge = 11;
inline constexpr int32_t kErrorFindEqualMissed = 25;
inline constexpr int32_t kErrorDuplicateRecord = 28;
inline constexpr int32_t kErrorFindBeforeFirst = 41;
inline constexpr int32_t kErrorFindPastEnd = 42;
inline constexpr int32_t kErrorFileNotOpen = 72;
inline constexpr int32_t kErrorFileNotFound = 75;
inline constexpr int32_t kErrorBadField = 77;
inline constexpr int32_t kErrorBadIndex = 78;
inline constexpr int32_t kErrorHandleInUse = 79;

// DF_FILE_DRIVER of a file made WithoutRecordNumbers.
inline constexpr const char* kOtherDriverName = "OTHER_DRV";

struct DataField {
    std::string name;
    int32_t type = kFieldAscii;
    int32_t length = 0;     // characters (numbers: digits in all)
    int32_t precision = 0;  // decimals of a number
    int32_t offset = 0;     // 1-based place in the record; overlaps state theirs
    int32_t relatedFile = 0;
    int32_t relatedField = 0;
    int32_t index = 0;  // main index
};

struct DataIndexSegment {
    int32_t field = 0;
    bool ignoreCase = false;
    bool descending = false;
};

struct DataIndex {
    std::vector<DataIndexSegment> segments;
    int32_t type = 0;  // DF_INDEX_TYPE: 0 online, 1 batch
};

class DataFileBuilder {
public:
    // The name a program opens the file by (its root name, no extension).
    explicit DataFileBuilder(std::string name) : name_(std::move(name)) {}

    DataFileBuilder& Field(std::string name, int32_t type, int32_t length, int32_t precision = 0);
    // An overlap over length bytes from offset (1-based) of the record.
    DataFileBuilder& Overlap(std::string name, int32_t offset, int32_t length);
    // Indexes are numbered from 1 in the order given.
    DataFileBuilder& Index(std::vector<DataIndexSegment> segments, int32_t type = 0);
    // The values of fields 1 and up (overlaps included: their value is
    // ignored); missing trailing values are empty.
    DataFileBuilder& Record(std::vector<std::string> values);
    // A file of another driver that keeps no record numbers (DF_FILE_DRIVER
    // kOtherDriverName, DF_FILE_RECNUM_TABLE 0): its records are known by
    // their RowIDs along the primary index given (DF_FILE_PRIMARY_INDEX).
    DataFileBuilder& WithoutRecordNumbers(int32_t primaryIndex);

private:
    friend class DataFiles;
    std::string name_;
    std::vector<DataField> fields_{DataField{"RECNUM", kFieldNumeric, 10}};
    std::vector<DataIndex> indexes_;
    std::vector<std::vector<std::string>> records_;
    bool recnumTable_ = true;
    int32_t primaryIndex_ = 0;
};

// What a test reads back of a file after the driver worked on it.
struct DataFileState {
    std::map<int32_t, std::vector<std::string>> records;  // by record number; values of fields 1 and up
    std::vector<DataIndex> indexes;                       // entry 0 is index 1
    int32_t sortCount = 0;                                // FileSort calls
    std::string lastSortList;
};

class DataFiles {
public:
    explicit DataFiles(Runtime& runtime);
    ~DataFiles();
    DataFiles(const DataFiles&) = delete;
    DataFiles& operator=(const DataFiles&) = delete;

    // Adds the file, or replaces the one of that name (case does not count).
    void Define(const DataFileBuilder& builder);
    bool Exists(std::string_view name) const;
    // The file's records (fixed forms, see above), indexes and sorts; empty
    // for an unknown name.
    DataFileState State(std::string_view name) const;

    // The callbacks' side. Open answers false (nothing raised) when no file
    // of that name exists, so that the caller can try other drivers.
    bool Open(std::string_view name, int32_t mode, int32_t handle);
    bool Owns(int32_t handle) const;
    void Close(int32_t handle);
    void Clear(int32_t handle);
    void Sort(int32_t handle, const char* indexList, ProgressCallback progress);
    void Save(int32_t handle);
    void Find(int32_t handle, int32_t index, int32_t mode);
    // A record's RowID is its record number (4 bytes); the found record's,
    // none without one. The find by RowID raises 25 for a RowID of no record.
    void GetRowId(int32_t handle, HostRowId* rowId);
    void FindByRowId(int32_t handle, const HostRowId* rowId);
    int32_t GetString(int32_t handle, int32_t field, char* buffer, int32_t size);
    void PutString(int32_t handle, int32_t field, std::string_view text);
    void GetNumber(int32_t handle, int32_t field, HostNumber* number);
    void PutNumber(int32_t handle, int32_t field, const HostNumber& number);
    void TransactionStart();
    void TransactionCommit();
    void TransactionAbort();
    // A structure edit of an open file: only index types change in it.
    void StructureStart(int32_t handle);
    void StructureEnd(int32_t handle);
    int32_t Attribute(int32_t handle, int32_t item, int32_t sub, int32_t id) const;
    std::string AttributeText(int32_t handle, int32_t item, int32_t sub, int32_t id) const;
    void SetAttribute(int32_t handle, int32_t item, int32_t sub, int32_t id, int32_t value);

private:
    struct Store;
    struct OpenFile;
    struct JournalEntry;
    OpenFile* Opened(int32_t handle, bool raise = true);
    const OpenFile* Opened(int32_t handle) const;
    bool CheckField(const OpenFile& file, int32_t field);
    std::string FieldText(const OpenFile& file, int32_t field) const;
    void SetValue(OpenFile& file, int32_t field, std::string value);

    Runtime& runtime_;
    std::map<std::string, std::shared_ptr<Store>> stores_;  // by lower-case name
    std::map<int32_t, std::unique_ptr<OpenFile>> open_;
    bool inTransaction_ = false;
    std::vector<JournalEntry> journal_;
};

}  // namespace kvxhost
