// DBDK_FieldFill: a field's lowest or highest value, so that a range find
// starts or ends at the first or last possible key.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dbdk/entry_frame.h"
#include "dbdk/export_alias.h"
#include "dbdk/field_write.h"
#include "model/driver_file.h"
#include "model/field_value_buffer.h"
#include "model/field_values.h"
#include "model/dbms.h"
#include "model/record_buffer.h"
#include "model/type_mapping.h"
#include "runtime/entry_lock.h"
#include "runtime/errors.h"
#include "runtime/trace.h"

namespace {

// Sized so that BuildFillText always leaves room for the terminating zero: a copy of the character
// is added only while the text plus that copy stays below this many bytes.
constexpr size_t kFillBufferSize = 64000;

// One per thread, made on first use.
char* FillBuffer() {
    // Each thread gets its own zero-filled buffer on first use. The text FillText answers holds
    // until the same thread's next BuildFillText, or until FieldFill clears its first byte.
    thread_local std::vector<char> buffer(kFillBufferSize, '\0');
    return buffer.data();
}

// The largest value the field's precision and scale can write. For example, precision 5 and scale
// 2 give "999" plus ".99", so "999.99". Precision 2 and scale 2 leave no integer digits, so the
// text is "0.99". Precision 0 counts as one digit ("9"), and a negative scale counts as 0.
std::string Nines(const CDriverField& field) {
    const int32_t digits = std::max(field.dfPrecision, 1);
    const int32_t scale = std::clamp(field.dfScale, 0, digits);
    std::string text(static_cast<size_t>(digits - scale), '9');
    if (text.empty()) text = "0";
    if (scale > 0) text += '.' + std::string(static_cast<size_t>(scale), '9');
    return text;
}

// The type's bound when the server names one that fits the field.
std::string NumericBound(CDriverFile* file, const CDriverField& field, bool low) {
    // The bound stays null without a server connection object, or when the server names no bound
    // for the type and precision.
    const char* bound = nullptr;
    if (file->dbms) {
        const auto oid = static_cast<uint32_t>(field.nativeDataType);
        bound = low ? file->dbms->GetTypeMinValue(oid, field.dfPrecision)
                    : file->dbms->GetTypeMaxValue(oid, field.dfPrecision);
    }
    // The server's bound is taken only when it is shorter than the field length plus two, which
    // leaves room for a sign and a point. For example, "-32768" fits a field of length 6, since 6
    // < 8. Otherwise the nines are used, with a minus sign for the low end.
    if (bound && std::strlen(bound) < static_cast<size_t>(std::max(field.fieldLength, 0)) + 2) return bound;
    return (low ? "-" : "") + Nines(field);
}

// UUID columns take fixed all-zero and all-f texts. Other columns repeat the server's lowest or
// highest character, or 0 and 255 when there is no server object.
std::string CharacterFill(CDriverFile* file, const CDriverField& field, bool low) {
    if (field.nativeDataType == static_cast<int32_t>(kPgUuid))
        return low ? "00000000-0000-0000-0000-000000000000" : "ffffffff-ffff-ffff-ffff-ffffffffffff";
    CDBMS* dbms = file->dbms;
    const int32_t character = dbms ? (low ? dbms->GetLowestCharacter() : dbms->GetHighestCharacter())
                                   : (low ? 0 : 255);
    // The low end is a single character and the high end is the character repeated fieldLength
    // times. A character of 0 builds an empty text.
    const int32_t length = BuildFillText(low ? 1 : field.fieldLength, character);
    return std::string(FillText(), static_cast<size_t>(length));
}

}  // namespace

