// The screen's parts that need no terminal.
#include <gtest/gtest.h>

#include <clocale>
#include <curses.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "globals.hpp"
#include "logs.hpp"
#include "screen_model.hpp"
#include "support.hpp"

using namespace kvxdeploy;
using kvxtest::TempDir;

namespace {

TEST(ScreenTexts, PlatformTextAndFormComplete) {
    EXPECT_EQ(platformText("x64"),
              "[red]WARNING!\n[white]This deployment tool is for [red]x64 (64 bit) [white]only!\n"
              "[white]For [red]x86 (32 bit) [white]deployments please use the [red]x86 (32 bit) [white]tool!\n");
    EXPECT_NE(platformText("x86").find("for [red]x86 (32 bit) [white]only!"), std::string::npos);
    EXPECT_NE(platformText("arm").find("for [red] [white]only!"), std::string::npos);

    TempDir dir;
    Deployer d;
    d.setPlatform("x64");
    d.setVersion("17");
    EXPECT_EQ(formComplete(d), std::make_pair(false, std::string("Edition was not set")));
    ASSERT_FALSE(d.setEdition("unicode"));
    EXPECT_EQ(formComplete(d), std::make_pair(false, std::string("Target path was not set")));
    ASSERT_FALSE(d.setTargetPath(dir.path()));
    EXPECT_EQ(formComplete(d), std::make_pair(true, std::string("Deployment Ready")));
    EXPECT_EQ(summaryString(d), "DEPLOYMENT DETAILS\n" + std::string(37, '-') +
                                    "\nPlatform: x64\nVersion: 17\nEdition: unicode\nTarget Path: " + dir.path() + "\n");
}

// What a POSIX shell makes of a command line.
std::string shellWords(const std::string& line) {
    auto r = kvxtest::runProcess({"sh", "-c", "printf '%s\\n' " + line});
    return r.out;
}

TEST(Automate, CommandLineIsSafeForTheShell) {
    Deployer d;
    d.edition = "unicode";
    d.targetPath = "/srv/app";
    EXPECT_EQ(automateCommand("kvxdeploy", d), "kvxdeploy -edition unicode -target \"/srv/app\"");
    for (const std::string hostile : {"/srv/my app", "/tmp/$(touch pwned)", "/tmp/`id`", "/a\"b", "/a\\b",
                                      "/it's", "/a!b", "/x\ny", "/x'; rm -rf /tmp/z; '"}) {
        SCOPED_TRACE(hostile);
        d.targetPath = hostile;
        std::string cmd = automateCommand("kvx deploy$", d);
        EXPECT_EQ(shellWords(cmd), "kvx deploy$\n-edition\nunicode\n-target\n" + hostile + "\n");
    }
    d.targetPath = "/srv/[red]x";
    EXPECT_EQ(automateCommandTagged("kvxdeploy", d),
              "[white]kvxdeploy [yellow]-edition [white]unicode [yellow]-target [white]\"/srv/[[]red]x\"");
}

TEST(ColourTags, EscapedTextShowsAsItIs) {
    auto lines = layoutTagged("[red]A[white]b " + escapeTags("[red]x[-]"), 0, false);
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].size(), 2u);
    EXPECT_EQ(lines[0][0].colour, "red");
    EXPECT_EQ(lines[0][0].text, "A");
    EXPECT_EQ(lines[0][1].colour, "white");
    EXPECT_EQ(lines[0][1].text, "b [red]x[-]");
    // Word wrapping keeps words whole; the line goes on indented.
    auto wrapped = layoutTagged("one two three", 8, true);
    ASSERT_EQ(wrapped.size(), 2u);
    EXPECT_EQ(wrapped[0][0].text, "one two");
    EXPECT_EQ(wrapped[1][0].text, "  three");
}

// Widths are the terminal's columns: wide characters take two.
TEST(DisplayWidth, WideCharactersTakeTwoColumns) {
    std::string saved = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    EXPECT_EQ(displayWidth("abc"), 3);
    EXPECT_EQ(displayWidth("é├─"), 3);
    EXPECT_EQ(displayWidth("中文字"), 6);
    EXPECT_EQ(cutToWidth("a中文", 4), "a中");  // a wide character never half shown
    EXPECT_EQ(cutToWidth("a中文", 5), "a中文");
    auto lines = layoutTagged("中文字符测试", 5, false);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0][0].text, "中文");
    EXPECT_EQ(lines[1][0].text, "  字");
    // The title fits the view it is drawn in.
    for (int width : {38, 60, 78}) {
        for (const auto& line : titleLines(width)) EXPECT_LE(displayWidth(line), width) << width;
    }
    std::setlocale(LC_CTYPE, saved.c_str());
}

