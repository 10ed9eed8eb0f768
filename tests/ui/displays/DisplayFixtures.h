#pragma once

#include "core/MasterProcessor.h"

#include <juce_core/juce_core.h>

#include <cmath>
#include <vector>

namespace kvmtest
{

// Sets a parameter to a value in its own units, as a host would.
inline void setParameter(kvm::MasterProcessor& processor, const char* id, float value)
{
    auto* p = processor.getParameters().getParameter(id);
    p->beginChangeGesture();
    p->setValueNotifyingHost(p->convertTo0to1(value));
    p->endChangeGesture();
}

inline float parameterValue(kvm::MasterProcessor& processor, const char* id)
{
    auto* p = processor.getParameters().getParameter(id);
    return p->convertFrom0to1(p->getValue());
}

// Pink noise (-3 dB per octave) from a seeded generator: white noise through
// a sum of first-order low-passes spread over the audio band.
inline std::vector<float> pinkNoise(int count, juce::int64 seed, float gain = 0.05f)
{
    juce::Random random(seed);
    std::vector<float> out(static_cast<size_t>(count));
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (auto& sample : out)
    {
        const double white = random.nextDouble() * 2.0 - 1.0;
        b0 = 0.99886 * b0 + white * 0.0555179;
        b1 = 0.99332 * b1 + white * 0.0750759;
        b2 = 0.96900 * b2 + white * 0.1538520;
        b3 = 0.86650 * b3 + white * 0.3104856;
        b4 = 0.55000 * b4 + white * 0.5329522;
        b5 = -0.7616 * b5 - white * 0.0168980;
        sample = static_cast<float>((b0 + b1 + b2 + b3 + b4 + b5 + b6 + white * 0.5362) * gain);
        b6 = white * 0.115926;
    }
    return out;
}

// Uniform white noise in -amplitude..+amplitude from a seeded generator.
inline std::vector<float> whiteNoise(int count, juce::int64 seed, float amplitude)
{
    juce::Random random(seed);
    std::vector<float> out(static_cast<size_t>(count));
    for (auto& sample : out)
        sample = (random.nextFloat() * 2.0f - 1.0f) * amplitude;
    return out;
}

inline float decibelsToGain(float db)
{
    return std::pow(10.0f, db / 20.0f);
}

} // namespace kvmtest
