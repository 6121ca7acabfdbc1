// The parts of the full-screen interface that need no terminal: texts, the
// unattended command line, colour tags, key filters and the folder tree.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "deployer.hpp"
#include "utf8.hpp"

namespace kvxdeploy {

// ---- texts -----------------------------------------------------------------

std::string platformText(const std::string& platform);
extern const char* const helpText;
extern const char* const automateText;
// The KORVEX banner for a view `width` columns wide: the large block
// letters when they fit, else smaller ones, else the word.
std::vector<std::string> titleLines(int width);
// The width of the key-bindings box beside the banner: 40 columns, less on
// a narrow screen so that the banner keeps room for its word.
int keybindsWidth(int cols);
std::vector<std::string> keybindLines();
// The job as the details pane shows it: Deployer::String with each value
// shown escaped (visibleText), so that a name never makes lines of its own.
std::string detailsString(const Deployer& d);
// "DEPLOYMENT DETAILS", a rule and the job as shown.
std::string summaryString(const Deployer& d);
std::pair<bool, std::string> formComplete(const Deployer& d);

// ---- the unattended command line ---------------------------------------------

// A word a POSIX shell reads back unchanged: double quotes when that is
// safe, else single quotes.
std::string shellQuote(const std::string& word);
// The program name stays bare when it holds only harmless characters.
std::string shellWord(const std::string& word);
// "kvxdeploy -edition unicode -target \"/srv/app\"".
std::string automateCommand(const std::string& programName, const Deployer& d);
// The same with colour tags before the flag names and the values.
std::string automateCommandTagged(const std::string& programName, const Deployer& d);

// ---- colour tags ---------------------------------------------------------------

// "[red]" sets the colour of the text after it; "[-]" goes back to the
// view's own. escapeTags makes an outside text show as it is.
std::string escapeTags(const std::string& text);
struct TextRun {
    std::string colour;  // empty: the view's own
    std::string text;
};
using TaggedLine = std::vector<TextRun>;
// Splits a tagged text into lines of coloured runs, wrapped to `width`
// display columns (at word boundaries when `words`), not wrapped when width <= 0.
// The lines a wrapped line goes on in are indented under its value (after
// a "Label: " it starts with), else two columns in: no line of a long name
// starts where the lines of the text start, so none reads as one of them.
std::vector<TaggedLine> layoutTagged(const std::string& text, int width, bool words);
// The texts below are drawn as they are: outside texts in them are shown
// escaped already (visibleText).
// Display width of a UTF-8 text: the columns the terminal gives it under
// the current locale (wide characters take two).
int displayWidth(const std::string& text);
// The longest beginning of a text that fits `width` columns.
std::string cutToWidth(const std::string& text, int width);
// The text where it fits `width` columns, else its beginning that does with
// "…" after it, so that the reader sees that it goes on.
std::string fitToWidth(const std::string& text, int width);

// Where each button of a row goes in a space `width` columns wide: its
// line (from 0) and column. A button takes its label with a blank on each
// side, two columns apart from the one before; one that would run past the
// space starts the next line.
struct ButtonPlace {
    int line = 0, x = 0;
};
std::vector<ButtonPlace> placeButtons(const std::vector<std::string>& labels, int width);

// The details pane's lines, `width` columns wide and at most `height` high;
// where more would follow, the last shown ends with "…".
std::vector<TaggedLine> detailsLines(const Deployer& d, int width, int height);

// ---- dialogs and views that scroll ------------------------------------------------

// A modal dialog on a screen of `rows` x `cols`: as wide as its longest line
// needs, from 40 columns to three quarters of the screen, the whole width
// where its text would not fit the rows at that, and as high as its lines,
// a blank line, its buttons and the frame need. Where the screen is too low
// for them, `shown` lines show at a time and the text scrolls.
struct DialogLayout {
    int w = 0, h = 0;
    std::vector<TaggedLine> lines;  // the text wrapped at words to w - 4 columns
    int shown = 0;                  // rows for the text
    // The column its lines are drawn from: they start at one column, so
    // that a line indented as going on shows as such, the text centred.
    int x = 2;
};
DialogLayout dialogLayout(const std::string& text, int rows, int cols);
// The hint on the frame of a view that scrolls, lines top + 1 to
// top + shown of total shown: " ↑↓ PgUp PgDn: lines 1-20 of 31 ", or a
// shorter form that fits `width` columns; "" where none does.
std::string scrollHint(size_t top, size_t shown, size_t total, int width);

// ---- colours -------------------------------------------------------------------

struct Rgb {
    int r, g, b;
};
// Terminals whose basic sixteen colours differ the most: xterm's default
// palette, the Linux console's and PuTTY's.
enum class Palette { Xterm, LinuxConsole, Putty };
inline constexpr Palette kPalettes[] = {Palette::Xterm, Palette::LinuxConsole, Palette::Putty};
// What a terminal of that palette shows for a colour of the 256-colour
// palette: its own colours 0-15, the fixed cube and grey ramp above.
Rgb paletteRgb(Palette palette, int colour);
Rgb xtermRgb(int colour);
// The WCAG contrast ratio of two colours (1 to 21).
double contrastRatio(Rgb a, Rgb b);
// The pair an eight-colour terminal draws for a pair of the 256-colour
// palette: the nearest basic colours, with black or white text where those
// would read at less than 4.5:1 under any of the palettes.
std::pair<short, short> basicPair(short fg, short bg);
// Whether that pair still reads at 4.5:1 drawn bold under each palette:
// xterm (boldColors), the Linux console and PuTTY draw bold text of
// colours 0-7 in 8-15.
bool boldReads(short fg, short bg);

// ---- key filters ---------------------------------------------------------------

// Keys of the screen: ncurses key codes plus these two of our own, a Tab and
// a Backtab that move inside the focused form only.
inline constexpr int kKeyNextItem = 0x10000 + 1;
inline constexpr int kKeyPrevItem = 0x10000 + 2;

struct KeyOutcome {
    int key = 0;  // the key passed on; 0 = consumed
    bool switchForms = false;
    bool openHelp = false;
    bool openLog = false;
};
// The main page's filter.
KeyOutcome mainKeyCapture(int key);
// Arrows move between the buttons of a button row.
int arrowsToTab(int key);

enum class BrowserFocus { Tree, PathField, Buttons };
struct BrowserKeyOutcome {
    int key = 0;  // 0 = consumed
    BrowserFocus focus;
    bool close = false;
};
BrowserKeyOutcome browserKeyCapture(int key, BrowserFocus focus);

// ---- the folder tree -----------------------------------------------------------

struct TreeNode {
    std::string text;
    std::string colour;  // "green", "250", "red"
    bool selectable = true;
    bool expanded = true;
    bool hasRef = false;
    bool isDir = false;
    std::string refPath;
    std::vector<std::unique_ptr<TreeNode>> children;
    TreeNode* add(std::unique_ptr<TreeNode> child) {
        children.push_back(std::move(child));
        return children.back().get();
    }
};

class BrowserModel {
public:
    explicit BrowserModel(bool showFiles);
    void reset();
    // Re-roots the tree at a path (its folder when it names a file); a path
    // that cannot be examined changes nothing. Gives true when it re-rooted.
    bool update(const std::string& path);
    // Lists a folder under a node; a folder that cannot be read lists nothing.
    void add(TreeNode* node, const std::string& path);
    void select(TreeNode* node);
    const std::string& getPath() const { return filePath; }

    // The nodes as shown, top to bottom, with their depth.
    struct Row {
        TreeNode* node;
        int depth;
        std::string prefix;  // connecting lines
    };
    std::vector<Row> visibleRows() const;

    std::unique_ptr<TreeNode> root;
    TreeNode* current = nullptr;
    std::string filePath;
    std::string fieldText;  // what the path field shows
    bool showFiles;
    // Folders shown as the machine's drives: "/" and the home folder.
    std::vector<std::string> drives;
};

}  // namespace kvxdeploy
