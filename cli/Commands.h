#pragma once

#include "HelpText.h"

#include <string>
#include <vector>

namespace kvm::cli
{

// Each command takes the arguments after its name and returns the exit code.
int analyzeCommand(const CommandHelp& help, const std::vector<std::string>& args);
int masterCommand(const CommandHelp& help, const std::vector<std::string>& args);
int assistCommand(const CommandHelp& help, const std::vector<std::string>& args);
int presetsCommand(const CommandHelp& help, const std::vector<std::string>& args);
int profilesCommand(const CommandHelp& help, const std::vector<std::string>& args);
int paramsCommand(const CommandHelp& help, const std::vector<std::string>& args);

} // namespace kvm::cli
