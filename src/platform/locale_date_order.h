// The user's short-date order, in place of the Windows user locale's
// LOCALE_IDATE: 0 month-day-year, 1 day-month-year, 2 year-month-day.
//
// KVX_DATE_ORDER decides when it holds "0", "1" or "2" (other values are
// ignored). Otherwise the order comes from the date format (D_FMT) of the C
// library's LC_TIME locale as the environment names it (LC_ALL, LC_TIME,
// LANG). The "C" and "POSIX" locales stand for no choice of the user and give
// no answer, as do a locale that is not installed and a format whose order
// is none of the three.
#pragma once
#include <cstdint>

// Writes the order digit and a terminator into buffer and answers 2, the
// number of characters written, like GetLocaleInfoA; answers 0 and writes
// nothing when the order cannot be told or the buffer holds fewer than 2.
int32_t GetUserDateOrder(char* buffer, int32_t size);

// The order in which a strftime date format writes day, month and year
// ("%d.%m.%Y" gives 1); -1 when it writes another order or lacks a part.
int32_t DateOrderOfFormat(const char* format);
