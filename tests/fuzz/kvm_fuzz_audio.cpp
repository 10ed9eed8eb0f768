// libFuzzer target for the audio-file reader: whatever the bytes, opening and
// reading them ends in bounded time and memory with finite samples or an
// error, never a crash. Seeds are small files of each format (scripts/fuzz.sh
// makes them with the ffmpeg program).
#include "io/AudioFileReader.h"

#include <cmath>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kvm::io::ReadLimits limits;
    limits.timeLimitSeconds = 2.0;
    limits.maxSeconds = 60.0;
    limits.acceptWiderFiles = (size & 2) != 0;
    limits.exactLength = (size & 1) == 0; // both ways of establishing the length
    kvm::io::ReadError error;
    auto reader = kvm::io::AudioFileReader::openMemory(data, size, limits, error);
    if (reader == nullptr)
    {
        if (! error || error.message.empty())
            std::abort(); // a refusal always says why
        return 0;
    }
    const auto& info = reader->info();
    if (info.channels < 1 || info.channels > 2 || info.sampleRate < 8000.0 || info.sampleRate > 384000.0)
        std::abort();

    constexpr int block = 4096;
    std::vector<float> left(block), right(block);
    float* dest[2] = { left.data(), right.data() };
    const auto check = [&] {
        for (int i = 0; i < block; ++i)
            if (! std::isfinite(left[static_cast<size_t>(i)]) || ! std::isfinite(right[static_cast<size_t>(i)]))
                std::abort();
    };
    for (int64_t at = 0; at < info.frames; at += block)
    {
        if (! reader->read(at, dest, 2, block))
            return 0;
        check();
    }
    // Back into the middle: the seek or the second decode.
    if (info.frames > 0 && reader->read(info.frames / 2, dest, 2, block))
        check();
    return 0;
}
