// Function bodies read as the server's scanner reads them: what string
// literals hold and which names are called, and when a body cannot be read
// surely.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pg/function_body_reader.h"

namespace {

using Parts = std::vector<std::string>;

// Exact equality with one whole literal; a literal that merely contains the text does not count.
bool Holds(const BodyReading& reading, const std::string& text) {
    for (const std::string& literal : reading.literals)
        if (literal == text) return true;
    return false;
}
// A call matches only with the same parts in the same order, so {"x", "op"} is not {"op"}.
bool Calls(const BodyReading& reading, const Parts& name) {
    for (const Parts& call : reading.calls)
        if (call == name) return true;
    return false;
}

TEST(FunctionBodyReader, ReadsLiteralsAndCallsAsTheServerDoes) {
    // A null literal or an empty call skips that check; holds and calls give the expected answers.
    struct Case {
        const char* body;
        const char* literal;  // a text it holds, or none
        Parts call;           // a name it calls, or none
        bool holds;
        bool calls;
    };
    // Block comments nest, so an apostrophe or a call inside one is skipped; E strings apply
    // escapes; dollar-quoted text is a literal not read for calls; two literals join only across a
    // newline; calls and doubled quotes inside an executed string are read, unquoted names folded
    // to lower case; a column-list name, qualified column, line comment or quoted identifier is no
    // call, but a comment between a name and its parenthesis still leaves one.
    const Case cases[] = {
        {"/* helper /* v2 */ it's the shared counter */ return nextval('wk_dfseq');", "wk_dfseq", {"nextval"}, true,
         true},
        {"/* old /* v1 */ nextval('wk_dfseq') */ return 1;", "wk_dfseq", {"nextval"}, false, false},
        {"insert into audit (op, note) values (tg_op, E'audited\\n');", "audited\n", {"op"}, true, false},
        {"perform E'it\\'s'; return nextval('wk_dfseq');", "wk_dfseq", {}, true, false},
        {"insert into audit values (tg_op, $t$it's op()$t$);", "it's op()", {"op"}, true, false},
        {"return $$it's$$ || nextval('wk_dfseq');", "wk_dfseq", {}, true, false},
        {"return nextval('wk_' \n 'dfseq');", "wk_dfseq", {}, true, false},
        {"return nextval('wk_' 'dfseq');", "wk_dfseq", {}, false, false},
        {"return nextval(E'\\x77k_dfseq');", "wk_dfseq", {}, true, false},
        {"execute 'select Kvx . \"Op\" ()' into v;", nullptr, {"kvx", "Op"}, false, true},
        {"execute 'select ''nested''' into v;", "nested", {}, true, false},
        {"return tg_op || new.op || op_count;", nullptr, {"op"}, false, false},
        {"-- op()\nreturn 1;", nullptr, {"op"}, false, false},
        {"return \"op(\";", nullptr, {"op"}, false, false},
        {"return x.op /* c */ (1);", nullptr, {"x", "op"}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        BodyReading reading;
        // Every body here reads whole, whatever it holds.
        EXPECT_TRUE(ReadFunctionBody(c.body, &reading));
        if (c.literal) {
            EXPECT_EQ(Holds(reading, c.literal), c.holds);
        }
        if (!c.call.empty()) {
            EXPECT_EQ(Calls(reading, c.call), c.calls);
        }
    }
}

// A plain string's backslash reads as its setting says: both readings
// count. A body no reading takes whole cannot be read surely.
TEST(FunctionBodyReader, APlainBackslashKeepsBothReadingsAndABrokenBodyIsUnsure) {
    // With the backslash read as a plain character, the string ends at it and the trailing -- '
    // closes the last quote, so the body still reads whole; read as an escape, 'it\'s' is one
    // string and wk_dfseq a literal. A literal found in either reading counts.
    BodyReading reading;
    EXPECT_TRUE(ReadFunctionBody("perform 'it\\'s'; return nextval('wk_dfseq'); -- '", &reading));
    EXPECT_TRUE(Holds(reading, "wk_dfseq"));
    // An unclosed quote, two comment openings with one close, dollar tags differing in case, an
    // unclosed quoted identifier, and a U& escape that is not hex each return false.
    for (const char* broken : {"return 'open", "/* open /* nested */", "return $q$open$Q$", "return \"open",
                               "return U&'\\00zzk_dfseq'"}) {
        SCOPED_TRACE(broken);
        BodyReading none;
        EXPECT_FALSE(ReadFunctionBody(broken, &none));
    }
}

// Unquoted parts fold to lower case and lose surrounding spaces; quoted parts keep their case,
// with a doubled quote read as one; three parts are accepted. An apostrophe, an empty quoted name,
// a trailing dot or a leading digit makes no name.
TEST(FunctionBodyReader, NameTextsAsParseIdentReadsThem) {
    struct Case {
        const char* text;
        bool name;
        Parts parts;
    };
    const Case cases[] = {
        {"wk_dfseq", true, {"wk_dfseq"}},
        {" App . \"WK_dfseq\" ", true, {"app", "WK_dfseq"}},
        {"\"we\"\"ird\"", true, {"we\"ird"}},
        {"db.app.wk_dfseq", true, {"db", "app", "wk_dfseq"}},
        {"wk_dfseq_old", true, {"wk_dfseq_old"}},
        {"it's", false, {}},
        {"\"\"", false, {}},
        {"a.", false, {}},
        {"1abc", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Parts parts;
        EXPECT_EQ(ParseNameText(c.text, true, &parts), c.name);
        if (c.name) {
            EXPECT_EQ(parts, c.parts);
        }
    }
    Parts parts;
    // 62 'a', two bytes and 'z' pass the 63-byte name limit; the cut falls before the two-byte
    // sequence rather than inside it, leaving the 62 'a'.
    ASSERT_TRUE(ParseNameText(std::string(62, 'a') + "\xc3\xa9" + "z", true, &parts));
    EXPECT_EQ(parts, Parts{std::string(62, 'a')});
}

// Counts op alone, in a column list, or qualified by its own schema app; op inside a longer name,
// after another qualifier (new, other, xapp), or as a qualifier itself does not count.
TEST(FunctionBodyReader, AnUnsureBodyCountsOnlyAWholeNameOfItsOwnSchema) {
    struct Case {
        const char* text;
        bool names;
    };
    const Case cases[] = {
        {"perform op();", true},
        {"perform App . \"OP\" ();", true},
        {"insert into audit (op, note)", true},
        {"tg_op || op_count", false},
        {"new.op := 1", false},
        {"other.op()", false},
        {"op.col", false},
        {"xapp.op()", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NamesAsWholeName(c.text, "app", "op"), c.names);
    }
}

// U& texts are read with their escapes (the escape character a UESCAPE
// clause names, a surrogate pair joined), literals joined by || as one
// text; a || joining more than literals, or a call of format or concat,
// builds a text the reading cannot tell.
TEST(FunctionBodyReader, UnicodeEscapesAndJoinedLiteralsAreRead) {
    struct Case {
        const char* body;
        const char* literal;
        bool builds;
    };
    // The U& cases: the default backslash escape, one changed by UESCAPE, the six-digit \+ form
    // with a doubled escape giving one backslash, and a surrogate pair. The pieces of a built text
    // are still kept as literals.
    const Case cases[] = {
        {"return nextval(U&'\\0077k_dfseq');", "wk_dfseq", false},
        {"return nextval(U&'!0077k_dfseq' UESCAPE '!');", "wk_dfseq", false},
        {"return nextval(u&'\\+000077k\\\\');", "wk\\", false},
        {"return U&'\\D83D\\DE00';", "\xF0\x9F\x98\x80", false},
        {"return nextval('wk' /* a note */ || '_dfseq');", "wk_dfseq", false},
        {"return nextval('w' || 'k' || E'\\137dfseq');", "wk_dfseq", false},
        {"return nextval(t || '_dfseq');", "_dfseq", true},
        {"return nextval('wk' || t);", "wk", true},
        {"return nextval(format('%s_dfseq', 'wk'));", "wk", true},
        {"return nextval(concat('wk', '_dfseq'));", "wk", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        BodyReading reading;
        EXPECT_TRUE(ReadFunctionBody(c.body, &reading));
        EXPECT_TRUE(Holds(reading, c.literal));
        EXPECT_EQ(reading.buildsText, c.builds);
    }
}

}  // namespace
