#pragma once

#include <string>
#include <vector>

namespace kvm::cli
{

struct InputFile;
class StreamMeasure;
class Progress;

// Each command takes the arguments after its name and returns the exit code.
int analyzeCommand(const std::vector<std::string>& args);
int masterCommand(const std::vector<std::string>& args);
int assistCommand(const std::vector<std::string>& args);
int presetsCommand(const std::vector<std::string>& args);

// Measures a whole opened file; false on a read error.
bool measureFile(InputFile& in, StreamMeasure& measure, Progress* progress, double progressStart, double progressShare);

} // namespace kvm::cli
