// Texts of the server functions the driver installs, and the reading of
// their answers and of the server's version.
#include "pg/server_functions.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "pg/qualified_names.h"
#include "runtime/settings.h"
#include "runtime/sql_text.h"

namespace {

// Dollar-quote tag that opens and closes every function body: Header writes it after AS and Footer
// before LANGUAGE, so any body text containing it would end the body early.
constexpr const char* kBodyMarker = "$BODY$";

// OEM upper-casing of FINVERSE_KEY_UPPER beyond a-z; codes not listed stay.
constexpr int kUpperMap[][2] = {
    {129, 154}, {130, 144}, {131, 182}, {132, 142}, {133, 183}, {134, 143}, {135, 128}, {136, 210},
    {137, 211}, {138, 212}, {139, 216}, {140, 215}, {141, 222}, {145, 146}, {147, 226}, {148, 153},
    {149, 227}, {150, 234}, {151, 235}, {155, 157}, {160, 181}, {161, 214}, {162, 224}, {163, 233},
    {164, 165}, {208, 209}, {231, 232}, {236, 237},
};

// Builds the statement head up to the opening quote tag and a newline. Both names pass through
// QuoteSqlIdentifier, while parameters and result type are written as given.
std::string Header(const std::string& schema, ServerFunction function, const char* parameters,
                   const char* result) {
    return "CREATE OR REPLACE FUNCTION " + QuoteSqlIdentifier(schema) + "." +
           QuoteSqlIdentifier(ServerFunctionName(function)) + "(" + parameters + ") RETURNS " + result + " AS " +
           kBodyMarker + "\n";
}

std::string Footer() { return std::string(kBodyMarker) + " LANGUAGE 'plpgsql' VOLATILE;"; }

// Upper-cases a string one character at a time. Codes 97 to 122 drop by 32, each code listed in
// kUpperMap becomes its pair, and any other code stays. A NULL argument gives NULL.
std::string UpperBody() {
    std::string mapping = "        icode := CASE\n            WHEN icode BETWEEN 97 AND 122 THEN icode - 32\n";
    for (const auto& pair : kUpperMap)
        mapping += "            WHEN icode = " + std::to_string(pair[0]) + " THEN " + std::to_string(pair[1]) + "\n";
    mapping += "            ELSE icode END;\n";
    return "DECLARE\n"
           "    sresult VARCHAR(255) := '';\n"
           "    icode integer;\n"
           "BEGIN\n"
           "    IF svalue IS NULL THEN RETURN NULL; END IF;\n"
           "    FOR i IN 1..length(svalue) LOOP\n"
           "        icode := ASCII(SUBSTR(svalue, i, 1));\n" +
           mapping +
           "        sresult := sresult || CHR(icode);\n"
           "    END LOOP;\n"
           "    RETURN sresult;\n"
           "END;\n";
}

// With itype 0 the text is upper-cased through FINVERSE_KEY_UPPER of the same schema. With 1 each
// code c becomes 256 - c, e.g. 'A' (65) becomes CHR(191). With 2 both happen, in that order. Any
// other itype returns the text unchanged, so the upper-case function must exist in that schema
// too.
std::string AsciiBody(const std::string& schema) {
    return "DECLARE\n"
           "    svalue2 VARCHAR(255);\n"
           "    sresult VARCHAR(255) := '';\n"
           "BEGIN\n"
           "    IF svalue IS NULL THEN RETURN NULL; END IF;\n"
           "    svalue2 := svalue;\n"
           "    IF itype = 0 OR itype = 2 THEN\n"
           "        svalue2 := " + QuoteSqlIdentifier(schema) + ".\"FINVERSE_KEY_UPPER\"(svalue2);\n"
           "    END IF;\n"
           "    IF itype = 1 OR itype = 2 THEN\n"
           "        FOR i IN 1..length(svalue2) LOOP\n"
           "            sresult := sresult || CHR(256 - ASCII(SUBSTR(svalue2, i, 1)));\n"
           "        END LOOP;\n"
           "        RETURN sresult;\n"
           "    END IF;\n"
           "    RETURN svalue2;\n"
           "END;\n";
}

// Returns the negated Julian day shifted by a fixed offset and by v, where v works out to c - c/4
// for century index c (CC - 1). For example, c = 20 gives v = 20 - 5 = 15. One fixed Julian day
// gives 0, and NULL gives NULL.
constexpr const char* kDateBody =
    "DECLARE\n"
    "    j int8;\n"
    "    c integer;\n"
    "    v integer;\n"
    "BEGIN\n"
    "    IF ddate IS NULL THEN RETURN NULL; END IF;\n"
    "    j := to_char(ddate, 'J')::int8;\n"
    "    IF j = 1721426 THEN RETURN 0; END IF;\n"
    "    c := to_char(ddate, 'CC')::integer - 1;\n"
    "    v := c - (c / 4) * 4 + (c / 4) * 3;\n"
    "    j := j - 1721060 + v;\n"
    "    RETURN -j;\n"
    "END;\n";

// Negation reverses the order, so ascending on the result is descending on the value.
constexpr const char* kNumBody =
    "BEGIN\n"
    "    RETURN nvalue * -1;\n"
    "END;\n";

// Compares chr(i) for codes 1 to 65535 under the database collation. Each chr call sits in its own
// block, so a code the encoding refuses is skipped instead of ending the loop. The answer is
// lowest*highest as decimal codes.
constexpr const char* kLowestHighestBody =
    "DECLARE\n"
    "    lowest integer := 1;\n"
    "    highest integer := 1;\n"
    "BEGIN\n"
    "    FOR i IN 1..65535 LOOP\n"
    "        BEGIN\n"
    "            IF chr(i) < chr(lowest) THEN lowest := i; END IF;\n"
    "            IF chr(i) > chr(highest) THEN highest := i; END IF;\n"
    "        EXCEPTION WHEN OTHERS THEN NULL;\n"
    "        END;\n"
    "    END LOOP;\n"
    "    RETURN lowest || '*' || highest;\n"
    "END;\n";

}  // namespace

