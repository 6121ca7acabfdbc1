#include "gui.hpp"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <iostream>
#include <map>
#include <poll.h>
#include <unistd.h>

#include <curses.h>
#include <panel.h>

#include "app.hpp"
#include "clipboard.hpp"
#include "globals.hpp"
#include "logs.hpp"
#include "screen_model.hpp"
#include "terminal.hpp"

namespace kvxdeploy {

namespace {

// ---- colours ---------------------------------------------------------------------

// Fixed shades of the 256-colour palette (the cube and the grey ramp):
// colours 0-15 are the terminal's to choose, so no text that must be read
// is drawn in them. Each text reads at a contrast of at least 4.5:1 on the
// background it is drawn on: red has a darker shade for white backgrounds
// and a lighter one for dark ones. Eight-colour terminals get the nearest
// basic pair that still reads (basicPair).
constexpr short kWhite = 231, kYellow = 226, kBlack = 16, kBlue = 21, kDarkBlue = 18,
                kGreen = 22,      // the browser's root on white (#005f00)
                kRed = 160,       // on white (#d70000)
                kLightRed = 203,  // on the dark blue of the text popups (#ff5f5f)
                kGrey = 242,      // folders on white (#6c6c6c)
                kTitle = 244;     // the banner on black (#808080)

int colourPair(short fg, short bg) {
    static std::map<std::pair<short, short>, short> pairs;
    if (!has_colors()) return 0;
    auto key = COLORS >= 256 ? std::make_pair(fg, bg) : basicPair(fg, bg);
    auto it = pairs.find(key);
    if (it != pairs.end()) return COLOR_PAIR(it->second);
    short n = static_cast<short>(pairs.size() + 1);
    if (n >= COLOR_PAIRS) return 0;
    init_pair(n, key.first, key.second);
    pairs[key] = n;
    return COLOR_PAIR(n);
}

// Bold for a pair where it keeps the text readable: always with the fixed
// shades of 256 colours, which bold leaves as they are; on fewer colours
// only where the bright colour bold turns the text into still reads.
int bold(short fg, short bg) {
    if (!has_colors() || COLORS >= 256) return A_BOLD;
    return boldReads(fg, bg) ? A_BOLD : 0;
}

// The colour a tag names, in the shade that reads on the background.
short tagColour(const std::string& name, short fallback, short bg) {
    if (name.empty()) return fallback;
    if (name == "white") return kWhite;
    if (name == "yellow") return kYellow;
    if (name == "red") return bg == kBlack || bg == kBlue || bg == kDarkBlue ? kLightRed : kRed;
    if (name == "green") return kGreen;
    if (name == "blue") return kBlue;
    if (name == "black") return kBlack;
    if (name == "darkblue") return kDarkBlue;
    return static_cast<short>(std::atoi(name.c_str()));
}

// ---- drawing helpers ---------------------------------------------------------------

void fill(WINDOW* w, int y, int x, int h, int wd, short bg) {
    wattrset(w, colourPair(kWhite, bg));
    for (int r = 0; r < h; ++r) mvwhline(w, y + r, x, ' ', wd);
}

void putText(WINDOW* w, int y, int x, int maxw, const std::string& text, int attr) {
    if (maxw <= 0) return;
    wattrset(w, attr);
    mvwaddstr(w, y, x, cutToWidth(text, maxw).c_str());
}

void frame(WINDOW* w, int y, int x, int h, int wd, const std::string& title, short fg, short bg, short titleFg,
           bool focused) {
    if (h < 2 || wd < 2) return;
    wattrset(w, colourPair(fg, bg) | (focused ? bold(fg, bg) : 0));
    mvwhline(w, y, x + 1, ACS_HLINE, wd - 2);
    mvwhline(w, y + h - 1, x + 1, ACS_HLINE, wd - 2);
    mvwvline(w, y + 1, x, ACS_VLINE, h - 2);
    mvwvline(w, y + 1, x + wd - 1, ACS_VLINE, h - 2);
    mvwaddch(w, y, x, ACS_ULCORNER);
    mvwaddch(w, y, x + wd - 1, ACS_URCORNER);
    mvwaddch(w, y + h - 1, x, ACS_LLCORNER);
    mvwaddch(w, y + h - 1, x + wd - 1, ACS_LRCORNER);
    if (!title.empty())
        putText(w, y, x + 1, wd - 2, title, colourPair(titleFg, bg) | (focused ? bold(titleFg, bg) : 0));
}

void drawTagged(WINDOW* w, int y, int x, int h, int wd, const std::vector<TaggedLine>& lines, size_t first,
                short fg, short bg) {
    for (int r = 0; r < h && first + r < lines.size(); ++r) {
        int col = x;
        for (const TextRun& run : lines[first + r]) {
            putText(w, y + r, col, x + wd - col, run.text, colourPair(tagColour(run.colour, fg, bg), bg));
            col += displayWidth(run.text);
        }
    }
}

// Buttons from (y, x) in `width` columns, on as many lines as they need
// (placeButtons); gives where each went.
struct ButtonAt {
    int y, x, width;
};
std::vector<ButtonAt> drawButtons(WINDOW* w, int y, int x, int width, const std::vector<std::string>& labels,
                                  int focused, bool active) {
    std::vector<ButtonAt> at;
    std::vector<ButtonPlace> places = placeButtons(labels, width);
    for (size_t i = 0; i < labels.size(); ++i) {
        bool f = active && static_cast<int>(i) == focused;
        at.push_back({y + places[i].line, x + places[i].x, displayWidth(labels[i]) + 2});
        putText(w, at.back().y, at.back().x, at.back().width, " " + labels[i] + " ",
                f ? colourPair(kBlue, kWhite) | bold(kBlue, kWhite) : colourPair(kWhite, kBlue));
    }
    return at;
}

// True when standard input has ended: hung up or closed, or failing read
// after read.
bool inputEnded(int failedReads) {
    struct pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 0) == 1 && (in.revents & (POLLHUP | POLLERR | POLLNVAL))) return true;
    return failedReads >= 100;
}

