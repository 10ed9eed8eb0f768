#include "dsp/Stabilizer.h"

#include "analysis/TargetStyles.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define KVM_STABILIZER_SSE2 1
#else
#define KVM_STABILIZER_SSE2 0
#endif

namespace kvm
{

namespace
{
constexpr double kAnalysisQ = 1.41;
constexpr double kCorrectionQ = 1.0;
constexpr double kMinSpeedMs = 50.0;
constexpr double kPowerFloor = 1.0e-14;
constexpr double kMidBands = static_cast<double>(kCurveMidLast - kCurveMidFirst + 1);

// log2(centre / 1 kHz) of each band: where the tilt pivots.
double octavesFromKilohertz(int band) noexcept
{
    return std::log2(static_cast<double>(kTonalBandCentres[static_cast<size_t>(band)]) / 1000.0);
}
} // namespace

double Stabilizer::bandFrequency(int band, double fs) noexcept
{
    return std::min(static_cast<double>(kTonalBandCentres[static_cast<size_t>(band)]), 0.45 * fs);
}

void Stabilizer::designCorrection(Biquad& section, double fs, int band, float gainDb) noexcept
{
    designPeak(section, fs, bandFrequency(band, fs), kCorrectionQ, static_cast<double>(gainDb));
}

void Stabilizer::prepare(double fs) noexcept
{
    sampleRate = fs;
    for (int k = 0; k < kNumBands; ++k)
    {
        Biquad s;
        designBandPass(s, sampleRate, bandFrequency(k, sampleRate), kAnalysisQ);
        analysis.b0[k] = s.b0;
        analysis.b1[k] = s.b1;
        analysis.b2[k] = s.b2;
        analysis.a1[k] = s.a1;
        analysis.a2[k] = s.a2;
    }
    updateSettings(settings);
    reset();
}

void Stabilizer::updateSettings(const StabilizerSettings& newSettings) noexcept
{
    settings = newSettings;
    const double speedMs = std::max(static_cast<double>(settings.stabSpeed), kMinSpeedMs);
    powerCoef = static_cast<float>(std::exp(-1.0 / (speedMs * 0.001 * sampleRate)));
}

void Stabilizer::clearFilterStates() noexcept
{
    for (int k = 0; k < kNumBands; ++k)
    {
        for (int j = 0; j < 2; ++j)
        {
            analysis.z1[j][k] = analysis.z2[j][k] = 0.0;
            correction.z1[k][j] = correction.z2[k][j] = 0.0;
        }
    }
}

void Stabilizer::reset() noexcept
{
    clearFilterStates();
    for (int k = 0; k < kNumBands; ++k)
    {
        setCorrection(k, Biquad {});
        meanSquare[k] = 0.0;
        targetGain[static_cast<size_t>(k)] = 0.0f;
        appliedGain[k] = 0.0f;
    }
    numActive = 0;
    updateCountdown = 0;
}

bool Stabilizer::statesFinite() const noexcept
{
    bool finite = true;
    for (int k = 0; k < kNumBands; ++k)
        finite = finite && std::isfinite(meanSquare[k]) && std::isfinite(correction.z1[k][0] + correction.z1[k][1] + correction.z2[k][0] + correction.z2[k][1]);
    return finite;
}

void Stabilizer::setCorrection(int band, const Biquad& design) noexcept
{
    const double values[kNumCoefficients] = { design.b0, design.b1, design.b2, design.a1, design.a2 };
    for (int c = 0; c < kNumCoefficients; ++c)
        correction.coef[band][c][0] = correction.coef[band][c][1] = values[c];
}

void Stabilizer::process(float* left, float* right, int n) noexcept
{
    if (n <= 0)
        return;

    // The analysis never sees the corrected signal, so it runs ahead in runs
    // that end on an update; the correction catches up whenever a band is
    // redesigned, switching coefficients exactly at the update's sample.
    int done = 0;      // samples analysed
    int corrected = 0; // samples corrected
    while (done < n)
    {
        const int len = std::min(std::max(updateCountdown, 1), n - done);
        analyse(left + done, right + done, len);
        done += len;
        updateCountdown -= len;
        if (updateCountdown <= 0)
        {
            updateCountdown = kUpdateInterval;
            if (!statesFinite())
            {
                // A non-finite input sample would hold the band powers or the
                // active sections at NaN for good: once the samples before
                // this one are out, every filter starts over. (Damage lasts
                // until the second update after the bad sample at most.)
                correct(left + corrected, right + corrected, done - 1 - corrected);
                corrected = done - 1;
                clearFilterStates();
                for (double& p : meanSquare)
                    p = 0.0;
            }
            const unsigned moved = updateTargets();
            if (moved != 0)
            {
                // The update sample itself is corrected with the new design.
                correct(left + corrected, right + corrected, done - 1 - corrected);
                corrected = done - 1;
                redesign(moved);
            }
        }
    }
    correct(left + corrected, right + corrected, n - corrected);
}

void Stabilizer::analyse(const float* left, const float* right, int n) noexcept
{
    alignas(16) double mono[kUpdateInterval]; // analysis input a
    for (int i = 0; i < n; ++i)
        mono[i] = static_cast<double>((left[i] + right[i]) * 0.5f);

#if KVM_STABILIZER_SSE2
    // Written out by hand: GCC 12 at -O3 vectorises the portable loop below
    // but drops the float rounding between the sections of bands 8 and 9.
    static_assert(kNumBands == 10, "the passes cover five band pairs");
    analysePairs<2>(0, mono, n);
    analysePairs<2>(2, mono, n);
    analysePairs<1>(4, mono, n);
#else
    // Each band is the arithmetic of two Biquad::process calls in cascade.
    const double c = static_cast<double>(powerCoef);
    AnalysisBank& f = analysis;
    for (int i = 0; i < n; ++i)
    {
        const double a = mono[i];
        for (int k = 0; k < kNumBands; ++k)
        {
            const double y1 = f.b0[k] * a + f.z1[0][k];
            f.z1[0][k] = f.b1[k] * a - f.a1[k] * y1 + f.z2[0][k];
            f.z2[0][k] = f.b2[k] * a - f.a2[k] * y1;
            const double x2 = static_cast<double>(static_cast<float>(y1));
            const double y2 = f.b0[k] * x2 + f.z1[1][k];
            f.z1[1][k] = f.b1[k] * x2 - f.a1[k] * y2 + f.z2[1][k];
            f.z2[1][k] = f.b2[k] * x2 - f.a2[k] * y2;
            const double y = static_cast<double>(static_cast<float>(y2));
            const double p = y * y;
            meanSquare[k] = (meanSquare[k] - p) * c + p;
        }
    }
#endif
}

#if KVM_STABILIZER_SSE2
// Bands 2 * firstPair onward, two bands per register and Pairs registers per
// pass, few enough that the states stay in registers for the whole run. Per
// lane the arithmetic is that of the portable loop.
template <int Pairs>
void Stabilizer::analysePairs(int firstPair, const double* mono, int n) noexcept
{
    AnalysisBank& f = analysis;
    const __m128d c = _mm_set1_pd(static_cast<double>(powerCoef));
    __m128d z1[Pairs][2], z2[Pairs][2], ms[Pairs];
    for (int p = 0; p < Pairs; ++p)
    {
        const int k = 2 * (firstPair + p);
        for (int s = 0; s < 2; ++s)
        {
            z1[p][s] = _mm_load_pd(f.z1[s] + k);
            z2[p][s] = _mm_load_pd(f.z2[s] + k);
        }
        ms[p] = _mm_load_pd(meanSquare + k);
    }

    for (int i = 0; i < n; ++i)
    {
        const __m128d a = _mm_set1_pd(mono[i]);
        for (int p = 0; p < Pairs; ++p)
        {
            const int k = 2 * (firstPair + p);
            const __m128d b0 = _mm_load_pd(f.b0 + k);
            const __m128d b1 = _mm_load_pd(f.b1 + k);
            const __m128d b2 = _mm_load_pd(f.b2 + k);
            const __m128d a1 = _mm_load_pd(f.a1 + k);
            const __m128d a2 = _mm_load_pd(f.a2 + k);
            __m128d x = a;
            for (int s = 0; s < 2; ++s)
            {
                const __m128d y = _mm_add_pd(_mm_mul_pd(b0, x), z1[p][s]);
                z1[p][s] = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(b1, x), _mm_mul_pd(a1, y)), z2[p][s]);
                z2[p][s] = _mm_sub_pd(_mm_mul_pd(b2, x), _mm_mul_pd(a2, y));
                x = _mm_cvtps_pd(_mm_cvtpd_ps(y));
            }
            const __m128d power = _mm_mul_pd(x, x);
            ms[p] = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(ms[p], power), c), power);
        }
    }

    for (int p = 0; p < Pairs; ++p)
    {
        const int k = 2 * (firstPair + p);
        for (int s = 0; s < 2; ++s)
        {
            _mm_store_pd(f.z1[s] + k, z1[p][s]);
            _mm_store_pd(f.z2[s] + k, z2[p][s]);
        }
        _mm_store_pd(meanSquare + k, ms[p]);
    }
}
#endif

