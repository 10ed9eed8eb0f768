/*
 * Turns the options, the profile and OUT's name into an OutputPlan, then answers questions about
 * that plan and opens writers from it. planOutput runs first and refuses contradictions; the rate,
 * dither, bitrate and text functions read the plan without changing it. The path checks only look
 * at the disk, whereas makeFolder creates folders and records them for removal, and openOutput
 * creates the writer. Failures come back as values, and the code noFailure means that the caller
 * may go on.
 */
#include "render/Output.h"

#include "render/Profiles.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <initializer_list>

namespace kvm::render
{

namespace
{

// The floor test refuses fractions: for a range of 32 to 512, 320 passes while 192.5 and 600 do
// not. Use value only after a true result.
bool wholeNumber(const std::string& text, double low, double high, double& value)
{
    return parseNumber(text, value) && value >= low && value <= high && value == std::floor(value);
}

std::string lowerCase(std::string text)
{
    // tolower is undefined for negative values other than EOF, which bytes above 127 can be where
    // char is signed, hence the cast to unsigned char first.
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

Failure planOutput(const Options& o, const juce::File* out, OutputPlan& plan)
{
    // Starts from a fresh plan, so nothing from an earlier call survives in fields that this one
    // leaves alone.
    plan = OutputPlan {};
    const auto* profile = o.profile.empty() ? nullptr : findProfile(o.profile);
    const std::string fromProfile = profile != nullptr ? "profile " + std::string(profile->name) : std::string();
    plan.formatSource = "default";
    bool named = false;
    if (! o.format.empty())
    {
        const auto name = lowerCase(o.format);
        // m4a is accepted as another name for aac, matching the extension that the plan gives such
        // files below.
        if (! io::formatFromName(name == "m4a" ? std::string("aac") : name, plan.format))
            return { outputFormat, "unsupported --format " + o.format + " (wav, flac, aiff, mp3, opus or aac)" };
        named = true;
        plan.formatSource = "--format";
    }
    if (out != nullptr)
    {
        const auto ext = out->getFileExtension().toLowerCase().toStdString();
        io::FileFormat byName {};
        // A known extension must agree with --format when both are given. An unknown one passes
        // only with --format, so out.bin with --format flac is written as FLAC under that name.
        if (io::formatFromExtension(ext, byName))
        {
            if (named && byName != plan.format)
                return { outputFormat, "--format " + o.format + " contradicts the extension of "
                                         + out->getFileName().toStdString() };
            plan.format = byName;
            plan.formatSource = "OUT's extension";
        }
        else if (! named)
            return { outputFormat, "unsupported output extension '" + ext
                                     + "' (use .wav, .flac, .aiff, .mp3, .opus, .m4a or --format)" };
    }
    else if (! named && profile != nullptr && profile->format.has_value())
    {
        // A folder of files: the profile's format names the extension.
        plan.format = *profile->format;
        plan.formatSource = fromProfile;
    }
    plan.formatName = io::formatName(plan.format);
    plan.extension = plan.format == io::FileFormat::aac ? ".m4a" : "." + plan.formatName;

    if (plan.lossy())
    {
        // Lossy formats have no word length in the plan, and openOutput puts in one of its own for
        // the encoder.
        plan.bits = 0;
        if (! o.bits.empty())
            return { outputFormat, "--bits does not apply to " + plan.formatName + " (a lossy format)" };
        if (! o.dither.empty())
            return { outputFormat, "--dither does not apply to " + plan.formatName + " (a lossy format)" };
        double v = 0.0;
        plan.bitrateSource = "default";
        if (! o.bitrate.empty())
        {
            if (! wholeNumber(o.bitrate, 32.0, 512.0, v))
                return { usageError, "--bitrate needs kbit/s from 32 to 512, got: " + o.bitrate };
            plan.bitrateKbps = static_cast<int>(v);
            plan.bitrateSource = "--bitrate";
        }
        else if (o.quality.empty() && profile != nullptr && profile->bitrate.has_value())
        {
            // Reached only with neither --bitrate nor --quality given, so a profile's bitrate
            // cannot get in the way of an explicit choice.
            plan.bitrateKbps = *profile->bitrate;
            plan.bitrateSource = fromProfile;
        }
        if (! o.quality.empty())
        {
            if (plan.format != io::FileFormat::mp3)
                return { outputFormat, "--quality applies to mp3 only" };
            if (! o.bitrate.empty())
                return { usageError, "use either --bitrate or --quality" };
            if (! wholeNumber(o.quality, 0.0, 9.0, v))
                return { usageError, "--quality needs a whole number from 0 (best) to 9, got: " + o.quality };
            // 0 is a valid setting, the best one, so the code that asks whether VBR is in use
            // tests for >= 0 and not for nonzero.
            plan.vbrQuality = static_cast<int>(v);
            plan.bitrateSource = "--quality";
        }
    }
    else
    {
        if (! o.bitrate.empty() || ! o.quality.empty())
            return { outputFormat, std::string(o.bitrate.empty() ? "--quality" : "--bitrate") + " applies to mp3, opus and aac only" };
        auto bits = o.bits.empty() ? std::string("24") : o.bits;
        plan.bitsSource = o.bits.empty() ? "default" : "--bits";
        if (o.bits.empty() && profile != nullptr && profile->bits.has_value())
        {
            bits = std::to_string(*profile->bits);
            plan.bitsSource = fromProfile;
        }
        // Only these exact spellings count: --bits 32 without the f gives 0 and is refused, just
        // like --bits 20.
        plan.bits = bits == "16" ? 16 : bits == "24" ? 24 : bits == "32f" ? 32 : 0;
        if (plan.bits == 0)
            return { outputFormat, "unsupported --bits " + bits + " (16, 24 or 32f)" };
        if (plan.format == io::FileFormat::flac && plan.bits == 32)
            return { outputFormat, "flac cannot be written with " + bits + " bits (16 or 24)" };
        const auto dither = lowerCase(o.dither);
        if (! dither.empty() && dither != "off" && dither != "tpdf" && dither != "shaped")
            return { usageError, "unknown --dither " + o.dither + " (off, tpdf or shaped)" };
        // The shaped dither has a single code, for 16 bits, so no other word length can use it.
        if (dither == "shaped" && plan.bits != 16)
            return { usageError, "--dither shaped is for 16-bit files only" };
        if (dither == "tpdf" && plan.bits == 32)
            return { usageError, "--dither tpdf needs --bits 16 or 24" };
        // Stays empty when --dither was not given, which ditherCodeFor tells apart from an
        // explicit off.
        plan.dither = dither;
    }

    plan.rateSource = plan.format == io::FileFormat::opus ? "Opus" : "input";
    if (! o.rate.empty())
    {
        double v = 0.0;
        if (! wholeNumber(o.rate, 8000.0, 384000.0, v))
            return { usageError, "--rate needs a sample rate in Hz from 8000 to 384000, got: " + o.rate };
        plan.rate = v;
        plan.rateSource = "--rate";
        // Needs plan.format, which is settled above. A rate asked for by option is an error when
        // the format cannot take it, such as 96000 for mp3, whereas a profile's rate is passed
        // over in the branch below.
        if (auto f = checkOutputRate(plan, v); f.code != noFailure)
            return f;
    }
    else if (profile != nullptr && profile->rate.has_value()
             && checkOutputRate(plan, *profile->rate).code == noFailure)
    {
        // Only where the format takes it: an Opus file stays at 48 kHz.
        plan.rate = *profile->rate;
        plan.rateSource = fromProfile;
    }
    plan.loudnessTags = o.loudnessTags;
    return {};
}

double outputRate(const OutputPlan& plan, double inputRate)
{
    // A rate in the plan wins over the rest. Without one, a 44100 Hz input gives a 44100 Hz WAV
    // but a 48000 Hz Opus file.
    if (plan.rate > 0.0)
        return plan.rate;
    if (plan.format == io::FileFormat::opus)
        return 48000.0;
    return inputRate;
}

Failure checkOutputRate(const OutputPlan& plan, double rate)
{
    // The match is exact, so a fractional rate such as 44100.5 is refused by the formats that use
    // a list. The rounded hz below serves only the messages.
    const auto among = [rate](std::initializer_list<int> rates) {
        return std::any_of(rates.begin(), rates.end(), [rate](int r) { return static_cast<double>(r) == rate; });
    };
    const auto hz = std::to_string(static_cast<long>(std::lround(rate)));
    switch (plan.format)
    {
        case io::FileFormat::opus:
            if (! among({ 8000, 12000, 16000, 24000, 48000 }))
                return { outputFormat, "opus cannot be written at " + hz + " Hz (8000, 12000, 16000, 24000 or 48000)" };
            break;
        case io::FileFormat::mp3:
            if (! among({ 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000 }))
                return { outputFormat, "mp3 cannot be written at " + hz + " Hz (at most 48000: use --rate 44100 or 48000)" };
            break;
        case io::FileFormat::aac:
            if (! among({ 7350, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000 }))
                return { outputFormat, "aac cannot be written at " + hz + " Hz (use --rate 44100 or 48000)" };
            break;
        case io::FileFormat::flac:
            // --rate stops at 384000, so this limit matters for rates that come from an input or a
            // profile.
            if (rate > 655350.0)
                return { outputFormat, "flac cannot be written at " + hz + " Hz" };
            break;
        case io::FileFormat::wav:
        case io::FileFormat::aiff:
            break;
    }
    return {};
}

int ditherCodeFor(const OutputPlan& plan, int setCode)
{
    // Code 0 means no dither, 1 TPDF at 24 bits, 2 TPDF at 16 bits and 3 shaped at 16 bits;
    // ditherText uses the same numbers and must change with them.
    if (plan.lossy() || plan.dither == "off")
        return 0;
    if (plan.dither == "shaped")
        return 3;
    // 32-bit float gets 0, as its word length is not reduced. For a 16-bit file with no --dither,
    // a processor code of 0 becomes 2, while a code of 3 stays 3.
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
    // Only a code without dither gets here, and the plan then tells why there is none. Lossy is
    // tested first because its plan has no word length.
    if (plan.lossy())
        return "none (lossy)";
    if (plan.dither == "off")
        return "off (--dither off)";
    if (plan.bits == 32)
        return "none (32-bit float)";
    return "none";
}

int bitrateOf(const OutputPlan& plan)
{
    // 0 means that no fixed bitrate applies, either because the format is not lossy or because VBR
    // is in use.
    if (! plan.lossy() || plan.vbrQuality >= 0)
        return 0;
    if (plan.bitrateKbps > 0)
        return plan.bitrateKbps;
    // The defaults when neither an option nor a profile set a rate: 320 for mp3, 160 for Opus and
    // 256 for AAC.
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
    if (a == b)
        return true;
    std::error_code error;
    // Finds one file behind two different paths, for instance through a link. With the error
    // argument it returns false instead of throwing when OUT does not exist yet.
    return std::filesystem::equivalent(a.getFullPathName().toStdString(), b.getFullPathName().toStdString(), error);
}

Failure checkFolder(const juce::File& folder)
{
    // The folder, or the nearest of its parents that exists, for a folder
    // that will be made.
    auto existing = folder;
    // The root is its own parent, and the second test stops there. For /a/b/c with only /a
    // present, the loop ends at /a, whose write access then decides.
    while (! existing.exists() && existing.getParentDirectory() != existing)
        existing = existing.getParentDirectory();
    if (! existing.isDirectory())
        return { outputUnwritable, "cannot make the folder " + folder.getFullPathName().toStdString() + ": "
                                       + existing.getFullPathName().toStdString() + " is a file" };
    if (! existing.hasWriteAccess())
        return { outputUnwritable, existing == folder
                                       ? "cannot write in " + folder.getFullPathName().toStdString()
                                       : "cannot make the folder " + folder.getFullPathName().toStdString() + " in "
                                             + existing.getFullPathName().toStdString() + " (no write access)" };
    return {};
}

Failure checkWritable(const juce::File& out)
{
    if (out.isDirectory())
        return { outputUnwritable, "cannot write " + out.getFullPathName().toStdString() + ": it is a folder" };
    // An existing file that can be written passes here; whether it may be replaced is left to
    // checkReplace, which prepareRun calls later.
    if (auto f = checkFolder(out.getParentDirectory()); f.code != noFailure)
        return f;
    if (out.existsAsFile() && ! out.hasWriteAccess())
        return { outputUnwritable, "cannot write " + out.getFullPathName().toStdString() };
    return {};
}

Failure checkReplace(const juce::File& out, bool replace)
{
    if (out.existsAsFile() && ! replace)
        return { outputExists, out.getFullPathName().toStdString() + " exists; --force replaces it" };
    return {};
}

Failure makeFolder(const juce::File& folder, std::vector<juce::File>& made)
{
    if (folder.isDirectory())
        return {};
    // The outermost missing folder, so that all of it can go again.
    auto outermost = folder;
    // Has to run before createDirectory, after which no parent is missing any more. For /out/x/y
    // with only /out present, this stops at /out/x.
    while (! outermost.getParentDirectory().exists())
        outermost = outermost.getParentDirectory();
    const auto result = folder.createDirectory();
    if (result.failed())
        return { outputUnwritable, "cannot make the folder " + folder.getFullPathName().toStdString() + ": "
                                       + result.getErrorMessage().toStdString() };
    // Recorded only once the folder exists. Later files for the same folder return at the top, so
    // it is not listed again.
    made.push_back(outermost);
    return {};
}


Failure openOutput(const juce::File& out, const OutputPlan& plan, double rate, int channels, const io::Metadata& metadata,
                   PendingOutput& pending)
{
    // An earlier writer is dropped before the new one is created, so pending is empty if creation
    // fails.
    pending.writer.reset();
    io::EncodeSettings settings;
    settings.format = plan.format;
    settings.sampleRate = rate;
    settings.channels = channels;
    // A lossy plan carries 0 bits, so the settings get 24 instead.
    settings.bits = plan.lossy() ? 24 : plan.bits;
    settings.bitrateKbps = plan.bitrateKbps;
    settings.vbrQuality = plan.vbrQuality;
    io::WriteError error;
    pending.writer = io::AudioFileWriter::create(out.getFullPathName().toStdString(), settings, metadata, error);
    // A full disk gets the same wording here as in a later write; both branches return
    // outputUnwritable.
    if (pending.writer == nullptr)
        return error.diskFull ? writeFailure(error, out)
                              : Failure { outputUnwritable, "cannot write " + out.getFullPathName().toStdString() + ": "
                                                                    + (error.message.empty() ? "unknown error" : error.message) };
    return {};
}

Failure writeFailure(const io::WriteError& error, const juce::File& out)
{
    const auto what = error.message.empty() ? std::string("write error") : error.message;
    // A default-constructed File means that no path is known, and the message then leaves it out.
    const auto where = out == juce::File() ? std::string() : " " + out.getFullPathName().toStdString();
    if (error.diskFull)
        return { outputUnwritable, "disk full while writing" + where + " (" + what + ")" };
    return { outputUnwritable, "cannot write" + where + ": " + what };
}

} // namespace kvm::render
