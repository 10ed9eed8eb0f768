/*
 * Turns a render's options into the state of a MasterProcessor and then streams a file through it.
 * configure runs first and stops at the first Failure whose code is not noFailure, with the
 * earlier steps already applied to the processor. Its direct parameter writes end in setParameter,
 * which checks and snaps the value, while --set texts first pass through applySet to become
 * numbers. renderPlain then prepares the processor for the file's rate and channels and pulls
 * fixed-size blocks through it, so the processor must be set up before that call.
 */
#include "render/Setup.h"

#include "render/Output.h"
#include "render/Profiles.h"

#include "core/ChainOrder.h"
#include "core/FactoryPresets.h"
#include "core/ParameterIds.h"
#include "core/StoredState.h"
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
    // strtod skips leading white space by itself, so " 6" has to be turned away here.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())))
        return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // The whole text must be used up, so "12abc" fails although strtod reads 12 from it, and
    // "1e999" fails because it overflows to infinity. value may already be overwritten when the
    // result is false, so callers must look at the result first.
    return end != nullptr && *end == '\0' && std::isfinite(value);
}

juce::File resolve(const std::string& path)
{
    // getChildFile returns an absolute path as it is, so only relative paths depend on the working
    // folder.
    return juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(path.c_str()));
}

// Writes a real-unit value after checking it against the parameter's range.
Failure setParameter(MasterProcessor& p, const std::string& id, double value)
{
    auto* param = p.getParameters().getParameter(juce::String(id));
    if (param == nullptr)
        return { badParameter, "unknown parameter ID: " + id };
    const auto& range = param->getNormalisableRange();
    // The tolerance grows with the width of the range: 0.0024 for 0 .. 24, and 0.0001 for any
    // range up to 1 wide. It lets through limits that are slightly off after conversion between
    // float and double.
    const double tolerance = 1.0e-4 * std::max(1.0, static_cast<double>(range.end - range.start));
    if (value < range.start - tolerance || value > range.end + tolerance)
    {
        char text[160];
        std::snprintf(text, sizeof(text), "value %g out of range for %s (%g .. %g)", value, id.c_str(),
                      static_cast<double>(range.start), static_cast<double>(range.end));
        return { badParameter, text };
    }
    // A value inside the tolerance but past a limit is pulled back to the limit, since
    // convertTo0to1 expects a value within the range.
    const float v = juce::jlimit(range.start, range.end, static_cast<float>(value));
    param->beginChangeGesture();
    // The host side works in 0..1, so the real value is snapped to a legal step and then
    // converted. In a range from -30 in steps of 0.5, -13.8 is stored as -14.0. The gesture calls
    // around it must stay paired.
    param->setValueNotifyingHost(range.convertTo0to1(range.snapToLegalValue(v)));
    param->endChangeGesture();
    return {};
}

namespace
{

// Reduces a text to its lower-case letters and digits, so that spelling variants compare equal:
// "16-bit Shaped" and "16bitshaped" give the same result. Both sides of a comparison must go
// through it.
std::string squeezed(const juce::String& text)
{
    std::string out;
    for (const auto c : text.toLowerCase())
        if (juce::CharacterFunctions::isLetterOrDigit(c))
            out += juce::String::charToString(c).toStdString();
    return out;
}

// Edit distance, for "did you mean".
size_t distance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    // Against an empty text, j characters cost j edits.
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
    {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j)
        {
            // row[j] still holds the value of the previous pass here. It has to be saved before
            // the overwrite, because the next column needs it as its diagonal.
            const size_t above = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) == std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({ row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1) });
            diagonal = above;
        }
    }
    return row[b.size()];
}

// For three choices A, B and C this gives "A, B, C, or 0..2", naming both forms that applySet
// accepts.
std::string choicesText(const juce::StringArray& choices)
{
    std::string text;
    for (int i = 0; i < choices.size(); ++i)
        text += (i ? ", " : "") + choices[i].toStdString();
    return text + ", or 0.." + std::to_string(choices.size() - 1);
}

