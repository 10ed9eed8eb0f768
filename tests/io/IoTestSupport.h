#pragma once

// Helpers for the audio-file layer's tests: a temp folder, the ffmpeg
// program to make files and to decode them for reference, and reading a
// reader out in full. Plain C++: these tests link no framework.

#include "io/AudioFileReader.h"
#include "support/MusicFiles.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace iotest
{

inline std::string quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class TempDir
{
public:
    TempDir()
    {
        char pattern[] = "/tmp/kvm-io-test-XXXXXX";
        if (const char* made = mkdtemp(pattern))
            path = made;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }

    std::string path;
};

// Runs the ffmpeg program quietly; true when it succeeded.
inline bool ffmpeg(const std::string& arguments)
{
    return std::system(("ffmpeg -nostdin -hide_banner -v error -y " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// The first audio stream of `file` as FFmpeg's own program decodes it:
// interleaved float at the file's rate, in `channels` channels.
inline std::vector<float> referenceDecode(const std::string& file, int channels)
{
    std::vector<float> samples;
    const auto command = "ffmpeg -nostdin -v error -i " + quote(file) + " -map 0:a:0 -ac " + std::to_string(channels)
                         + " -f f32le - 2>/dev/null";
    if (FILE* pipe = popen(command.c_str(), "r"))
    {
        float block[4096];
        size_t got = 0;
        while ((got = fread(block, sizeof(float), 4096, pipe)) > 0)
            samples.insert(samples.end(), block, block + got);
        pclose(pipe);
    }
    return samples;
}

// A stretch of produced music as float WAV, made once per rate and width.
inline std::string musicSource(const TempDir& dir, int rate, int channels, double seconds = 3.0)
{
    const auto name = dir.file("source-" + std::to_string(rate) + "-" + std::to_string(channels) + ".wav");
    if (! std::filesystem::exists(name))
        ffmpeg("-ss 20 -t " + std::to_string(seconds) + " -i " + quote(kvmtest::musicFiles()[0]) + " -ar "
               + std::to_string(rate) + " -ac " + std::to_string(channels) + " -c:a pcm_f32le " + quote(name));
    return name;
}

struct Planar
{
    std::vector<float> channel[2];
    size_t size() const { return channel[0].size(); }
};

// Reads the whole file sequentially in blocks of `block` frames.
inline bool readAll(kvm::io::AudioFileReader& reader, Planar& out, int block = 4096)
{
    const auto frames = reader.info().frames;
    const int channels = reader.info().channels;
    for (int c = 0; c < channels; ++c)
        out.channel[c].assign(static_cast<size_t>(frames), 0.0f);
    for (int64_t at = 0; at < frames; at += block)
    {
        const int n = static_cast<int>(std::min<int64_t>(block, frames - at));
        float* dest[2] = { out.channel[0].data() + at, channels > 1 ? out.channel[1].data() + at : nullptr };
        if (! reader.read(at, dest, channels, n))
            return false;
    }
    return true;
}

inline std::vector<uint8_t> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Resident memory in KB; `peak` is the high-water mark since resetPeak().
inline long memoryKb(bool peak)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = peak ? "VmHWM:" : "VmRSS:";
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    return 0;
}

inline void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace iotest