bool isEnter(int k) { return k == '\n' || k == '\r' || k == KEY_ENTER; }
constexpr int kCharFlag = 0x200000;  // marks characters above U+00FF

std::string utf8(int code) {
    unsigned c = static_cast<unsigned>(code & ~kCharFlag);
    std::string s;
    if (c < 0x80) s += static_cast<char>(c);
    else if (c < 0x800) { s += static_cast<char>(0xC0 | c >> 6); s += static_cast<char>(0x80 | (c & 63)); }
    else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | c >> 12); s += static_cast<char>(0x80 | (c >> 6 & 63));
        s += static_cast<char>(0x80 | (c & 63));
    } else {
        s += static_cast<char>(0xF0 | c >> 18); s += static_cast<char>(0x80 | (c >> 12 & 63));
        s += static_cast<char>(0x80 | (c >> 6 & 63)); s += static_cast<char>(0x80 | (c & 63));
    }
    return s;
}
bool isText(int k) { return (k >= 0x20 && k < 0x7F) || (k >= 0xA0 && k < 0x100) || (k & kCharFlag); }

}  // namespace

// ---- pages ---------------------------------------------------------------------------

struct Page {
    std::string name;
    WINDOW* win = nullptr;
    PANEL* panel = nullptr;
    GUI& gui;
    Page(GUI& g, std::string n) : name(std::move(n)), gui(g) {}
    virtual ~Page() {
        if (panel) del_panel(panel);
        if (win) delwin(win);
    }
    // Places the page on a screen of that size.
    virtual void place(int rows, int cols) = 0;
    virtual void draw() = 0;
    virtual void key(int k) = 0;
    virtual void click(int y, int x) {}
    // Where the cursor shows; none hides it.
    virtual std::optional<std::pair<int, int>> cursor() { return std::nullopt; }
    // Called when the page comes back on top.
    virtual void focused() {}

protected:
    void setWindow(int h, int w, int y, int x) {
        h = std::max(h, 1);
        w = std::max(w, 1);
        if (!win) {
            win = newwin(h, w, y, x);
            keypad(win, TRUE);
            panel = new_panel(win);
        } else {
            wresize(win, h, w);
            move_panel(panel, y, x);
        }
        werase(win);
    }
};

namespace {

class MainPage : public Page {
public:
    explicit MainPage(GUI& g) : Page(g, "main") {}

    void place(int rows, int cols) override {
        rows_ = rows;
        cols_ = cols;
        setWindow(rows, cols, 0, 0);
    }

