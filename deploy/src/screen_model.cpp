/*
 * Pure helpers behind the screen: the texts it shows, widths and wrapping of colour-tagged text,
 * dialog and button geometry, colour choice for terminals with few colours, key translation for
 * the forms, and the folder browser's tree. Colour tags are words in brackets that set the colour
 * of the text after them. parseTagged splits a text into coloured cells per line, layoutTagged
 * wraps those cells into runs, and dialogLayout and detailsLines size their panes from that
 * result. BrowserModel keeps a tree of nodes: reset or update builds its root, select reads a
 * folder's entries the first time it is chosen and later toggles it, and visibleRows flattens the
 * expanded part for drawing.
 */
#include "screen_model.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <curses.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h>

#include "utf8.hpp"

namespace kvxdeploy {

// ---- texts -----------------------------------------------------------------

std::string platformText(const std::string& platform) {
    // For a platform other than "x64" or "x86", both names stay empty and the warning still names
    // no tool. With "x64", the text names x64 as this tool's platform and points x86 users to the
    // other tool.
    std::string thisOne, otherOne;
    if (platform == "x64") {
        thisOne = "x64 (64 bit)";
        otherOne = "x86 (32 bit)";
    } else if (platform == "x86") {
        thisOne = "x86 (32 bit)";
        otherOne = "x64 (64 bit)";
    }
    return "[red]WARNING!\n[white]This deployment tool is for [red]" + thisOne + " [white]only!\n" +
           "[white]For [red]" + otherOne + " [white]deployments please use the [red]" + otherOne + " [white]tool!\n";
}

// Written in colour tags like every shown text; parseTagged turns each tab into four blanks, which
// indents the edition lines.
const char* const helpText =
    "\n"
    "[white]The fields below are required to deploy the driver.\n"
    "\n"
    "[yellow]Edition\n"
    "[white]Select the edition of the driver to install:\n"
    "\tClassic x86: PostgreSQL 9.6 to 17 with DataFlex 19.1 and earlier (OEM and ANSI character data)\n"
    "\tUnicode x86: PostgreSQL 9.6 to 17 with DataFlex 20 and later, 32 bit\n"
    "\tUnicode x64: PostgreSQL 9.6 to 17 with DataFlex 20 and later, 64 bit\n"
    "\n"
    "[yellow]Target Path\n"
    "[white]The location of your application. All necessary driver and client files will be deployed to "
    "this folder.\n";

const char* const automateText = "\n[white]The following deployment command has been copied to your clipboard:\n\n\n";

std::vector<std::string> titleLines(int width) {
    static const std::vector<std::string> large = {
        "██╗  ██╗ ██████╗ ██████╗ ██╗   ██╗███████╗██╗  ██╗",
        "██║ ██╔╝██╔═══██╗██╔══██╗██║   ██║██╔════╝╚██╗██╔╝",
        "█████╔╝ ██║   ██║██████╔╝██║   ██║█████╗   ╚███╔╝ ",
        "██╔═██╗ ██║   ██║██╔══██╗╚██╗ ██╔╝██╔══╝   ██╔██╗ ",
        "██║  ██╗╚██████╔╝██║  ██║ ╚████╔╝ ███████╗██╔╝ ██╗",
        "╚═╝  ╚═╝ ╚═════╝ ╚═╝  ╚═╝  ╚═══╝  ╚══════╝╚═╝  ╚═╝",
    };
    // Five columns a letter: the banner of a screen 80 columns wide.
    static const std::vector<std::string> small = {
        "█   █  ███  ████  █   █ █████ █   █",
        "█  █  █   █ █   █ █   █ █      █ █ ",
        "███   █   █ ████  █   █ ████    █  ",
        "█  █  █   █ █  █   █ █  █      █ █ ",
        "█   █  ███  █   █   █   █████ █   █",
    };
    static const std::vector<std::string> word = {"KORVEX"};
    // The first banner whose top line fits is taken, largest first. The one-word banner is taken
    // even when it is wider than the room. At one column a block, the large banner is 50 columns
    // and the small one 35.
    const auto& banner = displayWidth(large[0]) <= width   ? large
                         : displayWidth(small[0]) <= width ? small
                                                           : word;
    // Indented by up to four blanks, as far as the room allows.
    std::string indent(std::clamp(width - displayWidth(banner[0]), 0, 4), ' ');
    std::vector<std::string> out;
    for (const auto& line : banner) out.push_back(indent + line);
    return out;
}

int keybindsWidth(int cols) {
    // The longest binding and the box's borders; the banner's box keeps 17
    // columns, room for its word.
    int least = 0;
    for (const auto& line : keybindLines()) least = std::max(least, displayWidth(line));
    // The longest binding is 21 columns, so the lower bound is 23. With 80 columns the result is
    // 63 capped to 40. With 35 columns the result is 18, raised to 23, even though that leaves the
    // banner's box less than 17.
    return std::clamp(cols - 17, least + 2, 40);
}

std::vector<std::string> keybindLines() {
    return {"Enter: Make Selection", "Escape: Go Back", "TAB: Navigate Frames", "↑↓←→: Navigate Fields",
            "Ctrl + C: Exit"};
}

std::string detailsString(const Deployer& d) {
    // Works on a copy, so the caller's deployer keeps its raw values; only the four fields shown
    // are passed through visibleText.
    Deployer shown = d;
    for (std::string* value : {&shown.version, &shown.edition, &shown.platform, &shown.targetPath})
        *value = visibleText(*value);
    return shown.String();
}

std::vector<TaggedLine> detailsLines(const Deployer& d, int width, int height) {
    // escapeTags keeps a '[' in a path from being read as a colour tag. No word wrap is used, so a
    // long path breaks at the column edge.
    std::vector<TaggedLine> lines = layoutTagged(escapeTags(detailsString(d)), width, false);
    if (lines.size() <= static_cast<size_t>(std::max(height, 0))) return lines;
    // A negative height counts as zero and yields no lines. With height 3 and five laid-out lines,
    // three are kept and the third is rewritten.
    lines.resize(static_cast<size_t>(std::max(height, 0)));
    if (lines.empty()) return lines;
    // The last line shown says that the value goes on below the pane.
    TaggedLine& last = lines.back();
    std::string text;
    for (const TextRun& r : last) text += r.text;
    std::string colour = last.empty() ? "" : last.back().colour;
    // The rewritten line becomes a single run in the colour of its last run. It is cut to one
    // column less than the width so that the "…" still fits.
    last = {{colour, cutToWidth(text, std::max(width, 1) - 1) + "…"}};
    return lines;
}

std::string summaryString(const Deployer& d) {
    return "DEPLOYMENT DETAILS\n" + std::string(37, '-') + detailsString(d);
}

std::pair<bool, std::string> formComplete(const Deployer& d) { return d.isReady(); }

// ---- the unattended command line ---------------------------------------------

std::string shellQuote(const std::string& word) {
    // Double quotes are used when the word holds none of the characters this list names as needing
    // care inside them. Otherwise single quotes are used, with each quote written as '\''; for
    // example, a'b$ becomes 'a'\''b$'.
    if (word.find_first_of("\"$`\\!\n") == std::string::npos) return "\"" + word + "\"";
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string shellWord(const std::string& word) {
    // An empty word is not plain, so it comes out as "" rather than vanishing from the command.
    bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '+' || c == '/' || c == ',';
    });
    return plain ? word : shellQuote(word);
}

