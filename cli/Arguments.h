#pragma once

// Command lines read into the render's options, by the options each
// command's help lists.
#include "CliSupport.h"
#include "HelpText.h"

#include "render/Setup.h"

#include <string>
#include <vector>

namespace kvm::cli
{

struct CommandLine
{
    std::vector<std::string> positional;
    render::Options render;
    std::string savePreset;
    int style = -1;          // analyze: the style named, -1 for none
    bool json = false, quiet = false;
};

// Reads `args` (what follows the command's name) into `c`. Takes "--name
// VALUE", "--name=VALUE", the short forms the help names and "--" before
// names that start with a dash. A failure names the option as written.
Failure parseOptions(const CommandHelp& command, const std::vector<std::string>& args, CommandLine& c);

// Whether --help or -h comes before any "--".
bool asksForHelp(const std::vector<std::string>& args);
// Whether --json comes before any "--", for failures found before parsing ends.
bool asksForJson(const std::vector<std::string>& args);

} // namespace kvm::cli
