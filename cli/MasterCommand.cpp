// kvmaster master / assist / presets: the plug-in's processor driven offline.
#include "Commands.h"
#include "CliSupport.h"

#include "analysis/MasterAssistant.h"
#include "analysis/TargetStyles.h"
#include "core/ChainOrder.h"
#include "core/FactoryPresets.h"
#include "core/MasterProcessor.h"
#include "core/ParameterIds.h"
#include "core/UserPresets.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace kvm::cli
{

namespace
{

constexpr int kRenderBlock = 4096;
constexpr double kAssistSeconds = 30.0;

struct Options
{
    std::vector<std::string> positional;
    std::string preset, presetFile, order, reference, format, bits, savePreset;
    std::vector<std::string> sets; // ID=VALUE, in the order given
    bool hasTargetLufs = false;
    double targetLufs = -14.0;
    int style = -1;
    bool toTarget = false, assist = false, json = false, quiet = false;
};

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

// Everything that sets up the processor before rendering, in a fixed order:
// preset, reference, style, target loudness, chain order, single parameters.
Failure configure(MasterProcessor& p, const Options& o, std::vector<std::string>& notes)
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
        notes.push_back("Reference: " + notice.toStdString());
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

void prepareFor(MasterProcessor& p, const InputFile& in)
{
    const auto set = in.channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(set);
    layout.outputBuses.add(set);
    p.setBusesLayout(layout);
    p.setRateAndBufferSizeDetails(in.rate, kRenderBlock);
    p.prepareToPlay(in.rate, kRenderBlock);
}

// Streams IN through the processor. The reported latency is dropped at the
// start and the tail flushed with silence, so the output lines up with IN
// and has its length.
bool render(MasterProcessor& p, InputFile& in, juce::AudioFormatWriter* writer, StreamMeasure* before,
            StreamMeasure& after, Progress& progress, double progressStart, double progressShare)
{
    prepareFor(p, in);
    const int latency = std::max(0, p.getLatencySamples());
    const int ch = in.channels;
    juce::AudioBuffer<float> buffer(ch, kRenderBlock);
    juce::MidiBuffer midi;
    if (before != nullptr)
        before->prepare(in.rate);
    after.prepare(in.rate);

    int64_t fed = 0, skipped = 0, written = 0;
    while (written < in.length)
    {
        buffer.clear();
        const int fromFile = static_cast<int>(std::clamp<int64_t>(in.length - fed, 0, kRenderBlock));
        if (fromFile > 0)
        {
            if (! in.reader->read(&buffer, 0, fromFile, fed, true, true))
                return false;
            if (before != nullptr)
                before->process(buffer.getReadPointer(0), buffer.getReadPointer(ch - 1), fromFile);
        }
        fed += kRenderBlock;
        p.processBlock(buffer, midi);

        int offset = 0;
        if (skipped < latency)
        {
            offset = static_cast<int>(std::min<int64_t>(kRenderBlock, latency - skipped));
            skipped += offset;
        }
        const int count = static_cast<int>(std::min<int64_t>(kRenderBlock - offset, in.length - written));
        if (count > 0)
        {
            const float* out[2] = { buffer.getReadPointer(0, offset), buffer.getReadPointer(ch - 1, offset) };
            after.process(out[0], out[1], count);
            if (writer != nullptr && ! writer->writeFromFloatArrays(out, ch, count))
                return false;
            written += count;
        }
        progress.update(progressStart + progressShare * static_cast<double>(written) / static_cast<double>(in.length));
    }
    if (before != nullptr)
        before->finish();
    after.finish();
    return true;
}

// Finds the loudest stretch of up to 30 s by momentary loudness and runs the
// Master Assistant on it; applies the proposal. Returns the summary text.
Failure runAssistOn(MasterProcessor& p, InputFile& in, Progress& progress, double progressShare, std::string& text)
{
    LoudnessMeter meter;
    meter.prepare(in.rate);
    std::vector<double> stepPower; // momentary power at each 100 ms step
    juce::AudioBuffer<float> buffer(in.channels, kRenderBlock);
    const auto ch = in.channels;
    for (int64_t pos = 0; pos < in.length; pos += kRenderBlock)
    {
        const int n = static_cast<int>(std::min<int64_t>(kRenderBlock, in.length - pos));
        if (! in.reader->read(&buffer, 0, n, pos, true, true))
            return { exitProcessing, "read error in " + in.file.getFullPathName().toStdString() };
        for (int done = 0; done < n;)
        {
            const int k = std::min(n - done, meter.samplesToNextStep());
            if (meter.process(buffer.getReadPointer(0, done), buffer.getReadPointer(ch - 1, done), k))
                stepPower.push_back(meter.momentary > -99.0f ? std::pow(10.0, (meter.momentary + 0.691) / 10.0) : 0.0);
            done += k;
        }
        progress.update(progressShare * 0.3 * static_cast<double>(pos + n) / static_cast<double>(in.length));
    }

    const auto windowSamples = static_cast<int64_t>(kAssistSeconds * in.rate);
    int64_t start = 0;
    if (in.length > windowSamples && ! stepPower.empty())
    {
        const auto stepSamples = static_cast<int64_t>(std::llround(in.rate / 10.0));
        const size_t window = std::min(stepPower.size(), static_cast<size_t>(windowSamples / stepSamples));
        double sum = 0.0, best = -1.0;
        size_t bestEnd = window - 1;
        for (size_t k = 0; k < stepPower.size(); ++k)
        {
            sum += stepPower[k];
            if (k >= window)
                sum -= stepPower[k - window];
            if (k + 1 >= window && sum > best)
                best = sum, bestEnd = k;
        }
        // Step k ends at sample (k + 1) * stepSamples.
        start = std::clamp<int64_t>(static_cast<int64_t>(bestEnd + 1) * stepSamples - windowSamples, 0,
                                    in.length - windowSamples);
    }
    const int n = static_cast<int>(std::min(in.length, windowSamples));
    juce::AudioBuffer<float> passage(ch, n);
    if (! in.reader->read(&passage, 0, n, start, true, true))
        return { exitProcessing, "read error in " + in.file.getFullPathName().toStdString() };

    EngineSettings current;
    fillSettings(p.getRawValues(), current);
    current.out.order = p.getChainOrder();
    const float target = p.getRawValues()[static_cast<size_t>(index(ParamIndex::targetLufs))]->load();
    const auto result = runAssistant(passage.getReadPointer(0), passage.getReadPointer(ch - 1), n, in.rate, current,
                                     p.currentTargetCurve(), target);
    progress.update(progressShare);
    text = result.text;
    if (! result.ok)
        return { exitAssistant, "Master Assistant: " + result.text };
    p.applyResult(result);
    return {};
}

struct OutputPlan
{
    juce::AudioFormat* format = nullptr;
    int bits = 24;
    std::string formatName;
};

Failure planOutput(const juce::File& out, const Options& o, OutputPlan& plan)
{
    auto name = o.format;
    if (name.empty())
    {
        const auto ext = out.getFileExtension().toLowerCase();
        name = ext == ".wav" ? "wav" : ext == ".flac" ? "flac" : (ext == ".aif" || ext == ".aiff") ? "aiff" : "";
        if (name.empty())
            return { exitFormat, "unsupported output extension '" + ext.toStdString() + "' (use .wav, .flac, .aiff or --format)" };
    }
    if (name == "wav")
        plan.format = formats().findFormatForFileExtension(".wav");
    else if (name == "flac")
        plan.format = formats().findFormatForFileExtension(".flac");
    else if (name == "aiff")
        plan.format = formats().findFormatForFileExtension(".aiff");
    else
        return { exitFormat, "unsupported --format " + name + " (wav, flac or aiff)" };
    plan.formatName = name;

    const auto bits = o.bits.empty() ? std::string("24") : o.bits;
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

void printMeasureRow(const char* label, const StreamMeasure& m)
{
    const auto v = [](float x) { return x <= -99.0f ? std::string("--") : juce::String(x, 1).toStdString(); };
    std::printf("%-8s %8s %8s %8s %6.1f %8s %8s\n", label, v(m.integrated()).c_str(), v(m.shortTermMax).c_str(),
                v(m.momentaryMax).c_str(), static_cast<double>(m.range()), v(m.truePeakDb()).c_str(), v(m.samplePeakDb()).c_str());
}

std::string measureJson(const StreamMeasure& m)
{
    return "{ \"integrated\": " + jsonNumber(m.integrated()) + ", \"shortTermMax\": " + jsonNumber(m.shortTermMax)
           + ", \"momentaryMax\": " + jsonNumber(m.momentaryMax) + ", \"range\": " + jsonNumber(m.range())
           + ", \"truePeak\": " + jsonNumber(m.truePeakDb()) + ", \"samplePeak\": " + jsonNumber(m.samplePeakDb()) + " }";
}

float realValue(MasterProcessor& p, const char* id)
{
    auto* param = p.getParameters().getParameter(id);
    return param->convertFrom0to1(param->getValue());
}

} // namespace

int masterCommand(const std::vector<std::string>& args)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    Options o;
    if (auto f = parseOptions(args, o, { "--preset", "--preset-file", "--set", "--order", "--target-lufs", "--style",
                                         "--bits", "--format", "--json", "--quiet", "--to-target", "--assist", "--reference" });
        f.code != exitOk)
        return fail(f);
    if (o.positional.size() != 2)
        return fail({ exitUsage, "master needs IN and OUT" });

    const auto inFile = resolve(o.positional[0]);
    const auto outFile = resolve(o.positional[1]);
    Failure failure;
    auto in = openInput(inFile, failure);
    if (failure.code != exitOk)
        return fail(failure);

    OutputPlan plan;
    if (auto f = planOutput(outFile, o, plan); f.code != exitOk)
        return fail(f);
    if (sameFile(inFile, outFile))
        return fail({ exitSameFile, "OUT must not be the input file: " + outFile.getFullPathName().toStdString() });
    if (outFile.isDirectory() || ! outFile.getParentDirectory().isDirectory()
        || ! outFile.getParentDirectory().hasWriteAccess() || (outFile.existsAsFile() && ! outFile.hasWriteAccess()))
        return fail({ exitOutputUnwritable, "cannot write " + outFile.getFullPathName().toStdString() });

    MasterProcessor processor;
    std::vector<std::string> notes;
    if (auto f = configure(processor, o, notes); f.code != exitOk)
        return fail(f);

    // Progress shares: assistant, measuring pass, final render.
    const double assistShare = o.assist ? 0.3 : 0.0;
    const double measureShare = o.toTarget ? (1.0 - assistShare) / 2.0 : 0.0;
    Progress progress(! o.quiet && ! o.json, "master");

    if (o.assist)
    {
        std::string text;
        if (auto f = runAssistOn(processor, in, progress, assistShare, text); f.code != exitOk)
            return fail(f);
        notes.push_back("Assistant: " + text);
    }
    if (o.toTarget)
    {
        StreamMeasure scratch;
        if (! render(processor, in, nullptr, nullptr, scratch, progress, assistShare, measureShare))
            return fail({ exitProcessing, "read error in " + inFile.getFullPathName().toStdString() });
        notes.push_back("To target: " + processor.toTarget().toStdString());
    }

    // Written next to OUT and moved over it only when complete.
    juce::TemporaryFile temp(outFile, juce::TemporaryFile::useHiddenFile);
    std::unique_ptr<juce::OutputStream> stream = std::make_unique<juce::FileOutputStream>(temp.getFile());
    if (static_cast<juce::FileOutputStream*>(stream.get())->failedToOpen())
        return fail({ exitOutputUnwritable, "cannot write in " + outFile.getParentDirectory().getFullPathName().toStdString() });
    std::unique_ptr<juce::AudioFormatWriter> writer(
        plan.format->createWriterFor(stream.get(), in.rate, static_cast<unsigned int>(in.channels), plan.bits, {}, 0));
    if (writer == nullptr)
        return fail({ exitFormat, plan.formatName + " cannot be written at " + std::to_string(static_cast<int>(in.rate)) + " Hz" });
    stream.release();

    StreamMeasure before, after;
    const double start = assistShare + measureShare;
    if (! render(processor, in, writer.get(), &before, after, progress, start, 1.0 - start))
        return fail({ exitProcessing, "rendering failed (read or write error)" });
    // Not every writer implements flush(); closing finishes the file.
    writer.reset();
    if (temp.getFile().getSize() <= 0)
        return fail({ exitOutputUnwritable, "cannot write " + outFile.getFullPathName().toStdString() });
    if (! temp.overwriteTargetFileWithTemporary())
        return fail({ exitOutputUnwritable, "cannot replace " + outFile.getFullPathName().toStdString() });

    const float ceiling = realValue(processor, "maxCeiling");
    const float target = realValue(processor, "targetLufs");
    if (o.json)
    {
        std::string notesJson;
        for (size_t i = 0; i < notes.size(); ++i)
            notesJson += (i ? ", " : "") + jsonString(notes[i]);
        std::printf("{\n  \"input\": %s,\n  \"output\": %s,\n  \"sampleRate\": %d,\n  \"channels\": %d,\n"
                    "  \"samples\": %lld,\n  \"latency\": %d,\n  \"format\": %s,\n  \"bits\": %s,\n"
                    "  \"preset\": %s,\n  \"targetLufs\": %s,\n  \"ceiling\": %s,\n  \"notes\": [%s],\n"
                    "  \"before\": %s,\n  \"after\": %s\n}\n",
                    jsonString(inFile.getFullPathName().toStdString()).c_str(),
                    jsonString(outFile.getFullPathName().toStdString()).c_str(), static_cast<int>(in.rate), in.channels,
                    static_cast<long long>(in.length), processor.getLatencySamples(), jsonString(plan.formatName).c_str(),
                    jsonString(o.bits.empty() ? "24" : o.bits).c_str(),
                    jsonString(processor.getCurrentPresetName().toStdString()).c_str(), jsonNumber(target, 1).c_str(),
                    jsonNumber(ceiling, 1).c_str(), notesJson.c_str(), measureJson(before).c_str(), measureJson(after).c_str());
    }
    else if (! o.quiet)
    {
        std::printf("%s -> %s (%s, %d Hz, %s, %.1f s, latency %d samples removed)\n",
                    inFile.getFileName().toRawUTF8(), outFile.getFileName().toRawUTF8(), plan.formatName.c_str(),
                    static_cast<int>(in.rate), in.channels == 1 ? "mono" : "stereo",
                    static_cast<double>(in.length) / in.rate, processor.getLatencySamples());
        for (const auto& note : notes)
            std::printf("%s\n", note.c_str());
        std::printf("Preset %s, target %.1f LUFS, ceiling %.1f dBTP\n\n", processor.getCurrentPresetName().toRawUTF8(),
                    static_cast<double>(target), static_cast<double>(ceiling));
        std::printf("%-8s %8s %8s %8s %6s %8s %8s\n", "", "LUFS-I", "S max", "M max", "LRA", "dBTP", "dBFS");
        printMeasureRow("Before", before);
        printMeasureRow("After", after);
        if (before.integrated() > -99.0f && after.integrated() > -99.0f)
            std::printf("Change   %+8.1f LU\n", static_cast<double>(after.integrated() - before.integrated()));
    }
    return exitOk;
}

int assistCommand(const std::vector<std::string>& args)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    Options o;
    if (auto f = parseOptions(args, o, { "--save-preset", "--target-lufs", "--style", "--preset", "--preset-file",
                                         "--set", "--order", "--reference", "--quiet", "--json" });
        f.code != exitOk)
        return fail(f);
    if (o.positional.size() != 1)
        return fail({ exitUsage, "assist needs exactly one IN" });
    if (o.savePreset.empty())
        return fail({ exitUsage, "assist needs --save-preset NAME|FILE" });

    Failure failure;
    auto in = openInput(resolve(o.positional[0]), failure);
    if (failure.code != exitOk)
        return fail(failure);

    // A name with a folder or the preset extension is a file; else a name in the user's preset folder.
    juce::File folder = defaultPresetFolder();
    juce::String name = juce::String::fromUTF8(o.savePreset.c_str());
    if (name.containsChar('/') || name.endsWithIgnoreCase(kPresetExtension))
    {
        const auto file = resolve(o.savePreset);
        folder = file.getParentDirectory();
        name = file.getFileName().endsWithIgnoreCase(kPresetExtension) ? file.getFileNameWithoutExtension() : file.getFileName();
    }
    if (folder == juce::File() || presetFileFor(folder, name) == juce::File())
        return fail({ exitUsage, "unusable preset name: " + o.savePreset });

    MasterProcessor processor;
    std::vector<std::string> notes;
    if (auto f = configure(processor, o, notes); f.code != exitOk)
        return fail(f);
    Progress progress(! o.quiet && ! o.json, "assist");
    std::string text;
    if (auto f = runAssistOn(processor, in, progress, 1.0, text); f.code != exitOk)
        return fail(f);
    if (! processor.saveUserPreset(name, folder))
        return fail({ exitOutputUnwritable, "could not save the preset in " + folder.getFullPathName().toStdString() });

    const auto saved = presetFileFor(folder, name.trim()).getFullPathName().toStdString();
    if (o.json)
        std::printf("{ \"assistant\": %s, \"preset\": %s }\n", jsonString(text).c_str(), jsonString(saved).c_str());
    else if (! o.quiet)
        std::printf("Assistant: %s\nSaved preset %s\n", text.c_str(), saved.c_str());
    return exitOk;
}

int presetsCommand(const std::vector<std::string>& args)
{
    if (! args.empty())
        return fail({ exitUsage, "presets takes no arguments" });
    const auto& presets = factoryPresets();
    std::printf("Factory presets (--preset NUMBER or NAME):\n");
    for (size_t i = 0; i < presets.size(); ++i)
        std::printf("%4zu  %s\n", i + 1, presets[i].name);
    const auto folder = defaultPresetFolder();
    const auto files = listUserPresets(folder);
    std::printf("\nUser presets in %s (--preset-file FILE):\n", folder.getFullPathName().toRawUTF8());
    if (files.isEmpty())
        std::printf("      (none)\n");
    for (const auto& file : files)
        std::printf("      %s\n", presetDisplayName(file).toRawUTF8());
    return exitOk;
}

} // namespace kvm::cli
