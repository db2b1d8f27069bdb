/*
 * Turns a command's declared options and arguments into values in the caller's variables, and
 * builds the help, usage and settings texts from the same declarations. A command first declares
 * what it takes, each declaration optionally followed by modifiers that act on the latest one, and
 * then calls Parse. Parse applies the command line, then fills in from the settings file what the
 * command line left unset; both go through Take, which records each value and its origin. Settings
 * and SettingsText report from those records, so they belong after Parse. The caller's variables
 * are held by reference or pointer and must outlive the object's use.
 */
#include "tools/tqnode/commands/command_line.h"

#include <algorithm>
#include <cstdio>

#include "tools/tqnode/base/nearest_name.h"
#include "tools/tqnode/commands/commands.h"
#include "tools/tqnode/commands/settings_file.h"

namespace tqnode {
namespace {

constexpr size_t kHelpColumn = 26;  // where the help lines start

std::string Quote(const std::string& text) { return "\"" + text + "\""; }

// Joins for a message: one word stands alone, two give "a or b", three give "a, b or c".
std::string JoinWords(const std::vector<std::string>& words) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += i + 1 == words.size() ? " or " : ", ";
        out += words[i];
    }
    return out;
}

// A switch's value when it is written out: --dos=no, dos = yes.
std::optional<bool> SwitchValue(const std::string& text) {
    if (text == "yes" || text == "on" || text == "true" || text == "1") return true;
    if (text == "no" || text == "off" || text == "false" || text == "0") return false;
    return std::nullopt;
}

// Doubles as the origin recorded for an option. ReadSettings compares against it to let the
// command line win, so Parse must pass this very text to Take.
constexpr const char* kCommandLine = "command line";

}  // namespace

CommandLine::CommandLine(std::string command, std::string summary)
    : command_(std::move(command)), summary_(std::move(summary)) {}

// The other option declarations end here. A null `valueName` is stored as empty, which is what
// marks a switch everywhere else. Names must begin with two dashes, since the settings code cuts
// off the first two characters.
CommandLine& CommandLine::Custom(const char* name, const char* valueName, const std::string& defaultText,
                                 const char* help, Apply apply) {
    Option option;
    option.name = name;
    option.valueName = valueName ? valueName : "";
    option.help = help;
    option.defaultText = defaultText;
    option.apply = std::move(apply);
    options_.push_back(std::move(option));
    last_ = Last::Option;
    return *this;
}

// The target's value at the time of declaration becomes the default shown in the help, so a
// variable must be set before it is declared, not after.
CommandLine& CommandLine::Text(const char* name, const char* valueName, std::string& target, const char* help) {
    return Custom(name, valueName, target, help, [&target](const std::string& value, std::string&) {
        target = value;
        return true;
    });
}

// The range is also what makes the narrowing to int sound: `minimum` and `maximum` must themselves
// fit an int.
CommandLine& CommandLine::Number(const char* name, const char* valueName, long minimum, long maximum, int& target,
                                 const char* help) {
    return Custom(name, valueName, std::to_string(target), help,
                  [&target, minimum, maximum](const std::string& value, std::string& problem) {
                      long parsed = 0;
                      if (!ParseWholeNumber(value, minimum, maximum, parsed)) {
                          problem = "takes a whole number from " + std::to_string(minimum) + " to " +
                                    std::to_string(maximum);
                          return false;
                      }
                      target = static_cast<int>(parsed);
                      return true;
                  });
}

// An empty value stands for the bare name and means yes; written-out values go through
// SwitchValue. A default of yes can therefore be turned off with --name=no.
CommandLine& CommandLine::Switch(const char* name, bool& target, const char* help) {
    return Custom(name, nullptr, target ? "yes" : "no", help, [&target](const std::string& value, std::string& problem) {
        if (value.empty()) {  // given as --name
            target = true;
            return true;
        }
        auto on = SwitchValue(value);
        if (!on) {
            problem = "takes yes or no";
            return false;
        }
        target = *on;
        return true;
    });
}

