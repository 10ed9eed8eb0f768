#pragma once

// Helpers for the app's tests: songs made in the test (generated signals
// written with the framework, real music cut with Debian's ffmpeg), the
// command line run beside the app, and the message loop run until something
// has happened.
#include "support/MusicFiles.h"
#include "support/TempFolder.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace apptest
{

inline juce::String shellQuoted(const juce::String& s)
{
    return "'" + s.replace("'", "'\\''") + "'";
}

// Runs a shell command quietly; its exit code.
inline int shell(const juce::String& command)
{
    return std::system((command + " >/dev/null 2>&1").toRawUTF8());
}

// Cuts `seconds` of real music from `offset` into `file` (its extension
// chooses the format), with ffmpeg; `extra` adds output options.
inline bool cutMusic(const juce::File& file, double offset, double seconds, const juce::String& extra = {},
                     const std::string& source = kvmtest::musicFiles().front())
{
    return shell("ffmpeg -nostdin -v error -y -ss " + juce::String(offset) + " -t " + juce::String(seconds) + " -i "
                 + shellQuoted(juce::String(source)) + " " + extra + " " + shellQuoted(file.getFullPathName()))
           == 0;
}

// Writes a 32-bit float WAV of the two channels.
inline bool writeFloatWav(const juce::File& file, const std::vector<float>& left, const std::vector<float>& right, double rate)
{
    file.deleteFile();
    std::unique_ptr<juce::OutputStream> stream = std::make_unique<juce::FileOutputStream>(file);
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), rate, 2, 32, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release();
    const float* channels[2] = { left.data(), right.data() };
    return writer->writeFromFloatArrays(channels, 2, static_cast<int>(left.size()));
}

// A signal whose every frame is told apart: left counts up, right down.
inline void rampSignal(size_t frames, std::vector<float>& left, std::vector<float>& right)
{
    left.resize(frames);
    right.resize(frames);
    for (size_t i = 0; i < frames; ++i)
    {
        left[i] = static_cast<float>(static_cast<double>(i % 65536) / 65536.0 - 0.5);
        right[i] = -left[i] * 0.5f + static_cast<float>(i / 65536) * 1.0e-3f;
    }
}

// Runs the message loop until `done` says so or the time is up; whether it did.
inline bool pumpUntil(const std::function<bool()>& done, int timeoutMilliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMilliseconds);
    while (! done())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    }
    return true;
}

#ifdef KVM_CLI_PATH
// Runs kvmaster with these arguments; its exit code.
inline int kvmaster(const juce::StringArray& args)
{
    juce::String command = shellQuoted(juce::String(KVM_CLI_PATH));
    for (const auto& a : args)
        command << " " << shellQuoted(a);
    return shell(command);
}
#endif

} // namespace apptest
