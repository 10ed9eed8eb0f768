#include "CliSupport.h"

#include "analysis/TargetStyles.h"
#include "dsp/Levels.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace kvm::cli
{

int fail(const Failure& failure)
{
    std::fprintf(stderr, "kvmaster: %s\n", failure.message.c_str());
    return failure.code;
}

juce::AudioFormatManager& formats()
{
    static juce::AudioFormatManager manager;
    if (manager.getNumKnownFormats() == 0)
        manager.registerBasicFormats();
    return manager;
}

namespace
{

// Remembers whether a read came back short; for uncompressed files that only
// happens when the file ends before its header says it should.
class ShortReadStream : public juce::InputStream
{
public:
    explicit ShortReadStream(std::unique_ptr<juce::InputStream> innerIn) : inner(std::move(innerIn)) {}
    juce::int64 getTotalLength() override { return inner->getTotalLength(); }
    bool isExhausted() override { return inner->isExhausted(); }
    int read(void* dest, int bytes) override
    {
        const int got = inner->read(dest, bytes);
        if (got < bytes)
            shortRead = true;
        return got;
    }
    juce::int64 getPosition() override { return inner->getPosition(); }
    bool setPosition(juce::int64 pos) override { return inner->setPosition(pos); }

    bool shortRead = false; // a read returned fewer bytes than asked for

private:
    std::unique_ptr<juce::InputStream> inner;
};

} // namespace

InputFile openInput(const juce::File& file, Failure& failure)
{
    InputFile in;
    in.file = file;
    const auto path = file.getFullPathName().toStdString();
    if (! file.existsAsFile())
    {
        failure = { exitInputMissing, "input file not found: " + path };
        return in;
    }
    auto stream = file.createInputStream();
    if (stream == nullptr)
    {
        failure = { exitInputMissing, "cannot open input file: " + path };
        return in;
    }

    auto* checked = new ShortReadStream(std::move(stream));
    std::unique_ptr<juce::InputStream> owned(checked);
    for (auto* format : formats())
    {
        checked->setPosition(0);
        if (auto* reader = format->createReaderFor(owned.get(), false))
        {
            owned.release();
            in.reader.reset(reader);
            break;
        }
    }
    if (in.reader == nullptr)
    {
        failure = { exitInputInvalid, "not a readable audio file: " + path };
        return in;
    }

    in.length = in.reader->lengthInSamples;
    in.channels = static_cast<int>(in.reader->numChannels);
    in.rate = in.reader->sampleRate;
    if (in.length <= 0 || in.rate < 8000.0 || in.rate > 384000.0)
    {
        failure = { exitInputInvalid, "input has no audio or an unusable sample rate: " + path };
        return in;
    }
    if (in.channels < 1 || in.channels > 2)
    {
        failure = { exitInputInvalid, "input must be mono or stereo (" + std::to_string(in.channels)
                                          + " channels): " + path };
        return in;
    }

    // For uncompressed files, reading the last frame tells whether it is there.
    const auto name = in.reader->getFormatName();
    if (name.startsWith("WAV") || name.startsWith("AIFF"))
    {
        checked->shortRead = false;
        juce::AudioBuffer<float> last(in.channels, 1);
        in.reader->read(&last, 0, 1, in.length - 1, true, true);
        if (checked->shortRead)
        {
            failure = { exitInputInvalid, "input file is truncated: " + path };
            return in;
        }
    }
    failure = {};
    return in;
}

void StreamMeasure::prepare(double sampleRate)
{
    meter.prepare(sampleRate);
    bands.prepare(sampleRate);
    tpLeft.reset();
    tpRight.reset();
    truePeak = samplePeak = 0.0f;
    momentaryMax = shortTermMax = -100.0f;
}

void StreamMeasure::process(const float* left, const float* right, int numSamples)
{
    bands.process(left, right, numSamples);
    for (int i = 0; i < numSamples; ++i)
    {
        samplePeak = std::max({ samplePeak, std::abs(left[i]), std::abs(right[i]) });
        truePeak = std::max({ truePeak, tpLeft.push(left[i]), tpRight.push(right[i]) });
    }
    // Feed the meter step by step so that every momentary value is seen.
    int done = 0;
    while (done < numSamples)
    {
        const int n = std::min(numSamples - done, meter.samplesToNextStep());
        if (meter.process(left + done, right + done, n))
        {
            momentaryMax = std::max(momentaryMax, meter.momentary);
            shortTermMax = std::max(shortTermMax, meter.shortTerm);
        }
        done += n;
    }
}

void StreamMeasure::finish()
{
    for (int i = 0; i < 2 * TruePeakInterpolator::kTapsPerPhase; ++i)
        truePeak = std::max({ truePeak, tpLeft.push(0.0f), tpRight.push(0.0f) });
}

float StreamMeasure::truePeakDb() const
{
    return static_cast<float>(gainToDb(static_cast<double>(std::max(truePeak, samplePeak))));
}

float StreamMeasure::samplePeakDb() const
{
    return static_cast<float>(gainToDb(static_cast<double>(samplePeak)));
}

Progress::Progress(bool enabledIn, const char* labelIn)
    : enabled(enabledIn && isatty(fileno(stderr)) != 0),
      label(labelIn),
      startMs(juce::Time::currentTimeMillis())
{
}

Progress::~Progress()
{
    if (drawn)
        std::fprintf(stderr, "\r\033[K");
}

void Progress::update(double fraction)
{
    if (! enabled || juce::Time::currentTimeMillis() - startMs < 1000)
        return;
    const int percent = juce::jlimit(0, 100, static_cast<int>(fraction * 100.0));
    if (percent == lastDrawn)
        return;
    lastDrawn = percent;
    drawn = true;
    constexpr int width = 30;
    const int filled = percent * width / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '-');
    std::fprintf(stderr, "\r%-10s [%s] %3d%%", label.c_str(), bar.c_str(), percent);
    std::fflush(stderr);
}

namespace
{

std::string squeeze(const std::string& text)
{
    std::string out;
    for (const char c : text)
        if (std::isalnum(static_cast<unsigned char>(c)))
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

int parseStyle(const std::string& text)
{
    double number = 0.0;
    if (parseNumber(text, number))
        return (number >= 0.0 && number < kNumTargetStyles && number == std::floor(number)) ? static_cast<int>(number) : -1;
    for (int i = 0; i < kNumTargetStyles; ++i)
        if (squeeze(styleName(i)) == squeeze(text))
            return i;
    return -1;
}

bool parseNumber(const std::string& text, double& value)
{
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())))
        return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end != nullptr && *end == '\0' && std::isfinite(value);
}

std::string jsonNumber(double value, int decimals)
{
    if (! std::isfinite(value) || value <= -99.0)
        return "null";
    char text[48];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text)
    {
        if (c == '"' || c == '\\')
            out += '\\', out += c;
        else if (static_cast<unsigned char>(c) < 0x20)
        {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\u%04x", c);
            out += esc;
        }
        else
            out += c;
    }
    return out + "\"";
}

} // namespace kvm::cli
