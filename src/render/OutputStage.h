#pragma once

#include "core/EngineSettings.h"
#include "dsp/Dither.h"
#include "dsp/Maximizer.h"

namespace kvm::render
{

// What the engine does after its modules, for re-rendering that part alone:
// the maximizer, output gain, dither, the guard against non-finite samples,
// monitoring and, for a one-channel file, the mix to mono. Fed the maximizer's
// input in the engine's own blocks (the same lengths from the same start), it
// gives exactly the samples the engine gives, as long as compare and delta
// are off.
class OutputStage
{
public:
    // settings: the engine's record; channels: 1 or 2, the file's.
    void prepare(double sampleRate, const EngineSettings& settings, int channels);

    // One engine block in place. Without dither the result is what the
    // loudness search needs; only the file gets the dither noise. With one
    // channel the mono mix is written to `left`.
    void process(float* left, float* right, int numSamples, bool withDither) noexcept;

    // Samples by which the maximizer delays its input.
    int getLatency() const noexcept { return maximizer.getLatency(); }

private:
    Maximizer maximizer;
    Dither dither;
    MaximizerSettings maxSettings; // handed to the maximizer before every block, as the engine does
    float outputGain = 1.0f;       // linear; the engine's smoother sits on its target throughout
    int ditherCode = 0;
    int monitor = 0;
    int channels = 2;
};

} // namespace kvm::render
