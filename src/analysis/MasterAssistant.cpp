/*
 * Proposes a full set of mastering chain settings from a captured stereo passage and a loudness
 * target. runAssistant measures the passage, derives input gain, EQ, dynamics and stereo settings
 * from the results, and then restores the fields the caller fixed. Only then does it render the
 * passage through the proposed chain with the maximizer off. The remaining unknown, the maximizer
 * gain, is found by running that one render through a maximizer and a loudness meter at different
 * gains. The order matters: each stage relies on values settled before it, and a change to the
 * proposal after the render would make the trials measure something else.
 */
#include "analysis/MasterAssistant.h"

#include "analysis/LoudnessMeter.h"
#include "analysis/OctaveBandAnalyser.h"
#include "core/ParameterIds.h"
#include "dsp/Biquad.h"
#include "dsp/Crossovers.h"
#include "dsp/Levels.h"
#include "dsp/MasterChain.h"
#include "dsp/Maximizer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace kvm
{

namespace
{

// Samples per block for both the render and the trials. It also sizes two stack buffers in
// maximizerTrial, so a larger value costs stack there.
constexpr int kRenderBlock = 2048;

// Proposal EQ: fixed bands, each compared with one or two octave bands.
constexpr float kEqFreq[6] = { 70.0f, 160.0f, 450.0f, 1500.0f, 4500.0f, 11000.0f };
// Paired by index with kEqFreq and with the six deviations computed in runAssistant; all three
// must keep the same order.
constexpr float kEqQ[6] = { 0.7f, 0.8f, 0.7f, 0.7f, 0.8f, 0.7f };

// An octave band this far below the mid range is treated as empty: boosting
// it would only lift noise and rumble.
constexpr float kEmptyBandDb = -45.0f;

// Side against mid power in the bass, as lowSideRatio returns it; -15 dB means the side holds
// about 3 % of the mid power.
constexpr float kMonoBassAboveDb = -15.0f;

// DC and infrasonic energy: above this share of the power below 15 Hz the
// subsonic filter goes on at 20 Hz. Of 44 released game soundtracks 43 keep
// their share below -18 dB (most below -30 dB); the one above, at -12 dB,
// carries a rumble below 8 Hz that the limiter would spend its headroom on,
// as it would an offset.
constexpr float kInfrasonicShareDb = -15.0f;
// Cutoff of the measuring low pass in infrasonicShare, separate from the corner of the filter that
// is switched on.
constexpr float kInfrasonicBelowHz = 15.0f;
constexpr float kSubsonicHz = 20.0f;
// One channel measured as one instead of as two loudspeakers: 10 log10(2).
constexpr float kOneChannelDb = 3.0103f;

// Rounds to 0.1 steps, halves away from zero: 2.34 gives 2.3 and -0.25 gives -0.3.
float round1(float x) noexcept
{
    return std::round(10.0f * x) / 10.0f;
}

// Clamps x to lo .. hi. A NaN passes through, since both comparisons with it are false.
float limit(float x, float lo, float hi) noexcept
{
    return std::min(std::max(x, lo), hi);
}

// One printf-style piece of the summary.
template <typename... Args>
void appendFormatted(std::string& text, const char* format, Args... args)
{
    // snprintf cuts a piece longer than 95 characters instead of overrunning the buffer, so long
    // texts are appended directly.
    char buffer[96];
    std::snprintf(buffer, sizeof(buffer), format, args...);
    text += buffer;
}

// The capture as the proposed chain without maximizer would output it.
void renderWithoutMaximizer(std::vector<float>& left, std::vector<float>& right, double fs, const EngineSettings& proposal)
{
    // Works on a copy, because the caller's proposal must keep its maximizer, output gain and
    // dither. These are neutral here so that the result is what the maximizer trials take as their
    // input.
    EngineSettings render = proposal;
    render.max.maxOn = false;
    render.out.outGain = 0.0f;
    render.out.dither = 0;

    // The chain is large; keep it off the worker's stack.
    auto chain = std::make_unique<MasterChain>();
    chain->updateSettings(render);
    chain->prepare(fs, kRenderBlock);

    // The length comes from left alone, so right must hold at least as many samples. Both are
    // overwritten in place.
    const int n = static_cast<int>(left.size());
    for (int start = 0; start < n; start += kRenderBlock)
    {
        float* channels[2] = { left.data() + start, right.data() + start };
        // The last block may be shorter: 5000 samples run as 2048, 2048 and 904.
        chain->process(channels, 2, std::min(kRenderBlock, n - start), nullptr);
    }
}

// Remembers trial results: the final trial often repeats a gain already tried.
class TrialCache
{
public:
    // Keeps pointers and a reference, not copies: the rendered pair and the proposal must outlive
    // the cache. The proposal's maxGain may still change, because each trial replaces it, but any
    // other maximizer field must stay put or the stored results go stale.
    TrialCache(const float* l, const float* r, int count, double rate, const EngineSettings& w, bool single) noexcept
        : left(l), right(r), n(count), fs(rate), proposal(w), oneChannel(single)
    {
    }

    float operator()(float gain)
    {
        // Exact float comparison is intended: only the very same gain may reuse a result. A near
        // miss just costs another trial.
        for (int i = 0; i < used; ++i)
            if (gains[i] == gain)
                return results[i];
        const float loudness = maximizerTrial(left, right, n, fs, proposal, gain, oneChannel);
        // With all slots taken, further results are still returned but no longer stored.
        if (used < kSlots)
        {
            gains[used] = gain;
            results[used] = loudness;
            ++used;
        }
        return loudness;
    }

private:
    // Enough for one search in runAssistant, which tries at most 14 gains: 0 dB, 24 dB, eleven
    // midpoints and the rounded result.
    static constexpr int kSlots = 16;
    const float* left;               // rendered pair
    const float* right;
    int n;                           // rendered length
    double fs;                       // rate
    const EngineSettings& proposal;  // maximizer fields come from here
    bool oneChannel;                 // measure the left channel alone
    float gains[kSlots] {};          // gains tried so far
    float results[kSlots] {};        // their loudness
    int used = 0;                    // slots filled
};

// Puts back every field of the proposal that the caller fixed.
void keepFixed(EngineSettings& w, const EngineSettings& current, const FixedParameters& fixed)
{
    using P = ParamIndex;
    // The offset reaches the same parameter of a later band: band b lies b strides after band 1.
    // This relies on the parameter indices of the bands being evenly spaced.
    const auto kept = [&fixed](P p, int offset = 0) { return fixed.test(static_cast<size_t>(index(p) + offset)); };
    // Fields that are not fixed keep the proposed value. The input and maximizer gains are missing
    // from the list below because runAssistant checks those two itself.
    const auto keep = [&](P p, auto& field, const auto& value, int offset = 0) {
        if (kept(p, offset))
            field = value;
    };

    keep(P::subsonic, w.input.subsonic, current.input.subsonic);
    keep(P::eqOn, w.eq.eqOn, current.eq.eqOn);
    for (size_t b = 0; b < w.eq.eqFreq.size(); ++b)
    {
        const int o = static_cast<int>(b) * kEqBandStride;
        keep(P::eq1Freq, w.eq.eqFreq[b], current.eq.eqFreq[b], o);
        keep(P::eq1Gain, w.eq.eqGain[b], current.eq.eqGain[b], o);
        keep(P::eq1Q, w.eq.eqQ[b], current.eq.eqQ[b], o);
        keep(P::eq1Mode, w.eq.eqMode[b], current.eq.eqMode[b], o);
    }
    keep(P::stabOn, w.stab.stabOn, current.stab.stabOn);
    keep(P::stabAmount, w.stab.stabAmount, current.stab.stabAmount);
    keep(P::stabSpeed, w.stab.stabSpeed, current.stab.stabSpeed);
    keep(P::stabTilt, w.stab.stabTilt, current.stab.stabTilt);
    keep(P::glueOn, w.glue.glueOn, current.glue.glueOn);
    keep(P::glueThreshold, w.glue.glueThreshold, current.glue.glueThreshold);
    keep(P::glueRatio, w.glue.glueRatio, current.glue.glueRatio);
    keep(P::glueAttack, w.glue.glueAttack, current.glue.glueAttack);
    keep(P::glueRelease, w.glue.glueRelease, current.glue.glueRelease);
    keep(P::glueMakeup, w.glue.glueMakeup, current.glue.glueMakeup);
    keep(P::glueScHpf, w.glue.glueScHpf, current.glue.glueScHpf);
    keep(P::glueMix, w.glue.glueMix, current.glue.glueMix);
    keep(P::mbOn, w.mb.mbOn, current.mb.mbOn);
    keep(P::mbMix, w.mb.mbMix, current.mb.mbMix);
    for (size_t b = 0; b < w.mb.mbThr.size(); ++b)
    {
        const int o = static_cast<int>(b) * kMbBandStride;
        keep(P::mb1Thr, w.mb.mbThr[b], current.mb.mbThr[b], o);
        keep(P::mb1Ratio, w.mb.mbRatio[b], current.mb.mbRatio[b], o);
        keep(P::mb1Attack, w.mb.mbAttack[b], current.mb.mbAttack[b], o);
        keep(P::mb1Release, w.mb.mbRelease[b], current.mb.mbRelease[b], o);
        keep(P::mb1Gain, w.mb.mbGain[b], current.mb.mbGain[b], o);
        keep(P::mb1Solo, w.mb.mbSolo[b], current.mb.mbSolo[b], o);
    }
    keep(P::imgOn, w.img.imgOn, current.img.imgOn);
    keep(P::imgMonoBass, w.img.imgMonoBass, current.img.imgMonoBass);
    keep(P::maxOn, w.max.maxOn, current.max.maxOn);
    keep(P::maxCeiling, w.max.maxCeiling, current.max.maxCeiling);
    keep(P::maxRelease, w.max.maxRelease, current.max.maxRelease);
    keep(P::maxMode, w.max.maxMode, current.max.maxMode);
    keep(P::maxTruePeak, w.max.maxTruePeak, current.max.maxTruePeak);
    keep(P::maxLink, w.max.maxLink, current.max.maxLink);
}

// A copy of the passage through the input stage's subsonic filter, its
// mean taken off first: an offset that starts with the passage would
// otherwise ring through the filter as a thump of its own.
void highPassed(const float* in, int n, double fs, std::vector<float>& out)
{
    // Summed in double, so that small samples are not lost against a large running sum in a long
    // passage.
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += in[i];
    const auto mean = static_cast<float>(n > 0 ? sum / n : 0.0);
    Biquad stage1, stage2;
    designButterworthHighPass(stage1, stage2, fs, kSubsonicHz);
    out.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        out[static_cast<size_t>(i)] = stage2.process(stage1.process(in[i] - mean));
}

} // namespace

// For each of three bands, the level in dB that about 95 % of its 50 ms windows do not exceed.
// That describes the loud passages without letting one single peak decide. A band without a
// complete window stays at -100.
std::array<float, 3> bandLevels95(const float* left, const float* right, int numSamples, double fs,
                                  float f1, float f2, float lin)
{
    std::array<float, 3> levels { -100.0f, -100.0f, -100.0f };
    if (numSamples <= 0 || !(fs > 0.0))
        return levels;

    // The split keeps f2 at least 1.25 f1 and limits both to 10 Hz .. 0.49 fs.
    ThreeBandSplit splitLeft;
    // The split carries filter state from sample to sample, so each channel needs its own.
    ThreeBandSplit splitRight;
    splitLeft.design(fs, f1, f2);
    splitRight.design(fs, f1, f2);

    // At 48 kHz a window is 2400 samples. The lower bound of 64 keeps the window usable at very
    // low rates.
    const int window = std::max(64, static_cast<int>(0.05 * fs));
    std::vector<float> lists[3];
    for (auto& list : lists)
        list.reserve(static_cast<size_t>(numSamples / window));

    double sums[3] = { 0.0, 0.0, 0.0 };
    int filled = 0;
    for (int i = 0; i < numSamples; ++i)
    {
        // lin is the proposed input gain, so the levels come out as they will stand behind it in
        // the chain.
        const float xL = lin * left[i];
        const float xR = lin * right[i];
        float bandL[3];
        float bandR[3];
        splitLeft.split(xL, bandL[0], bandL[1], bandL[2]);
        splitRight.split(xR, bandR[0], bandR[1], bandR[2]);
        for (int b = 0; b < 3; ++b)
        {
            const double l = bandL[b];
            const double r = bandR[b];
            // The mean of both channels' power, so identical channels read the same as one of
            // them.
            sums[b] += (l * l + r * r) * 0.5;
        }
        // Samples after the last full window are dropped; a partial one would read too low when
        // divided by the full length.
        if (++filled == window)
        {
            for (int b = 0; b < 3; ++b)
            {
                // The small constant keeps the logarithm finite: a silent window reads -140 dB.
                lists[b].push_back(static_cast<float>(10.0 * std::log10(sums[b] / window + 1.0e-14)));
                sums[b] = 0.0;
            }
            filled = 0;
        }
    }

    for (int b = 0; b < 3; ++b)
    {
        auto& list = lists[b];
        if (list.empty())
            continue;
        // Only the one order statistic is needed, not the whole sorted list.
        const size_t count = list.size();
        // 95 % of the way from index 0 to count - 1, rounded down: 20 windows give 1805 / 100 =
        // 18, the second loudest. A count of 0 would wrap around here, which the check above
        // prevents.
        const size_t index = (95 * count - 95) / 100;
        std::nth_element(list.begin(), list.begin() + static_cast<long>(index), list.end());
        levels[static_cast<size_t>(b)] = list[index];
    }
    return levels;
}

// Side against mid power below fc, in dB. Mono bass comes out strongly negative, bass in one
// channel alone gives 0 dB, and bass in opposite phase is positive.
float lowSideRatio(const float* left, const float* right, int numSamples, double fs, float fc)
{
    if (numSamples <= 0 || !(fs > 0.0))
        return 0.0f;

    // Butterworth Q: alpha = sin(w) / 1.41421356; the design limits fc to 10 Hz .. 0.49 fs.
    constexpr double kQ = 0.70710678;
    // Two equal stages in series double the slope, which keeps wide material above fc from leaking
    // into the sums.
    Biquad mid[2];
    Biquad side[2];
    for (int k = 0; k < 2; ++k)
    {
        designLowPass(mid[k], fs, fc, kQ);
        designLowPass(side[k], fs, fc, kQ);
    }

    double sumMid = 0.0;
    double sumSide = 0.0;
    for (int i = 0; i < numSamples; ++i)
    {
        // For example, 1.0 left and 0.6 right give mid 0.8 and side 0.2, a ratio of -12 dB and
        // thus above the mono bass threshold.
        const float m = (left[i] + right[i]) * 0.5f;
        const float s = (left[i] - right[i]) * 0.5f;
        const double ym = mid[1].process(mid[0].process(m));
        const double ys = side[1].process(side[0].process(s));
        sumMid += ym * ym;
        sumSide += ys * ys;
    }
    // The constants avoid a division by zero and the logarithm of zero; with both sums empty the
    // result is 0 dB.
    return static_cast<float>(10.0 * std::log10((sumSide + 1.0e-12) / (sumMid + 1.0e-12)));
}

// Integrated loudness of the rendered pair after a maximizer at gainDb, everything else taken from
// the proposal. Each call builds a new maximizer and meter, so no trial influences the next and
// the results depend on the gain alone. Returns -100 when there is no value.
float maximizerTrial(const float* left, const float* right, int numSamples, double fs,
                     const EngineSettings& proposal, float gainDb, bool oneChannel)
{
    auto maximizer = std::make_unique<Maximizer>();
    MaximizerSettings settings = proposal.max;
    settings.maxOn = true;
    settings.maxGain = gainDb;
    maximizer->updateSettings(settings);
    maximizer->prepare(fs);
    maximizer->reset();

    // The maximizer delays its output by the lookahead, so its first samples are not programme and
    // stay out of the measurement.
    const int skip = maximizer->getLookahead() + 21;
    if (skip >= numSamples)
        return -100.0f;

    LoudnessMeter meter;
    meter.prepare(fs);

    // Block by block through small copies: the output of each block goes
    // straight to the meter, so no full-length copy of the pair is needed.
    float blockLeft[kRenderBlock];
    float blockRight[kRenderBlock];
    for (int start = 0; start < numSamples; start += kRenderBlock)
    {
        const int len = std::min(kRenderBlock, numSamples - start);
        // The maximizer works in place, and the next trial needs the same untouched render.
        std::copy_n(left + start, len, blockLeft);
        std::copy_n(right + start, len, blockRight);
        maximizer->process(blockLeft, blockRight, len);

        // The skipped stretch may span blocks: with skip 2500 the first block is left out
        // entirely, the second starts at sample 452 and later ones at 0.
        const int first = std::max(skip - start, 0);
        if (first < len)
            meter.process(blockLeft + first, oneChannel ? nullptr : blockRight + first, len - first);
    }
    return meter.integrated;
}

float infrasonicShare(const float* left, const float* right, int numSamples, double fs, float& dcShare)
{
    dcShare = -120.0f;
    if (numSamples <= 0 || !(fs > 0.0))
        return -120.0f;
    constexpr double kQ = 0.70710678;
    double total = 0.0;
    double low = 0.0;
    double dc = 0.0;
    for (const float* channel : { left, right })
    {
        // Declared inside the loop so that the second channel starts with cleared filters.
        Biquad lowPass[2];
        designLowPass(lowPass[0], fs, kInfrasonicBelowHz, kQ);
        designLowPass(lowPass[1], fs, kInfrasonicBelowHz, kQ);
        double sum = 0.0;
        for (int i = 0; i < numSamples; ++i)
        {
            const double x = channel[i];
            const double y = lowPass[1].process(lowPass[0].process(channel[i]));
            total += x * x;
            low += y * y;
            sum += x;
        }
        // The power of an offset is its square times the length. It is taken per channel, since
        // opposite offsets would cancel in a common mean.
        const double mean = sum / numSamples;
        dc += mean * mean * numSamples;
    }
    if (total <= 1.0e-12)
        return -120.0f;
    dcShare = static_cast<float>(10.0 * std::log10(std::max(dc / total, 1.0e-12)));
    return static_cast<float>(10.0 * std::log10(std::max(low / total, 1.0e-12)));
}

// Measures, proposes, renders and then searches the maximizer gain. Fixed parameters are respected
// in two ways: the gains and switches that steer later measurements are checked on the spot, the
// rest is put back by keepFixed before the render.
AssistantResult runAssistant(const float* left, const float* right, int numSamples, double fs,
                             const EngineSettings& current, const TonalCurve& target, float targetLufs,
                             const AssistantOptions& options)
{
    AssistantResult result;
    // An early return thus hands back the caller's settings unchanged.
    result.settings = current;

    const auto& fixed = options.fixed;
    const auto isFixed = [&fixed](ParamIndex p) { return fixed.test(static_cast<size_t>(index(p))); };

    // DC or infrasonic energy would take the limiter's headroom: the subsonic
    // filter goes on, and everything below measures the passage as filtered.
    float dcShare = -120.0f;
    const float lowShare = infrasonicShare(left, right, numSamples, fs, dcShare);
    // A filter already set to 20 Hz or higher is left alone, so the proposal never lowers the
    // caller's corner.
    const bool subsonic = lowShare > kInfrasonicShareDb && current.input.subsonic < kSubsonicHz
                          && !isFixed(ParamIndex::subsonic);
    std::vector<float> filteredLeft, filteredRight;
    // These point either to the caller's samples or into the filtered vectors, which therefore
    // must live as long as the measurements below.
    const float* inLeft = left;
    const float* inRight = right;
    if (subsonic)
    {
        highPassed(left, numSamples, fs, filteredLeft);
        highPassed(right, numSamples, fs, filteredRight);
        inLeft = filteredLeft.data();
        inRight = filteredRight.data();
    }

    CaptureAnalysis a = analyseCapture(inLeft, inRight, numSamples, fs);
    // Brings the reading in line with the trials, which measure one channel alone in this case.
    // The comparison spares the -100 that stands for no value.
    if (options.oneChannel && a.integrated > -99.0f)
        a.integrated -= kOneChannelDb;
    if (!a.ok || a.integrated < -60.0f || a.seconds < 2.0)
    {
        result.text = "not enough audio";
        return result;
    }

    EngineSettings w = current;
    // The render copies the output section as well, so these are cleared before it; they stay
    // cleared in the returned settings.
    w.out.delta = false;
    w.out.bypass = false;
    w.out.monitor = 0;
    if (subsonic)
        w.input.subsonic = kSubsonicHz;

    // Input gain towards -18 LUFS.
    const float g = isFixed(ParamIndex::inGain) ? current.input.inGain
                                                : round1(limit(-18.0f - a.integrated, -12.0f, 12.0f));
    // A passage at -23.4 LUFS gets +5.4 dB, one at -40 LUFS is held at +12 dB. A fixed gain is
    // used as it stands, without rounding.
    w.input.inGain = g;
    const float lin = dbToGain(g);
    // Equals -18 LUFS to within rounding, unless the gain hit its limit or was fixed. The glue
    // threshold follows this value, not the nominal one.
    const float loudnessIn = g + a.integrated;

    // Corrective EQ: 60 % of the deviation from the target curve.
    const TonalCurve& c = a.curve;
    const TonalCurve& t = target;
    // Folds the ten octave bands into six, averaging pairs where an EQ band covers two. Positive
    // means the passage has more than the target and calls for a cut.
    const float deviation[6] = {
        ((c[1] - t[1]) + (c[0] - t[0])) * 0.5f,
        c[2] - t[2],
        ((c[4] - t[4]) + (c[3] - t[3])) * 0.5f,
        ((c[6] - t[6]) + (c[5] - t[5])) * 0.5f,
        c[7] - t[7],
        ((c[9] - t[9]) + (c[8] - t[8])) * 0.5f,
    };
    w.eq.eqOn = true;
    for (int k = 0; k < 6; ++k)
    {
        // 5 dB too much gives -3.0 dB; 8 dB too little asks for +4.8 dB and is held at +3.5 dB.
        // Cuts may go slightly further than boosts.
        float gain = limit(-0.6f * deviation[k], -4.0f, 3.5f);
        // Only the outermost octave decides, here and for the top band; a cut stays allowed.
        if (k == 0 && c[0] < kEmptyBandDb)
            gain = std::min(gain, 0.0f);
        if (k == 5 && c[9] < kEmptyBandDb)
            gain = std::min(gain, 0.0f);
        gain = round1(gain);
        const auto i = static_cast<size_t>(k);
        w.eq.eqFreq[i] = kEqFreq[k];
        w.eq.eqGain[i] = gain;
        w.eq.eqQ[i] = kEqQ[k];
        w.eq.eqMode[i] = 0;
    }

    w.stab.stabOn = true;
    w.stab.stabAmount = 0.35f;
    w.stab.stabSpeed = 2000.0f;
    w.stab.stabTilt = 0.0f;
    // Set regardless of the fixed parameters, as keepFixed does not cover the curve.
    w.stab.targetCurve = target;

    w.glue.glueOn = true;
    // 3 dB above the expected loudness: -18 LUFS gives a threshold of -15 dB.
    w.glue.glueThreshold = limit(loudnessIn + 3.0f, -40.0f, 0.0f);
    w.glue.glueRatio = 2.0f;
    w.glue.glueAttack = 10.0f;
    w.glue.glueRelease = -1.0f;
    w.glue.glueMakeup = 0.0f;
    w.glue.glueScHpf = 90.0f;
    w.glue.glueMix = 1.0f;

    // Dynamics thresholds 4 dB under each band's loud passages.
    w.mb.mbOn = true;
    // Uses the crossover frequencies already in the settings. The levels include the input gain
    // but not the EQ proposed above.
    const auto levels = bandLevels95(inLeft, inRight, numSamples, fs, w.mb.mbLowMid, w.mb.mbMidHigh, lin);
    constexpr float kRatios[3] = { 2.0f, 1.7f, 1.6f };
    constexpr float kAttacks[3] = { 30.0f, 15.0f, 5.0f };
    constexpr float kReleases[3] = { 200.0f, 140.0f, 90.0f };
    for (size_t b = 0; b < 3; ++b)
    {
        // A level of -14.6 dB gives -18.6, rounded to -19 dB. A band that stayed at -100 ends at
        // the lower limit of -50 dB.
        w.mb.mbThr[b] = limit(std::round(levels[b] - 4.0f), -50.0f, 0.0f);
        w.mb.mbRatio[b] = kRatios[b];
        w.mb.mbAttack[b] = kAttacks[b];
        w.mb.mbRelease[b] = kReleases[b];
        w.mb.mbGain[b] = 0.0f;
        w.mb.mbSolo[b] = false;
    }
    w.mb.mbMix = 1.0f;

    // Needs both the switch and the amount, so fixing either one drops the proposal instead of
    // applying half of it.
    const bool monoBass = lowSideRatio(inLeft, inRight, numSamples, fs, 120.0f) > kMonoBassAboveDb
                          && !isFixed(ParamIndex::imgOn) && !isFixed(ParamIndex::imgMonoBass);
    if (monoBass)
    {
        w.img.imgOn = true;
        w.img.imgMonoBass = 100.0f;
    }

    w.max.maxOn = true;
    w.max.maxCeiling = -1.0f;
    w.max.maxTruePeak = true;
    // Mode 2 for targets louder than -10 LUFS; exactly -10 still gets mode 1.
    w.max.maxMode = targetLufs > -10.0f ? 2 : 1;
    w.max.maxRelease = 120.0f;
    w.max.maxLink = 1.0f;
    // Has to come before the EQ maximum, the render and the trials, so that all of them see the
    // settings that are returned.
    keepFixed(w, current, fixed);

    // The largest EQ move of the proposal (the earlier band wins a tie).
    float eqMax = 0.0f;
    for (const float gain : w.eq.eqGain)
        if (std::fabs(gain) > std::fabs(eqMax))
            eqMax = gain;

    // Starts from the raw passage, not the filtered copies: the chain applies the subsonic filter
    // itself and would otherwise filter twice.
    std::vector<float> renderLeft(left, left + numSamples);
    std::vector<float> renderRight(right, right + numSamples);
    if (subsonic)
    {
        // In the running chain the filter has long taken the offset away;
        // a render that starts with it would begin with the filter ringing.
        for (auto* channel : { &renderLeft, &renderRight })
        {
            double sum = 0.0;
            for (const float x : *channel)
                sum += x;
            const auto mean = static_cast<float>(numSamples > 0 ? sum / numSamples : 0.0);
            for (float& x : *channel)
                x -= mean;
        }
    }
    renderWithoutMaximizer(renderLeft, renderRight, fs, w);

    // Maximizer gain: loudness rises monotonically with it, so bisect.
    TrialCache trial(renderLeft.data(), renderRight.data(), numSamples, fs, w, options.oneChannel);
    float loudness = 0.0f;
    const char* suffix = "";
    // With a fixed maximizer gain there is nothing to search, so the trial at 0 dB is saved.
    const float l0 = isFixed(ParamIndex::maxGain) ? 0.0f : trial(0.0f);
    if (isFixed(ParamIndex::maxGain))
    {
        w.max.maxGain = current.max.maxGain;
        loudness = trial(w.max.maxGain);
    }
    else if (l0 > targetLufs + 0.3f)
    {
        // Gain can only add loudness, so 0 dB is the closest the search range gets. Within 0.3 LU
        // above the target no hint is given: the bisection then shrinks towards 0 dB and rounds to
        // it.
        w.max.maxGain = 0.0f;
        loudness = l0;
        suffix = " (mix is louder than the target: lower the input or output gain)";
    }
    else
    {
        // Tests the top of the range first. The bisection needs an upper end that reaches the
        // target.
        const float l24 = trial(24.0f);
        if (l24 < targetLufs)
        {
            w.max.maxGain = 24.0f;
            loudness = l24;
            suffix = " (target not reachable)";
        }
        else
        {
            float lo = 0.0f;
            float hi = 24.0f;
            // hi has reached the target at every step. Eleven halvings narrow 24 dB to about 0.012
            // dB, well below the 0.1 dB rounding that follows.
            for (int step = 0; step < 11; ++step)
            {
                const float mid = (lo + hi) * 0.5f;
                if (trial(mid) < targetLufs)
                    lo = mid;
                else
                    hi = mid;
            }
            // Rounding can move the gain by up to 0.05 dB either way, so the loudness is taken at
            // the rounded gain and not from the last step.
            w.max.maxGain = round1(hi);
            loudness = trial(w.max.maxGain);
        }
    }

    std::string text;
    if (std::fabs(g) > 0.05f && !isFixed(ParamIndex::inGain))
        appendFormatted(text, "input %+.1f dB, ", static_cast<double>(g));
    // The offset is named as the cause when its share lies less than 3 dB under the whole
    // infrasonic share, which is about half of that energy: with -11 dB in total, -12 dB counts as
    // DC offset and -20 dB does not.
    if (subsonic)
        appendFormatted(text, "subsonic %.0f Hz (%s), ", static_cast<double>(kSubsonicHz),
                        dcShare > lowShare - 3.0f ? "DC offset" : "infrasonic energy");
    appendFormatted(text, "EQ up to %+.1f dB", static_cast<double>(eqMax));
    appendFormatted(text, ", glue %.0f dB", static_cast<double>(w.glue.glueThreshold));
    if (monoBass)
        text += ", mono bass 100 Hz";
    appendFormatted(text, ", maximizer +%.1f dB", static_cast<double>(w.max.maxGain));
    appendFormatted(text, " -> %.1f LUFS", static_cast<double>(loudness));
    text += suffix;

    result.ok = true;
    result.settings = w;
    result.text = std::move(text);
    return result;
}

} // namespace kvm