std::string automateCommand(const std::string& programName, const Deployer& d) {
    // The target is quoted even when it is plain, so "/opt/app" is written with its quotes. The
    // program name and edition stay bare when every character is in the plain set.
    return shellWord(programName) + " -edition " + shellWord(d.edition) + " -target " + shellQuote(d.targetPath);
}

std::string automateCommandTagged(const std::string& programName, const Deployer& d) {
    // Each word as the browser shows names: a tab or a line break in the
    // path shows as its escape, not as a line of its own.
    auto shown = [](const std::string& word) { return escapeTags(visibleText(word)); };
    // The order matters: quoting comes first, so the shown text matches the copied command.
    // visibleText follows, then escapeTags last, so the brackets of an escape or of a path show as
    // written instead of being taken as tags.
    return "[white]" + shown(shellWord(programName)) + " [yellow]-edition [white]" + shown(shellWord(d.edition)) +
           " [yellow]-target [white]" + shown(shellQuote(d.targetPath));
}

// ---- colour tags ---------------------------------------------------------------

std::string escapeTags(const std::string& text) {
    std::string out;
    for (char c : text) {
        // parseTagged reads "[[]" back as a single '[', so an escaped text shows exactly as given.
        if (c == '[') out += "[[]";
        else out += c;
    }
    return out;
}

