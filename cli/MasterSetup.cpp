/*
 * Turns command-line words into options, applies them to a processor, and settles how the output
 * file is to be encoded. Every check reports through a Failure, with an exit code and a text for
 * the user, and stops at the first problem. configure has to run before engineSettingsOf or
 * renderPlain, as both take the processor as it stands. planOutput fills the OutputPlan that the
 * rate, dither, codec and file-opening functions read, so they rely on the combinations it has let
 * through.
 */
#include "MasterSetup.h"

#include "core/ChainOrder.h"
#include "core/FactoryPresets.h"
#include "core/UserPresets.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <initializer_list>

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
        // A lone "-" and an empty argument count as positional, like any word without a leading
        // dash.
        if (a.size() < 2 || a[0] != '-')
        {
            o.positional.push_back(a);
            continue;
        }
        if (! isAllowed(a))
            return { exitUsage, "unknown option: " + a };
        // The switches are handled before the check for a value, so one of them may be the last
        // word of the command.
        if (a == "--to-target") { o.toTarget = true; continue; }
        if (a == "--assist") { o.assist = true; continue; }
        if (a == "--no-correction") { o.noCorrection = true; continue; }
        if (a == "--json") { o.json = true; continue; }
        if (a == "--quiet") { o.quiet = true; continue; }
        if (a == "--loudness-tags") { o.loudnessTags = true; continue; }
        if (i + 1 >= args.size())
            return { exitUsage, a + " needs a value" };
        // Takes the next word whatever it looks like, so "--target-lufs -14" reads -14 as the
        // value and not as an option. A repeated option overwrites its earlier value, except
        // --set, which collects them.
        const auto& v = args[++i];
        if (a == "--preset") o.preset = v;
        else if (a == "--preset-file") o.presetFile = v;
        else if (a == "--set") o.sets.push_back(v);
        else if (a == "--order") o.order = v;
        else if (a == "--reference") o.reference = v;
        else if (a == "--format") o.format = v;
        else if (a == "--bits") o.bits = v;
        else if (a == "--rate") o.rate = v;
        else if (a == "--bitrate") o.bitrate = v;
        else if (a == "--quality") o.quality = v;
        else if (a == "--dither") o.dither = v;
        else if (a == "--save-preset") o.savePreset = v;
        else if (a == "--out-dir") o.outDir = v;
        else if (a == "--album") o.albumDir = v;
        else if (a == "--jobs")
        {
            double jobs = 0.0;
            // Read as a floating-point number and then tested for wholeness, so "2.5" is refused
            // instead of being cut to 2.
            if (! parseNumber(v, jobs) || jobs < 1.0 || jobs > 256.0 || jobs != std::floor(jobs))
                return { exitUsage, "--jobs needs a whole number from 1 to 256, got: " + v };
            o.jobs = static_cast<int>(jobs);
        }
        else if (a == "--target-lufs")
        {
            if (! parseNumber(v, o.targetLufs))
                return { exitUsage, "--target-lufs needs a number, got: " + v };
            // A separate flag, because no loudness figure is set aside to mean "not given".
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
    // Relative paths start at the working directory, while an absolute path is taken as it is. The
    // text is read as UTF-8, so names outside ASCII survive.
    return juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(path.c_str()));
}

// Writes a real-unit value after checking it against the parameter's range.
Failure setParameter(MasterProcessor& p, const std::string& id, double value)
{
    auto* param = p.getParameters().getParameter(juce::String(id));
    if (param == nullptr)
        return { exitBadParameter, "unknown parameter ID: " + id };
    const auto& range = param->getNormalisableRange();
    // Allows for rounding in values at the very edge: a range of 0 to 24 accepts 24.002, as the
    // tolerance is 0.0024. Ranges narrower than 1 use 0.0001.
    const double tolerance = 1.0e-4 * std::max(1.0, static_cast<double>(range.end - range.start));
    if (value < range.start - tolerance || value > range.end + tolerance)
    {
        char text[160];
        std::snprintf(text, sizeof(text), "value %g out of range for %s (%g .. %g)", value, id.c_str(),
                      static_cast<double>(range.start), static_cast<double>(range.end));
        return { exitBadParameter, text };
    }
    // Brings a value that passed within the tolerance back into the range before it is converted.
    const float v = juce::jlimit(range.start, range.end, static_cast<float>(value));
    param->beginChangeGesture();
    // The host interface takes 0 to 1, so the real value is first snapped to the parameter's steps
    // and then normalised. What the parameter holds afterwards can differ slightly from what was
    // asked for.
    param->setValueNotifyingHost(range.convertTo0to1(range.snapToLegalValue(v)));
    param->endChangeGesture();
    return {};
}

