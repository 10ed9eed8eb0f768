/*
 * Connects the mastering chain to the host and the editor. For each block the audio callback
 * optionally records the input, refreshes the settings from the parameters, runs the engine in
 * sub-blocks and publishes meters and display samples. The control side changes parameters, chain
 * order and reference curve, which reach the audio callback through atomics. Programs, saved state
 * and user presets all end in the same order and parameter updates. The Assistant runs in steps:
 * start a capture, stop it, analyse on a worker thread, then poll until the result is written to
 * the parameters.
 */
#include "core/MasterProcessor.h"

#include "analysis/ReferenceTrack.h"
#include "analysis/TargetStyles.h"
#include "core/ChainOrder.h"
#include "core/FactoryPresets.h"
#include "core/ParameterIds.h"
#include "core/Parameters.h"
#include "core/UserPresets.h"
#include "ui/MasterEditor.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

namespace kvm
{

MasterProcessor::MasterProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      parameters(*this, nullptr, "KVMaster", createParameterLayout())
{
    // Caches one pointer per parameter so that the audio callback needs no lookup by name.
    // kParamIds must list the IDs in ParamIndex order, because fillSettings and the direct reads
    // below index this table by ParamIndex.
    for (int i = 0; i < kNumParams; ++i)
        rawValues[static_cast<size_t>(i)] = parameters.getRawParameterValue(kParamIds[static_cast<size_t>(i)]);

    chainOrder.store(packOrder(defaultChainOrder()));
    for (auto& value : referenceCurve)
        value.store(0.0f);

    // Hosts may ask for the latency before the first prepare.
    reportedLatency = engine.getLatency();
    setLatencySamples(reportedLatency);
}

MasterProcessor::~MasterProcessor()
{
    // A running Assistant job reads the capture buffers and writes its result here.
    if (assistantThread.joinable())
        assistantThread.join();
    // The reference loader cancels and joins its worker as it goes.
}

// With this parameter returned, the host can switch bypass through it while processBlock keeps
// running. The chain receives the state as settings.out.bypass.
juce::AudioProcessorParameter* MasterProcessor::getBypassParameter() const
{
    return parameters.getParameter("bypass");
}

bool MasterProcessor::isBusesLayoutSupported(const BusesLayout& layout) const
{
    const auto in = layout.getMainInputChannelSet();
    const auto out = layout.getMainOutputChannelSet();
    const auto monoOrStereo = [](const juce::AudioChannelSet& set) {
        return set == juce::AudioChannelSet::mono() || set == juce::AudioChannelSet::stereo();
    };
    // Mono to mono, mono to stereo and stereo to stereo pass; stereo to mono is refused because
    // the input would have more channels than the output.
    return monoOrStereo(in) && monoOrStereo(out) && in.size() <= out.size();
}

void MasterProcessor::refreshSettings() noexcept
{
    // fillSettings leaves the order and the target curve untouched, so both are filled in here.
    // Without these two lines the engine would keep the values from an earlier call.
    fillSettings(rawValues, settings);
    settings.out.order = unpackOrder(chainOrder.load());
    settings.stab.targetCurve = currentTargetCurve();
}

void MasterProcessor::prepareToPlay(double newSampleRate, int maximumBlockSize)
{
    sampleRate = newSampleRate;
    // processBlock advances by this size, so it must not be zero. The lower limit of 32 covers
    // hosts that announce tiny or empty blocks.
    blockSize = std::max(maximumBlockSize, 32);

    refreshSettings();
    engine.updateSettings(settings);
    engine.prepare(newSampleRate, blockSize);
    publishedSampleRate.exchange(newSampleRate);

    // The latency is read after prepare, and the host is told only when it differs from the last
    // reported value.
    if (engine.getLatency() != reportedLatency)
    {
        reportedLatency = engine.getLatency();
        setLatencySamples(reportedLatency);
    }
}

// Runs on the audio thread and does not allocate: startCapture has already sized both buffers. The
// state decides what happens, and any state other than capturing or stopRequested leaves
// everything alone.
void MasterProcessor::captureInput(const juce::AudioBuffer<float>& buffer, int numChannels, int numSamples) noexcept
{
    const auto state = static_cast<CaptureState>(captureState.load());
    if (state == CaptureState::capturing)
    {
        const int writePos = captureWritePos.load();
        // Limits the copy to the space left. With 200 places free and a block of 512, 200 samples
        // are stored; after that k is 0 and the position stays at the end.
        const int k = std::min(captureLeft.size() - writePos, numSamples);
        if (k >= 1)
        {
            std::copy_n(buffer.getReadPointer(0), k, captureLeft.getRawDataPointer() + writePos);
            // With one channel, index numChannels - 1 is 0, so the mono signal fills both buffers.
            std::copy_n(buffer.getReadPointer(numChannels - 1), k, captureRight.getRawDataPointer() + writePos);
            captureWritePos.store(writePos + k);
        }
        capturedSeconds.store(captureWritePos.load() / (sampleRate > 1.0 ? sampleRate : 1.0));
    }
    else if (state == CaptureState::stopRequested)
    {
        // Confirms that this thread has finished with the buffers. finishCapture waits for this
        // value before it returns the state to idle.
        captureState.store(static_cast<int>(CaptureState::stopped));
    }
}

void MasterProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    midi.clear();