static bool isColourName(const std::string& name) {
    // "-" goes back to the default colour. Besides the names, a number of up to three digits is
    // accepted as a palette colour, like the "250" the tree uses. An empty name is never a colour.
    static const char* const names[] = {"white", "yellow", "red", "green", "blue", "black", "darkblue", "-"};
    for (const char* n : names)
        if (name == n) return true;
    return !name.empty() && name.size() <= 3 && std::all_of(name.begin(), name.end(), ::isdigit);
}

namespace {

// Columns the terminal gives a character: two for wide (CJK) ones, none
// for combining ones; one where the locale does not know it.
int charWidth(char32_t code) {
    int w = ::wcwidth(static_cast<wchar_t>(code));
    return w >= 0 ? w : 1;
}

}  // namespace

int displayWidth(const std::string& text) {
    int n = 0;
    // nextChar advances i past one character, so the loop sums columns per character, not per
    // byte.
    for (size_t i = 0; i < text.size();) n += charWidth(nextChar(text, i));
    return n;
}

// Gives the longest prefix that fits and never splits a character. A wide character that would
// cross the limit is left out whole: "ab中" at width 3 gives "ab".
std::string cutToWidth(const std::string& text, int width) {
    int n = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t start = i;
        int w = charWidth(nextChar(text, i));
        if (n + w > width) return text.substr(0, start);
        n += w;
    }
    return text;
}

std::string fitToWidth(const std::string& text, int width) {
    if (displayWidth(text) <= width) return text;
    // One column is kept for the "…": "abcdef" at width 4 gives "abc…". A width of zero or less
    // gives an empty text.
    return width > 0 ? cutToWidth(text, width - 1) + "…" : "";
}

std::vector<ButtonPlace> placeButtons(const std::vector<std::string>& labels, int width) {
    std::vector<ButtonPlace> out;
    ButtonPlace at;
    for (const std::string& label : labels) {
        int w = displayWidth(label) + 2;
        if (at.x > 0 && at.x + w > width) at = {at.line + 1, 0};
        out.push_back(at);
        at.x += w + 2;
    }
    return out;
}

// ---- dialogs and views that scroll ------------------------------------------------

// The text with each rule (a line of dashes) cut to `width` columns: a
// rule that wrapped would leave a lone dash on a line of its own.
static std::string rulesCut(const std::string& text, int width) {
    std::string out;
    // The loop runs while start is at most the size, so a text ending in a line break keeps its
    // last, empty line. Rules are measured in bytes, which equals columns for dashes; an empty
    // line is never taken for a rule.
    for (size_t start = 0; start <= text.size();) {
        size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        if (line.size() > static_cast<size_t>(std::max(width, 1)) && line.find_first_not_of('-') == std::string::npos)
            line.resize(static_cast<size_t>(std::max(width, 1)));
        out += line;
        if (end < text.size()) out += '\n';
        start = end + 1;
    }
    return out;
}

