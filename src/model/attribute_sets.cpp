/*
 * Implements the two per-login attribute sets and the four functions that turn an attribute id
 * into a numeric or a text answer. Most getters and setters read and write a member that starts at
 * a fixed value. The date format and the three separators pass straight through to the runtime,
 * and the two character formats share one driver-wide flag. The dispatch functions call the getter
 * that matches an id and wrap its result as a number, a 0-or-1 flag, a sign-widened character or a
 * text pointer, and answer kNone for any id their switch lacks. Text answers point into the set's
 * own strings, so they stay valid only until that value is set again or the set is destroyed.
 */
#include "model/attribute_sets.h"

#include <strings.h>

#include "kvx/loader_globals.h"
#include "model/dbms.h"
#include "runtime/host_calls.h"
#include "runtime/settings.h"

namespace {

// The empty-date texts follow the runtime's date format when the set is
// made; a later change of the format leaves them as they are.
std::string QuotedEmptyDate() {
    // Format 2 gets the year-first text; every other format value gets the day-first text.
    return HostAttributeGetNumeric(DF_DATE_FORMAT) == 2 ? "'0001-01-01'" : "'01-01-0001'";
}
// Unlike the date text, the date-time default has one form whatever the date format.
constexpr const char* kQuotedEmptyDateTime = "'01-01-0001 00:00:00'";

// One flag in g_DriverSettings backs both the table and the application character format. Setting
// either one therefore changes what both report, for every login, not just this set.
const char* CharacterFormat() { return g_DriverSettings.m_AnsiFormat ? "Ansi" : "OEM"; }
// Only a case-insensitive match of "Ansi" turns the flag on. A null pointer or any other text, for
// example "ANSI " with a trailing space, selects OEM.
void SetCharacterFormat(const char* text) {
    g_DriverSettings.m_AnsiFormat = text && strcasecmp(text, "Ansi") == 0;
}

// The runtime's separators are characters: the low byte of its answer.
char RuntimeCharacter(int32_t id) { return static_cast<char>(HostAttributeGetNumeric(id)); }
// The character goes out through signed char, so a byte above 127 reaches the runtime as a
// negative number (0xB7 as -73), matching what Character reports back.
void SetRuntimeCharacter(int32_t id, char value) { HostAttributeSetNumeric(id, static_cast<signed char>(value)); }

// A null text is stored as the empty string, so every text getter returns a non-null pointer.
void Assign(std::string& target, const char* text) { target = text ? text : ""; }

// Each answer helper fills only the field its kind uses and leaves the other at its zero value.
AttributeAnswer Number(int32_t value) { return {AttributeAnswer::kNumber, value, nullptr}; }
// Any nonzero stored value answers 1: a flag set to 7 reads back as 1.
AttributeAnswer Flag(uint8_t value) { return Number(value ? 1 : 0); }
// Widened through signed char: '.' answers 46, and the byte 0xB7 answers -73.
AttributeAnswer Character(char value) { return Number(static_cast<signed char>(value)); }
// Only the pointer is kept, so the text must outlive the answer.
AttributeAnswer Text(const char* value) { return {AttributeAnswer::kText, 0, value}; }

}  // namespace

// dummyZeroDate_ starts as a copy of the date default just built, which works because the header
// declares defaultDate_ before it. Changing either one later leaves the other as it is.
CDatabaseAttributeSet::CDatabaseAttributeSet(CDBMS* owner)
    : owner_(owner), defaultDate_(QuotedEmptyDate()), defaultDateTime_(kQuotedEmptyDateTime),
      dummyZeroDate_(defaultDate_) {}

// Text getters hand out the member's c_str(), which stays valid until the same property is set
// again or the set is destroyed; setters copy the text in.
#define KVX_TEXT_PROPERTY(Class, Name, member)                      \
    const char* Class::Get##Name() { return member.c_str(); }       \
    void Class::Set##Name(const char* text) { Assign(member, text); }
// Value setters store whatever they are given with no range check. Flags are narrowed to 0 or 1
// only when a dispatch function answers.
#define KVX_VALUE_PROPERTY(Class, Type, Name, member)               \
    Type Class::Get##Name() { return member; }                      \
    void Class::Set##Name(Type value) { member = value; }