    const int numSamples = buffer.getNumSamples();
    const int numInputs = getTotalNumInputChannels();
    const int numOutputs = std::min(getTotalNumOutputChannels(), buffer.getNumChannels());

    // A mono input is copied to the second channel before anything reads the buffer, so capture
    // and engine both see a stereo pair. In the other case, outputs without an input are cleared
    // because they may hold leftover data.
    if (numInputs == 1 && numOutputs > 1)
    {
        if (numSamples >= 1)
            buffer.copyFrom(1, 0, buffer, 0, 0, numSamples);
    }
    else
    {
        for (int ch = numInputs; ch < numOutputs; ++ch)
            buffer.clear(ch, 0, numSamples);
    }

    const int numChannels = std::min(numOutputs, 2);
    if (numChannels < 1)
        return;

    // Must come before the engine, which works in place on this buffer; afterwards the capture
    // would hold processed sound.
    captureInput(buffer, numChannels, numSamples);

    // The exchange reads and clears the request in one step, so one request causes one reset and a
    // request arriving later waits for the next block.
    if (loudnessResetRequested.exchange(false))
        engine.resetLoudness();

    refreshSettings();
    engine.updateSettings(settings);

    // The engine's peaks cover one sub-block; the host block's peak is the
    // largest of them, so a peak early in a long block is not lost.
    ChainReadouts readouts = engine.getReadouts();
    // The maxima start at 0 when there are samples to process. An empty block skips the loop and
    // publishes the engine's previous peaks again.
    float inputPeak = numSamples > 0 ? 0.0f : readouts.inputPeak;
    float outputPeak = numSamples > 0 ? 0.0f : readouts.outputPeak;

    for (int offset = 0; offset < numSamples; offset += blockSize)
    {
        // Blocks longer than the prepared size are split: 1200 samples with a blockSize of 512 run
        // as 512, 512 and 176.
        const int count = std::min(numSamples - offset, blockSize);
        float* channels[2] = { buffer.getWritePointer(0, offset),
                               buffer.getWritePointer(numChannels >= 2 ? 1 : 0, offset) };
        engine.process(channels, numChannels, count, &listener);
        inputPeak = std::max(inputPeak, engine.getReadouts().inputPeak);
        outputPeak = std::max(outputPeak, engine.getReadouts().outputPeak);

        // Written inside the loop because each process call covers only its own sub-block. If the
        // editor does not empty a queue, the newest samples are dropped and the audio thread does
        // not wait.
        inputDisplay.write(engine.getInputMono(), count);
        outputDisplay.write(engine.getOutputMid(), count);
        leftDisplay.write(engine.getOutputLeft(), count);
        rightDisplay.write(engine.getOutputRight(), count);
    }

