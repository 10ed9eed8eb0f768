#include "dsp/Oversampler2x.h"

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

std::array<float, Oversampler2x::kNumTaps> makeTaps()
{
    constexpr int n = Oversampler2x::kNumTaps;
    constexpr int centre = n / 2;
    std::array<double, n> h {};
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const int k = i - centre;
        const double s = k == 0 ? 0.5 : std::sin(k * kPi / 2.0) / (k * kPi);
        const double w = 0.42 - 0.5 * std::cos(2.0 * kPi * i / 30.0) + 0.08 * std::cos(4.0 * kPi * i / 30.0);
        h[static_cast<size_t>(i)] = w * s;
        sum += w * s;
    }
    std::array<float, n> out {};
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(h[i] / sum);
    return out;
}

} // namespace

const float* Oversampler2x::taps() noexcept
{
    static const std::array<float, kNumTaps> shared = makeTaps();
    return shared.data();
}

namespace
{

constexpr int kTaps = Oversampler2x::kNumTaps;
constexpr int kHalfTaps = kTaps / 2;

#if defined(__GNUC__)
// Four consecutive output samples, one per lane. Each lane adds its terms in
// the same order as the per-sample code, so it rounds exactly like it.
using Lanes = float __attribute__((vector_size(16)));

inline Lanes load(const float* p) noexcept
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, Lanes v) noexcept
{
    std::memcpy(p, &v, sizeof v);
}

struct SplatTaps
{
    Lanes taps[kTaps]; // tap k in every lane
};

SplatTaps makeSplatTaps()
{
    SplatTaps t {};
    const float* h = Oversampler2x::taps();
    for (int k = 0; k < kTaps; ++k)
        t.taps[k] = Lanes { h[k], h[k], h[k], h[k] };
    return t;
}

const SplatTaps& splatTaps()
{
    static const SplatTaps shared = makeSplatTaps();
    return shared;
}
#endif

// x2 holds the doubled inputs, kHalfTaps past ones first: u0[i] is the even-tap
// sum ending on x2[i + kHalfTaps], u1[i] the odd-tap sum ending there too.
void interpolate(const float* h, [[maybe_unused]] const void* lanes, const float* x2, float* u0, float* u1, int m) noexcept
{
    int i = 0;
#if defined(__GNUC__)
    const Lanes* c = static_cast<const SplatTaps*>(lanes)->taps;
    for (; i + 8 <= m; i += 8)
    {
        const float* w = x2 + i;
        Lanes a0 {}, a1 {}, b0 {}, b1 {};
        for (int j = 0; j < kHalfTaps; ++j)
        {
            a0 += c[2 * j] * load(w + j);
            a1 += c[2 * j] * load(w + 4 + j);
            b0 += c[2 * j + 1] * load(w + 1 + j);
            b1 += c[2 * j + 1] * load(w + 5 + j);
        }
        a0 += c[kTaps - 1] * load(w + kHalfTaps);
        a1 += c[kTaps - 1] * load(w + 4 + kHalfTaps);
        store(u0 + i, a0);
        store(u0 + i + 4, a1);
        store(u1 + i, b0);
        store(u1 + i + 4, b1);
    }
    for (; i + 4 <= m; i += 4)
    {
        const float* w = x2 + i;
        Lanes a {}, b {};
        for (int j = 0; j < kHalfTaps; ++j)
        {
            a += c[2 * j] * load(w + j);
            b += c[2 * j + 1] * load(w + 1 + j);
        }
        a += c[kTaps - 1] * load(w + kHalfTaps);
        store(u0 + i, a);
        store(u1 + i, b);
    }
#endif
    for (; i < m; ++i)
    {
        const float* w = x2 + i;
        float a = 0.0f;
        float b = 0.0f;
        for (int j = 0; j < kHalfTaps; ++j)
        {
            a += h[2 * j] * w[j];
            b += h[2 * j + 1] * w[1 + j];
        }
        a += h[kTaps - 1] * w[kHalfTaps];
        u0[i] = a;
        u1[i] = b;
    }
}

