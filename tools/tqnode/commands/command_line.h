// The command line of one tqnode command. A command declares each option
// once, with its value's name, its help line and where the value goes; the
// default shown in --help is the target's value at the time of declaration
// (or a text given for it). Parsing, the messages for a bad command line
// (exit code 2) and `--help` all come from those declarations.
//
//   int CommandNodes(const std::vector<std::string>& args) {
//       std::string bbs;
//       bool json = false;
//       CommandLine line("nodes", "lists the nodes in use");
//       line.Text("--bbs", "DIR", bbs, "the BBS directory").Required();
//       line.Switch("--json", json, "one JSON object per node");
//       if (auto exit = line.Parse(args)) return *exit;
//       ...
//
// Options may be written `--name value` or `--name=value`, in any order and
// among the arguments; `--` ends the options. A switch given as
// `--name=no` stays off (or goes off, when the settings file turned it on).
//
// A command with a settings file (SettingsFile) takes each of its options
// from there too, under the option's name without the dashes: what the
// command line gives wins, and what neither gives keeps its default. An
// option declared later, by anyone, has its setting without more ado.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/tqnode/base/numbers.h"

namespace tqnode {

class CommandLine {
public:
    // `command` as typed after tqnode ("serve", "user add"); `summary` is
    // the first line of its --help.
    CommandLine(std::string command, std::string summary);

    // An option with a text value.
    CommandLine& Text(const char* name, const char* valueName, std::string& target, const char* help);
    // A whole number from `minimum` to `maximum`.
    CommandLine& Number(const char* name, const char* valueName, long minimum, long maximum, int& target,
                        const char* help);
    // An option without a value; given, it sets target to true.
    CommandLine& Switch(const char* name, bool& target, const char* help);
    // One of a few words.
    CommandLine& Choice(const char* name, const std::vector<std::string>& choices, std::string& target,
                        const char* help);
    // Any other value: `apply` takes the text and gives false with a
    // message ("takes auto, cp437 or utf8") when it is refused.
    using Apply = std::function<bool(const std::string& value, std::string& problem)>;
    CommandLine& Custom(const char* name, const char* valueName, const std::string& defaultText, const char* help,
                        Apply apply);

    // Marks the option or argument declared last: it must be given.
    CommandLine& Required();
    // The default shown for the option declared last, when the target's
    // value does not tell it ("tqstats beside tqnode").
    CommandLine& Default(const std::string& text);
    // The value of the option declared last is checked once the whole
    // command line has been read (so that a mistyped option is named
    // first): a non-empty answer refuses it, in words that follow its name.
    CommandLine& Check(std::function<std::string(const std::string& value)> check);
    // The option declared last is taken from the command line alone, never
    // from the settings file (the option that names where that file is).
    CommandLine& CommandLineOnly();

    // The settings file, named once the command line is parsed (from the
    // value of an option such as --bbs); an empty name: none. A missing
    // file sets nothing; one that others could change is refused (exit 1),
    // and so is a line that names no option or gives a value the option
    // refuses (exit 2).
    CommandLine& SettingsFile(std::function<std::string()> path);

    // Positional arguments, in the order declared; an optional one may
    // only be followed by optional ones.
    CommandLine& Argument(const char* valueName, std::string& target, const char* help);
    // Every argument left after the declared ones (at least one when Required).
    CommandLine& Rest(const char* valueName, std::vector<std::string>& target, const char* help);

    // Parses the arguments after the command's name. Nothing when the
    // command is to run; otherwise the exit code it ends with: 0 after
    // --help (printed on standard output), 2 after a message on standard
    // error that names the problem.
    std::optional<int> Parse(const std::vector<std::string>& args);

    std::string Usage() const;  // "usage: tqnode serve --listen ADDR:PORT --bbs DIR [options]"
    std::string Help() const;   // the whole --help text

    // Reports a problem found after parsing (two options that do not go
    // together...) as Parse does; returns the exit code 2.
    int Refuse(const std::string& problem) const;

    // After Parse: each option's value in force and where it came from
    // ("command line", "FILE line N", "default").
    struct InForce {
        std::string name;    // without the dashes, as in the settings file
        std::string value;   // as given; a switch yes or no; a default as --help tells it
        std::string source;
        bool commandLineOnly = false;
    };
    std::vector<InForce> Settings() const;
    // The value shown for an option in Settings (the door's path once found,
    // rather than what its default says).
    void ShowInForce(const char* name, const std::string& value);
    // Settings as text: `name = value   # source`, a line each; the options
    // the file may not hold as comments. What `--print-config` prints.
    std::string SettingsText() const;
    // A settings file with every option commented out at its default, each
    // under its help line: what a new BBS starts from.
    std::string SettingsTemplate(const std::string& heading) const;

private:
    struct Option {
        std::string name;
        std::string valueName;  // empty: a switch
        std::string help;
        std::string defaultText;
        bool required = false;
        bool given = false;
        bool commandLineOnly = false;
        bool defaultDescribed = false;  // defaultText tells what the default is, it is no value
        std::string shown;   // the value in force, as given
        std::string source;  // where it was given; empty: the default
        Apply apply;
        std::function<std::string(const std::string&)> check;
    };
    struct Positional {
        std::string valueName;
        std::string help;
        bool required = false;
        bool rest = false;
        std::string* target = nullptr;
        std::vector<std::string>* restTarget = nullptr;
    };
    enum class Last { None, Option, Positional };

    CommandLine& AddPositional(const char* valueName, const char* help, std::string* target,
                               std::vector<std::string>* restTarget);
    Option* Find(const std::string& name);
    bool TakePositional(size_t& next, const std::string& value);
    std::optional<int> ReadSettings(const std::string& path);
    std::optional<int> Take(Option& option, const std::string& value, const std::string& where);

    std::string command_, summary_;
    std::vector<Option> options_;
    std::vector<Positional> positionals_;
    Last last_ = Last::None;
    std::function<std::string()> settingsPath_;
};

// A command (or a verb of one, as `user add`) in a table the program's
// dispatch and its overview both come from.
struct Subcommand {
    const char* name;
    const char* summary;  // one line for the overview
    int (*run)(const std::vector<std::string>& args);
};
// The overview's lines: name and summary, one a line.
void ListSubcommands(FILE* to, const Subcommand* table, size_t count);
const Subcommand* FindSubcommand(const std::string& name, const Subcommand* table, size_t count);

}  // namespace tqnode