DialogLayout dialogLayout(const std::string& text, int rows, int cols) {
    int longest = 0;
    for (const auto& line : layoutTagged(text, 0, false)) {
        int n = 0;
        for (const auto& r : line) n += displayWidth(r.text);
        longest = std::max(longest, n);
    }
    DialogLayout d;
    // The width is the smallest of the screen, the longest unwrapped line plus six, and three
    // quarters of the screen, but no less than 40 where the screen allows. For example, with 100
    // columns and a longest line of 50, the width is 56 and the text wraps at 52 columns.
    d.w = std::min({cols, std::max(40, longest + 6), std::max(40, cols * 3 / 4)});
    d.lines = layoutTagged(rulesCut(text, d.w - 4), d.w - 4, true);
    // A long text takes the whole width before it has to scroll.
    if (static_cast<int>(d.lines.size()) + 5 > rows && d.w < cols) {
        d.w = cols;
        d.lines = layoutTagged(rulesCut(text, d.w - 4), d.w - 4, true);
    }
    int widest = 0;
    for (const auto& line : d.lines) {
        int n = 0;
        for (const auto& r : line) n += displayWidth(r.text);
        widest = std::max(widest, n);
    }
    // The margin centres the widest wrapped line but is never less than two columns.
    d.x = std::max(2, (d.w - widest) / 2);
    d.h = std::min(rows, static_cast<int>(d.lines.size()) + 5);
    // The rows for the text are the height less four, at least one. They are less than the line
    // count exactly when the text must scroll.
    d.shown = std::max(d.h - 4, 1);
    return d;
}

std::string scrollHint(size_t top, size_t shown, size_t total, int width) {
    std::string first = std::to_string(top + 1), last = std::to_string(std::min(total, top + shown)),
                all = std::to_string(total);
    // The hints are tried from longest to shortest, and the first that fits is used. An empty text
    // means that no hint fits.
    for (const std::string& hint : {" ↑↓ PgUp PgDn: lines " + first + "-" + last + " of " + all + " ",
                                    " ↑↓ lines " + first + "-" + last + " of " + all + " ",
                                    " ↑↓ " + first + "-" + last + "/" + all + " "})
        if (displayWidth(hint) <= width) return hint;
    return "";
}

// ---- colours ---------------------------------------------------------------------

Rgb paletteRgb(Palette palette, int colour) {
    static const Rgb xterm[16] = {{0, 0, 0},       {205, 0, 0},     {0, 205, 0},     {205, 205, 0},
                                  {0, 0, 238},     {205, 0, 205},   {0, 205, 205},   {229, 229, 229},
                                  {127, 127, 127}, {255, 0, 0},     {0, 255, 0},     {255, 255, 0},
                                  {92, 92, 255},   {255, 0, 255},   {0, 255, 255},   {255, 255, 255}};
    static const Rgb linuxConsole[16] = {{0, 0, 0},     {170, 0, 0},     {0, 170, 0},     {170, 85, 0},
                                         {0, 0, 170},   {170, 0, 170},   {0, 170, 170},   {170, 170, 170},
                                         {85, 85, 85},  {255, 85, 85},   {85, 255, 85},   {255, 255, 85},
                                         {85, 85, 255}, {255, 85, 255},  {85, 255, 255},  {255, 255, 255}};
    static const Rgb putty[16] = {{0, 0, 0},     {187, 0, 0},    {0, 187, 0},    {187, 187, 0},
                                  {0, 0, 187},   {187, 0, 187},  {0, 187, 187},  {187, 187, 187},
                                  {85, 85, 85},  {255, 85, 85},  {85, 255, 85},  {255, 255, 85},
                                  {85, 85, 255}, {255, 85, 255}, {85, 255, 255}, {255, 255, 255}};
    static const int level[6] = {0, 95, 135, 175, 215, 255};
    // Colours 0 to 15 come from the chosen palette, with a negative number read as 0. Colours 16
    // to 231 form a 6×6×6 cube, and colours from 232 up are a grey ramp.
    if (colour < 16) {
        const Rgb* basic = palette == Palette::LinuxConsole ? linuxConsole : palette == Palette::Putty ? putty : xterm;
        return basic[std::max(colour, 0)];
    }
    if (colour < 232) {
        int i = colour - 16;
        // The cube index is split into base-6 digits for red, green and blue. Colour 196 gives i =
        // 180, digits 5, 0, 0, and so (255, 0, 0).
        return {level[i / 36], level[i / 6 % 6], level[i % 6]};
    }
    // Colour 250 gives 8 + 10 × 18 = 188 on each channel.
    int grey = 8 + 10 * (colour - 232);
    return {grey, grey, grey};
}

