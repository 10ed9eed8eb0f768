// A hostile host: an audio thread sending random block sizes (some longer than
// prepared, some empty) with bursts of NaN, Inf, denormal, huge and
// full-scale samples in the input; a message thread dispatching all along and
// setting a new sample rate and maximum block size every second; automation
// of every parameter from a thread of its own the whole time (also while the
// host prepares, which for an LV2 means a new instance). The plug-in must
// never hand back a non-finite or denormal sample, and once the bursts have
// passed and the host returns to the default settings, it must be the clean,
// delayed input again. Built with the sanitizers, any write out of bounds or
// use after free fails the run.
//
// KVM_STRESS_SECONDS sets the wall-clock duration per format (default 15).
#include "HostedPlugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <thread>
#include <vector>

using namespace kvmtest;

namespace
{
using Clock = std::chrono::steady_clock;

double stressSeconds()
{
    if (const char* text = std::getenv("KVM_STRESS_SECONDS"))
        if (const double seconds = std::atof(text); seconds > 0.0)
            return seconds;
    return 15.0;
}

// Moves random parameters to random values from a thread of its own, as a
// host's automation does, until paused or stopped.
class AutomationThread
{
public:
    AutomationThread(std::vector<juce::AudioProcessorParameter*> parametersIn, unsigned seed)
        : parameters(std::move(parametersIn)), rng(seed), thread([this] { run(); })
    {
    }

    ~AutomationThread()
    {
        running = false;
        thread.join();
    }

    // Returns once the thread has stopped touching parameters.
    void pause()
    {
        paused = true;
        while (busy.load())
            std::this_thread::yield();
    }

    void resume() { paused = false; }

    long moves() const { return numMoves.load(); }

private:
    void run()
    {
        std::uniform_int_distribution<size_t> pick(0, parameters.size() - 1);
        std::uniform_real_distribution<float> anywhere(0.0f, 1.0f);
        std::uniform_int_distribution<int> kind(0, 9);
        while (running)
        {
            busy = true;
            if (! paused)
            {
                for (int i = 0; i < 16; ++i)
                {
                    const int k = kind(rng);
                    const float value = k == 0 ? 0.0f : k == 1 ? 1.0f : anywhere(rng);
                    parameters[pick(rng)]->setValue(value);
                }
                numMoves += 16;
            }
            busy = false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    std::vector<juce::AudioProcessorParameter*> parameters;
    std::mt19937 rng;
    std::atomic<bool> running { true }, paused { false }, busy { false };
    std::atomic<long> numMoves { 0 };
    std::thread thread; // last: starts once everything above exists
};

// A music-like stereo programme peaking near -8 dBFS, below the default
// ceiling, with bursts of hostile samples laid over it on request.
class HostileSource
{
public:
    explicit HostileSource(unsigned seed) : rng(seed) {}

    void fill(juce::AudioBuffer<float>& buffer, double sampleRate, bool allowBursts)
    {
        std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        if (allowBursts && burstLeft == 0 && unit(rng) < 0.05f)
        {
            burstLeft = std::uniform_int_distribution<int>(1, 4096)(rng);
            burstKind = std::uniform_int_distribution<int>(0, 8)(rng);
            burstChannels = std::uniform_int_distribution<int>(1, 3)(rng); // left, right or both
            ++numBursts;
        }
        if (! allowBursts)
            burstLeft = 0;

        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            phase += 2.0 * juce::MathConstants<double>::pi / sampleRate;
            const float left = 0.25f * static_cast<float>(std::sin(220.0 * phase)) + 0.1f * static_cast<float>(std::sin(3100.0 * phase)) + noise(rng);
            const float right = 0.25f * static_cast<float>(std::sin(330.0 * phase + 1.0)) + 0.1f * static_cast<float>(std::sin(57.0 * phase)) + noise(rng);
            float samples[2] = { left, right };
            if (burstLeft > 0)
            {
                --burstLeft;
                for (int ch = 0; ch < 2; ++ch)
                    if ((burstChannels & (1 << ch)) != 0)
                        samples[ch] = hostileSample(i);
            }
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                buffer.setSample(ch, i, samples[std::min(ch, 1)]);
        }
    }

    long burstsStarted() const { return numBursts; }

private:
    float hostileSample(int i)
    {
        constexpr float inf = std::numeric_limits<float>::infinity();
        const bool odd = (i & 1) != 0;
        switch (burstKind)
        {
            case 0: return std::numeric_limits<float>::quiet_NaN();
            case 1: return inf;
            case 2: return -inf;
            case 3: return odd ? inf : -inf;
            case 4: return odd ? 1.0e-40f : -1.0e-41f;                    // denormals
            case 5: return odd ? 1.0f : -1.0f;                            // full-scale square
            case 6: return 1.0f;                                          // full-scale DC
            case 7: return odd ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
            default:
            {
                const float mix[] = { std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1.0e-40f, 1.0f, -1.0f, 0.0f, 3.0e38f };
                return mix[std::uniform_int_distribution<int>(0, 7)(rng)];
            }
        }
    }

    std::mt19937 rng;
    double phase = 0.0;
    int burstLeft = 0, burstKind = 0, burstChannels = 3;
    long numBursts = 0;
};

struct Damage
{
    long nonFinite = 0, denormal = 0;
    juce::String first;

