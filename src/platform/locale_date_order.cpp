/*
 * Tells the user's short-date order as one digit: a valid KVX_DATE_ORDER wins, else the LC_TIME
 * locale named by LC_ALL, LC_TIME or LANG is loaded and its D_FMT format is scanned for the order
 * of day, month and year. The answer is cached behind a mutex, keyed on the locale name and
 * LOCPATH, so locale files are read again only when either changes.
 */
#include "platform/locale_date_order.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// A variable set to "" counts as unset, so an empty LC_ALL lets LC_TIME decide.
const char* NonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// The LC_TIME locale name the environment gives, by POSIX precedence.
std::string TimeLocaleName() {
    for (const char* name : {"LC_ALL", "LC_TIME", "LANG"})
        if (const char* value = NonEmptyEnv(name)) return value;
    return std::string();
}

bool IsPortableLocale(const std::string& name) {
    return name.empty() || name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0;
}

int32_t OrderOfLocale(const std::string& name) {
    // Names starting "C.", such as "C.UTF-8", count as portable too, and nothing is loaded for
    // them.
    if (IsPortableLocale(name)) return -1;
    locale_t locale = newlocale(LC_TIME_MASK, name.c_str(), static_cast<locale_t>(0));
    // A locale that is not installed makes newlocale fail; that gives -1, not an error.
    if (locale == static_cast<locale_t>(0)) return -1;
    int32_t order = DateOrderOfFormat(nl_langinfo_l(D_FMT, locale));
    freelocale(locale);
    return order;
}

// Loading a locale reads its files; the answer is kept until the locale
// name (or the folder locales are loaded from) changes.
int32_t CachedOrderOfLocale() {
    static std::mutex lock;
    static std::string cachedKey;
    static int32_t cachedOrder = -1;
    static bool cached = false;

    std::string name = TimeLocaleName();
    const char* path = std::getenv("LOCPATH");
    std::string key = name + '\n' + (path ? path : "");
    std::lock_guard<std::mutex> guard(lock);
    // A -1 answer is cached as well, so a missing locale is not looked up again on every call.
    if (!cached || key != cachedKey) {
        cachedOrder = OrderOfLocale(name);
        cachedKey = std::move(key);
        cached = true;
    }
    return cachedOrder;
}

}  // namespace

int32_t DateOrderOfFormat(const char* format) {
    if (!format) return -1;
    // Position of the first day, month and year conversion; 0 = not seen.
    int day = 0, month = 0, year = 0, seen = 0;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        // Flags, width and the E and O modifiers change no order.
        while (*p && std::strchr("_-0^#EO123456789", *p)) ++p;
        // A format ending in "%" or "%E" stops the scan here.
        if (!*p) break;
        switch (*p) {
        case 'd': case 'e':
            if (!day) day = ++seen;
            break;
        case 'm': case 'b': case 'B': case 'h':
            if (!month) month = ++seen;
            break;
        case 'y': case 'Y': case 'C': case 'G': case 'g':
            if (!year) year = ++seen;
            break;
        case 'D':  // %m/%d/%y
            if (!month) month = ++seen;
            if (!day) day = ++seen;
            if (!year) year = ++seen;
            break;
        case 'F':  // %Y-%m-%d
            if (!year) year = ++seen;
            if (!month) month = ++seen;
            if (!day) day = ++seen;
            break;
        default:
            break;
        }
    }
    if (!day || !month || !year) return -1;
    // "%m/%d/%y" sets month 1, day 2, year 3 and gives 0; "%d.%m.%Y" gives 1.
    if (month < day && day < year) return 0;
    if (day < month && month < year) return 1;
    if (year < month && month < day) return 2;
    return -1;
}

int32_t GetUserDateOrder(char* buffer, int32_t size) {
    if (!buffer || size < 2) return 0;
    int32_t order = -1;
    const char* setting = NonEmptyEnv("KVX_DATE_ORDER");
    // Only a single digit from 0 to 2 counts; "10" or "3" falls back to the locale.
    if (setting && setting[0] >= '0' && setting[0] <= '2' && setting[1] == '\0')
        order = setting[0] - '0';
    else
        order = CachedOrderOfLocale();
    if (order < 0) return 0;
    buffer[0] = static_cast<char>('0' + order);
    buffer[1] = '\0';
    return 2;
}
