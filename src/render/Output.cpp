#include "render/Output.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <initializer_list>

namespace kvm::render
{

namespace
{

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
    plan = OutputPlan {};
    bool named = false;
    if (! o.format.empty())
    {
        const auto name = lowerCase(o.format);
        if (! io::formatFromName(name == "m4a" ? std::string("aac") : name, plan.format))
            return { outputFormat, "unsupported --format " + o.format + " (wav, flac, aiff, mp3, opus or aac)" };
        named = true;
    }
    if (out != nullptr)
    {
        const auto ext = out->getFileExtension().toLowerCase().toStdString();
        io::FileFormat byName {};
        if (io::formatFromExtension(ext, byName))
        {
            if (named && byName != plan.format)
                return { outputFormat, "--format " + o.format + " contradicts the extension of "
                                         + out->getFileName().toStdString() };
            plan.format = byName;
        }
        else if (! named)
            return { outputFormat, "unsupported output extension '" + ext
                                     + "' (use .wav, .flac, .aiff, .mp3, .opus, .m4a or --format)" };
    }
    plan.formatName = io::formatName(plan.format);
    plan.extension = plan.format == io::FileFormat::aac ? ".m4a" : "." + plan.formatName;

    if (plan.lossy())
    {
        plan.bits = 0;
        if (! o.bits.empty())
            return { outputFormat, "--bits does not apply to " + plan.formatName + " (a lossy format)" };
        if (! o.dither.empty())
            return { outputFormat, "--dither does not apply to " + plan.formatName + " (a lossy format)" };
        double v = 0.0;
        if (! o.bitrate.empty())
        {
            if (! wholeNumber(o.bitrate, 32.0, 512.0, v))
                return { usageError, "--bitrate needs kbit/s from 32 to 512, got: " + o.bitrate };
            plan.bitrateKbps = static_cast<int>(v);
        }
        if (! o.quality.empty())
        {
            if (plan.format != io::FileFormat::mp3)
                return { outputFormat, "--quality applies to mp3 only" };
            if (! o.bitrate.empty())
                return { usageError, "use either --bitrate or --quality" };
            if (! wholeNumber(o.quality, 0.0, 9.0, v))
                return { usageError, "--quality needs a whole number from 0 (best) to 9, got: " + o.quality };
            plan.vbrQuality = static_cast<int>(v);
        }
    }
    else
    {
        if (! o.bitrate.empty() || ! o.quality.empty())
            return { outputFormat, std::string(o.bitrate.empty() ? "--quality" : "--bitrate") + " applies to mp3, opus and aac only" };
        const auto bits = o.bits.empty() ? std::string("24") : o.bits;
        plan.bits = bits == "16" ? 16 : bits == "24" ? 24 : bits == "32f" ? 32 : 0;
        if (plan.bits == 0)
            return { outputFormat, "unsupported --bits " + bits + " (16, 24 or 32f)" };
        if (plan.format == io::FileFormat::flac && plan.bits == 32)
            return { outputFormat, "flac cannot be written with " + bits + " bits (16 or 24)" };
        const auto dither = lowerCase(o.dither);
        if (! dither.empty() && dither != "off" && dither != "tpdf" && dither != "shaped")
            return { usageError, "unknown --dither " + o.dither + " (off, tpdf or shaped)" };
        if (dither == "shaped" && plan.bits != 16)
            return { usageError, "--dither shaped is for 16-bit files only" };
        if (dither == "tpdf" && plan.bits == 32)
            return { usageError, "--dither tpdf needs --bits 16 or 24" };
        plan.dither = dither;
    }

    if (! o.rate.empty())
    {
        double v = 0.0;
        if (! wholeNumber(o.rate, 8000.0, 384000.0, v))
            return { usageError, "--rate needs a sample rate in Hz from 8000 to 384000, got: " + o.rate };
        plan.rate = v;
        if (auto f = checkOutputRate(plan, v); f.code != noFailure)
            return f;
    }
    plan.loudnessTags = o.loudnessTags;
    return {};
}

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
    if (a == b)
        return true;
    std::error_code error;
    return std::filesystem::equivalent(a.getFullPathName().toStdString(), b.getFullPathName().toStdString(), error);
}

Failure checkWritable(const juce::File& out)
{
    if (out.isDirectory() || ! out.getParentDirectory().isDirectory() || ! out.getParentDirectory().hasWriteAccess()
        || (out.existsAsFile() && ! out.hasWriteAccess()))
        return { outputUnwritable, "cannot write " + out.getFullPathName().toStdString() };
    return {};
}


Failure openOutput(const juce::File& out, const OutputPlan& plan, double rate, int channels, const io::Metadata& metadata,
                   PendingOutput& pending)
{
    pending.writer.reset();
    io::EncodeSettings settings;
    settings.format = plan.format;
    settings.sampleRate = rate;
    settings.channels = channels;
    settings.bits = plan.lossy() ? 24 : plan.bits;
    settings.bitrateKbps = plan.bitrateKbps;
    settings.vbrQuality = plan.vbrQuality;
    io::WriteError error;
    pending.writer = io::AudioFileWriter::create(out.getFullPathName().toStdString(), settings, metadata, error);
    if (pending.writer == nullptr)
        return error.diskFull ? writeFailure(error, out)
                              : Failure { outputUnwritable, "cannot write " + out.getFullPathName().toStdString() + ": "
                                                                    + (error.message.empty() ? "unknown error" : error.message) };
    return {};
}

Failure writeFailure(const io::WriteError& error, const juce::File& out)
{
    const auto what = error.message.empty() ? std::string("write error") : error.message;
    const auto where = out == juce::File() ? std::string() : " " + out.getFullPathName().toStdString();
    if (error.diskFull)
        return { outputUnwritable, "disk full while writing" + where + " (" + what + ")" };
    return { outputUnwritable, "cannot write" + where + ": " + what };
}

} // namespace kvm::render
