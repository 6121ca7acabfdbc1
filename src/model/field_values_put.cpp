// Storing a value into a field: the checks of its type and the decision
// whether the field changed.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "model/driver_file.h"
#include "model/driver_file_internal.h"
#include "model/field_value_buffer.h"
#include "model/field_values.h"
#include "model/type_mapping.h"
#include "runtime/df_errors.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"
#include "model/zero_over_unheld.h"

using namespace driver_file_detail;

namespace {

constexpr size_t kWorkBufferSize = 16384;

bool IsDateType(int32_t dataType) { return dataType == kDfDate || dataType == kDfDateTime; }

bool IsTextType(int32_t dataType) { return dataType == kDfAscii || dataType == kDfText || dataType == kDfOverlap; }

// Work buffers for the new and the current value; kept per thread so that
// storing a value allocates nothing in the common case.
std::string& WorkBuffer(int which) {
    thread_local std::string buffers[2];
    std::string& buffer = buffers[which];
    if (buffer.capacity() < kWorkBufferSize) buffer.reserve(kWorkBufferSize);
    return buffer;
}

std::string_view WithoutTrailingBlanks(std::string_view text) {
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\0')) --end;
    return text.substr(0, end);
}

// The longest length up to room that does not end inside a UTF-8 character.
size_t WholeCharacters(const char* text, size_t length, size_t room) {
    if (length <= room) return length;
    size_t end = room;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

bool IsIntegerType(int32_t oid) {
    return oid == static_cast<int32_t>(kPgInt2) || oid == static_cast<int32_t>(kPgInt4) ||
           oid == static_cast<int32_t>(kPgInt8);
}

bool IsFloatType(int32_t oid) {
    return oid == static_cast<int32_t>(kPgFloat4) || oid == static_cast<int32_t>(kPgFloat8);
}

// Digits before the decimal point, leading zeros not counted.
int32_t IntegerDigits(const std::string& text) {
    size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    while (i < text.size() && text[i] == '0') ++i;
    size_t point = text.find('.', i);
    return static_cast<int32_t>((point == std::string::npos ? text.size() : point) - i);
}

// Brings a number to the field's scale; a current value in the form "5.00"
// makes "5" read "5.00" too.
void PrepareNumber(const CDriverField& field, const std::string& current, std::string& text) {
    int32_t scale = field.dfScale;
    size_t currentPoint = current.find('.');
    if (text.find('.') == std::string::npos && currentPoint != std::string::npos) {
        if (scale < 1) {
            text += '.';
        } else {
            std::string zeros = "." + std::string(static_cast<size_t>(scale), '0');
            if (current.compare(currentPoint, std::string::npos, zeros) == 0) {
                if (currentPoint == 0 && text == "0")
                    text = current;
                else
                    text += zeros;
            }
        }
    }
    size_t point = text.find('.');
    if (point == std::string::npos) return;
    if (scale < 1)
        text.resize(point);
    else if (text.size() > point + 1 + static_cast<size_t>(scale))
        text.resize(point + 1 + static_cast<size_t>(scale));
}

// Digits (a leading minus at most) too few to leave the integer type's
// range, however they read: the common case, decided without parsing.
bool ShortInteger(const std::string& text, int32_t oid) {
    const size_t most = oid == static_cast<int32_t>(kPgInt2) ? 4 : oid == static_cast<int32_t>(kPgInt4) ? 9 : 18;
    size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    if (i == text.size() || text.size() - i > most) return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Whether the number fits the field: its integer digits within the field's
// length less its decimals, or, beyond that, within the column type's
// bounds. Integer columns take exactly what their type takes.
bool NumberFits(const CDriverField& field, const std::string& text) {
    int32_t oid = field.nativeDataType;
    int32_t length = static_cast<int32_t>(text.size());
    if (IsIntegerType(oid)) {
        if (ShortInteger(text, oid)) return true;
        return DecimalFitsColumnType(text.c_str(), length, oid);
    }
    int32_t scale = field.dfScale > 0 ? field.dfScale : 0;
    if (IntegerDigits(text) <= field.fieldLength - scale) return true;
    return IsFloatType(oid) && DecimalFitsColumnType(text.c_str(), length, oid);
}

int32_t RefuseNumber(const CDriverFile* file, const CDriverField& field, const std::string& text) {
    ReportNumberNotHeld(file, field, text, "does not fit the field");
    return 0;
}

bool SameNumber(const std::string& a, const std::string& b) {
    if (a == b) return true;  // equal texts are equal numbers, read or not
    if (a.empty() || b.empty()) return false;
    std::string formA, formB;
    if (CanonicalDecimal(a.c_str(), static_cast<int32_t>(a.size()), &formA) &&
        CanonicalDecimal(b.c_str(), static_cast<int32_t>(b.size()), &formB))
        return formA == formB;
    return a == b;
}

// A date without time matches a date-time value of the same day.
bool SameDate(std::string_view text, std::string_view current) {
    if (text == current) return true;
    return !text.empty() && text.size() < current.size() && current[text.size()] == ' ' &&
           current.compare(0, text.size(), text) == 0;
}

[[gnu::always_inline]] inline int32_t Store(CDriverField& field, const char* bytes, size_t length) {
    if (!MakeRoomForNumber(field, length)) return 0;
    size_t room = field.bufferLength > 0 ? static_cast<size_t>(field.bufferLength) : 0;
    if (IsTextType(field.dataType)) length = WholeCharacters(bytes, length, room);
    if (length > room) length = room;
    if (!field.value && !EnsureValueCapacity(field, field.bufferLength)) return 0;
    std::memmove(field.value, bytes, length);
    field.value[length] = '\0';
    field.valueLength = static_cast<int32_t>(length);
    if (field.dataType == kDfNumeric && length == 2 && std::memcmp(field.value, "0.", 2) == 0) {
        field.value[1] = '\0';
        field.valueLength = 1;
    }
    field.valueState = kValueSet;
    // A computed field is marked too, for the save to refuse it, but the
    // record is no changed one for it.
    field.changed = 1;
    MarkZeroOverUnheld(field, false);
    const int32_t result = field.isComputed ? 0 : 1;
    if (result == 1 || field.dataType == kDfNumeric) field.notNull = 1;
    return result;
}

}  // namespace

void ReportNumberNotHeld(const CDriverFile* file, const CDriverField& field, const std::string& value,
                         const char* why) {
    const std::string name = field.fieldName ? field.fieldName : "";
    if (IsTraceLevel(0)) TraceLine(0, "NumberTooLargeError: ", (name + " = " + value).c_str());
    const std::string text = std::string(file ? file->tableName : "") + "." + name + ": " + value + " " + why;
    HostReportError(kHostErrorNumberTooLarge, text.c_str());
}

void ClearFieldValue(CDriverField& field) {
    if (field.value) field.value[0] = '\0';
    field.valueState = kValueEmpty;
    field.valueLength = 0;
    field.notNull = 0;
    FreeLobBuffer(field.lobBuffer);
    field.lobBuffer = nullptr;
}

bool MakeRoomForNumber(CDriverField& field, size_t length) {
    if (field.dataType != kDfNumeric || length <= static_cast<size_t>(std::max(field.bufferLength, 0))) return true;
    if (length > static_cast<size_t>(INT32_MAX - 2)) return false;
    if (!EnsureValueCapacity(field, static_cast<int32_t>(length))) return false;
    field.bufferLength = static_cast<int32_t>(length);
    return true;
}

namespace {

// The end of every non-empty put: an unchanged value is only marked set;
// an empty value in an empty field changes nothing (but a number put into
// a found or changed record is written, a NULL column becoming 0); any
// other is stored. Texts are compared without their trailing blanks.
[[gnu::always_inline]] inline int32_t StoreNewValue(CDriverFile* file, CDriverField& field, bool unchanged,
                                                    std::string_view newText, std::string_view current,
                                                    const char* text, size_t passedLength) {
    if (unchanged) {
        field.valueState = kValueSet;
        field.notNull = 1;
        return 0;
    }
    const bool numeric = field.dataType == kDfNumeric;
    // A text of two characters or more is never an empty text value.
    const bool mayBeEmpty = newText.size() <= 1 || !(field.dataType == kDfAscii || field.dataType == kDfText);
    if (current.empty() && mayBeEmpty &&
        IsEmptyFieldValue(file->dbms, &field, newText.empty() ? "" : newText.data(),
                          static_cast<int32_t>(newText.size()))) {
        if (!(numeric && (file->recordState != kNoRecord || file->bufferChanged))) {
            if (field.value) field.value[0] = '\0';
            field.valueLength = 0;
            field.notNull = 1;
            return 0;
        }
        if (IsTraceLevel(1)) TraceLine(1, "FieldBufferHasChangedHere -->> ", field.fieldName ? field.fieldName : "");
    }

    // Text, binary and overlap values are stored as passed.
    if (field.dataType == kDfAscii || numeric || IsDateType(field.dataType))
        return Store(field, newText.data(), newText.size());
    return Store(field, text, passedLength);
}

// The field's current value as it stands.
std::string_view CurrentValue(const CDriverField& field) {
    if (!field.value || field.valueLength <= 0) return std::string_view();
    return std::string_view(field.value, static_cast<size_t>(field.valueLength));
}

// A number is copied, to be brought to the field's form, and refused when
// it does not fit; out of line, so that the text puts stay short.
[[gnu::noinline]] int32_t PutNumberValue(CDriverFile* file, CDriverField& field, const char* text,
                                         size_t passedLength) {
    const std::string_view newText = WithoutTrailingBlanks(std::string_view(text, passedLength));
    const std::string_view current = WithoutTrailingBlanks(CurrentValue(field));
    std::string& newNumber = WorkBuffer(0);
    newNumber.assign(newText);
    std::string& currentNumber = WorkBuffer(1);
    currentNumber.assign(current);
    PrepareNumber(field, currentNumber, newNumber);
    if (!NumberFits(field, newNumber)) return RefuseNumber(file, field, newNumber);
    const bool unchanged = SameNumber(newNumber, currentNumber);
    return StoreNewValue(file, field, unchanged, newNumber, currentNumber, text, passedLength);
}

}  // namespace

int32_t PutFieldValue(CDriverFile* file, int32_t fieldNum, const char* text, int32_t length) {
    if (!file || !file->fields || fieldNum < 0 || fieldNum > file->numFields) return 0;
    CDriverField& field = file->fields[fieldNum];
    bool numeric = field.dataType == kDfNumeric;

    // The callers cut a text to the field, but the buffer is checked here. A
    // number is never cut: it fits the field and its column whole, or it is
    // refused.
    size_t room = field.bufferLength > 0 ? static_cast<size_t>(field.bufferLength) : 0;
    size_t passedLength = text && length > 0 ? static_cast<size_t>(length) : 0;
    if (passedLength > room && !numeric)
        passedLength = IsTextType(field.dataType) ? WholeCharacters(text, passedLength, room) : room;

    if (passedLength == 0) {
        int32_t result = 0;
        if (field.valueLength > 0) {
            ClearFieldValue(field);
            field.changed = 1;
            MarkZeroOverUnheld(field, false);
            result = 1;
        }
        if (numeric) field.notNull = 1;
        return result;
    }
    if (numeric) return PutNumberValue(file, field, text, passedLength);

    // Texts are compared in place.
    const bool binary = field.dataType == kDfBinary;
    std::string_view newText(text, passedLength);
    if (!binary) newText = WithoutTrailingBlanks(newText);
    std::string_view current = CurrentValue(field);
    if (!binary) current = WithoutTrailingBlanks(current);

    if (fieldNum == 0 && file->hasRecnum) {
        // A record number cut to its digits would name another record.
        size_t keep = static_cast<size_t>(field.dfPrecision > 0 ? field.dfPrecision : 0);
        if (!newText.empty() && newText[0] == '-') ++keep;
        if (newText.size() > keep) return RefuseNumber(file, field, std::string(newText));
    }

    // An all-blank overlap keeps its blanks: they are its value.
    if (field.partialOverlap && newText.empty()) newText = std::string_view(text, passedLength);
    const bool unchanged = IsDateType(field.dataType) ? SameDate(newText, current) : newText == current;
    return StoreNewValue(file, field, unchanged, newText, current, text, passedLength);
}