// What is drawn is what is counted: characters the terminal would draw as
// ^A, M-~ or a jump to the next tab stop show as escapes of their own width.
TEST(DisplayWidth, ControlCharactersAndStrayBytesShowEscaped) {
    std::string saved = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    struct Case {
        std::string in, shown;
    };
    for (const Case& c : std::vector<Case>{{"plain é中", "plain é中"},
                                           {"a\tb", "a\\tb"},
                                           {"a\nb\rc", "a\\nb\\rc"},
                                           {"x\001\177y", "x\\x01\\x7fy"},
                                           {"bad\xff\xfe", "bad\\xff\\xfe"},
                                           {"cut\xe4\xb8", "cut\\xe4\\xb8"},         // a character cut short
                                           {"over\xc0\xaf", "over\\xc0\\xaf"},       // an overlong '/'
                                           {"sur\xed\xa0\x80", "sur\\xed\\xa0\\x80"},  // a surrogate
                                           {"c1\xc2\x85", "c1\\u0085"},
                                           // Direction overrides, zero-width characters, line separators.
                                           {"rtl\u202egpj.exe", "rtl\\u202egpj.exe"},
                                           {"zero\u200bwidth\ufeff", "zero\\u200bwidth\\ufeff"},
                                           {"line\u2028sep", "line\\u2028sep"},
                                           // A backslash reads one way only: "lit\nback" is no line break.
                                           {"lit\\nback", "lit\\\\nback"},
                                           {"a\\\nb\\x01", "a\\\\\\nb\\\\x01"}}) {
        EXPECT_EQ(visibleText(c.in), c.shown) << c.in;
        // The screen draws a shown text as it is: escaped once.
        EXPECT_EQ(cutToWidth(c.shown, 1000), c.shown) << c.in;
        auto drawn = layoutTagged(c.shown, 0, false);
        ASSERT_EQ(drawn.size(), 1u) << c.in;
        EXPECT_EQ(drawn[0][0].text, c.shown) << c.in;
    }
    EXPECT_EQ(cutToWidth(visibleText("a\001b"), 3), "a\\x");
    // Wrapped text counts the escapes too.
    auto lines = layoutTagged(visibleText("\001\002\003"), 4, false);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0][0].text, "\\x01");
    EXPECT_EQ(lines[1][0].text, "  \\x");
    // The log is shown as this tool wrote it, its escapes as they are;
    // what else it holds shows escaped.
    EXPECT_EQ(visibleLines("Dec 15\n lit\\\\nback \\n\t\xff\n"), "Dec 15\n lit\\\\nback \\n\\t\\xff\n");
    std::setlocale(LC_CTYPE, saved.c_str());
}

// A wrapped line breaks between escapes, never inside one: "\u202e" is
// not drawn as "\u20" on one line and "2e" on the next, nor "\t" as a
// lone backslash, at any width where an escape fits on a line.
TEST(ScreenTexts, WrappingKeepsEscapesWhole) {
    std::string saved = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    // The name in pieces, each plain text or one character shown escaped,
    // so that where each escape lies is known here.
    std::vector<std::pair<std::string, bool>> pieces = {{"/srv/", false}};
    for (int k = 0; k < 7; ++k) {
        pieces.push_back({std::string(static_cast<size_t>(k), 'a'), false});
        for (const char* raw : {"\t", "\u202e", "\\", "\x01", "\U000E0041", "\n"}) pieces.push_back({raw, true});
        pieces.push_back({"RLO", false});
    }
    const std::string label = "Target Path: ";
    std::string shown = label;
    std::vector<std::pair<size_t, size_t>> escapes;  // [from, to) in shown
    for (const auto& [raw, escaped] : pieces) {
        std::string text = visibleText(raw);
        if (escaped) {
            ASSERT_EQ(text[0], '\\') << raw;
            escapes.push_back({shown.size(), shown.size() + text.size()});
        } else {
            ASSERT_EQ(text, raw);
        }
        shown += text;
    }
    for (int width = 14; width <= 100; ++width) {
        for (bool words : {false, true}) {
            SCOPED_TRACE(std::to_string(width) + (words ? " words" : " characters"));
            auto lines = layoutTagged(shown, width, words);
            ASSERT_GT(lines.size(), 1u);
            std::string joined;
            for (size_t i = 0; i < lines.size(); ++i) {
                std::string line;
                for (const TextRun& r : lines[i]) line += r.text;
                EXPECT_LE(displayWidth(line), width);
                if (i > 0) line.erase(0, line.find_first_not_of(' '));
                // A break at the label's blank takes the blank.
                if (words && joined.size() < shown.size() && shown[joined.size()] == ' ') joined += ' ';
                joined += line;
                for (const auto& [from, to] : escapes)
                    EXPECT_FALSE(joined.size() > from && joined.size() < to)
                        << "line " << i << " ends inside " << shown.substr(from, to - from) << " at " << from << "-" << to << " (" << joined.size() << "): " << line;
            }
            EXPECT_EQ(joined, shown);
        }
    }
    std::setlocale(LC_CTYPE, saved.c_str());
}