    // The other readouts come from the last sub-block; only the two peaks are replaced by the
    // maxima over the host block.
    readouts = engine.getReadouts();
    readouts.inputPeak = inputPeak;
    readouts.outputPeak = outputPeak;
    published.publish(readouts);
}

TonalCurve MasterProcessor::currentTargetCurve() const noexcept
{
    const int style = nearestStyle(rawValues[static_cast<size_t>(index(ParamIndex::targetStyle))]->load());
    // The stored curve is used only when the reference style is selected and a reference is
    // loaded. Otherwise the style's built-in curve is returned, so a selected but missing
    // reference still gives a curve.
    if (style != reference || ! referenceLoaded.load())
        return builtInCurve(style);

    TonalCurve curve {};
    for (size_t i = 0; i < curve.size(); ++i)
        curve[i] = referenceCurve[i].load();
    return curve;
}

void MasterProcessor::setChainOrder(const ChainOrder& codes)
{
    // The whole order changes in one atomic word, so the audio thread sees the old order or the
    // new one, not a mixture. The text property keeps the parameter tree in step.
    chainOrder.exchange(packOrder(codes));
    parameters.state.setProperty("order", juce::String(orderToText(codes)), nullptr);
}

// ---------------------------------------------------------------------------
// Programs

int MasterProcessor::getNumPrograms()
{
    return static_cast<int>(factoryPresets().size());
}

const juce::String MasterProcessor::getProgramName(int programIndex)
{
    const auto& presets = factoryPresets();
    if (programIndex < 0 || programIndex >= static_cast<int>(presets.size()))
        return {};
    return presets[static_cast<size_t>(programIndex)].name;
}

void MasterProcessor::setCurrentProgram(int programIndex)
{
    const auto& presets = factoryPresets();
    if (programIndex < 0 || programIndex >= static_cast<int>(presets.size()))
        return;

    const auto& preset = presets[static_cast<size_t>(programIndex)];
    currentProgram = programIndex;
    currentPresetName = preset.name;

    auto* styleParam = parameters.getParameter("targetStyle");
    // Read before the reset below, which puts the style back to its default.
    const int previousStyle = juce::roundToInt(rawValues[static_cast<size_t>(index(ParamIndex::targetStyle))]->load());

    // A preset lists only what differs from the defaults. Without this pass, values of the
    // previous program would remain in parameters the new one does not mention.
    for (auto* param : juce::AudioProcessor::getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(param))
            ranged->setValueNotifyingHost(ranged->getDefaultValue());

    for (const auto& [id, value] : preset.values)
    {
        if (auto* param = parameters.getParameter(id))
        {
            const auto& range = param->getNormalisableRange();
            // Snapping happens in real units and comes before the conversion, so the host receives
            // a value the parameter can really take.
            param->setValueNotifyingHost(range.convertTo0to1(range.snapToLegalValue(value)));
        }
    }

    // A loaded reference that was in use stays selected across a program change, whatever style
    // the preset asks for. Without a loaded reference the preset's style stands.
    if (previousStyle == 8 && referenceLoaded.load() && styleParam != nullptr)
    {
        styleParam->beginChangeGesture();
        styleParam->setValueNotifyingHost(styleParam->convertTo0to1(8.0f));
        styleParam->endChangeGesture();
    }

    // An empty or malformed order text becomes the default order in parseOrder, so the previous
    // program's order does not survive.
    setChainOrder(parseOrder(preset.order));
    requestLoudnessReset();
}

// ---------------------------------------------------------------------------
// State

void MasterProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    auto state = parameters.copyState();
    // Written to the copy from the atomic word, which is what the audio thread uses, so the saved
    // text matches the order being heard.
    state.setProperty(stateKeys::order, juce::String(orderToText(getChainOrder())), nullptr);
    state.setProperty(stateKeys::program, currentProgram, nullptr);
    state.setProperty(stateKeys::presetName, currentPresetName, nullptr);
    writeStateBlob(state, destData);
}

void MasterProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    // Everything is checked before anything changes.
    auto state = readStateBlob(data, sizeInBytes, parameters);
    if (! state.isValid())
        return;

    currentProgram = readProgram(state, getNumPrograms());
    currentPresetName = state.getProperty(stateKeys::presetName, "Default").toString();
    addMissingParameters(state, parameters);
    // The stored values are taken out before replaceState hands the tree to the parameters, and
    // settleParameters then works from them. Keep this sequence.
    const auto storedValues = readStoredValues(state, parameters);
    parameters.replaceState(state);
    settleParameters(storedValues, announceAllRestoredValues());
    // A state without an order property yields an empty string and therefore the default order.
    setChainOrder(parseOrder(state.getProperty(stateKeys::order).toString().toStdString()));
    // Reads from parameters.state, so it has to run after replaceState; earlier it would find the
    // reference of the old session.
    restoreReferenceFromState();
}

bool MasterProcessor::announceAllRestoredValues() const noexcept
{
    // An LV2 host knows parameter values only from what it sent and what the
    // plug-in reports, and the framework's LV2 wrapper does not report the
    // value a parameter snapped a host's value to (a switch set to 0.9 is on,
    // 1). After a restore the host must hear every value, changed or not.
    // A VST 3 host reads all values back after a restore by itself.
    return wrapperType == wrapperType_LV2;
}

ReferenceSummary MasterProcessor::getReference() const
{
    ReferenceSummary reference;
    reference.loaded = referenceLoaded.load();
    reference.name = referenceName;
    reference.lufs = referenceLufs;
    for (size_t i = 0; i < reference.curve.size(); ++i)
        reference.curve[i] = referenceCurve[i].load();
    return reference;
}

void MasterProcessor::setReference(const ReferenceSummary& reference)
{
    // The audio thread must never see the flag set over a half-written curve.
    referenceLoaded.store(false);
    for (size_t i = 0; i < reference.curve.size(); ++i)
        referenceCurve[i].store(reference.curve[i]);
    referenceName = reference.name;
    referenceLufs = reference.lufs;
    referenceLoaded.store(reference.loaded);
}

void MasterProcessor::writeReferenceToState()
{
    writeReference(parameters.state, getReference());
}

void MasterProcessor::restoreReferenceFromState()
{
    if (const auto reference = readReference(parameters.state))
    {
        setReference(*reference);
    }
    else
    {
        // The loudness is kept: only the name and the flag say "no reference".
        referenceLoaded.store(false);
        referenceName.clear();
    }
}

// ---------------------------------------------------------------------------
// User presets

juce::File MasterProcessor::presetFolder() const
{
    return defaultPresetFolder();
}

juce::Array<juce::File> MasterProcessor::getUserPresetFiles() const
{
    return listUserPresets(presetFolder());
}

bool MasterProcessor::saveUserPreset(const juce::String& name)
{
    return saveUserPreset(name, presetFolder());
}

bool MasterProcessor::saveUserPreset(const juce::String& name, const juce::File& folder)
{
    const auto trimmed = name.trim();
    const auto file = presetFileFor(folder, trimmed);
    // An empty File means that no file path could be made from the name; nothing is written then.
    if (file == juce::File())
        return false;

    auto state = parameters.copyState();
    state.setProperty(stateKeys::order, juce::String(orderToText(getChainOrder())), nullptr);
    state.setProperty(stateKeys::presetName, trimmed, nullptr);
    const auto xml = state.createXml();
    if (xml == nullptr || ! writePresetFile(*xml, file))
        return false;

    // The current name changes only after the file was written, so a failed save leaves it as it
    // was.
    currentPresetName = trimmed;
    return true;
}

