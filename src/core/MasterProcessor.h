#pragma once

#include "analysis/MasterAssistant.h"
#include "analysis/ReferenceLoader.h"
#include "core/ChainOrder.h"
#include "core/EditorExchange.h"
#include "core/EngineSettings.h"
#include "core/StoredState.h"
#include "dsp/MasterChain.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <thread>

namespace kvm
{

enum class CaptureState : int { idle = 0, capturing = 1, stopRequested = 2, stopped = 3 };

// The plug-in's audio processor: answers the host, owns the parameters and the
// chain, and runs the chain on the audio thread.
class MasterProcessor : public juce::AudioProcessor
{
public:
    MasterProcessor();
    ~MasterProcessor() override;

    // Host-facing operations.
    const juce::String getName() const override { return "KV-Master"; }
    void prepareToPlay(double sampleRate, int maximumBlockSize) override;
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    bool isBusesLayoutSupported(const BusesLayout& layout) const override;
    double getTailLengthSeconds() const override { return 0.1; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    bool supportsMPE() const override { return false; }
    bool hasEditor() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override;
    juce::AudioProcessorParameter* getBypassParameter() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override { return currentProgram; }
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int, const juce::String&) override {}

    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;

    // Chain order, any thread for reading.
    ChainOrder getChainOrder() const noexcept { return unpackOrder(chainOrder.load()); }
    void setChainOrder(const ChainOrder& codes);

    // The tonal curve the stabilizer works towards.
    TonalCurve currentTargetCurve() const noexcept;

    // Asks the audio thread to restart loudness measurement at its next block.
    void requestLoudnessReset() noexcept { loudnessResetRequested.store(true); }

    // Reference track as kept in the processor and the stored state (message thread).
    ReferenceSummary getReference() const;
    void setReference(const ReferenceSummary& reference);
    bool isReferenceLoaded() const noexcept { return referenceLoaded.load(); }
    void writeReferenceToState();
    void restoreReferenceFromState();

    // Starts measuring a reference track on the loader's worker and returns at
    // once; a newer start cancels an older one (message thread).
    void startReferenceLoad(const juce::String& path);
    // A load is queued, running or waiting to be collected.
    bool isReferenceLoading() const { return referenceLoader.isBusy(); }
    // Collects a finished load: a good one becomes the reference and the
    // target; returns its notice, or "" while there is nothing to report
    // (message thread, every editor tick).
    juce::String pollReference();
    // Starts a load, waits for it (never longer than its time limit and a
    // margin) and collects it: the notice to show; on failure nothing changes.
    juce::String loadReference(const juce::String& path);
    // Wall time a load may take before it gives up (tests shorten it).
    void setReferenceTimeLimit(double seconds) noexcept { referenceTimeLimit = seconds; }
    // Forgets the reference; "Reference" as target style falls back to "Balanced".
    void clearReference();

    // Sets the maximizer gain so that the measured output loudness moves to the
    // target, and returns the notice to show (message thread).
    juce::String toTarget();

    // User presets (message thread). The overloads with a folder exist so
    // that presets can live somewhere other than the user's folder.
    juce::File presetFolder() const;
    juce::Array<juce::File> getUserPresetFiles() const;
    bool saveUserPreset(const juce::String& name);
    bool saveUserPreset(const juce::String& name, const juce::File& folder);
    bool loadUserPreset(const juce::File& file);

    // Input capture for the Master Assistant (message thread).
    void startCapture();
    void finishCapture();
    CaptureState getCaptureState() const noexcept { return static_cast<CaptureState>(captureState.load()); }
    double getCapturedSeconds() const noexcept { return capturedSeconds.load(); }
    int getCapturedSampleCount() const noexcept { return captureWritePos.load(); }
    const juce::Array<float>& getCaptureLeft() const noexcept { return captureLeft; }
    const juce::Array<float>& getCaptureRight() const noexcept { return captureRight; }
    double getCaptureSampleRate() const noexcept { return captureSampleRate; }
    bool isAssistantBusy() const noexcept { return assistantBusy.load(); }

    // Master Assistant (message thread). stopAndAnalyse ends the capture and
    // starts the analysis job; pollAssistant collects a finished job, applies
    // its proposal and returns the notice, or "" while nothing is to report.
    void stopAndAnalyse();
    juce::String pollAssistant();
    void applyResult(const AssistantResult& result);

    juce::AudioProcessorValueTreeState& getParameters() noexcept { return parameters; }
    const RawParameterTable& getRawValues() const noexcept { return rawValues; }
    const MasterChain& getEngine() const noexcept { return engine; }
    int getPreparedBlockSize() const noexcept { return blockSize; }
    double getPublishedSampleRate() const noexcept { return publishedSampleRate.load(); }
    const juce::String& getCurrentPresetName() const noexcept { return currentPresetName; }

    // Editor channels.
    MeterTickQueue meterTicks { MeterTick {} };
    DisplayQueue inputDisplay, outputDisplay, leftDisplay, rightDisplay;
    PublishedMeters published;

private:
    class Listener : public LoudnessListener
    {
    public:
        explicit Listener(MasterProcessor& ownerIn) : owner(ownerIn) {}
        void meterTick(const MeterTick& tick) override { owner.meterTicks.push(tick); }

    private:
        MasterProcessor& owner;
    };

    void refreshSettings() noexcept;
    bool announceAllRestoredValues() const noexcept;
    void captureInput(const juce::AudioBuffer<float>& buffer, int numChannels, int numSamples) noexcept;
    // Writes a real-unit value through the parameter's range inside one gesture;
    // unknown IDs are skipped.
    void setParameterWithGesture(const char* id, float realValue);

    juce::AudioProcessorValueTreeState parameters;
    RawParameterTable rawValues {};
    MasterChain engine;
    EngineSettings settings;
    Listener listener { *this };
    std::atomic<int32_t> chainOrder { 0 };
    std::atomic<bool> loudnessResetRequested { false };

    // Loaded reference track.
    std::array<std::atomic<float>, kNumTonalBands> referenceCurve {};
    std::atomic<bool> referenceLoaded { false };
    juce::String referenceName;
    float referenceLufs = -100.0f;
    double referenceTimeLimit = kReferenceTimeLimitSeconds;

    // Input capture for the Assistant.
    juce::Array<float> captureLeft, captureRight;
    std::atomic<int> captureWritePos { 0 };
    std::atomic<int> captureState { 0 };
    std::atomic<double> capturedSeconds { 0.0 };
    std::atomic<bool> assistantBusy { false };
    std::atomic<bool> assistantDone { false }; // the job has stored its result
    std::thread assistantThread;               // the job, joinable until collected
    AssistantResult assistantResult;           // written by the job, read by pollAssistant

    double captureSampleRate = 48000.0;
    std::atomic<double> publishedSampleRate { 48000.0 };
    int blockSize = 512;
    double sampleRate = 0.0;
    int reportedLatency = -1;

    int currentProgram = 0;
    juce::String currentPresetName { "Default" };

    // Last, so that its worker is joined before anything else goes.
    ReferenceLoader referenceLoader;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MasterProcessor)
};

} // namespace kvm
