#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kvm::cli
{

struct InputFile;
class StreamMeasure;

// Each command takes the arguments after its name and returns the exit code.
int analyzeCommand(const std::vector<std::string>& args);
int masterCommand(const std::vector<std::string>& args);
int assistCommand(const std::vector<std::string>& args);
int presetsCommand(const std::vector<std::string>& args);

// Measures a whole opened file, with its tonal balance; false on a read
// error. `done` hears the seconds of audio measured.
bool measureFile(InputFile& in, StreamMeasure& measure, const std::function<void(double)>& done);

} // namespace kvm::cli