bool MasterProcessor::loadUserPreset(const juce::File& file)
{
    // Everything is checked before anything changes.
    auto state = readPresetFile(file, parameters);
    if (! state.isValid())
        return false;

    // The same sequence as in setStateInformation: complete the tree, take the stored values,
    // replace, settle, then restore order and reference.
    addMissingParameters(state, parameters);
    const auto storedValues = readStoredValues(state, parameters);
    parameters.replaceState(state);
    settleParameters(storedValues, announceAllRestoredValues());
    setChainOrder(parseOrder(state.getProperty(stateKeys::order).toString().toStdString()));
    restoreReferenceFromState();

    const auto storedName = state.getProperty(stateKeys::presetName).toString();
    // A blank stored name falls back to one made from the file.
    currentPresetName = storedName.trim().isNotEmpty() ? storedName : presetDisplayName(file);
    // -1 lies outside the factory list and shows that no factory program is active.
    currentProgram = -1;
    requestLoudnessReset();
    return true;
}

// ---------------------------------------------------------------------------
// Capture

void MasterProcessor::startCapture()
{
    // Refuses to start while an analysis still reads the buffers or another capture is under way,
    // since the buffers are rebuilt below.
    if (assistantBusy.load() || static_cast<CaptureState>(captureState.load()) != CaptureState::idle)
        return;

    const double rate = sampleRate > 0.0 ? sampleRate : 48000.0;
    // Room for 30 seconds: at 48000 Hz that is 1440000 samples per channel.
    const auto capacity = static_cast<int>(static_cast<uint64_t>(30.0 * rate));
    captureLeft.clearQuick();
    captureRight.clearQuick();
    captureLeft.insertMultiple(0, 0.0f, capacity);
    captureRight.insertMultiple(0, 0.0f, capacity);
    captureSampleRate = rate;
    captureWritePos.store(0);
    capturedSeconds.store(0.0);
    // Set last. From this moment the audio thread writes into the buffers, so their size and the
    // write position must be final.
    captureState.exchange(static_cast<int>(CaptureState::capturing));
}

void MasterProcessor::finishCapture()
{
    if (assistantBusy.load() || static_cast<CaptureState>(captureState.load()) != CaptureState::capturing)
        return;

    captureState.store(static_cast<int>(CaptureState::stopRequested));
    // Waits at most 40 times 5 ms, about 200 ms. If the host is not calling processBlock, no
    // confirmation comes and the loop ends by itself.
    for (int poll = 0; poll < 40 && static_cast<CaptureState>(captureState.load()) != CaptureState::stopped; ++poll)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    captureState.store(static_cast<int>(CaptureState::idle));
}

// ---------------------------------------------------------------------------
// Parameter writes from the message thread

void MasterProcessor::setParameterWithGesture(const char* id, float realValue)
{
    auto* param = parameters.getParameter(id);
    if (param == nullptr)
        return;
    const auto& range = param->getNormalisableRange();
    param->beginChangeGesture();
    param->setValueNotifyingHost(range.convertTo0to1(range.snapToLegalValue(realValue)));
    param->endChangeGesture();
}

namespace
{

juce::String oneDecimal(float value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", static_cast<double>(value));
    return text;
}

// Index of the table entry closest to value; ties go to the lower index.
template <size_t N>
int nearestIndex(const std::array<float, N>& table, size_t count, float value) noexcept
{
    // The comparison is strict, so the earlier entry wins a tie: for entries 2, 4 and 10, the
    // value 3 gives index 0. The count lets a caller leave out trailing entries; it must not
    // exceed the table size.
    int best = 0;
    for (size_t i = 1; i < count; ++i)
        if (std::abs(value - table[i]) < std::abs(value - table[static_cast<size_t>(best)]))
            best = static_cast<int>(i);
    return best;
}

float onOff(bool on) noexcept
{
    return on ? 1.0f : 0.0f;
}

} // namespace

