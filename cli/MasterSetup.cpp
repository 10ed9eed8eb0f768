#include "MasterSetup.h"

#include "core/ChainOrder.h"
#include "core/FactoryPresets.h"
#include "core/UserPresets.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace kvm::cli
{

// Options that take a value, and the switches; which of them a command
// accepts is checked by the caller.
Failure parseOptions(const std::vector<std::string>& args, Options& o, const std::vector<std::string>& allowed)
{
    const auto isAllowed = [&](const std::string& a) { return std::find(allowed.begin(), allowed.end(), a) != allowed.end(); };
    for (size_t i = 0; i < args.size(); ++i)
    {
        const auto& a = args[i];
        if (a.size() < 2 || a[0] != '-')
        {
            o.positional.push_back(a);
            continue;
        }
        if (! isAllowed(a))
            return { exitUsage, "unknown option: " + a };
        if (a == "--to-target") { o.toTarget = true; continue; }
        if (a == "--assist") { o.assist = true; continue; }
        if (a == "--no-correction") { o.noCorrection = true; continue; }
        if (a == "--json") { o.json = true; continue; }
        if (a == "--quiet") { o.quiet = true; continue; }
        if (i + 1 >= args.size())
            return { exitUsage, a + " needs a value" };
        const auto& v = args[++i];
        if (a == "--preset") o.preset = v;
        else if (a == "--preset-file") o.presetFile = v;
        else if (a == "--set") o.sets.push_back(v);
        else if (a == "--order") o.order = v;
        else if (a == "--reference") o.reference = v;
        else if (a == "--format") o.format = v;
        else if (a == "--bits") o.bits = v;
        else if (a == "--save-preset") o.savePreset = v;
        else if (a == "--out-dir") o.outDir = v;
        else if (a == "--album") o.albumDir = v;
        else if (a == "--jobs")
        {
            double jobs = 0.0;
            if (! parseNumber(v, jobs) || jobs < 1.0 || jobs > 256.0 || jobs != std::floor(jobs))
                return { exitUsage, "--jobs needs a whole number from 1 to 256, got: " + v };
            o.jobs = static_cast<int>(jobs);
        }
        else if (a == "--target-lufs")
        {
            if (! parseNumber(v, o.targetLufs))
                return { exitUsage, "--target-lufs needs a number, got: " + v };
            o.hasTargetLufs = true;
        }
        else if (a == "--style")
        {
            o.style = parseStyle(v);
            if (o.style < 0)
                return { exitUsage, "unknown style: " + v + " (Balanced, Pop, EDM, Hip-Hop, Rock, Acoustic, Orchestral, Lo-Fi, Reference)" };
        }
    }
    return {};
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
        return { exitBadParameter, "unknown parameter ID: " + id };
    const auto& range = param->getNormalisableRange();
    const double tolerance = 1.0e-4 * std::max(1.0, static_cast<double>(range.end - range.start));
    if (value < range.start - tolerance || value > range.end + tolerance)
    {
        char text[160];
        std::snprintf(text, sizeof(text), "value %g out of range for %s (%g .. %g)", value, id.c_str(),
                      static_cast<double>(range.start), static_cast<double>(range.end));
        return { exitBadParameter, text };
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
        return { exitBadParameter, "--set needs ID=VALUE, got: " + item };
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
            return { exitBadParameter, "unknown parameter ID: " + id };
        return { exitBadParameter, "not a number for " + id + ": " + text };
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
        return { exitUsage, "use either --preset or --preset-file" };
    if (! o.preset.empty())
    {
        const int index = findFactoryPreset(o.preset);
        if (index < 0)
            return { exitBadPreset, "unknown factory preset: " + o.preset + " (see kvmaster presets)" };
        p.setCurrentProgram(index);
    }
    if (! o.presetFile.empty())
    {
        const auto file = resolve(o.presetFile);
        if (! p.loadUserPreset(file))
            return { exitBadPreset, "cannot load preset file: " + file.getFullPathName().toStdString() };
    }
    if (! o.reference.empty())
    {
        const auto notice = p.loadReference(resolve(o.reference).getFullPathName());
        if (! p.isReferenceLoaded())
            return { exitBadReference, "reference track: " + notice.toStdString() };
        if (notes != nullptr)
            notes->push_back("Reference: " + notice.toStdString());
    }
    if (o.style >= 0)
    {
        if (o.style == reference && ! p.isReferenceLoaded())
            return { exitBadReference, "style Reference needs --reference FILE" };
        if (auto f = setParameter(p, "targetStyle", o.style); f.code != exitOk)
            return f;
    }
    if (o.hasTargetLufs)
        if (auto f = setParameter(p, "targetLufs", o.targetLufs); f.code != exitOk)
            return f;
    if (! o.order.empty())
    {
        const auto order = parseOrder(o.order);
        // parseOrder falls back to the default for anything invalid.
        if (orderToText(order) != o.order)
            return { exitBadOrder, "invalid --order " + o.order + ": seven distinct digits 0..6" };
        p.setChainOrder(order);
    }
    for (const auto& item : o.sets)
        if (auto f = applySet(p, item); f.code != exitOk)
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
Failure renderPlain(MasterProcessor& p, InputFile& in, juce::AudioFormatWriter* writer, StreamMeasure* before,
                    StreamMeasure& after, const WorkDone& done)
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
            if (writer != nullptr && ! writer->writeFromFloatArrays(out, ch, count))
                return { exitOutputUnwritable, "write error" };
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


Failure planOutput(const std::string& formatOption, const std::string& bitsOption, const juce::File* out, OutputPlan& plan)
{
    auto name = formatOption;
    if (name.empty() && out != nullptr)
    {
        const auto ext = out->getFileExtension().toLowerCase();
        name = ext == ".wav" ? "wav" : ext == ".flac" ? "flac" : (ext == ".aif" || ext == ".aiff") ? "aiff" : "";
        if (name.empty())
            return { exitFormat, "unsupported output extension '" + ext.toStdString() + "' (use .wav, .flac, .aiff or --format)" };
    }
    if (name.empty())
        name = "wav";
    if (name == "wav" || name == "flac" || name == "aiff")
        plan.format = formats().findFormatForFileExtension(juce::String("." + name));
    else
        return { exitFormat, "unsupported --format " + name + " (wav, flac or aiff)" };
    plan.formatName = name;
    plan.extension = "." + name;

    const auto bits = bitsOption.empty() ? std::string("24") : bitsOption;
    plan.bits = bits == "16" ? 16 : bits == "24" ? 24 : bits == "32f" ? 32 : 0;
    if (plan.bits == 0)
        return { exitFormat, "unsupported --bits " + bits + " (16, 24 or 32f)" };
    if (plan.format == nullptr || ! plan.format->getPossibleBitDepths().contains(plan.bits))
        return { exitFormat, name + " cannot be written with " + bits + " bits" };
    return {};
}

bool sameFile(const juce::File& a, const juce::File& b)
{
    if (a == b)
        return true;
    std::error_code error;
    return std::filesystem::equivalent(a.getFullPathName().toStdString(), b.getFullPathName().toStdString(), error);
}

Failure checkWritable(const juce::File& out)
{
    if (out.isDirectory() || ! out.getParentDirectory().isDirectory() || ! out.getParentDirectory().hasWriteAccess()
        || (out.existsAsFile() && ! out.hasWriteAccess()))
        return { exitOutputUnwritable, "cannot write " + out.getFullPathName().toStdString() };
    return {};
}


Failure openOutput(const juce::File& out, const OutputPlan& plan, const InputFile& in, PendingOutput& pending)
{
    pending.writer.reset();
    pending.temp = std::make_unique<juce::TemporaryFile>(out, juce::TemporaryFile::useHiddenFile);
    std::unique_ptr<juce::OutputStream> stream = std::make_unique<juce::FileOutputStream>(pending.temp->getFile());
    if (static_cast<juce::FileOutputStream*>(stream.get())->failedToOpen())
        return { exitOutputUnwritable, "cannot write in " + out.getParentDirectory().getFullPathName().toStdString() };
    pending.writer.reset(
        plan.format->createWriterFor(stream.get(), in.rate, static_cast<unsigned int>(in.channels), plan.bits, {}, 0));
    if (pending.writer == nullptr)
        return { exitFormat, plan.formatName + " cannot be written at " + std::to_string(static_cast<int>(in.rate)) + " Hz" };
    stream.release();
    return {};
}

// Closes the writer; not every writer implements flush(), closing finishes the file.
Failure closeOutput(const juce::File& out, PendingOutput& pending)
{
    pending.writer.reset();
    if (pending.temp == nullptr || pending.temp->getFile().getSize() <= 0)
        return { exitOutputUnwritable, "cannot write " + out.getFullPathName().toStdString() };
    return {};
}

} // namespace kvm::cli
