/*
 * Converts one or two channels of float audio between sample rates as a stream, through libsoxr. A
 * call to process() queues its input per channel, feeds the queue to the converter and writes what
 * fits; input not yet taken waits for later calls. A null input marks the end, after which calls
 * drain the converter, then trim or pad with silence towards the length the rate ratio gives.
 */
#include "io/Resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kvm::io
{

namespace
{

class SoxrResampler final : public Resampler
{
public:
    SoxrResampler(soxr_t converter, double inputRate, double outputRate, int channels)
        : soxr(converter), ratio(outputRate / inputRate), numChannels(channels), pending(static_cast<size_t>(channels))
    {
    }

    ~SoxrResampler() override { soxr_delete(soxr); }

    int process(const float* const* input, int numFrames, float* const* output, int maxOutput) override
    {
        // The end is final: frames passed after a null input are ignored. The tail may not fit in
        // one call's output, so the caller repeats the null call until it returns 0.
        if (input == nullptr)
            inputEnded = true;
        else if (numFrames > 0 && ! inputEnded)
        {
            for (int c = 0; c < numChannels; ++c)
                pending[static_cast<size_t>(c)].insert(pending[static_cast<size_t>(c)].end(), input[c], input[c] + numFrames);
            inputFrames += numFrames;
        }

        int produced = 0;
        while (produced < maxOutput)
        {
            const int room = maxOutput - produced;
            // Two entries suffice because create() refuses more than two channels.
            float* outputAt[2] = {};
            for (int c = 0; c < numChannels; ++c)
                outputAt[c] = output[c] + produced;

            // Channels are queued and dropped together, so the first one's size stands for both.
            const size_t waiting = pending[0].size() - consumed;
            size_t taken = 0, made = 0;
            if (waiting > 0)
            {
                const float* inputAt[2] = {};
                for (int c = 0; c < numChannels; ++c)
                    inputAt[c] = pending[static_cast<size_t>(c)].data() + consumed;
                if (soxr_process(soxr, inputAt, waiting, &taken, outputAt, static_cast<size_t>(room), &made) != nullptr)
                    converterDone = true;
                consumed += taken;
                // Erasing shifts the remaining samples down, so a partly used queue is trimmed
                // only once more than 65536 frames are spent.
                if (consumed == pending[0].size() || consumed > 65536)
                    dropConsumed();
            }
            else if (inputEnded && ! converterDone)
            {
                // Null input tells libsoxr the stream has ended: it sends out
                // what its filters still hold.
                if (soxr_process(soxr, nullptr, 0, nullptr, outputAt, static_cast<size_t>(room), &made) != nullptr
                    || made == 0)
                    converterDone = true;
            }

            made = static_cast<size_t>(keep(static_cast<int64_t>(made)));
            produced += static_cast<int>(made);
            if (converterDone)
            {
                // libsoxr's output can fall short of the exact length by a
                // fraction of its filter; the rest is the signal's silent tail.
                const int64_t missing = std::min<int64_t>(outputLength(inputFrames) - emitted, maxOutput - produced);
                // Padding may span calls: 88 missing frames with room for 50 give 50 now and 38
                // next time. The max() keeps the range from running backwards when missing is
                // negative.
                for (int c = 0; c < numChannels; ++c)
                    std::fill(output[c] + produced, output[c] + produced + std::max<int64_t>(missing, 0), 0.0f);
                if (missing > 0)
                {
                    produced += static_cast<int>(missing);
                    emitted += missing;
                }
                break;
            }
            // No progress means the converter needs more input; while draining, converterDone ends
            // the loop instead.
            if (taken == 0 && made == 0 && ! (inputEnded && waiting == 0))
                break;
        }
        return produced;
    }

    int64_t outputLength(int64_t frames) const noexcept override
    {
        // Rounds to the nearest frame: 1000 frames from 44100 to 48000 Hz come to 1088.44, so
        // 1088.
        return static_cast<int64_t>(std::floor(static_cast<double>(frames) * ratio + 0.5));
    }

private:
    // Counts what goes out; once the input's end is known, nothing beyond
    // the exact output length does.
    int64_t keep(int64_t made) noexcept
    {
        // With 1088 frames due and 1000 emitted, a block of 100 is cut to 88.
        if (inputEnded)
            made = std::max<int64_t>(0, std::min(made, outputLength(inputFrames) - emitted));
        emitted += made;
        return made;
    }

    void dropConsumed()
    {
        for (auto& channel : pending)
            channel.erase(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(consumed));
        consumed = 0;
    }

    soxr_t soxr;
    double ratio;
    int numChannels;
    std::vector<std::vector<float>> pending;
    size_t consumed = 0;
    int64_t inputFrames = 0;
    int64_t emitted = 0;
    bool inputEnded = false;
    bool converterDone = false;
};

} // namespace

std::unique_ptr<Resampler> Resampler::create(double inputRate, double outputRate, int channels, std::string& error)
{
    if (channels < 1 || channels > 2)
    {
        error = "the resampler takes one or two channels";
        return nullptr;
    }
    // The range test is negated so that NaN, which fails every comparison, is refused too.
    if (! (inputRate >= 1000.0 && inputRate <= 768000.0 && outputRate >= 1000.0 && outputRate <= 768000.0))
    {
        error = "sample rates must lie between 1 kHz and 768 kHz";
        return nullptr;
    }
    // The _S types mean one array per channel, matching the pointer arrays process() passes.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t soxrError = nullptr;
    soxr_t converter = soxr_create(inputRate, outputRate, static_cast<unsigned>(channels), &soxrError, &io, &quality, &runtime);
    if (converter == nullptr || soxrError != nullptr)
    {
        error = std::string("cannot resample from ") + std::to_string(inputRate) + " Hz to " + std::to_string(outputRate)
                + " Hz: " + (soxrError != nullptr ? soxrError : "libsoxr refused");
        soxr_delete(converter);
        return nullptr;
    }
    // From here the resampler owns the converter and deletes it in its destructor.
    return std::make_unique<SoxrResampler>(converter, inputRate, outputRate, channels);
}

} // namespace kvm::io