KVX_TEXT_PROPERTY(CDatabaseAttributeSet, DefaultAscii, defaultAscii_)
KVX_TEXT_PROPERTY(CDatabaseAttributeSet, DefaultBinary, defaultBinary_)
KVX_TEXT_PROPERTY(CDatabaseAttributeSet, DefaultDate, defaultDate_)
KVX_TEXT_PROPERTY(CDatabaseAttributeSet, DefaultDateTime, defaultDateTime_)
KVX_TEXT_PROPERTY(CDatabaseAttributeSet, DefaultNumeric, defaultNumeric_)
KVX_TEXT_PROPERTY(CDatabaseAttributeSet, DefaultText, defaultText_)
KVX_VALUE_PROPERTY(CDatabaseAttributeSet, uint8_t, AsciiNullable, asciiNullable_)
KVX_VALUE_PROPERTY(CDatabaseAttributeSet, uint8_t, BinaryNullable, binaryNullable_)
KVX_VALUE_PROPERTY(CDatabaseAttributeSet, uint8_t, DateNullable, dateNullable_)
KVX_VALUE_PROPERTY(CDatabaseAttributeSet, uint8_t, DateTimeNullable, dateTimeNullable_)
KVX_VALUE_PROPERTY(CDatabaseAttributeSet, uint8_t, NumericNullable, numericNullable_)
KVX_VALUE_PROPERTY(CDatabaseAttributeSet, uint8_t, TextNullable, textNullable_)
KVX_TEXT_PROPERTY(CDatabaseAttributeSet, DummyZeroDate, dummyZeroDate_)
KVX_VALUE_PROPERTY(CDatabaseAttributeSet, int32_t, FindCacheTimeout, findCacheTimeout_)
KVX_VALUE_PROPERTY(CDatabaseAttributeSet, uint8_t, IgnoreWarnings, ignoreWarnings_)
KVX_VALUE_PROPERTY(CDatabaseAttributeSet, uint8_t, TruncateBinaryZeroes, truncateBinaryZeroes_)
KVX_VALUE_PROPERTY(CDatabaseAttributeSet, uint8_t, UseDfLockError, useDfLockError_)
KVX_VALUE_PROPERTY(CDatabaseAttributeSet, int32_t, JitThreshold, jitThreshold_)
KVX_VALUE_PROPERTY(CDatabaseAttributeSet, uint8_t, IgnoreUpperCaseSupport, ignoreUpperCaseSupport_)
int32_t CDatabaseAttributeSet::GetDateFormat() { return HostAttributeGetNumeric(DF_DATE_FORMAT); }
// The set keeps no date format of its own: this writes the runtime's, so both sets and every other
// reader of DF_DATE_FORMAT see the change at once.
void CDatabaseAttributeSet::SetDateFormat(int32_t format) { HostAttributeSetNumeric(DF_DATE_FORMAT, format); }
char CDatabaseAttributeSet::GetDateSeparator() { return RuntimeCharacter(DF_DATE_SEPARATOR); }
// The separators likewise live only in the runtime and are read back through the low byte of its
// numeric value.
void CDatabaseAttributeSet::SetDateSeparator(char value) { SetRuntimeCharacter(DF_DATE_SEPARATOR, value); }
char CDatabaseAttributeSet::GetDecimalSeparator() { return RuntimeCharacter(DF_DECIMAL_SEPARATOR); }
void CDatabaseAttributeSet::SetDecimalSeparator(char value) { SetRuntimeCharacter(DF_DECIMAL_SEPARATOR, value); }
char CDatabaseAttributeSet::GetThousandsSeparator() { return RuntimeCharacter(DF_THOUSANDS_SEPARATOR); }
void CDatabaseAttributeSet::SetThousandsSeparator(char value) {
    SetRuntimeCharacter(DF_THOUSANDS_SEPARATOR, value);
}
KVX_VALUE_PROPERTY(CDatabaseAttributeSet, int32_t, MaxActiveStatements, maxActiveStatements_)
KVX_TEXT_PROPERTY(CDatabaseAttributeSet, LockState, lockState_)
KVX_TEXT_PROPERTY(CDatabaseAttributeSet, MySqlTableType, mySqlTableType_)
KVX_TEXT_PROPERTY(CDatabaseAttributeSet, DuplicateRecordState, duplicateRecordState_)
KVX_VALUE_PROPERTY(CDatabaseAttributeSet, int32_t, DuplicateRecordErrorNumber, duplicateRecordErrorNumber_)
KVX_VALUE_PROPERTY(CDatabaseAttributeSet, int32_t, DefaultMaxRows, defaultMaxRows_)
KVX_VALUE_PROPERTY(CDatabaseAttributeSet, uint8_t, IndexCreate, indexCreate_)
KVX_VALUE_PROPERTY(CDatabaseAttributeSet, uint8_t, IndexDrop, indexDrop_)
KVX_VALUE_PROPERTY(CDatabaseAttributeSet, uint8_t, IndexAscending, indexAscending_)
KVX_VALUE_PROPERTY(CDatabaseAttributeSet, uint8_t, IndexDescending, indexDescending_)
KVX_VALUE_PROPERTY(CDatabaseAttributeSet, uint8_t, ColumnCreateDefaultClause, columnCreateDefaultClause_)
KVX_VALUE_PROPERTY(CDatabaseAttributeSet, uint8_t, UseIdentityType, useIdentityType_)
int32_t CDatabaseAttributeSet::GetNumberNativeLockErrors() { return 0; }
int32_t CDatabaseAttributeSet::GetNativeLockError() { return -1; }
int32_t CDatabaseAttributeSet::GetNumberTypes() { return 0; }
int32_t CDatabaseAttributeSet::GetTypeId() { return 0; }
int32_t CDatabaseAttributeSet::GetTypeMaxSize() { return -1; }
int32_t CDatabaseAttributeSet::GetTypeCreateParams() { return 0; }
bool CDatabaseAttributeSet::GetTypeAutoIncrement() { return false; }
bool CDatabaseAttributeSet::GetTypeUnsigned() { return false; }
int32_t CDatabaseAttributeSet::GetTypeNameId() { return -1; }