Rgb xtermRgb(int colour) { return paletteRgb(Palette::Xterm, colour); }

double contrastRatio(Rgb a, Rgb b) {
    // Each channel is linearised from sRGB and weighted into a luminance. The ratio adds 0.05 to
    // both sides, so it runs from 1 (equal colours) to 21 (black and white).
    auto lum = [](Rgb c) {
        auto lin = [](int v) {
            double x = v / 255.0;
            return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
    };
    double la = lum(a), lb = lum(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The lowest contrast of a pair among the palettes.
static double worstContrast(int fg, int bg) {
    // It starts at 21, the highest ratio possible, so any palette can only lower it.
    double worst = 21;
    for (Palette p : kPalettes) worst = std::min(worst, contrastRatio(paletteRgb(p, fg), paletteRgb(p, bg)));
    return worst;
}

std::pair<short, short> basicPair(short fg, short bg) {
    // The basic colour of a shade: greys by their lightness, other colours
    // by the channels that carry them (red 1, green 2, blue 4, as ANSI
    // numbers them).
    auto nearest = [](short c) -> short {
        // Colours 8 to 15 fall back to their colour 0 to 7, since only eight colours are assumed
        // here.
        if (c < 8) return c;
        if (c < 16) return static_cast<short>(c - 8);
        Rgb v = xtermRgb(c);
        // A grey becomes white (7) or black (0), whichever it is farther from. Grey 250 at 188 has
        // a ratio of about 11 against black and about 1.9 against white, so it becomes 7.
        if (v.r == v.g && v.g == v.b) return contrastRatio(v, {0, 0, 0}) >= contrastRatio(v, {255, 255, 255}) ? 7 : 0;
        int top = std::max({v.r, v.g, v.b});
        // A channel counts when it reaches at least half the strongest one. Colour 208, (255, 135,
        // 0), turns on red and green and gives 3.
        auto on = [top](int channel) { return channel * 2 >= top ? 1 : 0; };
        return static_cast<short>(on(v.r) | on(v.g) << 1 | on(v.b) << 2);
    };
    short f = nearest(fg), b = nearest(bg);
    // 4.5 is the ratio each pair must reach on every palette in kPalettes, not just on xterm.
    if (worstContrast(f, b) >= 4.5) return {f, b};
    short white = 7, black = 0;
    // When the mapped pair does not read, the background is kept and only the text changes, to
    // whichever of white or black reads better on it.
    short text = worstContrast(white, b) >= worstContrast(black, b) ? white : black;
    // Where neither reads on every palette (the red of the Linux console and
    // PuTTY takes neither their grey white nor black), white on black does.
    if (worstContrast(text, b) < 4.5) return {white, black};
    return {text, b};
}

bool boldReads(short fg, short bg) {
    auto [f, b] = basicPair(fg, bg);
    // The pair is tested with the foreground's bright counterpart (f + 8) in place of f, against
    // the worst palette.
    return worstContrast(f < 8 ? f + 8 : f, b) >= 4.5;
}

namespace {

struct Cell {
    // A whole character, so wrapping never cuts inside a multi-byte sequence.
    std::string ch;  // one UTF-8 character
    std::string colour;
    int width = 1;  // its columns on the screen
};

// One logical line of the text as coloured characters.
std::vector<std::vector<Cell>> parseTagged(const std::string& text) {
    // Starts with one empty line, so an empty text still yields one line. The colour carries over
    // line breaks until the next tag changes it.
    std::vector<std::vector<Cell>> lines(1);
    std::string colour;
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == '[') {
            if (text.compare(i, 3, "[[]") == 0) {
                lines.back().push_back({"[", colour, 1});
                i += 3;
                continue;
            }
            // A '[' that opens no colour name up to a ']' is not a tag. It falls through and shows
            // as an ordinary character.
            size_t close = text.find(']', i + 1);
            if (close != std::string::npos) {
                std::string name = text.substr(i + 1, close - i - 1);
                if (isColourName(name)) {
                    colour = name == "-" ? "" : name;
                    i = close + 1;
                    continue;
                }
            }
        }
        if (c == '\n') {
            lines.emplace_back();
            ++i;
            continue;
        }
        if (c == '\t') {  // a tab shows as four blanks
            for (int k = 0; k < 4; ++k) lines.back().push_back({" ", colour, 1});
            ++i;
            continue;
        }
        size_t start = i;
        int width = charWidth(nextChar(text, i));
        lines.back().push_back({text.substr(start, i - start), colour, width});
    }
    return lines;
}

TaggedLine toRuns(const std::vector<Cell>& cells, size_t from, size_t to) {
    TaggedLine line;
    for (size_t k = from; k < to; ++k) {
        // Neighbouring cells of the same colour merge into one run. An empty range gives an empty
        // line.
        if (line.empty() || line.back().colour != cells[k].colour) line.push_back({cells[k].colour, ""});
        line.back().text += cells[k].ch;
    }
    return line;
}

}  // namespace

// The columns the lines a wrapped line goes on in are indented by: under
// the value of a line that starts (after its blanks) with a label of
// letters, digits and blanks and ": ", else two columns further in than
// the line's own text; at most half the width, so that they keep room.
static int hangingIndent(const std::vector<Cell>& cells, int width) {
    // For "Target Path: /a/b", the label ends at the ':' in cell 11, so wrapped lines start at
    // column 13, under the value. For "  some text", no ": " follows the letters, so the indent is
    // 2 + 2 = 4.
    size_t k = 0;
    while (k < cells.size() && cells[k].ch == " ") ++k;
    int indent = static_cast<int>(k) + 2;
    auto labelChar = [&](size_t m) {
        unsigned char c = static_cast<unsigned char>(cells[m].ch[0]);
        return cells[m].ch.size() == 1 && (std::isalnum(c) || (c == ' ' && m > k));
    };
    size_t m = k;
    while (m < cells.size() && labelChar(m)) ++m;
    if (m > k && m + 1 < cells.size() && cells[m].ch == ":" && cells[m + 1].ch == " ") indent = static_cast<int>(m) + 2;
    return std::min(indent, width / 2);
}

// The end of the escape visibleText made that starts at cell k (a
// backslash there: "\\", "\t", "\n", "\r", "\xNN", "\uNNNN", or "\uNNNNN" for
// the tags of U+E0000 to U+E007F); k itself where none starts.
static size_t escapeEnd(const std::vector<Cell>& cells, size_t k) {
    if (cells[k].ch != "\\" || k + 1 >= cells.size()) return k;
    auto hex = [&](size_t m) { return m < cells.size() && cells[m].ch.size() == 1 && std::isxdigit(static_cast<unsigned char>(cells[m].ch[0])); };
    auto digits = [&](size_t from, size_t n) {
        for (size_t m = from; m < from + n; ++m)
            if (!hex(m)) return false;
        return true;
    };
    const std::string& kind = cells[k + 1].ch;
    if (kind == "\\" || kind == "t" || kind == "n" || kind == "r") return k + 2;
    if (kind == "x" && digits(k + 2, 2)) return k + 4;
    if (kind == "u" && digits(k + 2, 4)) {
        const bool tag = cells[k + 2].ch == "e" && cells[k + 3].ch == "0" && cells[k + 4].ch == "0" && hex(k + 6);
        return k + (tag ? 7 : 6);
    }
    return k;
}

std::vector<TaggedLine> layoutTagged(const std::string& text, int width, bool words) {
    std::vector<TaggedLine> out;
    for (const auto& cells : parseTagged(text)) {
        int total = 0;
        for (const Cell& c : cells) total += c.width;
        // A width of zero or less means no wrapping: dialogLayout uses that to measure the longest
        // line.
        if (width <= 0 || total <= width) {
            out.push_back(toRuns(cells, 0, cells.size()));
            continue;
        }
        int indent = hangingIndent(cells, width);
        // Where each escape that starts at a cell ends: a line never ends
        // inside one, so that "\u202e" does not read as "\u20" and "2e".
        std::vector<size_t> escapeStart(cells.size() + 1, cells.size() + 1);
        for (size_t k = 0; k < cells.size();) {
            size_t e = escapeEnd(cells, k);
            for (size_t m = k + 1; m < e; ++m) escapeStart[m] = k;
            // Steps over a whole escape at once, so an escape nested inside another is never
            // recorded.
            k = e > k ? e : k + 1;
        }
        size_t start = 0;
        while (start < cells.size()) {
            // As many characters as fit the columns, at least one; after
            // the first line, behind the indent.
            int room = start == 0 ? width : width - indent;
            size_t end = start;
            for (int used = 0; end < cells.size() && (end == start || used + cells[end].width <= room); ++end)
                used += cells[end].width;
            // Before the escape; one longer than the room there (a view a
            // few columns wide) is cut, as any text would be.
            if (end < cells.size() && escapeStart[end] <= cells.size() && escapeStart[end] > start)
                end = escapeStart[end];
            size_t next = end;
            // With word wrapping, the break moves back to the last blank and the next line starts
            // after it. For example, "Name: alpha beta gamma" at width 16 gets indent 6 and breaks
            // at the blank in cell 16. It gives "Name: alpha beta" and then "gamma" behind six
            // blanks.
            if (words && end < cells.size()) {
                size_t space = end;
                while (space > start && cells[space].ch != " ") --space;
                // Not at the blank after a label: the value starts on its line.
                if (space > start && (start > 0 || static_cast<int>(space) >= indent)) {
                    end = space;
                    next = space + 1;
                }
            }
            out.push_back(toRuns(cells, start, end));
            // The indent is added to the text of the first run, so its blanks take that run's
            // colour.
            if (start > 0 && !out.back().empty()) out.back().front().text.insert(0, std::string(indent, ' '));
            start = next;
        }
    }
    return out;
}

// ---- key filters ---------------------------------------------------------------

KeyOutcome mainKeyCapture(int key) {
    KeyOutcome r;
    r.key = key;
    switch (key) {
    // Key 0 tells the caller that the Tab was used up here. The arrows become the form's item
    // moves, and F1 and F5 keep their key code as they raise their flags.
    case '\t': r.key = 0; r.switchForms = true; break;
    case KEY_UP:
    case KEY_LEFT: r.key = kKeyPrevItem; break;
    case KEY_DOWN:
    case KEY_RIGHT: r.key = kKeyNextItem; break;
    case KEY_F(1): r.openHelp = true; break;
    case KEY_F(5): r.openLog = true; break;
    default: break;
    }
    return r;
}

int arrowsToTab(int key) {
    // Lets the arrows walk the fields of a form that moves with Tab and back-tab.
    if (key == KEY_UP || key == KEY_LEFT) return KEY_BTAB;
    if (key == KEY_DOWN || key == KEY_RIGHT) return '\t';
    return key;
}

BrowserKeyOutcome browserKeyCapture(int key, BrowserFocus focus) {
    BrowserKeyOutcome r{key, focus, false};
    // Tab cycles the focus from the tree to the path field, then to the buttons, then back to the
    // tree, and is used up. Escape (27) is used up too and asks for the browser to close. Any
    // other key passes on with the focus unchanged.
    if (key == '\t') {
        r.key = 0;
        r.focus = focus == BrowserFocus::Tree        ? BrowserFocus::PathField
                  : focus == BrowserFocus::PathField ? BrowserFocus::Buttons
                                                     : BrowserFocus::Tree;
    } else if (key == 27) {
        r.key = 0;
        r.close = true;
    }
    return r;
}

// ---- the folder tree -----------------------------------------------------------

static std::unique_ptr<TreeNode> makeNode(std::string text, std::string colour) {
    auto n = std::make_unique<TreeNode>();
    n->text = std::move(text);
    n->colour = std::move(colour);
    return n;
}

BrowserModel::BrowserModel(bool showFiles_) : showFiles(showFiles_) {
    // "/" is always offered first. HOME is added, cleaned, unless it is unset, empty or just "/".
    drives.push_back("/");
    if (const char* home = std::getenv("HOME"); home && *home && std::string(home) != "/")
        drives.push_back(cleanPath(home));
    reset();
}

void BrowserModel::reset() {
    root = makeNode("System", "green");
    for (const std::string& drive : drives) {
        // The folder is opened only to test that it can be read, then closed at once. Its entries
        // are read later by select.
        DIR* d = ::opendir(drive.c_str());
        if (!d) continue;  // not there or not readable: not offered
        ::closedir(d);
        TreeNode* n = root->add(makeNode(drive, "250"));
        // The root has no reference, so select ignores it. Only the drives below it can be chosen.
        n->hasRef = true;
        n->isDir = true;
        n->refPath = drive;
    }
    filePath.clear();
    fieldText.clear();
    current = root.get();
}

bool BrowserModel::update(const std::string& path) {
    struct stat st;
    // An empty or missing path returns false and leaves the tree as it was.
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
    std::string folder = path;
    if (!S_ISDIR(st.st_mode)) {
        std::string clean = cleanPath(path);
        auto slash = clean.rfind('/');
        // A file's folder is used: "/etc/hosts" gives "/etc", "/x" gives "/", and a bare "name"
        // gives ".".
        folder = slash == std::string::npos ? "." : slash == 0 ? "/" : clean.substr(0, slash);
    }
    root = makeNode(folder, "green");
    current = root.get();
    filePath = folder;
    fieldText = folder;
    // The new root's entries are read at once, so the chosen folder opens already filled.
    add(root.get(), folder);
    return true;
}

void BrowserModel::add(TreeNode* node, const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    // An unreadable folder adds no children. A later select of that node tries again, since it is
    // still childless.
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(d);
    // The names are sorted by byte value, so capitals come before lower-case letters.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string full = path == "/" ? "/" + name : path + "/" + name;
        struct stat st;
        // A link to a folder is offered as the folder it leads to.
        bool isDir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        // stat follows links, so a broken link or a file is dropped when only folders are shown.
        if (!isDir && !showFiles) continue;
        TreeNode* n = node->add(makeNode(name, isDir ? "250" : "red"));
        n->selectable = showFiles || isDir;
        n->hasRef = true;
        n->isDir = isDir;
        n->refPath = full;
    }
}

