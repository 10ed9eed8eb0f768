#pragma once

// Shared by the fuzz targets: one prepared processor for the whole run, and a
// check that whatever was loaded still processes into finite audio.
#include "core/MasterProcessor.h"

#include <cmath>
#include <cstdlib>

namespace kvmfuzz
{

inline kvm::MasterProcessor& processor()
{
    // Built once: constructing and preparing per input would drown the run.
    static kvm::MasterProcessor* instance = [] {
        auto* p = new kvm::MasterProcessor();
        p->prepareToPlay(48000.0, 64);
        return p;
    }();
    return *instance;
}

// Runs one short block of a test tone and stops the run if the output is not
// finite: a state that loads must never break the audio.
inline void expectFiniteAudio(kvm::MasterProcessor& p)
{
    juce::AudioBuffer<float> buffer(2, 64);
    for (int i = 0; i < buffer.getNumSamples(); ++i)
    {
        const float x = 0.25f * std::sin(0.1f * static_cast<float>(i));
        buffer.setSample(0, i, x);
        buffer.setSample(1, i, -x);
    }
    juce::MidiBuffer midi;
    p.processBlock(buffer, midi);
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (! std::isfinite(buffer.getSample(ch, i)))
                std::abort();
}

} // namespace kvmfuzz