// Each set builds its own defaults when it is constructed. If the runtime format changes between
// the creation of the two sets, their date texts differ.
CDriverAttributeSet::CDriverAttributeSet(CDBMS* owner)
    : owner_(owner), defaultDate_(QuotedEmptyDate()), defaultDateTime_(kQuotedEmptyDateTime),
      dummyZeroDate_(defaultDate_) {}

KVX_TEXT_PROPERTY(CDriverAttributeSet, CachePath, cachePath_)
KVX_TEXT_PROPERTY(CDriverAttributeSet, DefaultAscii, defaultAscii_)
KVX_TEXT_PROPERTY(CDriverAttributeSet, DefaultBinary, defaultBinary_)
KVX_TEXT_PROPERTY(CDriverAttributeSet, DefaultDate, defaultDate_)
KVX_TEXT_PROPERTY(CDriverAttributeSet, DefaultDateTime, defaultDateTime_)
KVX_TEXT_PROPERTY(CDriverAttributeSet, DefaultNumeric, defaultNumeric_)
KVX_TEXT_PROPERTY(CDriverAttributeSet, DefaultText, defaultText_)
KVX_VALUE_PROPERTY(CDriverAttributeSet, uint8_t, MapToRecnum, mapToRecnum_)
KVX_VALUE_PROPERTY(CDriverAttributeSet, uint8_t, AsciiNullable, asciiNullable_)
KVX_VALUE_PROPERTY(CDriverAttributeSet, uint8_t, BinaryNullable, binaryNullable_)
KVX_VALUE_PROPERTY(CDriverAttributeSet, uint8_t, DateNullable, dateNullable_)
KVX_VALUE_PROPERTY(CDriverAttributeSet, uint8_t, DateTimeNullable, dateTimeNullable_)
KVX_VALUE_PROPERTY(CDriverAttributeSet, uint8_t, NumericNullable, numericNullable_)
KVX_VALUE_PROPERTY(CDriverAttributeSet, uint8_t, TextNullable, textNullable_)
KVX_VALUE_PROPERTY(CDriverAttributeSet, uint8_t, RecordIdentityHiding, recordIdentityHiding_)
const char* CDriverAttributeSet::GetTableCharacterFormat() { return CharacterFormat(); }
void CDriverAttributeSet::SetTableCharacterFormat(const char* text) { SetCharacterFormat(text); }
KVX_VALUE_PROPERTY(CDriverAttributeSet, uint8_t, UseDummyZeroDate, useDummyZeroDate_)
int32_t CDriverAttributeSet::GetDateFormat() { return HostAttributeGetNumeric(DF_DATE_FORMAT); }
void CDriverAttributeSet::SetDateFormat(int32_t format) { HostAttributeSetNumeric(DF_DATE_FORMAT, format); }
char CDriverAttributeSet::GetDateSeparator() { return RuntimeCharacter(DF_DATE_SEPARATOR); }
void CDriverAttributeSet::SetDateSeparator(char value) { SetRuntimeCharacter(DF_DATE_SEPARATOR, value); }
char CDriverAttributeSet::GetDecimalSeparator() { return RuntimeCharacter(DF_DECIMAL_SEPARATOR); }
void CDriverAttributeSet::SetDecimalSeparator(char value) { SetRuntimeCharacter(DF_DECIMAL_SEPARATOR, value); }
char CDriverAttributeSet::GetThousandsSeparator() { return RuntimeCharacter(DF_THOUSANDS_SEPARATOR); }
void CDriverAttributeSet::SetThousandsSeparator(char value) { SetRuntimeCharacter(DF_THOUSANDS_SEPARATOR, value); }
KVX_TEXT_PROPERTY(CDriverAttributeSet, DummyZeroDate, dummyZeroDate_)
KVX_VALUE_PROPERTY(CDriverAttributeSet, uint8_t, ErrorDebugMode, errorDebugMode_)
KVX_VALUE_PROPERTY(CDriverAttributeSet, int32_t, FindCacheTimeout, findCacheTimeout_)
KVX_VALUE_PROPERTY(CDriverAttributeSet, uint8_t, IgnoreUpperCaseSupport, ignoreUpperCaseSupport_)
KVX_VALUE_PROPERTY(CDriverAttributeSet, uint8_t, IgnoreWarnings, ignoreWarnings_)
const char* CDriverAttributeSet::GetLastErrorText() { return owner_ ? owner_->m_LastErrorText : ""; }
KVX_VALUE_PROPERTY(CDriverAttributeSet, int32_t, MaxActiveStatements, maxActiveStatements_)
KVX_VALUE_PROPERTY(CDriverAttributeSet, uint8_t, ReportActiveColumnErrors, reportActiveColumnErrors_)
KVX_VALUE_PROPERTY(CDriverAttributeSet, uint8_t, ReportCacheErrors, reportCacheErrors_)
uint8_t CDriverAttributeSet::GetSilentLogin() { return g_DriverSettings.m_SuppressPopups ? 1 : 0; }
// The argument is dropped, so a Get after this Set still returns the global popup setting rather
// than the value passed in.
void CDriverAttributeSet::SetSilentLogin(uint8_t) {}
KVX_VALUE_PROPERTY(CDriverAttributeSet, uint8_t, TruncateBinaryZeroes, truncateBinaryZeroes_)
KVX_VALUE_PROPERTY(CDriverAttributeSet, uint8_t, UseCache, useCache_)
KVX_VALUE_PROPERTY(CDriverAttributeSet, uint8_t, UseCacheExpiration, useCacheExpiration_)
KVX_VALUE_PROPERTY(CDriverAttributeSet, uint8_t, UseDfLockError, useDfLockError_)
const char* CDriverAttributeSet::GetApplicationCharacterFormat() { return CharacterFormat(); }
void CDriverAttributeSet::SetApplicationCharacterFormat(const char* text) { SetCharacterFormat(text); }
KVX_VALUE_PROPERTY(CDriverAttributeSet, int32_t, JitThreshold, jitThreshold_)
int32_t CDriverAttributeSet::GetNumberConnectionIds() { return 0; }
int32_t CDriverAttributeSet::GetConnectionId() { return 0; }
int32_t CDriverAttributeSet::GetConnectionIdOptions() { return 0; }
int32_t CDriverAttributeSet::GetClientVersion() { return -1; }

