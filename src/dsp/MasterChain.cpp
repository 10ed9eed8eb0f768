#include "dsp/MasterChain.h"

#include "core/ChainOrder.h"
#include "dsp/Levels.h"

#include <algorithm>
#include <cmath>

namespace kvm
{

namespace
{
// The exciter's and the maximizer's oversampling (15 each) plus the maximizer's
// alignment of sample peaks with its true-peak detector (6).
constexpr int kFixedLatency = 36;
constexpr int kDryDelayMargin = 14;

inline float softLimit(float a) noexcept
{
    const float magnitude = std::abs(a);
    if (magnitude <= 0.9f)
        return a;
    const float limited = 0.9f + 0.1f * std::tanh((magnitude - 0.9f) * 10.0f);
    return a < 0.0f ? -limited : limited;
}
} // namespace

MasterChain::MasterChain()
{
    prepare(sampleRate, maxBlock);
}

void MasterChain::prepare(double newSampleRate, int blockSize)
{
    sampleRate = newSampleRate;
    maxBlock = std::max(blockSize, 16);

    equaliser.prepare(sampleRate);
    stabilizer.prepare(sampleRate);
    dynamicEq.prepare(sampleRate);
    glue.prepare(sampleRate);
    dynamics.prepare(sampleRate);
    exciter.prepare(sampleRate);
    imager.prepare(sampleRate);
    maximizer.prepare(sampleRate);
    inputMeter.prepare(sampleRate);
    outputMeter.prepare(sampleRate);

    for (auto* buffer : { &rawLeft, &rawRight, &workLeft, &workRight, &dryLeft, &dryRight,
                          &inputMono, &outputMid, &outputLeft, &outputRight })
        buffer->assign(static_cast<size_t>(maxBlock), 0.0f);

    latency = maximizer.getLookahead() + kFixedLatency;
    dryDelayLeft.prepare(latency, kDryDelayMargin);
    dryDelayRight.prepare(latency, kDryDelayMargin);

    inputGain.setTime(0.020, sampleRate);
    outputGain.setTime(0.020, sampleRate);
    matchGain.setTime(0.020, sampleRate);
    balanceSmoother.setTime(0.025, sampleRate);
    bypassFader.setTime(0.025, sampleRate);
    deltaFader.setTime(0.025, sampleRate);

    subsonicDesignedHz = -1.0f;
    designSubsonic();

    handModuleSettings();
    reset();
}

void MasterChain::designSubsonic() noexcept
{
    const double f = std::max(static_cast<double>(settings.input.subsonic), 10.0);
    designButterworthHighPass(subsonicFilters[0], subsonicFilters[1], sampleRate, f);
    designButterworthHighPass(subsonicFilters[2], subsonicFilters[3], sampleRate, f);
    subsonicDesignedHz = settings.input.subsonic;
}

void MasterChain::handModuleSettings() noexcept
{
    equaliser.updateSettings(settings.eq);
    stabilizer.updateSettings(settings.stab);
    dynamicEq.updateSettings(settings.deq);
    glue.updateSettings(settings.glue);
    dynamics.updateSettings(settings.mb);
    exciter.updateSettings(settings.exc);
    imager.updateSettings(settings.img);
    maximizer.updateSettings(settings.max);
}

void MasterChain::updateSettings(const EngineSettings& newSettings) noexcept
{
    settings = newSettings;
    if (settings.input.subsonic != subsonicDesignedHz)
        designSubsonic();
    handModuleSettings();
}

void MasterChain::reset() noexcept
{
    for (auto& section : subsonicFilters)
        section.reset();

    equaliser.reset();
    stabilizer.reset();
    dynamicEq.reset();
    glue.reset();
    dynamics.reset();
    exciter.reset();
    imager.reset();
    maximizer.reset();
    dither.reset();
    inputMeter.reset();
    outputMeter.reset();
    truePeakLeft.reset();
    truePeakRight.reset();
    dryDelayLeft.reset();
    dryDelayRight.reset();

    truePeakHold = 0.0f;
    sumLR = sumLL = sumRR = 0.0;
    gainMatchDb = 0.0f;

    inputGain.setCurrent(dbToGain(settings.input.inGain));
    outputGain.setCurrent(dbToGain(settings.out.outGain));
    balanceSmoother.setCurrent(std::clamp(settings.input.balance, -1.0f, 1.0f));
    bypassFader.setCurrent(settings.out.bypass ? 1.0f : 0.0f);
    deltaFader.setCurrent(settings.out.delta ? 1.0f : 0.0f);
    matchGain.setCurrent(1.0f);

    readouts = ChainReadouts {};
}

void MasterChain::resetLoudness() noexcept
{
    inputMeter.restartIntegrated();
    outputMeter.restartIntegrated();
    readouts.truePeakMaxDb = -100.0f;
}

void MasterChain::process(float* const* channels, int numChannels, int numSamples, LoudnessListener* listener) noexcept
{
    const int n = std::clamp(numSamples, 0, maxBlock);
    float* left = channels[0];
    float* right = numChannels >= 2 ? channels[1] : channels[0];

    inputPeakOfCall = 0.0f;
    outputPeakOfCall = 0.0f;

    processInputStage(left, right, n);

    for (int code : settings.out.order)
        runModule(code, n);

    // The maximizer always runs: it keeps its delay when switched off.
    maximizer.process(workLeft.data(), workRight.data(), n);

    applyOutputGain(n);
    meter(n, listener);

    for (int i = 0; i < n; ++i)
    {
        const float l = workLeft[static_cast<size_t>(i)];
        const float r = workRight[static_cast<size_t>(i)];
        outputMid[static_cast<size_t>(i)] = (l + r) * 0.5f;
        outputLeft[static_cast<size_t>(i)] = l;
        outputRight[static_cast<size_t>(i)] = r;
    }

    processCompareAndDelta(n);
    dither.process(workLeft.data(), workRight.data(), n, settings.out.dither);
    writeBack(left, right, numChannels, n);
    writeReadouts();
}

void MasterChain::processInputStage(const float* left, const float* right, int n) noexcept
{
    const float gainTarget = dbToGain(settings.input.inGain);
    const float balanceTarget = std::clamp(settings.input.balance, -1.0f, 1.0f);
    const bool subsonicOn = settings.input.subsonic > 10.5f;
    float peak = inputPeakOfCall;

    for (int i = 0; i < n; ++i)
    {
        const auto k = static_cast<size_t>(i);
        const float l = left[i];
        const float r = right[i];
        rawLeft[k] = l;
        rawRight[k] = r;
        peak = std::max(peak, std::max(std::abs(l), std::abs(r)));
        dryLeft[k] = dryDelayLeft.push(l);
        dryRight[k] = dryDelayRight.push(r);
        inputMono[k] = (l + r) * 0.5f;

        // A non-finite host sample would stay in every filter state of the
        // chain and silence it until the next reset; the modules get 0 instead.
        // The meters and the dry path above still see the sample as it came.
        const float finiteL = std::isfinite(l) ? l : 0.0f;
        const float finiteR = std::isfinite(r) ? r : 0.0f;

        const float g = inputGain.next(gainTarget);
        const float b = balanceSmoother.next(balanceTarget);
        float outL = std::min(1.0f - b, 1.0f) * g * finiteL;
        float outR = std::min(1.0f + b, 1.0f) * g * finiteR;
        if (subsonicOn)
        {
            outL = subsonicFilters[1].process(subsonicFilters[0].process(outL));
            outR = subsonicFilters[3].process(subsonicFilters[2].process(outR));
        }
        workLeft[k] = outL;
        workRight[k] = outR;
    }
    inputPeakOfCall = peak;
}

void MasterChain::runModule(int code, int n) noexcept
{
    float* l = workLeft.data();
    float* r = workRight.data();
    switch (code)
    {
        case moduleEqualiser:
            if (settings.eq.eqOn)
                equaliser.process(l, r, n);
            break;
        case moduleStabilizer:
            if (settings.stab.stabOn)
                stabilizer.process(l, r, n);
            break;
        case moduleDynamicEq:
            if (settings.deq.deqOn)
                dynamicEq.process(l, r, n);
            break;
        case moduleGlue:
            if (settings.glue.glueOn)
                glue.process(l, r, n);
            break;
        case moduleDynamics:
            if (settings.mb.mbOn)
                dynamics.process(l, r, n);
            break;
        case moduleExciter:
            // Runs whether on or off: off is its oversampling delay, so the latency never moves.
            exciter.process(l, r, n);
            break;
        case moduleImager:
            if (settings.img.imgOn)
                imager.process(l, r, n);
            break;
        default:
            break;
    }
}

void MasterChain::applyOutputGain(int n) noexcept
{
    const float target = dbToGain(settings.out.outGain);
    for (int i = 0; i < n; ++i)
    {
        const float g = outputGain.next(target);
        workLeft[static_cast<size_t>(i)] *= g;
        workRight[static_cast<size_t>(i)] *= g;
    }
}

void MasterChain::meter(int n, LoudnessListener* listener) noexcept
{
    int start = 0;
    while (start < n)
    {
        const int chunk = std::min(outputMeter.samplesToNextStep(), n - start);
        float hold = truePeakHold;
        float peak = outputPeakOfCall;
        double lr = 0.0, ll = 0.0, rr = 0.0;

        for (int i = start; i < start + chunk; ++i)
        {
            const float l = workLeft[static_cast<size_t>(i)];
            const float r = workRight[static_cast<size_t>(i)];
            const float tpRight = truePeakRight.push(r);
            const float tpLeft = truePeakLeft.push(l);
            hold = std::max(hold, std::max(tpLeft, tpRight));
            peak = std::max(peak, std::max(std::abs(l), std::abs(r)));
            lr += static_cast<double>(l) * r;
            ll += static_cast<double>(l) * l;
            rr += static_cast<double>(r) * r;
        }
        truePeakHold = hold;
        outputPeakOfCall = peak;
        sumLR += lr;
        sumLL += ll;
        sumRR += rr;

        inputMeter.process(rawLeft.data() + start, rawRight.data() + start, chunk);
        if (outputMeter.process(workLeft.data() + start, workRight.data() + start, chunk))
            meterStepCompleted(listener);

        start += chunk;
    }
}

void MasterChain::meterStepCompleted(LoudnessListener* listener) noexcept
{
    const float inShort = static_cast<float>(inputMeter.shortTerm);
    const float outShort = static_cast<float>(outputMeter.shortTerm);
    if (inShort > -60.0f && outShort > -60.0f)
    {
        const float d = std::clamp(outShort - inShort, -30.0f, 30.0f);
        gainMatchDb += (d - gainMatchDb) * 0.2f;
    }

    const float tp = gainToDb(truePeakHold);
    readouts.truePeakMaxDb = std::max(readouts.truePeakMaxDb, tp);

    if (listener != nullptr)
    {
        MeterTick tick;
        tick.outMomentary = static_cast<float>(outputMeter.momentary);
        tick.outShortTerm = outShort;
        tick.inShortTerm = inShort;
        tick.maxGr = settings.max.maxOn ? maximizer.getGainReductionDb() : 0.0f;
        tick.truePeakDb = tp;
        listener->meterTick(tick);
    }
    truePeakHold = 0.0f;

    const double root = std::sqrt(sumLL * sumRR);
    const float r = root > 1e-9 ? static_cast<float>(sumLR / root) : 1.0f;
    readouts.correlation += (r - readouts.correlation) * 0.5f;
    sumLR = sumLL = sumRR = 0.0;
}

void MasterChain::processCompareAndDelta(int n) noexcept
{
    const float h = dbToGain(gainMatchDb);
    const bool bypass = settings.out.bypass;
    const bool delta = settings.out.delta;

    if (! bypass && ! delta && bypassFader.current <= 0.0001f && deltaFader.current <= 0.0001f)
    {
        matchGain.setCurrent(h);
        return;
    }

    const float bypassTarget = bypass ? 1.0f : 0.0f;
    const float deltaTarget = delta ? 1.0f : 0.0f;
    const bool match = settings.out.gainMatch;

    for (int i = 0; i < n; ++i)
    {
        const auto k = static_cast<size_t>(i);
        const float g = matchGain.next(h);
        const float m = match ? g : 1.0f;
        const float hb = bypassFader.next(bypassTarget);
        const float hd = deltaFader.next(deltaTarget);

        const auto mix = [&](float wet, float dry) noexcept {
            const float a = softLimit(dry * m);
            const float o = wet + (a - wet) * hb;
            return o + ((wet - g * dry) - o) * hd;
        };
        workLeft[k] = mix(workLeft[k], dryLeft[k]);
        workRight[k] = mix(workRight[k], dryRight[k]);
    }
}

void MasterChain::writeBack(float* left, float* right, int numChannels, int n) noexcept
{
    const int monitor = settings.out.monitor;
    for (int i = 0; i < n; ++i)
    {
        float l = workLeft[static_cast<size_t>(i)];
        float r = workRight[static_cast<size_t>(i)];
        if (! std::isfinite(l))
            l = 0.0f;
        if (! std::isfinite(r))
            r = 0.0f;

        // Halved before they are added: samples near the largest float are
        // finite, and their sum would not be. Exact either way otherwise.
        switch (monitor)
        {
            case 1: l = r = 0.5f * l + 0.5f * r; break;
            case 2: l = r = 0.5f * l - 0.5f * r; break;
            case 3: r = l; break;
            case 4: l = r; break;
            default: break;
        }

        if (numChannels >= 2)
        {
            left[i] = l;
            right[i] = r;
        }
        else
        {
            left[i] = 0.5f * l + 0.5f * r;
        }
    }
}

void MasterChain::writeReadouts() noexcept
{
    readouts.inputPeak = inputPeakOfCall;
    readouts.outputPeak = outputPeakOfCall;
    readouts.outMomentary = static_cast<float>(outputMeter.momentary);
    readouts.outShortTerm = static_cast<float>(outputMeter.shortTerm);
    readouts.outIntegrated = static_cast<float>(outputMeter.integrated);
    readouts.outRange = static_cast<float>(outputMeter.range);
    readouts.inShortTerm = static_cast<float>(inputMeter.shortTerm);
    readouts.inIntegrated = static_cast<float>(inputMeter.integrated);
    readouts.glueGr = settings.glue.glueOn ? glue.getGainReductionDb() : 0.0f;
    readouts.maxGr = settings.max.maxOn ? maximizer.getGainReductionDb() : 0.0f;
    readouts.dynamicsGr = settings.mb.mbOn ? dynamics.getGainReductionDb() : std::array<float, 3> {};
    readouts.dynEqGain = settings.deq.deqOn ? dynamicEq.getBandGainDb() : std::array<float, 4> {};
    readouts.stabGain = settings.stab.stabOn ? stabilizer.getBandGainDb() : std::array<float, 10> {};
    readouts.gainMatchDb = gainMatchDb;
}

} // namespace kvm
