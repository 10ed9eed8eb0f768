// Write speed of each delivery format: 30 s of 48 kHz stereo noise with
// tones (44.1 kHz for MP3 and AAC, whose usual rate it is), written through
// AudioFileWriter to a file in the temp folder, commit (fsync, rename)
// included. "x_realtime" is seconds of audio written per second.
#include "io/AudioFileWriter.h"
#include "io/Resampler.h"

#include "BenchSupport.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace
{

using kvm::io::AudioFileWriter;
using kvm::io::EncodeSettings;
using kvm::io::FileFormat;

constexpr double kSeconds = 30.0;

// Runs one encode per benchmark iteration, from create to commit, then reports file size and
// speed. The format, bits, rate and vbr values go straight into the settings; vbr stays at -1
// unless a caller passes one, as only the MP3 V2 case does.
void writeFormat(benchmark::State& state, FileFormat format, int bits, double rate, int vbr = -1)
{
    // Static, so the noise is generated on the first call and shared by every format; it stays
    // outside the timed loop. The same frames are used at every rate: 1,440,000 frames last 30 s
    // at 48 kHz but about 32.7 s at 44.1 kHz.
    static const auto source = kvmbench::correlatedNoise(kSeconds, 7);
    // The process id keeps two benchmark processes running at once from writing to the same file.
    const auto path = (std::filesystem::temp_directory_path()
                       / ("kvm-writer-bench-" + std::to_string(::getpid()) + "." + kvm::io::formatName(format)))
                          .string();
    EncodeSettings settings;
    settings.format = format;
    settings.bits = bits;
    settings.sampleRate = rate;
    settings.channels = 2;
    settings.vbrQuality = vbr;
    for (auto _ : state)
    {
        kvm::io::WriteError error;
        auto writer = AudioFileWriter::create(path, settings, {}, error);
        if (writer == nullptr)
        {
            // The benchmark library needs the loop left by hand after SkipWithError; the clean-up
            // below still runs.
            state.SkipWithError(error.message.c_str());
            break;
        }
        // The last block is shorter: 1,440,000 frames make 351 full blocks of 4096 and one of
        // 2304.
        for (int at = 0; at < source.length(); at += 4096)
        {
            const float* channels[2] = { source.left.data() + at, source.right.data() + at };
            writer->write(channels, std::min(4096, source.length() - at));
        }
        if (! writer->commit())
        {
            state.SkipWithError(writer->error().message.c_str());
            break;
        }
    }
    std::error_code ignored;
    // Iterations reuse one path, so this is the size of a single file, in units of 1,000,000
    // bytes. The error_code overload reports a missing file without throwing.
    state.counters["MB_per_file"] = static_cast<double>(std::filesystem::file_size(path, ignored)) / 1e6;
    std::filesystem::remove(path, ignored);
    // Audio seconds use the format's own rate, not the rate of the source; kIsRate then divides
    // the total by the measured time.
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * source.length() / rate,
                                                      benchmark::Counter::kIsRate);
}

void BM_WriteWav16(benchmark::State& s) { writeFormat(s, FileFormat::wav, 16, 48000); }
void BM_WriteWav24(benchmark::State& s) { writeFormat(s, FileFormat::wav, 24, 48000); }
void BM_WriteWav32f(benchmark::State& s) { writeFormat(s, FileFormat::wav, 32, 48000); }
void BM_WriteAiff24(benchmark::State& s) { writeFormat(s, FileFormat::aiff, 24, 48000); }
void BM_WriteFlac16(benchmark::State& s) { writeFormat(s, FileFormat::flac, 16, 48000); }
void BM_WriteFlac24(benchmark::State& s) { writeFormat(s, FileFormat::flac, 24, 48000); }
void BM_WriteMp3Cbr320(benchmark::State& s) { writeFormat(s, FileFormat::mp3, 0, 44100); }
void BM_WriteMp3V2(benchmark::State& s) { writeFormat(s, FileFormat::mp3, 0, 44100, 2); }
void BM_WriteOpus160(benchmark::State& s) { writeFormat(s, FileFormat::opus, 0, 48000); }
void BM_WriteAac256(benchmark::State& s) { writeFormat(s, FileFormat::aac, 0, 44100); }

// 96 kHz to 44.1 kHz through libsoxr at very high quality.
void BM_Resample96kTo44k(benchmark::State& state)
{
    const auto source = kvmbench::correlatedNoise(10.0, 3);
    // One 4096-frame input block yields about 1882 frames at this ratio, so 8192 leaves ample
    // room.
    std::vector<float> left(8192), right(8192);
    float* out[2] = { left.data(), right.data() };
    for (auto _ : state)
    {
        std::string error;
        auto resampler = kvm::io::Resampler::create(96000, 44100, 2, error);
        for (int at = 0; at < source.length(); at += 4096)
        {
            const float* in[2] = { source.left.data() + at, source.right.data() + at };
            int n = resampler->process(in, std::min(4096, source.length() - at), out, 8192);
            // A completely filled buffer may mean more output is waiting, so the resampler is
            // called with zero new frames until it returns fewer than 8192.
            while (n == 8192)
                n = resampler->process(in, 0, out, 8192);
        }
        // After the last block, null input drains what the resampler still holds, again until a
        // call returns less than a full buffer.
        while (resampler->process(nullptr, 0, out, 8192) == 8192)
        {
        }
        benchmark::DoNotOptimize(left.data());
    }
    // The source's frames count as 96 kHz audio here (5 s).
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * source.length() / 96000.0,
                                                      benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_WriteWav16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteWav24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteWav32f)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteAiff24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFlac16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFlac24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteMp3Cbr320)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteMp3V2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteOpus160)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteAac256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample96kTo44k)->Unit(benchmark::kMillisecond);