    void draw() override {
        WINDOW* w = win;
        werase(w);
        fill(w, 0, 0, rows_, cols_, kBlack);
        int titleW = std::max(cols_ - keybindsWidth(cols_), 2);
        frame(w, 0, 0, 8, titleW, "", kWhite, kBlack, kWhite, false);
        int y = 1;
        for (const auto& line : titleLines(titleW - 2))
            putText(w, y++, 1, titleW - 2, line, colourPair(kTitle, kBlack));
        frame(w, 0, titleW, 8, cols_ - titleW, "KEYBINDINGS", kWhite, kBlack, kWhite, false);
        y = 1;
        for (const auto& line : keybindLines()) putText(w, y++, titleW + 1, cols_ - titleW - 2, line, colourPair(kWhite, kBlack));

        int midH = std::max(rows_ - 13, 3);
        bool optionsFocus = gui.top() == this && formFocus_ == 0;
        frame(w, 8, 0, midH, 30, "CUSTOMIZE", kWhite, kBlack, kWhite, optionsFocus);
        // Edition drop-down and Target Path button, inside padding 1 / 3.
        bool editionFocus = optionsFocus && optionsItem_ == 0;
        putText(w, 10, 4, 8, "Edition", colourPair(kYellow, kBlack));
        std::string shown = options_[chosen_];
        shown.resize(std::max<size_t>(shown.size(), 10), ' ');
        editionX_ = 12;
        putText(w, 10, editionX_, 14, shown + " ▼",
                editionFocus ? colourPair(kBlue, kWhite) : colourPair(kWhite, kBlue));
        targetY_ = 12;
        drawButtons(w, targetY_, 4, 25, {"Target Path"}, 0, optionsFocus && optionsItem_ == 1);

        frame(w, 8, 30, midH, cols_ - 30, "DEPLOYMENT DETAILS", kWhite, kBlack, kWhite, false);
        drawTagged(w, 9, 31, midH - 2, cols_ - 32, detailsLines(gui.deployer, cols_ - 32, midH - 2), 0, kWhite,
                   kBlack);

        int bottomY = 8 + midH;
        bool actionsFocus = gui.top() == this && formFocus_ == 1;
        frame(w, bottomY, 0, 5, cols_, "", kWhite, kBlack, kWhite, actionsFocus);
        // One line in the middle of the frame, or as many lines as a narrow
        // screen needs, so that every button shows where the focus goes.
        int buttonsW = cols_ - 4;
        int buttonLines = placeButtons(actions_, buttonsW).back().line + 1;
        actionsAt_ = drawButtons(w, bottomY + (buttonLines == 1 ? 2 : 1), 3, buttonsW, actions_, actionsItem_,
                                 actionsFocus);

        if (listOpen_) {
            frame(w, kListY - 1, editionX_ - 1, static_cast<int>(options_.size()) + 2, kListW + 2, "", kWhite, kBlue,
                  kWhite, false);
            for (size_t i = 0; i < options_.size(); ++i) {
                std::string o = options_[i];
                o.resize(kListW, ' ');
                putText(w, kListY + static_cast<int>(i), editionX_, kListW, o,
                        static_cast<int>(i) == listIndex_ ? colourPair(kBlue, kWhite) : colourPair(kWhite, kBlue));
            }
        }
    }

    void key(int k) override {
        if (listOpen_) {
            if (k == KEY_UP) listIndex_ = std::max(0, listIndex_ - 1);
            else if (k == KEY_DOWN) listIndex_ = std::min<int>(options_.size() - 1, listIndex_ + 1);
            else if (k == 27) listOpen_ = false;
            else if (isEnter(k)) {
                listOpen_ = false;
                chosen_ = listIndex_;
                onEditionSelected(options_[chosen_]);
            }
            return;
        }
        KeyOutcome o = mainKeyCapture(k);
        if (o.openHelp) gui.helpPopup();
        if (o.openLog) gui.logPopup();
        if (o.switchForms) formFocus_ = formFocus_ == 0 ? 1 : 0;
        int& item = formFocus_ == 0 ? optionsItem_ : actionsItem_;
        int count = formFocus_ == 0 ? 2 : static_cast<int>(actions_.size());
        if (o.key == kKeyNextItem) item = (item + 1) % count;
        else if (o.key == kKeyPrevItem || o.key == KEY_BTAB) item = (item + count - 1) % count;
        else if (isEnter(o.key) || o.key == ' ') activate();
    }

    void click(int y, int x) override {
        if (listOpen_) {
            // The open list lies over the form: a click on an option picks
            // it, any other click only closes the list.
            listOpen_ = false;
            int option = y - kListY;
            if (option >= 0 && option < static_cast<int>(options_.size()) && x >= editionX_ &&
                x < editionX_ + kListW) {
                chosen_ = option;
                onEditionSelected(options_[chosen_]);
            }
            return;
        }
        if (y == 10 && x >= editionX_ && x < editionX_ + 14) {
            formFocus_ = 0;
            optionsItem_ = 0;
            activate();
        } else if (y == targetY_ && x >= 4 && x < 4 + 13) {
            formFocus_ = 0;
            optionsItem_ = 1;
            activate();
        } else {
            for (size_t i = 0; i < actionsAt_.size(); ++i)
                if (y == actionsAt_[i].y && x >= actionsAt_[i].x && x < actionsAt_[i].x + actionsAt_[i].width) {
                    formFocus_ = 1;
                    actionsItem_ = static_cast<int>(i);
                    activate();
                }
        }
    }