// first and second hold kHalfTaps past samples of each phase, then the new
// ones: y[i] runs over the interleaved pairs ending on first[i + kHalfTaps].
void decimate(const float* h, [[maybe_unused]] const void* lanes, const float* first, const float* second, float* y, int m) noexcept
{
    int i = 0;
#if defined(__GNUC__)
    const Lanes* c = static_cast<const SplatTaps*>(lanes)->taps;
    for (; i + 16 <= m; i += 16)
    {
        const float* w0 = first + i;
        const float* w1 = second + i;
        Lanes a0 {}, a1 {}, a2 {}, a3 {};
        for (int j = 0; j < kHalfTaps; ++j)
        {
            a0 += c[2 * j] * load(w0 + j);
            a1 += c[2 * j] * load(w0 + 4 + j);
            a2 += c[2 * j] * load(w0 + 8 + j);
            a3 += c[2 * j] * load(w0 + 12 + j);
            a0 += c[2 * j + 1] * load(w1 + j);
            a1 += c[2 * j + 1] * load(w1 + 4 + j);
            a2 += c[2 * j + 1] * load(w1 + 8 + j);
            a3 += c[2 * j + 1] * load(w1 + 12 + j);
        }
        a0 += c[kTaps - 1] * load(w0 + kHalfTaps);
        a1 += c[kTaps - 1] * load(w0 + 4 + kHalfTaps);
        a2 += c[kTaps - 1] * load(w0 + 8 + kHalfTaps);
        a3 += c[kTaps - 1] * load(w0 + 12 + kHalfTaps);
        store(y + i, a0);
        store(y + i + 4, a1);
        store(y + i + 8, a2);
        store(y + i + 12, a3);
    }
    for (; i + 4 <= m; i += 4)
    {
        const float* w0 = first + i;
        const float* w1 = second + i;
        Lanes a {};
        for (int j = 0; j < kHalfTaps; ++j)
        {
            a += c[2 * j] * load(w0 + j);
            a += c[2 * j + 1] * load(w1 + j);
        }
        a += c[kTaps - 1] * load(w0 + kHalfTaps);
        store(y + i, a);
    }
#endif
    for (; i < m; ++i)
    {
        const float* w0 = first + i;
        const float* w1 = second + i;
        float a = 0.0f;
        for (int j = 0; j < kHalfTaps; ++j)
        {
            a += h[2 * j] * w0[j];
            a += h[2 * j + 1] * w1[j];
        }
        a += h[kTaps - 1] * w0[kHalfTaps];
        y[i] = a;
    }
}

} // namespace

#if defined(__GNUC__)
Oversampler2x::Oversampler2x() noexcept : h(taps()), lanes(&splatTaps()) {}
#else
Oversampler2x::Oversampler2x() noexcept : h(taps()) {}
#endif

void Oversampler2x::makeRoomUp() noexcept
{
    std::memcpy(upHistory, upHistory + upEnd - kHalf, sizeof(float) * kHalf);
    upEnd = kHalf;
}

void Oversampler2x::makeRoomDown() noexcept
{
    std::memcpy(downFirst, downFirst + downEnd - kHalf, sizeof(float) * kHalf);
    std::memcpy(downSecond, downSecond + downEnd - kHalf, sizeof(float) * kHalf);
    downEnd = kHalf;
}

// u0's window of the zero-stuffed signal ends on the new sample, so its odd
// positions hold stuffed zeros; u1's ends on the stuffed zero, so its even
// positions do. A zero product added to a sum that starts at +0 never changes
// it, so each output sums only the stored phase, oldest to newest, exactly as
// the full 31-tap filter would.
void Oversampler2x::up(float x, float& u0, float& u1) noexcept
{
    if (upEnd == kCapacity)
        makeRoomUp();
    upHistory[upEnd] = 2.0f * x;
    interpolate(h, lanes, upHistory + upEnd - kHalf, &u0, &u1, 1);
    ++upEnd;
}

// The window runs over the interleaved pairs, oldest first, and ends on d0;
// d1 is only stored for the following outputs.
float Oversampler2x::down(float d0, float d1) noexcept
{
    if (downEnd == kCapacity)
        makeRoomDown();
    downFirst[downEnd] = d0;
    downSecond[downEnd] = d1;
    float y;
    decimate(h, lanes, downFirst + downEnd - kHalf, downSecond + downEnd - kHalf, &y, 1);
    ++downEnd;
    return y;
}

void Oversampler2x::up(const float* x, float* u0, float* u1, int n) noexcept
{
    for (int done = 0; done < n;)
    {
        if (upEnd == kCapacity)
            makeRoomUp();
        const int m = std::min(n - done, kCapacity - upEnd);
        for (int i = 0; i < m; ++i)
            upHistory[upEnd + i] = 2.0f * x[done + i];
        interpolate(h, lanes, upHistory + upEnd - kHalf, u0 + done, u1 + done, m);
        upEnd += m;
        done += m;
    }
}

void Oversampler2x::down(const float* d0, const float* d1, float* y, int n) noexcept
{
    for (int done = 0; done < n;)
    {
        if (downEnd == kCapacity)
            makeRoomDown();
        const int m = std::min(n - done, kCapacity - downEnd);
        std::memcpy(downFirst + downEnd, d0 + done, sizeof(float) * static_cast<size_t>(m));
        std::memcpy(downSecond + downEnd, d1 + done, sizeof(float) * static_cast<size_t>(m));
        decimate(h, lanes, downFirst + downEnd - kHalf, downSecond + downEnd - kHalf, y + done, m);
        downEnd += m;
        done += m;
    }
}

void Oversampler2x::reset() noexcept
{
    std::fill(std::begin(upHistory), std::end(upHistory), 0.0f);
    std::fill(std::begin(downFirst), std::end(downFirst), 0.0f);
    std::fill(std::begin(downSecond), std::end(downSecond), 0.0f);
    upEnd = kHalf;
    downEnd = kHalf;
}

} // namespace kvm