// ---------------------------------------------------------------------------
// Reference track

void MasterProcessor::startReferenceLoad(const juce::String& path)
{
    referenceLoader.start(path, referenceTimeLimit);
}

juce::String MasterProcessor::pollReference()
{
    const auto measurement = referenceLoader.take();
    if (! measurement.has_value())
        return {};
    // A failed load reports its reason and leaves the current reference, style and target loudness
    // unchanged.
    if (measurement->status != ReferenceStatus::ok)
        return referenceNotice(*measurement);

    const auto& analysis = measurement->analysis;
    for (size_t i = 0; i < referenceCurve.size(); ++i)
        referenceCurve[i].store(analysis.curve[i]);
    referenceLufs = analysis.integrated;
    referenceName = measurement->name;
    referenceLoaded.store(true);
    writeReferenceToState();

    // Style 8 selects the reference. It is set after the curve and the flag, because until the
    // flag is set currentTargetCurve would answer with the built-in curve.
    setParameterWithGesture("targetStyle", 8.0f);
    setParameterWithGesture("targetLufs", referenceTargetLufs(analysis.integrated));
    return referenceNotice(*measurement);
}

// The blocking form of startReferenceLoad and pollReference: it returns only when the load is done
// or the wait has run out.
juce::String MasterProcessor::loadReference(const juce::String& path)
{
    startReferenceLoad(path);
    // The load gives up by itself at its limit; the margin covers a decoder
    // call that overruns it.
    if (! referenceLoader.waitUntilDone(referenceTimeLimit + 5.0))
    {
        referenceLoader.cancel();
        ReferenceMeasurement late;
        late.status = ReferenceStatus::timedOut;
        late.fileName = referenceFileName(path);
        late.timeLimitSeconds = referenceTimeLimit;
        return referenceNotice(late);
    }
    const auto notice = pollReference();
    // pollReference returns an empty text when there is no result to take, so a message naming the
    // file replaces it.
    return notice.isNotEmpty() ? notice : "Could not read " + referenceFileName(path);
}

void MasterProcessor::clearReference()
{
    referenceLoader.cancel(); // a load still running must not bring a reference back
    referenceLoaded.store(false);
    referenceName.clear();
    referenceLufs = -100.0f;
    writeReferenceToState();

    // With the reference gone, style 8 would have no loaded curve behind it, so the selection
    // returns to style 0. Other styles are kept.
    if (juce::roundToInt(rawValues[static_cast<size_t>(index(ParamIndex::targetStyle))]->load()) == 8)
        setParameterWithGesture("targetStyle", 0.0f);
}

// ---------------------------------------------------------------------------
// Loudness to target

juce::String MasterProcessor::toTarget()
{
    const float measured = published.outIntegrated.load();
    // The published loudness starts at -100, so a value this low means nothing has been measured
    // yet.
    if (measured <= -99.0f)
        return "Play the song first so the loudness can be measured";

    const float target = rawValues[static_cast<size_t>(index(ParamIndex::targetLufs))]->load();
    auto* gainParam = parameters.getParameter("maxGain");
    const float current = gainParam->convertFrom0to1(gainParam->getValue());
    // Loudness is taken to follow the maximizer gain one to one.
    const float newGain = juce::jlimit(0.0f, 24.0f, target - measured + current);
    setParameterWithGesture("maxGain", newGain);

    const juce::String notice = "Maximizer gain " + oneDecimal(current) + " -> " + oneDecimal(newGain)
                                + " dB (measured " + oneDecimal(measured) + " LUFS, target " + oneDecimal(target)
                                + "). Loudness meter restarted";

    // The new gain belongs to the maximizer, so the module is switched on if it was off.
    if (rawValues[static_cast<size_t>(index(ParamIndex::maxOn))]->load() < 0.5f)
        if (auto* onParam = parameters.getParameter("maxOn"))
            onParam->setValueNotifyingHost(onParam->convertTo0to1(1.0f));

    // The integrated loudness still contains sound from before the gain change. Without a restart,
    // a second call would apply much of the same correction again.
    requestLoudnessReset();
    return notice;
}

