#include "cli.hpp"

#include <algorithm>

#include <CLI/CLI.hpp>

#include "utf8.hpp"

namespace kvxdeploy {

namespace {

// Raised by a handler's refusal; carries the finished error line.
struct Refused {
    std::string line;
};

// What the normaliser found that ends the parse after the flags before it.
struct Stop {
    enum Kind { None, Help, Error } kind = None;
    std::string line;
};

struct Normalised {
    std::vector<std::string> tokens;  // in CLI11's form: "--name" then the value
    Stop stop;
};

// Turns single-dash long names and "-name=value" into tokens CLI11 reads one
// way only: every text value becomes a separate token after its flag, so a
// value that starts with a dash or is empty is still taken as typed. It also
// ends the list at the first argument that is not a flag, and where a flag is
// unknown or malformed, so that the flags before it are still handled first.
Normalised normalise(const CLI::App& app, const std::vector<std::string>& args) {
    Normalised out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& s = args[i];
        if (s.size() < 2 || s[0] != '-') break;
        size_t dashes = s[1] == '-' ? 2 : 1;
        if (dashes == 2 && s.size() == 2) break;  // "--" ends the flags
        std::string name = s.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            out.stop = {Stop::Error, "bad flag syntax: " + s};
            break;
        }
        bool hasValue = false;
        std::string value;
        if (auto eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        const CLI::Option* opt = app.get_option_no_throw("--" + name);
        if (!opt) {
            if (name == "h" || name == "help") out.stop = {Stop::Help, ""};
            else out.stop = {Stop::Error, "flag provided but not defined: -" + name};
            break;
        }
        if (opt->get_expected_min() == 0) {  // a boolean flag stands alone
            if (hasValue) {
                std::string v = value;
                if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
                    out.tokens.push_back("--" + name + "=true");
                } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
                    out.tokens.push_back("--" + name + "=false");
                } else {
                    out.stop = {Stop::Error, "invalid boolean value \"" + value + "\" for -" + name + ": parse error"};
                    break;
                }
            } else {
                out.tokens.push_back("--" + name);
            }
            continue;
        }
        if (!hasValue && i + 1 < args.size()) {
            value = args[++i];
            hasValue = true;
        }
        if (!hasValue) {
            out.stop = {Stop::Error, "flag needs an argument: -" + name};
            break;
        }
        out.tokens.push_back("--" + name);
        out.tokens.push_back(value);
    }
    return out;
}

}  // namespace

std::string usageText(const std::vector<FlagSpec>& flags, const std::string& programName) {
    std::vector<const FlagSpec*> sorted;
    for (const FlagSpec& f : flags) sorted.push_back(&f);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
    std::string out = "Usage of " + programName + ":\n";
    for (const FlagSpec* f : sorted) {
        std::string line = "  -" + f->name + (f->isBool ? "" : " value");
        line += line.size() <= 4 ? "\t" : "\n    \t";
        out += line + f->help + "\n";
    }
    return out;
}

std::optional<int> parseFlags(const std::vector<FlagSpec>& flags, const std::vector<std::string>& args,
                              const std::string& programName, std::ostream& err) {
    CLI::App app;
    app.set_help_flag();
    app.allow_extras(false);
    for (const FlagSpec& f : flags) {
        if (f.isBool) {
            app.add_flag("--" + f.name, *f.target, f.help);
            continue;
        }
        const FlagSpec* spec = &f;
        app.add_option_function<std::string>(
               "--" + f.name,
               [spec](const std::string& value) {
                   if (Error e = spec->handler(value))
                       throw Refused{"invalid value \"" + value + "\" for flag -" + spec->name + ": " + *e};
               },
               f.help)
            ->trigger_on_parse()
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }

    Normalised n = normalise(app, args);
    std::string refusal;
    try {
        std::vector<std::string> reversed(n.tokens.rbegin(), n.tokens.rend());
        app.parse(reversed);
    } catch (const Refused& r) {
        refusal = r.line;
    } catch (const CLI::ParseError& e) {
        refusal = e.what();
    }
    if (refusal.empty() && n.stop.kind == Stop::Error) refusal = n.stop.line;
    // The refused value and the program's name as given, escaped.
    if (!refusal.empty()) {
        err << visibleText(refusal) << "\n" << usageText(flags, visibleText(programName));
        return 2;
    }
    if (n.stop.kind == Stop::Help) {
        err << usageText(flags, visibleText(programName));
        return 0;
    }
    return std::nullopt;
}

}  // namespace kvxdeploy