    void check(const juce::AudioBuffer<float>& buffer, int channels, const juce::String& where)
    {
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                const float x = buffer.getSample(ch, i);
                const bool bad = ! std::isfinite(x);
                const bool tiny = std::fpclassify(x) == FP_SUBNORMAL;
                nonFinite += bad ? 1 : 0;
                denormal += tiny ? 1 : 0;
                if ((bad || tiny) && first.isEmpty())
                    first = juce::String(x) + " at sample " + juce::String(i) + " of channel " + juce::String(ch) + ", " + where;
            }
    }
};

// The host's audio thread: processes hostile blocks until told to pause (for
// a re-prepare on the message thread) or to run a calm check.
class AudioThread
{
public:
    AudioThread(juce::AudioPluginInstance& pluginIn, AutomationThread& automationIn, std::vector<juce::AudioProcessorParameter*> automatedIn,
                unsigned seed, bool prepareHereIn)
        : plugin(pluginIn), automation(automationIn), automated(std::move(automatedIn)), rng(seed), source(seed + 1), prepareHere(prepareHereIn),
          channels(std::max(plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels())), buffer(channels, 4 * 4096)
    {
        thread = std::thread([this] { run(); });
    }

    ~AudioThread() { stop(); }

    void stop()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }

    // Called on the message thread; `whilePaused` runs while no block is in flight.
    template <typename Fn>
    void withAudioStopped(Fn&& whilePaused)
    {
        pauseRequested = true;
        while (! paused.load())
            juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
        whilePaused();
        pauseRequested = false;
        while (paused.load())
            std::this_thread::yield();
    }

    void requestCalmCheck()
    {
        calmRequested = true;
        while (calmRequested.load())
            juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
    }

    void setFormat(double rateIn, int preparedIn)
    {
        rate = rateIn;
        prepared = preparedIn;
    }

    long bursts() const { return source.burstsStarted(); }

    Damage damage;
    long blocks = 0, longBlocks = 0, calmChecks = 0, prepares = 0;
    float worstCalmError = 0.0f;
    std::vector<juce::String> calmFailures;

private:
    void run()
    {
        juce::MidiBuffer midi;
        auto nextPrepare = Clock::now() + std::chrono::seconds(1);
        while (! stopping)
        {
            if (pauseRequested)
            {
                paused = true;
                while (pauseRequested.load())
                    std::this_thread::yield();
                paused = false;
                continue;
            }
            if (calmRequested)
            {
                checkCalm(midi);
                calmRequested = false;
                continue;
            }
            if (prepareHere && Clock::now() >= nextPrepare)
            {
                // As a validator does: the host prepares on its processing thread.
                prepareNew();
                nextPrepare = Clock::now() + std::chrono::seconds(1);
            }

            // Mostly within the prepared size, one block in eight longer (up to
            // four times), now and then an empty one.
            const int pick = std::uniform_int_distribution<int>(0, 63)(rng);
            const int n = pick == 0 ? 0
                        : pick < 8 ? std::uniform_int_distribution<int>(prepared + 1, 4 * prepared)(rng)
                                   : std::uniform_int_distribution<int>(1, prepared)(rng);
            longBlocks += n > prepared ? 1 : 0;
            juce::AudioBuffer<float> block(buffer.getArrayOfWritePointers(), channels, 0, n);
            source.fill(block, rate, true);
            plugin.processBlock(block, midi);
            damage.check(block, channels, juce::String(rate) + " Hz, prepared " + juce::String(prepared) + ", block " + juce::String(n));
            ++blocks;
        }
    }

public:
    // A new rate and maximum block size, while the automation goes on.
    void prepareNew()
    {
        const double rates[] = { 44100.0, 48000.0, 96000.0 };
        const int sizes[] = { 32, 64, 100, 128, 256, 333, 512, 1024, 2048, 4096 };
        rate = rates[std::uniform_int_distribution<size_t>(0, std::size(rates) - 1)(prepareRng)];
        prepared = sizes[std::uniform_int_distribution<size_t>(0, std::size(sizes) - 1)(prepareRng)];
        plugin.releaseResources();
        plugin.setRateAndBufferSizeDetails(rate, prepared);
        plugin.prepareToPlay(rate, prepared);
        ++prepares;
    }

private:
    // The host's defaults, then only clean input: after a moment the chain is
    // neutral again and returns the input delayed by its latency. The first
    // 1.5 s let smoothers and gain reduction settle; the last 0.25 s are
    // compared. Tolerance: 1e-3 (-60 dB; the programme peaks near 0.4). The
    // maximizer's released gain is single precision, and after heavy reduction
    // its recovery can stop a few 1e-4 short of unity; a chain left broken by
    // a burst is off by far more.
    void checkCalm(juce::MidiBuffer& midi)
    {
        automation.pause();
        for (auto* p : automated)
            p->setValue(p->getDefaultValue());

        const int total = static_cast<int>(1.75 * rate);
        const int compared = static_cast<int>(0.25 * rate);
        juce::AudioBuffer<float> input(channels, total), output(channels, total);
        source.fill(input, rate, false);
        int latency = 0;
        for (int pos = 0; pos < total; pos += prepared)
        {
            const int n = std::min(prepared, total - pos);
            juce::AudioBuffer<float> block(buffer.getArrayOfWritePointers(), channels, 0, n);
            for (int ch = 0; ch < channels; ++ch)
                block.copyFrom(ch, 0, input, ch, pos, n);
            plugin.processBlock(block, midi);
            damage.check(block, channels, "calm phase");
            for (int ch = 0; ch < channels; ++ch)
                output.copyFrom(ch, pos, block, ch, 0, n);
            latency = plugin.getLatencySamples(); // an LV2 reports it while it runs
        }

        float worst = 0.0f;
        for (int ch = 0; ch < std::min(channels, 2); ++ch)
            for (int i = total - compared; i < total; ++i)
                worst = std::max(worst, std::abs(output.getSample(ch, i) - input.getSample(ch, i - latency)));
        worstCalmError = std::max(worstCalmError, worst);
        if (! (worst < 1.0e-3f))
            calmFailures.push_back("error " + juce::String(worst) + " at " + juce::String(rate) + " Hz, prepared " + juce::String(prepared)
                                   + ", latency " + juce::String(latency));
        ++calmChecks;
        automation.resume();
    }

