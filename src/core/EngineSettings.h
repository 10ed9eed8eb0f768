#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace kvm
{

constexpr int kNumParams = 120;
constexpr int kNumModules = 7;
constexpr int kNumTonalBands = 10;

using ChainOrder = std::array<int, kNumModules>;
using TonalCurve = std::array<float, kNumTonalBands>;

inline constexpr ChainOrder defaultChainOrder() { return { 0, 1, 2, 3, 4, 5, 6 }; }

// The settings record the chain works from. Values are in the units the modules
// use (dB, Hz, ms, fractions, indices). Scalar fields carry the parameter ID as
// their name; band families are arrays indexed from 0 (eqFreq[2] is eq3Freq).
// The defaults below are the parameter defaults after conversion, and the
// parameter layout takes its band defaults from these blocks.

struct InputSettings
{
    float inGain = 0.0f;    // dB
    float balance = 0.0f;   // -1 (left) .. +1 (right)
    float subsonic = 10.0f; // Hz; 10 is the lowest step ("Off")
};

struct EqualiserSettings
{
    bool eqOn = true;
    float eqHpf = 10.0f;    // Hz; the lowest step is off
    float eqLpf = 22000.0f; // Hz; 21500 and up is off
    std::array<float, 6> eqFreq { 60.0f, 180.0f, 500.0f, 1800.0f, 5000.0f, 12000.0f };
    std::array<float, 6> eqGain { 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f };
    std::array<float, 6> eqQ { 0.7f, 0.8f, 0.8f, 0.8f, 0.8f, 0.7f };
    std::array<int, 6> eqMode { 0, 0, 0, 0, 0, 0 }; // 0 Stereo, 1 Mid, 2 Side
};

struct StabilizerSettings
{
    bool stabOn = false;
    float stabAmount = 0.5f;  // 0..1
    float stabSpeed = 1500.0f; // ms
    float stabTilt = 0.0f;    // dB per octave
    TonalCurve targetCurve {}; // dB, set by the processor, not a parameter
};

struct DynamicEqSettings
{
    bool deqOn = false;
    float deqAttack = 5.0f;    // ms
    float deqRelease = 120.0f; // ms
    std::array<float, 4> deqFreq { 120.0f, 400.0f, 3000.0f, 7500.0f };
    std::array<float, 4> deqQ { 1.2f, 1.2f, 1.5f, 2.0f };
    std::array<float, 4> deqThr { -30.0f, -30.0f, -30.0f, -36.0f };
    std::array<float, 4> deqRange { 0.0f, 0.0f, 0.0f, 0.0f };
    std::array<int, 4> deqMode { 0, 0, 0, 0 };
};

struct GlueSettings
{
    bool glueOn = false;
    float glueThreshold = -18.0f; // dB
    float glueRatio = 2.0f;       // ratio value
    float glueAttack = 10.0f;     // ms
    float glueRelease = -1.0f;    // ms; <= 0 means Auto
    float glueMakeup = 0.0f;      // dB
    float glueScHpf = 60.0f;      // Hz
    float glueMix = 1.0f;         // 0..1
};

struct DynamicsSettings
{
    bool mbOn = false;
    float mbLowMid = 150.0f;  // Hz
    float mbMidHigh = 3000.0f; // Hz
    std::array<float, 3> mbThr { -20.0f, -20.0f, -20.0f };
    std::array<float, 3> mbRatio { 2.0f, 2.0f, 2.0f };
    std::array<float, 3> mbAttack { 30.0f, 15.0f, 5.0f };
    std::array<float, 3> mbRelease { 200.0f, 140.0f, 90.0f };
    std::array<float, 3> mbGain { 0.0f, 0.0f, 0.0f };
    std::array<bool, 3> mbSolo { false, false, false };
    float mbMix = 1.0f; // 0..1
};

struct ExciterSettings
{
    bool excOn = false;
    int excMode = 0; // 0 Tape, 1 Tube, 2 Warm, 3 Triode, 4 Retro
    float excLowMid = 200.0f;
    float excMidHigh = 4000.0f;
    std::array<float, 3> excDrive { 0.0f, 3.0f, 6.0f }; // dB
    std::array<float, 3> excMix { 0.5f, 0.5f, 0.5f };   // 0..1
};

struct ImagerSettings
{
    bool imgOn = false;
    float imgLowMid = 250.0f;
    float imgMidHigh = 4000.0f;
    std::array<float, 3> imgWidth { 1.0f, 1.0f, 1.0f }; // 0..2, 1 = unchanged
    float imgStereoize = 0.0f;                          // 0..1
    float imgMonoBass = 20.0f;                          // Hz
};

struct MaximizerSettings
{
    bool maxOn = true;
    float maxGain = 0.0f;     // dB
    float maxCeiling = -1.0f; // dB
    float maxRelease = 120.0f; // ms
    int maxMode = 1;          // 0 Transparent, 1 Balanced, 2 Loud, 3 Clip
    bool maxTruePeak = true;
    float maxLink = 1.0f; // 0..1
};

struct OutputSettings
{
    ChainOrder order = defaultChainOrder(); // module codes, slot 0 first; not a parameter
    float outGain = 0.0f; // dB
    int dither = 0;       // 0 Off, 1 24-bit, 2 16-bit, 3 16-bit Shaped
    int monitor = 0;      // 0 Stereo, 1 Mono, 2 Side, 3 Left, 4 Right
    bool bypass = false;
    bool gainMatch = true;
    bool delta = false;
};

struct EngineSettings
{
    InputSettings input;
    EqualiserSettings eq;
    StabilizerSettings stab;
    DynamicEqSettings deq;
    GlueSettings glue;
    DynamicsSettings mb;
    ExciterSettings exc;
    ImagerSettings img;
    MaximizerSettings max;
    OutputSettings out;
};

// Raw parameter values in ParamIndex order, as the parameter tree exposes them.
using RawParameterTable = std::array<const std::atomic<float>*, kNumParams>;

// Overwrites every parameter-sourced field from the raw values; leaves
// targetCurve and order as they are.
void fillSettings(const RawParameterTable& raw, EngineSettings& settings) noexcept;

// Same conversion from a plain table of real-unit values (offline users).
void fillSettings(const std::array<float, kNumParams>& values, EngineSettings& settings) noexcept;

} // namespace kvm
