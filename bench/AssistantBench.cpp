// The Master Assistant's whole analysis on 30 s of real music at 48 kHz: the
// song is decoded with the framework's Ogg Vorbis reader, 30 s from its middle
// resampled from 44.1 kHz with the framework's Lagrange interpolator. One
// iteration is one complete runAssistant call on one thread.
#include "analysis/MasterAssistant.h"
#include "analysis/TargetStyles.h"

#include <benchmark/benchmark.h>
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <vector>

namespace
{

constexpr double kRate = 48000.0;
constexpr double kSeconds = 30.0;
const char* const kSong = "/usr/share/games/hex-a-hop/hex-a-hop/music-game.ogg";

struct Capture
{
    std::vector<float> left, right;
};

// Empty when the song cannot be read.
Capture loadCapture()
{
    Capture capture;
    juce::OggVorbisAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader(
        format.createReaderFor(new juce::FileInputStream(juce::File(kSong)), true));
    if (reader == nullptr || reader->sampleRate <= 0.0)
        return capture;

    // Enough source samples for 30 s at the new rate, from the middle of the song.
    const double ratio = reader->sampleRate / kRate;
    const auto outLength = static_cast<int>(kSeconds * kRate);
    const int sourceLength = static_cast<int>(outLength * ratio) + 16;
    if (reader->lengthInSamples < sourceLength)
        return capture;
    const auto start = (reader->lengthInSamples - sourceLength) / 2;
    juce::AudioBuffer<float> source(2, sourceLength);
    reader->read(&source, 0, sourceLength, start, true, true);

    capture.left.resize(static_cast<size_t>(outLength));
    capture.right.resize(static_cast<size_t>(outLength));
    juce::LagrangeInterpolator left, right;
    left.process(ratio, source.getReadPointer(0), capture.left.data(), outLength);
    right.process(ratio, source.getReadPointer(reader->numChannels > 1 ? 1 : 0), capture.right.data(), outLength);
    return capture;
}

void BM_Assistant30sMusic(benchmark::State& state)
{
    const Capture capture = loadCapture();
    if (capture.left.empty())
    {
        state.SkipWithError("could not read the song");
        return;
    }
    const kvm::EngineSettings current;
    const kvm::TonalCurve curve = kvm::builtInCurve(kvm::balanced);
    const auto target = static_cast<float>(state.range(0));
    for (auto _ : state)
    {
        const kvm::AssistantResult result = kvm::runAssistant(capture.left.data(), capture.right.data(),
                                                              static_cast<int>(capture.left.size()), kRate,
                                                              current, curve, target);
        benchmark::DoNotOptimize(result.settings.max.maxGain);
        state.SetLabel(result.text);
    }
}

} // namespace

BENCHMARK(BM_Assistant30sMusic)->Arg(-14)->Arg(-9)->Unit(benchmark::kMillisecond)->Iterations(3);