void Stabilizer::correct(float* left, float* right, int n) noexcept
{
    if (numActive == 0)
        return;

    // Sample by sample through the active bands in order; every section does
    // the arithmetic of Biquad::process, on left and right as one pair.
    CorrectionBank& f = correction;
#if KVM_STABILIZER_SSE2
    // Software pipeline: at step t the j-th active section works on sample
    // t - j, so the sections of one step are independent of each other and
    // their latencies overlap. Each section still sees its samples in order.
    const int m = numActive;
    __m128d pipe[kNumBands + 1]; // pipe[j]: the pair entering active section j at this step
    for (int t = 0; t < n + m - 1; ++t)
    {
        if (t < n)
            pipe[0] = _mm_cvtps_pd(_mm_unpacklo_ps(_mm_load_ss(left + t), _mm_load_ss(right + t)));
        const int first = std::max(0, t - n + 1);
        // From the last section down, so that each reads its input before the
        // section in front overwrites it.
        for (int j = std::min(m - 1, t); j >= first; --j)
        {
            const int k = activeBands[j];
            const double(&c)[kNumCoefficients][2] = f.coef[k];
            const __m128d x = pipe[j];
            const __m128d y = _mm_add_pd(_mm_mul_pd(_mm_load_pd(c[cb0]), x), _mm_load_pd(f.z1[k]));
            _mm_store_pd(f.z1[k], _mm_add_pd(_mm_sub_pd(_mm_mul_pd(_mm_load_pd(c[cb1]), x), _mm_mul_pd(_mm_load_pd(c[ca1]), y)), _mm_load_pd(f.z2[k])));
            _mm_store_pd(f.z2[k], _mm_sub_pd(_mm_mul_pd(_mm_load_pd(c[cb2]), x), _mm_mul_pd(_mm_load_pd(c[ca2]), y)));
            pipe[j + 1] = _mm_cvtps_pd(_mm_cvtpd_ps(y));
        }
        if (t >= m - 1)
        {
            const __m128 out = _mm_cvtpd_ps(pipe[m]);
            _mm_store_ss(left + t - m + 1, out);
            _mm_store_ss(right + t - m + 1, _mm_shuffle_ps(out, out, 1));
        }
    }
#else
    for (int i = 0; i < n; ++i)
    {
        double x[2] = { static_cast<double>(left[i]), static_cast<double>(right[i]) };
        for (int j = 0; j < numActive; ++j)
        {
            const int k = activeBands[j];
            const double(&c)[kNumCoefficients][2] = f.coef[k];
            for (int ch = 0; ch < 2; ++ch)
            {
                const double y = c[cb0][ch] * x[ch] + f.z1[k][ch];
                f.z1[k][ch] = c[cb1][ch] * x[ch] - c[ca1][ch] * y + f.z2[k][ch];
                f.z2[k][ch] = c[cb2][ch] * x[ch] - c[ca2][ch] * y;
                x[ch] = static_cast<double>(static_cast<float>(y));
            }
        }
        left[i] = static_cast<float>(x[0]);
        right[i] = static_cast<float>(x[1]);
    }
#endif
}

