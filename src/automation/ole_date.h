// OLE date helpers shared by the conversions.
#pragma once
#include <string>
#include <string_view>

#include "kvx/automation/types.h"

namespace kvx::automation::detail {
int DaysInMonth(int year, int month);
bool DateFromParts(int y, int mo, int d, int h, int mi, int s, double fraction, DATE& out);
// English (US) text: "3/5/2024 12:00:10 PM"; the date alone at midnight,
// the time alone on day 0.
std::string DateText(DATE date);
// "2024-03-05[ T]12:00[:10[.250]]", "3/5/2024[ 1:00[:10] PM]" or a time alone.
bool ParseDateText(std::u16string_view text, DATE& out);
}  // namespace kvx::automation::detail
