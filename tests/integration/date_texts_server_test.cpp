// The driver's date texts against the server's own reading of dates: a date
// rewritten into another layout must name the same day for the server under
// the matching DateStyle order, the texts the driver sends must read back as
// the value they came from, and timestamptz texts with offsets of either
// sign must read as the server's wall-clock time and go back as the same
// instant.
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/runtime.h"
#include "model/date_texts.h"
#include "pg/pg_sql_api.h"
#include "runtime/driver_state.h"
#include "support/pg_env.h"
#include "support/test_env.h"

namespace {

using kvx_test::ScopedEnv;

// A plain libpq session that asks the server to read texts.
class Server {
public:
    Server() : conn_(PQconnectdb("")) { PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr); }
    ~Server() { PQfinish(conn_); }
    bool Ok() const { return PQstatus(conn_) == CONNECTION_OK; }
    const char* Error() const { return PQerrorMessage(conn_); }

    bool Run(const std::string& sql) {
        PGresult* result = PQexec(conn_, sql.c_str());
        bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
        return ok;
    }
    // The first column of the first row of a statement with text parameters;
    // none when the server refuses it.
    std::optional<std::string> Value(const char* sql, std::vector<std::string> parameters) {
        std::vector<const char*> values;
        for (const std::string& p : parameters) values.push_back(p.c_str());
        PGresult* result = PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                        nullptr, 0);
        std::optional<std::string> value;
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1)
            value = PQgetvalue(result, 0, 0);
        PQclear(result);
        return value;
    }
    // A text as the server reads it under DateStyle ISO with the order of
    // a date format, written back year first.
    std::optional<std::string> ReadAs(const std::string& text, int32_t format) {
        static const char* const orders[] = {"MDY", "DMY", "YMD"};
        EXPECT_TRUE(Run(std::string("set DateStyle = 'ISO, ") + orders[format] + "'"));
        bool withTime = text.find(' ') != std::string::npos;
        return Value(withTime ? "select to_char($1::timestamp, 'YYYY-MM-DD HH24:MI:SS.MS')"
                              : "select to_char($1::date, 'YYYY-MM-DD')",
                     {text});
    }

private:
    PGconn* conn_;
};

std::string Normalize(const std::string& text, int32_t from, int32_t to, char separator) {
    char out[kNormalizedDateTextSize];
    NormalizeDateText(text.c_str(), from, out, to, separator);
    return out;
}

std::string PartsText(const DateTimeParts& p, bool withTime) {
    char text[64];
    if (withTime)
        std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u.%03u", p.year, p.month, p.day, p.hour,
                      p.minute, p.second, p.milliseconds);
    else
        std::snprintf(text, sizeof text, "%04d-%02u-%02u", p.year, p.month, p.day);
    return text;
}

// The driver's reading of a text in a format: the date, then the time
// after the blank.
std::optional<DateTimeParts> DriverRead(const std::string& text, int32_t format) {
    DateTimeParts parts{};
    ParseDatePart(text.c_str(), static_cast<int32_t>(text.size()), format, &parts);
    size_t blank = text.find(' ');
    if (blank != std::string::npos &&
        !ParseTimePart(text.c_str() + blank + 1, static_cast<int32_t>(text.size() - blank - 1), &parts))
        return std::nullopt;
    return parts;
}

struct RuntimeScope {
    explicit RuntimeScope(int32_t format, char separator) : order("KVX_DATE_ORDER", nullptr), all("LC_ALL", "C") {
        runtime.SetAttribute(DF_DATE_FORMAT, format);
        runtime.SetAttribute(DF_DATE_SEPARATOR, separator);
        g_LoaderGlobals = kvxhost::Runtime::Table();
    }
    ~RuntimeScope() { g_LoaderGlobals = nullptr; }
    ScopedEnv order;
    ScopedEnv all;
    kvxhost::Runtime runtime;
};

TEST(DateTextsServer, LayoutsNameTheSameDayAsTheServerReadsThem) {
    REQUIRE_PG_SERVER();
    Server server;
    ASSERT_TRUE(server.Ok()) << server.Error();
    struct Input {
        const char* text;
        int32_t format;
    };
    // Days and months that can be mistaken for each other, leap days, the
    // ends of the calendar, loose separators and a short last part.
    const Input inputs[] = {
        {"2023-01-05", 2},          {"2024-02-29", 2},           {"0001-01-01", 2},
        {"9999-12-31", 2},          {"2023/11/12", 2},           {"2023-01-5 10:20:30", 2},
        {"2023-01-05 10:20:30.123", 2},
        {"01/05/2023", 0},          {"12/11/1999", 0},           {"02-29-2000", 0},
        {"01.05.2023 23:59:59", 0}, {"12/31/2023 00:00:00.5", 0},
        {"05.01.2023", 1},          {"11/12/1999", 1},           {"29-02-2000", 1},
        {"05/01/2023 08:07:06", 1}, {"31.12.2023 12:00:00.25", 1},
    };
    for (const Input& input : inputs) {
        std::optional<std::string> server_value = server.ReadAs(input.text, input.format);
        ASSERT_TRUE(server_value) << input.text;
        bool withTime = std::strchr(input.text, ' ') != nullptr;

        std::optional<DateTimeParts> parts = DriverRead(input.text, input.format);
        ASSERT_TRUE(parts) << input.text;
        EXPECT_EQ(PartsText(*parts, withTime), *server_value) << input.text;

        for (int32_t target : {0, 1, 2}) {
            for (char separator : {'-', '/', '.'}) {
                std::string rewritten = Normalize(input.text, input.format, target, separator);
                ASSERT_FALSE(rewritten.empty()) << input.text << " to " << target;
                EXPECT_EQ(server.ReadAs(rewritten, target), server_value)
                    << input.text << " (" << input.format << ") as " << rewritten << " (" << target << ")";
            }
        }
    }
}

