#include "render/Setup.h"

#include "render/Output.h"

#include "core/ChainOrder.h"
#include "core/FactoryPresets.h"
#include "core/UserPresets.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kvm::render
{

bool parseNumber(const std::string& text, double& value)
{
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())))
        return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end != nullptr && *end == '\0' && std::isfinite(value);
}

juce::File resolve(const std::string& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(path.c_str()));
}

// Writes a real-unit value after checking it against the parameter's range.
Failure setParameter(MasterProcessor& p, const std::string& id, double value)
{
    auto* param = p.getParameters().getParameter(juce::String(id));
    if (param == nullptr)
        return { badParameter, "unknown parameter ID: " + id };
    const auto& range = param->getNormalisableRange();
    const double tolerance = 1.0e-4 * std::max(1.0, static_cast<double>(range.end - range.start));
    if (value < range.start - tolerance || value > range.end + tolerance)
    {
        char text[160];
        std::snprintf(text, sizeof(text), "value %g out of range for %s (%g .. %g)", value, id.c_str(),
                      static_cast<double>(range.start), static_cast<double>(range.end));
        return { badParameter, text };
    }
    const float v = juce::jlimit(range.start, range.end, static_cast<float>(value));
    param->beginChangeGesture();
    param->setValueNotifyingHost(range.convertTo0to1(range.snapToLegalValue(v)));
    param->endChangeGesture();
    return {};
}

namespace
{

Failure applySet(MasterProcessor& p, const std::string& item)
{
    const auto eq = item.find('=');
    if (eq == std::string::npos || eq == 0)
        return { badParameter, "--set needs ID=VALUE, got: " + item };
    const auto id = item.substr(0, eq);
    auto text = item.substr(eq + 1);
    std::string lower;
    for (const char c : text)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    double value = 0.0;
    if (lower == "on" || lower == "true")
        value = 1.0;
    else if (lower == "off" || lower == "false")
        value = 0.0;
    else if (! parseNumber(text, value))
    {
        if (p.getParameters().getParameter(juce::String(id)) == nullptr)
            return { badParameter, "unknown parameter ID: " + id };
        return { badParameter, "not a number for " + id + ": " + text };
    }
    return setParameter(p, id, value);
}

} // namespace

namespace
{

// Factory preset by program number (1..15) or name, ignoring case.
int findFactoryPreset(const std::string& text)
{
    const auto& presets = factoryPresets();
    double number = 0.0;
    if (parseNumber(text, number))
        return (number >= 1.0 && number <= static_cast<double>(presets.size()) && number == std::floor(number))
                   ? static_cast<int>(number) - 1 : -1;
    for (size_t i = 0; i < presets.size(); ++i)
        if (juce::String(presets[i].name).equalsIgnoreCase(juce::String(text)))
            return static_cast<int>(i);
    return -1;
}

} // namespace

// Everything that sets up the processor before rendering, in a fixed order:
// preset, reference, style, target loudness, chain order, single parameters.
Failure configure(MasterProcessor& p, const Options& o, std::vector<std::string>* notes)
{
    if (! o.preset.empty() && ! o.presetFile.empty())
        return { usageError, "use either --preset or --preset-file" };
    if (! o.preset.empty())
    {
        const int index = findFactoryPreset(o.preset);
        if (index < 0)
            return { badPreset, "unknown factory preset: " + o.preset + " (see kvmaster presets)" };
        p.setCurrentProgram(index);
    }
    if (! o.presetFile.empty())
    {
        const auto file = resolve(o.presetFile);
        if (! p.loadUserPreset(file))
            return { badPreset, "cannot load preset file: " + file.getFullPathName().toStdString() };
    }
    if (! o.reference.empty())
    {
        const auto notice = p.loadReference(resolve(o.reference).getFullPathName());
        if (! p.isReferenceLoaded())
            return { badReference, "reference track: " + notice.toStdString() };
        if (notes != nullptr)
            notes->push_back("Reference: " + notice.toStdString());
    }
    if (o.style >= 0)
    {
        if (o.style == reference && ! p.isReferenceLoaded())
            return { badReference, "style Reference needs --reference FILE" };
        if (auto f = setParameter(p, "targetStyle", o.style); f.code != noFailure)
            return f;
    }
    if (o.hasTargetLufs)
        if (auto f = setParameter(p, "targetLufs", o.targetLufs); f.code != noFailure)
            return f;
    if (! o.order.empty())
    {
        const auto order = parseOrder(o.order);
        // parseOrder falls back to the default for anything invalid.
        if (orderToText(order) != o.order)
            return { badOrder, "invalid --order " + o.order + ": seven distinct digits 0..6" };
        p.setChainOrder(order);
    }
    for (const auto& item : o.sets)
        if (auto f = applySet(p, item); f.code != noFailure)
            return f;
    return {};
}

