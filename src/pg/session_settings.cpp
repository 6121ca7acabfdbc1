// Session settings sent when a connection is set up, the client encoding,
// the one-statement runner they share, and the reading of column defaults.
#include <cstdlib>
#include <cstring>
#include <string>

#include "pg/connection_calls.h"
#include "pg/pg_result.h"
#include "pg/pg_sql_api.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/sql_text.h"
#include "runtime/trace.h"

namespace {

// First server version whose bytea output defaults to hex (and whose
// extra_float_digits goes up to 3).
constexpr int32_t kHexByteaServerVersion = 9000000;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// ---- one-statement runner ----

bool CPgSqlApi::RunStatement(const char* text) {
    // A lost connection is retried once, and only when ReconnectAfterFailover restores it. The
    // first error stays recorded even if the retry succeeds.
    for (int attempt = 0;; ++attempt) {
        try {
            EnsureConnected();
            m_Connection.Execute(text, m_CurrentState);
            m_Connection.ClearResult();
            return true;
        } catch (const CDBMSException& error) {
            setError(error);
            if (error.code == kHostErrorConnectionLost && attempt == 0 && ReconnectAfterFailover()) continue;
            return false;
        }
    }
}

bool CPgSqlApi::QueryFirstValue(const char* text, std::string* value) {
    for (int attempt = 0;; ++attempt) {
        try {
            EnsureConnected();
            PGresult* result = m_Connection.Execute(text, m_CurrentState);
            // Only the first column of the first row is read, with its byte length, so embedded
            // zero bytes are kept. With no rows, value is left as it was and false comes back
            // without recording an error.
            bool found = m_Connection.m_Rows > 0 && m_Connection.m_Columns > 0;
            if (found) value->assign(PQgetvalue(result, 0, 0), static_cast<size_t>(PQgetlength(result, 0, 0)));
            m_Connection.ClearResult();
            return found;
        } catch (const CDBMSException& error) {
            setError(error);
            if (error.code == kHostErrorConnectionLost && attempt == 0 && ReconnectAfterFailover()) continue;
            return false;
        }
    }
}

// ---- session settings ----

bool CPgSqlApi::SetAutoCommit(bool on) {
    ClearErrorRecord();
    // Only 7.3 servers knew the setting.
    if (GetServerMajorVersion() != 7 || GetServerMinorVersion() != 3) {
        // The version lookup may have recorded an error, which must not show when the setting is
        // skipped.
        ClearErrorRecord();
        return true;
    }
    return RunStatement(on ? "set autocommit=on" : "set autocommit=off");
}

bool CPgSqlApi::SetDateStyleIso(int32_t style) {
    ClearErrorRecord();
    // The style is kept even when the statement fails.
    m_DateStyle = style;
    return RunStatement("set DateStyle = 'ISO'");
}

bool CPgSqlApi::SetBinaryOutputEscape() {
    // Servers before 9.0 already write bytea escaped; 9000000 is 9.0 in the form
    // ServerVersionFromNumber gives.
    if (GetServerVersionNumber() < kHexByteaServerVersion) return true;
    return RunStatement("SET SESSION bytea_output to escape");
}

const char* CPgSqlApi::ExactFloatOutputStatement() {
    // Servers before 9.0 take 2 at most, which still gives every float's
    // 17 digits.
    return GetServerVersionNumber() < kHexByteaServerVersion ? "set extra_float_digits = 2"
                                                             : "set extra_float_digits = 3";
}

bool CPgSqlApi::SetExactFloatOutput() { return RunStatement(ExactFloatOutputStatement()); }

bool CPgSqlApi::SetClientEncoding(const char* encoding, const char* database) {
    ClearErrorRecord();
    bool answer = false;
    // An unknown name is refused before it reaches a connection or is kept
    // for the connections made later.
    if (encoding && *encoding && pg_char_to_encoding(encoding) >= 0) {
        // With a database, the name is applied to that entry only and is not kept. Without one, it
        // is applied to every entry and kept, cut to fit m_ClientEncoding, for later connections.
        // The answer is the last entry's, or false when there are no entries.
        if (database && *database) {
            // SelectDatabase must succeed and the entry be found, ignoring case, before the
            // current entry is changed.
            if (SelectDatabase(database, -1) != -1 && m_ConnectionManager.FindEntryIgnoringCase(database)) {
                CDatabaseConnection* current = m_ConnectionManager.CurrentEntry();
                answer = current && current->SetClientEncoding(encoding);
            }
        } else {
            for (CDatabaseConnection& entry : m_ConnectionManager.m_Entries) answer = entry.SetClientEncoding(encoding);
            size_t length = strnlen(encoding, sizeof(m_ConnectionManager.m_ClientEncoding) - 1);
            std::memcpy(m_ConnectionManager.m_ClientEncoding, encoding, length);
            m_ConnectionManager.m_ClientEncoding[length] = '\0';
        }
    }
    if (IsTraceLevel(0) && m_Trace) {
        WriteTrace("SetClientEncoding : ", 0, true, false);
        WriteTrace(encoding ? encoding : "<null>", 0, false, true);
    }
    return answer;
}

// ---- column defaults ----

bool CPgSqlApi::ParseDefaultLiteral(char* out, const char* text) {
    // out needs room for the text's length plus one. The result is never longer, since every
    // escape and doubled quote shrinks it.
    if (!out) return false;
    out[0] = '\0';
    if (!text) return false;
    const char* begin = text;
    const char* end = text + std::strlen(text);
    // Blanks and enclosing parentheses are stripped in turn until nothing changes, e.g. " ( 'a b'
    // ) " leaves 'a b'.
    for (bool changed = true; changed;) {
        changed = false;
        while (begin < end && IsBlank(*begin)) ++begin, changed = true;
        while (end > begin && IsBlank(end[-1])) --end, changed = true;
        if (end - begin >= 2 && *begin == '(' && end[-1] == ')') ++begin, --end, changed = true;
    }
    size_t length = static_cast<size_t>(end - begin);
    // The text must end in a quote. A cast such as 'abc'::text does not, so it falls to the number
    // test, which fails.
    bool quoted = length >= 2 && begin[0] == '\'' && end[-1] == '\'';
    bool escaped = length > 3 && (begin[0] == 'e' || begin[0] == 'E') && begin[1] == '\'' && end[-1] == '\'';
    if (!quoted && !escaped) {
        if (length == 0) return false;
        // A bare value counts only when strtod consumes all of it: -1.5 is copied, nextval('s') is
        // refused.
        std::string number(begin, length);
        char* stop = nullptr;
        std::strtod(number.c_str(), &stop);
        if (!stop || *stop != '\0') return false;
        std::memcpy(out, number.c_str(), length + 1);
        return true;
    }

    enum class State { Normal, AfterQuote, Backslash, Hex, Octal } state = State::Normal;
    int digits = 0;
    unsigned value = 0;
    char* write = out;
    // Reading starts after the opening quote (or E and quote) and includes the closing quote,
    // which sets AfterQuote; ending in that state is how the literal's end is recognised.
    for (const char* p = begin + (escaped ? 2 : 1); p < end; ++p) {
        char c = *p;
        bool again;
        do {
            again = false;
            switch (state) {
            case State::Normal:
                if (c == '\'') {
                    // A quote either closes the literal or, when doubled, stands for one quote:
                    // 'it''s' gives it's.
                    state = State::AfterQuote;
                } else if (c == '\\' && escaped) {
                    state = State::Backslash;
                } else if (c == '\\') {
                    // In a plain string a backslash is a character exactly
                    // when the server conforms to the standard.
                    int32_t standard = 0;
                    if (m_CurrentState) {
                        // standard_conforming_strings is asked once per connection state, with -1
                        // meaning not yet asked. A missing connection or a failed query counts as
                        // off.
                        if (m_CurrentState->standardStrings == -1) {
                            m_CurrentState->standardStrings = 0;
                            if (m_CurrentState->connection) {
                                PgResultHolder result(PgExec(*m_CurrentState, "show standard_conforming_strings"));
                                if (result && PQresultStatus(result.get()) == PGRES_TUPLES_OK &&
                                    PQntuples(result.get()) > 0 &&
                                    std::strcmp(PQgetvalue(result.get(), 0, 0), "on") == 0)
                                    m_CurrentState->standardStrings = 1;
                            }
                        }
                        standard = m_CurrentState->standardStrings;
                    }
                    if (standard == 1)
                        *write++ = c;
                    else
                        state = State::Backslash;
                } else {
                    *write++ = c;
                }
                break;
            case State::AfterQuote:
                if (c != '\'') {
                    *write = '\0';
                    return false;  // the literal ends before the text does
                }
                *write++ = '\'';
                state = State::Normal;
                break;
            case State::Backslash:
                state = State::Normal;
                switch (c) {
                case 'b': *write++ = '\b'; break;
                case 'f': *write++ = '\f'; break;
                case 'n': *write++ = '\n'; break;
                case 'r': *write++ = '\r'; break;
                case 't': *write++ = '\t'; break;
                case 'x':
                    state = State::Hex;
                    digits = 0;
                    value = 0;
                    break;
                default:
                    if (c >= '0' && c <= '7') {
                        state = State::Octal;
                        digits = 1;
                        value = static_cast<unsigned>(c - '0');
                    } else {
                        *write++ = c;
                    }
                }
                break;
            case State::Hex:
                // At most two hex digits are read: \x41 gives A, and \x with no digit writes x.
                // The character that ends the escape is read again in Normal state, hence the
                // again loop.
                if (HexDigitValue(c) >= 0 && digits < 2) {
                    value = value * 16 + static_cast<unsigned>(HexDigitValue(c));
                    ++digits;
                } else {
                    *write++ = digits > 0 ? static_cast<char>(value) : 'x';
                    state = State::Normal;
                    again = true;
                }
                break;
            case State::Octal:
                // At most three octal digits are read: \101 gives A (65). The ending character is
                // read again, as for hex.
                if (c >= '0' && c <= '7' && digits < 3) {
                    value = value * 8 + static_cast<unsigned>(c - '0');
                    ++digits;
                } else {
                    *write++ = static_cast<char>(value);
                    state = State::Normal;
                    again = true;
                }
                break;
            }
        } while (again);
    }
    *write = '\0';
    // True only when the last character read was an unpaired closing quote.
    return state == State::AfterQuote;
}

bool CPgSqlApi::IsClientEncodingName(const char* name) { return name && *name && pg_char_to_encoding(name) >= 0; }
