/*
 * Brings one file to a loudness target by trying gains on a stored intermediate signal. Control
 * starts in renderChain, which fills the scratch file with the maximizer's input and sets `skip`,
 * `outLength` and the unlimited levels; measure, measureAt and renderFile read these, so they need
 * it to have succeeded first. Trials and the final render both run an OutputStage over the same
 * scratch samples, drop `skip` samples of delay, and append their results to `measured`.
 * searchGain steers by that list and the unlimited level, asking for more measurements until two
 * gains lie close around the target.
 */
#include "render/Correction.h"

#include "render/Output.h"
#include "render/OutputStage.h"
#include "render/Workers.h"

#include "dsp/MasterChain.h"
#include "dsp/Maximizer.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <thread>

namespace kvm::render
{

namespace
{

constexpr float kMaxGainTop = 24.0f;   // the maximizer gain parameter's range
constexpr float kOutGainBottom = -24.0f; // the output gain parameter's lower end
constexpr float kGainStep = 0.1f;      // both parameters' step

// Rounds to the nearest 0.1 dB, halves away from zero: 3.14 becomes 3.1 and -2.46 becomes -2.5.
float toStep(float db) { return std::round(db / kGainStep) * kGainStep; }

// The file's loudness at one maximizer gain: the output stage fed the
// maximizer's input from the engine's first sample, metered over the samples
// that go into the file.
class LoudnessTrial
{
public:
    LoudnessTrial(const EngineSettings& settings, float gain, float outGain, double rate, int channelsIn, int64_t skipIn,
                  int64_t endIn, bool oneChannelIn)
        : channels(channelsIn), oneChannel(oneChannelIn && channelsIn == 1), skip(skipIn), end(endIn)
    {
        auto s = settings;
        s.max.maxGain = gain;
        s.out.outGain = outGain;
        stage.prepare(rate, s, channels);
        meter.prepare(rate);
        left.resize(kEngineBlock);
        right.resize(kEngineBlock);
    }

    // May be called with any block length; the position carries over, so successive calls must
    // pass consecutive samples. The input is copied because the stage works in place and several
    // trials are fed from the same buffers.
    void feed(const float* inLeft, const float* inRight, int n)
    {
        for (int done = 0; done < n;)
        {
            const int k = std::min(n - done, kEngineBlock);
            std::copy(inLeft + done, inLeft + done + k, left.begin());
            std::copy(inRight + done, inRight + done + k, right.begin());
            stage.process(left.data(), right.data(), k, false);
            // Cuts the block to the file's part of the output, the range from `skip` up to but not
            // including `end`. With position 1000, a block of 512 and skip 1200, `from` is 1200
            // and `to` is 1512: offset 200, count 312. A block wholly before or after the file
            // gives to <= from and is not metered.
            const int64_t from = std::max(position, skip), to = std::min(position + k, end);
            if (to > from)
            {
                const auto offset = static_cast<size_t>(from - position);
                const int count = static_cast<int>(to - from);
                // A null second channel makes the meter count one channel. Otherwise a mono file
                // is metered as the same signal on both sides, which reads about 3 dB higher.
                meter.process(left.data() + offset,
                              oneChannel ? nullptr : (channels == 1 ? left.data() : right.data()) + offset, count);
                double sum = 0.0;
                for (int i = 0; i < count; ++i)
                    sum += static_cast<double>(left[offset + static_cast<size_t>(i)]) * left[offset + static_cast<size_t>(i)];
                if (channels == 2)
                    for (int i = 0; i < count; ++i)
                        sum += static_cast<double>(right[offset + static_cast<size_t>(i)]) * right[offset + static_cast<size_t>(i)];
                squares += sum;
                // Counts samples across channels, so the RMS is the mean over both: 512 stereo
                // frames add 1024.
                squaresCount += static_cast<int64_t>(count) * channels;
            }
            position += k;
            done += k;
        }
    }

