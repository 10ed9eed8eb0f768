#pragma once

// What a render sets up before any audio runs: the request, the processor's
// parameters, and the processor's plain render.
#include "render/Failure.h"
#include "render/InputFile.h"
#include "render/StreamMeasure.h"

#include "analysis/MasterAssistant.h"
#include "core/EngineSettings.h"
#include "core/MasterProcessor.h"
#include "io/AudioFileWriter.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace kvm::render
{

// Samples per engine call when rendering; the processor is prepared for it.
constexpr int kEngineBlock = 4096;

// Receives the seconds of input that a step of work covered, for the progress.
using WorkDone = std::function<void(double seconds)>;

// What a front end asks of a render, as the user gave it. Texts are checked
// by planOutput and configure.
struct Options
{
    std::string preset, presetFile, order, reference, format, bits, outDir, albumDir;
    std::string rate, bitrate, quality, dither; // as given; checked by planOutput
    std::string profile;           // a delivery profile's name, or ""
    std::vector<std::string> sets; // ID=VALUE, in the order given
    bool hasTargetLufs = false;
    double targetLufs = -14.0;
    bool hasCeiling = false;
    double ceiling = -1.0;         // dBTP
    int style = -1;
    int jobs = 0; // 0: every core
    bool toTarget = false, assist = false, noCorrection = false, loudnessTags = false;
    bool dualMono = false; // measure a mono file as played on two loudspeakers
    bool force = false;    // replace outputs that exist
};

// Strict number parsing; false for anything but one finite number.
bool parseNumber(const std::string& text, double& value);

// A path relative to the working folder.
juce::File resolve(const std::string& path);

// Writes a real-unit value after checking it against the parameter's range.
Failure setParameter(MasterProcessor& p, const std::string& id, double value);

// Everything that sets up the processor before rendering, in a fixed order:
// preset, reference, style, target loudness, the profile's ceiling, the
// ceiling, chain order, single parameters. Notes worth reporting (the
// reference's) go to `notes` when given; the parameters the user gave
// (--set, --ceiling, the profile's ceiling) are marked in `fixed`.
Failure configure(MasterProcessor& p, const Options& o, std::vector<std::string>* notes,
                  FixedParameters* fixed = nullptr);

// The ID of a --set item ("maxGain=6" gives "maxGain"); "" when malformed.
std::string setItemId(const std::string& item);

// Why a preset file cannot be loaded, for the user; "" when it looks usable.
std::string presetFileProblem(const juce::File& file);

// A parameter's value in its real unit.
float realValue(MasterProcessor& p, const char* id);

// The engine's record as the processor fills it for every block.
EngineSettings engineSettingsOf(MasterProcessor& p);

// Streams IN through the processor into `writer` (when given), measuring IN
// into `before` (when given) and the output into `after`. The reported
// latency is dropped at the start and the tail flushed with silence, so the
// output lines up with IN and has its length. oneChannel measures a mono
// file as one channel. A set `cancel` flag stops it at the next block.
Failure renderPlain(MasterProcessor& p, InputFile& in, io::AudioFileWriter* writer, StreamMeasure* before,
                    StreamMeasure& after, const WorkDone& done, bool oneChannel = false,
                    const std::atomic<bool>* cancel = nullptr);

// Whether the flag asks to stop; the failure a cancelled step returns.
inline bool stopRequested(const std::atomic<bool>* cancel) noexcept
{
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}
inline Failure cancelledFailure()
{
    return { cancelled, "cancelled" };
}

} // namespace kvm::render