// The character is split into up to four bytes, lowest byte first, stopping at the first zero
// byte. For example, 0xBFC3 gives the bytes C3 BF. Those bytes are then copied count times into
// the thread's buffer, which is zero-terminated; the answer is the byte length.
int32_t BuildFillText(int32_t count, int32_t character) {
    char* buffer = FillBuffer();
    char bytes[4];
    size_t width = 0;
    for (int shift = 0; shift < 32 && width < sizeof bytes; shift += 8) {
        const char byte = static_cast<char>((static_cast<uint32_t>(character) >> shift) & 0xFF);
        if (!byte) break;
        bytes[width++] = byte;
    }
    size_t length = 0;
    for (int32_t i = 0; width > 0 && i < count && length + width < kFillBufferSize; ++i) {
        std::memcpy(buffer + length, bytes, width);
        length += width;
    }
    buffer[length] = '\0';
    return static_cast<int32_t>(length);
}

const char* FillText() { return FillBuffer(); }

// Fills every field the overlap covers with the same end (low or high). The overlap itself, fields
// out of range and nested overlaps are skipped. Each fill is traced as its own fill_field command.
void FillOverlapFields(CDriverFile* file, int32_t overlap, int32_t low) {
    if (!file || !file->fields || overlap < 0 || overlap > file->numFields) return;
    const CDriverField& o = file->fields[overlap];
    for (int32_t g = o.startOverlap; g <= o.endOverlap; ++g) {
        if (g < 0 || g > file->numFields || g == overlap || file->fields[g].dataType == kDfOverlap) continue;
        CommandTrace("fill_field %ld %ld with %ld\n", static_cast<long>(file->fileHandle), static_cast<long>(g),
                     static_cast<long>(low));
        FieldFill(file, g, low);
    }
}

// Field 0 is filled only in a table with RECNUM. The buffer's first byte is cleared, so an earlier
// fill's text does not carry over.
void FieldFill(CDriverFile* file, int32_t k, int32_t low) {
    if (!file || !file->fields || k < 0 || k > file->numFields) return;
    if (k == 0 && !file->hasRecnum) return;
    WriteBeginLine("FieldFill");
    FillBuffer()[0] = '\0';
    const CDriverField& field = file->fields[k];
    if (IsTraceLevel(0))
        TraceLine(0, "FieldFill: ",
                  (std::string(field.fieldName ? field.fieldName : "") + (low ? " LOWVALUE" : " HIGHVALUE")).c_str());

    std::string value;
    bool store = true;
    switch (field.dataType) {
    case kDfAscii:
    case kDfText:
    case kDfBinary: value = CharacterFill(file, field, low != 0); break;
    case kDfNumeric:
        // RECNUM takes fixed bounds of eight digits instead of the server's type bounds.
        value = k == 0 ? (low ? "-99999999" : "99999999") : NumericBound(file, field, low != 0);
        break;
    case kDfDate: value = DateBoundText(ServerDateFormat(file->dbms), low != 0); break;
    case kDfDateTime:
        // A date-time spans the whole day: its low end is the first second of the lowest date and
        // its high end the last second of the highest date.
        value = DateBoundText(ServerDateFormat(file->dbms), low != 0) + (low ? " 00:00:00" : " 23:59:59");
        break;
    // The overlap stores nothing itself. Its covered fields get the fill, and a partial overlap
    // then has its value rebuilt from them.
    case kDfOverlap:
        store = false;
        FillOverlapFields(file, k, low);
        if (field.partialOverlap) RebuildOverlapValue(file, k);
        break;
    default:
        store = false;
        ReportAssert("false", "dbdkfill", low ? 366 : 247);
        break;
    }
    // The record is marked changed only when PutFieldValue answers 1.
    if (store && PutFieldValue(file, k, value.data(), static_cast<int32_t>(value.size())) == 1)
        MarkRecordChanged(file);
    WriteEndLine("FieldFill");
}

// The entry lock is held for the whole call. GetDriverTable is asked to complete a lazily opened
// file. When there is no record for the handle, FieldFill gets null and returns without doing
// anything.
extern "C" void DBDK_FieldFill(int32_t handle, int32_t field, int32_t low) {
    EntryLock entry;
    CommandTrace("fill_field %ld %ld with %ld\n", static_cast<long>(handle), static_cast<long>(field),
                 static_cast<long>(low));
    FieldFill(GetDriverTable(handle, true), field, low);
}

KVX_PGSQL_ALIAS(FieldFill);