// ---------------------------------------------------------------------------
// Master Assistant

void MasterProcessor::stopAndAnalyse()
{
    if (assistantBusy.load() || static_cast<CaptureState>(captureState.load()) != CaptureState::capturing)
        return;

    // Has to finish before the sample count is read below, so that the count and the buffers no
    // longer change under the job.
    finishCapture();

    // Everything the job needs is copied now; it never reads parameters.
    struct AssistantJob
    {
        EngineSettings settings;   // the current parameters and chain order
        TonalCurve targetCurve {}; // the target curve at the start
        float targetLufs = -14.0f; // the target loudness at the start
        int numSamples = 0;        // captured samples per channel
        double sampleRate = 48000.0; // rate of the capture
    };
    auto job = std::make_unique<AssistantJob>();
    fillSettings(rawValues, job->settings);
    job->settings.out.order = unpackOrder(chainOrder.load());
    // Passed separately because fillSettings does not fill the curve inside job->settings.
    job->targetCurve = currentTargetCurve();
    job->targetLufs = rawValues[static_cast<size_t>(index(ParamIndex::targetLufs))]->load();
    job->numSamples = captureWritePos.load();
    job->sampleRate = captureSampleRate;

    // Assigning to a std::thread that is still joinable ends the program, so a previous one is
    // joined first.
    if (assistantThread.joinable())
        assistantThread.join();
    // Both flags are set before the thread starts; clearing assistantDone afterwards could erase
    // the completion of a fast job.
    assistantDone.store(false);
    assistantBusy.store(true);

    try
    {
        // The lambda owns the job, so the copied settings live as long as the thread needs them.
        // The capture buffers are only borrowed, and startCapture refuses to touch them while
        // assistantBusy is set.
        assistantThread = std::thread([this, job = std::move(job)] {
            assistantResult = runAssistant(captureLeft.getRawDataPointer(), captureRight.getRawDataPointer(),
                                           job->numSamples, job->sampleRate, job->settings, job->targetCurve,
                                           job->targetLufs);
            // Stored after the result is complete; pollAssistant reads assistantResult only once
            // it has seen this flag.
            assistantDone.store(true);
        });
    }
    catch (...)
    {
        // Without a job nothing would ever clear the flag and ASSIST would stay dead.
        assistantBusy.store(false);
        throw;
    }
}

// Returns an empty text while there is nothing to report. When the job is done it collects the
// thread, frees the capture and, on success, applies the proposal.
juce::String MasterProcessor::pollAssistant()
{
    if (! assistantBusy.load() || ! assistantDone.load())
        return {};

    if (assistantThread.joinable())
        assistantThread.join();
    assistantDone.store(false);
    assistantBusy.store(false);
    // Swapping with an empty temporary releases the memory, which clearQuick would keep allocated.
    // The worker has been joined, so nothing reads the buffers any more.
    juce::Array<float>().swapWith(captureLeft);
    juce::Array<float>().swapWith(captureRight);

    const auto text = juce::String::fromUTF8(assistantResult.text.c_str());
    // A failed analysis returns here, before any parameter is changed.
    if (! assistantResult.ok)
        return "Assistant: " + text + " - play the loudest part of the song for 10-30 s";

    applyResult(assistantResult);
    return "Assistant: " + text;
}