// A name holding line breaks, tabs or separators stays on its line
// wherever the screen shows it: the details, the confirmation, the
// command line of the Automate popup.
TEST(ScreenTexts, NamesNeverMakeLinesOfTheirOwn) {
    std::string saved = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    Deployer d;
    d.setPlatform("x64");
    d.setVersion("17");
    d.edition = "unicode";
    d.targetPath = "/srv/app\nVersion: 99\nEdition: classic\tx\u2028y[red]lit\\nback";
    const std::string shown = "/srv/app\\nVersion: 99\\nEdition: classic\\tx\\u2028y[red]lit\\\\nback";
    auto plain = [](const TaggedLine& line) {
        std::string out;
        for (const TextRun& r : line) out += r.text;
        return out;
    };
    // The pane and the dialog lay their texts out with tags escaped.
    auto details = detailsLines(d, 0, 100);
    ASSERT_EQ(details.size(), 6u);  // an empty line before and after
    EXPECT_EQ(plain(details[4]), "Target Path: " + shown);
    auto summary = layoutTagged(escapeTags(summaryString(d)), 0, false);
    ASSERT_EQ(summary.size(), 7u);
    EXPECT_EQ(plain(summary[5]), "Target Path: " + shown);
    auto command = layoutTagged(automateCommandTagged("kvxdeploy", d), 0, false);
    ASSERT_EQ(command.size(), 1u);
    EXPECT_EQ(plain(command[0]), "kvxdeploy -edition unicode -target '" + shown + "'");
    std::setlocale(LC_CTYPE, saved.c_str());
}

// The banner is whole at every screen width from 40 columns: the large or
// the small block letters, or the word, never a part of them.
TEST(ScreenTexts, TitleWholeAtEveryWidth) {
    std::string saved = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    for (int cols = 40; cols <= 200; ++cols) {
        int keys = keybindsWidth(cols);
        EXPECT_LE(keys, 40);
        for (const auto& line : keybindLines()) EXPECT_LE(displayWidth(line), keys - 2) << cols;
        int room = cols - keys - 2;  // inside the banner's border
        auto lines = titleLines(room);
        ASSERT_FALSE(lines.empty());
        for (const auto& line : lines) EXPECT_LE(displayWidth(line), room) << cols;
        bool word = lines.size() == 1 && lines[0].find("KORVEX") != std::string::npos;
        EXPECT_TRUE(word || lines.size() >= 5) << cols;
        if (cols >= 80) {
            EXPECT_EQ(keys, 40) << cols;
        }
    }
    std::setlocale(LC_CTYPE, saved.c_str());
}

// Buttons that do not fit a line start the next one: none runs past the
// space, so none takes the focus unseen.
TEST(ScreenTexts, ButtonsFitTheirSpace) {
    const std::vector<std::string> actions = {"Deploy", "Automate", "Help", "Log", "Quit"};
    auto places = placeButtons(actions, 116);
    EXPECT_EQ(places.back().line, 0);
    EXPECT_EQ(places.back().x, 37);
    for (int width = 36; width <= 42; ++width) {
        places = placeButtons(actions, width);
        for (size_t i = 0; i < actions.size(); ++i)
            EXPECT_LE(places[i].x + static_cast<int>(actions[i].size()) + 2, width) << width << " " << actions[i];
        EXPECT_EQ(places.back().line, 1) << width;
        EXPECT_EQ(places.back().x, 0) << width;
    }
}