float realValue(MasterProcessor& p, const char* id)
{
    auto* param = p.getParameters().getParameter(id);
    return param->convertFrom0to1(param->getValue());
}

// The engine's record as the processor fills it for every block.
EngineSettings engineSettingsOf(MasterProcessor& p)
{
    EngineSettings s;
    fillSettings(p.getRawValues(), s);
    s.out.order = p.getChainOrder();
    s.stab.targetCurve = p.currentTargetCurve();
    return s;
}

namespace
{

void prepareFor(MasterProcessor& p, const InputFile& in)
{
    const auto set = in.channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(set);
    layout.outputBuses.add(set);
    p.setBusesLayout(layout);
    p.setRateAndBufferSizeDetails(in.rate, kEngineBlock);
    p.prepareToPlay(in.rate, kEngineBlock);
}

} // namespace

// Streams IN through the processor. The reported latency is dropped at the
// start and the tail flushed with silence, so the output lines up with IN
// and has its length.
Failure renderPlain(MasterProcessor& p, InputFile& in, io::AudioFileWriter* writer, StreamMeasure* before,
                    StreamMeasure& after, const WorkDone& done, const std::atomic<bool>* cancel)
{
    prepareFor(p, in);
    const int latency = std::max(0, p.getLatencySamples());
    const int ch = in.channels;
    juce::AudioBuffer<float> buffer(ch, kEngineBlock);
    juce::MidiBuffer midi;
    if (before != nullptr)
        before->prepare(in.rate);
    after.prepare(in.rate);

    int64_t fed = 0, skipped = 0, written = 0;
    while (written < in.length)
    {
        if (stopRequested(cancel))
            return cancelledFailure();
        buffer.clear();
        const int fromFile = static_cast<int>(std::clamp<int64_t>(in.length - fed, 0, kEngineBlock));
        if (fromFile > 0)
        {
            if (! readInput(in, buffer, fromFile, fed))
                return readFailure(in);
            if (before != nullptr)
                before->process(buffer.getReadPointer(0), buffer.getReadPointer(ch - 1), fromFile);
        }
        fed += kEngineBlock;
        p.processBlock(buffer, midi);

        int offset = 0;
        if (skipped < latency)
        {
            offset = static_cast<int>(std::min<int64_t>(kEngineBlock, latency - skipped));
            skipped += offset;
        }
        const int count = static_cast<int>(std::min<int64_t>(kEngineBlock - offset, in.length - written));
        if (count > 0)
        {
            const float* out[2] = { buffer.getReadPointer(0, offset), buffer.getReadPointer(ch - 1, offset) };
            after.process(out[0], out[1], count);
            if (writer != nullptr && ! writer->write(out, count))
                return writeFailure(writer->error(), {});
            written += count;
            if (done)
                done(static_cast<double>(count) / in.rate);
        }
    }
    if (before != nullptr)
        before->finish();
    after.finish();
    return {};
}

} // namespace kvm::render
