#pragma once

// What `master` and `assist` set up before any audio runs: options, the
// processor's parameters, the output file, and the processor's plain render.
#include "CliSupport.h"
#include "Correction.h"

#include "core/EngineSettings.h"
#include "core/MasterProcessor.h"

#include <memory>
#include <string>
#include <vector>

namespace kvm::cli
{

struct Options
{
    std::vector<std::string> positional;
    std::string preset, presetFile, order, reference, format, bits, savePreset, outDir, albumDir;
    std::vector<std::string> sets; // ID=VALUE, in the order given
    bool hasTargetLufs = false;
    double targetLufs = -14.0;
    int style = -1;
    int jobs = 0; // 0: every core
    bool toTarget = false, assist = false, noCorrection = false, json = false, quiet = false;
};

// Reads the arguments into `o`; `allowed` lists the options the command takes.
Failure parseOptions(const std::vector<std::string>& args, Options& o, const std::vector<std::string>& allowed);

// A path relative to the working folder.
juce::File resolve(const std::string& path);

// Writes a real-unit value after checking it against the parameter's range.
Failure setParameter(MasterProcessor& p, const std::string& id, double value);

// Everything that sets up the processor before rendering, in a fixed order:
// preset, reference, style, target loudness, chain order, single parameters.
// Notes worth reporting (the reference's) go to `notes` when given.
Failure configure(MasterProcessor& p, const Options& o, std::vector<std::string>* notes);

// A parameter's value in its real unit.
float realValue(MasterProcessor& p, const char* id);

// The engine's record as the processor fills it for every block.
EngineSettings engineSettingsOf(MasterProcessor& p);

// Streams IN through the processor into `writer` (when given), measuring IN
// into `before` (when given) and the output into `after`. The reported
// latency is dropped at the start and the tail flushed with silence, so the
// output lines up with IN and has its length.
Failure renderPlain(MasterProcessor& p, InputFile& in, juce::AudioFormatWriter* writer, StreamMeasure* before,
                    StreamMeasure& after, const WorkDone& done);

struct OutputPlan
{
    juce::AudioFormat* format = nullptr;
    int bits = 24;
    std::string formatName;
    std::string extension; // with the dot
};

// Format and bit depth from the options, else from OUT's extension (when
// given), else 24-bit WAV.
Failure planOutput(const std::string& formatOption, const std::string& bitsOption, const juce::File* out, OutputPlan& plan);

bool sameFile(const juce::File& a, const juce::File& b);
Failure checkWritable(const juce::File& out);

// A writer into a hidden file beside OUT, moved over OUT once complete.
struct PendingOutput
{
    std::unique_ptr<juce::TemporaryFile> temp;
    std::unique_ptr<juce::AudioFormatWriter> writer;
};

Failure openOutput(const juce::File& out, const OutputPlan& plan, const InputFile& in, PendingOutput& pending);
// Closes the writer and checks that something was written.
Failure closeOutput(const juce::File& out, PendingOutput& pending);

} // namespace kvm::cli