// Turns one ID=VALUE text into a number according to the parameter's type, then hands it to
// setParameter. Nothing is written to the processor until the text has been understood and its
// range checked.
Failure applySet(MasterProcessor& p, const std::string& item)
{
    const auto id = setItemId(item);
    if (id.empty())
        return { badParameter, "--set needs ID=VALUE, got: " + item };
    // A non-empty ID means there is an equals sign right behind it, so this position is never past
    // the end. "maxGain=" gives an empty text, which parseNumber refuses.
    const auto text = item.substr(id.size() + 1);
    const auto fail = [&](const std::string& why) { return Failure { badParameter, "--set " + item + ": " + why }; };

    auto* param = p.getParameters().getParameter(juce::String(id));
    if (param == nullptr)
    {
        std::string best;
        // Only a smaller distance replaces the best one, so at most 3 edits count and the first of
        // several equal candidates stays. An ID that differs in case alone has distance 0 and
        // beats a prefix match, which counts as 1.
        size_t bestDistance = 4; // farther is no likely typo
        for (const auto* known : kParamIds)
        {
            // A beginning of an ID is as good as a typo of one.
            const bool prefix = id.size() >= 3 && juce::String(known).startsWithIgnoreCase(juce::String(id));
            if (const auto d = prefix ? 1 : distance(id, known); d < bestDistance)
                bestDistance = d, best = known;
        }
        return fail("unknown parameter ID " + id + (best.empty() ? std::string() : " (did you mean " + best + "?)")
                    + "; kvmaster params lists them");
    }
    double value = 0.0;
    if (auto* choice = dynamic_cast<juce::AudioParameterChoice*>(param))
    {
        // A choice by its name ("16-bit Shaped", "16bitshaped", "Loud") or its index.
        const auto wanted = squeezed(juce::String::fromUTF8(text.c_str()));
        // Names are tried before the index, so a choice whose name is itself a number is found by
        // that name. The index is used only when no name matches, and it must be whole: with four
        // choices, 3 is accepted, while 4 and 2.5 are refused.
        const int found = [&] {
            for (int i = 0; i < choice->choices.size(); ++i)
                if (squeezed(choice->choices[i]) == wanted)
                    return i;
            return -1;
        }();
        if (found >= 0)
            value = found;
        else if (! parseNumber(text, value) || value != std::floor(value) || value < 0.0
                 || value > choice->choices.size() - 1)
            return fail("not one of " + id + "'s choices (" + choicesText(choice->choices) + ")");
    }
    else if (dynamic_cast<juce::AudioParameterBool*>(param) != nullptr)
    {
        const auto word = squeezed(juce::String::fromUTF8(text.c_str()));
        if (word == "on" || word == "true" || word == "yes" || word == "1")
            value = 1.0;
        else if (word == "off" || word == "false" || word == "no" || word == "0")
            value = 0.0;
        else
            return fail(id + " is on or off");
    }
    else
    {
        // Other parameters take a number, but on/true and off/false are also accepted as 1 and 0.
        // These still have to pass the range check below.
        std::string lower;
        for (const char c : text)
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "on" || lower == "true")
            value = 1.0;
        else if (lower == "off" || lower == "false")
            value = 0.0;
        else if (! parseNumber(text, value))
            return fail("not a number");
    }
    // Uses the same limits as setParameter, but is done here first so that the message names the
    // --set item and shows the unit.
    const auto& range = param->getNormalisableRange();
    const double tolerance = 1.0e-4 * std::max(1.0, static_cast<double>(range.end - range.start));
    if (value < range.start - tolerance || value > range.end + tolerance)
    {
        char limits[96];
        std::snprintf(limits, sizeof(limits), "out of range (%g .. %g%s%s)", static_cast<double>(range.start),
                      static_cast<double>(range.end), param->getLabel().isEmpty() ? "" : " ",
                      param->getLabel().toRawUTF8());
        return fail(limits);
    }
    return setParameter(p, id, value);
}

// A preset by program number (1..15), factory name or user preset name (in
// the user's folder), ignoring case; a name that is both is refused.
Failure loadNamedPreset(MasterProcessor& p, const std::string& text)
{
    // The factory and user lookups both run before anything is loaded, so a refused name leaves
    // the processor as it was.
    const auto& presets = factoryPresets();
    int factory = -1;
    double number = 0.0;
    if (parseNumber(text, number))
    {
        // Programs count from 1 for the user and from 0 in the list, so "3" selects index 2. A
        // number that is out of range or not whole selects no factory preset, but can still be the
        // name of a user preset below.
        if (number >= 1.0 && number <= static_cast<double>(presets.size()) && number == std::floor(number))
            factory = static_cast<int>(number) - 1;
    }
    else
        for (size_t i = 0; i < presets.size(); ++i)
            if (juce::String(presets[i].name).equalsIgnoreCase(juce::String::fromUTF8(text.c_str())))
                factory = static_cast<int>(i);

    // A default File stands for "no user preset found" in the tests that follow.
    juce::File user;
    const auto wanted = juce::String::fromUTF8(text.c_str()).trim();
    for (const auto& file : listUserPresets(defaultPresetFolder()))
        if (presetDisplayName(file).equalsIgnoreCase(wanted))
            user = file;

    if (factory >= 0 && user != juce::File())
        return { badPreset, "preset " + text + " is both the factory preset " + std::to_string(factory + 1) + " ("
                                + presets[static_cast<size_t>(factory)].name + ") and the user preset "
                                + user.getFullPathName().toStdString() + ": use --preset-file for the user preset" };
    if (factory >= 0)
    {
        p.setCurrentProgram(factory);
        return {};
    }
    if (user != juce::File())
    {
        if (! p.loadUserPreset(user))
            return { badPreset, "cannot load preset " + user.getFullPathName().toStdString() + ": " + presetFileProblem(user) };
        return {};
    }
    return { badPreset, "unknown preset: " + text + " (kvmaster presets lists the factory and user presets)" };
}

} // namespace

