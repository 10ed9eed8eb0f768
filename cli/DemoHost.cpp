// Loads a KV-Master VST 3 bundle through the framework's plug-in hosting,
// renders a generated demo track through it and prints a loudness report.
#include "analysis/LoudnessMeter.h"
#include "dsp/Levels.h"
#include "dsp/TruePeakInterpolator.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <cmath>
#include <cstdio>
#include <random>

namespace
{
constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
constexpr double kSeconds = 20.0;

// A short groove: kick, bass line, a pad chord and hats, mixed around -20 LUFS.
juce::AudioBuffer<float> makeDemoTrack()
{
    const int n = static_cast<int>(kSeconds * kRate);
    juce::AudioBuffer<float> track(2, n);
    track.clear();
    std::mt19937 rng(2026);
    std::uniform_real_distribution<float> white(-1.0f, 1.0f);
    const double twoPi = juce::MathConstants<double>::twoPi;
    const double bassNotes[] = { 55.0, 55.0, 65.41, 49.0 };
    const double chord[] = { 220.0, 277.18, 329.63, 440.0 };

    for (int i = 0; i < n; ++i)
    {
        const double t = i / kRate;
        const double beat = std::fmod(t, 0.5);
        const double kick = std::exp(-beat * 18.0) * std::sin(twoPi * (45.0 * beat + 60.0 * (1.0 - std::exp(-beat * 30.0)) / 30.0));
        const double bar = std::fmod(t / 2.0, 4.0);
        const double bass = 0.35 * std::sin(twoPi * bassNotes[static_cast<int>(bar)] * t) * (0.6 + 0.4 * std::exp(-std::fmod(t, 0.25) * 6.0));
        double pad = 0.0;
        for (double f : chord)
            pad += std::sin(twoPi * f * t + f);
        pad *= 0.05;
        const double hatEnv = std::exp(-std::fmod(t + 0.25, 0.5) * 60.0);
        const float hatL = static_cast<float>(0.08 * hatEnv) * white(rng);
        const float hatR = static_cast<float>(0.08 * hatEnv) * white(rng);
        const auto common = static_cast<float>(0.35 * kick + bass);
        track.setSample(0, i, 0.5f * (common + static_cast<float>(pad * 1.1) + hatL));
        track.setSample(1, i, 0.5f * (common + static_cast<float>(pad * 0.9) + hatR));
    }
    return track;
}

struct Report
{
    float integrated = -100.0f;
    float range = 0.0f;
    float maxShortTerm = -100.0f;
    float truePeakDb = -120.0f;
    float samplePeakDb = -120.0f;
};

Report measure(const juce::AudioBuffer<float>& audio, int offset)
{
    kvm::LoudnessMeter meter;
    meter.prepare(kRate);
    kvm::TruePeakInterpolator tpLeft, tpRight;
    Report r;
    float truePeak = 0.0f, samplePeak = 0.0f;
    const int n = audio.getNumSamples() - offset;
    const float* left = audio.getReadPointer(0, offset);
    const float* right = audio.getReadPointer(1, offset);
    for (int start = 0; start < n; start += kBlock)
    {
        const int count = std::min(kBlock, n - start);
        if (meter.process(left + start, right + start, count))
            r.maxShortTerm = std::max(r.maxShortTerm, meter.shortTerm);
        for (int i = start; i < start + count; ++i)
        {
            truePeak = std::max({ truePeak, tpLeft.push(left[i]), tpRight.push(right[i]) });
            samplePeak = std::max({ samplePeak, std::abs(left[i]), std::abs(right[i]) });
        }
    }
    r.integrated = meter.integrated;
    r.range = meter.range;
    r.truePeakDb = kvm::gainToDb(std::max(truePeak, samplePeak));
    r.samplePeakDb = kvm::gainToDb(samplePeak);
    return r;
}

void setParameter(juce::AudioPluginInstance& plugin, const juce::String& name, float normalised)
{
    for (auto* p : plugin.getParameters())
        if (p->getName(256) == name)
        {
            p->beginChangeGesture();
            p->setValueNotifyingHost(normalised);
            p->endChangeGesture();
            return;
        }
}

juce::String parameterText(juce::AudioPluginInstance& plugin, const juce::String& name)
{
    for (auto* p : plugin.getParameters())
        if (p->getName(256) == name)
            return p->getCurrentValueAsText();
    return "?";
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: kvm_demo_host PLUGIN.vst3 OUT.wav\n");
        return 2;
    }
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    juce::ScopedJuceInitialiser_GUI framework;