// chr() takes every code up to 65535 in a UTF-8 database but the surrogates,
// up to 255 in a single-byte one and only ASCII in other multi-byte ones:
// exactly the codes the function's loop does not skip.
const char* const kLowestHighestCharQuery =
    "select coalesce(ascii(min(c)), 1) || '*' || coalesce(ascii(max(c)), 1) from (select chr(i) as c from "
    "generate_series(1, case when current_setting('server_encoding') = 'UTF8' then 65535 "
    "when pg_encoding_max_length(pg_char_to_encoding(current_setting('server_encoding'))) > 1 then 127 "
    "else 255 end) as i where i < 55296 or i > 57343) as s";

const char* ServerFunctionName(ServerFunction function) {
    switch (function) {
    case ServerFunction::InverseKeyUpper: return "FINVERSE_KEY_UPPER";
    case ServerFunction::InverseKeyAscii: return "FINVERSE_KEY_ASCII";
    case ServerFunction::InverseKeyDate: return "FINVERSE_KEY_DATE";
    case ServerFunction::InverseKeyNum: return "FINVERSE_KEY_NUM";
    case ServerFunction::LowestHighestChar: return "FLOWEST_HIGHEST_CHARv2";
    }
    // Reached only for a value outside the enumeration, which then gets an empty name.
    return "";
}

std::string ToolsSchemaName() {
    return g_DriverSettings.m_ToolsSchema.empty() ? g_DriverSettings.m_DefaultSchema
                                                  : g_DriverSettings.m_ToolsSchema;
}

