#pragma once

// Files as other tools read them: decoded by the ffmpeg program (as a
// player decodes them) and measured with libebur128, for checking what
// kvmaster writes and reads against.
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace kvmtest
{

// Interleaved float frames in the file's own channel count.
struct DecodedAudio
{
    std::vector<float> samples;
    int channels = 0;
    int rate = 0;
    long frames() const { return channels > 0 ? static_cast<long>(samples.size()) / channels : 0; }
};

inline int runShell(const std::string& command, const std::string& out = "/dev/null")
{
    const int status = std::system((command + " >'" + out + "' 2>/dev/null").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string shellQuote(const std::string& s)
{
    std::string q = "'";
    for (const char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Decodes with the ffmpeg program; `scratch` is a file the raw samples pass through.
inline DecodedAudio decodeWithFfmpeg(const std::string& file, const std::string& scratch)
{
    DecodedAudio d;
    const auto info = scratch + ".txt";
    runShell("ffprobe -v error -select_streams a:0 -show_entries stream=channels,sample_rate -of default=nw=1:nk=1 "
                 + shellQuote(file),
             info);
    std::ifstream probe(info);
    probe >> d.rate >> d.channels;
    std::remove(info.c_str());
    if (d.channels <= 0)
        return d;
    if (runShell("ffmpeg -nostdin -v error -y -i " + shellQuote(file) + " -map 0:a:0 -f f32le " + shellQuote(scratch)) != 0)
        return d;
    std::ifstream in(scratch, std::ios::binary | std::ios::ate);
    const auto bytes = static_cast<size_t>(in.tellg());
    d.samples.resize(bytes / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(d.samples.data()), static_cast<std::streamsize>(d.samples.size() * sizeof(float)));
    std::remove(scratch.c_str());
    return d;
}

// What libebur128 reads, and plain statistics of the samples.
struct ReferenceReading
{
    double integrated = -100.0;  // LUFS
    double shortTermMax = -100.0; // LUFS, largest over complete 3 s windows at 100 ms steps
    double range = 0.0;          // LU
    double truePeakDb = -120.0;  // dBTP
    double rmsDb = -120.0;       // dBFS, all channels
    double largestMean = 0.0;    // the largest |mean| of a channel (DC)
};

// A mono file is measured as one channel, as libebur128 does by default;
// with `dualMono` as played on two loudspeakers.
inline ReferenceReading measureWithLibebur128(const DecodedAudio& d, bool dualMono = false)
{
    ReferenceReading r;
    if (d.channels <= 0 || d.frames() == 0)
        return r;
    struct Free
    {
        void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
    };
    std::unique_ptr<ebur128_state, Free> st(ebur128_init(static_cast<unsigned>(d.channels), static_cast<unsigned long>(d.rate),
                                                         EBUR128_MODE_I | EBUR128_MODE_S | EBUR128_MODE_LRA
                                                             | EBUR128_MODE_TRUE_PEAK));
    if (dualMono && d.channels == 1)
        ebur128_set_channel(st.get(), 0, EBUR128_DUAL_MONO);
    const long step = d.rate / 10;
    for (long pos = 0; pos < d.frames(); pos += step)
    {
        const long n = std::min(step, d.frames() - pos);
        ebur128_add_frames_float(st.get(), d.samples.data() + pos * d.channels, static_cast<size_t>(n));
        double s = -HUGE_VAL;
        if (n == step && pos + n >= 30 * step && ebur128_loudness_shortterm(st.get(), &s) == EBUR128_SUCCESS
            && std::isfinite(s))
            r.shortTermMax = std::max(r.shortTermMax, s);
    }
    ebur128_loudness_global(st.get(), &r.integrated);
    ebur128_loudness_range(st.get(), &r.range);
    double peak = 0.0;
    for (unsigned ch = 0; ch < static_cast<unsigned>(d.channels); ++ch)
    {
        double p = 0.0;
        ebur128_true_peak(st.get(), ch, &p);
        peak = std::max(peak, p);
    }
    r.truePeakDb = peak > 0.0 ? 20.0 * std::log10(peak) : -120.0;

    double squares = 0.0;
    std::vector<double> sums(static_cast<size_t>(d.channels), 0.0);
    for (size_t i = 0; i < d.samples.size(); ++i)
    {
        squares += static_cast<double>(d.samples[i]) * d.samples[i];
        sums[i % static_cast<size_t>(d.channels)] += d.samples[i];
    }
    r.rmsDb = squares > 0.0 ? 10.0 * std::log10(squares / static_cast<double>(d.samples.size())) : -120.0;
    for (const double sum : sums)
        r.largestMean = std::max(r.largestMean, std::abs(sum / static_cast<double>(d.frames())));
    return r;
}

} // namespace kvmtest