    float lufs() const noexcept { return meter.integrated; }
    float rmsDb() const noexcept
    {
        // No samples, or digital silence, gives -100 rather than the logarithm of zero. The search
        // skips anything at or below -99 as unmeasurable.
        return squaresCount > 0 && squares > 0.0
                   ? static_cast<float>(std::max(-100.0, 10.0 * std::log10(squares / static_cast<double>(squaresCount))))
                   : -100.0f;
    }
    const LoudnessMeter& loudness() const noexcept { return meter; }

private:
    OutputStage stage;
    LoudnessMeter meter;
    std::vector<float> left, right;
    int channels;
    bool oneChannel;       // a mono file's loudness as one channel
    int64_t skip, end;     // the file's part of the engine's output
    double squares = 0.0;  // sum of the file's squared samples so far
    int64_t squaresCount = 0;
    // Decides what lies inside the file, so it also advances over samples that are not metered.
    int64_t position = 0;  // engine samples fed so far
};

using GainPair = std::pair<float, float>; // maximizer gain, output gain

// The trials come back in the order of `gains`; callers pair the two by index. Each trial has its
// own output stage and meter, so different trials can run on different threads.
std::vector<std::unique_ptr<LoudnessTrial>> makeTrials(const std::vector<GainPair>& gains, const EngineSettings& settings,
                                                       double rate, int channels, int64_t skip, int64_t end,
                                                       bool oneChannel)
{
    std::vector<std::unique_ptr<LoudnessTrial>> trials;
    for (const auto& [g, out] : gains)
        trials.push_back(std::make_unique<LoudnessTrial>(settings, g, out, rate, channels, skip, end, oneChannel));
    return trials;
}

std::vector<GainPair> withOutGain(const std::vector<float>& gains, float outGain)
{
    std::vector<GainPair> pairs;
    for (const float g : gains)
        pairs.emplace_back(g, outGain);
    return pairs;
}

// The meter is copied into the point, since the points outlive the trials they come from.
GainPoint pointOf(const GainPair& gains, const LoudnessTrial& trial, LevelMeasure measure)
{
    return { gains.first, gains.second, trial.lufs(), measure == LevelMeasure::rms ? trial.rmsDb() : trial.lufs(),
             std::make_shared<const LoudnessMeter>(trial.loudness()) };
}

} // namespace

TrackCorrection::TrackCorrection(const EngineSettings& settingsIn, double sampleRate, int channelsIn, int64_t lengthIn,
                                 double outputRate, bool forceMaximizer, LevelMeasure measureIn, bool oneChannelIn,
                                 const std::atomic<bool>* cancelIn)
    : settings(settingsIn), rate(sampleRate), channels(channelsIn), length(lengthIn), stageRate(outputRate),
      outLength(lengthIn), levelKind(measureIn), oneChannel(oneChannelIn && channelsIn == 1), cancel(cancelIn)
{
    // The flag can only switch the maximizer on. Without it a maximizer that is off stays off,
    // also in the trials and the final render.
    if (forceMaximizer)
        settings.max.maxOn = true;
    maximizerLatency = Maximizer::lookaheadFor(rate) + Maximizer::kFixedDelay;
}

Failure TrackCorrection::renderChain(InputFile& in, const FloatCache* copy, StreamMeasure* before,
                                     const std::vector<float>& gains, bool bankThread, const WorkDone& done)
{
    juce::ScopedNoDenormals noDenormals;
    if (! cache.open())
        return { outputUnwritable, cache.error() };

    // The engine as the processor drives it, with the maximizer passing its
    // input through (delayed by its own latency) and nothing after it.
    auto chainSettings = settings;
    // Only this copy is changed; the trials below are built from `settings` and apply the real
    // maximizer and output gain themselves. Leaving the output gain in here would put it into the
    // scratch file and so apply it twice.
    chainSettings.max.maxOn = false;
    chainSettings.out.outGain = 0.0f;
    chainSettings.out.dither = 0;
    chainSettings.out.monitor = 0;
    auto chain = std::make_unique<MasterChain>();
    chain->updateSettings(chainSettings);
    chain->prepare(rate, kEngineBlock);
    engineLatency = chain->getLatency();

    // The maximizer's input is needed up to the file's last sample.
    const int64_t needed = engineLatency + length;
    // The chain's output lags the maximizer's input by maximizerLatency, so the chain must run
    // that much longer. With a maximizer latency of 100, an engine latency of 300 and 1000 input
    // frames, `needed` is 1300 and the stream ends at 1400.
    const int64_t streamEnd = maximizerLatency + needed;

    // Converted, the scratch file holds the maximizer's input at the file's
    // rate from the file's first sample on: the chain's own delay is dropped
    // before the converter, whose delay the converter removes itself.
    std::unique_ptr<io::Resampler> resampler;
    // The delay of what comes before the maximizer: 200 in the example above.
    const int64_t chainDelay = engineLatency - maximizerLatency;
    if (converted())
    {
        std::string why;
        resampler = io::Resampler::create(rate, stageRate, 2, why);
        if (resampler == nullptr)
            return { outputFormat, "cannot convert " + std::to_string(static_cast<long>(rate)) + " Hz to "
                                     + std::to_string(static_cast<long>(stageRate)) + " Hz: " + why };
        outLength = resampler->outputLength(length);
        // The scratch file now starts at the file's first sample, so only the output stage's own
        // delay is left to drop, computed at the delivered rate. Unconverted, the scratch file
        // still contains the chain's delay and the whole engine latency is dropped.
        skip = Maximizer::lookaheadFor(stageRate) + Maximizer::kFixedDelay;
    }
    else
    {
        outLength = length;
        skip = engineLatency;
    }

    const auto pairs = withOutGain(gains, settings.out.outGain);
    auto trials = makeTrials(pairs, settings, stageRate, channels, skip, skip + outLength, oneChannel);
    // What follows the chain: keeping its output and the trials, on a
    // thread of their own when asked.
    bool cached = true;
    // One mean square per frame, whatever the channel count, so the counter grows by n. Left and
    // right both at 0.5 add 0.25 per frame, as stereo or as mono.
    double squares = 0.0;
    int64_t squaresCount = 0;
    const auto store = [&](const float* l, const float* r, int n) {
        // After a failed append nothing more is appended, but the pass runs on; the failure is
        // reported once the loop has ended.
        cached = cached && cache.append(l, r, n);
        // The unlimited level, for the search's first guess (mono files: the
        // mix the file gets, near enough).
        for (int i = 0; i < n; ++i)
            squares += channels == 2 ? (static_cast<double>(l[i]) * l[i] + static_cast<double>(r[i]) * r[i]) * 0.5
                                     : 0.25 * (static_cast<double>(l[i]) + r[i]) * (static_cast<double>(l[i]) + r[i]);
        squaresCount += n;
        for (auto& t : trials)
            t->feed(l, r, n);
    };
    // Room for about twice what one engine block converts to. If a block were 512 frames, 96 kHz
    // to 44.1 kHz would give ceil(235.2) * 2 + 1024 = 1496.
    const int convertedBlock = static_cast<int>(std::ceil(kEngineBlock * stageRate / rate)) * 2 + 1024;
    std::vector<float> convertedLeft(resampler != nullptr ? static_cast<size_t>(convertedBlock) : 0u),
        convertedRight(convertedLeft.size());
    // Three positions on one path: maximizer-input samples received from the chain, frames handed
    // to the converter (at most `length`), and converted frames stored (at most `outLength`).
    int64_t chainTaken = 0, converterFed = 0, convertedKept = 0;
    // Keeps what the converter gives, up to the file's length.
    const auto keepConverted = [&](int got) {
        const int n = static_cast<int>(std::clamp<int64_t>(outLength - convertedKept, 0, got));
        if (n > 0)
            store(convertedLeft.data(), convertedRight.data(), n);
        convertedKept += n;
    };
    const auto follow = [&](const float* l, const float* r, int n) {
        if (resampler == nullptr)
            return store(l, r, n);
        // Drops the chain's delay, then stops after `length` frames. With a chainDelay of 200, a
        // first block of 512 gives from 200 and count 312; later blocks start at 0.
        const int from = static_cast<int>(std::clamp<int64_t>(chainDelay - chainTaken, 0, n));
        const int count = static_cast<int>(std::clamp<int64_t>(length - converterFed, 0, n - from));
        chainTaken += n;
        if (count <= 0)
            return;
        const float* input[2] = { l + from, r + from };
        float* output[2] = { convertedLeft.data(), convertedRight.data() };
        int got = resampler->process(input, count, output, convertedBlock);
        converterFed += count;
        keepConverted(got);
        // A full output buffer means the converter may hold more, so it is asked again with no new
        // input. Each result is stored before the next call overwrites the buffers.
        while (got == convertedBlock)
            keepConverted(got = resampler->process(input, 0, output, convertedBlock));
    };
    std::unique_ptr<BlockPipe> pipe;
    std::thread follower;
    // With the thread running, the scratch file, the trials, the converter and the counters above
    // belong to the follower until it is joined. The loop below must reach them only through the
    // pipe.
    if (bankThread)
    {
        pipe = std::make_unique<BlockPipe>(16, kEngineBlock);
        follower = std::thread([&] {
            juce::ScopedNoDenormals followerNoDenormals;
            const float *l = nullptr, *r = nullptr;
            int n = 0;
            while (pipe->pop(l, r, n))
                follow(l, r, n);
        });
    }

    juce::AudioBuffer<float> input(in.channels, kEngineBlock);
    std::vector<float> left(kEngineBlock), right(kEngineBlock);
    Failure failure;
    for (int64_t s0 = 0; s0 < streamEnd; s0 += kEngineBlock)
    {
        // Leaves by break, not return: the pipe still has to be closed and the follower joined,
        // because destroying a joinable std::thread ends the program.
        if (stopRequested(cancel))
        {
            failure = cancelledFailure();
            break;
        }
        // Past the end of the input the blocks are silence, which pushes the last samples through
        // the chain's delay. With 1000 frames and blocks of 512 this is 512, 488, then 0.
        const int fromFile = static_cast<int>(std::clamp<int64_t>(length - s0, 0, kEngineBlock));
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        if (fromFile > 0)
        {
            if (copy != nullptr ? ! copy->read(s0, left.data(), right.data(), fromFile)
                                : ! readInput(in, input, fromFile, s0))
            {
                failure = copy != nullptr ? Failure{ processingFailed, "read error in " + in.file.getFullPathName().toStdString() }
                                          : readFailure(in);
                break;
            }
            if (copy == nullptr)
            {
                std::copy_n(input.getReadPointer(0), fromFile, left.begin());
                // For a mono input the last channel is also the first, so both sides get the same
                // samples.
                std::copy_n(input.getReadPointer(in.channels - 1), fromFile, right.begin());
            }
            // Must come before the chain, which overwrites these buffers in place. It sees file
            // frames only, not the silence after them.
            if (before != nullptr)
                before->process(left.data(), in.channels == 1 ? left.data() : right.data(), fromFile);
            if (done)
                done(static_cast<double>(fromFile) / rate);
        }

        float* channelPointers[2] = { left.data(), right.data() };
        chain->updateSettings(chainSettings);
        chain->process(channelPointers, 2, kEngineBlock, nullptr);

        // This block holds the maximizer's input from engine sample s0 - maximizerLatency on.
        const int64_t first = s0 - maximizerLatency;
        // Skips output from before the maximizer's first input sample. With a latency of 100 and
        // blocks of 512, the first block has first -100, offset 100 and at most 412 samples to
        // pass on. If the latency exceeds a block, count is zero or negative and the whole block
        // is dropped.
        const int offset = static_cast<int>(std::max<int64_t>(0, -first));
        const int count = static_cast<int>(std::min<int64_t>(kEngineBlock - offset, needed - (first + offset)));
        if (count <= 0)
            continue;
        if (pipe != nullptr)
            pipe->push(left.data() + offset, right.data() + offset, count);
        else
            follow(left.data() + offset, right.data() + offset, count);
    }
    if (pipe != nullptr)
    {
        // Runs after a failure or cancellation too. Only after the join may this thread use the
        // counters, the converter and the trials again, as the flush below does.
        pipe->close();
        follower.join();
    }
    if (resampler != nullptr && failure.code == noFailure)
    {
        // The converter's tail, then silence up to the file's length; the
        // trials go on for the output stage's own delay.
        float* output[2] = { convertedLeft.data(), convertedRight.data() };
        // Starting with got equal to the block size makes the flush run at least once; it goes on
        // while the buffer comes back full.
        for (int got = convertedBlock; got == convertedBlock;)
            keepConverted(got = resampler->process(nullptr, 0, output, convertedBlock));
        std::fill(convertedLeft.begin(), convertedLeft.end(), 0.0f);
        std::fill(convertedRight.begin(), convertedRight.end(), 0.0f);
        while (convertedKept < outLength)
            keepConverted(convertedBlock);
        // This silence goes to the trials alone, not to the scratch file. A trial's output lags
        // its input by `skip`, so the file's last samples emerge only after that many more have
        // been fed.
        for (int64_t fed = 0; fed < skip; fed += convertedBlock)
            for (auto& t : trials)
                t->feed(convertedLeft.data(), convertedRight.data(),
                        static_cast<int>(std::min<int64_t>(convertedBlock, skip - fed)));
    }
    // An earlier read failure or cancellation takes precedence over a failed scratch write.
    if (failure.code == noFailure && ! cached)
        failure = { outputUnwritable, cache.error() };
    if (failure.code != noFailure)
        return failure;
    if (before != nullptr)
        before->finish();
    if (! cache.finishWriting())
        return { outputUnwritable, cache.error() };

    // Puts the chain's reading on the scale of the trials: the output gain, left out of the chain,
    // is added, and 10 * log10(2) = 3.0103 dB comes off when mono counts as one channel. A reading
    // of -20 with an output gain of -1 becomes about -24.0. Silence keeps its marker value.
    unlimitedLufs = chain->getReadouts().outIntegrated;
    if (unlimitedLufs > -99.0f)
        unlimitedLufs += settings.out.outGain - (oneChannel ? 3.0103f : 0.0f);
    if (squaresCount > 0 && squares > 0.0)
        unlimitedRms = static_cast<float>(10.0 * std::log10(squares / static_cast<double>(squaresCount)))
                       + settings.out.outGain;
    for (size_t k = 0; k < pairs.size(); ++k)
        measured.push_back(pointOf(pairs[k], *trials[k], levelKind));
    return {};
}

Failure TrackCorrection::measure(const std::vector<float>& gains, int threads, const WorkDone& done)
{
    return run(withOutGain(gains, settings.out.outGain), threads, done);
}

// The output gain may differ from the one in the settings. searchGain ignores points with another
// output gain, so such a measurement does not disturb it.
Failure TrackCorrection::measureAt(float maxGain, float outGain, const WorkDone& done)
{
    return run({ { maxGain, outGain } }, 1, done);
}

// Each trial reads the whole scratch file by itself, with its own buffers. Results join `measured`
// only after all trials have finished without failure, in the order of `gains`, so a failed or
// cancelled run leaves the list as it was.
Failure TrackCorrection::run(const std::vector<GainPair>& gains, int threads, const WorkDone& done)
{
    const int64_t needed = skip + outLength;
    const auto trials = makeTrials(gains, settings, stageRate, channels, skip, needed, oneChannel);
    std::vector<size_t> order(trials.size());
    for (size_t k = 0; k < order.size(); ++k)
        order[k] = k;
    // Atomic because several jobs may set it. A failed read ends its own job; the others carry on.
    std::atomic<bool> readFailed { false };
    runInParallel(order, threads, [&](size_t k) {
        juce::ScopedNoDenormals noDenormals;
        std::vector<float> left(kEngineBlock), right(kEngineBlock);
        for (int64_t s0 = 0; s0 < needed; s0 += kEngineBlock)
        {
            if (stopRequested(cancel))
                return;
            const int n = static_cast<int>(std::min<int64_t>(kEngineBlock, needed - s0));
            if (! cache.read(s0, left.data(), right.data(), n))
            {
                readFailed = true;
                return;
            }
            trials[k]->feed(left.data(), right.data(), n);
        }
        // Called from the job, so with several threads the calls can overlap. Each finished gain
        // reports the whole input's duration in seconds.
        if (done)
            done(static_cast<double>(length) / rate);
    });
    // A cancelled job just returns, leaving its trial half fed. This check keeps such partial
    // loudness values out of the list.
    if (stopRequested(cancel))
        return cancelledFailure();
    if (readFailed)
        return { processingFailed, "cannot read the scratch file back" };
    for (size_t k = 0; k < gains.size(); ++k)
        measured.push_back(pointOf(gains[k], *trials[k], levelKind));
    return {};
}

Failure TrackCorrection::renderFile(float maxGain, float outGain, float ceiling, io::AudioFileWriter* writer,
                                    StreamMeasure& after, bool twoThreads, const WorkDone& done)
{
    // Works on a copy, so the gains and ceiling given here do not change what later trials use.
    auto s = settings;
    s.max.maxGain = maxGain;
    s.max.maxCeiling = ceiling;
    s.out.outGain = outGain;
    after.prepare(stageRate, false, oneChannel);
    const int64_t end = skip + outLength;

    // Renders the engine's blocks and hands on the file's part of each.
    const auto render = [&](const std::function<void(const float*, const float*, int)>& deliver) {
        juce::ScopedNoDenormals noDenormals;
        OutputStage stage;
        stage.prepare(stageRate, s, channels);
        std::vector<float> left(kEngineBlock), right(kEngineBlock);
        for (int64_t s0 = 0; s0 < end; s0 += kEngineBlock)
        {
            if (stopRequested(cancel))
                return false;
            // Whole engine blocks, as the processor gets them: the dither draws
            // for the right channel follow the left channel's block length.
            if (! cache.read(s0, left.data(), right.data(), kEngineBlock))
                return false;
            stage.process(left.data(), right.data(), kEngineBlock, true);
            // Engine blocks rarely line up with the file's start and end, so the first and last
            // deliveries may be shorter than a block.
            const int64_t from = std::max<int64_t>(s0, skip), to = std::min<int64_t>(s0 + kEngineBlock, end);
            if (to > from)
            {
                const auto offset = static_cast<size_t>(from - s0);
                deliver(left.data() + offset, (channels == 1 ? left.data() : right.data()) + offset, static_cast<int>(to - from));
            }
        }
        return true;
    };
    bool written = true;
    const auto keep = [&](const float* l, const float* r, int count) {
        // After a failed write the remaining blocks are dropped, but the rendering is not told.
        // The loop goes on taking blocks from the pipe, so the renderer can reach its end and be
        // joined.
        if (! written)
            return;
        after.process(l, r, count);
        const float* out[2] = { l, r };
        // Without a writer this counts as success and the pass only measures.
        written = writer == nullptr || writer->write(out, count);
        if (done)
            done(static_cast<double>(count) / stageRate);
    };

    // Set by the renderer thread when there is one, and read only after the join.
    bool rendered = true;
    if (twoThreads)
    {
        BlockPipe pipe(16, kEngineBlock);
        std::thread renderer([&] {
            rendered = render([&](const float* l, const float* r, int n) { pipe.push(l, r, n); });
            // Closed after a failed or cancelled render as well, since the loop below waits for
            // the end of the pipe.
            pipe.close();
        });
        const float *l = nullptr, *r = nullptr;
        int n = 0;
        while (pipe.pop(l, r, n))
            keep(l, channels == 1 ? l : r, n);
        renderer.join();
    }
    else
        rendered = render(keep);

    if (stopRequested(cancel))
        return cancelledFailure();
    if (! rendered)
        return { processingFailed, "cannot read the scratch file back" };
    // `written` can only turn false through a writer, so the pointer is not null here.
    if (! written)
        return writeFailure(writer->error(), {});
    after.finish();
    measured.push_back({ maxGain, outGain, after.integrated(),
                         levelKind == LevelMeasure::rms ? after.rmsDb() : after.integrated(),
                         std::make_shared<const LoudnessMeter>(after.loudness()) });
    return {};
}

// Each round sorts what has been measured and looks for the target between two neighbouring gains.
// If it lies outside them the range is extended, if inside it is narrowed, until the pair is at
// most acceptWidth apart. Points already in the correction, such as those from renderChain, serve
// as the start and save passes.
GainChoice searchGain(TrackCorrection& correction, float target, float acceptWidth, int threads, const WorkDone& done)
{
    const float userOut = correction.settingsOutGain();
    const auto measure = [&](std::vector<float> gains) {
        // Requests are cut to the parameter's range and duplicates removed, so no pass is wasted:
        // { 24, 25.5 } becomes the single gain 24.
        for (auto& g : gains)
            g = std::clamp(g, 0.0f, kMaxGainTop);
        std::sort(gains.begin(), gains.end());
        gains.erase(std::unique(gains.begin(), gains.end()), gains.end());
        return correction.measure(gains, threads, done).code == noFailure;
    };

    for (int round = 0; round < 10; ++round)
    {
        // Measured gains in order, one loudness per gain, nothing unmeasured.
        std::vector<GainPoint> p;
        // Points at another output gain would not be comparable. Exact comparison works because
        // measure() copies this same value into its points.
        for (const auto& point : correction.points())
            if (point.level > -99.0f && point.outGain == userOut)
                p.push_back(point);
        std::sort(p.begin(), p.end(), [](const GainPoint& a, const GainPoint& b) { return a.gain < b.gain; });
        p.erase(std::unique(p.begin(), p.end(), [](const GainPoint& a, const GainPoint& b) { return a.gain == b.gain; }),
                p.end());

        if (p.empty())
        {
            if (correction.chainLevel() <= -99.0f)
                return { 0.0f, userOut, GainChoice::none }; // nothing to measure: silence
            // Assumes 1 dB of gain gives 1 dB of level: a chain level of -20 and a target of -14
            // give 6 dB. The second gain, 7.5, allows for loudness lost to limiting and supplies a
            // slope.
            const float g = std::clamp(target - correction.chainLevel(), 0.0f, kMaxGainTop);
            if (! measure({ g, g + 1.5f }))
                break;
            continue;
        }
        // Slope of loudness over gain between two points, kept where a limiter keeps it.
        const auto slope = [](const GainPoint& a, const GainPoint& b) {
            // Levels of -16 at 6 dB and -15 at 8 dB give 0.5. The lower bound of 0.1 keeps a
            // nearly flat curve from producing a huge step, as the slope is used as a divisor.
            const float s = b.gain > a.gain ? (b.level - a.level) / (b.gain - a.gain) : 1.0f;
            return std::clamp(s, 0.1f, 1.0f);
        };

        // Relies on the order by gain and on loudness rising with it. The result has three cases:
        // no point loud enough, even the lowest gain too loud, or a pair around the target.
        const auto above = std::find_if(p.begin(), p.end(), [&](const GainPoint& q) { return q.level >= target; });
        if (above == p.end())
        {
            const auto& top = p.back();
            if (top.gain >= kMaxGainTop)
                return { kMaxGainTop, userOut, GainChoice::maximizerTop };
            // One point alone gives no slope, so 1 is assumed. With the top at 7.5 dB and -15, a
            // target of -14 and a slope of 0.8, the estimate is 7.5 + 1.25, and 0.25 more to land
            // past the target: 9.0.
            const float s = p.size() >= 2 ? slope(p[p.size() - 2], top) : 1.0f;
            const float g = std::clamp(top.gain + (target - top.level) / s + 0.25f, top.gain + 0.3f, kMaxGainTop);
            if (! measure({ g, g + 1.0f }))
                break;
            continue;
        }
        if (above == p.begin())
        {
            const auto& bottom = p.front();
            // The maximizer gain cannot go lower, so the output gain takes up the rest, decibel
            // for decibel: at -1 dB with a level of -12 and a target of -14 it becomes -3. The
            // minimum below stops rounding to the step from raising it above the user's value.
            if (bottom.gain <= 0.0f)
            {
                const float out = toStep(userOut + target - bottom.level);
                if (out < kOutGainBottom)
                    return { 0.0f, kOutGainBottom, GainChoice::outputBottom };
                return { 0.0f, std::min(out, userOut), GainChoice::none };
            }
            const float s = p.size() >= 2 ? slope(bottom, p[1]) : 1.0f;
            const float g = std::clamp(bottom.gain - (bottom.level - target) / s - 0.25f, 0.0f, bottom.gain - 0.3f);
            if (! measure({ g, std::max(0.0f, g - 1.0f) }))
                break;
            continue;
        }

        const auto& lo = *(above - 1);
        const auto& hi = *above;
        // Straight line between the pair: 6.0 dB at -14.6 and 7.5 dB at -13.4 give 6 + 0.6 * 1.5 /
        // 1.2 = 6.75 for a target of -14. The lower bound on the divisor covers two levels that
        // are almost equal.
        const float estimate = lo.gain + (target - lo.level) * (hi.gain - lo.gain) / std::max(hi.level - lo.level, 1e-4f);
        if (hi.gain - lo.gain <= acceptWidth + 1e-4f)
            return { std::clamp(toStep(estimate), 0.0f, kMaxGainTop), userOut, GainChoice::none };
        // The next two gains sit close around the estimate, so the new pair is usually much
        // narrower. In the example d is min(0.15, 0.375) = 0.15, giving 6.6 and 6.9. The 0.05 dB
        // margins avoid measuring the ends again.
        const float d = std::min(0.15f, (hi.gain - lo.gain) / 4.0f);
        if (! measure({ std::max(estimate - d, lo.gain + 0.05f), std::min(estimate + d, hi.gain - 0.05f) }))
            break;
    }

    // Out of rounds or unreadable: the nearest gain measured.
    GainChoice best;
    float bestMiss = 1e9f;
    // On equal misses the earlier measurement wins. The gain is rounded to the step, so 6.73 is
    // returned as 6.7, slightly off the gain actually measured.
    for (const auto& point : correction.points())
        if (point.level > -99.0f && point.outGain == userOut && std::abs(point.level - target) < bestMiss)
            bestMiss = std::abs(point.level - target), best = { toStep(point.gain), userOut, GainChoice::none };
    return best;
}

} // namespace kvm::render
