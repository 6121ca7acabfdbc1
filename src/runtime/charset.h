// Character-set conversion: Unicode case mapping of UTF-8 names (ICU),
// UTF-16 to a multibyte code page, and the DataFlex OEM/ANSI translation of
// single-byte text through two 256-entry tables.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// ---- Case mapping (ICU's case map for the default locale) ----

// The upper- or lower-case form of length bytes of UTF-8 text. Full Unicode
// mapping: the result may be longer than the text ("ß" becomes "SS").
std::string Utf8ToUpper(const char* text, size_t length);
std::string Utf8ToLower(const char* text, size_t length);

// Map a zero-terminated text held in a buffer of capacity bytes and copy the
// result back with its terminating zero. A result that does not fit is cut
// at the last whole character within capacity - 1 bytes; the answer is then
// false. The first argument is not used (callers pass 0 or -1).
bool Utf8ToUpperInPlace(int32_t ignored, char* text, size_t capacity);
bool Utf8ToLowerInPlace(int32_t ignored, char* text, size_t capacity);

// ---- Code pages ----

constexpr uint32_t kCodePageAnsi = 0;  // the ANSI code page setting
constexpr uint32_t kCodePageOem = 1;   // the OEM code page setting
constexpr uint32_t kCodePageUtf8 = 65001;
constexpr uint32_t kDefaultOemCodePage = 437;
constexpr uint32_t kDefaultAnsiCodePage = 1252;

// The OEM and ANSI code pages: $KVX_OEM_CODEPAGE and $KVX_ANSI_CODEPAGE (else
// the values of those names in the driver's registry key), 437 and 1252 when
// not set or not usable. Read once per process.
uint32_t OemCodePage();
uint32_t AnsiCodePage();
// The ICU converter name a Windows code page number stands for ("" when ICU
// has none).
std::string CodePageConverterName(uint32_t codePage);

// length UTF-16 code units (-1: up to the terminating zero) in a code page:
// 65001 UTF-8 (an unpaired surrogate becomes U+FFFD), kCodePageAnsi and
// kCodePageOem the configured pages, any other number that page. Characters
// the page lacks become "?". An unknown code page gives an empty text.
std::string WideToMultiByte(const char16_t* text, int32_t length, uint32_t codePage);
// UTF-8 text in a code page, as WideToMultiByte converts (malformed bytes
// become U+FFFD first, then "?").
std::string Utf8ToMultiByte(const char* text, size_t length, uint32_t codePage);

// ---- OEM/ANSI translation ----

// Tables: entry c is the code that byte c becomes. Only OemToAnsiFile and
// SetOemTablePair change them.
extern uint8_t OemToAnsiTable[256];
extern uint8_t AnsiToOemTable[256];

constexpr int32_t kOemTablesUnset = -1;   // not built yet
constexpr int32_t kOemTablesSystem = 0;   // convert as the code pages convert
constexpr int32_t kOemTablesInUse = 1;    // convert through the tables
int32_t OemTablesState();

// The name of the exception file: the codes it lists are never translated.
constexpr const char* kOemExceptionFile = "orvane.oem";

// Builds the tables from the code pages and the exception file found along
// the runtime's open path, the current folder and PATH. 0, or 0xFFFF when
// the file was found but could not be opened (the state is then left as it
// was). Without the file the tables are used only when force is set.
uint16_t OemToAnsiFile(bool force);

// n bytes from source into destination (which may be the same buffer and
// holds n + 1 bytes), then a terminating zero at destination[n].
void AnsiToOEM(const char* source, char* destination, int32_t n);
void OEMToAnsi(const char* source, char* destination, int32_t n);

// One entry pair, for the driver command that reads or sets it: the tables
// are built (forced) first. Codes outside 0..255 are refused (false).
bool GetOemTablePair(int32_t code, uint8_t* oemToAnsi, uint8_t* ansiToOem);
bool SetOemTablePair(int32_t code, uint8_t oemToAnsi, uint8_t ansiToOem);