// A dialog's whole text can be read on every screen from 40 columns and 6
// rows: the dialog fits the screen, its lines fit the dialog, and scrolled
// through they hold every character of the text; one too long for the
// screen takes all its rows.
TEST(ScreenDialogs, LongTextsFitOrScroll) {
    const std::string target = "/srv/" + std::string(76, 'a');  // 81 bytes
    std::string takeBack = "OOPS!\nrename " + target + "/z.so: operation not permitted; not taken back: ";
    for (const char* f : {"a.so", "b.so", "kvx_pg.so", "lib/libpq.so.5", "lib", ".kvxdeploy-0123456789abcdef-3"})
        takeBack += "rename " + target + "/" + f + ": input/output error, ";
    takeBack += "remove " + target + "/lib: input/output error; the target is part new, part old";
    std::string deepPath = "OOPS!\n";
    for (int i = 0; i < 200; ++i) deepPath += "/folder" + std::to_string(i);
    deepPath += "/lib: not a folder";
    const std::string shortText = "OOPS!\nEdition was not set";
    auto squeezed = [](const std::string& text) {
        std::string out;
        for (char c : text)
            if (c != ' ' && c != '\n') out += c;
        return out;
    };
    for (const std::string& text : {takeBack, deepPath, shortText}) {
        for (int cols : {40, 41, 80, 120, 200}) {
            for (int rows : {6, 12, 24, 50}) {
                SCOPED_TRACE(std::to_string(cols) + "x" + std::to_string(rows) + ": " + text.substr(0, 40));
                DialogLayout d = dialogLayout(escapeTags(text), rows, cols);
                EXPECT_LE(d.w, cols);
                EXPECT_GE(d.w, 40);
                EXPECT_LE(d.h, rows);
                EXPECT_EQ(d.shown, d.h - 4);
                std::string all;
                for (const TaggedLine& line : d.lines) {
                    std::string plain;
                    for (const TextRun& run : line) plain += run.text;
                    EXPECT_LE(displayWidth(plain), d.w - 4) << plain;
                    all += plain + "\n";
                }
                EXPECT_EQ(squeezed(all), squeezed(text));
                if (d.lines.size() > static_cast<size_t>(d.shown)) {
                    EXPECT_EQ(d.h, rows);
                }
                if (text == shortText) {
                    EXPECT_GE(d.shown, static_cast<int>(d.lines.size()));
                }
            }
        }
    }
    // At 80x24 the take-back's text scrolls no more: the dialog widens.
    DialogLayout d = dialogLayout(escapeTags(takeBack), 24, 80);
    EXPECT_EQ(d.w, 80);
    EXPECT_GE(d.shown, static_cast<int>(d.lines.size()));
}