// Matches exactly, case included. The list is copied into the closure because the caller's may be
// a temporary that is gone when Parse runs. Choices "a" and "b" are shown as a|b in the help.
CommandLine& CommandLine::Choice(const char* name, const std::vector<std::string>& choices, std::string& target,
                                 const char* help) {
    std::string valueName;
    for (const std::string& c : choices) valueName += (valueName.empty() ? "" : "|") + c;
    return Custom(name, valueName.c_str(), target, help,
                  [&target, choices](const std::string& value, std::string& problem) {
                      if (std::find(choices.begin(), choices.end(), value) == choices.end()) {
                          problem = "takes " + JoinWords(choices);
                          return false;
                      }
                      target = value;
                      return true;
                  });
}

// Acts on whatever was declared last, option or argument, and so must directly follow its
// declaration or that one's other modifiers.
CommandLine& CommandLine::Required() {
    if (last_ == Last::Option) options_.back().required = true;
    if (last_ == Last::Positional) positionals_.back().required = true;
    return *this;
}

// For a default better described than printed. SettingsTemplate then writes the value's name as
// the value and puts this text in the comment, as a description would be no usable setting.
CommandLine& CommandLine::Default(const std::string& text) {
    if (last_ == Last::Option) {
        options_.back().defaultText = text;
        options_.back().defaultDescribed = true;
    }
    return *this;
}

CommandLine& CommandLine::CommandLineOnly() {
    if (last_ == Last::Option) options_.back().commandLineOnly = true;
    return *this;
}

// Takes a function rather than a path because Parse calls it after the command line is applied, so
// the path may depend on an option such as a directory.
CommandLine& CommandLine::SettingsFile(std::function<std::string()> path) {
    settingsPath_ = std::move(path);
    return *this;
}

// Exactly one of the two targets is set, and `rest` records which. A rest argument takes all that
// follows, so it must be declared last.
CommandLine& CommandLine::AddPositional(const char* valueName, const char* help, std::string* target,
                                        std::vector<std::string>* restTarget) {
    Positional p;
    p.valueName = valueName;
    p.help = help;
    p.rest = restTarget != nullptr;
    p.target = target;
    p.restTarget = restTarget;
    positionals_.push_back(std::move(p));
    last_ = Last::Positional;
    return *this;
}

CommandLine& CommandLine::Argument(const char* valueName, std::string& target, const char* help) {
    return AddPositional(valueName, help, &target, nullptr);
}

CommandLine& CommandLine::Rest(const char* valueName, std::vector<std::string>& target, const char* help) {
    return AddPositional(valueName, help, nullptr, &target);
}

// The pointer leads into options_ and is good only until another option is declared, which may
// move them.
CommandLine::Option* CommandLine::Find(const std::string& name) {
    for (Option& o : options_)
        if (o.name == name) return &o;
    return nullptr;
}

// Stores one argument and says whether there was a place for it. `next` moves on after a single
// argument but stays on a rest argument, which goes on collecting.
bool CommandLine::TakePositional(size_t& next, const std::string& value) {
    if (next >= positionals_.size()) return false;
    Positional& p = positionals_[next];
    if (p.rest) {
        p.restTarget->push_back(value);
        return true;
    }
    *p.target = value;
    ++next;
    return true;
}

int CommandLine::Refuse(const std::string& problem) const {
    std::fprintf(stderr, "tqnode %s: %s\n(tqnode %s --help tells more)\n", command_.c_str(), problem.c_str(),
                 command_.c_str());
    return kExitUsage;
}

