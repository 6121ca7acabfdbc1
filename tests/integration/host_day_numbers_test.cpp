// The test host's day numbers against the server's own calendar: the
// arithmetic of the driver's FINVERSE_KEY_DATE function (without its sign),
// worked out by PostgreSQL for a spread of dates, must equal the number the
// host's DateTextToNumber gives for the same date.
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "lib/day_numbers.h"
#include "lib/runtime.h"
#include "support/pg_env.h"

namespace {

const char* const kDayNumberQuery = R"(
select to_char(d, 'YYYY-MM-DD'),
       case when to_char(d, 'J')::int = 1721426 then 0
            else to_char(d, 'J')::int - 1721060 + ((to_char(d, 'CC')::int - 1) % 4)
                 + ((to_char(d, 'CC')::int - 1) / 4) * 3 end
from (select unnest(array['0001-01-01', '0001-01-02', '0099-12-31', '0100-01-01', '1582-10-04',
                          '1582-10-15', '1600-02-29', '1700-02-28', '1700-03-01', '1800-12-31',
                          '1801-01-01', '1899-12-31', '1900-01-01', '1900-02-28', '1900-03-01',
                          '1900-12-31', '1901-01-01', '1999-12-31', '2000-01-01', '2000-02-29',
                          '2000-12-31', '2001-01-01', '2024-12-31', '2100-12-31', '2101-01-01',
                          '9999-12-31']::date[])
      union
      select generate_series(date '0001-01-02', date '9999-12-31', interval '97 days')::date) s(d)
order by d)";

TEST(HostDayNumbers, MatchTheServersCalendar) {
    REQUIRE_PG_SERVER();
    PGconn* conn = PQconnectdb("");
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    PGresult* res = PQexec(conn, kDayNumberQuery);
    ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQerrorMessage(conn);
    ASSERT_GT(PQntuples(res), 30000);

    kvxhost::Runtime rt;
    rt.SetAttribute(DF_DATE_FORMAT, kvxhost::kDateYmd);
    rt.SetAttribute(DF_DATE_SEPARATOR, '-');
    LoaderGlobals& slots = *kvxhost::Runtime::Table();

    int mismatches = 0;
    for (int row = 0; row < PQntuples(res) && mismatches < 10; ++row) {
        const char* date = PQgetvalue(res, row, 0);
        int32_t expected = std::atoi(PQgetvalue(res, row, 1));
        int32_t day = slots.DateTextToNumber(date);
        if (day != expected) {
            ADD_FAILURE() << date << ": host " << day << ", server " << expected;
            ++mismatches;
            continue;
        }
        // Above the two-digit-year numbers the text comes back unchanged.
        if (day > kvxhost::kLastTwoDigitYearDay) {
            char text[32];
            slots.DateNumberToText(day, text);
            if (std::strcmp(text, date) != 0) {
                ADD_FAILURE() << day << ": host text " << text << ", date " << date;
                ++mismatches;
            }
        }
    }
    PQclear(res);
    PQfinish(conn);
}

}  // namespace