TEST(DateTextsServer, TextsSentToTheServerReadBackAsTheirValue) {
    REQUIRE_PG_SERVER();
    Server server;
    ASSERT_TRUE(server.Ok()) << server.Error();
    const DateTimeParts values[] = {
        {2023, 1, 5, 10, 20, 30, 0}, {2024, 2, 29, 23, 59, 59, 999}, {1, 1, 1, 0, 0, 0, 0},
        {1999, 12, 11, 12, 0, 0, 50}, {9999, 12, 31, 1, 2, 3, 4},
    };
    CPgSqlApi api;
    for (int32_t runtimeFormat : {0, 1, 2}) {
        RuntimeScope scope(runtimeFormat, runtimeFormat == 1 ? '.' : '/');
        for (int32_t serverFormat : {0, 1, 2}) {
            api.SetDateStyle(serverFormat);
            for (const DateTimeParts& value : values) {
                char text[64];
                ASSERT_GT(FormatDateTimeForHost(&value, text, sizeof text), 0);
                std::string hostText = text;
                int32_t length = 0;
                ASSERT_EQ(FormatDateText(&api, 7, 1, text, text, sizeof text, &length), 0) << hostText;
                EXPECT_EQ(server.ReadAs(text, serverFormat), PartsText(value, true))
                    << hostText << " sent as " << text << " (" << serverFormat << ")";
            }
        }
        EXPECT_TRUE(scope.runtime.Errors().empty());
    }
}

TEST(DateTextsServer, TimestamptzOffsetsOfEitherSignReadAsWallClockTime) {
    REQUIRE_PG_SERVER();
    Server server;
    ASSERT_TRUE(server.Ok()) << server.Error();
    const char* const zones[] = {"Asia/Kolkata",     "America/Los_Angeles", "Asia/Kathmandu", "America/St_Johns",
                                 "UTC",              "Pacific/Chatham",     "Europe/Amsterdam"};
    const char* const instants[] = {"2024-03-01 04:30:00.25+00", "2024-07-15 23:59:59.999+00",
                                    "1900-01-01 12:00:00+00", "2000-02-29 00:00:00+00"};
    RuntimeScope scope(2, '-');
    CPgSqlApi api;
    bool sawPlus = false, sawMinus = false;
    for (const char* zone : zones) {
        ASSERT_TRUE(server.Run(std::string("set TimeZone = '") + zone + "'"));
        ASSERT_TRUE(server.Run("set DateStyle = 'ISO'"));
        for (const char* instant : instants) {
            std::optional<std::string> text = server.Value("select $1::timestamptz::text", {instant});
            std::optional<std::string> wall =
                server.Value("select to_char($1::timestamptz, 'YYYY-MM-DD HH24:MI:SS.MS')", {instant});
            ASSERT_TRUE(text && wall) << zone << " " << instant;
            std::string offset = text->substr(text->find_last_of("+-"));
            sawPlus |= offset[0] == '+';
            sawMinus |= offset[0] == '-';

            // The full text and the text cut before a "-" offset read alike.
            size_t cut = text->find('-', 10);
            for (const std::string& form : {*text, text->substr(0, cut)}) {
                std::optional<DateTimeParts> parts = DriverRead(form, 2);
                ASSERT_TRUE(parts) << form;
                EXPECT_EQ(PartsText(*parts, true), *wall) << zone << " " << form;
            }
            std::string rewritten = Normalize(*text, 2, 2, '-');
            EXPECT_EQ(rewritten.find_first_of("+"), std::string::npos) << rewritten;
            EXPECT_EQ(rewritten.size(), text->size() - offset.size()) << *text << " -> " << rewritten;

            // Read as the runtime sees it and sent back: the same instant.
            std::optional<DateTimeParts> parts = DriverRead(*text, 2);
            ASSERT_TRUE(parts);
            char out[64];
            ASSERT_GT(FormatDateTimeForHost(&*parts, out, sizeof out), 0);
            int32_t length = 0;
            ASSERT_EQ(FormatDateText(&api, 7, 1, out, out, sizeof out, &length), 0);
            EXPECT_EQ(server.Value("select ($1::timestamptz = $2::timestamptz)::text", {out, *text}), "true")
                << zone << ": " << *text << " came back as " << out;
        }
    }
    EXPECT_TRUE(sawPlus && sawMinus);
}

}  // namespace