unsigned Stabilizer::updateTargets() noexcept
{
    double level[kNumBands];
    double mid = 0.0;
    for (int k = 0; k < kNumBands; ++k)
    {
        level[k] = 10.0 * std::log10(meanSquare[k] + kPowerFloor);
        if (k >= kCurveMidFirst && k <= kCurveMidLast)
            mid += level[k];
    }
    mid /= kMidBands;

    double target[kNumBands];
    double targetMid = 0.0;
    const double tilt = static_cast<double>(settings.stabTilt);
    for (int k = 0; k < kNumBands; ++k)
    {
        target[k] = static_cast<double>(settings.targetCurve[static_cast<size_t>(k)]) + tilt * octavesFromKilohertz(k);
        if (k >= kCurveMidFirst && k <= kCurveMidLast)
            targetMid += target[k];
    }
    targetMid /= kMidBands;

    const double amount = static_cast<double>(settings.stabAmount);
    unsigned moved = 0; // bands whose gain moved by more than kRedesignStepDb
    for (int k = 0; k < kNumBands; ++k)
    {
        double d = 0.0;
        if (mid > static_cast<double>(kSilenceDb))
        {
            const double rel = level[k] - mid;
            d = std::clamp(-amount * (rel - (target[k] - targetMid)), static_cast<double>(kMaxCutDb), static_cast<double>(kMaxBoostDb));
            if (rel < static_cast<double>(kNoBoostBelowDb) && d > 0.0)
                d = 0.0;
        }
        const float gain = static_cast<float>(d);
        targetGain[static_cast<size_t>(k)] = gain;
        if (std::fabs(gain - appliedGain[k]) > kRedesignStepDb)
            moved |= 1u << k;
    }
    return moved;
}

void Stabilizer::redesign(unsigned bands) noexcept
{
    for (int k = 0; k < kNumBands; ++k)
    {
        if ((bands & (1u << k)) == 0)
            continue;
        const float gain = targetGain[static_cast<size_t>(k)];
        // A band coming back into use starts from a clear state, not from
        // whatever it held when it was last skipped.
        if (std::fabs(appliedGain[k]) < kActiveDb)
            for (int j = 0; j < 2; ++j)
                correction.z1[k][j] = correction.z2[k][j] = 0.0;
        Biquad design;
        designCorrection(design, sampleRate, k, gain);
        setCorrection(k, design);
        appliedGain[k] = gain;
    }

    numActive = 0;
    for (int k = 0; k < kNumBands; ++k)
        if (std::fabs(appliedGain[k]) >= kActiveDb)
            activeBands[numActive++] = k;
}

} // namespace kvm
