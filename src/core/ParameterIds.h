/*
 * Gives every parameter one integer position and hangs the other descriptions of it on that
 * position. The string at the same place in kParamIds is its external key, and paramId() goes from
 * one to the other. Band families repeat the same fields in the same order, so a loop reaches band
 * b by adding b strides to the first band's index. The static_asserts stop the build when the
 * count or a stride drifts, but they cannot compare spelling, so the enumerators and the strings
 * must be edited together. The choice lists work the same way: a position in a list is the value
 * that its parameter holds.
 */
#pragma once

#include "core/EngineSettings.h"

#include <array>

namespace kvm
{

// Position of every parameter in the host-facing order. The audio thread reads
// raw values by this index, and the settings fill follows the same order.
enum class ParamIndex : int
{
    // Counting from zero without gaps lets an enumerator serve directly as an array subscript.
    // Inserting one shifts everything after it, so its string must go into kParamIds at the same
    // place.
    inGain = 0,
    balance,
    subsonic,
    targetStyle,
    targetLufs,
    bypass,
    gainMatch,
    delta,
    monitor,
    eqOn,
    eqHpf,
    eqLpf,
    // Fields keep one order in all six bands, which makes the stride arithmetic valid: eq1Gain is
    // 13, so eq3Gain is 13 + 2 * 4 = 21.
    eq1Freq, eq1Gain, eq1Q, eq1Mode,
    eq2Freq, eq2Gain, eq2Q, eq2Mode,
    eq3Freq, eq3Gain, eq3Q, eq3Mode,
    eq4Freq, eq4Gain, eq4Q, eq4Mode,
    eq5Freq, eq5Gain, eq5Q, eq5Mode,
    eq6Freq, eq6Gain, eq6Q, eq6Mode,
    deqOn,
    deqAttack,
    deqRelease,
    // deqAttack and deqRelease are shared by the four bands and therefore stand before them,
    // outside the stride.
    deq1Freq, deq1Q, deq1Thr, deq1Range, deq1Mode,
    deq2Freq, deq2Q, deq2Thr, deq2Range, deq2Mode,
    deq3Freq, deq3Q, deq3Thr, deq3Range, deq3Mode,
    deq4Freq, deq4Q, deq4Thr, deq4Range, deq4Mode,
    stabOn,
    stabAmount,
    stabSpeed,
    stabTilt,
    glueOn,
    glueThreshold,
    glueRatio,
    glueAttack,
    glueRelease,
    glueMakeup,
    glueScHpf,
    glueMix,
    mbOn,
    mbLowMid,
    mbMidHigh,
    mbMix,
    mb1Thr, mb1Ratio, mb1Attack, mb1Release, mb1Gain, mb1Solo,
    mb2Thr, mb2Ratio, mb2Attack, mb2Release, mb2Gain, mb2Solo,
    mb3Thr, mb3Ratio, mb3Attack, mb3Release, mb3Gain, mb3Solo,
    excOn,
    excMode,
    excLowMid,
    excMidHigh,
    exc1Drive, exc1Mix,
    exc2Drive, exc2Mix,
    exc3Drive, exc3Mix,
    imgOn,
    imgLowMid,
    imgMidHigh,
    img1Width,
    img2Width,
    img3Width,
    imgStereoize,
    imgMonoBass,
    maxOn,
    maxGain,
    maxCeiling,
    maxRelease,
    maxMode,
    maxTruePeak,
    maxLink,
    outGain,
    dither
};

// An enum class does not convert to int by itself; being constexpr, this also works inside the
// static_asserts below.
constexpr int index(ParamIndex p) noexcept { return static_cast<int>(p); }

// Relies on dither being the last enumerator. A new parameter placed after it would escape this
// count, so the assert must then name the new last one.
static_assert(index(ParamIndex::dither) + 1 == kNumParams, "ParamIndex must cover every parameter");

// Band families are laid out with a fixed stride, so band b's parameter is
// first-band index + b * stride.
constexpr int kEqBandStride = 4;
constexpr int kDeqBandStride = 5;
constexpr int kMbBandStride = 6;
constexpr int kExcBandStride = 2;
// One parameter per band, so the stride is 1; naming it keeps the band loops in one form.
constexpr int kImgBandStride = 1;

// Compares the same field in the last and first bands: eq6Mode is 35 and eq1Mode is 15, which is
// five strides of 4. A field added to just some of the bands breaks the equation.
static_assert(index(ParamIndex::eq6Mode) == index(ParamIndex::eq1Mode) + 5 * kEqBandStride, "eq stride");
static_assert(index(ParamIndex::deq4Mode) == index(ParamIndex::deq1Mode) + 3 * kDeqBandStride, "deq stride");
static_assert(index(ParamIndex::mb3Solo) == index(ParamIndex::mb1Solo) + 2 * kMbBandStride, "mb stride");
static_assert(index(ParamIndex::exc3Mix) == index(ParamIndex::exc1Mix) + 2 * kExcBandStride, "exc stride");
static_assert(index(ParamIndex::img3Width) == index(ParamIndex::img1Width) + 2 * kImgBandStride, "img stride");

// String IDs in ParamIndex order: the keys used by hosts, stored state and presets.
inline constexpr std::array<const char*, kNumParams> kParamIds {
    "inGain", "balance", "subsonic", "targetStyle", "targetLufs",
    "bypass", "gainMatch", "delta", "monitor",
    "eqOn", "eqHpf", "eqLpf",
    "eq1Freq", "eq1Gain", "eq1Q", "eq1Mode",
    "eq2Freq", "eq2Gain", "eq2Q", "eq2Mode",
    "eq3Freq", "eq3Gain", "eq3Q", "eq3Mode",
    "eq4Freq", "eq4Gain", "eq4Q", "eq4Mode",
    "eq5Freq", "eq5Gain", "eq5Q", "eq5Mode",
    "eq6Freq", "eq6Gain", "eq6Q", "eq6Mode",
    "deqOn", "deqAttack", "deqRelease",
    "deq1Freq", "deq1Q", "deq1Thr", "deq1Range", "deq1Mode",
    "deq2Freq", "deq2Q", "deq2Thr", "deq2Range", "deq2Mode",
    "deq3Freq", "deq3Q", "deq3Thr", "deq3Range", "deq3Mode",
    "deq4Freq", "deq4Q", "deq4Thr", "deq4Range", "deq4Mode",
    "stabOn", "stabAmount", "stabSpeed", "stabTilt",
    "glueOn", "glueThreshold", "glueRatio", "glueAttack", "glueRelease",
    "glueMakeup", "glueScHpf", "glueMix",
    "mbOn", "mbLowMid", "mbMidHigh", "mbMix",
    "mb1Thr", "mb1Ratio", "mb1Attack", "mb1Release", "mb1Gain", "mb1Solo",
    "mb2Thr", "mb2Ratio", "mb2Attack", "mb2Release", "mb2Gain", "mb2Solo",
    "mb3Thr", "mb3Ratio", "mb3Attack", "mb3Release", "mb3Gain", "mb3Solo",
    "excOn", "excMode", "excLowMid", "excMidHigh",
    "exc1Drive", "exc1Mix", "exc2Drive", "exc2Mix", "exc3Drive", "exc3Mix",
    "imgOn", "imgLowMid", "imgMidHigh", "img1Width", "img2Width", "img3Width",
    "imgStereoize", "imgMonoBass",
    "maxOn", "maxGain", "maxCeiling", "maxRelease", "maxMode", "maxTruePeak", "maxLink",
    "outGain", "dither"
};

// The result points to a string literal, so it stays valid for the whole run and need not be
// copied or freed.
constexpr const char* paramId(ParamIndex p) noexcept { return kParamIds[static_cast<std::size_t>(index(p))]; }

// Choice lists, in index order.
inline constexpr std::array<const char*, 9> kTargetStyleNames {
    "Balanced", "Pop", "EDM", "Hip-Hop", "Rock", "Acoustic", "Orchestral", "Lo-Fi", "Reference"
};
inline constexpr std::array<const char*, 5> kMonitorModes { "Stereo", "Mono", "Side", "Left", "Right" };
// Shared by the channel choices of the EQ and dynamic EQ bands, so a change here alters both
// families.
inline constexpr std::array<const char*, 3> kChannelModes { "Stereo", "Mid", "Side" };
inline constexpr std::array<const char*, 4> kGlueRatioNames { "1.5:1", "2:1", "4:1", "10:1" };
inline constexpr std::array<const char*, 6> kGlueAttackNames { "0.1 ms", "0.3 ms", "1 ms", "3 ms", "10 ms", "30 ms" };
inline constexpr std::array<const char*, 5> kGlueReleaseNames { "0.1 s", "0.3 s", "0.6 s", "1.2 s", "Auto" };
inline constexpr std::array<const char*, 5> kExciterModes { "Tape", "Tube", "Warm", "Triode", "Retro" };
inline constexpr std::array<const char*, 4> kMaximizerCharacters { "Transparent", "Balanced", "Loud", "Clip" };
inline constexpr std::array<const char*, 4> kDitherModes { "Off", "24-bit", "16-bit", "16-bit Shaped" };

// What the glue choices stand for; -1 release means programme-dependent (Auto).
inline constexpr std::array<float, 4> kGlueRatioValues { 1.5f, 2.0f, 4.0f, 10.0f };
inline constexpr std::array<float, 6> kGlueAttackValues { 0.1f, 0.3f, 1.0f, 3.0f, 10.0f, 30.0f }; // ms
// The names are in seconds but the values in milliseconds: index 1 reads "0.3 s" and stands for
// 300. Code that uses the table must test for the negative entry before treating it as a time.
inline constexpr std::array<float, 5> kGlueReleaseValues { 100.0f, 300.0f, 600.0f, 1200.0f, -1.0f }; // ms

// These compare lengths, not contents; entries still have to be paired by hand when a list is
// reordered.
static_assert(kGlueRatioValues.size() == kGlueRatioNames.size(), "glue ratio table");
static_assert(kGlueAttackValues.size() == kGlueAttackNames.size(), "glue attack table");
static_assert(kGlueReleaseValues.size() == kGlueReleaseNames.size(), "glue release table");

} // namespace kvm