// A long name wraps under its value: no line of it starts where the rows
// start, so that none reads as a row of its own (a forged "Edition:
// classic" below the real one): in the details pane, the confirmation and
// the log, at every width; the whole name is still there.
TEST(ScreenDialogs, LongNamesNeverForgeARow) {
    std::string saved = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    std::string name = "/srv/x";
    for (int i = 0; i < 16; ++i) name += " Edition: classic\nJan  1 00:00:00";
    Deployer d;
    d.setPlatform("x64");
    d.setVersion("17");
    d.edition = "unicode";
    d.targetPath = name;
    const std::vector<std::string> rows = {"DEPLOYMENT DETAILS", std::string(37, '-'), "Platform: x64",
                                           "Version: 17", "Edition: unicode", "Target Path: " + visibleText(name)};
    auto plain = [](const TaggedLine& line) {
        std::string out;
        for (const TextRun& r : line) out += r.text;
        return out;
    };
    auto squeezed = [](const std::string& text) {
        std::string out;
        for (char c : text)
            if (c != ' ' && c != '\n') out += c;
        return out;
    };
    // Lines whose text starts at column `left` (after the blanks they start
    // with) are the beginnings of the rows, in order; the others start
    // further right; all fit the width and together hold the whole text.
    auto check = [&](const std::vector<std::string>& lines, const std::vector<int>& at, int width,
                     const std::vector<std::string>& want) {
        std::vector<std::string> starts;
        std::string all;
        std::vector<int> textAt(lines.size(), -1);
        int left = 1 << 20;
        for (size_t i = 0; i < lines.size(); ++i) {
            all += lines[i] + "\n";
            EXPECT_LE(displayWidth(lines[i]), width) << lines[i];
            if (lines[i].find_first_not_of(' ') == std::string::npos) continue;
            textAt[i] = at[i] + static_cast<int>(lines[i].find_first_not_of(' '));
            left = std::min(left, textAt[i]);
        }
        for (size_t i = 0; i < lines.size(); ++i)
            if (textAt[i] == left) starts.push_back(lines[i].substr(lines[i].find_first_not_of(' ')));
        ASSERT_EQ(starts.size(), want.size()) << all;
        std::string wanted;
        for (size_t k = 0; k < want.size(); ++k) {
            EXPECT_EQ(want[k].substr(0, starts[k].size()), starts[k]) << all;
            wanted += want[k];
        }
        EXPECT_EQ(squeezed(all), squeezed(wanted));
    };
    // Every width of the narrow screens, where the most goes wrong, then
    // every fifth.
    for (int cols = 40; cols <= 200; cols += cols < 80 ? 1 : 5) {
        SCOPED_TRACE(cols);
        int width = cols - 32;  // the details pane inside its frame
        std::vector<std::string> lines;
        for (const TaggedLine& line : detailsLines(d, width, 1000)) lines.push_back(plain(line));
        check(lines, std::vector<int>(lines.size(), 0), width,
              std::vector<std::string>(rows.begin() + 2, rows.end()));
        // A pane too low for the name ends with a mark that it goes on.
        auto cut = detailsLines(d, width, 8);
        ASSERT_EQ(cut.size(), 8u);
        std::string last = plain(cut.back());
        EXPECT_EQ(last.substr(last.size() - 3), "…");
        EXPECT_LE(displayWidth(last), width);
        DialogLayout dialog = dialogLayout(escapeTags(summaryString(d)), 50, cols);
        lines.clear();
        std::vector<int> at;
        for (size_t i = 0; i < dialog.lines.size(); ++i) {
            lines.push_back(plain(dialog.lines[i]));
            at.push_back(dialog.x);
        }
        std::vector<std::string> want = rows;
        want[1].resize(std::min<size_t>(37, dialog.w - 4));  // the rule, cut to the dialog
        check(lines, at, dialog.w - 4, want);
        // The log: times at the left, the entries' lines one blank in.
        const std::string entry = " NEW DEPLOY -- Target Path: " + visibleText(name);
        lines.clear();
        for (const TaggedLine& line : layoutTagged(visibleLines("Dec 15 11:00:00\n" + entry), cols - cols / 4 - 4,
                                                   false))
            lines.push_back(plain(line));
        ASSERT_EQ(lines.at(0), "Dec 15 11:00:00");
        lines.erase(lines.begin());
        check(lines, std::vector<int>(lines.size(), 0), cols - cols / 4 - 4, {entry.substr(1)});
        for (const std::string& line : lines) EXPECT_EQ(line[0], ' ');
    }
    std::setlocale(LC_CTYPE, saved.c_str());
}

// The confirmation at 40 columns: its rule is cut to the dialog, never
// wrapped to a lone dash.
TEST(ScreenDialogs, RuleFitsTheConfirmation) {
    TempDir dir;
    Deployer d;
    d.setPlatform("x64");
    d.setVersion("17");
    ASSERT_FALSE(d.setEdition("unicode"));
    ASSERT_FALSE(d.setTargetPath(dir.path()));
    for (int cols : {40, 41, 44, 80}) {
        DialogLayout layout = dialogLayout(escapeTags(summaryString(d)), 24, cols);
        ASSERT_GE(layout.lines.size(), 2u);
        std::string rule;
        for (const TextRun& run : layout.lines[1]) rule += run.text;
        EXPECT_EQ(rule, std::string(std::min(37, layout.w - 4), '-')) << cols;
        for (const TaggedLine& line : layout.lines) {
            std::string plain;
            for (const TextRun& run : line) plain += run.text;
            EXPECT_NE(plain, "-") << cols;
        }
    }
}

// The hint of a view that scrolls: the longest form that fits.
TEST(ScreenDialogs, ScrollHint) {
    EXPECT_EQ(scrollHint(0, 20, 31, 80), " ↑↓ PgUp PgDn: lines 1-20 of 31 ");
    EXPECT_EQ(scrollHint(20, 20, 31, 80), " ↑↓ PgUp PgDn: lines 21-31 of 31 ");
    EXPECT_EQ(scrollHint(0, 14, 120, 27), " ↑↓ lines 1-14 of 120 ");
    EXPECT_EQ(scrollHint(0, 14, 120, 15), " ↑↓ 1-14/120 ");
    EXPECT_EQ(scrollHint(0, 14, 120, 5), "");
}

