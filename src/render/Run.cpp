#include "render/Run.h"

#include "render/Workers.h"

#include "analysis/LoudnessMeter.h"
#include "core/ParameterIds.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <thread>
#include <unistd.h>

#include "io/AudioFileReader.h"
#include "io/PendingFiles.h"

namespace kvm::render
{

std::string notCorrectedReason(const Run& run)
{
    return run.options.assist ? "the Assistant's proposal for its loudest 30 s, not corrected (--no-correction)"
                              : "the chain's gains as set, not corrected (--no-correction)";
}

float levelOf(const Run& run, const StreamMeasure& m)
{
    if (run.measure != LevelMeasure::rms)
        return m.integrated();
    const float rms = m.rmsDb();
    return rms > -99.0f ? rms : -100.0f;
}

namespace
{

constexpr double kAssistSeconds = 30.0;
// The loudness the search aims for: a retry follows a file further off.
constexpr float kAimTolerance = 0.1f;
// Gains apart that the first search may read between; a retry reads closer.
constexpr float kFirstAcceptWidth = 1.0f;
constexpr float kRetryAcceptWidth = 0.3f;
constexpr int kMaxFileRenders = 3;
// Lossy files: how far over the ceiling the decoded file may read, how much
// lower than the codec's overshoot the next try aims, and how many tries.
constexpr float kCodecPeakTolerance = 0.05f;
constexpr float kCodecPeakMargin = 0.1f;
constexpr int kMaxEncodes = 3;

// Work per second of input, for the progress bar (see kWorkMeasure).
constexpr double kWorkChain = 0.8;      // the chain up to the maximizer
constexpr double kWorkTrial = 0.05;     // one loudness trial
constexpr double kWorkFile = 0.12;      // writing the file from the chain's output
constexpr double kWorkPlain = 1.0;      // a plain render
constexpr double kBankSize = 3.0;       // trials planned alongside the chain

std::string minutesText(double seconds)
{
    const auto s = static_cast<long>(std::floor(std::max(0.0, seconds)));
    char text[24];
    std::snprintf(text, sizeof(text), "%ld:%02ld", s / 60, s % 60);
    return text;
}

std::string assistantNote(const Track& source, const std::string& text, bool ofSet)
{
    const double rate = source.in.rate;
    const double from = static_cast<double>(source.stretchStart) / rate;
    const double to = from + static_cast<double>(source.stretchLength) / rate;
    std::string where = "the loudest " + std::to_string(static_cast<int>(std::lround(to - from))) + " s";
    if (ofSet)
        where += " of the set (" + source.inFile.getFileName().toStdString() + ", " + minutesText(from) + "-" + minutesText(to) + ")";
    else
        where += " (" + minutesText(from) + "-" + minutesText(to) + ")";
    return "Assistant, on " + where + ": " + text;
}

// Maximizer gains to measure while the chain renders: around the Assistant's
// gain for its loudest stretch, moved up by how much quieter the whole is
// than that stretch. On songs of every kind the answer lay within half a dB
// below and a dB above that; farther out the search measures more.
std::vector<float> bankAround(float assistantGain, float stretchLufs, float wholeLufs)
{
    if (stretchLufs <= -99.0f || wholeLufs <= -99.0f)
        return {};
    const float base = assistantGain + std::max(0.0f, stretchLufs - wholeLufs);
    std::vector<float> gains;
    for (const float g : { base - 0.5f, base + 0.5f, base + 1.5f })
        if (g >= 0.0f && g <= 24.0f)
            gains.push_back(g);
    if (base > 24.0f)
        gains.push_back(24.0f);
    return gains;
}


void setGainsOn(MasterProcessor& p, const GainChoice& choice)
{
    setParameter(p, "maxOn", 1.0);
    setParameter(p, "maxGain", choice.maxGain);
    setParameter(p, "outGain", choice.outGain);
}

// The search: renders the file (measuring only) at the gain the search
// picks and, when it lands further off than the aim, searches closer and
// renders again; the closest attempt is kept for the delivery.
Failure correctTrack(Run& run, Track& t, int threads)
{
    auto& c = *t.correction;
    const auto trialWork = run.extraWork(kWorkTrial);
    float acceptWidth = kFirstAcceptWidth;
    float bestMiss = 1e9f;
    StreamMeasure bestAfter;
    GainChoice bestChoice;
    for (int attempt = 0; attempt < kMaxFileRenders; ++attempt)
    {
        auto choice = searchGain(c, t.target, acceptWidth, threads, trialWork);
        // Through the parameters, so that the file is what the plug-in
        // renders with these settings, to the bit.
        setGainsOn(*t.processor, choice);
        const auto settings = engineSettingsOf(*t.processor);
        choice.maxGain = settings.max.maxGain;
        choice.outGain = settings.out.outGain;
        StreamMeasure after;
        if (auto f = c.renderFile(choice.maxGain, choice.outGain, c.settingsCeiling(), nullptr, after, threads >= 2,
                                  run.extraWork(kWorkFile));
            f.code != noFailure)
            return f;
        ++t.fileRenders;
        const float level = levelOf(run, after);
        const float miss = level > -99.0f ? std::abs(level - t.target) : 1e6f;
        if (miss < bestMiss)
        {
            bestMiss = miss;
            bestAfter = after;
            bestChoice = choice;
        }
        if (miss <= kAimTolerance || choice.limit != GainChoice::none || level <= -99.0f)
            break;
        acceptWidth = kRetryAcceptWidth;
    }
    setGainsOn(*t.processor, bestChoice);
    t.after = bestAfter;
    t.afterFinal = true;
    t.choice = bestChoice;
    t.corrected = true;
    return {};
}

// The loudness the Assistant aims at: the target, or for an RMS target the
// loudness that the input's own RMS-to-loudness relation gives it.
float assistantTarget(const Run& run, const StreamMeasure& before)
{
    if (run.measure != LevelMeasure::rms)
        return run.target;
    const float offset = before.integrated() > -99.0f && before.rmsDb() > -99.0f ? before.integrated() - before.rmsDb() : 0.0f;
    return std::clamp(run.target + offset, -24.0f, -5.0f);
}

// The chain's part of the correction: the first pass, with the trials that
// the Assistant's result suggests.
Failure renderChainPass(Run& run, Track& t, const std::vector<float>& bank, bool bankThread, bool forceMaximizer)
{
    const auto settings = engineSettingsOf(*t.processor);
    t.startGain = settings.max.maxGain;
    t.correction = std::make_unique<TrackCorrection>(settings, t.in.rate, t.in.channels, t.in.length, t.outRate,
                                                     forceMaximizer, run.measure, t.oneChannel,
                                                     run.progress.cancelFlag());
    StreamMeasure* before = t.beforeMeasured ? nullptr : &t.before;
    if (before != nullptr)
        before->prepare(t.in.rate, false, t.oneChannel);
    const auto chainWork = run.work(kWorkChain + kWorkTrial * kBankSize);
    auto f = t.correction->renderChain(t.in, t.inputCopy.get(), before, bank, bankThread, chainWork);
    t.inputCopy.reset();
    t.latency = t.correction->latency();
    if (f.code == noFailure && before != nullptr)
        t.beforeMeasured = true;
    return f;
}

// Whether a file is delivered through the chain's scratch file even when no
// target moves it: converted to another rate, encoded lossily (its true peak
// is checked after encoding), or tagged with its own loudness (known before
// the file is written).
bool needsSplit(const Run& run, const Track& t)
{
    return run.plan.lossy() || t.outRate != t.in.rate || run.plan.loudnessTags;
}

// The gains as set, for a delivery that is not corrected.
void keepGainsAsSet(Track& t)
{
    const auto s = engineSettingsOf(*t.processor);
    t.choice = { s.max.maxGain, s.out.outGain, GainChoice::none };
}

std::string probePath(const OutputPlan& plan)
{
    static std::atomic<int> counter { 0 };
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
    return folder + "/kvmaster-probe-" + std::to_string(static_cast<long>(::getpid())) + "-"
           + std::to_string(counter++) + plan.extension;
}

// Encodes the file once into a probe beside the other scratch files and
// measures what a player decodes from it; the encoders give the same bytes
// for the same samples, so the delivered file reads the same.
Failure encodeAndMeasure(Run& run, Track& t, int threads)
{
    auto& c = *t.correction;
    const auto probe = probePath(run.plan);
    io::registerPendingFile(probe.c_str());
    struct Cleanup
    {
        const std::string& path;
        ~Cleanup()
        {
            std::remove(path.c_str());
            io::unregisterPendingFile(path.c_str());
        }
    } cleanup { probe };

    PendingOutput pending;
    const juce::File probeFile(juce::String::fromUTF8(probe.c_str()));
    if (auto f = openOutput(probeFile, run.plan, t.outRate, t.in.channels, {}, pending); f.code != noFailure)
        return f;
    if (auto f = c.renderFile(t.choice.maxGain, t.choice.outGain, t.ceiling, pending.writer.get(), t.after, threads >= 2,
                              run.extraWork(kWorkFile));
        f.code != noFailure)
        return f;
    if (! pending.writer->commit())
        return writeFailure(pending.writer->error(), {});
    pending.writer.reset();

    io::ReadLimits limits;
    io::ReadError error;
    auto reader = io::AudioFileReader::open(probe, limits, error);
    if (reader == nullptr)
        return { processingFailed, "cannot decode the encoded file again: " + error.message };
    const auto& info = reader->info();
    t.encoded = StreamMeasure {};
    t.encoded.prepare(info.sampleRate, false, t.oneChannel);
    std::vector<float> left(kEngineBlock), right(kEngineBlock);
    float* channels[2] = { left.data(), right.data() };
    for (int64_t pos = 0; pos < info.frames; pos += kEngineBlock)
    {
        const int n = static_cast<int>(std::min<int64_t>(kEngineBlock, info.frames - pos));
        if (! reader->read(pos, channels, 2, n))
            return { processingFailed, "cannot decode the encoded file again: " + reader->error().message };
        t.encoded.process(left.data(), right.data(), n);
    }
    t.encoded.finish();
    t.encodedMeasured = true;
    return {};
}

// What the delivery needs to know before the file is written: for a lossy
// file the ceiling that holds after encoding (the codec's overshoot taken
// off the maximizer's ceiling, a few times at most), for loudness tags the
// file's loudness.
Failure prepareDelivery(Run& run, Track& t, int threads)
{
    auto& c = *t.correction;
    t.ceiling = c.settingsCeiling();
    if (run.plan.lossy())
    {
        // The codec's overshoot varies from one ceiling to the next, so
        // each try aims below the largest seen so far, with a margin that
        // grows; the try that reads lowest is the one delivered.
        const float target = c.settingsCeiling();
        float largestAdded = 0.0f;
        float bestCeiling = t.ceiling;
        StreamMeasure bestEncoded, bestAfter;
        GainChoice bestChoice = t.choice;
        for (int attempt = 0; attempt < kMaxEncodes; ++attempt)
        {
            if (auto f = encodeAndMeasure(run, t, threads); f.code != noFailure)
                return f;
            ++t.encodeTries;
            if (attempt == 0 || t.encoded.truePeakDb() < bestEncoded.truePeakDb())
                bestEncoded = t.encoded, bestAfter = t.after, bestCeiling = t.ceiling, bestChoice = t.choice;
            if (! c.maximizerOn() || t.encoded.truePeakDb() - target <= kCodecPeakTolerance)
                break;
            largestAdded = std::max(largestAdded, t.encoded.truePeakDb() - t.after.truePeakDb());
            t.ceiling = std::min(t.ceiling - kCodecPeakMargin,
                                 target - largestAdded - kCodecPeakMargin * static_cast<float>(attempt + 1));
            if (t.corrected && t.target > -99.0f)
            {
                // A lower ceiling makes the file quieter: the gain that meets
                // the target under it is searched again.
                c.useCeiling(t.ceiling);
                auto choice = searchGain(c, t.target, kRetryAcceptWidth, threads, run.extraWork(kWorkTrial));
                setGainsOn(*t.processor, choice);
                const auto settings = engineSettingsOf(*t.processor);
                choice.maxGain = settings.max.maxGain;
                choice.outGain = settings.out.outGain;
                t.choice = choice;
            }
        }
        t.encoded = bestEncoded;
        t.after = bestAfter;
        t.ceiling = bestCeiling;
        if (t.choice.maxGain != bestChoice.maxGain || t.choice.outGain != bestChoice.outGain)
            setGainsOn(*t.processor, bestChoice);
        t.choice = bestChoice;
        return {};
    }
    if (run.plan.loudnessTags && ! t.afterFinal)
    {
        if (auto f = c.renderFile(t.choice.maxGain, t.choice.outGain, t.ceiling, nullptr, t.after, threads >= 2,
                                  run.extraWork(kWorkFile));
            f.code != noFailure)
            return f;
        t.afterFinal = true;
    }
    return {};
}

// The loudness of a set of files as one programme, for album tags.
struct AlbumLoudness
{
    float integrated = -100.0f;
    float truePeak = -120.0f;
};

const StreamMeasure& deliveredMeasure(const Track& t)
{
    return t.encodedMeasured ? t.encoded : t.after;
}

std::string formatted(const char* format, double value)
{
    char text[48];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

// IN's tags, with loudness tags for the new file when asked: ReplayGain 2
// (reference -18 LUFS, peak as a linear true peak), or for Opus the R128
// gains in Q7.8 relative to -23 LUFS.
io::Metadata deliveryMetadata(const Run& run, const Track& t, const AlbumLoudness* album)
{
    auto m = t.metadata;
    if (! run.plan.loudnessTags)
        return m;
    const auto& measured = deliveredMeasure(t);
    const auto q78 = [](float gain) {
        return std::to_string(std::clamp<long>(std::lround(gain * 256.0f), -32768, 32767));
    };
    if (run.plan.format == io::FileFormat::opus)
    {
        if (measured.integrated() > -99.0f)
            m.set("R128_TRACK_GAIN", q78(-23.0f - measured.integrated()));
        if (album != nullptr && album->integrated > -99.0f)
            m.set("R128_ALBUM_GAIN", q78(-23.0f - album->integrated));
        return m;
    }
    const auto linear = [](float db) { return std::pow(10.0, static_cast<double>(db) / 20.0); };
    if (measured.integrated() > -99.0f)
    {
        m.set("REPLAYGAIN_TRACK_GAIN", formatted("%.2f dB", -18.0 - static_cast<double>(measured.integrated())));
        m.set("REPLAYGAIN_TRACK_PEAK", formatted("%.6f", linear(measured.truePeakDb())));
    }
    if (album != nullptr && album->integrated > -99.0f)
    {
        m.set("REPLAYGAIN_ALBUM_GAIN", formatted("%.2f dB", -18.0 - static_cast<double>(album->integrated)));
        m.set("REPLAYGAIN_ALBUM_PEAK", formatted("%.6f", linear(album->truePeak)));
    }
    return m;
}

// Writes the file from the scratch file with the gains chosen, into a
// hidden file that takes OUT's place once every file of the run is done.
Failure writeDelivery(Run& run, Track& t, int threads, const AlbumLoudness* album)
{
    auto& c = *t.correction;
    if (auto f = openOutput(t.outFile, run.plan, t.outRate, t.in.channels, deliveryMetadata(run, t, album), t.output);
        f.code != noFailure)
        return f;
    if (auto f = c.renderFile(t.choice.maxGain, t.choice.outGain, t.ceiling, t.output.writer.get(), t.after,
                              threads >= 2, run.work(kWorkFile));
        f.code != noFailure)
    {
        t.output.writer.reset();
        return f;
    }
    t.afterFinal = true;
    return {};
}

// Prepares and writes the tracks that went through the scratch file; album
// tags wait until every track's loudness is known.
void deliverAll(Run& run, const std::vector<size_t>& order, int perFile)
{
    runInParallel(order, run.jobs, [&](size_t k) {
        auto& t = *run.tracks[k];
        if (auto f = prepareDelivery(run, t, perFile); f.code != noFailure)
            t.failure = f;
    });
    AlbumLoudness album;
    if (run.mode == Mode::album && run.plan.loudnessTags)
    {
        LoudnessMeter set;
        for (const size_t k : run.liveOrder())
            if (run.tracks[k]->correction != nullptr)
            {
                const auto& m = deliveredMeasure(*run.tracks[k]);
                set.addLongTermOf(m.loudness());
                album.truePeak = std::max(album.truePeak, m.truePeakDb());
            }
        album.integrated = set.integrated;
    }
    runInParallel(run.liveOrder(), run.jobs, [&](size_t k) {
        auto& t = *run.tracks[k];
        if (t.correction == nullptr || t.output.writer != nullptr)
            return;
        if (auto f = writeDelivery(run, t, perFile, run.mode == Mode::album ? &album : nullptr); f.code != noFailure)
            t.failure = f;
    });
}

bool correctionPossible(const EngineSettings& s, std::string& why)
{
    if (s.out.bypass || s.out.delta)
    {
        why = "compare or delta is on, so the file is not the processed signal";
        return false;
    }
    return true;
}

} // namespace

void planWork(Run& run)
{
    const auto live = run.liveOrder();
    double audio = 0.0;
    for (const size_t k : live)
        audio += run.tracks[k]->seconds;
    const bool split = run.plan.lossy() || run.plan.rate > 0.0 || run.plan.loudnessTags;
    const double perSecond = (run.options.assist ? kWorkMeasure : 0.0)
                             + (run.correct ? kWorkChain + kBankSize * kWorkTrial + kWorkFile
                                            : split ? kWorkChain + kWorkFile : kWorkPlain);
    run.progress.addWork(audio * perSecond);
    if (run.options.assist)
        run.progress.addWork(kWorkAssistant * (run.mode == Mode::album ? 1.0 : static_cast<double>(live.size())));
}

Failure measureInput(Track& t, bool keepCopy, bool twoThreads, const WorkDone& done, const std::atomic<bool>* cancel)
{
    t.before.steps = &t.steps;
    t.before.prepare(t.in.rate, false, t.oneChannel);
    const auto& in = t.in;
    if (keepCopy)
    {
        t.inputCopy = std::make_unique<FloatCache>();
        if (! t.inputCopy->open())
            t.inputCopy.reset(); // decoded again instead
    }
    const auto take = [&](const float* left, const float* right, int n) {
        t.before.process(left, right, n);
        if (t.inputCopy != nullptr && ! t.inputCopy->append(left, right, n))
            t.inputCopy.reset();
        done(static_cast<double>(n) / in.rate);
    };
    // Decodes IN block by block; false on a read error.
    const auto decode = [&](const std::function<void(const float*, const float*, int)>& deliver) {
        juce::AudioBuffer<float> buffer(in.channels, kEngineBlock);
        for (int64_t pos = 0; pos < in.length; pos += kEngineBlock)
        {
            if (stopRequested(cancel))
                return false;
            const int n = static_cast<int>(std::min<int64_t>(kEngineBlock, in.length - pos));
            if (! readInput(in, buffer, n, pos))
                return false;
            deliver(buffer.getReadPointer(0), buffer.getReadPointer(in.channels - 1), n);
        }
        return true;
    };

    bool decoded = true;
    if (twoThreads)
    {
        BlockPipe pipe(16, kEngineBlock);
        std::thread decoder([&] {
            decoded = decode([&](const float* l, const float* r, int n) { pipe.push(l, r, n); });
            pipe.close();
        });
        const float *l = nullptr, *r = nullptr;
        int n = 0;
        while (pipe.pop(l, r, n))
            take(l, in.channels == 1 ? l : r, n);
        decoder.join();
    }
    else
        decoded = decode(take);
    if (stopRequested(cancel))
        return cancelledFailure();
    if (! decoded)
        return readFailure(in);
    if (t.inputCopy != nullptr && ! t.inputCopy->finishWriting())
        t.inputCopy.reset();
    t.before.finish();
    t.before.steps = nullptr;
    t.beforeMeasured = true;
    findLoudestStretch(t);
    return {};
}

void findLoudestStretch(Track& t)
{
    const auto& in = t.in;
    // The stretch of up to 30 s with the most momentary power.
    const auto windowSamples = static_cast<int64_t>(kAssistSeconds * in.rate);
    t.stretchLength = std::min(in.length, windowSamples);
    t.stretchStart = 0;
    std::vector<double> power;
    power.reserve(t.steps.size());
    for (const float m : t.steps)
        power.push_back(m > -99.0f ? std::pow(10.0, (m + 0.691) / 10.0) : 0.0);
    if (power.empty())
        return;
    const auto stepSamples = static_cast<int64_t>(std::llround(in.rate / 10.0));
    const size_t window = std::clamp<size_t>(static_cast<size_t>(t.stretchLength / stepSamples), 1, power.size());
    double sum = 0.0, best = -1.0;
    size_t bestEnd = window - 1;
    for (size_t k = 0; k < power.size(); ++k)
    {
        sum += power[k];
        if (k >= window)
            sum -= power[k - window];
        if (k + 1 >= window && sum > best)
            best = sum, bestEnd = k;
    }
    t.stretchPower = best / static_cast<double>(window);
    if (in.length > windowSamples)
        // Step k ends at sample (k + 1) * stepSamples.
        t.stretchStart = std::clamp<int64_t>(static_cast<int64_t>(bestEnd + 1) * stepSamples - windowSamples, 0,
                                             in.length - windowSamples);
}

Failure assistOn(MasterProcessor& p, Track& source, float targetLufs, const FixedParameters& fixed,
                 AssistantOutcome& outcome)
{
    const auto& in = source.in;
    const int n = static_cast<int>(source.stretchLength);
    juce::AudioBuffer<float> passage(in.channels, n);
    if (! readInput(in, passage, n, source.stretchStart))
        return readFailure(in);

    LoudnessMeter meter;
    meter.prepare(in.rate);
    meter.process(passage.getReadPointer(0), source.oneChannel ? nullptr : passage.getReadPointer(in.channels - 1), n);
    outcome.stretchLufs = meter.integrated;

    const auto current = engineSettingsOf(p);
    AssistantOptions options;
    options.fixed = fixed;
    options.oneChannel = source.oneChannel;
    outcome.result = runAssistant(passage.getReadPointer(0), passage.getReadPointer(in.channels - 1), n, in.rate, current,
                                  p.currentTargetCurve(), targetLufs, options);
    if (! outcome.result.ok)
        return { assistantFailed, "Master Assistant: " + outcome.result.text };
    return {};
}

std::vector<std::pair<std::string, float>> applyProposal(MasterProcessor& p, const AssistantResult& result,
                                                         const FixedParameters& fixed)
{
    std::vector<float> before(kParamIds.size());
    for (size_t k = 0; k < kParamIds.size(); ++k)
        before[k] = realValue(p, kParamIds[k]);
    p.applyResult(result);

    // The parameters a proposal consists of (those the plug-in writes when it
    // applies one), as they are now set; what the user gave stays as given.
    using P = ParamIndex;
    std::vector<std::pair<int, int>> groups { { index(P::inGain), index(P::inGain) },
                                              { index(P::eqOn), index(P::eqOn) },
                                              { index(P::eq1Freq), index(P::eq6Mode) },
                                              { index(P::stabOn), index(P::stabTilt) },
                                              { index(P::glueOn), index(P::glueMix) },
                                              { index(P::mbOn), index(P::mbOn) },
                                              { index(P::mbMix), index(P::mb3Solo) },
                                              { index(P::imgOn), index(P::imgOn) },
                                              { index(P::imgMonoBass), index(P::imgMonoBass) },
                                              { index(P::maxOn), index(P::maxLink) } };
    // The subsonic filter only when the proposal switched it on.
    if (realValue(p, paramId(P::subsonic)) != before[static_cast<size_t>(index(P::subsonic))])
        groups.insert(groups.begin() + 1, { index(P::subsonic), index(P::subsonic) });
    std::vector<std::pair<std::string, float>> proposal;
    for (size_t k = 0; k < kParamIds.size(); ++k)
        if (fixed.test(k) && realValue(p, kParamIds[k]) != before[k])
            setParameter(p, kParamIds[k], before[k]);
    for (const auto& [first, last] : groups)
        for (int k = first; k <= last; ++k)
            if (! fixed.test(static_cast<size_t>(k)))
                proposal.emplace_back(kParamIds[static_cast<size_t>(k)], realValue(p, kParamIds[static_cast<size_t>(k)]));
    return proposal;
}

std::string missReason(const Track& t, float ceiling)
{
    char text[200];
    switch (t.choice.limit)
    {
        case GainChoice::maximizerTop:
            std::snprintf(text, sizeof(text), "the maximizer's full +24.0 dB reaches %.1f LUFS under the %.1f dBTP ceiling",
                          static_cast<double>(t.after.integrated()), static_cast<double>(ceiling));
            return text;
        case GainChoice::outputBottom:
            return "louder than the target even with the maximizer at 0 dB and the output gain at -24 dB";
        case GainChoice::none:
            break;
    }
    return "the nearest the maximizer's 0.1 dB steps reach";
}

io::Metadata inputMetadata(const InputFile& in)
{
    if (in.reader == nullptr)
        return {};
    auto metadata = in.reader->info().metadata;
    metadata.dropLoudnessTags();
    return metadata;
}

namespace
{

// The processor renders IN straight into the file: what the plug-in gives,
// to the bit.
Failure renderPlainInto(Run& run, Track& t)
{
    t.ceiling = realValue(*t.processor, "maxCeiling");
    if (auto f = openOutput(t.outFile, run.plan, t.in.rate, t.in.channels, t.metadata, t.output); f.code != noFailure)
        return f;
    StreamMeasure* before = t.beforeMeasured ? nullptr : &t.before;
    if (auto f = renderPlain(*t.processor, t.in, t.output.writer.get(), before, t.after, run.work(kWorkPlain),
                             t.oneChannel, run.progress.cancelFlag());
        f.code != noFailure)
    {
        t.output.writer.reset();
        return f;
    }
    t.latency = t.processor->getLatencySamples();
    t.beforeMeasured = true;
    t.afterFinal = true;
    return {};
}

} // namespace

void processAlone(Run& run, Track& t, int threads)
{
    if (run.progress.cancelled())
    {
        t.failure = cancelledFailure();
        return;
    }
    auto& p = *t.processor;
    std::vector<float> bank;
    if (run.options.assist)
    {
        if (auto f = measureInput(t, run.correct, threads >= 2, run.work(kWorkMeasure), run.progress.cancelFlag()); f.code != noFailure)
        {
            t.failure = f;
            return;
        }
        AssistantOutcome outcome;
        const auto f = assistOn(p, t, assistantTarget(run, t.before), run.fixed, outcome);
        run.progress.advance(kWorkAssistant);
        if (f.code != noFailure)
        {
            t.failure = f;
            return;
        }
        t.proposal = applyProposal(p, outcome.result, run.fixed);
        t.assistantText = assistantNote(t, outcome.result.text, false);
        bank = bankAround(outcome.result.settings.max.maxGain, outcome.stretchLufs, t.before.integrated());
    }
    t.aimed = run.aimed;
    t.target = run.aimed ? run.target : -100.0f;

    std::string why;
    if (run.correct && correctionPossible(engineSettingsOf(p), why))
    {
        if (auto f = renderChainPass(run, t, bank, threads >= 2, true); f.code != noFailure)
            t.failure = f;
        else if (auto g = correctTrack(run, t, threads); g.code != noFailure)
            t.failure = g;
        else if (auto h = prepareDelivery(run, t, threads); h.code != noFailure)
            t.failure = h;
        else if (auto i = writeDelivery(run, t, threads, nullptr); i.code != noFailure)
            t.failure = i;
        return;
    }
    if (run.aimed)
        t.miss = run.correct ? why : notCorrectedReason(run);

    if (needsSplit(run, t))
    {
        // The gains as set, through the scratch file.
        keepGainsAsSet(t);
        if (auto f = renderChainPass(run, t, {}, threads >= 2, false); f.code != noFailure)
            t.failure = f;
        else if (auto g = prepareDelivery(run, t, threads); g.code != noFailure)
            t.failure = g;
        else if (auto h = writeDelivery(run, t, threads, nullptr); h.code != noFailure)
            t.failure = h;
        return;
    }

    // A plain render of the settings as they are.
    if (auto f = renderPlainInto(run, t); f.code != noFailure)
        t.failure = f;
}

Failure processAlbum(Run& run)
{
    auto order = run.liveOrder();
    const auto failed = [&](size_t k, const Failure& f) { run.tracks[k]->failure = f; };

    AssistantOutcome outcome;
    if (run.options.assist)
    {
        runInParallel(order, run.jobs, [&](size_t k) {
            // No copies of IN here: they would all wait for the Assistant at once.
            if (auto f = measureInput(*run.tracks[k], false, false, run.work(kWorkMeasure),
                                        run.progress.cancelFlag()); f.code != noFailure)
                failed(k, f);
        });
        if (run.progress.cancelled())
            return cancelledFailure();
        order = run.liveOrder();
        if (order.empty())
            return {};
        // The loudest of the longest stretches: a short loud track does not
        // outweigh 30 s of a long one.
        double longest = 0.0;
        for (const size_t k : order)
            longest = std::max(longest, static_cast<double>(run.tracks[k]->stretchLength) / run.tracks[k]->in.rate);
        const auto full = [&](size_t k) {
            return static_cast<double>(run.tracks[k]->stretchLength) / run.tracks[k]->in.rate >= longest - 0.05;
        };
        size_t source = order.front();
        for (const size_t k : order)
            if (full(k) && (! full(source) || run.tracks[k]->stretchPower > run.tracks[source]->stretchPower))
                source = k;
        auto& s = *run.tracks[source];
        const auto f = assistOn(*s.processor, s, assistantTarget(run, s.before), run.fixed, outcome);
        run.progress.advance(kWorkAssistant);
        if (f.code != noFailure)
            return f;
        for (const size_t k : order)
            run.proposal = applyProposal(*run.tracks[k]->processor, outcome.result, run.fixed);
        run.assistantText = assistantNote(s, outcome.result.text, order.size() > 1);
    }

    std::string why;
    const bool possible = ! order.empty() && correctionPossible(engineSettingsOf(*run.tracks[order.front()]->processor), why);
    if (! run.correct || ! possible)
    {
        // One chain, rendered as it is.
        runInParallel(order, run.jobs, [&](size_t k) {
            auto& t = *run.tracks[k];
            // The set has the target; the album's row says how far it is.
            if (! needsSplit(run, t))
            {
                if (auto f = renderPlainInto(run, t); f.code != noFailure)
                    failed(k, f);
                return;
            }
            keepGainsAsSet(t);
            if (auto f = renderChainPass(run, t, {}, run.spareThreads(order.size()) >= 2, false); f.code != noFailure)
                failed(k, f);
        });
        if (run.progress.cancelled())
            return cancelledFailure();
        deliverAll(run, run.liveOrder(), run.spareThreads(order.size()));
        return {};
    }

    // The set's loudness before, when the Assistant's reading has given it.
    const auto setLoudness = [&](bool after) {
        LoudnessMeter set;
        for (const size_t k : run.liveOrder())
            set.addLongTermOf(after ? run.tracks[k]->after.loudness() : run.tracks[k]->before.loudness());
        return set.integrated;
    };
    std::vector<float> bank;
    if (run.options.assist)
        bank = bankAround(outcome.result.settings.max.maxGain, outcome.stretchLufs, setLoudness(false));
    const int perFile = run.spareThreads(order.size());
    runInParallel(order, run.jobs, [&](size_t k) {
        if (auto f = renderChainPass(run, *run.tracks[k], bank, perFile >= 2, true); f.code != noFailure)
            failed(k, f);
    });
    if (run.progress.cancelled())
        return cancelledFailure();

    // Every track aims at its own loudness moved by the same amount. The
    // amount follows the set's loudness, measured at the very gains the files
    // get, until the set is on target; then the files are written.
    order = run.liveOrder();
    const auto trialWork = run.extraWork(kWorkTrial);
    std::vector<std::shared_ptr<const LoudnessMeter>> chosen(run.tracks.size());
    float shift = run.target - setLoudness(false);
    for (int round = 0; round < 6; ++round)
    {
        runInParallel(order, run.jobs, [&](size_t k) {
            auto& t = *run.tracks[k];
            auto& c = *t.correction;
            t.aimed = true;
            if (t.before.integrated() <= -99.0f)
            {
                // Nothing to measure: the chain's own gains.
                t.target = -100.0f;
                t.miss = "the input has no measurable loudness";
                t.choice = { t.startGain, c.settingsOutGain(), GainChoice::none };
                return;
            }
            t.target = t.before.integrated() + shift;
            auto choice = searchGain(c, t.target, round == 0 ? kFirstAcceptWidth : kRetryAcceptWidth, perFile, trialWork);
            setGainsOn(*t.processor, choice);
            const auto settings = engineSettingsOf(*t.processor);
            choice.maxGain = settings.max.maxGain;
            choice.outGain = settings.out.outGain;
            t.choice = choice;
            const auto& points = c.points();
            const auto found = std::find_if(points.begin(), points.end(), [&](const GainPoint& q) {
                return q.gain == choice.maxGain && q.outGain == choice.outGain;
            });
            if (found != points.end())
                chosen[k] = found->meter;
            else if (auto f = c.measureAt(choice.maxGain, choice.outGain, trialWork); f.code != noFailure)
                failed(k, f);
            else
                chosen[k] = c.points().back().meter;
        });
        order = run.liveOrder();
        LoudnessMeter set;
        for (const size_t k : order)
            if (chosen[k] != nullptr && run.tracks[k]->target > -99.0f)
                set.addLongTermOf(*chosen[k]);
        if (set.integrated <= -99.0f || std::abs(set.integrated - run.target) <= kAimTolerance)
            break;
        shift += run.target - set.integrated;
    }

    if (run.progress.cancelled())
        return cancelledFailure();
    for (const size_t k : order)
    {
        auto& t = *run.tracks[k];
        if (t.target <= -99.0f)
            setGainsOn(*t.processor, t.choice);
        t.fileRenders = 1;
        t.corrected = true;
    }
    deliverAll(run, order, perFile);
    return {};
}

} // namespace kvm::render
