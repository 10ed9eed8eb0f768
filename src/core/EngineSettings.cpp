/*
 * Turns the flat list of raw parameter values into the grouped settings record the chain works
 * from. Both public functions wrap their source in a small reader and hand it to one shared
 * template, so live and offline use convert in the same way. Percentages become fractions,
 * switches become bools, and some list choices become the table value they stand for. The chain
 * order and the target curve are not parameters, so the caller has to supply them separately.
 */
#include "core/EngineSettings.h"

#include "core/ParameterIds.h"

#include <algorithm>
#include <cmath>

namespace kvm
{
namespace
{

// Reads the values in ParamIndex order and converts them to the units the
// modules use. `read` maps a parameter index to its raw real-unit value.
template <typename Reader>
void fillFrom(const Reader& read, EngineSettings& s) noexcept
{
    // The offset moves from the first band's parameter to the same one in a later band. This works
    // only while the bands of a family lie at a constant stride in ParamIndex.
    auto value = [&read](ParamIndex p, int offset = 0) { return read(index(p) + offset); };
    auto on = [&](ParamIndex p, int offset = 0) { return value(p, offset) > 0.5f; };
    // Halves go away from zero; the parameter keeps the value inside its list.
    auto choice = [&](ParamIndex p, int offset = 0) { return static_cast<int>(std::lround(value(p, offset))); };
    // Percent to fraction: a raw 50 becomes 0.5, and a negative balance keeps its sign.
    auto fraction = [&](ParamIndex p, int offset = 0) { return value(p, offset) * 0.01f; };
    auto lookup = [&](ParamIndex p, const auto& table) {
        // Clamping keeps a raw value outside the list from indexing past the table: with five
        // entries, a raw 7 reads entry 4 and a raw -1 reads entry 0.
        const int last = static_cast<int>(table.size()) - 1;
        return table[static_cast<std::size_t>(std::clamp(choice(p), 0, last))];
    };

    using P = ParamIndex;

    s.input.inGain = value(P::inGain);
    s.input.balance = fraction(P::balance);
    s.input.subsonic = value(P::subsonic);

    s.out.bypass = on(P::bypass);
    s.out.gainMatch = on(P::gainMatch);
    s.out.delta = on(P::delta);
    s.out.monitor = choice(P::monitor);

    s.eq.eqOn = on(P::eqOn);
    s.eq.eqHpf = value(P::eqHpf);
    s.eq.eqLpf = value(P::eqLpf);
    for (std::size_t b = 0; b < s.eq.eqFreq.size(); ++b)
    {
        // For b = 2 the offset is two strides, so eqFreq[2] is read from the third band's
        // frequency. The loop bound comes from the settings array, so a larger array needs
        // matching parameters behind it.
        const int o = static_cast<int>(b) * kEqBandStride;
        s.eq.eqFreq[b] = value(P::eq1Freq, o);
        s.eq.eqGain[b] = value(P::eq1Gain, o);
        s.eq.eqQ[b] = value(P::eq1Q, o);
        s.eq.eqMode[b] = choice(P::eq1Mode, o);
    }

    s.deq.deqOn = on(P::deqOn);
    s.deq.deqAttack = value(P::deqAttack);
    s.deq.deqRelease = value(P::deqRelease);
    for (std::size_t b = 0; b < s.deq.deqFreq.size(); ++b)
    {
        const int o = static_cast<int>(b) * kDeqBandStride;
        s.deq.deqFreq[b] = value(P::deq1Freq, o);
        s.deq.deqQ[b] = value(P::deq1Q, o);
        s.deq.deqThr[b] = value(P::deq1Thr, o);
        s.deq.deqRange[b] = value(P::deq1Range, o);
        s.deq.deqMode[b] = choice(P::deq1Mode, o);
    }

    s.stab.stabOn = on(P::stabOn);
    s.stab.stabAmount = fraction(P::stabAmount);
    s.stab.stabSpeed = value(P::stabSpeed);
    s.stab.stabTilt = value(P::stabTilt);

    s.glue.glueOn = on(P::glueOn);
    s.glue.glueThreshold = value(P::glueThreshold);
    s.glue.glueRatio = lookup(P::glueRatio, kGlueRatioValues);
    s.glue.glueAttack = lookup(P::glueAttack, kGlueAttackValues);
    // These three fields receive the table's value, not the list index. Code that writes settings
    // back to parameters has to search the table for the index again.
    s.glue.glueRelease = lookup(P::glueRelease, kGlueReleaseValues);
    s.glue.glueMakeup = value(P::glueMakeup);
    s.glue.glueScHpf = value(P::glueScHpf);
    s.glue.glueMix = fraction(P::glueMix);

    s.mb.mbOn = on(P::mbOn);
    s.mb.mbLowMid = value(P::mbLowMid);
    s.mb.mbMidHigh = value(P::mbMidHigh);
    s.mb.mbMix = fraction(P::mbMix);
    for (std::size_t b = 0; b < s.mb.mbThr.size(); ++b)
    {
        const int o = static_cast<int>(b) * kMbBandStride;
        s.mb.mbThr[b] = value(P::mb1Thr, o);
        s.mb.mbRatio[b] = value(P::mb1Ratio, o);
        s.mb.mbAttack[b] = value(P::mb1Attack, o);
        s.mb.mbRelease[b] = value(P::mb1Release, o);
        s.mb.mbGain[b] = value(P::mb1Gain, o);
        s.mb.mbSolo[b] = on(P::mb1Solo, o);
    }

    s.exc.excOn = on(P::excOn);
    s.exc.excMode = choice(P::excMode);
    s.exc.excLowMid = value(P::excLowMid);
    s.exc.excMidHigh = value(P::excMidHigh);
    for (std::size_t b = 0; b < s.exc.excDrive.size(); ++b)
    {
        const int o = static_cast<int>(b) * kExcBandStride;
        s.exc.excDrive[b] = value(P::exc1Drive, o);
        s.exc.excMix[b] = fraction(P::exc1Mix, o);
    }

    s.img.imgOn = on(P::imgOn);
    s.img.imgLowMid = value(P::imgLowMid);
    s.img.imgMidHigh = value(P::imgMidHigh);
    for (std::size_t b = 0; b < s.img.imgWidth.size(); ++b)
        s.img.imgWidth[b] = fraction(P::img1Width, static_cast<int>(b) * kImgBandStride);
    s.img.imgStereoize = fraction(P::imgStereoize);
    s.img.imgMonoBass = value(P::imgMonoBass);

    s.max.maxOn = on(P::maxOn);
    s.max.maxGain = value(P::maxGain);
    s.max.maxCeiling = value(P::maxCeiling);
    s.max.maxRelease = value(P::maxRelease);
    s.max.maxMode = choice(P::maxMode);
    s.max.maxTruePeak = on(P::maxTruePeak);
    s.max.maxLink = fraction(P::maxLink);

    s.out.outGain = value(P::outGain);
    s.out.dither = choice(P::dither);
}

} // namespace

// Dereferences the table's pointers without a check, so the entries must be set before the first
// call. The loads are relaxed and independent: a call made while parameters change may combine old
// and new values.
void fillSettings(const RawParameterTable& raw, EngineSettings& settings) noexcept
{
    fillFrom([&raw](int i) { return raw[static_cast<std::size_t>(i)]->load(std::memory_order_relaxed); }, settings);
}

void fillSettings(const std::array<float, kNumParams>& values, EngineSettings& settings) noexcept
{
    fillFrom([&values](int i) { return values[static_cast<std::size_t>(i)]; }, settings);
}

} // namespace kvm