// Reverses the conversions of fillSettings: fractions are multiplied by 100 and glue table values
// become list indices again. Fields without a set call, such as the exciter's and the chain order,
// keep what the user chose.
void MasterProcessor::applyResult(const AssistantResult& result)
{
    const auto& s = result.settings;
    const auto set = [this](const juce::String& id, float value) { setParameterWithGesture(id.toRawUTF8(), value); };

    set("inGain", s.input.inGain);
    // The proposal raises the subsonic filter only when it found DC or
    // infrasonic energy; otherwise the user's setting is left alone.
    if (s.input.subsonic > rawValues[static_cast<size_t>(index(ParamIndex::subsonic))]->load())
        set("subsonic", s.input.subsonic);
    set("eqOn", onOff(s.eq.eqOn));
    // Band IDs count from 1 and the arrays from 0, so b = 0 writes eq1Freq and its companions.
    for (size_t b = 0; b < 6; ++b)
    {
        const juce::String band = "eq" + juce::String(static_cast<int>(b) + 1);
        set(band + "Freq", s.eq.eqFreq[b]);
        set(band + "Gain", s.eq.eqGain[b]);
        set(band + "Q", s.eq.eqQ[b]);
        set(band + "Mode", static_cast<float>(s.eq.eqMode[b]));
    }

    set("stabOn", onOff(s.stab.stabOn));
    set("stabAmount", s.stab.stabAmount * 100.0f);
    set("stabSpeed", s.stab.stabSpeed);
    set("stabTilt", s.stab.stabTilt);

    set("glueOn", onOff(s.glue.glueOn));
    set("glueThreshold", s.glue.glueThreshold);
    set("glueRatio", static_cast<float>(nearestIndex(kGlueRatioValues, kGlueRatioValues.size(), s.glue.glueRatio)));
    set("glueAttack", static_cast<float>(nearestIndex(kGlueAttackValues, kGlueAttackValues.size(), s.glue.glueAttack)));
    // The last release entry is "Auto", chosen only by a value <= 0.
    set("glueRelease", s.glue.glueRelease <= 0.0f
                           ? 4.0f
                           : static_cast<float>(nearestIndex(kGlueReleaseValues, 4, s.glue.glueRelease)));
    set("glueMakeup", s.glue.glueMakeup);
    set("glueScHpf", s.glue.glueScHpf);
    set("glueMix", s.glue.glueMix * 100.0f);

    set("mbOn", onOff(s.mb.mbOn));
    set("mbMix", s.mb.mbMix * 100.0f);
    for (size_t b = 0; b < 3; ++b)
    {
        // Solo is switched off for each band, so a band left in solo does not hide the others in
        // the new result.
        const juce::String band = "mb" + juce::String(static_cast<int>(b) + 1);
        set(band + "Thr", s.mb.mbThr[b]);
        set(band + "Ratio", s.mb.mbRatio[b]);
        set(band + "Attack", s.mb.mbAttack[b]);
        set(band + "Release", s.mb.mbRelease[b]);
        set(band + "Gain", s.mb.mbGain[b]);
        set(band + "Solo", 0.0f);
    }

    set("imgOn", onOff(s.img.imgOn));
    set("imgMonoBass", s.img.imgMonoBass);

    set("maxOn", 1.0f);
    set("maxGain", s.max.maxGain);
    set("maxCeiling", s.max.maxCeiling);
    set("maxRelease", s.max.maxRelease);
    set("maxMode", static_cast<float>(s.max.maxMode));
    set("maxTruePeak", onOff(s.max.maxTruePeak));
    set("maxLink", s.max.maxLink * 100.0f);

    // The loudness measured so far belongs to the old settings, so the meter starts again.
    requestLoudnessReset();
}

juce::AudioProcessorEditor* MasterProcessor::createEditor()
{
    // The caller takes ownership of the editor, which keeps a reference to this processor and must
    // be deleted before it.
    return new MasterEditor(*this);
}

} // namespace kvm

// The entry point the JUCE plug-in wrapper calls for a new instance; the wrapper owns the returned
// processor.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new kvm::MasterProcessor();
}
