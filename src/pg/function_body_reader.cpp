/*
 * Scans a function body's text the way the server's lexer reads it and collects three things:
 * string literals (including texts joined by || and literals read again as statements), dotted
 * name chains written right before a parenthesis, and whether the body builds statement text it
 * cannot see whole. ReadFunctionBody runs one Scanner with standard_conforming_strings on and, if
 * the body holds a backslash, one more with it off, then merges the readings that parse to the
 * end. Each Scanner keeps its position, the name chain and the || joining state, and writes into a
 * BodyReading it shares with the nested scanners of its literals. KeptNamePart folds and cuts
 * identifiers. ParseNameText splits a dotted name, and NamesAsWholeName looks for a name standing
 * whole in a text.
 */
#include "pg/function_body_reader.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace {

// KeptNamePart cuts name parts longer than this many bytes.
constexpr size_t kNameBytes = 63;
// Literals inside literals (an EXECUTE's text that runs one) are read this
// deep.
constexpr int kDeepestLiteral = 4;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool IsIdentStart(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes 0x80 and up count as letters, so multibyte UTF-8 names read as identifiers.
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// A $ can continue an identifier but not start one; a leading $ goes to DollarString.
bool IsIdentCont(char c) { return IsIdentStart(c) || IsDigit(c) || c == '$'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only valid for characters IsHex accepts; OR-ing 0x20 lowercases a letter, e.g. 'C' becomes 'c',
// which gives 12.
int HexValue(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
// ASCII only; bytes of other characters pass through unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Writes the code point as 1 to 4 UTF-8 bytes, e.g. 0xE9 is below 0x800 and gives 0xC3 0xA9.
void AppendUtf8(uint32_t code, std::string* out) {
    if (code < 0x80) {
        out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (code >> 6)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (code >> 12)));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (code >> 18)));
        out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// One reading of a text under one setting of standard_conforming_strings.
class Scanner {
public:
    // A depth above 0 marks a scanner reading the text of a literal; all depths share the same
    // out.
    Scanner(std::string_view text, bool standardStrings, int depth, BodyReading* out)
        : s_(text), standard_(standardStrings), depth_(depth), out_(out) {}

    // False when the text ends inside a string, comment or quoted
    // identifier: no server reads it so.
    bool Read() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            const char next = At(i_ + 1);
            // Blanks and comments stand between a literal and a || and what
            // it joins; any other token ends the joining.
            if (!IsBlank(c) && !(c == '-' && next == '-') && !(c == '/' && next == '*')) {
                // The join state moves on one token at a time: what a || left in joinWith_ becomes
                // joining_ for this token only.
                joining_ = std::move(joinWith_);
                joinWith_.reset();
                std::optional<std::string> previous = std::move(lastLiteral_);
                lastLiteral_.reset();
                if (c == '|' && next == '|') {
                    // A literal on both sides makes a text read whole;
                    // the right side is known once it is read.
                    if (!previous) out_->buildsText = true;
                    joinWith_ = std::move(previous);
                    joining_.reset();
                    // A || ends any name chain, so a name before it is never taken as called.
                    chain_.clear();
                    afterDot_ = false;
                    i_ += 2;
                    continue;
                }
                // A || whose right side is no literal.
                if (joining_ && !StartsLiteral(c, next)) out_->buildsText = true;
            }
            if (IsBlank(c)) {
                ++i_;
            } else if (c == '-' && next == '-') {
                while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
            } else if (c == '/' && next == '*') {
                if (!SkipComment()) return false;
            } else if ((c == 'e' || c == 'E') && next == '\'') {
                // Skips the E so String starts at the quote; E strings always take backslash
                // escapes.
                ++i_;
                if (!String(true)) return false;
            } else if ((c == 'n' || c == 'N' || c == 'b' || c == 'B' || c == 'x' || c == 'X') && next == '\'') {
                ++i_;
                // N, B and X strings take escapes just as plain strings do under the current
                // setting.
                if (!String(!standard_)) return false;
            } else if ((c == 'u' || c == 'U') && next == '&' && (At(i_ + 2) == '\'' || At(i_ + 2) == '"')) {
                // Unicode escapes, with the escape character a UESCAPE
                // clause names: read as the server reads them.
                i_ += 2;
                const char quote = s_[i_];
                std::string raw;
                if (!Quoted(quote, false, &raw)) return false;
                std::string text;
                // UnicodeEscapeCharacter may move i_ past a UESCAPE clause; a bad escape fails the
                // whole reading.
                if (!UnicodeText(raw, UnicodeEscapeCharacter(), &text)) return false;
                if (quote == '"')
                    NamePart(KeptNamePart(std::move(text), true, true));
                else
                    Literal(std::move(text));
            } else if (c == '\'') {
                if (!String(!standard_)) return false;
            } else if (c == '$' && (next == '$' || (IsIdentStart(next)))) {
                if (!DollarString()) return false;
            } else if (c == '"') {
                std::string part;
                if (!Quoted('"', false, &part)) return false;
                NamePart(KeptNamePart(std::move(part), true, true));
            } else if (IsIdentStart(c)) {
                const size_t start = i_;
                while (i_ < s_.size() && IsIdentCont(s_[i_])) ++i_;
                NamePart(KeptNamePart(std::string(s_.substr(start, i_ - start)), false, true));
            } else if (c == '.') {
                // A dot with no name before it, or a second dot in a row, drops the chain;
                // afterDot_ is set only after a name, so the next NamePart extends it, e.g.
                // pg_catalog.format gives {pg_catalog, format}.
                if (chain_.empty() || afterDot_) chain_.clear();
                afterDot_ = !chain_.empty();
                ++i_;
            } else if (c == '(') {
                // A chain followed directly by ( is a call. Parts are kept lower-cased unless
                // quoted, so FORMAT( also marks buildsText.
                if (!chain_.empty() && !afterDot_) {
                    const std::string& called = chain_.back();
                    if (called == "format" || called == "concat" || called == "concat_ws") out_->buildsText = true;
                    out_->calls.push_back(chain_);
                }
                chain_.clear();
                ++i_;
            } else {
                // A parameter's sign, a number's digit, an operator: no name.
                ++i_;
                chain_.clear();
            }
            // joining_ lasts for one token, so a join only ever spans the literal right after the
            // ||.
            joining_.reset();
        }
        return true;
    }

