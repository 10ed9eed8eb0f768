#include "support/AudioFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace kvmtest
{

StereoAudio decodeOgg(const std::string& path)
{
    StereoAudio s;
    juce::OggVorbisAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader(
        format.createReaderFor(new juce::FileInputStream(juce::File(path)), true));
    if (reader == nullptr || reader->lengthInSamples <= 0)
        return s;
    const auto n = static_cast<int>(reader->lengthInSamples);
    juce::AudioBuffer<float> buffer(static_cast<int>(reader->numChannels), n);
    reader->read(&buffer, 0, n, 0, true, true);
    const float* l = buffer.getReadPointer(0);
    const float* r = buffer.getReadPointer(buffer.getNumChannels() > 1 ? 1 : 0);
    s.left.assign(l, l + n);
    s.right.assign(r, r + n);
    s.rate = reader->sampleRate;
    return s;
}

} // namespace kvmtest