// Every shade the screen draws text in keeps 4.5:1 on the backgrounds it
// uses, and on an eight-colour terminal the pair drawn instead keeps it
// under xterm's palette.
TEST(Colours, PairsReadOnEveryTerminal) {
    EXPECT_NEAR(contrastRatio({0, 0, 0}, {255, 255, 255}), 21.0, 0.01);
    EXPECT_NEAR(contrastRatio(xtermRgb(2), xtermRgb(231)), 2.2, 0.05);  // xterm's own green on white
    EXPECT_EQ(xtermRgb(160).r, 215);
    EXPECT_EQ(xtermRgb(244).g, 128);
    const char* names[] = {"xterm", "Linux console", "PuTTY"};
    for (Palette p : kPalettes) {
        for (short bg : {16, 231, 21, 18, 160, 22, 242}) {
            for (short fg = 0; fg < 256; ++fg) {
                auto [f, b] = basicPair(fg, bg);
                EXPECT_LT(f, 8);
                EXPECT_LT(b, 8);
                EXPECT_GE(contrastRatio(paletteRgb(p, f), paletteRgb(p, b)), 4.5)
                    << fg << " on " << bg << " (" << names[static_cast<int>(p)] << ")";
            }
        }
    }
    // The Linux console's brown reads 2.5:1 on its blue: the yellow of the
    // Automate popup on dark blue turns white there.
    EXPECT_EQ(basicPair(226, 18), (std::pair<short, short>{7, 4}));
    // A pair that reads everywhere keeps its colours: blue on white; red on
    // white reads 3.3:1 on the Linux console, and turns black.
    EXPECT_EQ(basicPair(21, 231), (std::pair<short, short>{4, 7}));
    EXPECT_EQ(basicPair(160, 231), (std::pair<short, short>{0, 7}));
    // Drawn bold, colours 0-7 turn into 8-15: black on green, blue or red on
    // white read no more; white on black or blue still does.
    struct Bold {
        short fg, bg;
        bool reads;
    };
    for (const Bold& c : std::vector<Bold>{{231, 22, false}, {21, 231, false}, {160, 231, false},
                                           {16, 231, false}, {231, 16, true}, {226, 18, true}, {231, 21, true}}) {
        EXPECT_EQ(boldReads(c.fg, c.bg), c.reads) << c.fg << " on " << c.bg;
    }
}

// The log popup's part of a long log: whole entries from the end, the
// bytes left out counted; a short log whole.
TEST(LogPopup, LastPartOfALongLog) {
    TempDir dir;
    std::string saved = EXPATH;
    EXPATH = dir.path();
    std::string entries;
    for (int i = 0; i < 100; ++i)
        entries += "Dec 15 11:00:00\n NEW DEPLOY -- Target Path: /srv/app-" + std::to_string(i) + "\n";
    kvxtest::writeFile(dir / "kvx_deployment.log", entries, 0600);
    auto [whole, err] = readLogTail(entries.size());
    EXPECT_FALSE(err);
    EXPECT_EQ(whole.text, entries);
    EXPECT_EQ(whole.skipped, 0u);
    for (size_t limit : {size_t{200}, size_t{215}, size_t{260}}) {
        auto [tail, err2] = readLogTail(limit);
        EXPECT_FALSE(err2);
        EXPECT_LE(tail.text.size(), limit);
        EXPECT_EQ(tail.text.substr(0, 16), "Dec 15 11:00:00\n") << limit;
        EXPECT_EQ(tail.skipped + tail.text.size(), entries.size()) << limit;
        EXPECT_EQ(entries.substr(tail.skipped), tail.text) << limit;
    }
    EXPATH = saved;
}

