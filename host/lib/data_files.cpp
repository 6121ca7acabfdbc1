/*
 * Keeps the host's data files in memory. Each Store holds one table's fields, indexes and records
 * as stored text forms, keyed by lower-cased name, and Define builds one from a DataFileBuilder.
 * Open binds a handle to a Store through an OpenFile with its own record buffer, and several
 * handles can share one Store. Find, FindByRowId and Save move records between the Store and that
 * buffer, while GetString, PutString, GetNumber and PutNumber convert between stored forms and the
 * runtime's texts and numbers. In a transaction Save journals every change so an abort can undo
 * it, and a structure edit changes a copy of the index list until StructureEnd writes it back.
 */
#include "lib/data_files.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <sstream>

#include "kvx/loader_globals.h"
#include "lib/day_numbers.h"
#include "lib/host_number.h"
#include "lib/runtime.h"

namespace kvxhost {

namespace {

// Attribute ids the engine answers.
enum : int32_t {
    kFileMode = 102,
    kFileRecordsUsed = 104,
    kFileLastIndex = 110,
    kFileNumberFields = 111,
    kFileLogicalName = 112,
    kFileRootName = 113,
    kFileChanged = 114,
    kFileOpened = 118,
    kFilePhysicalName = 120,
    kFileIsSystemFile = 129,
    kFileDriver = 132,
    kFieldType = 202,
    kFieldLength = 203,
    kFieldPrecision = 204,
    kFieldRelatedFile = 205,
    kFieldRelatedField = 206,
    kFieldName = 207,
    kFieldIndex = 208,
    kFieldOffset = 209,
    kFieldNativeLength = 212,
    kIndexSegments = 301,
    kIndexType = 303,
    kSegmentDirection = 401,
    kSegmentCase = 402,
    kSegmentField = 403,
    kFileRecnumTable = 1401,
    kFilePrimaryIndex = 1402,
};

// Find modes as the runtime numbers them.
enum : int32_t { kLt = 0, kLe = 1, kEq = 2, kGe = 3, kGt = 4, kFirst = 8, kLast = 9 };

// Used to make table names case-insensitive; the unsigned char cast keeps bytes of 0x80 and above
// valid for tolower.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Only trailing spaces go; "ab  " gives "ab", and an all-blank text gives an empty view.
std::string_view CutBlanks(std::string_view text) {
    size_t end = text.find_last_not_of(' ');
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

// Bytes a field takes in the record image.
int32_t StoredLength(const DataField& f) {
    switch (f.type) {
        // A numeric field takes half its digit count, rounded up: length 5 takes (5 + 1) / 2 = 3
        // bytes.
        case kFieldNumeric: return (f.length + 1) / 2;
        case kFieldDate: return 3;
        case kFieldDateTime: return 8;
        default: return f.length;
    }
}

// Stored forms: numbers in FormatNumber's text, dates as the day number's
// text ("0" none), date-times as "YYYY-MM-DD HH:MM:SS[.mmm]" ("" none), the
// rest as the bytes.
std::string EmptyValue(const DataField& f) {
    return f.type == kFieldNumeric || f.type == kFieldDate ? "0" : "";
}

__int128 NumberOf(std::string_view stored) {
    HostNumber n{};
    ParseNumber(stored, &n);
    return NumberValue(n);
}

// Read for every find and date of a walk: plain digits are read in place,
// anything else as strtol reads it.
int32_t DayOf(std::string_view stored) {
    // Up to 9 digits cannot overflow int32_t (999999999 < 2^31), so "-12" is read here as -12;
    // longer or mixed texts go to strtol, where "12x" gives 12 and "" gives 0.
    const bool negative = !stored.empty() && stored[0] == '-';
    const std::string_view digits = stored.substr(negative ? 1 : 0);
    if (!digits.empty() && digits.size() <= 9 &&
        digits.find_first_not_of("0123456789") == std::string_view::npos) {
        int32_t value = 0;
        for (char c : digits) value = value * 10 + (c - '0');
        return negative ? -value : value;
    }
    return static_cast<int32_t>(std::strtol(std::string(stored).c_str(), nullptr, 10));
}

// A number that fits the field: its decimals cut to the precision, its
// integer digits within length - precision. False when it does not fit.
bool FitNumber(const DataField& f, const HostNumber& number, std::string* stored) {
    // The value is a scaled integer with kNumberFractionDigits decimals; dividing by unit and
    // multiplying back cuts the extra decimals toward zero, so with precision 2, 3.149 becomes
    // 3.14 and -3.149 becomes -3.14.
    __int128 value = NumberValue(number);
    __int128 unit = 1;
    for (int i = f.precision; i < kNumberFractionDigits; ++i) unit *= 10;
    value = value / unit * unit;
    __int128 limit = 1;
    // limit is 10 to the power of the integer digits allowed, in the same scale: length 5 and
    // precision 2 allow 999.99, while 1000 fails.
    for (int i = 0; i < f.length - f.precision + kNumberFractionDigits; ++i) limit *= 10;
    // Negative values are held to the same bound, and *stored is written only on success, so a
    // caller's earlier value survives a failure.
    if (value >= limit || -value >= limit) return false;
    *stored = FormatNumber(MakeNumber(value));
    return true;
}

}  // namespace

// One table, shared by every handle that opens it and by journal entries that refer to it.
struct DataFiles::Store {
    std::string name;
    std::vector<DataField> fields;  // entry 0 is RECNUM
    std::vector<DataIndex> indexes; // entry 0 is index 1
    std::map<int32_t, std::vector<std::string>> records;  // stored forms, entry 0 the record number
    // The highest record number given out; an abort erases new records without lowering it, so an
    // aborted number is not given again.
    int32_t lastRecnum = 0;
    bool recnumTable = true;
    int32_t primaryIndex = 0;
    // Sort only counts calls and keeps the last list given; State reports both.
    int32_t sortCount = 0;
    std::string lastSortList;
};

struct DataFiles::OpenFile {
    std::shared_ptr<Store> store;
    std::vector<std::string> buffer;
    int32_t current = 0;  // record number of the found record, 0 none
    // Set by SetValue when a value really changes; Clear, a successful find or a save clears it.
    bool changed = false;
    int32_t mode = 0;
    std::optional<std::vector<DataIndex>> edit;  // index types of a structure edit
};

struct DataFiles::JournalEntry {
    std::shared_ptr<Store> store;
    int32_t recnum = 0;
    std::optional<std::vector<std::string>> before;  // none: the record was new
};

// ---- Builder ----

DataFileBuilder& DataFileBuilder::Field(std::string name, int32_t type, int32_t length, int32_t precision) {
    // Entry 0 is skipped; a new field starts right after the last non-overlap field in the list,
    // offsets counting from 1: an ASCII field of length 10 at offset 1 puts the next one at 11,
    // and a numeric field of length 6 there puts the one after at 14.
    int32_t offset = 1;
    for (size_t k = 1; k < fields_.size(); ++k)
        if (fields_[k].type != kFieldOverlap) offset = fields_[k].offset + StoredLength(fields_[k]);
    DataField f{std::move(name), type, length, precision, offset};
    fields_.push_back(std::move(f));
    return *this;
}

DataFileBuilder& DataFileBuilder::Overlap(std::string name, int32_t offset, int32_t length) {
    // An overlap gets its offset and length as given and takes no room, so later fields are placed
    // as if it were absent.
    fields_.push_back(DataField{std::move(name), kFieldOverlap, length, 0, offset});
    return *this;
}

DataFileBuilder& DataFileBuilder::Index(std::vector<DataIndexSegment> segments, int32_t type) {
    const int32_t number = static_cast<int32_t>(indexes_.size()) + 1;
    // Indexes are numbered from 1 in the order added, and a field keeps the first index that uses
    // it; segments naming field 0 or an unknown field are passed over.
    for (const DataIndexSegment& s : segments)
        if (s.field > 0 && s.field < static_cast<int32_t>(fields_.size()) && fields_[s.field].index == 0)
            fields_[s.field].index = number;
    indexes_.push_back({std::move(segments), type});
    return *this;
}

DataFileBuilder& DataFileBuilder::Record(std::vector<std::string> values) {
    records_.push_back(std::move(values));
    return *this;
}

// A table built this way reports no record-number table and names primaryIndex as its primary
// index.
DataFileBuilder& DataFileBuilder::WithoutRecordNumbers(int32_t primaryIndex) {
    recnumTable_ = false;
    primaryIndex_ = primaryIndex;
    return *this;
}

// ---- Engine ----

DataFiles::DataFiles(Runtime& runtime) : runtime_(runtime) {}
DataFiles::~DataFiles() = default;

void DataFiles::Define(const DataFileBuilder& b) {
    // The new Store replaces any table of the same name in any case, while handles already open
    // keep the old one through their shared_ptr.
    auto store = std::make_shared<Store>();
    store->name = b.name_;
    store->fields = b.fields_;
    store->indexes = b.indexes_;
    store->recnumTable = b.recnumTable_;
    store->primaryIndex = b.primaryIndex_;
    for (const std::vector<std::string>& given : b.records_) {
        std::vector<std::string> record(store->fields.size());
        // Given records are numbered 1, 2, 3 in order.
        record[0] = std::to_string(++store->lastRecnum);
        for (size_t k = 1; k < store->fields.size(); ++k) {
            const DataField& f = store->fields[k];
            // Value k - 1 goes to field k, since field 0 holds the record number; missing values
            // count as empty text.
            const std::string text = k - 1 < given.size() ? given[k - 1] : std::string();
            record[k] = EmptyValue(f);
            if (f.type == kFieldNumeric) {
                HostNumber n{};
                // Empty text counts as 0; a value that does not parse or does not fit keeps the
                // empty form "0".
                if (ParseNumber(text.empty() ? "0" : text, &n)) FitNumber(f, n, &record[k]);
            } else if (f.type == kFieldDate) {
                // A date is stored as its day number in text, whatever DateTextToDayNumber
                // returns.
                record[k] = std::to_string(DateTextToDayNumber(text, kDateYmd));
            } else if (f.type == kFieldDateTime) {
                DateTimeParts parts{};
                // An empty or unparsable date-time stays "".
                if (!text.empty() && ParseDateTimeText(text, kDateYmd, &parts))
                    record[k] = FormatDateTime(parts, kDateYmd, '-');
            } else if (f.type != kFieldOverlap) {
                // Overlaps keep ""; FieldText builds their bytes from the other fields.
                record[k] = text;
            }
        }
        store->records[store->lastRecnum] = std::move(record);
    }
    stores_[Lower(b.name_)] = std::move(store);
}

bool DataFiles::Exists(std::string_view name) const {
    return stores_.count(Lower(name)) != 0;
}

DataFileState DataFiles::State(std::string_view name) const {
    DataFileState state;
    auto it = stores_.find(Lower(name));
    if (it == stores_.end()) return state;
    const Store& s = *it->second;
    for (const auto& [recnum, record] : s.records) {
        std::vector<std::string> values;
        for (size_t k = 1; k < record.size(); ++k) {
            const DataField& f = s.fields[k];
            // Dates come back as YMD text with '-'; every other field as its stored form.
            values.push_back(f.type == kFieldDate ? DayNumberToDateText(DayOf(record[k]), kDateYmd, '-')
                                                  : record[k]);
        }
        state.records[recnum] = std::move(values);
    }
    state.indexes = s.indexes;
    state.sortCount = s.sortCount;
    state.lastSortList = s.lastSortList;
    return state;
}

bool DataFiles::Open(std::string_view name, int32_t mode, int32_t handle) {
    auto it = stores_.find(Lower(name));
    if (it == stores_.end()) return false;
    auto file = std::make_unique<OpenFile>();
    file->store = it->second;
    file->mode = mode;
    // The buffer starts with each field's empty form and no found record.
    file->buffer.resize(file->store->fields.size());
    for (size_t k = 0; k < file->buffer.size(); ++k) file->buffer[k] = EmptyValue(file->store->fields[k]);
    // Opening on a handle that is already open replaces that file and drops its buffer.
    open_[handle] = std::move(file);
    return true;
}

bool DataFiles::Owns(int32_t handle) const {
    return open_.count(handle) != 0;
}

DataFiles::OpenFile* DataFiles::Opened(int32_t handle, bool raise) {
    auto it = open_.find(handle);
    if (it != open_.end()) return it->second.get();
    // An unknown handle raises kErrorFileNotOpen only when raise is set; the caller still gets
    // null either way.
    if (raise) runtime_.RaiseError(kErrorFileNotOpen, nullptr);
    return nullptr;
}

const DataFiles::OpenFile* DataFiles::Opened(int32_t handle) const {
    auto it = open_.find(handle);
    return it == open_.end() ? nullptr : it->second.get();
}

bool DataFiles::CheckField(const OpenFile& file, int32_t field) {
    // Field 0, the record number, is valid.
    if (field >= 0 && field < static_cast<int32_t>(file.store->fields.size())) return true;
    runtime_.RaiseError(kErrorBadField, nullptr);
    return false;
}

void DataFiles::Close(int32_t handle) {
    open_.erase(handle);
}

void DataFiles::Clear(int32_t handle) {
    OpenFile* file = Opened(handle);
    if (!file) return;
    for (size_t k = 0; k < file->buffer.size(); ++k) file->buffer[k] = EmptyValue(file->store->fields[k]);
    file->current = 0;
    file->changed = false;
}

void DataFiles::Sort(int32_t handle, const char* indexList, ProgressCallback) {
    OpenFile* file = Opened(handle);
    if (!file) return;
    // Index numbers are read separated by blanks until the first text that is not a number; none
    // at all still counts as a sort.
    std::istringstream numbers(indexList ? indexList : "");
    int32_t index = 0;
    while (numbers >> index) {
        if (index < 1 || index > static_cast<int32_t>(file->store->indexes.size())) {
            runtime_.RaiseError(kErrorBadIndex, nullptr);
            return;
        }
    }
    // No record moves; with indexes 1 and 2, "1 2" is counted, while "3" raises kErrorBadIndex and
    // is not counted.
    ++file->store->sortCount;
    file->store->lastSortList = indexList ? indexList : "";
}

namespace {

// Order of two stored records along an index (0: record number alone);
// the record number settles equal keys, as it does in the runtime's indexes.
int CompareAlong(const std::vector<DataField>& fields, const DataIndex* index, const std::vector<std::string>& a,
                 const std::vector<std::string>& b, bool withRecnum = true) {
    // Numbers compare by value, so "10" follows "9"; dates compare by day number; other fields
    // compare with trailing blanks cut and, for ignoreCase segments, upper-cased. With withRecnum
    // false, records equal on every segment compare equal, as a find-equal and the duplicate check
    // need.
    if (index) {
        for (const DataIndexSegment& s : index->segments) {
            const DataField& f = fields[s.field];
            int order = 0;
            if (f.type == kFieldNumeric) {
                __int128 x = NumberOf(a[s.field]), y = NumberOf(b[s.field]);
                order = x < y ? -1 : x > y ? 1 : 0;
            } else if (f.type == kFieldDate) {
                int32_t x = DayOf(a[s.field]), y = DayOf(b[s.field]);
                order = x < y ? -1 : x > y ? 1 : 0;
            } else {
                const std::string_view x = CutBlanks(a[s.field]), y = CutBlanks(b[s.field]);
                order = s.ignoreCase ? Upper(x).compare(Upper(y)) : x.compare(y);
                order = order < 0 ? -1 : order > 0 ? 1 : 0;
            }
            if (s.descending) order = -order;
            if (order != 0) return order;
        }
        // With no index the segment loop is skipped and withRecnum does not apply: records compare
        // by number alone.
        if (!withRecnum) return 0;
    }
    // Entry 0 holds the record number as text, read with DayOf.
    const int32_t x = DayOf(a[0]), y = DayOf(b[0]);
    return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace

void DataFiles::Find(int32_t handle, int32_t index, int32_t mode) {
    OpenFile* file = Opened(handle);
    if (!file) return;
    Store& s = *file->store;
    if (index < 0 || index > static_cast<int32_t>(s.indexes.size())) {
        runtime_.RaiseError(kErrorBadIndex, nullptr);
        return;
    }
    const DataIndex* along = index == 0 ? nullptr : &s.indexes[index - 1];
    const std::vector<std::string>* best = nullptr;
    // Walking on by record number (what a copy does record after record)
    // needs no scan, nor a copy of the buffer as the key: the store is
    // ordered by it.
    const bool byNumber = !along && (mode == kGt || mode == kGe);
    // With index 0 and GE or GT, the record number in the buffer is the start: a buffer number of
    // 5 finds 5 itself for GE, or the next number for GT; after Clear it is "0", so both find the
    // first record.
    std::vector<std::string> key;
    if (byNumber) {
        const int32_t from = DayOf(file->buffer[0]);
        const auto next = mode == kGt ? s.records.upper_bound(from) : s.records.lower_bound(from);
        if (next != s.records.end()) best = &next->second;
    } else {
        // With no found record, LE along a name key ends on the last record with that name, since
        // every record number lies below 2147483647, the largest int32_t.
        key = file->buffer;
        // Without a found record the record number does not narrow a key
        // find: GE/GT start before every record of the key, LE/LT after them.
        if (along && file->current == 0) key[0] = mode == kLt || mode == kLe ? "2147483647" : "0";
    }
    // An empty map lets the one loop run zero times when the record-number path has already
    // chosen.
    static const decltype(s.records) kNone;
    for (const auto& [recnum, record] : byNumber ? kNone : s.records) {
        const int order = CompareAlong(s.fields, along, record, key);
        // EQ ignores the record number, so every record with the key fits; FIRST and LAST fit
        // every record, and any other mode fits none.
        const bool fits = mode == kEq   ? CompareAlong(s.fields, along, record, key, false) == 0
                          : mode == kGe ? order >= 0
                          : mode == kGt ? order > 0
                          : mode == kLe ? order <= 0
                          : mode == kLt ? order < 0
                                        : mode == kFirst || mode == kLast;
        if (!fits) continue;
        // Forward modes keep the smallest fitting record and the others the largest, so GT finds
        // the nearest record after the key and LT the nearest before it.
        const bool forward = mode == kEq || mode == kGe || mode == kGt || mode == kFirst;
        if (!best || (forward ? CompareAlong(s.fields, along, record, *best) < 0
                              : CompareAlong(s.fields, along, record, *best) > 0))
            best = &record;
    }
    if (!best) {
        // With no fit the buffer and the found record stay as they were.
        runtime_.RaiseError(mode == kEq ? kErrorFindEqualMissed
                            : mode == kLt || mode == kLe || mode == kLast ? kErrorFindBeforeFirst
                                                                           : kErrorFindPastEnd,
                            nullptr);
        return;
    }
    file->buffer = *best;
    file->current = DayOf((*best)[0]);
    file->changed = false;
}

void DataFiles::GetRowId(int32_t handle, HostRowId* rowId) {
    OpenFile* file = Opened(handle);
    if (!file || !rowId) return;
    Runtime::FreeRowId(*rowId);
    // The old id is freed first; with no found record no new one is made.
    if (file->current == 0) return;
    // The id's bytes are the record number's four bytes in host order; FindByRowId reads them back
    // the same way.
    const int32_t recnum = file->current;
    *rowId = Runtime::MakeRowId(std::string_view(reinterpret_cast<const char*>(&recnum), sizeof recnum));
}

void DataFiles::FindByRowId(int32_t handle, const HostRowId* rowId) {
    OpenFile* file = Opened(handle);
    if (!file) return;
    int32_t recnum = 0;
    // A null id or one of another length leaves recnum 0, which no record has, since numbers start
    // at 1; the find then misses.
    if (rowId && rowId->bytes && rowId->length == static_cast<int32_t>(sizeof recnum))
        std::memcpy(&recnum, rowId->bytes, sizeof recnum);
    const auto found = file->store->records.find(recnum);
    if (found == file->store->records.end()) {
        runtime_.RaiseError(kErrorFindEqualMissed, nullptr);
        return;
    }
    file->buffer = found->second;
    file->current = recnum;
    file->changed = false;
}

void DataFiles::Save(int32_t handle) {
    OpenFile* file = Opened(handle);
    if (!file) return;
    Store& s = *file->store;
    // A save updates only when the found record still exists; after an abort erased it, the buffer
    // is saved as a new record.
    const bool update = file->current != 0 && s.records.count(file->current);
    std::vector<std::string> record = file->buffer;
    record[0] = std::to_string(update ? file->current : s.lastRecnum + 1);
    // Each record is compared in place, its key segments alone: a copy of
    // every record for every save made a copy of thousands of records
    // quadratic in time.
    for (size_t i = 0; i < s.indexes.size(); ++i) {
        // Every index is treated as unique: a record equal to another on all segments of any index
        // raises kErrorDuplicateRecord and nothing is saved; on update the record does not clash
        // with itself.
        for (const auto& [recnum, other] : s.records) {
            if (update && recnum == file->current) continue;
            if (CompareAlong(s.fields, &s.indexes[i], other, record, false) == 0) {
                runtime_.RaiseError(kErrorDuplicateRecord, nullptr);
                return;
            }
        }
    }
    // The number is taken only after the checks pass, so a refused save uses up none.
    const int32_t recnum = update ? file->current : ++s.lastRecnum;
    if (inTransaction_) {
        JournalEntry entry{file->store, recnum, std::nullopt};
        // An update journals a copy of the record as it was; a new record's entry has no
        // before-image, so an abort erases it.
        if (update) entry.before = s.records[recnum];
        journal_.push_back(std::move(entry));
    }
    // The buffer ends up holding the saved record, including its number.
    s.records[recnum] = record;
    file->buffer = std::move(record);
    file->current = recnum;
    file->changed = false;
}

std::string DataFiles::FieldText(const OpenFile& file, int32_t field) const {
    const DataField& f = file.store->fields[field];
    const std::string& stored = file.buffer[field];
    switch (f.type) {
        case kFieldNumeric: {
            HostNumber n{};
            ParseNumber(stored, &n);
            std::string text = FormatNumber(n);
            // A comma decimal separator turns "3.5" into "3,5".
            if (runtime_.Attribute(DF_DECIMAL_SEPARATOR) == ',') std::replace(text.begin(), text.end(), '.', ',');
            return text;
        }
        // Dates show in the runtime's own format.
        case kFieldDate: return runtime_.DateNumberToText(DayOf(stored));
        case kFieldDateTime: {
            DateTimeParts parts{};
            if (stored.empty() || !ParseDateTimeText(stored, kDateYmd, &parts)) return "";
            // The stored YMD form is shown in the runtime's date format and separator; an empty or
            // unparsable value shows as "".
            return FormatDateTime(parts, runtime_.Attribute(DF_DATE_FORMAT),
                                  static_cast<char>(runtime_.Attribute(DF_DATE_SEPARATOR)));
        }
        case kFieldOverlap: {
            // The record image's bytes under the overlap: ASCII fields padded
            // with blanks, every other field as blanks.
            std::string image;
            // An ASCII "AB" of length 4 at offset 1 and a numeric field of length 4 at offset 5
            // give the image "AB" plus 4 blanks, so an overlap at offset 1 of length 6 reads "AB"
            // followed by 4 blanks.
            for (size_t k = 1; k < file.store->fields.size(); ++k) {
                const DataField& g = file.store->fields[k];
                if (g.type == kFieldOverlap) continue;
                std::string part = g.type == kFieldAscii ? file.buffer[k] : std::string();
                part.resize(static_cast<size_t>(StoredLength(g)), ' ');
                // Gaps before a field's offset are filled with blanks.
                if (image.size() < static_cast<size_t>(g.offset - 1)) image.resize(static_cast<size_t>(g.offset - 1), ' ');
                image.replace(static_cast<size_t>(g.offset - 1), part.size(), part);
            }
            // An overlap starting past the image reads empty; one reaching past its end reads
            // short.
            if (image.size() < static_cast<size_t>(f.offset - 1)) return "";
            return image.substr(static_cast<size_t>(f.offset - 1), static_cast<size_t>(f.length));
        }
        default: return stored;
    }
}

int32_t DataFiles::GetString(int32_t handle, int32_t field, char* buffer, int32_t size) {
    OpenFile* file = Opened(handle);
    if (!file || !CheckField(*file, field) || !buffer || size <= 0) return 0;
    const std::string text = FieldText(*file, field);
    // The text is cut to size: "hello" with size 5 copies 5 bytes and no terminator, while size 8
    // adds one; the count never includes it.
    const size_t n = std::min(text.size(), static_cast<size_t>(size));
    std::memcpy(buffer, text.data(), n);
    if (n < static_cast<size_t>(size)) buffer[n] = '\0';
    return static_cast<int32_t>(n);
}

void DataFiles::SetValue(OpenFile& file, int32_t field, std::string value) {
    // changed is only set here, never cleared, so a later write of the old value does not undo it.
    if (file.buffer[field] != value) file.changed = true;
    file.buffer[field] = std::move(value);
}

void DataFiles::PutString(int32_t handle, int32_t field, std::string_view text) {
    OpenFile* file = Opened(handle);
    if (!file || !CheckField(*file, field)) return;
    const DataField& f = file->store->fields[field];
    switch (f.type) {
        case kFieldNumeric: {
            // Trailing blanks are cut, and a blank input counts as 0.
            std::string input(CutBlanks(text));
            // With a comma separator, commas and points trade places, so "3,5" reaches ParseNumber
            // as "3.5".
            if (runtime_.Attribute(DF_DECIMAL_SEPARATOR) == ',')
                for (char& c : input) c = c == ',' ? '.' : c == '.' ? ',' : c;
            HostNumber n{};
            std::string stored;
            // A value that does not parse or does not fit raises kErrorNumberTooLarge and leaves
            // the buffer as it was; field 0 is fitted against a length-10 field made in place.
            if (!ParseNumber(input.empty() ? "0" : input, &n) || !FitNumber(field == 0 ? DataField{"", 1, 10} : f, n, &stored)) {
                runtime_.RaiseError(kErrorNumberTooLarge, nullptr);
                return;
            }
            SetValue(*file, field, stored);
            return;
        }
        case kFieldDate:
            // The runtime reads the date text, and the day number is stored as text.
            SetValue(*file, field, std::to_string(runtime_.DateTextToNumber(text)));
            return;
        case kFieldDateTime: {
            DateTimeParts parts{};
            std::string stored;
            // A blank or unparsable date-time clears the field to "".
            if (!CutBlanks(text).empty() && ParseDateTimeText(text, runtime_.Attribute(DF_DATE_FORMAT), &parts))
                stored = FormatDateTime(parts, kDateYmd, '-');
            SetValue(*file, field, stored);
            return;
        }
        case kFieldOverlap:
            return;  // the covered fields are not written through an overlap here
        default: {
            // Values are cut to the field's length, never inside a UTF-8 character.
            size_t n = std::min(text.size(), static_cast<size_t>(f.length));
            // Binary fields are cut at exactly the field's length.
            if (f.type != kFieldBinary)
                while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
            SetValue(*file, field, std::string(text.substr(0, n)));
            return;
        }
    }
}

void DataFiles::GetNumber(int32_t handle, int32_t field, HostNumber* number) {
    OpenFile* file = Opened(handle);
    // The result is zeroed before any check, so an unknown handle or a bad field reads as 0.
    if (!number) return;
    *number = MakeNumber(0);
    if (!file || !CheckField(*file, field)) return;
    const DataField& f = file->store->fields[field];
    const std::string& stored = file->buffer[field];
    // A date reads as its day number; a date-time reads as the day number of its date, its time
    // left out.
    if (f.type == kFieldDate) {
        *number = NumberFromInteger(DayOf(stored));
    } else if (f.type == kFieldDateTime) {
        DateTimeParts parts{};
        if (!stored.empty() && ParseDateTimeText(stored, kDateYmd, &parts))
            *number = NumberFromInteger(DayNumberOfDate(parts.year, parts.month, parts.day));
    } else {
        // Stored numbers parse as they are; other fields are parsed after cutting trailing blanks,
        // so "42  " reads as 42.
        ParseNumber(f.type == kFieldNumeric ? std::string_view(stored) : CutBlanks(stored), number);
    }
}

void DataFiles::PutNumber(int32_t handle, int32_t field, const HostNumber& number) {
    OpenFile* file = Opened(handle);
    if (!file || !CheckField(*file, field)) return;
    // Field 0, the record number, is fitted as a numeric field of length 10.
    const DataField& f = field == 0 ? DataField{"", kFieldNumeric, 10} : file->store->fields[field];
    std::string stored;
    switch (f.type) {
        case kFieldNumeric:
            if (!FitNumber(f, number, &stored)) {
                runtime_.RaiseError(kErrorNumberTooLarge, nullptr);
                return;
            }
            break;
        // A date takes the number as a day number.
        case kFieldDate: stored = std::to_string(NumberToInt32(number)); break;
        case kFieldDateTime: {
            CivilDate date;
            // A day number with no date clears the field to ""; a valid one is stored at time
            // 00:00:00.
            if (DateOfDayNumber(NumberToInt32(number), &date)) {
                DateTimeParts parts{static_cast<int16_t>(date.year), static_cast<uint16_t>(date.month),
                                    static_cast<uint16_t>(date.day), 0, 0, 0, 0};
                stored = FormatDateTime(parts, kDateYmd, '-');
            }
            break;
        }
        case kFieldOverlap: return;
        // Other fields get FormatNumber's text as it is, without being cut to the field's length.
        default: stored = FormatNumber(number); break;
    }
    SetValue(*file, field, stored);
}

void DataFiles::TransactionStart() {
    // A start discards whatever an earlier transaction left in the journal.
    inTransaction_ = true;
    journal_.clear();
}

// A commit keeps every saved change and simply forgets the journal.
void DataFiles::TransactionCommit() {
    inTransaction_ = false;
    journal_.clear();
}

void DataFiles::TransactionAbort() {
    // Going in reverse restores a record saved twice to its first before-image and erases new
    // records; open buffers and lastRecnum stay as they are.
    for (auto it = journal_.rbegin(); it != journal_.rend(); ++it) {
        if (it->before)
            it->store->records[it->recnum] = *it->before;
        else
            it->store->records.erase(it->recnum);
    }
    inTransaction_ = false;
    journal_.clear();
}

void DataFiles::StructureStart(int32_t handle) {
    // The edit works on a copy, and Attribute reads that copy while the edit lasts.
    if (OpenFile* file = Opened(handle)) file->edit = file->store->indexes;
}

void DataFiles::StructureEnd(int32_t handle) {
    OpenFile* file = Opened(handle);
    if (!file || !file->edit) return;
    // Without a StructureStart there is no copy, and this does nothing.
    file->store->indexes = *file->edit;
    file->edit.reset();
}

int32_t DataFiles::Attribute(int32_t handle, int32_t item, int32_t sub, int32_t id) const {
    const OpenFile* file = Opened(handle);
    if (!file) return 0;
    const Store& s = *file->store;
    // The field count leaves out field 0, the record number.
    const int32_t fieldCount = static_cast<int32_t>(s.fields.size()) - 1;
    const int32_t indexCount = static_cast<int32_t>(s.indexes.size());
    // Item 0 is the record-number field; an item out of range gives null, and field attributes
    // then read 0.
    const DataField* f = item >= 0 && item <= fieldCount ? &s.fields[item] : nullptr;
    const std::vector<DataIndex>& indexes = file->edit ? *file->edit : s.indexes;
    // Index attributes come from the edit copy during a structure edit; item 0 has no entry and
    // reads as an index of one segment below.
    const DataIndex* x = item >= 1 && item <= indexCount ? &indexes[item - 1] : nullptr;
    const DataIndexSegment* seg =
        x && sub >= 1 && sub <= static_cast<int32_t>(x->segments.size()) ? &x->segments[sub - 1] : nullptr;
    switch (id) {
        case kFileMode: return file->mode;
        case kFileRecordsUsed: return static_cast<int32_t>(s.records.size());
        case kFileLastIndex: return indexCount;
        case kFileNumberFields: return fieldCount;
        case kFileChanged: return file->changed ? 1 : 0;
        case kFileOpened: return 1;
        case kFileIsSystemFile: return 0;
        case kFileRecnumTable: return s.recnumTable ? 1 : 0;
        case kFilePrimaryIndex: return s.primaryIndex;
        case kFieldType: return f ? f->type : 0;
        case kFieldLength:
        case kFieldNativeLength: return f ? f->length : 0;
        case kFieldPrecision: return f ? f->precision : 0;
        case kFieldRelatedFile: return f ? f->relatedFile : 0;
        case kFieldRelatedField: return f ? f->relatedField : 0;
        case kFieldIndex: return f ? f->index : 0;
        case kFieldOffset: return f ? f->offset : 0;
        // Item 0 reports one segment, which kSegmentField reports as field 0, the record number.
        case kIndexSegments: return item == 0 ? 1 : x ? static_cast<int32_t>(x->segments.size()) : 0;
        case kIndexType: return x ? x->type : 0;
        case kSegmentDirection: return seg && seg->descending ? 1 : 0;
        case kSegmentCase: return seg && seg->ignoreCase ? 1 : 0;
        case kSegmentField: return item == 0 && sub == 1 ? 0 : seg ? seg->field : 0;
        default: return 0;
    }
}

std::string DataFiles::AttributeText(int32_t handle, int32_t item, int32_t, int32_t id) const {
    const OpenFile* file = Opened(handle);
    if (!file) return "";
    const Store& s = *file->store;
    switch (id) {
        case kFileLogicalName:
        case kFileRootName:
        case kFilePhysicalName: return s.name;
        // Tables without record numbers report kOtherDriverName.
        case kFileDriver: return s.recnumTable ? "DATAFLEX" : kOtherDriverName;
        case kFieldName:
            return item >= 0 && item < static_cast<int32_t>(s.fields.size()) ? s.fields[item].name : "";
        default: return "";
    }
}

void DataFiles::SetAttribute(int32_t handle, int32_t item, int32_t, int32_t id, int32_t value) {
    // Unlike the other calls, an unknown handle raises no error here; the call just does nothing.
    OpenFile* file = Opened(handle, false);
    if (!file) return;
    // A mode change takes effect at once; an index type changes only in the edit copy, and only
    // for an index from 1 to its size, and reaches the Store at StructureEnd.
    if (id == kFileMode) file->mode = value;
    // Index types change only inside a structure edit, as the runtime's do.
    if (id == kIndexType && file->edit && item >= 1 && item <= static_cast<int32_t>(file->edit->size()))
        (*file->edit)[item - 1].type = value;
}

}  // namespace kvxhost
