/*
 * Takes tracks from input to written file, each by itself or as a set that shares one shift in
 * loudness. When correction is wanted and possible, the chain is rendered once into a
 * TrackCorrection, and the gain search and the file work from that; otherwise the settings are
 * rendered as they stand. The order is fixed: the Assistant needs the stretch that measureInput
 * finds, and the search needs the chain pass. Each step leaves its results in the Track for the
 * next one. A track's failure stays with that track, while a failing Assistant ends a whole album.
 */
#include "MasterRun.h"

#include "Workers.h"

#include "analysis/LoudnessMeter.h"
#include "core/ParameterIds.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <thread>

namespace kvm::cli
{

const char* const kNotCorrected = "the Assistant's proposal for its loudest 30 s, not corrected (--no-correction)";

namespace
{

// Upper limit of the passage given to the Assistant; a shorter input is used whole.
constexpr double kAssistSeconds = 30.0;
// The loudness the search aims for: a retry follows a file further off.
constexpr float kAimTolerance = 0.1f;
// Gains apart that the first search may read between; a retry reads closer.
constexpr float kFirstAcceptWidth = 1.0f;
// Also used by the album from its second round on, when the shift is already close.
constexpr float kRetryAcceptWidth = 0.3f;
constexpr int kMaxFileRenders = 3;

// Work per second of input, for the progress bar (see kWorkMeasure).
constexpr double kWorkChain = 0.8;      // the chain up to the maximizer
constexpr double kWorkTrial = 0.05;     // one loudness trial
constexpr double kWorkFile = 0.12;      // writing the file from the chain's output
constexpr double kWorkPlain = 1.0;      // a plain render
// Has to match the number of offsets in bankAround, because both planWork and renderChainPass
// reckon the chain's share of the progress with it.
constexpr double kBankSize = 3.0;       // trials planned alongside the chain

std::string minutesText(double seconds)
{
    // Rounds down and treats negative times as 0, so 125.7 s gives "2:05". Minutes are not carried
    // into hours: 3725 s gives "62:05".
    const auto s = static_cast<long>(std::floor(std::max(0.0, seconds)));
    char text[24];
    std::snprintf(text, sizeof(text), "%ld:%02ld", s / 60, s % 60);
    return text;
}

std::string assistantNote(const Track& source, const std::string& text, bool ofSet)
{
    // The stretch is kept in samples, so the input's own rate turns it into seconds. The length
    // named in the text is the real one, rounded: an input of 12.4 s reads "the loudest 12 s".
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
    // Readings of -99 or lower stand for "not measurable". Without both readings there is no gain
    // to centre on, and an empty bank leaves the measuring to the search.
    if (stretchLufs <= -99.0f || wholeLufs <= -99.0f)
        return {};
    // With an Assistant gain of 6 dB, a stretch at -14 LUFS and a whole at -16 LUFS, the base is 8
    // dB and the bank 7.5, 8.5 and 9.5 dB. A whole louder than its stretch does not move the base
    // down.
    const float base = assistantGain + std::max(0.0f, stretchLufs - wholeLufs);
    std::vector<float> gains;
    for (const float g : { base - 0.5f, base + 0.5f, base + 1.5f })
        if (g >= 0.0f && g <= 24.0f)
            gains.push_back(g);
    // Past the top of the range the limit itself is worth a trial: a base of 24.2 keeps 23.7,
    // drops 24.7 and 25.7, and gains 24.0.
    if (base > 24.0f)
        gains.push_back(24.0f);
    return gains;
}


// Switches the maximizer on as well, since a gain on a disabled stage would change nothing.
// setParameter snaps each value to the parameter's legal steps, so callers read the settings back
// before they render or compare gains.
void setGainsOn(MasterProcessor& p, const GainChoice& choice)
{
    setParameter(p, "maxOn", 1.0);
    setParameter(p, "maxGain", choice.maxGain);
    setParameter(p, "outGain", choice.outGain);
}

// The search and the file: renders the file at the gain the search picks
// and, when it lands further off than the aim, searches closer and renders
// again (the closest attempt is kept).
Failure correctAndWrite(Run& run, Track& t, int threads)
{
    auto& c = *t.correction;
    const auto trialWork = run.extraWork(kWorkTrial);
    const auto fileWork = run.work(kWorkFile);
    float acceptWidth = kFirstAcceptWidth;
    // Larger than the 1e6 given to an unmeasurable file, so the first finished attempt is kept in
    // either case.
    float bestMiss = 1e9f;
    PendingOutput best;
    StreamMeasure bestAfter;
    GainChoice bestChoice;
    for (int attempt = 0; attempt < kMaxFileRenders; ++attempt)
    {
        auto choice = searchGain(c, t.target, acceptWidth, threads, trialWork);
        // Through the parameters, so that the file is what the plug-in
        // renders with these settings, to the bit.
        setGainsOn(*t.processor, choice);
        const auto settings = engineSettingsOf(*t.processor);
        // From here on the choice holds the gains as the parameters took them, not as the search
        // returned them. The render and the kept choice therefore describe the same file.
        choice.maxGain = settings.max.maxGain;
        choice.outGain = settings.out.outGain;
        PendingOutput pending;
        StreamMeasure after;
        if (auto f = openOutput(t.outFile, run.plan, t.in, pending); f.code != exitOk)
            return f;
        // planWork counted one file render per track, so each retry adds its own share to the
        // total before reporting any progress.
        if (t.fileRenders > 0)
            run.progress->addWork(t.seconds * kWorkFile);
        if (auto f = c.renderFile(choice.maxGain, choice.outGain, *pending.writer, after, threads >= 2, fileWork);
            f.code != exitOk)
            return f;
        if (auto f = closeOutput(t.outFile, pending); f.code != exitOk)
            return f;
        ++t.fileRenders;
        const float miss = after.integrated() > -99.0f ? std::abs(after.integrated() - t.target) : 1e6f;
        // The output, its measurement and its gains are replaced together, so they describe one
        // attempt. On a tie the earlier attempt stays.
        if (miss < bestMiss)
        {
            bestMiss = miss;
            best = std::move(pending);
            bestAfter = after;
            bestChoice = choice;
        }
        // Another attempt would not help once the search has run into a limit of the gains, or
        // when the output has no measurable loudness. With a target of -14 LUFS, a file at -14.08
        // ends the loop, while one at -14.3 is searched again with the narrower width.
        if (miss <= kAimTolerance || choice.limit != GainChoice::none || after.integrated() <= -99.0f)
            break;
        acceptWidth = kRetryAcceptWidth;
    }
    t.output = std::move(best);
    t.after = bestAfter;
    t.choice = bestChoice;
    t.corrected = true;
    return {};
}

// The chain's part of the correction: the first pass, with the trials that
// the Assistant's result suggests.
Failure renderChainPass(Run& run, Track& t, const std::vector<float>& bank, bool bankThread)
{
    const auto settings = engineSettingsOf(*t.processor);
    // Keeps the maximizer gain from before any search; the album falls back on it for a track
    // without measurable loudness.
    t.startGain = settings.max.maxGain;
    t.correction = std::make_unique<TrackCorrection>(settings, t.in.rate, t.in.channels, t.in.length);
    // The input is measured along with the chain unless measureInput has already done it, which
    // spares a second reading for loudness.
    StreamMeasure* before = t.beforeMeasured ? nullptr : &t.before;
    if (before != nullptr)
        before->prepare(t.in.rate);
    const auto chainWork = run.work(kWorkChain + kWorkTrial * kBankSize);
    auto f = t.correction->renderChain(t.in, t.inputCopy.get(), before, bank, bankThread, chainWork);
    // The copy of the input has served its purpose after this pass, so it is released before the
    // search and the file render begin.
    t.inputCopy.reset();
    t.latency = t.correction->latency();
    if (f.code == exitOk && before != nullptr)
        t.beforeMeasured = true;
    return f;
}

// Tells whether the output gains shape what ends up in the file. With bypass or delta on, a search
// would steer a signal that is not the master; the reason goes to `why` for the report.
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

// Announces the whole amount of work before any starts, in units weighted by seconds of audio.
// Without the Assistant, a corrected track of 200 s counts 200 * (0.8 + 3 * 0.05 + 0.12) = 214
// units, a plain one 200.
void planWork(Run& run)
{
    const auto live = run.liveOrder();
    double audio = 0.0;
    for (const size_t k : live)
        audio += run.tracks[k]->seconds;
    const double perSecond = (run.options.assist ? kWorkMeasure : 0.0)
                             + (run.correct ? kWorkChain + kBankSize * kWorkTrial + kWorkFile : kWorkPlain);
    run.progress->addWork(audio * perSecond);
    // An album consults the Assistant once for the whole set, other modes once per track.
    if (run.options.assist)
        run.progress->addWork(kWorkAssistant * (run.mode == Mode::album ? 1.0 : static_cast<double>(live.size())));
}

// Reads the input once to measure its loudness, to keep a copy for the chain pass if asked, and to
// find the loudest stretch. The stretch fields it sets are a precondition of assistOn. Losing the
// copy is no failure; a read error is.
Failure measureInput(Track& t, bool keepCopy, bool twoThreads, const WorkDone& done)
{
    // The meter writes its momentary readings into t.steps through this pointer, which is taken
    // back after finish().
    t.before.steps = &t.steps;
    t.before.prepare(t.in.rate);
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
        // Channel 0 and channel channels - 1 are handed on as left and right, so a mono input
        // gives the same channel twice.
        juce::AudioBuffer<float> buffer(in.channels, kEngineBlock);
        for (int64_t pos = 0; pos < in.length; pos += kEngineBlock)
        {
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
        // The decoder thread fills the pipe while this thread measures and copies, so the track's
        // state is touched by one thread.
        BlockPipe pipe(16, kEngineBlock);
        std::thread decoder([&] {
            decoded = decode([&](const float* l, const float* r, int n) { pipe.push(l, r, n); });
            // Closed after a read error too; otherwise the loop below would keep waiting for
            // blocks.
            pipe.close();
        });
        const float *l = nullptr, *r = nullptr;
        int n = 0;
        while (pipe.pop(l, r, n))
            take(l, in.channels == 1 ? l : r, n);
        // `decoded` is written by the decoder thread, so it may be read only after the join.
        decoder.join();
    }
    else
        decoded = decode(take);
    if (! decoded)
        return readFailure(in);
    if (t.inputCopy != nullptr && ! t.inputCopy->finishWriting())
        t.inputCopy.reset();
    t.before.finish();
    t.before.steps = nullptr;
    t.beforeMeasured = true;

    // The stretch of up to 30 s with the most momentary power.
    const auto windowSamples = static_cast<int64_t>(kAssistSeconds * in.rate);
    t.stretchLength = std::min(in.length, windowSamples);
    t.stretchStart = 0;
    std::vector<double> power;
    power.reserve(t.steps.size());
    // Turns LUFS back into mean power by undoing L = -0.691 + 10 * log10(power), as levels in dB
    // cannot be averaged directly. -0.691 LUFS gives 1.0, and unmeasurable steps count as zero
    // power.
    for (const float m : t.steps)
        power.push_back(m > -99.0f ? std::pow(10.0, (m + 0.691) / 10.0) : 0.0);
    if (power.empty())
        return {};
    const auto stepSamples = static_cast<int64_t>(std::llround(in.rate / 10.0));
    // The stretch in steps of 100 ms: 30 s make 300, 12.34 s make 123. The clamp keeps at least
    // one step and never more than were measured.
    const size_t window = std::clamp<size_t>(static_cast<size_t>(t.stretchLength / stepSamples), 1, power.size());
    // Starts below zero so that a silent input, whose sums are all 0, still yields a stretch.
    double sum = 0.0, best = -1.0;
    size_t bestEnd = window - 1;
    // A running sum adds the newest step and drops the one that leaves the window. With a window
    // of 3 and powers 1, 4, 2, 5 the sums are 7 and 11, so the stretch ends at step 3. Equal sums
    // keep the earlier stretch.
    for (size_t k = 0; k < power.size(); ++k)
    {
        sum += power[k];
        if (k >= window)
            sum -= power[k - window];
        if (k + 1 >= window && sum > best)
            best = sum, bestEnd = k;
    }
    // The mean rather than the sum, so that processAlbum can compare tracks whose windows differ
    // in length.
    t.stretchPower = best / static_cast<double>(window);
    // At 44100 Hz a window of 300 steps ending with step 449 begins at 450 * 4410 - 1323000 =
    // 661500, which is 15 s. The clamp keeps the whole stretch inside the input.
    if (in.length > windowSamples)
        // Step k ends at sample (k + 1) * stepSamples.
        t.stretchStart = std::clamp<int64_t>(static_cast<int64_t>(bestEnd + 1) * stepSamples - windowSamples, 0,
                                             in.length - windowSamples);
    return {};
}

// Runs the Assistant on the stretch found by measureInput, with p's present settings as its
// starting point. The proposal is returned in `outcome` and not applied here, because an album
// gives it to several processors.
Failure assistOn(MasterProcessor& p, Track& source, AssistantOutcome& outcome)
{
    const auto& in = source.in;
    const int n = static_cast<int>(source.stretchLength);
    juce::AudioBuffer<float> passage(in.channels, n);
    if (! readInput(in, passage, n, source.stretchStart))
        return readFailure(in);

    // Measures the passage by itself: bankAround needs its distance from the loudness of the
    // whole.
    LoudnessMeter meter;
    meter.prepare(in.rate);
    meter.process(passage.getReadPointer(0), passage.getReadPointer(in.channels - 1), n);
    outcome.stretchLufs = meter.integrated;

    const auto current = engineSettingsOf(p);
    const float target = p.getRawValues()[static_cast<size_t>(index(ParamIndex::targetLufs))]->load();
    outcome.result = runAssistant(passage.getReadPointer(0), passage.getReadPointer(in.channels - 1), n, in.rate, current,
                                  p.currentTargetCurve(), target);
    if (! outcome.result.ok)
        return { exitAssistant, "Master Assistant: " + outcome.result.text };
    return {};
}

// Explains why a corrected file is off its target, from the limit the search reported. Without a
// limit, the step size of the gain is what remains.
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

// Masters one track from start to end. Nothing is returned: an error goes into t.failure and ends
// the work on this track.
void processAlone(Run& run, Track& t, int threads)
{
    auto& p = *t.processor;
    std::vector<float> bank;
    if (run.options.assist)
    {
        // The copy is kept only if a chain pass may follow to use it.
        if (auto f = measureInput(t, run.correct, threads >= 2, run.work(kWorkMeasure)); f.code != exitOk)
        {
            t.failure = f;
            return;
        }
        AssistantOutcome outcome;
        const auto f = assistOn(p, t, outcome);
        // Comes before the check, so the Assistant's planned share is counted even if it gives no
        // result.
        run.progress->advance(kWorkAssistant);
        if (f.code != exitOk)
        {
            t.failure = f;
            return;
        }
        // Has to precede the reading of the settings below, which decide whether correction is
        // possible and what the chain renders.
        p.applyResult(outcome.result);
        t.assistantText = assistantNote(t, outcome.result.text, false);
        bank = bankAround(outcome.result.settings.max.maxGain, outcome.stretchLufs, t.before.integrated());
    }
    t.aimed = run.aimed;
    // -100 lies below the -99 limit of measurable loudness and so marks "no target".
    t.target = run.aimed ? run.target : -100.0f;

    std::string why;
    if (run.correct && correctionPossible(engineSettingsOf(p), why))
    {
        if (auto f = renderChainPass(run, t, bank, threads >= 2); f.code != exitOk)
            t.failure = f;
        else if (auto g = correctAndWrite(run, t, threads); g.code != exitOk)
            t.failure = g;
        return;
    }
    // `why` is filled only when correction was wanted but not possible; without that wish the
    // report names the option instead.
    if (run.aimed)
        t.miss = run.correct ? why : std::string(kNotCorrected);

    // A plain render of the settings as they are.
    if (auto f = openOutput(t.outFile, run.plan, t.in, t.output); f.code != exitOk)
    {
        t.failure = f;
        return;
    }
    StreamMeasure* before = t.beforeMeasured ? nullptr : &t.before;
    if (auto f = renderPlain(p, t.in, t.output.writer.get(), before, t.after, run.work(kWorkPlain)); f.code != exitOk)
    {
        t.failure = f;
        return;
    }
    t.latency = p.getLatencySamples();
    t.beforeMeasured = true;
    if (auto f = closeOutput(t.outFile, t.output); f.code != exitOk)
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
            if (auto f = measureInput(*run.tracks[k], false, false, run.work(kWorkMeasure)); f.code != exitOk)
                failed(k, f);
        });
        // Asked again after each parallel step, so that tracks that failed in it take no further
        // part.
        order = run.liveOrder();
        if (order.empty())
            return {};
        // The loudest of the longest stretches: a short loud track does not
        // outweigh 30 s of a long one.
        double longest = 0.0;
        for (const size_t k : order)
            longest = std::max(longest, static_cast<double>(run.tracks[k]->stretchLength) / run.tracks[k]->in.rate);
        // The 0.05 s absorb rounding between sample rates. With a longest stretch of 30 s, a track
        // of 12 s is not full and cannot become the source, however loud it is.
        const auto full = [&](size_t k) {
            return static_cast<double>(run.tracks[k]->stretchLength) / run.tracks[k]->in.rate >= longest - 0.05;
        };
        // The first track may not be full itself; the loop then replaces it with the first full
        // one and compares power from there on.
        size_t source = order.front();
        for (const size_t k : order)
            if (full(k) && (! full(source) || run.tracks[k]->stretchPower > run.tracks[source]->stretchPower))
                source = k;
        auto& s = *run.tracks[source];
        const auto f = assistOn(*s.processor, s, outcome);
        run.progress->advance(kWorkAssistant);
        if (f.code != exitOk)
            return f;
        for (const size_t k : order)
            run.tracks[k]->processor->applyResult(outcome.result);
        run.assistantText = assistantNote(s, outcome.result.text, order.size() > 1);
    }

    std::string why;
    // The first live track's settings answer for the set.
    const bool possible = ! order.empty() && correctionPossible(engineSettingsOf(*run.tracks[order.front()]->processor), why);
    if (! run.correct || ! possible)
    {
        // One chain, rendered as it is.
        runInParallel(order, run.jobs, [&](size_t k) {
            auto& t = *run.tracks[k];
            // The set has the target; the album's row says how far it is.
            if (auto f = openOutput(t.outFile, run.plan, t.in, t.output); f.code != exitOk)
                return failed(k, f);
            StreamMeasure* before = t.beforeMeasured ? nullptr : &t.before;
            if (auto f = renderPlain(*t.processor, t.in, t.output.writer.get(), before, t.after, run.work(kWorkPlain));
                f.code != exitOk)
                return failed(k, f);
            t.latency = t.processor->getLatencySamples();
            t.beforeMeasured = true;
            if (auto f = closeOutput(t.outFile, t.output); f.code != exitOk)
                failed(k, f);
        });
        return {};
    }

    // The set's loudness before, when the Assistant's reading has given it.
    const auto setLoudness = [&](bool after) {
        // Pools the tracks' long-term readings into one meter instead of averaging their loudness
        // figures, so the result is that of the set as one programme.
        LoudnessMeter set;
        for (const size_t k : run.liveOrder())
            set.addLongTermOf(after ? run.tracks[k]->after.loudness() : run.tracks[k]->before.loudness());
        return set.integrated;
    };
    std::vector<float> bank;
    if (run.options.assist)
        bank = bankAround(outcome.result.settings.max.maxGain, outcome.stretchLufs, setLoudness(false));
    const int perFile = run.spareThreads(order.size());
    // Has to finish before the shift is worked out: without the Assistant, it is this pass that
    // measures the inputs.
    runInParallel(order, run.jobs, [&](size_t k) {
        if (auto f = renderChainPass(run, *run.tracks[k], bank, perFile >= 2); f.code != exitOk)
            failed(k, f);
    });

    // Every track aims at its own loudness moved by the same amount. The
    // amount follows the set's loudness, measured at the very gains the files
    // get, until the set is on target; then the files are written.
    order = run.liveOrder();
    const auto trialWork = run.extraWork(kWorkTrial);
    // Indexed by track number, not by position in `order`, so parallel jobs write to separate
    // slots and the slots stay valid when a track drops out.
    std::vector<std::shared_ptr<const LoudnessMeter>> chosen(run.tracks.size());
    // With a target of -14 LUFS and a set at -17.2 the shift is 3.2 dB, so a track at -20 aims at
    // -16.8 and keeps its distance from the others.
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
            // The search may have measured these very gains already, and that reading is reused.
            // The comparison is exact, since a reading at a neighbouring step would belong to
            // another file. Otherwise one more trial appends its point at the end of the list.
            const auto& points = c.points();
            const auto found = std::find_if(points.begin(), points.end(), [&](const GainPoint& q) {
                return q.gain == choice.maxGain && q.outGain == choice.outGain;
            });
            if (found != points.end())
                chosen[k] = found->meter;
            else if (auto f = c.measureAt(choice.maxGain, choice.outGain, trialWork); f.code != exitOk)
                failed(k, f);
            else
                chosen[k] = c.points().back().meter;
        });
        order = run.liveOrder();
        // Tracks without a loudness target are left out, so they do not weigh on the set's figure.
        LoudnessMeter set;
        for (const size_t k : order)
            if (chosen[k] != nullptr && run.tracks[k]->target > -99.0f)
                set.addLongTermOf(*chosen[k]);
        if (set.integrated <= -99.0f || std::abs(set.integrated - run.target) <= kAimTolerance)
            break;
        // Corrects by what is still missing: a set that came out at -14.6 for a target of -14
        // raises the shift by 0.6 dB.
        shift += run.target - set.integrated;
    }

    runInParallel(order, run.jobs, [&](size_t k) {
        auto& t = *run.tracks[k];
        // Tracks without measurable loudness left the rounds before their gains were set, so their
        // processors get them now.
        if (t.target <= -99.0f)
            setGainsOn(*t.processor, t.choice);
        if (auto f = openOutput(t.outFile, run.plan, t.in, t.output); f.code != exitOk)
            return failed(k, f);
        if (auto f = t.correction->renderFile(t.choice.maxGain, t.choice.outGain, *t.output.writer, t.after, perFile >= 2,
                                              run.work(kWorkFile));
            f.code != exitOk)
            return failed(k, f);
        // One render is enough here, because the rounds have already measured the set at these
        // gains.
        t.fileRenders = 1;
        t.corrected = true;
        if (auto f = closeOutput(t.outFile, t.output); f.code != exitOk)
            failed(k, f);
    });
    return {};
}

} // namespace kvm::cli