// Returns nothing when the command should run, else the exit code to end with, its message already
// printed. Values are written to their targets as they are met, so after a refusal some targets
// may have changed and none should be used.
std::optional<int> CommandLine::Parse(const std::vector<std::string>& args) {
    for (Option& o : options_) {
        o.given = false;
        o.source.clear();
    }
    // --help wins over whatever else is wrong.
    for (const std::string& arg : args) {
        // After "--" the word is an ordinary argument, so "-- --help" prints no help. Before it,
        // --help is found wherever it stands, even where an option's value would be.
        if (arg == "--") break;
        if (arg == "--help" || arg == "-h") {
            std::fputs(Help().c_str(), stdout);
            return 0;
        }
    }
    size_t nextPositional = 0;
    size_t restCount = 0;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        // An empty text and a lone "-" count as arguments. Anything longer that begins with a dash
        // is an option unless "--" came before, so a file named -x must follow "--".
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            // An empty text where something must be named (an unset variable
            // in a script) is as good as none: never the current directory.
            if (arg.empty() && nextPositional < positionals_.size() && positionals_[nextPositional].required)
                return Refuse(positionals_[nextPositional].valueName + " is missing: " +
                              positionals_[nextPositional].help + " (given empty)");
            // An unmoved index means a rest argument took the value. The count is needed later,
            // because the index alone cannot tell an empty rest list from a filled one.
            size_t before = nextPositional;
            if (!TakePositional(nextPositional, arg)) return Refuse("one argument too many: " + Quote(arg));
            if (before == nextPositional) ++restCount;
            continue;
        }
        std::string name = arg, value;
        bool inlineValue = false;
        // Splits at the first equals sign only, so --name=a=b gives the value "a=b". Arguments
        // with a single dash are not split.
        if (size_t equals = arg.find('='); equals != std::string::npos && arg.rfind("--", 0) == 0) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            inlineValue = true;
        }
        Option* option = Find(name);
        if (!option) {
            std::vector<std::string> names;
            for (const Option& o : options_) names.push_back(o.name);
            return Refuse("there is no option " + name + DidYouMean(name, names));
        }
        // A switch never takes the following word: in "--dos no" the "no" is a positional
        // argument, and only --dos=no turns it off.
        if (option->valueName.empty()) {
            // A switch: --dos, or --dos=yes / --dos=no.
            if (inlineValue && value.empty()) return Refuse(name + " takes yes or no after the =, got nothing");
        } else if (!inlineValue) {
            if (i + 1 >= args.size()) return Refuse(name + " needs a value (" + option->valueName + ")");
            // The next word is taken whatever it looks like, dashes included, and the index moves
            // so that it is not read again as an argument.
            value = args[++i];
        }
        if (auto exit = Take(*option, value, kCommandLine)) return exit;
    }
    // What is missing from the command line itself first, then what the
    // values name (a directory that is no BBS), then the settings file.
    for (size_t k = nextPositional; k < positionals_.size(); ++k) {
        const Positional& p = positionals_[k];
        if (p.required && (!p.rest || restCount == 0)) return Refuse(p.valueName + " is missing: " + p.help);
    }
    // Asked twice. Before the file is read (`fileToo` false) it refuses only what the file could
    // not supply: command-line-only options, or every required one when there is no settings file.
    // After the file it refuses whatever is still not given.
    auto missing = [this](bool fileToo) -> std::optional<int> {
        for (const Option& o : options_)
            if (o.required && !o.given && (fileToo || o.commandLineOnly || !settingsPath_))
                return Refuse(o.name + " " + o.valueName + " is missing: " + o.help);
        return std::nullopt;
    };
    if (auto exit = missing(false)) return exit;
    // Comes after the tests for what is missing, so a backup with a wrong directory and no FILE is
    // told about FILE first. An option given twice is checked once, with its last value.
    for (const Option& o : options_)
        if (o.given && o.check)
            if (std::string problem = o.check(o.shown); !problem.empty())
                return Refuse(o.name + " " + problem + ", got " + Quote(o.shown));
    if (settingsPath_) {
        // An empty path means that there is no file to read, and the command line stands alone.
        std::string path = settingsPath_();
        if (!path.empty())
            if (auto exit = ReadSettings(path)) return exit;
    }
    return missing(true);
}

CommandLine& CommandLine::Check(std::function<std::string(const std::string& value)> check) {
    if (last_ == Last::Option) options_.back().check = std::move(check);
    return *this;
}

std::optional<int> CommandLine::Take(Option& option, const std::string& value, const std::string& where) {
    const bool fromFile = where != kCommandLine;
    // In the file an option is named without its dashes.
    const std::string shownName = fromFile ? option.name.substr(2) : option.name;
    const std::string at = fromFile ? where + ": " : "";
    // Catches --bbs= or --bbs "" from an unset variable, which would otherwise count as given and
    // satisfy the test for missing options.
    if (option.required && value.empty())
        return Refuse(at + shownName + " " + option.valueName + " is missing: " + option.help + " (given empty)");
    std::string problem;
    if (!option.apply(value, problem)) return Refuse(at + shownName + " " + problem + ", got " + Quote(value));
    option.given = true;
    option.source = where;
    // SwitchValue can be dereferenced because Switch's own closure has just accepted the same
    // text. Storing yes or no makes "on", "1" and the bare name look alike in the settings list.
    if (option.valueName.empty()) option.shown = value.empty() || *SwitchValue(value) ? "yes" : "no";
    else option.shown = value;
    return std::nullopt;
}

