// Code pages through ICU converters: the OEM and ANSI code-page settings,
// the byte tables of the two pages' system conversion, and UTF-16 text in a
// multibyte code page.
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/registry.h"
#include "runtime/charset.h"
#include "runtime/charset_tables.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

namespace {

// 0 until the setting has been read. Reading twice in a race does no harm,
// and no lock is held while the registry is read or a warning traced.
std::atomic<uint32_t> g_OemCodePage{0};
std::atomic<uint32_t> g_AnsiCodePage{0};

// The deleter for ConverterPtr, so that every converter opened here is closed on every return
// path.
struct ConverterCloser {
    void operator()(UConverter* converter) const {
        if (converter) ucnv_close(converter);
    }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// Null when ICU has no name for the page or cannot open it; callers treat null as an unusable
// page.
ConverterPtr OpenConverter(uint32_t codePage) {
    std::string name = CodePageConverterName(codePage);
    if (name.empty()) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(name.c_str(), &status);
    if (U_FAILURE(status)) return nullptr;
    return ConverterPtr(converter);
}

// The environment, else the driver's registry key; the key is only read
// (the trace header asks for the ANSI page before the settings are read).
bool ReadCodePageText(const char* name, std::string* value) {
    // An environment variable that is set, even to an empty value, wins over the registry; an
    // empty value then falls back to the default in ReadCodePageSetting.
    if (const char* env = std::getenv(name)) {
        *value = env;
        return true;
    }
    RegistryKey key;
    return RegistryKey::Open(RegHive::CurrentUser, DriverRegistryKey(), &key) == RegStatus::Ok &&
           ReadRegistryText(key, name, value) == RegStatus::Ok;
}

uint32_t ReadCodePageSetting(const char* name, uint32_t fallback) {
    std::string value;
    if (!ReadCodePageText(name, &value) || value.empty()) return fallback;
    char* end = nullptr;
    // The whole text must be a decimal number from 2 to 65535 that ICU can open. "850" passes,
    // while "850x", "0" and "1" do not; 0 and 1 are the setting numbers themselves.
    unsigned long number = std::strtoul(value.c_str(), &end, 10);
    if (end != value.c_str() && *end == '\0' && number > 1 && number < 65536 &&
        CodePageConverterName(static_cast<uint32_t>(number)) != "")
        return static_cast<uint32_t>(number);
    TraceLine(0, "WARNING: ",
              (std::string(name) + " names no usable code page; code page " + std::to_string(fallback) +
               " is used")
                  .c_str());
    return fallback;
}

// 0 marks the cache as unread. A resolved page is never 0, because the fallbacks are 437 and 1252
// and read values are above 1, so each page is read once, or twice if two threads race on the
// first call.
uint32_t CachedCodePage(std::atomic<uint32_t>& cached, const char* name, uint32_t fallback) {
    uint32_t page = cached.load(std::memory_order_acquire);
    if (page == 0) {
        page = ReadCodePageSetting(name, fallback);
        cached.store(page, std::memory_order_release);
    }
    return page;
}

// The character one byte of a single-byte page stands for. ASCII stays
// itself (IBM's tables move a few control codes, the system's do not); a
// byte the page leaves undefined stands for the C1 control of that number.
UChar32 DecodeByte(UConverter* converter, uint8_t byte) {
    // A null converter, meaning an unusable page, also passes every byte through unchanged.
    if (byte < 0x80 || !converter) return byte;
    UErrorCode status = U_ZERO_ERROR;
    // The same converter is reused for all 256 bytes, so state left by the previous byte is
    // cleared first.
    ucnv_reset(converter);
    // STOP turns an undefined byte into an error instead of a substitute character, so the failure
    // branch below keeps the byte's own number.
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    UChar units[4];
    char source = static_cast<char>(byte);
    int32_t length = ucnv_toUChars(converter, units, 4, &source, 1, &status);
    if (U_FAILURE(status) || length <= 0) return byte;
    UChar32 character;
    int32_t at = 0;
    // One byte may decode to a surrogate pair; U16_NEXT joins it into a single code point.
    U16_NEXT(units, at, length, character);
    return character;
}

// True only when the character converts to exactly one byte with no substitution; unmapped
// characters and multi-byte results give false.
bool EncodeExactly(UConverter* converter, UChar32 character, uint8_t* out) {
    UChar units[2];
    int32_t length = 0;
    UBool failed = false;
    // Builds the UTF-16 form of the code point; failed is set for values outside Unicode.
    U16_APPEND(units, length, 2, character, failed);
    if (failed) return false;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_reset(converter);
    ucnv_setFromUCallBack(converter, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    char bytes[8];
    int32_t written = ucnv_fromUChars(converter, bytes, sizeof bytes, units, length, &status);
    // written != 1 rejects characters that the page can only write with more than one byte.
    if (U_FAILURE(status) || written != 1) return false;
    *out = static_cast<uint8_t>(bytes[0]);
    return true;
}

// A character of the target page for a character: itself, else (like the
// system's best fit) its base letter without accents, else "?".
uint8_t EncodeBestFit(UConverter* converter, UChar32 character) {
    // ASCII is written as itself even when the converter is missing.
    if (character < 0x80) return static_cast<uint8_t>(character);
    uint8_t byte = '?';
    if (!converter) return byte;
    if (EncodeExactly(converter, character, &byte)) return byte;
    UErrorCode status = U_ZERO_ERROR;
    // NFD splits a precomposed letter into its base and combining marks. For example, é (U+00E9)
    // becomes e and U+0301, and e is returned when the page lacks é.
    const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
    UChar decomposed[32];
    // -1 with a failed status skips the base-letter step, so the result is "?".
    int32_t length = U_SUCCESS(status) ? unorm2_getDecomposition(nfd, character, decomposed, 32, &status) : -1;
    if (U_SUCCESS(status) && length > 0) {
        UChar32 base;
        int32_t at = 0;
        U16_NEXT(decomposed, at, length, base);
        if (base < 0x80) return static_cast<uint8_t>(base);
        if (EncodeExactly(converter, base, &byte)) return byte;
    }
    return '?';
}

}  // namespace

// Tries the windows-, cp- and ibm- spellings in that order and returns the first one ICU can open.
// For 1252 that is the first of windows-1252, cp1252 and ibm-1252 that opens.
std::string CodePageConverterName(uint32_t codePage) {
    if (codePage == kCodePageUtf8) return "UTF-8";
    const std::string number = std::to_string(codePage);
    for (const std::string& candidate : {"windows-" + number, "cp" + number, "ibm-" + number}) {
        UErrorCode status = U_ZERO_ERROR;
        UConverter* converter = ucnv_open(candidate.c_str(), &status);
        if (U_FAILURE(status)) continue;
        ucnv_close(converter);
        return candidate;
    }
    return std::string();
}

uint32_t OemCodePage() {
    return CachedCodePage(g_OemCodePage, "KVX_OEM_CODEPAGE", kDefaultOemCodePage);
}

uint32_t AnsiCodePage() {
    return CachedCodePage(g_AnsiCodePage, "KVX_ANSI_CODEPAGE", kDefaultAnsiCodePage);
}

// Entry c is built by decoding byte c in the source page to a character and then best-fit encoding
// that character in the target page. A page with no converter decodes bytes as their own numbers
// and encodes every non-ASCII character as "?".
void BuildCodePageTables(uint32_t oemPage, uint32_t ansiPage, CodePageTables* tables) {
    ConverterPtr oem = OpenConverter(oemPage);
    ConverterPtr ansi = OpenConverter(ansiPage);
    // Lets EncodeExactly use ICU's one-way fallback mappings as well as its round-trip ones.
    if (oem) ucnv_setFallback(oem.get(), true);
    if (ansi) ucnv_setFallback(ansi.get(), true);
    for (int code = 0; code < 256; ++code) {
        auto byte = static_cast<uint8_t>(code);
        // OEM byte to Unicode to ANSI byte: with pages 437 and 1252, 0x82 (é in 437) becomes 0xE9
        // (é in 1252).
        tables->oemToAnsi[code] = EncodeBestFit(ansi.get(), DecodeByte(oem.get(), byte));
        tables->ansiToOem[code] = EncodeBestFit(oem.get(), DecodeByte(ansi.get(), byte));
    }
}

// Function-local statics, built on first use and shared by all threads; call_once makes concurrent
// first callers wait for one build.
const CodePageTables& SystemCodePageTables() {
    static CodePageTables tables;
    static std::once_flag built;
    // Later calls pass the same cached pages, so it does not matter which call runs the build.
    uint32_t oemPage = OemCodePage();  // read outside the once-flag (may trace)
    uint32_t ansiPage = AnsiCodePage();
    std::call_once(built, [&] { BuildCodePageTables(oemPage, ansiPage, &tables); });
    return tables;
}

std::string WideToMultiByte(const char16_t* text, int32_t length, uint32_t codePage) {
    if (!text) return std::string();
    // A negative length is measured up to the zero terminator.
    if (length < 0) length = u_strlen(reinterpret_cast<const UChar*>(text));
    if (length == 0) return std::string();
    const UChar* source = reinterpret_cast<const UChar*>(text);

    UErrorCode status = U_ZERO_ERROR;
    if (codePage == kCodePageUtf8) {
        int32_t needed = 0;
        // A sizing pass with no buffer returns the byte count; the overflow status it reports is
        // expected and is not treated as failure.
        u_strToUTF8WithSub(nullptr, 0, &needed, source, length, 0xFFFD, nullptr, &status);
        if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string();
        std::string result(static_cast<size_t>(needed), '\0');
        status = U_ZERO_ERROR;
        // The string holds exactly needed bytes, so ICU reports only a not-terminated warning,
        // which U_FAILURE does not count as failure.
        u_strToUTF8WithSub(result.data(), needed, nullptr, source, length, 0xFFFD, nullptr, &status);
        return U_FAILURE(status) ? std::string() : result;
    }

    // 0 and 1 are setting numbers, not code pages, so they are replaced by the configured pages
    // before a converter is opened.
    if (codePage == kCodePageAnsi) codePage = AnsiCodePage();
    if (codePage == kCodePageOem) codePage = OemCodePage();
    ConverterPtr converter = OpenConverter(codePage);
    if (!converter) return std::string();
    ucnv_setFallback(converter.get(), true);
    // Characters the page lacks are written as "?"; the status is reset next, so a failure to set
    // the substitute is not reported.
    ucnv_setSubstChars(converter.get(), "?", 1, &status);
    status = U_ZERO_ERROR;
    int32_t needed = ucnv_fromUChars(converter.get(), nullptr, 0, source, length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string();
    std::string result(static_cast<size_t>(needed), '\0');
    status = U_ZERO_ERROR;
    // Clears the converter state left by the sizing pass before the real conversion.
    ucnv_reset(converter.get());
    ucnv_fromUChars(converter.get(), result.data(), needed, source, length, &status);
    // Filling the string exactly leaves no room for a terminator, which ICU reports as a warning;
    // the std::string supplies its own terminator.
    return U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING ? std::string() : result;
}

// Goes through UTF-16 and then WideToMultiByte, so malformed UTF-8 becomes U+FFFD and then
// whatever the target page makes of it.
std::string Utf8ToMultiByte(const char* text, size_t length, uint32_t codePage) {
    if (!text || length == 0) return std::string();
    UErrorCode status = U_ZERO_ERROR;
    ConverterPtr utf8(ucnv_open("UTF-8", &status));
    if (U_FAILURE(status) || !utf8) return std::string();
    const int32_t size = static_cast<int32_t>(length);
    int32_t needed = ucnv_toUChars(utf8.get(), nullptr, 0, text, size, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string();
    // One extra unit gives ICU room for a terminator, which is not passed on, because needed is
    // the length handed to WideToMultiByte.
    std::u16string wide(static_cast<size_t>(needed) + 1, u'\0');
    status = U_ZERO_ERROR;
    ucnv_reset(utf8.get());
    ucnv_toUChars(utf8.get(), reinterpret_cast<UChar*>(wide.data()), needed + 1, text, size, &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::string();
    return WideToMultiByte(wide.data(), needed, codePage);
}
