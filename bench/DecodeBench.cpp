// Decode speed of the audio-file reader per input format: 30 s of produced
// music made with the ffmpeg program, opened (with the exact-length pass for
// compressed formats, as kvmaster opens its inputs) and read through in
// 8192-frame blocks. "x_realtime" is seconds of audio per second of work,
// open included.
#include "io/AudioFileReader.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

constexpr double kSeconds = 30.0;

// A folder of its own, removed when the run ends.
struct BenchFolder
{
    BenchFolder()
    {
        char pattern[] = "/tmp/kvm-decode-bench-XXXXXX";
        if (const char* made = mkdtemp(pattern))
            path = made;
    }
    ~BenchFolder()
    {
        std::error_code ignored;
        if (! path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

const std::string& benchFolder()
{
    static const BenchFolder folder;
    return folder.path;
}

// The file for one format, made on first use (from the hex-a-hop music).
std::string fileFor(const std::string& name, const std::string& encode)
{
    const auto file = benchFolder() + "/" + name;
    if (! std::filesystem::exists(file))
    {
        const std::string command = "ffmpeg -nostdin -v error -y -stream_loop -1 -i "
                                    "/usr/share/games/hex-a-hop/hex-a-hop/music-game.ogg -t "
                                    + std::to_string(kSeconds) + " -ar 48000 " + encode + " " + file + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            return {};
    }
    return file;
}

void decode(benchmark::State& state, const std::string& name, const std::string& encode)
{
    const auto file = fileFor(name, encode);
    if (file.empty())
    {
        state.SkipWithError("ffmpeg could not make the file");
        return;
    }
    std::vector<float> left(8192), right(8192);
    float* dest[2] = { left.data(), right.data() };
    double seconds = 0.0;
    for (auto _ : state)
    {
        kvm::io::ReadError error;
        auto reader = kvm::io::AudioFileReader::open(file, {}, error);
        if (reader == nullptr)
        {
            state.SkipWithError(error.message.c_str());
            return;
        }
        const auto frames = reader->info().frames;
        for (int64_t at = 0; at < frames; at += 8192)
            reader->read(at, dest, 2, 8192);
        benchmark::DoNotOptimize(left.data());
        seconds += static_cast<double>(frames) / reader->info().sampleRate;
    }
    state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK_CAPTURE(decode, wav16, std::string("d16.wav"), std::string("-c:a pcm_s16le"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, wav24, std::string("d24.wav"), std::string("-c:a pcm_s24le"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, aiff, std::string("d.aiff"), std::string("-c:a pcm_s16be"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, flac, std::string("d.flac"), std::string("-c:a flac"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, alac, std::string("d-alac.m4a"), std::string("-c:a alac"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, mp3, std::string("d.mp3"), std::string("-c:a libmp3lame -b:a 256k"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, aac, std::string("d-aac.m4a"), std::string("-c:a aac -b:a 256k"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, opus, std::string("d.opus"), std::string("-c:a libopus -b:a 160k"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, vorbis, std::string("d.ogg"), std::string("-c:a libvorbis"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, wma, std::string("d.wma"), std::string("-c:a wmav2 -b:a 192k"))->Unit(benchmark::kMillisecond);
