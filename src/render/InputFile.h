#pragma once

#include "render/Failure.h"

#include "io/AudioFileReader.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>

namespace kvm::render
{

// An opened input file. Its length is exact and the whole file is checked up
// front (a compressed one is decoded once), so a damaged or short file is
// refused before anything is written.
struct InputFile
{
    std::unique_ptr<io::AudioFileReader> reader;
    juce::File file;
    int64_t length = 0;
    int channels = 0;
    double rate = 0.0;
};

// Opens and checks IN; on failure `failure.code` is set. Without `exact`,
// a compressed file's length is the header's claim (for estimates only).
InputFile openInput(const juce::File& file, Failure& failure, bool exact = true);

// Reads `n` frames of IN from frame `pos` into the first in.channels
// channels of `buffer`; false on failure, then readFailure() says why.
bool readInput(const InputFile& in, juce::AudioBuffer<float>& buffer, int n, int64_t pos);
Failure readFailure(const InputFile& in);

} // namespace kvm::render