    void focused() override { formFocus_ = 0; }

private:
    const std::vector<std::string> options_ = {"          ", "Unicode", "Classic"};
    const std::vector<std::string> actions_ = {"Deploy", "Automate", "Help", "Log", "Quit"};
    int rows_ = 0, cols_ = 0;
    int formFocus_ = 0, optionsItem_ = 0, actionsItem_ = 0;
    int chosen_ = 0, listIndex_ = 0;
    bool listOpen_ = false;
    // The open list: its first option's row and its width.
    static constexpr int kListY = 12, kListW = 12;
    int editionX_ = 12, targetY_ = 12;
    std::vector<ButtonAt> actionsAt_;

    void onEditionSelected(const std::string& option) {
        std::string lower = option;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (Error e = gui.deployer.setEdition(lower)) gui.errorMessage("ERROR: " + *e);
    }

    void activate() {
        if (formFocus_ == 0) {
            if (optionsItem_ == 0) {
                listOpen_ = true;
                listIndex_ = chosen_;
            } else {
                GUI* g = &gui;
                gui.browserPopup("Target Path", false, [g](const std::string& path) {
                    if (Error e = g->deployer.setTargetPath(path)) g->errorMessage("ERROR: " + *e);
                });
            }
            return;
        }
        const std::string& a = actions_[actionsItem_];
        if (a == "Deploy" || a == "Automate") {
            auto [ready, message] = formComplete(gui.deployer);
            if (!ready) gui.errorMessage(message);
            else if (a == "Deploy") gui.confirmDeploy();
            else gui.automatePopup();
        } else if (a == "Help") {
            gui.helpPopup();
        } else if (a == "Log") {
            gui.logPopup();
        } else {
            gui.stop();
        }
    }
};

// A modal dialog: a text and a row of buttons, centred; a text longer than
// the screen scrolls, so that all of it can be read.
class ModalPage : public Page {
public:
    ModalPage(GUI& g, std::string name, std::string text, std::vector<std::string> buttons,
              std::function<void(const std::string&)> done)
        : Page(g, std::move(name)), text_(std::move(text)), buttons_(std::move(buttons)), done_(std::move(done)) {}

    void place(int rows, int cols) override {
        layout_ = dialogLayout(escapeTags(text_), rows, cols);
        setWindow(layout_.h, layout_.w, (rows - layout_.h) / 2, (cols - layout_.w) / 2);
        top_ = std::min(top_, lastTop());
    }

    void draw() override {
        int h = layout_.h, w = layout_.w;
        werase(win);
        fill(win, 0, 0, h, w, kBlue);
        frame(win, 0, 0, h, w, "", kWhite, kBlue, kWhite, true);
        const auto& lines = layout_.lines;
        for (size_t i = 0; i < static_cast<size_t>(layout_.shown) && top_ + i < lines.size(); ++i) {
            std::string plain;
            for (const auto& r : lines[top_ + i]) plain += r.text;
            putText(win, 1 + static_cast<int>(i), layout_.x, w - 2 - layout_.x + 1, plain, colourPair(kWhite, kBlue));
        }
        if (scrolls()) {
            std::string hint = scrollHint(top_, layout_.shown, lines.size(), w - 3);
            int x = std::max(1, w - 1 - displayWidth(hint) - 1);
            putText(win, h - 1, x, w - 1 - x, hint, colourPair(kYellow, kBlue) | bold(kYellow, kBlue));
        }
        int total = 0;
        for (const auto& b : buttons_) total += displayWidth(b) + 4;
        int x = std::max(1, (w - total + 2) / 2);
        drawButtons(win, h - 2, x, w - 1 - x, buttons_, focus_, true);
    }

