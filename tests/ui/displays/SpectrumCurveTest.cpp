// The EQ curve the spectrum display draws against the magnitude response of
// the engine's equaliser, measured from its impulse response, for random
// settings at three sample rates.
#include "DisplayFixtures.h"
#include "core/MasterProcessor.h"
#include "dsp/Equaliser.h"
#include "ui/displays/SpectrumDisplay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

using namespace kvm;
using namespace kvmtest;

namespace
{
constexpr double kToleranceDb = 0.1;
constexpr double kDrawLimitDb = 40.0; // the display limits the EQ sum to +-40 dB
constexpr int kImpulseLength = 1 << 18;  // long enough for a Q 6 peak at 20 Hz to die away at 96 kHz

// Magnitude of the equaliser's response at f, from the DFT of its impulse
// response on both channels (left read back).
std::vector<double> measuredResponseDb(Equaliser& eq, double fs, const std::vector<float>& frequencies)
{
    std::vector<float> left(kImpulseLength, 0.0f), right(kImpulseLength, 0.0f);
    left[0] = right[0] = 1.0f;
    eq.reset();
    for (int start = 0; start < kImpulseLength; start += 4096)
        eq.process(left.data() + start, right.data() + start, 4096);

    std::vector<double> result;
    for (float f : frequencies)
    {
        const double w = 2.0 * juce::MathConstants<double>::pi * f / fs;
        const std::complex<double> step(std::cos(w), -std::sin(w));
        std::complex<double> phasor(1.0, 0.0), sum(0.0, 0.0);
        for (int n = 0; n < kImpulseLength; ++n)
        {
            sum += static_cast<double>(left[static_cast<size_t>(n)]) * phasor;
            phasor *= step;
            if ((n & 1023) == 1023)
                phasor /= std::abs(phasor); // keeps the rotation exact over 2^18 steps
        }
        result.push_back(20.0 * std::log10(std::max(std::abs(sum), 1e-12)));
    }
    return result;
}
} // namespace

TEST(SpectrumCurve, DrawnEqCurveEqualsTheEnginesMeasuredResponseForRandomSettings)
{
    juce::Random random(20240611);
    const double rates[] { 44100.0, 48000.0, 96000.0 };
    int trial = 0;
    for (double fs : rates)
        for (int n = 0; n < 4; ++n, ++trial)
        {
            SCOPED_TRACE("trial " + std::to_string(trial) + " at " + std::to_string(fs));
            MasterProcessor processor;
            processor.prepareToPlay(fs, 512);
            for (int b = 1; b <= 6; ++b)
            {
                const juce::String id(b);
                setParameter(processor, ("eq" + id + "Freq").toRawUTF8(), 20.0f * std::pow(1000.0f, random.nextFloat()));
                setParameter(processor, ("eq" + id + "Gain").toRawUTF8(), random.nextFloat() * 24.0f - 12.0f);
                setParameter(processor, ("eq" + id + "Q").toRawUTF8(), 0.2f * std::pow(30.0f, random.nextFloat()));
                setParameter(processor, ("eq" + id + "Mode").toRawUTF8(), static_cast<float>(random.nextInt(2))); // Stereo or Mid
            }
            // Cuts: off, anywhere in range, or (high cut) in the band where it
            // is off at 44.1 kHz only.
            const int cuts = trial % 4;
            setParameter(processor, "eqHpf", cuts == 0 ? 10.0f : 11.0f + random.nextFloat() * 289.0f);
            setParameter(processor, "eqLpf", cuts == 1 ? 22000.0f : cuts == 2 ? 20000.0f + random.nextFloat() * 1400.0f
                                                                              : 2000.0f + random.nextFloat() * 18000.0f);

            SpectrumDisplay display(processor);
            display.setSize(580, 284);
            display.update();
            const auto& curve = display.getEqCurve();
            ASSERT_GT(curve.size(), 200u);

            EngineSettings settings;
            fillSettings(processor.getRawValues(), settings);
            Equaliser eq;
            eq.prepare(fs);
            eq.updateSettings(settings.eq);
            std::vector<float> frequencies;
            for (const auto& point : curve)
                frequencies.push_back(point.frequency);
            const auto measured = measuredResponseDb(eq, fs, frequencies);

            double worst = 0.0;
            float worstAt = 0.0f;
            for (size_t i = 0; i < curve.size(); ++i)
            {
                const double expected = juce::jlimit(-kDrawLimitDb, kDrawLimitDb, measured[i]);
                const double error = std::abs(static_cast<double>(curve[i].db) - expected);
                if (error > worst)
                {
                    worst = error;
                    worstAt = curve[i].frequency;
                }
            }
            EXPECT_LT(worst, kToleranceDb) << "at " << worstAt << " Hz";
        }
}