void BrowserModel::select(TreeNode* node) {
    if (!node || !node->hasRef) return;
    filePath = node->refPath;
    fieldText = node->refPath;
    // A node that has children only folds or unfolds. A childless folder is read, and a second
    // read never happens while children exist, which keeps entries from doubling.
    if (!node->children.empty()) node->expanded = !node->expanded;
    else if (node->isDir) add(node, node->refPath);
}

std::vector<BrowserModel::Row> BrowserModel::visibleRows() const {
    std::vector<Row> rows;
    if (!root) return rows;
    // The root always comes first at depth 0, even when it is folded. The walker adds the children
    // of expanded nodes only, depth first.
    rows.push_back({root.get(), 0, ""});
    struct Walker {
        std::vector<Row>& rows;
        void walk(const TreeNode* n, int depth, const std::string& lead) {
            if (!n->expanded) return;
            for (size_t i = 0; i < n->children.size(); ++i) {
                bool last = i + 1 == n->children.size();
                TreeNode* c = n->children[i].get();
                // A last child gets "└─" and blanks under it; others get "├─" and a bar. For
                // example, a root with children A (holding a1, expanded) and B gives "├─A", "│
                // └─a1", "└─B".
                rows.push_back({c, depth + 1, lead + (last ? "└─" : "├─")});
                walk(c, depth + 1, lead + (last ? "  " : "│ "));
            }
        }
    } w{rows};
    w.walk(root.get(), 0, "");
    return rows;
}

}  // namespace kvxdeploy