    void key(int k) override {
        int n = static_cast<int>(buttons_.size());
        size_t page = static_cast<size_t>(layout_.shown);
        // Up and Down move the text where it scrolls, else the focus.
        if (scrolls() && k == KEY_DOWN) top_ = std::min(top_ + 1, lastTop());
        else if (scrolls() && k == KEY_UP) top_ = top_ > 0 ? top_ - 1 : 0;
        else if (k == KEY_NPAGE) top_ = std::min(top_ + page, lastTop());
        else if (k == KEY_PPAGE) top_ = top_ > page ? top_ - page : 0;
        else if (k == KEY_HOME) top_ = 0;
        else if (k == KEY_END) top_ = lastTop();
        else if (k == 27) done_("");
        else if (k == '\t' || k == KEY_RIGHT || k == KEY_DOWN) focus_ = (focus_ + 1) % n;
        else if (k == KEY_BTAB || k == KEY_LEFT || k == KEY_UP) focus_ = (focus_ + n - 1) % n;
        else if (isEnter(k) || k == ' ') done_(buttons_[focus_]);
    }

private:
    std::string text_;
    std::vector<std::string> buttons_;
    std::function<void(const std::string&)> done_;
    int focus_ = 0;
    DialogLayout layout_;
    size_t top_ = 0;  // the first line shown

    bool scrolls() const { return layout_.lines.size() > static_cast<size_t>(layout_.shown); }
    size_t lastTop() const { return scrolls() ? layout_.lines.size() - layout_.shown : 0; }
};

// A popup inset by an eighth of the screen on each side, framed with its name.
class InsetPopup : public Page {
public:
    using Page::Page;

    void place(int rows, int cols) override {
        int y = rows / 8, x = cols / 8;
        h_ = rows - 2 * y;
        w_ = cols - 2 * x;
        setWindow(h_, w_, y, x);
    }

protected:
    // Clears the popup to bg and draws its frame.
    void drawFrame(short fg, short bg, short titleFg) {
        werase(win);
        fill(win, 0, 0, h_, w_, bg);
        frame(win, 0, 0, h_, w_, name, fg, bg, titleFg, true);
    }

    int h_ = 0, w_ = 0;
};

// Help, Automate and Deployment Log: a tagged text on dark blue.
class TextPopup : public InsetPopup {
public:
    TextPopup(GUI& g, std::string name, std::string text, bool words)
        : InsetPopup(g, std::move(name)), text_(std::move(text)), words_(words) {}

    void draw() override {
        drawFrame(kWhite, kDarkBlue, kWhite);
        // Laid out again only for another width: the log's text is long.
        if (laidOutFor_ != w_ - 4) {
            lines_ = layoutTagged(text_, w_ - 4, words_);
            laidOutFor_ = w_ - 4;
        }
        int viewH = h_ - 4;
        top_ = std::min(top_, lines_.size() > static_cast<size_t>(viewH) ? lines_.size() - viewH : 0);
        drawTagged(win, 2, 2, viewH, w_ - 4, lines_, top_, kWhite, kDarkBlue);
        // A text longer than the view says so, and how to move through it.
        if (viewH > 0 && lines_.size() > static_cast<size_t>(viewH)) {
            std::string where = scrollHint(top_, viewH, lines_.size(), w_ - 3);
            int x = std::max(1, w_ - 1 - displayWidth(where) - 1);
            putText(win, h_ - 1, x, w_ - 1 - x, where, colourPair(kYellow, kDarkBlue) | bold(kYellow, kDarkBlue));
        }
    }

    void key(int k) override {
        if (k == 27 || isEnter(k) || k == '\t' || k == KEY_BTAB) {
            gui.closePopup(name);
            return;
        }
        int viewH = std::max(h_ - 4, 1);
        if (k == KEY_DOWN) ++top_;
        else if (k == KEY_UP && top_ > 0) --top_;
        else if (k == KEY_NPAGE) top_ += viewH;
        else if (k == KEY_PPAGE) top_ = top_ > static_cast<size_t>(viewH) ? top_ - viewH : 0;
        else if (k == KEY_HOME) top_ = 0;
        else if (k == KEY_END) top_ = lines_.size();
    }

private:
    std::string text_;
    bool words_;
    size_t top_ = 0;
    std::vector<TaggedLine> lines_;
    int laidOutFor_ = -1;
};

// The folder browser: tree, path field and buttons on white.
class BrowserPage : public InsetPopup {
public:
    BrowserPage(GUI& g, std::string label, bool showFiles, std::function<void(const std::string&)> callback)
        : InsetPopup(g, std::move(label)), model_(showFiles), callback_(std::move(callback)) {}

