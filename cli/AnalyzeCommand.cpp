// kvmaster analyze: loudness, peaks and tonal balance of audio files.
#include "Commands.h"
#include "CliSupport.h"

#include "render/StreamMeasure.h"

#include "analysis/TargetStyles.h"

#include <algorithm>
#include <cstdio>

namespace kvm::cli
{

using render::InputFile;
using render::StreamMeasure;

namespace
{

struct FileReport
{
    std::string path;
    float integrated = -100.0f, shortTermMax = -100.0f, momentaryMax = -100.0f, range = 0.0f;
    float truePeak = -120.0f, samplePeak = -120.0f;
    double seconds = 0.0;
    TonalCurve curve {};
};

std::string textLufs(float value)
{
    if (value <= -99.0f)
        return "--";
    char text[24];
    std::snprintf(text, sizeof(text), "%.1f", static_cast<double>(value));
    return text;
}

} // namespace

int analyzeCommand(const std::vector<std::string>& args)
{
    std::vector<std::string> files;
    bool json = false, quiet = false;
    int style = balanced;
    for (size_t i = 0; i < args.size(); ++i)
    {
        const auto& a = args[i];
        if (a == "--json")
            json = true;
        else if (a == "--quiet")
            quiet = true;
        else if (a == "--style")
        {
            if (i + 1 >= args.size() || (style = parseStyle(args[++i])) < 0 || style >= kNumBuiltInCurves)
                return fail({ exitUsage, "--style needs one of the built-in style names (Balanced, Pop, EDM, Hip-Hop, Rock, Acoustic, Orchestral, Lo-Fi)" });
        }
        else if (a.size() > 1 && a[0] == '-')
            return fail({ exitUsage, "unknown option for analyze: " + a });
        else
            files.push_back(a);
    }
    if (files.empty())
        return fail({ exitUsage, "analyze needs at least one FILE" });

    const auto target = builtInCurve(style);
    std::vector<FileReport> reports;
    int firstError = exitOk;
    // The files' lengths first, so that the bar knows the whole run.
    const auto fileOf = [](const std::string& path) { return juce::File::getCurrentWorkingDirectory().getChildFile(path); };
    double audio = 0.0;
    for (const auto& path : files)
    {
        Failure ignored;
        const auto in = render::openInput(fileOf(path), ignored, false);
        if (ignored.code == exitOk)
            audio += static_cast<double>(in.length) / in.rate;
    }
    render::Progress work;
    work.addAudio(audio);
    work.addWork(audio);
    ProgressBar progress(! quiet, "analyze", work);
    std::vector<std::string> failures, failedFiles;
    for (size_t f = 0; f < files.size(); ++f)
    {
        Failure failure;
        auto in = render::openInput(fileOf(files[f]), failure);
        StreamMeasure measure;
        if (failure.code == exitOk && ! render::measureFile(in, measure, [&](double s) { work.advance(s); }))
            failure = render::readFailure(in);
        if (failure.code != exitOk)
        {
            failures.push_back(failure.message);
            failedFiles.push_back(files[f]);
            if (firstError == exitOk)
                firstError = failure.code;
            continue;
        }
        FileReport r;
        r.path = files[f];
        r.integrated = measure.integrated();
        r.shortTermMax = measure.shortTermMax;
        r.momentaryMax = measure.momentaryMax;
        r.range = measure.range();
        r.truePeak = measure.truePeakDb();
        r.samplePeak = measure.samplePeakDb();
        r.seconds = static_cast<double>(in.length) / in.rate;
        r.curve = measure.curve();
        reports.push_back(r);
    }
    progress.finish();
    for (const auto& message : failures)
        fail({ exitProcessing, message });

    // Summary: loudest and quietest integrated loudness, highest true peak.
    float loudest = -100.0f, quietest = 100.0f, peak = -120.0f;
    for (const auto& r : reports)
    {
        if (r.integrated > -99.0f)
        {
            loudest = std::max(loudest, r.integrated);
            quietest = std::min(quietest, r.integrated);
        }
        peak = std::max(peak, r.truePeak);
    }
    if (quietest > 99.0f)
        quietest = -100.0f;

    if (json)
    {
        std::string out = "{\n  \"style\": " + jsonString(styleName(style)) + ",\n  \"files\": [";
        for (size_t k = 0; k < reports.size(); ++k)
        {
            const auto& r = reports[k];
            out += k == 0 ? "\n" : ",\n";
            out += "    { \"file\": " + jsonString(r.path) + ", \"seconds\": " + jsonNumber(r.seconds, 3)
                   + ", \"integrated\": " + jsonNumber(r.integrated) + ", \"shortTermMax\": " + jsonNumber(r.shortTermMax)
                   + ", \"momentaryMax\": " + jsonNumber(r.momentaryMax) + ", \"range\": " + jsonNumber(r.range)
                   + ", \"truePeak\": " + jsonNumber(r.truePeak) + ", \"samplePeak\": " + jsonNumber(r.samplePeak)
                   + ", \"curve\": [";
            std::string deviation;
            for (size_t b = 0; b < r.curve.size(); ++b)
            {
                out += (b ? ", " : "") + jsonNumber(r.curve[b]);
                deviation += (b ? ", " : "") + jsonNumber(r.curve[b] - target[b]);
            }
            out += "], \"deviation\": [" + deviation + "] }";
        }
        out += "\n  ],\n  \"failures\": [";
        for (size_t k = 0; k < failures.size(); ++k)
            out += std::string(k == 0 ? "\n" : ",\n") + "    { \"file\": " + jsonString(failedFiles[k])
                   + ", \"error\": " + jsonString(failures[k]) + " }";
        out += std::string(failures.empty() ? "" : "\n  ") + "],\n  \"summary\": { \"files\": " + std::to_string(reports.size())
               + ", \"failed\": " + std::to_string(files.size() - reports.size())
               + ", \"loudest\": " + jsonNumber(loudest) + ", \"quietest\": " + jsonNumber(quietest)
               + ", \"maxTruePeak\": " + jsonNumber(peak) + " }\n}\n";
        std::fputs(out.c_str(), stdout);
        return firstError;
    }

    std::printf("%-32s %8s %8s %8s %6s %8s %8s\n", "File", "LUFS-I", "S max", "M max", "LRA", "dBTP", "dBFS");
    for (const auto& r : reports)
    {
        std::string name = r.path.size() > 32 ? "..." + r.path.substr(r.path.size() - 29) : r.path;
        std::printf("%-32s %8s %8s %8s %6.1f %8s %8s\n", name.c_str(), textLufs(r.integrated).c_str(),
                    textLufs(r.shortTermMax).c_str(), textLufs(r.momentaryMax).c_str(), static_cast<double>(r.range),
                    textLufs(r.truePeak).c_str(), textLufs(r.samplePeak).c_str());
    }
    std::printf("\nTonal balance against %s (dB, file minus style)\n%-32s", styleName(style), "File");
    for (const float hz : kTonalBandCentres)
        std::printf(" %6s", hz >= 1000.0f ? (std::to_string(static_cast<int>(hz / 1000.0f)) + "k").c_str()
                                          : std::to_string(static_cast<int>(hz)).c_str());
    std::printf("\n");
    for (const auto& r : reports)
    {
        std::string name = r.path.size() > 32 ? "..." + r.path.substr(r.path.size() - 29) : r.path;
        std::printf("%-32s", name.c_str());
        for (size_t b = 0; b < r.curve.size(); ++b)
            std::printf(" %+6.1f", static_cast<double>(r.curve[b] - target[b]));
        std::printf("\n");
    }
    std::printf("\nSummary: %zu file(s) measured, %zu failed; integrated %s .. %s LUFS; highest true peak %s dBTP\n",
                reports.size(), files.size() - reports.size(), textLufs(quietest).c_str(), textLufs(loudest).c_str(),
                textLufs(peak).c_str());
    return firstError;
}

} // namespace kvm::cli