namespace
{

Failure applySet(MasterProcessor& p, const std::string& item)
{
    // Splits at the first '=', and an item without an ID in front of it is refused.
    const auto eq = item.find('=');
    if (eq == std::string::npos || eq == 0)
        return { exitBadParameter, "--set needs ID=VALUE, got: " + item };
    const auto id = item.substr(0, eq);
    auto text = item.substr(eq + 1);
    std::string lower;
    // tolower needs the cast: a negative char, as in UTF-8 text, would be undefined behaviour.
    for (const char c : text)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    double value = 0.0;
    if (lower == "on" || lower == "true")
        value = 1.0;
    else if (lower == "off" || lower == "false")
        value = 0.0;
    else if (! parseNumber(text, value))
    {
        // A wrong ID is named before a wrong number, since correcting the value would not help
        // with an unknown parameter.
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
    // Text that reads as a number is never tried as a name. "3" gives index 2, while "0" and "3.5"
    // give -1.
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
    // Checked before anything is changed. Later failures leave the steps already taken in place,
    // so a processor that failed here is not fit for rendering.
    if (! o.preset.empty() && ! o.presetFile.empty())
        return { exitUsage, "use either --preset or --preset-file" };
    if (! o.preset.empty())
    {
        const int index = findFactoryPreset(o.preset);
        if (index < 0)
            return { exitBadPreset, "unknown factory preset: " + o.preset + " (see kvmaster presets)" };
        // The preset comes first because it replaces settings that the options below are meant to
        // adjust.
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
        // The returned text serves as error or as note; whether the load worked is asked of the
        // processor.
        const auto notice = p.loadReference(resolve(o.reference).getFullPathName());
        if (! p.isReferenceLoaded())
            return { exitBadReference, "reference track: " + notice.toStdString() };
        if (notes != nullptr)
            notes->push_back("Reference: " + notice.toStdString());
    }
    if (o.style >= 0)
    {
        // Depends on the reference step above having run already.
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
        // Compares the parsed order, written out again, with the input. "0012345" repeats a digit,
        // so it comes back as the default order and no longer matches.
        const auto order = parseOrder(o.order);
        // parseOrder falls back to the default for anything invalid.
        if (orderToText(order) != o.order)
            return { exitBadOrder, "invalid --order " + o.order + ": seven distinct digits 0..6" };
        p.setChainOrder(order);
    }
    // Applied last and in the order given, so --set wins over presets and the other options, and a
    // later item over an earlier one for the same ID.
    for (const auto& item : o.sets)
        if (auto f = applySet(p, item); f.code != exitOk)
            return f;
    return {};
}

// The ID has to exist, as the pointer is used without a check.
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
    // The chain order and the target curve are not part of the raw parameter values and are added
    // separately. Comparing or rendering with a record that lacks them would describe another
    // sound.
    s.out.order = p.getChainOrder();
    s.stab.targetCurve = p.currentTargetCurve();
    return s;
}

namespace
{

void prepareFor(MasterProcessor& p, const InputFile& in)
{
    // Input and output get the same layout, mono for one channel and stereo otherwise. It is set
    // before prepareToPlay, so that the processor prepares for the channels it will receive.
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
                    StreamMeasure& after, const WorkDone& done)
{
    prepareFor(p, in);
    // Read after preparing, because a processor may report its latency for the rate and settings
    // it was prepared with.
    const int latency = std::max(0, p.getLatencySamples());
    const int ch = in.channels;
    juce::AudioBuffer<float> buffer(ch, kEngineBlock);
    juce::MidiBuffer midi;
    if (before != nullptr)
        before->prepare(in.rate);
    after.prepare(in.rate);

    // `fed` counts samples sent in, including silence past the end; `skipped` counts latency
    // already dropped; `written` counts output kept. The loop follows `written`, so it goes on
    // until the delayed tail has come out.
    int64_t fed = 0, skipped = 0, written = 0;
    while (written < in.length)
    {
        // Whatever the input does not fill must be silence: the rest of the last block and every
        // flushing block after it.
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
            // Latency may span several blocks. With blocks of 512 samples and a latency of 700,
            // the first block is dropped whole, and the second drops 188 and keeps 324.
            offset = static_cast<int>(std::min<int64_t>(kEngineBlock, latency - skipped));
            skipped += offset;
        }
        // Zero while a whole block is latency, and cut at the end so that the output has exactly
        // the input's length.
        const int count = static_cast<int>(std::min<int64_t>(kEngineBlock - offset, in.length - written));
        if (count > 0)
        {
            // For mono both pointers lead to the same channel, which suits a meter that takes two.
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


namespace
{

// Both limits are included. `value` may be changed even when the answer is false, so callers use
// it only after true.
bool wholeNumber(const std::string& text, double low, double high, double& value)
{
    return parseNumber(text, value) && value >= low && value <= high && value == std::floor(value);
}

std::string lowerCase(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

Failure planOutput(const Options& o, const juce::File* out, OutputPlan& plan)
{
    // Starts from the defaults, so nothing from an earlier plan remains.
    plan = OutputPlan {};
    // Tells an explicit --format from the plan's default, which must not clash with a file name.
    bool named = false;
    if (! o.format.empty())
    {
        const auto name = lowerCase(o.format);
        // "m4a" names the container people see as the extension; it is accepted as another word
        // for aac.
        if (! io::formatFromName(name == "m4a" ? std::string("aac") : name, plan.format))
            return { exitFormat, "unsupported --format " + o.format + " (wav, flac, aiff, mp3, opus or aac)" };
        named = true;
    }
    if (out != nullptr)
    {
        const auto ext = out->getFileExtension().toLowerCase().toStdString();
        io::FileFormat byName {};
        // A known extension decides the format but must agree with --format. An unknown one, as in
        // "song.tmp", passes only if --format was given.
        if (io::formatFromExtension(ext, byName))
        {
            if (named && byName != plan.format)
                return { exitFormat, "--format " + o.format + " contradicts the extension of "
                                         + out->getFileName().toStdString() };
            plan.format = byName;
        }
        else if (! named)
            return { exitFormat, "unsupported output extension '" + ext
                                     + "' (use .wav, .flac, .aiff, .mp3, .opus, .m4a or --format)" };
    }
    plan.formatName = io::formatName(plan.format);
    plan.extension = plan.format == io::FileFormat::aac ? ".m4a" : "." + plan.formatName;

    if (plan.lossy())
    {
        // Lossy formats have no word length; the 0 also makes openOutput choose its own value.
        plan.bits = 0;
        if (! o.bits.empty())
            return { exitFormat, "--bits does not apply to " + plan.formatName + " (a lossy format)" };
        if (! o.dither.empty())
            return { exitFormat, "--dither does not apply to " + plan.formatName + " (a lossy format)" };
        double v = 0.0;
        if (! o.bitrate.empty())
        {
            if (! wholeNumber(o.bitrate, 32.0, 512.0, v))
                return { exitUsage, "--bitrate needs kbit/s from 32 to 512, got: " + o.bitrate };
            plan.bitrateKbps = static_cast<int>(v);
        }
        if (! o.quality.empty())
        {
            // Variable bitrate by quality is offered for mp3 alone and excludes a fixed bitrate,
            // as the two would contradict each other.
            if (plan.format != io::FileFormat::mp3)
                return { exitFormat, "--quality applies to mp3 only" };
            if (! o.bitrate.empty())
                return { exitUsage, "use either --bitrate or --quality" };
            if (! wholeNumber(o.quality, 0.0, 9.0, v))
                return { exitUsage, "--quality needs a whole number from 0 (best) to 9, got: " + o.quality };
            plan.vbrQuality = static_cast<int>(v);
        }
    }
    else
    {
        if (! o.bitrate.empty() || ! o.quality.empty())
            return { exitFormat, std::string(o.bitrate.empty() ? "--quality" : "--bitrate") + " applies to mp3, opus and aac only" };
        const auto bits = o.bits.empty() ? std::string("24") : o.bits;
        // Zero marks anything but the three accepted spellings. Plain "32" is refused too: the
        // float format has to be written "32f".
        plan.bits = bits == "16" ? 16 : bits == "24" ? 24 : bits == "32f" ? 32 : 0;
        if (plan.bits == 0)
            return { exitFormat, "unsupported --bits " + bits + " (16, 24 or 32f)" };
        if (plan.format == io::FileFormat::flac && plan.bits == 32)
            return { exitFormat, "flac cannot be written with " + bits + " bits (16 or 24)" };
        const auto dither = lowerCase(o.dither);
        if (! dither.empty() && dither != "off" && dither != "tpdf" && dither != "shaped")
            return { exitUsage, "unknown --dither " + o.dither + " (off, tpdf or shaped)" };
        // Dither has to fit the word length: shaped exists for 16 bits, and 32-bit float has no
        // TPDF variant. An empty choice stays empty, and ditherCodeFor decides then.
        if (dither == "shaped" && plan.bits != 16)
            return { exitUsage, "--dither shaped is for 16-bit files only" };
        if (dither == "tpdf" && plan.bits == 32)
            return { exitUsage, "--dither tpdf needs --bits 16 or 24" };
        plan.dither = dither;
    }

    if (! o.rate.empty())
    {
        double v = 0.0;
        if (! wholeNumber(o.rate, 8000.0, 384000.0, v))
            return { exitUsage, "--rate needs a sample rate in Hz from 8000 to 384000, got: " + o.rate };
        plan.rate = v;
        // Only a requested rate can be checked here. Without --rate the result depends on the
        // input, which this function does not know.
        if (auto f = checkOutputRate(plan, v); f.code != exitOk)
            return f;
    }
    plan.loudnessTags = o.loudnessTags;
    return {};
}

// An explicit rate wins. Opus otherwise gets 48000 Hz whatever the input has, so a 44100 Hz input
// is resampled for it, while the other formats keep the input's rate.
double outputRate(const OutputPlan& plan, double inputRate)
{
    if (plan.rate > 0.0)
        return plan.rate;
    if (plan.format == io::FileFormat::opus)
        return 48000.0;
    return inputRate;
}

Failure checkOutputRate(const OutputPlan& plan, double rate)
{
    // Compares exactly, so a rate of 44100.5 belongs to no list although the message would show it
    // rounded.
    const auto among = [rate](std::initializer_list<int> rates) {
        return std::any_of(rates.begin(), rates.end(), [rate](int r) { return static_cast<double>(r) == rate; });
    };
    const auto hz = std::to_string(static_cast<long>(std::lround(rate)));
    switch (plan.format)
    {
        case io::FileFormat::opus:
            if (! among({ 8000, 12000, 16000, 24000, 48000 }))
                return { exitFormat, "opus cannot be written at " + hz + " Hz (8000, 12000, 16000, 24000 or 48000)" };
            break;
        case io::FileFormat::mp3:
            if (! among({ 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000 }))
                return { exitFormat, "mp3 cannot be written at " + hz + " Hz (at most 48000: use --rate 44100 or 48000)" };
            break;
        case io::FileFormat::aac:
            if (! among({ 7350, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000 }))
                return { exitFormat, "aac cannot be written at " + hz + " Hz (use --rate 44100 or 48000)" };
            break;
        case io::FileFormat::flac:
            // Unlike the codecs above, flac has an upper limit and no list of rates.
            if (rate > 655350.0)
                return { exitFormat, "flac cannot be written at " + hz + " Hz" };
            break;
        case io::FileFormat::wav:
        case io::FileFormat::aiff:
            break;
    }
    return {};
}

// Returns the dither code that ditherText puts into words: 1 and 2 for TPDF at 24 and 16 bits, 3
// for shaped, 0 for none. `setCode` is the processor's own setting and counts only when the plan
// names no dither. A 16-bit file without either gets 2, a 32-bit float file 0.
int ditherCodeFor(const OutputPlan& plan, int setCode)
{
    if (plan.lossy() || plan.dither == "off")
        return 0;
    if (plan.dither == "shaped")
        return 3;
    const int tpdf = plan.bits == 16 ? 2 : plan.bits == 24 ? 1 : 0;
    if (plan.dither == "tpdf")
        return tpdf;
    // By default the word length is only ever reduced with dither: the
    // processor's own choice when it has one, else TPDF at the file's length.
    return setCode != 0 ? setCode : tpdf;
}

std::string ditherText(const OutputPlan& plan, int code)
{
    switch (code)
    {
        case 1: return "TPDF 24-bit";
        case 2: return "TPDF 16-bit";
        case 3: return "shaped 16-bit";
        default: break;
    }
    // Code 0 has several causes, and the first that applies is named, so a lossy file is not
    // described by its word length.
    if (plan.lossy())
        return "none (lossy)";
    if (plan.dither == "off")
        return "off (--dither off)";
    if (plan.bits == 32)
        return "none (32-bit float)";
    return "none";
}

// Zero means that no bitrate applies: lossless files, and mp3 by quality. Without --bitrate, mp3
// gets 320 kbit/s, opus 160 and aac 256.
int bitrateOf(const OutputPlan& plan)
{
    if (! plan.lossy() || plan.vbrQuality >= 0)
        return 0;
    if (plan.bitrateKbps > 0)
        return plan.bitrateKbps;
    return plan.format == io::FileFormat::mp3 ? 320 : plan.format == io::FileFormat::opus ? 160 : 256;
}

std::string codecText(const OutputPlan& plan)
{
    switch (plan.format)
    {
        case io::FileFormat::wav:
        case io::FileFormat::aiff:
            return plan.bits == 32 ? "PCM 32-bit float" : "PCM " + std::to_string(plan.bits) + "-bit";
        case io::FileFormat::flac: return "FLAC " + std::to_string(plan.bits) + "-bit";
        case io::FileFormat::mp3:
            if (plan.vbrQuality >= 0)
                return "MP3 VBR -V" + std::to_string(plan.vbrQuality);
            return "MP3 " + std::to_string(bitrateOf(plan)) + " kbit/s CBR";
        case io::FileFormat::opus: return "Opus " + std::to_string(bitrateOf(plan)) + " kbit/s";
        case io::FileFormat::aac: return "AAC " + std::to_string(bitrateOf(plan)) + " kbit/s";
    }
    return {};
}

bool sameFile(const juce::File& a, const juce::File& b)
{
    // Equal paths settle it even if the file does not exist yet. Otherwise the file system is
    // asked, which also recognises one file reached through a link.
    if (a == b)
        return true;
    // Given an error object, equivalent() reports a missing file through it and returns false
    // instead of throwing.
    std::error_code error;
    return std::filesystem::equivalent(a.getFullPathName().toStdString(), b.getFullPathName().toStdString(), error);
}

Failure checkWritable(const juce::File& out)
{
    // Tests without creating anything. The folder must exist already, and a file in the way must
    // be writable itself.
    if (out.isDirectory() || ! out.getParentDirectory().isDirectory() || ! out.getParentDirectory().hasWriteAccess()
        || (out.existsAsFile() && ! out.hasWriteAccess()))
        return { exitOutputUnwritable, "cannot write " + out.getFullPathName().toStdString() };
    return {};
}


Failure openOutput(const juce::File& out, const OutputPlan& plan, double rate, int channels, const io::Metadata& metadata,
                   PendingOutput& pending)
{
    // Lets go of a writer left from an earlier use before a new one is created.
    pending.writer.reset();
    io::EncodeSettings settings;
    settings.format = plan.format;
    settings.sampleRate = rate;
    settings.channels = channels;
    // The plan holds 0 bits for lossy formats, so the encoder is given 24 instead.
    settings.bits = plan.lossy() ? 24 : plan.bits;
    settings.bitrateKbps = plan.bitrateKbps;
    settings.vbrQuality = plan.vbrQuality;
    io::WriteError error;
    pending.writer = io::AudioFileWriter::create(out.getFullPathName().toStdString(), settings, metadata, error);
    // A full disk gets the same wording as during writing; other causes name the file and fall
    // back to "unknown error" when the writer gives no message.
    if (pending.writer == nullptr)
        return error.diskFull ? writeFailure(error, out)
                              : Failure { exitOutputUnwritable, "cannot write " + out.getFullPathName().toStdString() + ": "
                                                                    + (error.message.empty() ? "unknown error" : error.message) };
    return {};
}

Failure writeFailure(const io::WriteError& error, const juce::File& out)
{
    const auto what = error.message.empty() ? std::string("write error") : error.message;
    // Callers that do not know the path pass an empty File, and the text then leaves it out:
    // "cannot write: write error".
    const auto where = out == juce::File() ? std::string() : " " + out.getFullPathName().toStdString();
    if (error.diskFull)
        return { exitOutputUnwritable, "disk full while writing" + where + " (" + what + ")" };
    return { exitOutputUnwritable, "cannot write" + where + ": " + what };
}

} // namespace kvm::cli