    juce::AudioPluginInstance& plugin;
    AutomationThread& automation;
    std::vector<juce::AudioProcessorParameter*> automated;
    std::mt19937 rng, prepareRng { 99 };
    HostileSource source;
    const bool prepareHere;
    const int channels;
    juce::AudioBuffer<float> buffer;
    double rate = 48000.0;
    int prepared = 512;
    std::atomic<bool> stopping { false }, pauseRequested { false }, paused { false }, calmRequested { false };
    std::thread thread;
};

class HostileHostStress : public ::testing::TestWithParam<Format>
{
};
} // namespace

TEST_P(HostileHostStress, SurvivesAndRecovers)
{
    const auto format = GetParam();
    const unsigned seed = static_cast<unsigned>(std::random_device {}());
    // A validator prepares on its processing thread; a DAW on its message
    // thread while processing waits. KVM_STRESS_PREPARE_ON_AUDIO_THREAD=1
    // runs the former.
    const bool prepareOnAudioThread = std::getenv("KVM_STRESS_PREPARE_ON_AUDIO_THREAD") != nullptr;
    std::cout << "[ stress   ] " << formatName(format) << " seed " << seed << ", " << stressSeconds() << " s"
              << (prepareOnAudioThread ? ", prepared on the audio thread" : "") << std::endl;

    auto plugin = loadPlugin(format, 48000.0, 512);
    ASSERT_NE(plugin, nullptr);

    // Every control the host offers, except the VST 3 program list (a host
    // changes programs from its message thread, not from automation).
    std::vector<juce::AudioProcessorParameter*> automated;
    for (auto* p : plugin->getParameters())
        if (p->getName(256) != "Program")
            automated.push_back(p);

    AutomationThread automation(automated, seed + 2);
    AudioThread audio(*plugin, automation, automated, seed, prepareOnAudioThread);

    // The message thread: dispatches messages all along and, every second,
    // stops the audio for a new rate and block size (every third time after a
    // calm check), while the automation goes on.
    const auto end = Clock::now() + std::chrono::duration<double>(stressSeconds());
    auto nextPrepare = Clock::now() + std::chrono::seconds(1);
    int cycle = 0;
    while (Clock::now() < end)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
        if (Clock::now() < nextPrepare)
            continue;
        if (++cycle % 3 == 0)
            audio.requestCalmCheck();
        if (! prepareOnAudioThread)
            audio.withAudioStopped([&] { audio.prepareNew(); });
        nextPrepare = Clock::now() + std::chrono::seconds(1);
    }
    audio.requestCalmCheck();
    audio.stop();

    std::cout << "[ stress   ] " << audio.blocks << " blocks (" << audio.longBlocks << " longer than prepared), " << audio.prepares << " prepares, "
              << automation.moves() << " parameter moves, " << audio.bursts() << " bursts, " << audio.calmChecks << " calm checks, worst calm error " << audio.worstCalmError
              << std::endl;
    EXPECT_EQ(audio.damage.nonFinite, 0) << audio.damage.first;
    EXPECT_EQ(audio.damage.denormal, 0) << audio.damage.first;
    for (const auto& failure : audio.calmFailures)
        ADD_FAILURE() << "not back to the delayed input after the bursts: " << failure;
}

INSTANTIATE_TEST_SUITE_P(Formats, HostileHostStress, ::testing::ValuesIn(builtFormats()),
                         [](const auto& info) { return std::string(formatName(info.param)); });
