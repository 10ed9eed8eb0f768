#include "dsp/TruePeakDetector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>

namespace kvm
{

namespace
{

constexpr double kPi = 3.141592653589793;

constexpr int kPhases = TruePeakDetector::kNumPhases;
constexpr int kTaps = TruePeakDetector::kTapsPerPhase;
constexpr int kHpTaps = TruePeakDetector::kHighPassTaps;
constexpr int kHpHalf = kHpTaps / 2;
constexpr int kMargin = TruePeakDetector::kMarginSamples;
constexpr int kCentre = kTaps - 1 - TruePeakDetector::kLatency; // history index of the sample the estimate covers
constexpr int kFirstMarginCentre = kCentre - 1;                 // the margin looks at samples m - 1 .. m + 2
static_assert(kFirstMarginCentre - kHpHalf >= 0 && kFirstMarginCentre + kMargin - 1 + kHpHalf <= kTaps - 1,
              "the high-pass reads only the samples the estimate reads");

// High band: above about 0.4 of the rate, where a 12-tap interpolator no
// longer follows the signal. The response is -1.8 dB at the Nyquist
// frequency, -6 dB at 0.4, -21 dB at 0.3 and below -39 dB under 0.25 of the rate.
constexpr double kHighPassCutoff = 0.4; // fraction of the rate

constexpr int kHalfTaps = kTaps / 2;
constexpr int kPairs = TruePeakDetector::kNumPairs;
using PhaseTable = std::array<float, kPhases * kTaps>;
using PairTable = std::array<float, kPairs * 2 * kHalfTaps>;
using HighPassTable = std::array<float, kHpTaps>;

PairTable makePairs()
{
    // Phase 8 - k is phase k reversed in time, so pair k (k = 1..4; the half
    // phase pairs with itself) is computed from the sums s and differences d
    // of mirrored samples: phase k = A + B, phase 8 - k = A - B, with
    // A = sum of a_j s_j and B = sum of b_j d_j (b = 0 for the half phase).
    PairTable table {};
    for (int k = 1; k <= kPairs; ++k)
        for (int j = 0; j < kHalfTaps; ++j)
        {
            const double early = TruePeakInterpolator::kernel(static_cast<double>(k) / kPhases + (kCentre - j));
            const double late = TruePeakInterpolator::kernel(static_cast<double>(k) / kPhases + (kCentre - (kTaps - 1 - j)));
            const auto row = static_cast<size_t>((k - 1) * 2 * kHalfTaps);
            table[row + static_cast<size_t>(j)] = static_cast<float>(0.5 * (early + late));
            table[row + kHalfTaps + static_cast<size_t>(j)] = k == kPairs ? 0.0f : static_cast<float>(0.5 * (early - late));
        }
    return table;
}

HighPassTable makeHighPass()
{
    // The unit impulse minus a Hann-windowed sinc low-pass.
    HighPassTable table {};
    for (int j = 0; j < kHpTaps; ++j)
    {
        const int d = j - kHpHalf;
        const double x = 2.0 * kHighPassCutoff * d;
        const double sinc = d == 0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
        const double window = 0.5 + 0.5 * std::cos(kPi * d / (kHpHalf + 1));
        const double lowPass = 2.0 * kHighPassCutoff * sinc * window;
        table[static_cast<size_t>(j)] = static_cast<float>((d == 0 ? 1.0 : 0.0) - lowPass);
    }
    return table;
}

} // namespace

const float* TruePeakDetector::phases() noexcept
{
    static const PhaseTable shared = truepeak::kernelPhases<kPhases, kTaps, kCentre>(&TruePeakInterpolator::kernel);
    return shared.data();
}

const float* TruePeakDetector::pairs() noexcept
{
    static const PairTable shared = makePairs();
    return shared.data();
}

const float* TruePeakDetector::highPass() noexcept
{
    static const HighPassTable shared = makeHighPass();
    return shared.data();
}

namespace
{

#if defined(__GNUC__)
// Every sum runs term by term from the oldest sample, in lanes that round
// exactly like scalar sums, so the per-sample and block forms agree bit for bit.
using truepeak::Lanes;
using truepeak::loadLanes;
using truepeak::maxOfMagnitude;

struct Vectors
{
    Lanes a[kHalfTaps];          // a_j of pairs 1..4, one lane per pair
    Lanes b[kHalfTaps];          // b_j of pairs 1..4 (lane 3, the half phase, zero)
    Lanes aSplat[kPairs][kHalfTaps]; // a_j of pair k in every lane
    Lanes bSplat[kPairs][kHalfTaps]; // b_j of pair k in every lane
    Lanes hpSplat[kHpTaps];      // high-pass tap j in every lane
};

Vectors makeVectors()
{
    const float* p = TruePeakDetector::pairs();
    const float* h = TruePeakDetector::highPass();
    Vectors v {};
    for (int k = 0; k < kPairs; ++k)
        for (int j = 0; j < kHalfTaps; ++j)
        {
            const float a = p[k * 2 * kHalfTaps + j];
            const float b = p[k * 2 * kHalfTaps + kHalfTaps + j];
            v.a[j][k] = a;
            v.b[j][k] = b;
            v.aSplat[k][j] = Lanes { a, a, a, a };
            v.bSplat[k][j] = Lanes { b, b, b, b };
        }
    for (int j = 0; j < kHpTaps; ++j)
        v.hpSplat[j] = Lanes { h[j], h[j], h[j], h[j] };
    return v;
}

const Vectors& vectorTables()
{
    static const Vectors shared = makeVectors();
    return shared;
}
#endif

// The estimate of one window (12 samples, oldest first), written plainly.
float estimateOf(const float* window, const float* pairTable, const float* hp) noexcept
{
    float s[kHalfTaps];
    float d[kHalfTaps];
    for (int j = 0; j < kHalfTaps; ++j)
    {
        s[j] = window[j] + window[kTaps - 1 - j];
        d[j] = window[j] - window[kTaps - 1 - j];
    }
    float peak = std::max(0.0f, std::abs(window[kCentre]));
    for (int k = 0; k < kPairs; ++k)
    {
        const float* a = pairTable + k * 2 * kHalfTaps;
        const float* b = a + kHalfTaps;
        float sumA = 0.0f;
        float sumB = 0.0f;
        for (int j = 0; j < kHalfTaps; ++j)
        {
            sumA += a[j] * s[j];
            sumB += b[j] * d[j];
        }
        peak = std::max(peak, std::abs(sumA + sumB));
        peak = std::max(peak, std::abs(sumA - sumB));
    }
    float margin = 0.0f;
    for (int i = 0; i < kMargin; ++i)
    {
        const float* w = window + kFirstMarginCentre - kHpHalf + i;
        float y = 0.0f;
        for (int j = 0; j < kHpTaps; ++j)
            y += hp[j] * w[j];
        margin = std::max(margin, std::abs(y));
    }
    return peak + margin;
}

} // namespace

#if defined(__GNUC__)
TruePeakDetector::TruePeakDetector() noexcept : table(pairs()), hp(highPass()), vectors(&vectorTables()) {}
#else
TruePeakDetector::TruePeakDetector() noexcept : table(pairs()), hp(highPass()) {}
#endif

float TruePeakDetector::push(float x) noexcept
{
    history.take(&x, 1);
    const float* window = history.window();
    history.advance(1);
#if defined(__GNUC__)
    const auto& v = *static_cast<const Vectors*>(vectors);
    // Lane k: pair k + 1.
    Lanes sumA = {};
    Lanes sumB = {};
    for (int j = 0; j < kHalfTaps; ++j)
    {
        sumA += v.a[j] * (window[j] + window[kTaps - 1 - j]);
        sumB += v.b[j] * (window[j] - window[kTaps - 1 - j]);
    }
    const Lanes early = sumA + sumB;
    const Lanes late = sumA - sumB;
    // Lane i: the high-pass on the sample at kFirstMarginCentre + i.
    Lanes band = {};
    for (int j = 0; j < kHpTaps; ++j)
        band += v.hpSplat[j] * loadLanes(window + kFirstMarginCentre - kHpHalf + j);
    float peak = std::max(0.0f, std::abs(window[kCentre]));
    for (int k = 0; k < kPairs; ++k)
    {
        peak = std::max(peak, std::abs(early[k]));
        peak = std::max(peak, std::abs(late[k]));
    }
    float margin = 0.0f;
    for (int i = 0; i < kMargin; ++i)
        margin = std::max(margin, std::abs(band[i]));
    return peak + margin;
#else
    return estimateOf(window, table, hp);
#endif
}

void TruePeakDetector::push(const float* x, float* peaks, int n) noexcept
{
    for (int done = 0; done < n;)
    {
        const int m = history.take(x + done, n - done);
        // Output i reads window[i .. i + 11].
        const float* window = history.window();
        float* out = peaks + done;
        int i = 0;
#if defined(__GNUC__)
        const auto& v = *static_cast<const Vectors*>(vectors);
        // The high band of every sample the margins of this run look at,
        // each computed once: band[c] is the high-pass on window[c + kFirstMarginCentre].
        float band[kSpan + kMargin];
        const int bands = m + kMargin - 1;
        int c = 0;
        for (; c + 4 <= bands; c += 4)
        {
            Lanes y = {};
            for (int j = 0; j < kHpTaps; ++j)
                y += v.hpSplat[j] * loadLanes(window + c + kFirstMarginCentre - kHpHalf + j);
            std::memcpy(band + c, &y, sizeof y);
        }
        for (; c < bands; ++c)
        {
            float y = 0.0f;
            for (int j = 0; j < kHpTaps; ++j)
                y += hp[j] * window[c + kFirstMarginCentre - kHpHalf + j];
            band[c] = y;
        }
        for (; i + 4 <= m; i += 4)
        {
            Lanes s[kHalfTaps];
            Lanes d[kHalfTaps];
            for (int j = 0; j < kHalfTaps; ++j)
            {
                const Lanes first = loadLanes(window + i + j);
                const Lanes last = loadLanes(window + i + kTaps - 1 - j);
                s[j] = first + last;
                d[j] = first - last;
            }
            Lanes peak = maxOfMagnitude(Lanes {}, loadLanes(window + i + kCentre));
            for (int k = 0; k < kPairs; ++k)
            {
                Lanes sumA = {};
                Lanes sumB = {};
                for (int j = 0; j < kHalfTaps; ++j)
                {
                    sumA += v.aSplat[k][j] * s[j];
                    sumB += v.bSplat[k][j] * d[j];
                }
                peak = maxOfMagnitude(peak, sumA + sumB);
                peak = maxOfMagnitude(peak, sumA - sumB);
            }
            Lanes margin = {};
            for (int k = 0; k < kMargin; ++k)
                margin = maxOfMagnitude(margin, loadLanes(band + i + k));
            const Lanes sum = peak + margin;
            std::memcpy(out + i, &sum, sizeof sum);
        }
#endif
        for (; i < m; ++i)
            out[i] = estimateOf(window + i, table, hp);
        history.advance(m);
        done += m;
    }
}

void TruePeakDetector::skip(const float* x, int n) noexcept
{
    history.skip(x, n);
}

void TruePeakDetector::reset() noexcept
{
    history.reset();
}

float TruePeakDetector::estimateBound() noexcept
{
    static const float bound = [] {
        // The estimate is a convex function of the 12 samples, so over all
        // windows within +-1 it is largest at a corner: try every sign pattern.
        const float* p = phases();
        const float* h = highPass();
        double largest = 0.0;
        for (int pattern = 0; pattern < (1 << kTaps); ++pattern)
        {
            double s[kTaps];
            for (int j = 0; j < kTaps; ++j)
                s[j] = (pattern >> j) & 1 ? 1.0 : -1.0;
            double peak = 1.0; // the sample itself
            for (int k = 1; k < kPhases; ++k)
            {
                double y = 0.0;
                for (int j = 0; j < kTaps; ++j)
                    y += static_cast<double>(p[k * kTaps + j]) * s[j];
                peak = std::max(peak, std::fabs(y));
            }
            double margin = 0.0;
            for (int i = 0; i < kMargin; ++i)
            {
                double y = 0.0;
                for (int j = 0; j < kHpTaps; ++j)
                    y += static_cast<double>(h[j]) * s[kFirstMarginCentre - kHpHalf + i + j];
                margin = std::max(margin, std::fabs(y));
            }
            largest = std::max(largest, peak + margin);
        }
        // Single-precision sums of a dozen products are off by far less than
        // the margin; the bound is rounded up.
        return std::nextafter(static_cast<float>(largest * 1.0001), 2.0f);
    }();
    return bound;
}

} // namespace kvm
