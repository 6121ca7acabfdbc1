// A put into an overlap field: its bytes, as the DataFlex record holds them,
// spread over the fields it covers (text as text, numbers and dates from
// their packed BCD form).
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "dbdk/field_read.h"
#include "dbdk/field_write.h"
#include "dbdk/field_write_internal.h"
#include "kvx/loader_globals.h"
#include "model/bcd.h"
#include "model/driver_file.h"
#include "model/field_value_buffer.h"
#include "model/field_values.h"
#include "model/table_definition.h"
#include "model/dbms.h"
#include "runtime/charset.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"

namespace field_write_detail {

namespace {

// Room for the decimal text BCDToDecimalText writes for one numeric or date field; its size is
// passed as the limit.
constexpr size_t kDecimalTextSize = 128;

// A field the overlap spreads into: an index from 0 through numFields that is neither the overlap
// itself nor another overlap.
bool Covered(const CDriverFile* file, int32_t g, int32_t overlap) {
    return g >= 0 && g <= file->numFields && g != overlap && file->fields[g].dataType != kDfOverlap;
}

// Bytes the covered field takes in the record.
int32_t RecordBytes(const CDriverField& field) {
    // Each covered field takes this many of the overlap's bytes; types answering 0 take none.
    switch (field.dataType) {
    case kDfAscii:
    case kDfDateTime: return field.fieldLength;
    case kDfNumeric: return BcdByteCount(field.dfPrecision);
    case kDfDate: return BcdByteCount(kDateBcdPrecision);
    default: return 0;
    }
}

// A text field's part: its value with the overlap's bytes written in.
std::string MergedText(const CDriverFile* file, const CDriverField& field, const std::string& bytes, int32_t skip) {
    // Starts from bufferLength spaces holding the field's current value, then writes the bytes in
    // from skip. For example, value "ABCDEF", skip 2 and bytes "xy" give "ABxyEF".
    std::string merged(static_cast<size_t>(std::max(field.bufferLength, 0)), ' ');
    if (field.value && field.valueLength > 0)
        merged.replace(0, std::min(merged.size(), static_cast<size_t>(field.valueLength)), field.value,
                       std::min(merged.size(), static_cast<size_t>(field.valueLength)));
    if (static_cast<size_t>(skip) < merged.size())
        merged.replace(static_cast<size_t>(skip), std::min(bytes.size(), merged.size() - static_cast<size_t>(skip)),
                       bytes, 0, std::min(bytes.size(), merged.size() - static_cast<size_t>(skip)));
    if (field.fieldLength >= 0 && merged.size() > static_cast<size_t>(field.fieldLength)) {
        size_t cut = static_cast<size_t>(field.fieldLength);
        while (cut > 0 && (static_cast<unsigned char>(merged[cut]) & 0xC0) == 0x80) --cut;
        merged.resize(cut);
    }
    // Trailing spaces are dropped, so padding from the buffer or from the overlap's bytes is not
    // stored.
    const size_t end = merged.find_last_not_of(' ');
    merged.resize(end == std::string::npos ? 0 : end + 1);
    if (field.dataType == kDfAscii && !merged.empty() && TranslatesFieldText(file))
        OEMToAnsi(merged.data(), merged.data(), static_cast<int32_t>(merged.size()));
    return merged;
}

// The decimal digits of a numeric or date field after the overlap's bytes
// were written over its record bytes from position skip on: the bytes the
// overlap does not cover keep the field's current value.
std::string MergedDigits(const CDriverFile* file, const CDriverField& field, const std::string& bytes, int32_t skip) {
    // The field's packed record bytes are padded with zeros to its full BCD size before the
    // overlap's bytes replace those from skip on.
    std::string record = PackedFieldBytes(file, field);
    record.resize(static_cast<size_t>(RecordBytes(field)), '\0');
    if (static_cast<size_t>(skip) < record.size())
        record.replace(static_cast<size_t>(skip), std::min(bytes.size(), record.size() - static_cast<size_t>(skip)),
                       bytes, 0, std::min(bytes.size(), record.size() - static_cast<size_t>(skip)));
    char digits[kDecimalTextSize] = {};
    const int32_t n = BCDToDecimalText(reinterpret_cast<const uint8_t*>(record.data()), digits, &field,
                                       static_cast<int32_t>(record.size()), 1, sizeof digits);
    // A conversion that yields no characters stores zero.
    return n > 0 ? std::string(digits, static_cast<size_t>(n)) : "0";
}

std::string HostDecimal(std::string digits) {
    // HostTextNumber reads the runtime's form, so a comma-decimal runtime needs ',' in place of
    // '.'.
    if (HostAttributeGetNumeric(DF_DECIMAL_SEPARATOR) == ',') std::replace(digits.begin(), digits.end(), '.', ',');
    return digits;
}

void TraceCoveredField(const CDriverField& field) {
    if (!IsTraceLevel(0)) return;
    const std::string line = std::string(field.fieldName ? field.fieldName : "") + "=" +
                             (field.value ? std::string(field.value, static_cast<size_t>(std::max(field.valueLength, 0)))
                                          : std::string());
    TraceLine(0, "     Field Overlap : ", line.c_str());
}

uint16_t Spread(CDriverFile* file, int32_t k, const char* text, int32_t length) {
    const CDriverField& overlap = file->fields[k];
    if (IsTraceLevel(0)) {
        const char* table = file->dbms && file->tableDefinition
                                ? file->dbms->GetQualifiedTableName(file->tableDefinition)
                                : file->tableName;
        TraceLine(0, "Move to Overlap : ",
                  (std::string(table ? table : "") + "." + (overlap.fieldName ? overlap.fieldName : "")).c_str());
    }
    bool changed = false, numberStored = false;
    // A partial overlap also keeps its own value, besides spreading it.
    if (overlap.partialOverlap) changed = PutFieldValue(file, k, text, length) == 1;

    std::string bytes(text, static_cast<size_t>(std::max(length, 0)));
    // The text is padded with spaces, or cut, to the overlap's length, so a short text blanks the
    // rest of the covered bytes.
    bytes.resize(static_cast<size_t>(std::max(overlap.fieldLength, 0)), ' ');
    const int32_t first = overlap.startOverlap, last = overlap.endOverlap;
    size_t pos = 0;
    for (int32_t g = first; g <= last; ++g) {
        if (!Covered(file, g, k)) continue;
        // Lost connection ends the spread at once; fields already put keep their new values.
        if (MakeFieldCurrent(file, g, FieldUse::Write) == kHostErrorConnectionLost) return kHostErrorConnectionLost;
        CDriverField& field = file->fields[g];
        // Text and binary fields take none of the overlap's bytes, so pos does not move for them.
        if (field.dataType == kDfText || field.dataType == kDfBinary) continue;
        // startOffSet counts from 1 within the first covered field; only that field starts at an
        // offset.
        const int32_t skip = g == first && overlap.startOffSet > 1 ? overlap.startOffSet - 1 : 0;
        int32_t count = RecordBytes(field) - skip;
        // In the last field endOffSet marks where the overlap ends. For example, with startOffSet
        // 3 and endOffSet 6 in the same field, skip is 2 and count 4, the field's bytes 3 to 6.
        if (g == last && overlap.endOffSet >= 1 && overlap.endOffSet - skip != 0) count = overlap.endOffSet - skip;
        count = std::max(count, 0);
        // Once the overlap's bytes are used up the part is empty, and the merge keeps the field's
        // current value.
        const std::string part = pos < bytes.size() ? bytes.substr(pos, static_cast<size_t>(count)) : std::string();
        pos += static_cast<size_t>(count);

        switch (field.dataType) {
        case kDfAscii:
        case kDfDateTime: {
            const std::string merged = MergedText(file, field, part, skip);
            changed |= PutFieldValue(file, g, merged.data(), static_cast<int32_t>(merged.size())) == 1;
            break;
        }
        case kDfNumeric:
        case kDfDate: {
            const std::string digits = MergedDigits(file, field, part, skip);
            const HostNumber number = HostTextNumber(HostDecimal(digits).c_str());
            // A refused number answers 0 here, so it counts as unchanged rather than failing the
            // spread.
            const uint16_t result = PutFieldNumber(file, g, &number);
            if (result == kHostErrorConnectionLost) return kHostErrorConnectionLost;
            changed |= result == 1;
            numberStored = true;
            break;
        }
        default: break;
        }
        TraceCoveredField(field);
    }
    // The overlap's value is rebuilt only when a number or date was put and some put changed a
    // field.
    if (numberStored && changed) RebuildOverlapValue(file, k);
    return changed ? 1 : 0;
}

}  // namespace

uint16_t PutOverlapText(CDriverFile* file, int32_t k, const char* text, int32_t length) {
    // Out of memory in the string work is kept as the driver state's last error, and the put
    // answers kDriverFailed.
    try {
        return Spread(file, k, text, length);
    } catch (const std::bad_alloc&) {
        if (DriverState* state = GetDriverState()) state->lastErrorCode = kHostErrorOutOfMemory;
        return kDriverFailed;
    }
}

}  // namespace field_write_detail
