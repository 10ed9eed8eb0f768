#pragma once

#include <string>
#include <vector>

namespace kvmtest
{

struct StereoAudio
{
    std::vector<float> left, right;
    double rate = 48000.0;
    size_t size() const { return left.size(); }
};

// Decodes an Ogg Vorbis file with the framework's own reader; a mono file
// gives the same samples on both channels. Empty when the file cannot be read.
StereoAudio decodeOgg(const std::string& path);

} // namespace kvmtest