    void draw() override {
        drawFrame(kBlack, kWhite, kRed);
        // The tree: its own border and padding 1.
        int treeH = std::max(h_ - 2 - 1 - 3, 3);
        frame(win, 1, 1, treeH, w_ - 2, "", kBlack, kWhite, kBlack, focus_ == BrowserFocus::Tree);
        auto rows = model_.visibleRows();
        int viewH = std::max(treeH - 4, 1);
        int cur = 0;
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].node == model_.current) cur = static_cast<int>(i);
        if (cur < offset_) offset_ = cur;
        if (cur >= offset_ + viewH) offset_ = cur - viewH + 1;
        for (int r = 0; r < viewH && offset_ + r < static_cast<int>(rows.size()); ++r) {
            const auto& row = rows[offset_ + r];
            int x = 3;
            putText(win, 3 + r, x, w_ - 6, row.prefix, colourPair(kBlack, kWhite));
            x += displayWidth(row.prefix);
            short fg = row.node->colour == "green" ? kGreen : row.node->colour == "red" ? kRed : kGrey;
            bool isCur = row.node == model_.current;
            bool lit = isCur && focus_ == BrowserFocus::Tree;
            short textFg = lit ? kWhite : fg, textBg = lit ? fg : kWhite;
            putText(win, 3 + r, x, w_ - 3 - x, fitToWidth(visibleText(row.node->text), w_ - 3 - x),
                    colourPair(textFg, textBg) | (isCur ? bold(textFg, textBg) : 0));
        }
        // The path field.
        fieldY_ = 1 + treeH;
        fill(win, fieldY_, 1, 1, w_ - 2, kBlack);
        putText(win, fieldY_, 2, 6, "Path: ", colourPair(kWhite, kBlack));
        fieldX_ = 8;
        int fieldW = std::max(w_ - 2 - fieldX_, 1);
        fill(win, fieldY_, fieldX_, 1, fieldW, kRed);
        std::string shown = model_.fieldText.empty() ? "_" : visibleText(model_.fieldText);
        // Keep the end of a long path in sight, after a mark that the path
        // starts further left; the cursor after it.
        std::string tail = shown;
        auto dropFirst = [&tail] {
            size_t cut = 1;
            while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
            tail.erase(0, cut);
        };
        if (displayWidth(tail) >= fieldW) {
            while (!tail.empty() && displayWidth(tail) + 1 >= fieldW) dropFirst();
            tail = "…" + tail;
        }
        putText(win, fieldY_, fieldX_, fieldW, tail, colourPair(kWhite, kRed));
        cursorX_ = model_.fieldText.empty() ? fieldX_ : fieldX_ + std::min(displayWidth(tail), fieldW - 1);
        // The buttons: a second line below the first where they need it.
        buttonsY_ = fieldY_ + 2;
        drawButtons(win, buttonsY_, 3, w_ - 4, buttons_, button_, focus_ == BrowserFocus::Buttons);
    }

    std::optional<std::pair<int, int>> cursor() override {
        if (focus_ != BrowserFocus::PathField) return std::nullopt;
        return std::make_pair(fieldY_, cursorX_);
    }

    void key(int k) override {
        BrowserKeyOutcome o = browserKeyCapture(k, focus_);
        focus_ = o.focus;
        if (o.close) {
            gui.closePopup(name);
            return;
        }
        if (!o.key) return;
        k = o.key;
        switch (focus_) {
        case BrowserFocus::Tree: treeKey(k); break;
        case BrowserFocus::PathField: fieldKey(k); break;
        case BrowserFocus::Buttons: buttonKey(arrowsToTab(k)); break;
        }
    }

private:
    BrowserModel model_;
    std::function<void(const std::string&)> callback_;
    BrowserFocus focus_ = BrowserFocus::Tree;
    const std::vector<std::string> buttons_ = {"Confirm", "Cancel", "Reset"};
    int button_ = 0, offset_ = 0, fieldY_ = 0, fieldX_ = 0, cursorX_ = 0, buttonsY_ = 0;

    void treeKey(int k) {
        auto rows = model_.visibleRows();
        int cur = 0;
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].node == model_.current) cur = static_cast<int>(i);
        auto step = [&](int dir) {
            for (int i = cur + dir; i >= 0 && i < static_cast<int>(rows.size()); i += dir)
                if (rows[i].node->selectable) {
                    model_.current = rows[i].node;
                    return;
                }
        };
        if (k == KEY_DOWN) step(1);
        else if (k == KEY_UP) step(-1);
        else if (k == KEY_HOME && !rows.empty()) model_.current = rows.front().node;
        else if (isEnter(k) || k == ' ') model_.select(model_.current);
    }

    void fieldKey(int k) {
        std::string& t = model_.fieldText;
        if (isEnter(k)) {
            model_.update(std::string(t));
        } else if (k == 22) {  // Ctrl+V
            std::string pasted = pasteFromClipboard();
            while (!pasted.empty() && (pasted.back() == '\n' || pasted.back() == '\r')) pasted.pop_back();
            t = pasted;
            model_.update(pasted);
        } else if (k == KEY_BACKSPACE || k == 127 || k == 8) {
            while (!t.empty() && (static_cast<unsigned char>(t.back()) & 0xC0) == 0x80) t.pop_back();
            if (!t.empty()) t.pop_back();
        } else if (k == 21) {  // Ctrl+U empties the field
            t.clear();
        } else if (isText(k)) {
            t += utf8(k);
        }
    }

    void buttonKey(int k) {
        int n = static_cast<int>(buttons_.size());
        if (k == '\t') button_ = (button_ + 1) % n;
        else if (k == KEY_BTAB) button_ = (button_ + n - 1) % n;
        else if (isEnter(k) || k == ' ') {
            const std::string& b = buttons_[button_];
            if (b == "Confirm") {
                std::string path = model_.getPath();
                auto cb = callback_;
                GUI& g = gui;
                g.closePopup(name);  // this page is gone after this line
                cb(path);
            } else if (b == "Cancel") {
                gui.closePopup(name);
            } else {
                model_.reset();
            }
        }
    }
};

}  // namespace

