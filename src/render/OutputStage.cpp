/*
 * prepare() copies what it needs from the settings, so later changes to that record count only
 * after another prepare(). process() then works in place; the maximizer and the dither carry state
 * from block to block, so blocks must come in order.
 */
#include "render/OutputStage.h"

#include "dsp/Levels.h"

#include <cmath>

namespace kvm::render
{

void OutputStage::prepare(double sampleRate, const EngineSettings& settings, int numChannels)
{
    maxSettings = settings.max;
    outputGain = dbToGain(settings.out.outGain);
    ditherCode = settings.out.dither;
    monitor = settings.out.monitor;
    channels = numChannels;
    // The same order as the engine's prepare: settings first, so that the
    // reset starts the input-gain smoother on its target.
    maximizer.updateSettings(maxSettings);
    maximizer.prepare(sampleRate);
    // A fresh dither, so that nothing of an earlier render carries over into this one.
    dither = Dither {};
    dither.reset();
}

void OutputStage::process(float* left, float* right, int n, bool withDither) noexcept
{
    maximizer.updateSettings(maxSettings);
    maximizer.process(left, right, n);
    for (int i = 0; i < n; ++i)
    {
        left[i] *= outputGain;
        right[i] *= outputGain;
    }
    // After the output gain, so that the gain does not scale the noise.
    if (withDither)
        dither.process(left, right, n, ditherCode);

    for (int i = 0; i < n; ++i)
    {
        // A NaN or infinity becomes silence before the channels are mixed, so it cannot spread to
        // the other one.
        float l = std::isfinite(left[i]) ? left[i] : 0.0f;
        float r = std::isfinite(right[i]) ? right[i] : 0.0f;
        // With l = 0.6 and r = 0.2, mode 1 puts 0.4 on both sides and mode 2 puts 0.2; 3 and 4
        // copy one side over the other.
        switch (monitor)
        {
            case 1: l = r = (l + r) * 0.5f; break;
            case 2: l = r = (l - r) * 0.5f; break;
            case 3: r = l; break;
            case 4: l = r; break;
            default: break;
        }
        if (channels >= 2)
        {
            left[i] = l;
            right[i] = r;
        }
        else
        {
            left[i] = (l + r) * 0.5f;
            right[i] = left[i];
        }
    }
}

} // namespace kvm::render
