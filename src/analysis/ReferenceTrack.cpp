#include "analysis/ReferenceTrack.h"

#include "analysis/CaptureAnalyser.h"
#include "io/AudioFileReader.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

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

ReferenceMeasurement measureReference(const juce::String& path, const ReferenceReadOptions& options)
{
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    const auto elapsed = [started] { return std::chrono::duration<double>(Clock::now() - started).count(); };
    const bool limited = options.timeLimitSeconds > 0.0;

    ReferenceMeasurement m;
    m.fileName = referenceFileName(path);
    m.name = referenceDisplayName(m.fileName);
    m.timeLimitSeconds = options.timeLimitSeconds;

    const auto failed = [&m](const io::ReadError& error) {
        m.readError = error.message;
        m.status = error.kind == io::ReadErrorKind::timedOut   ? ReferenceStatus::timedOut
                   : error.kind == io::ReadErrorKind::cancelled ? ReferenceStatus::cancelled
                                                                : ReferenceStatus::unreadable;
        return m;
    };

    io::ReadLimits limits;
    limits.maxChannels = 2;
    limits.acceptWiderFiles = true;  // a wider file: its first two channels
    limits.maxSeconds = kReferenceMaxSeconds;
    limits.exactLength = false;      // no pass over the whole file before measuring
    limits.timeLimitSeconds = limited ? options.timeLimitSeconds : 0.0;
    limits.cancel = options.cancel;

    io::ReadError error;
    auto reader = io::AudioFileReader::open(path.toStdString(), limits, error);
    if (reader == nullptr)
        return failed(error);

    const auto& info = reader->info();
    const double fs = info.sampleRate;
    if (!(fs > 0.0) || info.channels < 1)
        return failed({ io::ReadErrorKind::damaged, "no sample rate or channels" });

    const auto maxFrames = static_cast<int64_t>(fs * kReferenceMaxSeconds);
    if (std::min(maxFrames, std::max<int64_t>(info.frames, 0)) < static_cast<int64_t>(fs * kReferenceMinSeconds))
    {
        m.status = ReferenceStatus::tooShort;
        return m;
    }

    // A mono file is measured as the same channel on both sides.
    constexpr int kBlock = 16384;
    std::vector<float> left(kBlock), right(kBlock);
    float* const channels[2] = { left.data(), right.data() };
    const float* const second = info.channels > 1 ? right.data() : left.data();
    const int readChannels = info.channels > 1 ? 2 : 1;

    CaptureAnalyser analyser;
    analyser.prepare(fs);
    const auto minFrames = static_cast<int64_t>(fs * kReferenceMinSeconds);
    // Where the header only estimates the length, the reader corrects
    // info().frames once a read reaches the real end: the end is re-read
    // after every block, and frames past it are not measured.
    const auto endNow = [&info, maxFrames] { return std::min(maxFrames, std::max<int64_t>(info.frames, 0)); };
    for (int64_t start = 0; start < endNow(); start += kBlock)
    {
        if (options.cancel != nullptr && options.cancel->load())
            return failed({ io::ReadErrorKind::cancelled, "cancelled" });
        if (limited && elapsed() > options.timeLimitSeconds)
            return failed({ io::ReadErrorKind::timedOut, "took too long" });

        const int len = static_cast<int>(std::min<int64_t>(kBlock, endNow() - start));
        if (! reader->read(start, channels, readChannels, len))
            return failed(reader->error());
        const int valid = static_cast<int>(std::clamp<int64_t>(endNow() - start, 0, len));
        analyser.process(left.data(), second, valid);
    }
    if (analyser.samplesProcessed() < minFrames)
    {
        m.status = ReferenceStatus::tooShort;
        return m;
    }

    m.analysis = analyser.result();
    m.status = m.analysis.ok ? ReferenceStatus::ok : ReferenceStatus::silent;
    return m;
}

juce::String referenceNotice(const ReferenceMeasurement& m)
{
    switch (m.status)
    {
        case ReferenceStatus::unreadable: return "Could not read " + m.fileName;
        case ReferenceStatus::timedOut:
            return "Gave up reading " + m.fileName + " (over " + juce::String(m.timeLimitSeconds, 0) + " s)";
        case ReferenceStatus::cancelled: return "Reference loading cancelled";
        case ReferenceStatus::tooShort: return "Reference is too short (at least 3 seconds)";
        case ReferenceStatus::silent: return "Reference is silent";
        case ReferenceStatus::ok: break;
    }
    return "Reference \"" + m.name + "\": " + oneDecimal(m.analysis.integrated) + " LUFS, "
           + oneDecimal(m.analysis.truePeak) + " dBTP, LRA " + oneDecimal(m.analysis.range) + " LU";
}

} // namespace kvm