private:
    char At(size_t at) const { return at < s_.size() ? s_[at] : '\0'; }

    // Whether a string literal begins at c (what Read takes as one).
    bool StartsLiteral(char c, char next) const {
        // Matches Read's literal branches, except that U& counts here only before a single quote,
        // because U&" is an identifier.
        if (c == '\'' || (c == '$' && (next == '$' || IsIdentStart(next)))) return true;
        if (next == '\'' && (c == 'e' || c == 'E' || c == 'n' || c == 'N' || c == 'b' || c == 'B' || c == 'x' ||
                             c == 'X'))
            return true;
        return (c == 'u' || c == 'U') && next == '&' && At(i_ + 2) == '\'';
    }

    // The escape character of the U& text just read: a UESCAPE clause
    // after it (taken), else a backslash.
    char UnicodeEscapeCharacter() {
        // Looks ahead from just after the U& text; i_ moves only when a whole clause 'c' is found.
        size_t j = i_;
        while (j < s_.size() && IsBlank(s_[j])) ++j;
        static constexpr char kWord[] = "uescape";
        for (size_t k = 0; k + 1 < sizeof kWord; ++k)
            if (Lower(At(j + k)) != kWord[k]) return '\\';
        j += sizeof kWord - 1;
        if (IsIdentCont(At(j))) return '\\';
        while (j < s_.size() && IsBlank(s_[j])) ++j;
        if (At(j) != '\'' || At(j + 2) != '\'') return '\\';
        const char escape = At(j + 1);
        i_ = j + 3;
        return escape;
    }

    // A U& text's escapes (escape and 4 hex digits, escape + and 6, the
    // escape doubled), surrogate pairs joined; false for one the server
    // refuses.
    static bool UnicodeText(const std::string& raw, char escape, std::string* text) {
        // Reads exactly `digits` hex digits starting at `at`; fails on short input or a non-hex
        // character.
        const auto hex = [&](size_t at, int digits, uint32_t* code) {
            *code = 0;
            for (int k = 0; k < digits; ++k) {
                if (at + k >= raw.size() || !IsHex(raw[at + k])) return false;
                *code = *code * 16 + static_cast<uint32_t>(HexValue(raw[at + k]));
            }
            return true;
        };
        uint32_t high = 0;
        for (size_t k = 0; k < raw.size();) {
            if (raw[k] != escape) {
                // A high surrogate must be followed at once by its low surrogate escape.
                if (high) return false;
                text->push_back(raw[k++]);
                continue;
            }
            if (k + 1 < raw.size() && raw[k + 1] == escape) {
                if (high) return false;
                text->push_back(escape);
                k += 2;
                continue;
            }
            uint32_t code = 0;
            if (k + 1 < raw.size() && raw[k + 1] == '+') {
                if (!hex(k + 2, 6, &code)) return false;
                k += 8;
            } else {
                if (!hex(k + 1, 4, &code)) return false;
                k += 5;
            }
            // Waits for the low half; e.g. D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            if (code >= 0xD800 && code <= 0xDBFF) {
                if (high) return false;
                high = code;
                continue;
            }
            if (code >= 0xDC00 && code <= 0xDFFF) {
                if (!high) return false;
                code = 0x10000 + ((high - 0xD800) << 10) + (code - 0xDC00);
                high = 0;
            } else if (high || code == 0 || code > 0x10FFFF) {
                return false;
            }
            AppendUtf8(code, text);
        }
        return high == 0;
    }

    void NamePart(std::string part) {
        // A name that does not follow a dot starts a new chain.
        if (!afterDot_) chain_.clear();
        chain_.push_back(std::move(part));
        afterDot_ = false;
    }

    bool SkipComment() {
        int depth = 0;
        while (i_ < s_.size()) {
            if (s_[i_] == '/' && At(i_ + 1) == '*') {
                ++depth;
                i_ += 2;
            } else if (s_[i_] == '*' && At(i_ + 1) == '/') {
                i_ += 2;
                if (--depth == 0) return true;
            } else {
                ++i_;
            }
        }
        return false;
    }

    // A quoted text from the quote at i_: doubled quotes are one, and with
    // escapes a backslash escapes as in an E'' string.
    bool Quoted(char quote, bool escapes, std::string* text) {
        // Skips the opening quote; returns with i_ past the closing quote, or false if the text
        // ends first.
        ++i_;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == quote) {
                if (At(i_ + 1) != quote) {
                    ++i_;
                    return true;
                }
                text->push_back(quote);
                i_ += 2;
            } else if (escapes && c == '\\') {
                if (!Escape(text)) return false;
            } else {
                text->push_back(c);
                ++i_;
            }
        }
        return false;
    }

    bool Escape(std::string* text) {
        ++i_;
        if (i_ >= s_.size()) return false;
        const char c = s_[i_];
        switch (c) {
        case 'b': text->push_back('\b'); ++i_; return true;
        case 'f': text->push_back('\f'); ++i_; return true;
        case 'n': text->push_back('\n'); ++i_; return true;
        case 'r': text->push_back('\r'); ++i_; return true;
        case 't': text->push_back('\t'); ++i_; return true;
        default: break;
        }
        if (c >= '0' && c <= '7') {
            int value = 0;
            // Up to three octal digits, kept to one byte: \101 gives 65, and \777 gives 511 & 0xFF
            // = 255.
            for (int k = 0; k < 3 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++k) value = value * 8 + (s_[i_++] - '0');
            text->push_back(static_cast<char>(value & 0xFF));
            return true;
        }
        // \x with no hex digit after it falls through and yields a plain x.
        if (c == 'x' && IsHex(At(i_ + 1))) {
            ++i_;
            int value = 0;
            for (int k = 0; k < 2 && i_ < s_.size() && IsHex(s_[i_]); ++k) value = value * 16 + HexValue(s_[i_++]);
            text->push_back(static_cast<char>(value));
            return true;
        }
        if (c == 'u' || c == 'U') {
            const int digits = c == 'u' ? 4 : 8;
            uint32_t code = 0;
            for (int k = 1; k <= digits; ++k) {
                if (!IsHex(At(i_ + k))) return false;
                code = code * 16 + static_cast<uint32_t>(HexValue(At(i_ + k)));
            }
            i_ += digits + 1;
            AppendUtf8(code, text);
            return true;
        }
        text->push_back(c);
        ++i_;
        return true;
    }

    // A string literal from its quote, continued by a quote after blanks
    // holding a line break; its text is kept and read again.
    bool String(bool escapes) {
        std::string text;
        for (;;) {
            if (!Quoted('\'', escapes, &text)) return false;
            // Literals separated only by blanks that hold a line break are one literal: 'ab'
            // newline 'cd' reads as abcd.
            size_t j = i_;
            bool lineBreak = false;
            for (; j < s_.size() && IsBlank(s_[j]); ++j)
                if (s_[j] == '\n' || s_[j] == '\r') lineBreak = true;
            // Without that, i_ stays just past the closing quote.
            if (!lineBreak || At(j) != '\'') break;
            i_ = j;
        }
        Literal(std::move(text));
        return true;
    }

    bool DollarString() {
        // The tag runs from this $ to the next $ (or is just $$). IsIdentCont accepts $, so the
        // loop stops at it explicitly. The body ends at the next copy of the exact tag, e.g.
        // $fn$...$fn$.
        size_t j = i_ + 1;
        while (j < s_.size() && IsIdentCont(s_[j]) && s_[j] != '$') ++j;
        if (At(j) != '$') {
            // $1 and the like.
            ++i_;
            chain_.clear();
            return true;
        }
        const std::string_view tag = s_.substr(i_, j + 1 - i_);
        const size_t end = s_.find(tag, j + 1);
        if (end == std::string_view::npos) return false;
        std::string text(s_.substr(j + 1, end - j - 1));
        i_ = end + tag.size();
        Literal(std::move(text));
        return true;
    }

    void Literal(std::string text) {
        chain_.clear();
        afterDot_ = false;
        // Calls and literals found inside the text count as the body's own. A failed inner reading
        // is ignored, and nesting stops at kDeepestLiteral.
        if (depth_ < kDeepestLiteral) {
            // What the text holds, read as the statement it may be; a text
            // that is none gives what it gave up to where it broke.
            Scanner inner(text, standard_, depth_ + 1, out_);
            inner.Read();
        }
        // With a join pending, both the joined text and the right-hand piece are kept: 'SELECT '
        // || 'f()' adds SELECT f() and f(). lastLiteral_ holds the joined text so a further ||
        // extends it.
        std::string whole = joining_ ? *joining_ + text : text;
        if (joining_) out_->literals.push_back(whole);
        joining_.reset();
        lastLiteral_ = std::move(whole);
        out_->literals.push_back(std::move(text));
    }

    std::string_view s_;
    bool standard_;
    int depth_;
    BodyReading* out_;
    size_t i_ = 0;
    // The dotted name parts read so far; afterDot_ is true when a dot followed the last part, so
    // the next name extends the chain.
    std::vector<std::string> chain_;
    bool afterDot_ = false;
    // The text of the literal just read (joined to those before it by ||),
    // the text a || waits to join to what follows, and that text while
    // the token after the || is read.
    std::optional<std::string> lastLiteral_;
    std::optional<std::string> joinWith_;
    std::optional<std::string> joining_;
};

}  // namespace