#undef KVX_TEXT_PROPERTY
#undef KVX_VALUE_PROPERTY

// Every numeric id in this switch is even, from 1004 to 1066. An odd id, or an even one that is
// not listed, falls to the default and answers kNone.
AttributeAnswer DatabaseAttributeNumber(CDatabaseAttributeSet& s, int32_t id) {
    switch (id) {
        case 1004: return Number(s.GetNumberTypes());
        case 1014: return Flag(s.GetAsciiNullable());
        case 1016: return Flag(s.GetNumericNullable());
        case 1018: return Flag(s.GetDateNullable());
        case 1020: return Flag(s.GetTextNullable());
        case 1022: return Flag(s.GetBinaryNullable());
        case 1024: return Number(s.GetMaxActiveStatements());
        // Separators and the date format are fetched from the runtime at the moment of the call,
        // not from the set.
        case 1026: return Character(s.GetDecimalSeparator());
        case 1028: return Character(s.GetThousandsSeparator());
        case 1030: return Number(s.GetDateFormat());
        case 1032: return Character(s.GetDateSeparator());
        case 1034: return Flag(s.GetIgnoreUpperCaseSupport());
        case 1036: return Flag(s.GetIndexCreate());
        case 1038: return Flag(s.GetIndexDrop());
        case 1040: return Flag(s.GetIndexAscending());
        case 1042: return Flag(s.GetIndexDescending());
        case 1044: return Flag(s.GetColumnCreateDefaultClause());
        case 1046: return Number(s.GetDuplicateRecordErrorNumber());
        case 1048: return Flag(s.GetUseIdentityType());
        case 1050: return Number(s.GetNumberNativeLockErrors());
        case 1054: return Number(s.GetDefaultMaxRows());
        case 1056: return Flag(s.GetIgnoreWarnings());
        case 1058: return Flag(s.GetUseDfLockError());
        case 1060: return Number(s.GetFindCacheTimeout());
        case 1062: return Number(s.GetJitThreshold());
        case 1064: return Flag(s.GetTruncateBinaryZeroes());
        case 1066: return Flag(s.GetDateTimeNullable());
        default: return {};
    }
}

