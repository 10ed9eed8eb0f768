#pragma once

// The command line of `master` and `assist`, read into the render's options.
#include "CliSupport.h"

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
    bool json = false, quiet = false;
};

// Reads the arguments into `c`; `allowed` lists the options the command takes.
Failure parseOptions(const std::vector<std::string>& args, CommandLine& c, const std::vector<std::string>& allowed);

} // namespace kvm::cli
