#pragma once

// The words of kvmaster's help: every command, its options and what they do.
// `--help` prints them and the man pages are written from them, so the two
// never say different things; the option parser takes its list of options
// (and which of them take a value) from here too.
#include <string>
#include <vector>

namespace kvm::cli
{

struct OptionHelp
{
    const char* name;      // "--target-lufs"
    const char* shortName; // "-f", or nullptr
    const char* value;     // "LUFS", or nullptr for a switch
    const char* text;      // what it does; may run over several lines when printed
};

struct OptionGroup
{
    const char* title;
    std::vector<OptionHelp> options;
};

struct CommandHelp
{
    const char* name;                // "master"
    const char* summary;             // one line
    std::vector<const char*> usage;  // what follows "kvmaster NAME"
    const char* description;         // paragraphs, separated by blank lines
    std::vector<OptionGroup> groups;
    std::vector<const char*> examples;
};

struct ExitCodeHelp
{
    int code;
    const char* meaning;
};

const std::vector<CommandHelp>& commands();
const CommandHelp* findCommand(const std::string& name);
const std::vector<ExitCodeHelp>& exitCodes();

// kvmaster's version, from the project's.
const char* version();

// A paragraph of the whole help about what kvmaster is.
const char* overview();

// The delivery profiles as the help lists them: one line each.
std::vector<std::string> profileLines();

// The option of a command with this name ("--ceiling" or "-f"), or null.
const OptionHelp* findOption(const CommandHelp& command, const std::string& name);

// The option of the command whose name is nearest to a mistyped one, or "".
std::string nearestOption(const CommandHelp& command, const std::string& typed);

// `kvmaster --help` and `kvmaster COMMAND --help`, wrapped to `width` columns.
std::string mainHelp(int width);
std::string commandHelpText(const CommandHelp& command, int width);

// Words wrapped to `width` columns, every line after the first indented by
// `indent` spaces (the first by `firstIndent`).
std::string wrap(const std::string& text, int width, int indent, int firstIndent);

} // namespace kvm::cli