bool ReadFunctionBody(std::string_view body, BodyReading* reading) {
    bool whole = false;
    // A body with no backslash reads the same either way, so the second pass is skipped. A pass
    // that fails is dropped, and the result is true if either pass read to the end.
    for (const bool standard : {true, false}) {
        if (!standard && body.find('\\') == std::string_view::npos) break;
        BodyReading one;
        Scanner scanner(body, standard, 0, &one);
        if (!scanner.Read()) continue;
        whole = true;
        for (std::string& text : one.literals) reading->literals.push_back(std::move(text));
        for (auto& call : one.calls) reading->calls.push_back(std::move(call));
        reading->buildsText = reading->buildsText || one.buildsText;
    }
    return whole;
}

// Unquoted parts are ASCII-lowercased and quoted parts kept as written. Past 63 bytes the cut
// moves back over UTF-8 continuation bytes so no character is split.
std::string KeptNamePart(std::string part, bool quoted, bool utf8) {
    if (!quoted)
        for (char& c : part) c = Lower(c);
    if (part.size() > kNameBytes) {
        size_t cut = kNameBytes;
        while (utf8 && cut > 0 && (static_cast<unsigned char>(part[cut]) & 0xC0) == 0x80) --cut;
        part.resize(cut);
    }
    return part;
}

