#pragma once

// Helpers of the writer and resampler tests: Debian's ffmpeg and ffprobe
// programs make the source material and check what was written, so the
// files are judged by decoders that are not ours. Plain C++.

#include <ebur128.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace kvmtest::io
{

namespace fs = std::filesystem;

inline std::string quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command; its standard output, and its exit status in `status`.
inline std::string run(const std::string& command, int* status = nullptr)
{
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r"))
    {
        char buffer[65536];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            out.append(buffer, n);
        const int code = ::pclose(pipe);
        if (status != nullptr)
            *status = code;
    }
    else if (status != nullptr)
        *status = -1;
    return out;
}

// Planar float audio.
struct Audio
{
    std::vector<std::vector<float>> channels;
    int rate = 0;
    size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
    std::vector<const float*> pointers() const
    {
        std::vector<const float*> p;
        for (const auto& c : channels)
            p.push_back(c.data());
        return p;
    }
};

// Decodes any file ffmpeg reads into float at its own rate (rate 0) or the
// given one, with the given number of channels; `extra` goes before -i.
inline Audio decode(const std::string& path, int channels, int rate = 0, double seconds = 0.0, const std::string& extra = "")
{
    std::string command = "ffmpeg -nostdin -hide_banner -loglevel error " + extra + " -i " + quote(path) + " -map 0:a:0";
    if (seconds > 0.0)
        command += " -t " + std::to_string(seconds);
    command += " -ac " + std::to_string(channels);
    if (rate > 0)
        command += " -ar " + std::to_string(rate);
    command += " -f f32le -";
    const std::string bytes = run(command);
    Audio audio;
    audio.rate = rate;
    audio.channels.assign(static_cast<size_t>(channels), {});
    const size_t frames = bytes.size() / (4 * static_cast<size_t>(channels));
    const auto* samples = reinterpret_cast<const float*>(bytes.data());
    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < static_cast<size_t>(channels); ++c)
            audio.channels[c].push_back(samples[i * static_cast<size_t>(channels) + c]);
    return audio;
}

// ffprobe's "flat" output as a map: "streams.stream.0.sample_rate" -> "44100".
inline std::map<std::string, std::string> probe(const std::string& path)
{
    const std::string out = run("ffprobe -v error -show_streams -show_format -show_chapters -of flat " + quote(path));
    std::map<std::string, std::string> values;
    size_t start = 0;
    while (start < out.size())
    {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string value = line.substr(equals + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        values[line.substr(0, equals)] = value;
    }
    return values;
}

inline std::string lower(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A tag as ffprobe shows it, wherever the format keeps it (the file or its
// audio stream) and under any of the names given, compared without case.
inline std::string probedTag(const std::map<std::string, std::string>& values, const std::vector<std::string>& names)
{
    for (const auto& [key, value] : values)
    {
        const auto k = lower(key);
        for (const auto& prefix : { std::string("format.tags."), std::string("streams.stream.0.tags.") })
            if (k.rfind(prefix, 0) == 0)
                for (const auto& name : names)
                    if (k.substr(prefix.size()) == lower(name))
                        return value;
    }
    return {};
}

inline std::vector<uint8_t> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> randomBytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

// A folder of its own under the temp directory, removed with its contents.
struct TempFolder
{
    fs::path path;
    TempFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "kvm-io-writer-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            path = pattern;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(path))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Integrated loudness (LUFS) of planar audio, by libebur128.
inline double integratedLoudness(const Audio& audio, int rate)
{
    const auto channels = static_cast<unsigned>(audio.channels.size());
    ebur128_state* state = ebur128_init(channels, static_cast<unsigned long>(rate), EBUR128_MODE_I);
    std::vector<float> interleaved(audio.frames() * channels);
    for (size_t i = 0; i < audio.frames(); ++i)
        for (size_t c = 0; c < channels; ++c)
            interleaved[i * channels + c] = audio.channels[c][i];
    ebur128_add_frames_float(state, interleaved.data(), audio.frames());
    double loudness = -HUGE_VAL;
    ebur128_loudness_global(state, &loudness);
    ebur128_destroy(&state);
    return loudness;
}

} // namespace kvmtest::io