// Every text id here is odd, so a numeric id given to this function answers kNone. Each answer
// except 1085 points into one of the set's strings.
AttributeAnswer DatabaseAttributeText(CDatabaseAttributeSet& s, int32_t id) {
    switch (id) {
        case 1001: return Text(s.GetLockState());
        case 1003: return Text(s.GetMySqlTableType());
        case 1009: return Text(s.GetDefaultAscii());
        case 1011: return Text(s.GetDefaultNumeric());
        case 1013: return Text(s.GetDefaultDate());
        case 1015: return Text(s.GetDefaultText());
        case 1017: return Text(s.GetDefaultBinary());
        case 1019: return Text(s.GetDummyZeroDate());
        case 1021: return Text(s.GetDuplicateRecordState());
        case 1065: return Text(s.GetDefaultDateTime());
        // This is a string literal, so unlike the other answers the pointer stays valid after the
        // set is gone.
        case 1085: return Text("\"");  // the identifier quote
        default: return {};
    }
}

// Same pattern for the driver set: even ids from 1102 to 1156 give numbers, and any other id gives
// kNone.
AttributeAnswer DriverAttributeNumber(CDriverAttributeSet& s, int32_t id) {
    switch (id) {
        case 1102: return Flag(s.GetAsciiNullable());
        case 1104: return Flag(s.GetNumericNullable());
        case 1106: return Flag(s.GetDateNullable());
        case 1108: return Flag(s.GetTextNullable());
        case 1110: return Flag(s.GetBinaryNullable());
        case 1112: return Number(s.GetMaxActiveStatements());
        case 1114: return Character(s.GetDecimalSeparator());
        case 1116: return Character(s.GetThousandsSeparator());
        case 1118: return Number(s.GetDateFormat());
        case 1120: return Character(s.GetDateSeparator());
        case 1122: return Flag(s.GetIgnoreUpperCaseSupport());
        case 1124: return Flag(s.GetIgnoreWarnings());
        case 1126: return Flag(s.GetUseDfLockError());
        case 1128: return Number(s.GetFindCacheTimeout());
        case 1130: return Number(s.GetJitThreshold());
        case 1132: return Flag(s.GetTruncateBinaryZeroes());
        case 1134: return Flag(s.GetErrorDebugMode());
        case 1136: return Flag(s.GetUseCache());
        case 1138: return Flag(s.GetReportCacheErrors());
        case 1140: return Flag(s.GetUseCacheExpiration());
        case 1142: return Flag(s.GetUseDummyZeroDate());
        case 1144: return Flag(s.GetRecordIdentityHiding());
        case 1146: return Flag(s.GetReportActiveColumnErrors());
        // This follows the driver-wide popup setting shared by all logins, not a value held by
        // this set.
        case 1148: return Flag(s.GetSilentLogin());
        case 1150: return Flag(s.GetMapToRecnum());
        case 1154: return Number(s.GetNumberConnectionIds());
        case 1156: return Flag(s.GetDateTimeNullable());
        default: return {};
    }
}

// Odd driver ids give text. The two character-format ids read the same global flag, so they always
// give the same literal word, "Ansi" or "OEM".
AttributeAnswer DriverAttributeText(CDriverAttributeSet& s, int32_t id) {
    switch (id) {
        case 1101: return Text(s.GetDefaultAscii());
        case 1103: return Text(s.GetDefaultNumeric());
        case 1105: return Text(s.GetDefaultDate());
        case 1107: return Text(s.GetDefaultText());
        case 1109: return Text(s.GetDefaultBinary());
        case 1111: return Text(s.GetDummyZeroDate());
        case 1113: return Text(s.GetCachePath());
        case 1115: return Text(s.GetTableCharacterFormat());
        case 1117: return Text(s.GetApplicationCharacterFormat());
        // Empty text when the set has no owner; otherwise whatever text the owning login holds at
        // the moment of the call.
        case 1119: return Text(s.GetLastErrorText());
        case 1155: return Text(s.GetDefaultDateTime());
        default: return {};
    }
}
