#pragma once

#include <string>
#include <vector>

namespace kvm::cli
{

// Each command takes the arguments after its name and returns the exit code.
int analyzeCommand(const std::vector<std::string>& args);
int masterCommand(const std::vector<std::string>& args);
int assistCommand(const std::vector<std::string>& args);
int presetsCommand(const std::vector<std::string>& args);

} // namespace kvm::cli