// ---- the GUI -----------------------------------------------------------------------------

void GUI::addPage(std::unique_ptr<Page> page) {
    std::string name = page->name;
    // Closing the old page of that name first keeps one page per name.
    auto it = std::find_if(pages_.begin(), pages_.end(), [&](auto& p) { return p->name == name; });
    if (it != pages_.end()) graveyard_.push_back(std::move(*it)), pages_.erase(it);
    page->place(rows_, cols_);
    pages_.push_back(std::move(page));
    top_panel(pages_.back()->panel);
}

void GUI::closePopup(const std::string& name) {
    auto it = std::find_if(pages_.begin(), pages_.end(), [&](auto& p) { return p->name == name; });
    if (it == pages_.end() || name == "main") return;
    // The page may be the caller: it is destroyed after its handler returns.
    hide_panel((*it)->panel);
    graveyard_.push_back(std::move(*it));
    pages_.erase(it);
    if (!pages_.empty()) pages_.back()->focused();
}

Page* GUI::top() const { return pages_.empty() ? nullptr : pages_.back().get(); }

bool GUI::hasPage(const std::string& name) const {
    return std::any_of(pages_.begin(), pages_.end(), [&](auto& p) { return p->name == name; });
}

// Warnings, each on a line of its own, the names in them escaped.
static std::string warningText(const Warnings& warnings) {
    std::string text;
    for (const std::string& w : warnings) text += "\nWARNING: " + visibleText(w);
    return text;
}

void GUI::errorMessage(const std::string& text, const Warnings& warnings) {
    // Errors name paths: those show escaped.
    errorDialog("OOPS!\n" + visibleText(text) + warningText(warnings));
}

void GUI::errorDialog(const std::string& shown) {
    addPage(std::make_unique<ModalPage>(*this, "errorMessage", shown, std::vector<std::string>{"OK"},
                                        [this](const std::string&) { closePopup("errorMessage"); }));
}

void GUI::confirmDeploy() {
    addPage(std::make_unique<ModalPage>(*this, "deployAlert", summaryString(deployer),
                                        std::vector<std::string>{"Deploy", "Cancel"},
                                        [this](const std::string& label) {
                                            closePopup("deployAlert");
                                            if (label != "Deploy") return;
                                            // Only a copy that succeeded ends the screen; a failure
                                            // stays readable in the dialog.
                                            if (Error e = deployer.run(warnings_)) {
                                                errorMessage(*e, warnings_);
                                            } else if (!warnings_.empty()) {
                                                deployed_ = true;
                                                deployedWithWarnings();
                                            } else {
                                                deployed_ = true;
                                                stop();
                                            }
                                        }));
}

// A deployment that stands but could not do all as usual (not logged, say)
// ends the screen only once the user has read why.
void GUI::deployedWithWarnings() {
    addPage(std::make_unique<ModalPage>(*this, "deployWarnings", "DEPLOYED" + warningText(warnings_),
                                        std::vector<std::string>{"OK"}, [this](const std::string&) { stop(); }));
}

void GUI::helpPopup() {
    addPage(std::make_unique<TextPopup>(*this, "Help", platformText(deployer.platform) + helpText, true));
}

void GUI::logPopup() {
    // The last part of a long log: the whole of one kept for years would
    // take the screen minutes and gigabytes to lay out.
    constexpr size_t kShown = 256 * 1024;
    auto [tail, err] = readLogTail(kShown);
    if (err) {
        errorDialog("OOPS!\nUnable to load log file.\n" + visibleText(*err));
        return;
    }
    std::string text;
    if (tail.skipped > 0) {
        char size[32];
        std::snprintf(size, sizeof size, "%.1f MB", static_cast<double>(tail.skipped + tail.text.size()) / 1e6);
        text = "[yellow]The log holds " + std::string(size) + "; earlier entries are not shown.\nThe whole log: " +
               escapeTags(visibleText(deploymentLogPath())) + "[white]\n\n";
    }
    addPage(std::make_unique<TextPopup>(*this, "Deployment Log", text + escapeTags(visibleLines(tail.text)), false));
}

