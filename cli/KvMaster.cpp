// kvmaster: the KV-Master processor and meters on the command line.
#include "Arguments.h"
#include "CliSupport.h"
#include "Commands.h"
#include "HelpText.h"
#include "Terminal.h"

#include "io/PendingFiles.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Columns the help text is wrapped to. One column less than the terminal is used, held between 40
// and 100: an 80-column terminal gives 79, a 200-column one 100 and a 30-column one 40. When
// terminalColumns reports zero or less, the width is 79.
int helpWidth()
{
    const int columns = kvm::cli::terminalColumns(fileno(stdout));
    return columns > 0 ? std::clamp(columns - 1, 40, 100) : 79;
}

} // namespace

int main(int argc, char* argv[])
{
    using namespace kvm::cli;
    // A signal leaves no half-written file behind.
    kvm::io::installSignalCleanup();
    const std::vector<std::string> all(argv + 1, argv + argc);
    // Must come before front() below, which has no meaning on an empty vector.
    if (all.empty())
        return failCommand({ exitUsage, "no command given (analyze, master, assist, presets, profiles or params)" }, "",
                           false);
    const std::string command = all.front();
    const std::vector<std::string> args(all.begin() + 1, all.end());
    // Compared with the first word alone; a --help after a command name is caught by asksForHelp
    // further down.
    if (command == "--help" || command == "-h")
    {
        std::fputs(mainHelp(helpWidth()).c_str(), stdout);
        return exitOk;
    }
    if (command == "--version")
    {
        std::printf("kvmaster %s\n", version());
        return exitOk;
    }
    if (command == "help")
    {
        if (args.empty())
        {
            std::fputs(mainHelp(helpWidth()).c_str(), stdout);
            return exitOk;
        }
        // Takes exactly one known command. An unknown name, or a known one followed by further
        // words, falls through to the usage failure.
        if (const auto* c = findCommand(args.front()); c != nullptr && args.size() == 1)
        {
            std::fputs(commandHelpText(*c, helpWidth()).c_str(), stdout);
            return exitOk;
        }
        return failCommand({ exitUsage, "no help on " + args.front() + " (commands: analyze, master, assist, presets, "
                                        "profiles, params)" }, "", false);
    }
    const auto* help = findCommand(command);
    if (help == nullptr)
        return failCommand({ exitUsage, "unknown command: " + command
                                            + " (commands: analyze, master, assist, presets, profiles, params)" },
                           "", false);
    // Tested before the command parses its options, so help is printed even when the rest of the
    // line would be rejected.
    if (asksForHelp(args))
    {
        std::fputs(commandHelpText(*help, helpWidth()).c_str(), stdout);
        return exitOk;
    }
    if (command == "analyze")
        return analyzeCommand(*help, args);
    if (command == "master")
        return masterCommand(*help, args);
    if (command == "assist")
        return assistCommand(*help, args);
    if (command == "presets")
        return presetsCommand(*help, args);
    if (command == "profiles")
        return profilesCommand(*help, args);
    // Reached by elimination: the name is in commands() and matched no branch above. A command
    // added to that table needs its own branch here, or it would run params.
    return paramsCommand(*help, args);
}