// Runs after the command line has been applied, which is how it knows what to leave alone. A
// missing file is no error. An Unsafe one ends with kExitFailure and without the hint at --help,
// since the wording of the command is not at fault.
std::optional<int> CommandLine::ReadSettings(const std::string& path) {
    std::vector<Setting> settings;
    std::string problem;
    switch (ReadSettingsFile(path, settings, problem)) {
    case SettingsRead::Missing:
        return std::nullopt;
    case SettingsRead::Unsafe:
        std::fprintf(stderr, "tqnode %s: %s\n", command_.c_str(), problem.c_str());
        return kExitFailure;
    case SettingsRead::Unusable:
        return Refuse(problem);
    case SettingsRead::Read:
        break;
    }
    std::vector<std::string> seen;
    for (const Setting& setting : settings) {
        const std::string where = path + " line " + std::to_string(setting.line);
        // The file names settings without dashes, while options are stored with them.
        Option* option = Find("--" + setting.name);
        if (!option) {
            std::vector<std::string> names;
            for (const Option& o : options_)
                if (!o.commandLineOnly) names.push_back(o.name.substr(2));
            return Refuse(where + ": there is no setting " + Quote(setting.name) + DidYouMean(setting.name, names));
        }
        if (option->commandLineOnly)
            return Refuse(where + ": " + setting.name + " is given on the command line only (" + option->name + ")");
        // Repeats are tracked in `seen` rather than by `given`, which the command line may already
        // have set. The name is noted before the skip below, so a second line is refused even when
        // the first was empty or overruled.
        if (std::find(seen.begin(), seen.end(), setting.name) != seen.end())
            return Refuse(where + ": " + setting.name + " is set twice in the file");
        seen.push_back(setting.name);
        // The command line wins; an empty value leaves the default.
        if (option->source == kCommandLine || setting.value.empty()) continue;
        if (auto exit = Take(*option, setting.value, where)) return exit;
    }
    return std::nullopt;
}

std::vector<CommandLine::InForce> CommandLine::Settings() const {
    std::vector<InForce> out;
    for (const Option& o : options_) {
        if (o.commandLineOnly && o.valueName.empty()) continue;  // a switch that does something, as --print-config
        InForce in;
        in.name = o.name.substr(2);
        in.commandLineOnly = o.commandLineOnly;
        // Tests `source`, not `given`, because ShowInForce can supply a value for an option that
        // nobody gave.
        if (!o.source.empty()) {
            in.value = o.shown;
            in.source = o.source;
        } else {
            in.value = o.defaultText.empty() ? "none" : o.defaultText;
            in.source = "default";
        }
        out.push_back(std::move(in));
    }
    return out;
}

// Replaces the displayed value with the one really used, without touching the target or a recorded
// origin. Call it after Parse, which clears the origins; an unknown name is ignored.
void CommandLine::ShowInForce(const char* name, const std::string& value) {
    if (Option* o = Find(name)) {
        o->shown = value;
        if (o->source.empty()) o->source = "default";
    }
}

// Lists each setting as "name = value" with its origin behind it. Command-line-only ones begin
// with "# ", which makes them comments should the text be used as a settings file.
std::string CommandLine::SettingsText() const {
    std::vector<std::string> lefts;
    std::vector<InForce> settings = Settings();
    size_t width = 0;
    for (const InForce& s : settings) {
        lefts.push_back((s.commandLineOnly ? "# " : "") + s.name + " = " + s.value);
        width = std::max(width, lefts.back().size());
    }
    // Lines up the origins, but lets no long path push them all out: with a longest left side of
    // 70 characters the column is still 40, and only the longer lines stick out.
    width = std::min<size_t>(width, 40);
    std::string out;
    for (size_t i = 0; i < settings.size(); ++i) {
        std::string left = lefts[i];
        if (left.size() < width) left += std::string(width - left.size(), ' ');
        out += left + "  # " + settings[i].source + (settings[i].commandLineOnly ? ", never from the file" : "") + "\n";
    }
    return out;
}