void GUI::automatePopup() {
    std::string name = programName;
    if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    copyToClipboard(automateCommand(name, deployer), STDOUT_FILENO);
    addPage(std::make_unique<TextPopup>(*this, "Automate", automateText + automateCommandTagged(name, deployer),
                                        true));
}

void GUI::browserPopup(const std::string& label, bool showFiles, std::function<void(const std::string&)> callback) {
    addPage(std::make_unique<BrowserPage>(*this, label, showFiles, std::move(callback)));
}

void GUI::relayout() {
    getmaxyx(stdscr, rows_, cols_);
    for (auto& p : pages_) p->place(rows_, cols_);
}

void GUI::draw() {
    for (auto& p : pages_) p->draw();
    update_panels();
    Page* t = top();
    auto cur = t ? t->cursor() : std::nullopt;
    curs_set(cur ? 1 : 0);
    if (cur) wmove(t->win, cur->first, cur->second);
    doupdate();
}

int GUI::run() {
    // The screen is started only on a terminal, and never by a call that
    // would end the process itself when it fails (initscr does).
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        std::cerr << "unable to start the screen" << std::endl;
        return kExitNoScreen;
    }
    std::setlocale(LC_ALL, "");
    SCREEN* screen = terminalCanPlaceCursor(STDOUT_FILENO) ? newterm(nullptr, stdout, stdin) : nullptr;
    if (!screen) {
        std::cerr << "unable to start the screen" << std::endl;
        return kExitNoScreen;
    }
    set_term(screen);
    raw();  // Ctrl+C and Ctrl+V reach the screen as keys
    noecho();
    nonl();
    set_escdelay(50);
    if (has_colors()) {
        start_color();
        use_default_colors();
    }
    mousemask(BUTTON1_CLICKED | BUTTON1_PRESSED, nullptr);
    mouseinterval(0);
    getmaxyx(stdscr, rows_, cols_);
    addPage(std::make_unique<MainPage>(*this));

    int failedReads = 0;
    while (!stopped_) {
        draw();
        graveyard_.clear();
        wint_t ch;
        int rc = wget_wch(top()->win, &ch);
        if (rc == ERR) {
            // Waiting for a key, a read fails only when the input has ended
            // (the terminal closed while SIGHUP is ignored, say): reading
            // on would spin for ever.
            if (inputEnded(++failedReads)) break;
            continue;
        }
        failedReads = 0;
        int k = rc == KEY_CODE_YES ? static_cast<int>(ch) : (ch < 0x100 ? static_cast<int>(ch) : static_cast<int>(ch) | 0x200000);
        if (rc != KEY_CODE_YES && k == '\r') k = '\n';
        if (k == 3) break;  // Ctrl+C
        if (rc == KEY_CODE_YES && k == KEY_RESIZE) {
            relayout();
            continue;
        }
        if (rc == KEY_CODE_YES && k == KEY_MOUSE) {
            MEVENT ev;
            // Clicks act on the main page only while it is on top.
            if (getmouse(&ev) == OK && (ev.bstate & (BUTTON1_PRESSED | BUTTON1_CLICKED)) && top()->name == "main")
                top()->click(ev.y, ev.x);
            continue;
        }
        top()->key(k);
    }
    pages_.clear();
    graveyard_.clear();
    endwin();
    delscreen(screen);
    // Back on the shell's screen: the same words as the unattended road.
    if (deployed_) std::cout << "Deployment Ready" << std::endl;
    for (const std::string& w : warnings_) std::cerr << "WARNING: " << visibleText(w) << std::endl;
    return kExitOk;
}

std::pair<std::unique_ptr<GUI>, Error> NewGUI() {
    if (pathMissing(driverFilePath())) return {nullptr, "driver path does not exist"};
    auto gui = std::make_unique<GUI>();
    gui->deployer = NewDeployer();
    gui->deployer.setPlatform(kPlatform);
    gui->deployer.setVersion(kVersion);
    return {std::move(gui), std::nullopt};
}

int startScreen() {
    auto [gui, err] = NewGUI();
    if (err) {
        debug.err(*err);
        return kExitOk;
    }
    return gui->run();
}

}  // namespace kvxdeploy
