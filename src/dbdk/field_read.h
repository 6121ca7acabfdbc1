// Reading fields of the record buffer in the runtime's forms: what the field
// entry points share (the lazy loading of a found row's values, the
// two-digit-year rule, the OEM translation, the texts of dates and overlaps).
#pragma once
#include <cstdint>
#include <string>

#include "kvx/host_types.h"
#include "model/driver_file.h"
#include "model/fetch_selection.h"
#include "runtime/settings.h"

struct CDriverField;

// Driver command 35: 1 keeps field reads from raising 25000 for fields that
// finds were told not to fetch.
extern int32_t FieldReadExclusionSwitch;

// Day numbers of the runtime that stand for two-digit years, and the day
// numbers of 1900-01-01 and 2000-01-01 that turn them into full dates.
constexpr int32_t kLastTwoDigitYearDay = 36524;
constexpr int32_t kDay19000101 = 693975;
constexpr int32_t kDay20000101 = 730500;

// The longest RowID the entry points hand out when the key fits in it; a
// longer key gives a longer RowID.
constexpr int32_t kRowIdLimit = 5100;

// The file's text (field values and filters) is translated between OEM and
// ANSI: the driver's character format is OEM (m_AnsiFormat clear), or the
// table asks for it on its own with TRANSLATE_OEM_TO_ANSI. Inline: every
// text put and read asks.
inline bool TranslatesFieldText(const CDriverFile* file) {
    return !g_DriverSettings.m_AnsiFormat || (file && file->oemToAnsi == 1);
}

// A found row's value must be read again by its RowID before field k is
// read: the row was found, no record is current any more, and the value
// is stale or was not fetched.
bool NeedsRowIdRefresh(CDriverFile* file, int32_t k);

// How a field is made to hold the current record's value before it is
// read or written.
enum class FieldUse {
    Read,       // reads also re-read by RowID and load pending server values
    Write,      // writes re-read only what the last find left out
    WriteAll,   // field 0 put on a found record: every column is re-read
};

// Records that the program touched the column: the next find of the same
// kind fetches it.
void ReferenceColumn(CDriverFile* file, int32_t column);
// The whole of MakeFieldCurrent below.
uint16_t MakeFieldCurrentFully(CDriverFile* file, int32_t k, FieldUse use);

// Makes field k hold its value (re-reading the current row when its column
// was not fetched or is stale, copying it from the row buffer when it still
// waits there) and records that the program touched its column. 0, or 4245
// after "Connection has been lost" was raised. Inline for a write of a
// value that is in place (empty or set, its column fetched or no found row
// loaded), which only has its column recorded: every put passes here. A
// read goes the whole way at once, its value mostly still in the row buffer.
inline uint16_t MakeFieldCurrent(CDriverFile* file, int32_t k, FieldUse use) {
    if (use != FieldUse::Read && file && file->fields && k >= 0 && k <= file->numFields) {
        const CDriverField& field = file->fields[k];
        const int32_t column = field.nativeField;
        if ((field.valueState == kValueEmpty || field.valueState == kValueSet) &&
            (column < 0 || file->rowLoaded != 1 || !file->fetchedColumns.bytes || ColumnWasFetched(file, column))) {
            ReferenceColumn(file, column);
            return 0;
        }
    }
    return MakeFieldCurrentFully(file, k, use);
}

// Raises 25000 for a read of a field that finds were told not to fetch,
// unless driver command 35 silenced it. The read goes on.
void ReportDeselectedRead(const CDriverFile* file, const CDriverField& field);

// Raises 4285 for a read or put of a field whose type the driver has no
// form for: the runtime must not take an empty value or a dropped put for
// an answer.
void ReportNoFieldType(const CDriverField& field);

// The day number a field read hands out for day: with the two-digit-year
// display, a date of the 20th or 21st century becomes its two-digit-year
// number (1 to 36524); other dates keep their full number.
int32_t TwoDigitYearDisplay(int32_t day);

// The runtime's day number of a date value in the server's form (cut to
// its date, year capped at 2500): 0 for an empty or unreadable date. A day
// the runtime's calendar does not hold is raised as well (RefusedDateValue).
int32_t DateValueDayNumber(const CDriverFile* file, const char* value, int32_t length);

// The text a read gives of a date-time field (or of a date kept in a
// date-time column): the runtime's date order and separator, and its time
// to the millisecond, as the runtime writes it; the server's microseconds
// are cut.
std::string DateTimeReadText(const CDriverFile* file, const CDriverField& field);

// A date or date-time field that holds a day the runtime's calendar does not
// hold, as the server wrote it ("infinity", a year past 9999, one before
// Christ): raises 4525 (4523 for a date-time) naming the value and answers
// true. A read must not give it as no date or as another day.
bool RefusedDateValue(const CDriverFile* file, const CDriverField& field);

// The runtime's number of a decimal text; the runtime reads the decimal
// separator it is set to.
void NumberFromDecimalText(std::string text, HostNumber* out);

// The runtime's number of a numeric field's value (the server's text,
// floats with exponents included) at the field's decimals: a value with
// more decimals is cut to them, as the field shows it. Answers null with
// the number written, or, where the runtime's number cannot hold the value
// whole and another number would pass for it, why, with nothing written:
// "is no number the runtime holds" (NaN, an infinity), "has more digits
// than the runtime's number holds" (1e+300).
const char* ValueAsRuntimeNumber(const CDriverField& field, HostNumber* out);

// The bytes a numeric or date field takes in the DataFlex record: its
// number packed at its precision and scale, a date's day number at six
// digits (an empty value packs as 0).
std::string PackedFieldBytes(const CDriverFile* file, const CDriverField& field);

// The record bytes an overlap field stands for, built from the fields it
// covers (text blank-padded, numbers and dates packed BCD), cut at its
// start and end offsets. Lost connection: 4245 (raised), else 0.
uint16_t BuildOverlapText(CDriverFile* file, int32_t overlap, std::string* out);

// The first field of the primary key as field 0 stands for it in a table
// without RECNUM: the first declared segment field that is no overlap or a
// partial one; a full overlap stands for its first covered field that is
// no overlap. -1 when there is none.
int32_t PrimaryKeyFirstField(const CDriverFile* file);

// The trace line naming the runtime's date format, for date fields.
void TraceHostDateFormat();