    const juce::File bundle = juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]);
    const juce::File outFile = juce::File::getCurrentWorkingDirectory().getChildFile(argv[2]);

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, bundle.getFullPathName());
    if (found.isEmpty())
    {
        std::fprintf(stderr, "no VST 3 plug-in found in %s\n", bundle.getFullPathName().toRawUTF8());
        return 1;
    }
    juce::String error;
    auto plugin = format.createInstanceFromDescription(*found.getFirst(), kRate, kBlock, error);
    if (plugin == nullptr)
    {
        std::fprintf(stderr, "could not load %s: %s\n", bundle.getFullPathName().toRawUTF8(), error.toRawUTF8());
        return 1;
    }

    // Push the maximizer by 12 dB against its -1 dB ceiling.
    setParameter(*plugin, "Maximizer Gain", 12.0f / 24.0f);
    plugin->setRateAndBufferSizeDetails(kRate, kBlock);
    plugin->prepareToPlay(kRate, kBlock);
    const int latency = plugin->getLatencySamples();

    const auto input = makeDemoTrack();
    // Render the track plus the latency, so the aligned output has the input's length.
    juce::AudioBuffer<float> rendered(2, input.getNumSamples() + latency);
    rendered.clear();
    for (int ch = 0; ch < 2; ++ch)
        rendered.copyFrom(ch, 0, input, ch, 0, input.getNumSamples());
    juce::MidiBuffer midi;
    for (int start = 0; start < rendered.getNumSamples(); start += kBlock)
    {
        const int count = std::min(kBlock, rendered.getNumSamples() - start);
        juce::AudioBuffer<float> block(rendered.getArrayOfWritePointers(), 2, start, count);
        plugin->processBlock(block, midi);
    }
    plugin->releaseResources();

    juce::AudioBuffer<float> output(2, input.getNumSamples());
    for (int ch = 0; ch < 2; ++ch)
        output.copyFrom(ch, 0, rendered, ch, latency, input.getNumSamples());

    outFile.deleteFile();
    juce::WavAudioFormat wav;
    if (auto stream = outFile.createOutputStream())
    {
        std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(stream.get(), kRate, 2, 24, {}, 0));
        if (writer != nullptr)
        {
            stream.release();
            writer->writeFromAudioSampleBuffer(output, 0, output.getNumSamples());
        }
    }

    const auto before = measure(input, 0);
    const auto after = measure(output, 0);
    std::printf("%s %s by %s, loaded from %s\n", found.getFirst()->name.toRawUTF8(), found.getFirst()->version.toRawUTF8(),
                found.getFirst()->manufacturerName.toRawUTF8(), bundle.getFullPathName().toRawUTF8());
    std::printf("Rendered %.1f s of generated demo audio at %.0f Hz in blocks of %d; latency %d samples removed.\n",
                kSeconds, kRate, kBlock, latency);
    std::printf("Chain: Maximizer gain %s, ceiling %s, character %s, true peak %s\n",
                parameterText(*plugin, "Maximizer Gain").toRawUTF8(), parameterText(*plugin, "Ceiling").toRawUTF8(),
                parameterText(*plugin, "Maximizer Character").toRawUTF8(), parameterText(*plugin, "True Peak").toRawUTF8());
    std::printf("\n%-22s %10s %10s\n", "", "input", "output");
    std::printf("%-22s %10.1f %10.1f\n", "Integrated (LUFS)", before.integrated, after.integrated);
    std::printf("%-22s %10.1f %10.1f\n", "Short-term max (LUFS)", before.maxShortTerm, after.maxShortTerm);
    std::printf("%-22s %10.1f %10.1f\n", "Loudness range (LU)", before.range, after.range);
    std::printf("%-22s %10.1f %10.1f\n", "True peak (dBTP)", before.truePeakDb, after.truePeakDb);
    std::printf("%-22s %10.1f %10.1f\n", "Sample peak (dBFS)", before.samplePeakDb, after.samplePeakDb);
    std::printf("\nWrote %s\n", outFile.getFullPathName().toRawUTF8());
    return 0;
}
