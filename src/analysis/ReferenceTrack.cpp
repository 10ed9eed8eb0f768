#include "analysis/ReferenceTrack.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace kvm
{

namespace
{

juce::String oneDecimal(float value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", static_cast<double>(value));
    return text;
}

// The first reader any registered format gives for the file, tried in
// registration order.
std::unique_ptr<juce::AudioFormatReader> openReader(const juce::String& path)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const juce::File file(path);

    for (int i = 0; i < formats.getNumKnownFormats(); ++i)
    {
        auto* format = formats.getKnownFormat(i);
        if (! format->canHandleFile(file))
            continue;

        auto stream = std::make_unique<juce::FileInputStream>(file);
        if (! stream->openedOk())
            continue;

        // The format owns the stream from here: the reader keeps it, or the
        // format deletes it when no reader can be made.
        std::unique_ptr<juce::AudioFormatReader> reader(format->createReaderFor(stream.release(), true));
        if (reader != nullptr)
            return reader;
    }
    return nullptr;
}

} // namespace

juce::String referenceFileName(const juce::String& path)
{
    const int slash = std::max(path.lastIndexOfChar('/'), path.lastIndexOfChar('\\'));
    return path.substring(slash + 1);
}

juce::String referenceDisplayName(const juce::String& fileName)
{
    const int dot = fileName.lastIndexOfChar('.');
    return dot > 0 ? fileName.substring(0, dot) : fileName;
}

float referenceTargetLufs(float integrated) noexcept
{
    // std::round rounds halves away from zero: -14.5 gives -15.
    return std::clamp(std::round(2.0f * integrated) / 2.0f, -24.0f, -5.0f);
}

ReferenceMeasurement measureReference(const juce::String& path)
{
    ReferenceMeasurement m;
    m.fileName = referenceFileName(path);
    m.name = referenceDisplayName(m.fileName);

    auto reader = openReader(path);
    if (reader == nullptr || reader->sampleRate <= 0.0)
        return m;

    const double fs = reader->sampleRate;
    const auto maxSamples = static_cast<juce::int64>(fs * kReferenceMaxSeconds);
    const juce::int64 n = std::min(maxSamples, std::max<juce::int64>(reader->lengthInSamples, 0));
    if (n < static_cast<juce::int64>(fs * kReferenceMinSeconds))
    {
        m.status = ReferenceStatus::tooShort;
        return m;
    }

    const int channels = juce::jlimit(1, 2, static_cast<int>(reader->numChannels));
    const int count = static_cast<int>(n);
    juce::AudioBuffer<float> buffer(channels, count);
    if (! reader->read(&buffer, 0, count, 0, true, true))
        return m;

    // A mono file is measured as the same channel on both sides.
    m.analysis = analyseCapture(buffer.getReadPointer(0), buffer.getReadPointer(channels - 1), count, fs);
    m.status = m.analysis.ok ? ReferenceStatus::ok : ReferenceStatus::silent;
    return m;
}

juce::String referenceNotice(const ReferenceMeasurement& m)
{
    switch (m.status)
    {
        case ReferenceStatus::unreadable: return "Could not read " + m.fileName;
        case ReferenceStatus::tooShort: return "Reference is too short (at least 3 seconds)";
        case ReferenceStatus::silent: return "Reference is silent";
        case ReferenceStatus::ok: break;
    }
    return "Reference \"" + m.name + "\": " + oneDecimal(m.analysis.integrated) + " LUFS, "
           + oneDecimal(m.analysis.truePeak) + " dBTP, LRA " + oneDecimal(m.analysis.range) + " LU";
}

} // namespace kvm