// Writes each option the file may set as its help followed by a commented-out assignment, so that
// the untouched template changes nothing.
std::string CommandLine::SettingsTemplate(const std::string& heading) const {
    std::string out = heading;
    for (const Option& o : options_) {
        if (o.commandLineOnly) continue;
        std::string help = o.help, value;
        if (o.valueName.empty()) {
            value = o.defaultText;  // yes or no
        } else if (o.defaultDescribed || o.defaultText.empty()) {
            value = o.valueName;
            help += " (default: " + (o.defaultText.empty() ? std::string("none") : o.defaultText) + ")";
        } else {
            value = o.defaultText;
        }
        out += "\n";
        // The help as comment lines of at most 78 characters.
        std::string line = "#";
        size_t at = 0;
        while (at < help.size()) {
            size_t blank = help.find(' ', at);
            std::string word = help.substr(at, blank == std::string::npos ? std::string::npos : blank - at);
            at = blank == std::string::npos ? help.size() : blank + 1;
            // The 1 is the blank before the word: a line of 70 takes a word of 7 to reach 78,
            // while a word of 8 starts a new line. Testing for more than the bare "#" keeps an
            // overlong word from leaving an empty comment line before it.
            if (line.size() > 1 && line.size() + 1 + word.size() > 78) {
                out += line + "\n";
                line = "#";
            }
            line += " " + word;
        }
        out += line + "\n#" + o.name.substr(2) + " = " + value + "\n";
    }
    return out;
}

// Names only the required options and folds the others into [options]. For backup this gives
// "usage: tqnode backup --bbs DIR [options] FILE".
std::string CommandLine::Usage() const {
    std::string out = "usage: tqnode " + command_;
    bool optional = false;
    for (const Option& o : options_) {
        if (!o.required) {
            optional = true;
            continue;
        }
        out += " " + o.name + (o.valueName.empty() ? "" : " " + o.valueName);
    }
    if (optional) out += " [options]";
    for (const Positional& p : positionals_) {
        std::string shown = p.valueName + (p.rest ? " ..." : "");
        out += " " + (p.required ? shown : "[" + shown + "]");
    }
    return out;
}

std::string CommandLine::Help() const {
    auto line = [](std::string left, const std::string& right) {
        left = "  " + left;
        // At least two blanks must separate the columns, so a left side of more than 24
        // characters, indent included, gets a line of its own. "--bbs DIR" is 11 with its indent
        // and is padded by 15 to reach column 26.
        if (left.size() + 2 > kHelpColumn) return left + "\n" + std::string(kHelpColumn, ' ') + right + "\n";
        return left + std::string(kHelpColumn - left.size(), ' ') + right + "\n";
    };
    std::string out = Usage() + "\n\n" + summary_ + "\n";
    if (!positionals_.empty()) {
        out += "\narguments:\n";
        for (const Positional& p : positionals_) out += line(p.valueName + (p.rest ? " ..." : ""), p.help);
    }
    out += "\noptions:\n";
    for (const Option& o : options_) {
        std::string right = o.help;
        if (o.required) right += " (required)";
        else if (!o.valueName.empty()) right += " (default: " + (o.defaultText.empty() ? "none" : o.defaultText) + ")";
        out += line(o.name + (o.valueName.empty() ? "" : " " + o.valueName), right);
    }
    out += line("--help", "this text");
    return out;
}

// Names are padded to ten characters; a longer one is printed whole and pushes its summary to the
// right.
void ListSubcommands(FILE* to, const Subcommand* table, size_t count) {
    for (size_t i = 0; i < count; ++i) std::fprintf(to, "  %-10s%s\n", table[i].name, table[i].summary);
}

// Matches the whole name exactly. The result points into the caller's table, or is null when the
// name is not there.
const Subcommand* FindSubcommand(const std::string& name, const Subcommand* table, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (name == table[i].name) return &table[i];
    return nullptr;
}

}  // namespace tqnode
