#pragma once

// An independent true-peak reference for tests: 8x band-limited interpolation
// with a long Kaiser-windowed sinc (128 input samples per phase, beta 10),
// its cut-off at 0.95 of the Nyquist frequency, so that the audio band up to
// about 0.45 of the rate passes unchanged and nothing from above the Nyquist
// frequency (no image) gets in, as in a high-quality 8x resampler. It shares
// nothing with the plug-in's own interpolators. Header-only, so that every
// test binary can use it.

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace kvmtest
{

class BandLimitedPeak
{
public:
    static constexpr int kPhases = 8;
    static constexpr int kHalf = 64; // input samples on each side of the point

    BandLimitedPeak()
    {
        constexpr double pi = 3.141592653589793;
        constexpr double cutoff = 0.95; // of the Nyquist frequency
        constexpr double beta = 10.0;
        const auto besselI0 = [](double x) {
            double sum = 1.0, term = 1.0;
            for (int k = 1; k < 60; ++k)
            {
                term *= (x / (2.0 * k)) * (x / (2.0 * k));
                sum += term;
            }
            return sum;
        };
        for (int k = 0; k < kPhases; ++k)
            for (int j = 0; j < 2 * kHalf; ++j)
            {
                // Tap j weighs the input kHalf - 1 - j samples before the point's own sample.
                const double t = static_cast<double>(k) / kPhases + (kHalf - 1 - j);
                const double s = std::abs(t) < 1e-12 ? cutoff : std::sin(pi * cutoff * t) / (pi * t);
                const double u = t / kHalf;
                const double w = std::abs(u) >= 1.0 ? 0.0 : besselI0(beta * std::sqrt(1.0 - u * u)) / besselI0(beta);
                taps[static_cast<size_t>(k)][static_cast<size_t>(j)] = static_cast<float>(s * w);
            }
    }

    // The largest magnitude of the reconstructed signal at the sampling
    // instants and at the seven points between each pair (all of them
    // filtered alike), for a signal with silence before
    // and after it (end a test signal with silence to see its whole tail).
    double peak(const std::vector<float>& x) const
    {
        const auto n = static_cast<long>(x.size());
        constexpr long block = 2048;
        std::vector<float> padded(static_cast<size_t>(n + 4 * kHalf), 0.0f);
        std::copy(x.begin(), x.end(), padded.begin() + 2 * kHalf);
        double best = 0.0;
        std::vector<float> acc(block);
        // Point i + k/8 (i = -kHalf .. n + kHalf - 1) reads padded[i + kHalf + 1 .. i + 3 kHalf].
        for (long start = -kHalf; start < n + kHalf; start += block)
        {
            const long m = std::min(block, n + kHalf - start);
            for (int k = 0; k < kPhases; ++k)
            {
                std::fill(acc.begin(), acc.begin() + m, 0.0f);
                for (int j = 0; j < 2 * kHalf; ++j)
                {
                    const float c = taps[static_cast<size_t>(k)][static_cast<size_t>(j)];
                    const float* in = padded.data() + start + kHalf + 1 + j;
                    float* a = acc.data();
                    for (long i = 0; i < m; ++i)
                        a[i] += c * in[i];
                }
                for (long i = 0; i < m; ++i)
                    best = std::max(best, static_cast<double>(std::abs(acc[static_cast<size_t>(i)])));
            }
        }
        return best;
    }

    double peakDb(const std::vector<float>& x) const { return 20.0 * std::log10(std::max(peak(x), 1e-9)); }

private:
    std::array<std::array<float, 2 * kHalf>, kPhases> taps {};
};

} // namespace kvmtest
