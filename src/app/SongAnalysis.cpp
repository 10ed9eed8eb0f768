/*
 * Reads a song's audio once, from the first block to the last, and hands each block to two
 * consumers side by side: a StreamMeasure for the loudness figures and a SketchBuilder for the
 * overview's data. readThrough drives the loop and knows nothing of either consumer. A builder
 * must be prepared, fed and finished in that order. Once the stream has ended, the figures of the
 * measure replace the builder's own, and the sketch is published as a shared constant object.
 */
#include "app/SongAnalysis.h"

#include <algorithm>
#include <cmath>

namespace kvm::app
{

void SketchBuilder::prepare(double rate, int64_t expectedFrames, bool mono)
{
    sketch = SongSketch {};
    sketch.rate = rate;
    // Division rounded up, so that the song fits into kMaxBuckets buckets: 7,938,000 frames (3
    // minutes at 44.1 kHz) give 1938 frames per bucket and 4096 buckets, the last one partly
    // filled. Short songs stop at 64 frames per bucket.
    sketch.bucketFrames = static_cast<int>(std::max<int64_t>(64, (expectedFrames + kMaxBuckets - 1) / kMaxBuckets));
    const auto buckets = static_cast<size_t>(expectedFrames / sketch.bucketFrames + 2);
    sketch.low.reserve(buckets);
    sketch.high.reserve(buckets);
    sketch.shortTerm.reserve(static_cast<size_t>(static_cast<double>(expectedFrames) / rate * 10.0) + 4);
    oneChannel = mono;
    meter.prepare(rate);
    inBucket = 0;
    // Starting from zero rather than from the first sample means that a bucket's low is at most 0
    // and its high at least 0, so the drawn bar touches the centre line.
    bucketLow = bucketHigh = 0.0f;
}

void SketchBuilder::process(const float* left, const float* right, int n)
{
    for (int i = 0; i < n; ++i)
    {
        bucketLow = std::min({ bucketLow, left[i], right[i] });
        bucketHigh = std::max({ bucketHigh, left[i], right[i] });
        // The count carries over between calls, so a bucket may span blocks of any size.
        if (++inBucket == sketch.bucketFrames)
        {
            sketch.low.push_back(bucketLow);
            sketch.high.push_back(bucketHigh);
            inBucket = 0;
            bucketLow = bucketHigh = 0.0f;
        }
    }
    // Step by step, so that every short-term value is seen.
    for (int done = 0; done < n;)
    {
        // Cuts the block where the meter's next step ends. A longer piece could complete two steps
        // in one call and lose the first value. The loop relies on the meter asking for at least
        // one sample.
        const int m = std::min(n - done, meter.samplesToNextStep());
        if (meter.process(left + done, oneChannel ? nullptr : right + done, m))
            sketch.shortTerm.push_back(meter.shortTerm);
        done += m;
    }
    sketch.frames += n;
}

SongSketch SketchBuilder::finish(float truePeakDb)
{
    // The song's end rarely falls on a bucket boundary; without this its last frames would be
    // missing from the waveform.
    if (inBucket > 0)
    {
        sketch.low.push_back(bucketLow);
        sketch.high.push_back(bucketHigh);
        inBucket = 0;
    }
    sketch.integrated = meter.integrated;
    sketch.range = meter.range;
    sketch.truePeak = truePeakDb;
    // Short-term values count once a whole 3 s window lies behind them.
    sketch.shortTermMax = -100.0f;
    // With 100 ms steps a 3 s window is first full at the thirtieth value, index 29. A shorter
    // song skips the loop and keeps -100.
    for (size_t k = LoudnessMeter::kRingBlocks - 1; k < sketch.shortTerm.size(); ++k)
        sketch.shortTermMax = std::max(sketch.shortTermMax, sketch.shortTerm[k]);
    return sketch;
}

namespace
{

// Decodes `in` from the start in the render's blocks, handing each to `take`;
// the length grows to what the stream holds when the header only estimated it.
render::Failure readThrough(render::InputFile& in, const std::function<void(const float*, const float*, int)>& take,
                            std::atomic<float>* progress, const std::atomic<bool>* cancel)
{
    juce::AudioBuffer<float> buffer(in.channels, render::kEngineBlock);
    for (int64_t pos = 0; pos < in.length;)
    {
        if (render::stopRequested(cancel))
            return render::cancelledFailure();
        const int n = static_cast<int>(std::min<int64_t>(render::kEngineBlock, in.length - pos));
        if (! render::readInput(in, buffer, n, pos))
            return render::readFailure(in);
        // The real end, once a read reached it.
        const int64_t known = in.reader->info().frames;
        // A block that crosses the end is cut: at pos 10000 with 10100 frames known, only 100 are
        // handed on.
        const int usable = static_cast<int>(std::clamp<int64_t>(known - pos, 0, n));
        // For a mono file the last channel is channel 0, so `take` gets the same pointer twice.
        if (usable > 0)
            take(buffer.getReadPointer(0), buffer.getReadPointer(in.channels - 1), usable);
        pos += n;
        // Lowers the bound of the loop itself, so a stream shorter than announced ends it here.
        in.length = std::min(in.length, known);
        if (progress != nullptr)
            progress->store(static_cast<float>(static_cast<double>(std::min(pos, in.length)) / static_cast<double>(std::max<int64_t>(in.length, 1))));
    }
    // Callers may divide by the length or search it once this has passed.
    if (in.length <= 0)
        return { render::inputInvalid, "the file holds no audio" };
    return {};
}

} // namespace

// The sketch is set last, after the read has succeeded; a failed or cancelled run may leave
// `out.track` partly filled.
render::Failure analyseSong(const juce::File& file, SongAnalysis& out, std::atomic<float>* progress,
                            const std::atomic<bool>* cancel)
{
    auto& t = out.track;
    t.inFile = file;
    render::Failure failure;
    // The header's length to start with; the stream's own end wins.
    t.in = render::openInput(file, failure, false);
    if (failure.code != render::noFailure)
        return failure;
    t.oneChannel = t.in.channels == 1;
    t.before.steps = &t.steps;
    t.before.prepare(t.in.rate, false, t.oneChannel);
    SketchBuilder builder;
    builder.prepare(t.in.rate, t.in.length, t.oneChannel);
    const auto f = readThrough(
        t.in,
        [&](const float* l, const float* r, int n) {
            t.before.process(l, r, n);
            builder.process(l, r, n);
        },
        progress, cancel);
    // The pointer aims into this very track. Left set, it would still point here after the track
    // was copied or moved elsewhere. Cleared before the failure check, so that both ways out are
    // covered.
    t.before.steps = nullptr;
    if (f.code != render::noFailure)
        return f;
    t.before.finish();
    t.beforeMeasured = true;
    t.seconds = static_cast<double>(t.in.length) / t.in.rate;
    render::findLoudestStretch(t);
    // Has to come before the reader is released below.
    out.info = t.in.reader->info();
    out.info.frames = t.in.length;
    t.in.reader.reset(); // a song kept in the list holds no file open
    auto sketch = builder.finish(t.before.truePeakDb());
    // Overwrites what the builder's own meter found, so that the sketch and the track state the
    // same loudness.
    sketch.integrated = t.before.integrated();
    sketch.range = t.before.range();
    out.sketch = std::make_shared<const SongSketch>(std::move(sketch));
    return {};
}

// `out` is assigned only on success, so a failed or cancelled read leaves the caller's earlier
// sketch in place.
render::Failure sketchFile(const juce::File& file, std::shared_ptr<const SongSketch>& out, std::atomic<float>* progress,
                           const std::atomic<bool>* cancel)
{
    render::Failure failure;
    auto in = render::openInput(file, failure, false);
    if (failure.code != render::noFailure)
        return failure;
    render::StreamMeasure measure;
    measure.prepare(in.rate, false, in.channels == 1);
    SketchBuilder builder;
    builder.prepare(in.rate, in.length, in.channels == 1);
    const auto f = readThrough(
        in,
        [&](const float* l, const float* r, int n) {
            measure.process(l, r, n);
            builder.process(l, r, n);
        },
        progress, cancel);
    if (f.code != render::noFailure)
        return f;
    measure.finish();
    auto sketch = builder.finish(measure.truePeakDb());
    sketch.integrated = measure.integrated();
    sketch.range = measure.range();
    out = std::make_shared<const SongSketch>(std::move(sketch));
    return {};
}

} // namespace kvm::app