std::string setItemId(const std::string& item)
{
    // Only the first equals sign splits the item, so a value may contain more of them. Both
    // "maxGain" and "=6" give an empty ID.
    const auto eq = item.find('=');
    return eq == std::string::npos || eq == 0 ? std::string() : item.substr(0, eq);
}

// Goes from cheap tests to costly ones and reports the first that fails. An empty result only
// means that none of these tests failed; the contents below the root element are not looked at.
std::string presetFileProblem(const juce::File& file)
{
    // exists is also true for a folder, hence the separate test after it.
    if (! file.exists())
        return "no such file";
    if (file.isDirectory())
        return "it is a folder";
    const auto size = file.getSize();
    if (size <= 0)
        return "the file is empty";
    // The size limit comes before the read, because the whole file is taken into memory to be
    // parsed.
    if (size > static_cast<juce::int64>(kMaxStateTextBytes))
        return "the file is larger than a preset can be (" + std::to_string(kMaxStateTextBytes / (1024 * 1024)) + " MB)";
    juce::FileInputStream in(file);
    if (! in.openedOk())
        return "the file cannot be read (" + in.getStatus().getErrorMessage().toStdString() + ")";
    const auto xml = juce::parseXML(in.readEntireStreamAsString());
    if (xml == nullptr)
        return "not a preset: the file is not XML";
    if (! xml->hasTagName("KVMaster"))
        return "not a KV-Master preset: its root element is <" + xml->getTagName().toStdString() + ">";
    return {};
}

// Everything that sets up the processor before rendering, in a fixed order:
// preset, reference, style, target loudness, chain order, single parameters.
Failure configure(MasterProcessor& p, const Options& o, std::vector<std::string>* notes, FixedParameters* fixed)
{
    if (! o.preset.empty() && ! o.presetFile.empty())
        return { usageError, "use either --preset or --preset-file" };
    if (! o.preset.empty())
        if (auto f = loadNamedPreset(p, o.preset); f.code != noFailure)
            return f;
    if (! o.presetFile.empty())
    {
        const auto file = resolve(o.presetFile);
        if (! p.loadUserPreset(file))
        {
            auto why = presetFileProblem(file);
            // loadUserPreset can refuse a file in which presetFileProblem finds nothing wrong, so
            // a general reason fills the gap.
            if (why.empty())
                why = "not a usable KV-Master preset";
            return { badPreset, "cannot load preset file " + file.getFullPathName().toStdString() + ": " + why };
        }
    }
    if (! o.reference.empty())
    {
        // The notice serves both outcomes: it is the reason when no reference is loaded
        // afterwards, and a note for the user when one is.
        const auto notice = p.loadReference(resolve(o.reference).getFullPathName());
        if (! p.isReferenceLoaded())
            return { badReference, "reference track: " + notice.toStdString() };
        if (notes != nullptr)
            notes->push_back("Reference: " + notice.toStdString());
    }
    // A negative style means that none was asked for, so the one already in the processor stays.
    if (o.style >= 0)
    {
        if (o.style == reference && ! p.isReferenceLoaded())
            return { badReference, "style Reference needs --reference FILE" };
        if (auto f = setParameter(p, "targetStyle", o.style); f.code != noFailure)
            return f;
    }
    // Does nothing when the caller passed no set. It is called only after the parameter has been
    // written.
    const auto markFixed = [fixed](ParamIndex index) {
        if (fixed != nullptr)
            fixed->set(static_cast<size_t>(kvm::index(index)));
    };
    // The parameter holds the target in its 0.5 LU steps; the correction aims
    // at the exact value.
    if (o.hasTargetLufs)
        if (auto f = setParameter(p, "targetLufs", o.targetLufs); f.code != noFailure)
            return f;
    // The profile's target counts only when the user gave none and the profile measures integrated
    // loudness. A null profile skips this and the ceiling below.
    const auto* profile = o.profile.empty() ? nullptr : findProfile(o.profile);
    if (profile != nullptr && profile->target.has_value() && ! o.hasTargetLufs
        && profile->measure == LevelMeasure::integrated)
        if (auto f = setParameter(p, "targetLufs", *profile->target); f.code != noFailure)
            return f;
    if (profile != nullptr && profile->ceiling.has_value())
    {
        if (auto f = setParameter(p, "maxCeiling", *profile->ceiling); f.code != noFailure)
            return f;
        markFixed(ParamIndex::maxCeiling);
    }
    // Comes after the profile's ceiling, so the user's own value replaces it.
    if (o.hasCeiling)
    {
        if (auto f = setParameter(p, "maxCeiling", o.ceiling); f.code != noFailure)
            return f;
        markFixed(ParamIndex::maxCeiling);
    }
    if (! o.order.empty())
    {
        const auto order = parseOrder(o.order);
        // parseOrder falls back to the default for anything invalid.
        if (orderToText(order) != o.order)
            return { badOrder, "invalid --order " + o.order + ": seven distinct digits 0..6" };
        p.setChainOrder(order);
    }
    for (const auto& item : o.sets)
    {
        if (auto f = applySet(p, item); f.code != noFailure)
            return f;
        // The position in kParamIds is cast to ParamIndex, so the list and the enum must keep the
        // same order.
        for (size_t k = 0; k < kParamIds.size(); ++k)
            if (setItemId(item) == kParamIds[k])
                markFixed(static_cast<ParamIndex>(k));
    }
    return {};
}