std::string ServerFunctionStatement(ServerFunction function, const std::string& schema) {
    // The schema is written inside the body of FINVERSE_KEY_ASCII.
    if (schema.empty() || schema.find(kBodyMarker) != std::string::npos) return "";
    switch (function) {
    case ServerFunction::InverseKeyUpper:
        return Header(schema, function, "svalue varchar", "varchar") + UpperBody() + Footer();
    case ServerFunction::InverseKeyAscii:
        return Header(schema, function, "svalue \"varchar\", itype integer", "\"varchar\"") + AsciiBody(schema) +
               Footer();
    case ServerFunction::InverseKeyDate:
        return Header(schema, function, "ddate date", "int8") + kDateBody + Footer();
    case ServerFunction::InverseKeyNum:
        return Header(schema, function, "nvalue \"numeric\"", "\"numeric\"") + kNumBody + Footer();
    case ServerFunction::LowestHighestChar:
        return Header(schema, function, "", "text") + kLowestHighestBody + Footer();
    }
    return "";
}

// Only the low 16 bits are kept, so the result has one to three bytes. For example, 0xE9 gives C3
// A9 (packed 0xA9C3) and 0xFFFF gives EF BF BF (packed 0xBFBFEF).
int32_t PackUtf8(uint32_t code) {
    code &= 0xFFFF;
    if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
    uint32_t packed;
    if (code < 0x80) {
        packed = code;
    } else if (code < 0x800) {
        packed = (0xC0 | (code >> 6)) | ((0x80 | (code & 0x3F)) << 8);
    } else {
        packed = (0xE0 | (code >> 12)) | ((0x80 | ((code >> 6) & 0x3F)) << 8) | ((0x80 | (code & 0x3F)) << 16);
    }
    return static_cast<int32_t>(packed);
}

int32_t FallbackHighestCharacter(bool utf8Client) { return utf8Client ? PackUtf8(0xFFFF) : 255; }

// bounds must hold two values. Only the part after the star is read, and bounds[0] becomes 0. For
// "32*255" a single-byte client gets 0 and 255, while a UTF-8 client gets 0 and PackUtf8(255) =
// 0xBFC3.
void ParseLowestHighest(const char* answer, bool utf8Client, int32_t* bounds) {
    const char* star = answer ? std::strchr(answer, '*') : nullptr;
    if (!star) {
        bounds[0] = 1;
        bounds[1] = FallbackHighestCharacter(utf8Client);
        return;
    }
    // strtoul stops at the first non-digit and gives 0 when there is none; outside 1 to 255 a
    // single-byte client then gets 255.
    unsigned long code = std::strtoul(star + 1, nullptr, 10);
    bounds[0] = 0;
    if (utf8Client)
        bounds[1] = PackUtf8(static_cast<uint32_t>(code));
    else
        bounds[1] = code >= 1 && code <= 255 ? static_cast<int32_t>(code) : 255;
}

// Below major 10 the integer is major*10000 + minor*100 + patch, so 90605 gives 9.6 and number
// 9060500. From 10 on it is major*10000 + minor, so 120005 gives 12.5 and number 12000000, which
// carries the major version only.
void ServerVersionFromNumber(int32_t versionNum, ServerVersion* version) {
    if (versionNum == 0) return;
    int32_t major = versionNum / 10000;
    int32_t rest = versionNum % 10000;
    version->major = major;
    if (major < 10) {
        version->minor = rest / 100;
        version->number = versionNum * 100;
    } else {
        version->minor = rest;
        version->number = major * 1000000;
    }
}

// Takes the first three digits anywhere in the text, so 8.1.4 gives number (800 + 1) * 10000 + 400
// = 8010400. Digits not found keep 7, 0, 0.
void ServerVersionFromText(const char* text, ServerVersion* version) {
    int32_t digits[3] = {7, 0, 0};
    int found = 0;
    for (const char* p = text ? text : ""; *p && found < 3; ++p)
        if (std::isdigit(static_cast<unsigned char>(*p))) digits[found++] = *p - '0';
    version->major = digits[0];
    version->minor = digits[1];
    version->number = (digits[0] * 100 + digits[1]) * 10000 + digits[2] * 100;
}
