#include "CliSupport.h"

#include "analysis/TargetStyles.h"
#include "dsp/Levels.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <chrono>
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

// The reader's failure as kvmaster reports it: the file named, then what is
// wrong, under the exit code of its kind.
Failure failureOf(const io::ReadError& error, const std::string& path)
{
    const auto detail = error.message.empty() ? std::string() : " (" + error.message + ")";
    switch (error.kind)
    {
        case io::ReadErrorKind::none: return {};
        case io::ReadErrorKind::notFound: return { exitInputMissing, "input file not found: " + path };
        case io::ReadErrorKind::cannotOpen: return { exitInputMissing, "cannot open input file: " + path + detail };
        case io::ReadErrorKind::unsupported: return { exitInputInvalid, "not a readable audio file: " + path + detail };
        case io::ReadErrorKind::damaged: return { exitInputInvalid, "input file is damaged: " + path + detail };
        case io::ReadErrorKind::truncated: return { exitInputInvalid, "input file is truncated: " + path + detail };
        case io::ReadErrorKind::tooManyChannels:
            return { exitInputInvalid, "input must be mono or stereo: " + path + detail };
        case io::ReadErrorKind::tooLong:
        case io::ReadErrorKind::cancelled:
        case io::ReadErrorKind::timedOut:
        case io::ReadErrorKind::io: break;
    }
    return { exitProcessing, "read error in " + path + detail };
}

} // namespace

InputFile openInput(const juce::File& file, Failure& failure, bool exact)
{
    InputFile in;
    in.file = file;
    const auto path = file.getFullPathName().toStdString();
    io::ReadLimits limits;
    limits.maxChannels = 2;
    limits.exactLength = exact;
    io::ReadError error;
    in.reader = io::AudioFileReader::open(path, limits, error);
    if (in.reader == nullptr)
    {
        failure = failureOf(error, path);
        return in;
    }
    const auto& info = in.reader->info();
    in.length = info.frames;
    in.channels = info.channels;
    in.rate = info.sampleRate;
    if (in.length <= 0)
    {
        failure = { exitInputInvalid, "input has no audio: " + path };
        return in;
    }
    failure = {};
    return in;
}

bool readInput(const InputFile& in, juce::AudioBuffer<float>& buffer, int n, int64_t pos)
{
    return in.reader->read(pos, buffer.getArrayOfWritePointers(), in.channels, n);
}

Failure readFailure(const InputFile& in)
{
    auto error = in.reader->error();
    if (! error)
        error = { io::ReadErrorKind::io, "" };
    return failureOf(error, in.file.getFullPathName().toStdString());
}

void StreamMeasure::prepare(double sampleRate, bool bands_)
{
    withBands = bands_;
    meter.prepare(sampleRate);
    if (withBands)
        bands.prepare(sampleRate);
    tpLeft.reset();
    tpRight.reset();
    truePeak = samplePeak = 0.0f;
    momentaryMax = shortTermMax = -100.0f;
    if (steps != nullptr)
        steps->clear();
}

void StreamMeasure::process(const float* left, const float* right, int numSamples)
{
    if (withBands)
        bands.process(left, right, numSamples);
    peaks.resize(static_cast<size_t>(std::max(numSamples, 0)));
    float peak = truePeak, sample = samplePeak;
    tpLeft.push(left, peaks.data(), numSamples);
    for (int i = 0; i < numSamples; ++i)
        peak = std::max(peak, peaks[static_cast<size_t>(i)]), sample = std::max(sample, std::abs(left[i]));
    tpRight.push(right, peaks.data(), numSamples);
    for (int i = 0; i < numSamples; ++i)
        peak = std::max(peak, peaks[static_cast<size_t>(i)]), sample = std::max(sample, std::abs(right[i]));
    truePeak = peak;
    samplePeak = sample;

    // Feed the meter step by step so that every momentary value is seen.
    int done = 0;
    while (done < numSamples)
    {
        const int n = std::min(numSamples - done, meter.samplesToNextStep());
        if (meter.process(left + done, right + done, n))
        {
            momentaryMax = std::max(momentaryMax, meter.momentary);
            shortTermMax = std::max(shortTermMax, meter.shortTerm);
            if (steps != nullptr)
                steps->push_back(meter.momentary);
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

namespace
{

std::string clockText(double seconds)
{
    const auto s = static_cast<long>(std::max(0.0, std::round(seconds)));
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof(text), "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof(text), "%ld:%02ld", s / 60, s % 60);
    return text;
}

} // namespace

Progress::Progress(bool enabledIn, const char* labelIn, double audioSeconds)
    : enabled(enabledIn && isatty(fileno(stderr)) != 0),
      label(labelIn),
      startMs(juce::Time::currentTimeMillis()),
      audio(audioSeconds)
{
    if (enabled)
        drawer = std::thread([this] { run(); });
}

Progress::~Progress()
{
    abandon();
}

void Progress::addWork(double units)
{
    for (double t = total.load(); ! total.compare_exchange_weak(t, t + units);)
        ;
}

void Progress::advance(double units)
{
    for (double d = done.load(); ! done.compare_exchange_weak(d, d + units);)
        ;
}

void Progress::addAudio(double seconds)
{
    for (double a = audio.load(); ! audio.compare_exchange_weak(a, a + seconds);)
        ;
}

void Progress::run()
{
    std::unique_lock<std::mutex> guard(lock);
    while (! stopping)
    {
        wake.wait_for(guard, std::chrono::milliseconds(200));
        if (! stopping)
            draw(false);
    }
}

void Progress::finish()
{
    stop(true);
}

void Progress::abandon()
{
    stop(false);
}

void Progress::stop(bool completed)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping)
            return;
        stopping = true;
        if (drawn && completed)
            draw(true);
        else if (drawn)
            std::fprintf(stderr, "\r\033[K");
    }
    wake.notify_all();
    if (drawer.joinable())
        drawer.join();
}

void Progress::draw(bool final)
{
    const double elapsed = static_cast<double>(juce::Time::currentTimeMillis() - startMs) / 1000.0;
    if (! final && elapsed < 1.0)
        return;
    const double t = total.load();
    // Only the end of the run shows 100 %.
    const double fraction = final ? 1.0 : std::clamp(t > 0.0 ? done.load() / t : 0.0, 0.0, 0.99);
    shownFraction = std::max(shownFraction, fraction);
    const int percent = static_cast<int>(shownFraction * 100.0);
    constexpr int width = 30;
    const int filled = static_cast<int>(shownFraction * width);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '-');

    std::string tail;
    char speed[48] = "";
    if (elapsed > 0.0 && shownFraction > 0.0)
        std::snprintf(speed, sizeof(speed), "%.1fx real time", shownFraction * audio.load() / elapsed);
    if (final)
        tail = std::string(speed) + (speed[0] != '\0' ? ", " : "") + clockText(elapsed) + " in all";
    else if (shownFraction >= 0.02)
        tail = std::string(speed) + ", " + clockText(elapsed * (1.0 - shownFraction) / shownFraction) + " left";
    std::fprintf(stderr, "\r%-8s [%s] %3d%%  %s\033[K%s", label.c_str(), bar.c_str(), percent, tail.c_str(),
                 final ? "\n" : "");
    std::fflush(stderr);
    drawn = true;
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