// The ID must be that of an existing parameter, since the result of the lookup is used without a
// test.
float realValue(MasterProcessor& p, const char* id)
{
    auto* param = p.getParameters().getParameter(id);
    return param->convertFrom0to1(param->getValue());
}

// The engine's record as the processor fills it for every block.
EngineSettings engineSettingsOf(MasterProcessor& p)
{
    EngineSettings s;
    // fillSettings covers what comes from the raw parameter values; the chain order and the target
    // curve are asked of the processor itself.
    fillSettings(p.getRawValues(), s);
    s.out.order = p.getChainOrder();
    s.stab.targetCurve = p.currentTargetCurve();
    return s;
}

namespace
{

// The bus layout and the rate are set before prepareToPlay, which may rely on them. kEngineBlock
// is announced as the block size, and renderPlain passes blocks of that length even at the end of
// the file.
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
                    StreamMeasure& after, const WorkDone& done, bool oneChannel, const std::atomic<bool>* cancel)
{
    prepareFor(p, in);
    // Read after prepareFor, because a processor may change its latency while preparing.
    const int latency = std::max(0, p.getLatencySamples());
    const int ch = in.channels;
    juce::AudioBuffer<float> buffer(ch, kEngineBlock);
    juce::MidiBuffer midi;
    if (before != nullptr)
        before->prepare(in.rate, false, oneChannel && in.channels == 1);
    after.prepare(in.rate, false, oneChannel && in.channels == 1);

    int64_t fed = 0, skipped = 0, written = 0;
    // The loop counts output, not input. With 10000 frames and a latency of 1000, the blocks yield
    // 3096, 4096 and 2808 frames. The third reads the last 1808 frames of the file, and the
    // silence after them pushes out the delayed end.
    while (written < in.length)
    {
        if (stopRequested(cancel))
            return cancelledFailure();
        // The buffer still holds the last block's output, so it must be cleared for the unread
        // part to be silence.
        buffer.clear();
        const int fromFile = static_cast<int>(std::clamp<int64_t>(in.length - fed, 0, kEngineBlock));
        if (fromFile > 0)
        {
            if (! readInput(in, buffer, fromFile, fed))
                return readFailure(in);
            // IN must be measured before processBlock, which overwrites the buffer in place. For
            // mono, channel ch - 1 is channel 0, so both pointers are the same.
            if (before != nullptr)
                before->process(buffer.getReadPointer(0), buffer.getReadPointer(ch - 1), fromFile);
        }
        // Counts silence as well, so it runs past the file's length; the clamp above then gives 0
        // frames to read.
        fed += kEngineBlock;
        p.processBlock(buffer, midi);

        int offset = 0;
        if (skipped < latency)
        {
            // A latency longer than a block is dropped over several: 5000 takes all 4096 frames of
            // the first block and 904 of the second.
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