// Blanks may surround the dots, but a vertical tab is not taken as one. An empty "" part or a
// trailing dot fails, e.g. ' Public."My T" ' gives {public, My T}.
bool ParseNameText(std::string_view text, bool utf8, std::vector<std::string>* parts) {
    parts->clear();
    size_t i = 0;
    const auto skipBlanks = [&] {
        while (i < text.size() && IsBlank(text[i]) && text[i] != '\v') ++i;
    };
    skipBlanks();
    for (;;) {
        std::string part;
        if (i < text.size() && text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        part.push_back('"');
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                part.push_back(text[i++]);
            }
            if (!closed || part.empty()) return false;
            parts->push_back(KeptNamePart(std::move(part), true, utf8));
        } else if (i < text.size() && IsIdentStart(text[i])) {
            const size_t start = i;
            while (i < text.size() && IsIdentCont(text[i])) ++i;
            parts->push_back(KeptNamePart(std::string(text.substr(start, i - start)), false, utf8));
        } else {
            return false;
        }
        skipBlanks();
        if (i == text.size()) return true;
        if (text[i] != '.') return false;
        ++i;
        skipBlanks();
    }
}

// Case-insensitive search for name standing whole, optionally in quotes, either unqualified or
// qualified by the given schema. For name t and schema s: "from s.t" matches, "from x.t" does not,
// and "t.col" is skipped.
bool NamesAsWholeName(std::string_view text, const std::string& schema, const std::string& name) {
    if (name.empty()) return false;
    std::string t(text), n(name), sc(schema);
    for (std::string* s : {&t, &n, &sc})
        for (char& c : *s) c = Lower(c);
    for (size_t p = t.find(n); p != std::string::npos; p = t.find(n, p + 1)) {
        const size_t end = p + n.size();
        if (end < t.size() && IsIdentCont(t[end])) continue;
        size_t after = end < t.size() && t[end] == '"' ? end + 1 : end;
        while (after < t.size() && IsBlank(t[after])) ++after;
        // The first part of a longer name.
        if (after < t.size() && t[after] == '.') continue;
        size_t before = p > 0 && t[p - 1] == '"' ? p - 1 : p;
        if (before > 0 && IsIdentCont(t[before - 1])) continue;
        while (before > 0 && IsBlank(t[before - 1])) --before;
        // An occurrence with no dot before it matches on its own.
        if (before == 0 || t[before - 1] != '.') return true;
        // Qualified: only by its own schema, standing whole before the dot.
        --before;
        while (before > 0 && IsBlank(t[before - 1])) --before;
        if (before > 0 && t[before - 1] == '"') --before;
        // The schema must end just before the dot (a closing quote allowed) and start the text or
        // follow a character that cannot continue a name.
        if (sc.empty() || before < sc.size() || t.compare(before - sc.size(), sc.size(), sc) != 0) continue;
        size_t start = before - sc.size();
        if (start > 0 && t[start - 1] == '"') --start;
        if (start == 0 || !IsIdentCont(t[start - 1])) return true;
    }
    return false;
}