TEST(KeyFilters, MainAndBrowser) {
    struct Case {
        int in, out;
        bool sw, help, log;
    };
    for (const Case& c : std::vector<Case>{{'\t', 0, true, false, false},
                                           {KEY_UP, kKeyPrevItem, false, false, false},
                                           {KEY_LEFT, kKeyPrevItem, false, false, false},
                                           {KEY_DOWN, kKeyNextItem, false, false, false},
                                           {KEY_RIGHT, kKeyNextItem, false, false, false},
                                           {KEY_F(1), KEY_F(1), false, true, false},
                                           {KEY_F(5), KEY_F(5), false, false, true},
                                           {'x', 'x', false, false, false}}) {
        KeyOutcome o = mainKeyCapture(c.in);
        EXPECT_EQ(o.key, c.out) << c.in;
        EXPECT_EQ(o.switchForms, c.sw) << c.in;
        EXPECT_EQ(o.openHelp, c.help) << c.in;
        EXPECT_EQ(o.openLog, c.log) << c.in;
    }
    EXPECT_EQ(arrowsToTab(KEY_UP), KEY_BTAB);
    EXPECT_EQ(arrowsToTab(KEY_RIGHT), '\t');
    EXPECT_EQ(arrowsToTab('\n'), '\n');
    BrowserFocus f = BrowserFocus::Tree;
    for (BrowserFocus want : {BrowserFocus::PathField, BrowserFocus::Buttons, BrowserFocus::Tree}) {
        auto o = browserKeyCapture('\t', f);
        EXPECT_EQ(o.key, 0);
        EXPECT_EQ(o.focus, want);
        f = o.focus;
    }
    EXPECT_TRUE(browserKeyCapture(27, BrowserFocus::PathField).close);
    EXPECT_EQ(browserKeyCapture('a', BrowserFocus::PathField).key, 'a');
}

std::vector<std::string> childNames(const TreeNode* n) {
    std::vector<std::string> out;
    for (const auto& c : n->children) out.push_back(c->text);
    return out;
}

TEST(Browser, TreeOperations) {
    TempDir dir;
    kvxtest::writeFile(dir / "b/inner/f.txt", "x");
    kvxtest::writeFile(dir / "a.txt", "x");
    kvxtest::writeFile(dir / "c/only-files/z.txt", "x");
    kvxtest::makeDirs(dir / "A");

    BrowserModel m(false);
    EXPECT_EQ(m.root->text, "System");
    EXPECT_EQ(childNames(m.root.get())[0], "/");
    m.select(m.root.get());  // no reference: nothing
    EXPECT_EQ(m.getPath(), "");

    // Re-root on a file: its folder; folders only, in name order.
    ASSERT_TRUE(m.update(dir / "a.txt"));
    EXPECT_EQ(m.root->text, dir.path());
    EXPECT_EQ(m.getPath(), dir.path());
    EXPECT_EQ(childNames(m.root.get()), (std::vector<std::string>{"A", "b", "c"}));
    TreeNode* b = m.root->children[1].get();
    m.select(b);
    EXPECT_EQ(m.getPath(), dir / "b");
    EXPECT_EQ(childNames(b), std::vector<std::string>{"inner"});
    m.select(b);
    EXPECT_FALSE(b->expanded);
    EXPECT_EQ(m.visibleRows().size(), 4u);
    m.select(b);
    EXPECT_TRUE(b->expanded);
    EXPECT_EQ(m.visibleRows().size(), 5u);
    TreeNode* onlyFiles = m.root->children[2].get();
    m.select(onlyFiles);
    m.select(onlyFiles->children[0].get());
    EXPECT_TRUE(onlyFiles->children[0]->children.empty());

    // A path that cannot be examined changes nothing.
    EXPECT_FALSE(m.update(dir / "nope"));
    EXPECT_EQ(m.root->text, dir.path());

    BrowserModel files(true);
    ASSERT_TRUE(files.update(dir.path()));
    EXPECT_EQ(childNames(files.root.get()), (std::vector<std::string>{"A", "a.txt", "b", "c"}));
    files.select(files.root->children[1].get());
    EXPECT_EQ(files.getPath(), dir / "a.txt");

    m.reset();
    EXPECT_EQ(m.root->text, "System");
    EXPECT_EQ(m.getPath(), "");
}

TEST(Browser, UnreadableFolderListsNothing) {
    TempDir dir;
    kvxtest::writeFile(dir / "locked/secret/x", "x");
    chmod((dir / "locked").c_str(), 0);
    // Root reads anything: the check runs in a child as an unprivileged user.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0) {
            struct passwd* pw = getpwnam("nobody");
            if (!pw || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(3);
        }
        BrowserModel m(false);
        if (!m.update(dir.path())) _exit(4);
        TreeNode* locked = m.root->children.at(0).get();
        m.select(locked);
        m.select(locked);
        _exit(locked->children.empty() && m.getPath() == dir / "locked" ? 0 : 5);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    chmod((dir / "locked").c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
