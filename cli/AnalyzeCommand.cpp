// kvmaster analyze: loudness, peaks and tonal balance of audio files.
#include "Arguments.h"
#include "CliSupport.h"
#include "Commands.h"
#include "Terminal.h"

#include "render/StreamMeasure.h"

#include "analysis/TargetStyles.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace kvm::cli
{

using render::InputFile;
using render::StreamMeasure;

namespace
{

// Results for one successfully measured file; both the JSON and the table output read from it. The
// level defaults lie at or below -99, which textLevel shows as "--".
struct FileReport
{
    std::string path;
    float integrated = -100.0f, shortTermMax = -100.0f, momentaryMax = -100.0f, range = 0.0f;
    float truePeak = -120.0f, samplePeak = -120.0f, rms = -120.0f;
    double seconds = 0.0;
    double sampleRate = 0.0;
    int channels = 0;
    bool oneChannel = false; // a mono file measured as one channel
    TonalCurve curve {};
};

// Formats a level for the tables with one decimal, so -14.04 becomes "-14.0". Values of -99 or
// lower mean nothing was measured, which covers both the -100 loudness and the -120 peak defaults.
std::string textLevel(float value)
{
    if (value <= -99.0f)
        return "--";
    char text[24];
    std::snprintf(text, sizeof(text), "%.1f", static_cast<double>(value));
    return text;
}

// Short column heading for a band centre. Fractions are cut off, not rounded: 250 gives "250",
// 1000 gives "1k" and 2500 would give "2k".
std::string bandName(float hz)
{
    return hz >= 1000.0f ? std::to_string(static_cast<int>(hz / 1000.0f)) + "k" : std::to_string(static_cast<int>(hz));
}

} // namespace

// Measures each file in turn and prints either JSON or tables. A file that fails does not stop the
// others; the return value is the code of the first failure, or exitOk if there was none.
int analyzeCommand(const CommandHelp& help, const std::vector<std::string>& args)
{
    CommandLine c;
    // Looked up in the raw arguments beforehand, because a parse failure has to be reported in the
    // requested form even if parsing stopped before it set c.json.
    const bool jsonAsked = asksForJson(args);
    if (auto f = parseOptions(help, args, c); f.code != exitOk)
        return failCommand(f, help.name, jsonAsked);
    // A negative style means none was chosen. Indices from kNumBuiltInCurves upwards are rejected,
    // since builtInCurve supplies the target that every deviation below is computed from.
    int style = c.style < 0 ? balanced : c.style;
    if (style >= kNumBuiltInCurves)
        return failCommand({ exitUsage, "--style for analyze is one of the built-in styles (Balanced, Pop, EDM, "
                                        "Hip-Hop, Rock, Acoustic, Orchestral, Lo-Fi)" },
                           help.name, c.json);
    const auto& files = c.positional;
    if (files.empty())
        return failCommand({ exitUsage, "analyze needs at least one FILE" }, help.name, c.json);

    const auto target = builtInCurve(style);
    std::vector<FileReport> reports;
    int firstError = exitOk;
    // The files' lengths first, so that the bar knows the whole run.
    const auto fileOf = [](const std::string& path) { return render::resolve(path); };
    double audio = 0.0;
    for (const auto& path : files)
    {
        // Failures are dropped in this pass and the file adds nothing to the total; the measuring
        // pass opens it again and records the error then.
        Failure ignored;
        const auto in = render::openInput(fileOf(path), ignored, false);
        if (ignored.code == exitOk)
            audio += static_cast<double>(in.length) / in.rate;
    }
    render::Progress work;
    work.addAudio(audio);
    work.addWork(audio);
    // The bar is off for --quiet and --json.
    ProgressBar progress(! c.quiet && ! c.json, "analyze", work);
    std::vector<std::pair<std::string, Failure>> failures;
    for (const auto& path : files)
    {
        Failure failure;
        auto in = render::openInput(fileOf(path), failure);
        StreamMeasure measure;
        // Applies to mono input: by default it is measured as one channel, with --dual-mono as the
        // same signal on two loudspeakers.
        const bool oneChannel = ! c.render.dualMono;
        // Measuring runs only if the file opened. A false result means reading broke off partway,
        // and the reason is then taken from the input.
        if (failure.code == exitOk
            && ! render::measureFile(in, measure, oneChannel, [&](double s) { work.advance(s); }))
            failure = render::readFailure(in);
        if (failure.code != exitOk)
        {
            // Every path ends up in either failures or reports, so files.size() - reports.size()
            // below is the number of failures.
            failures.emplace_back(path, failure);
            if (firstError == exitOk)
                firstError = failure.code;
            continue;
        }
        FileReport r;
        r.path = path;
        r.integrated = measure.integrated();
        r.shortTermMax = measure.shortTermMax;
        r.momentaryMax = measure.momentaryMax;
        r.range = measure.range();
        r.truePeak = measure.truePeakDb();
        r.samplePeak = measure.samplePeakDb();
        r.rms = measure.rmsDb();
        r.seconds = static_cast<double>(in.length) / in.rate;
        r.sampleRate = in.rate;
        r.channels = in.channels;
        // False for stereo input even without --dual-mono, so the outputs can tell the three cases
        // apart.
        r.oneChannel = in.channels == 1 && oneChannel;
        r.curve = measure.curve();
        reports.push_back(r);
    }
    // Failures are held back until the bar has finished, so that messages do not land in the
    // middle of it.
    progress.finish();
    for (const auto& [path, failure] : failures)
        fail(failure);

    // Summary: loudest and quietest integrated loudness, highest true peak.
    float loudest = -100.0f, quietest = 100.0f, peak = -120.0f;
    for (const auto& r : reports)
    {
        // Files without a loudness reading are left out, or silence would become the quietest
        // file. With -9, -14 and -100 the result is loudest -9 and quietest -14. Peaks need no
        // such test, as the maximum ignores low values.
        if (r.integrated > -99.0f)
        {
            loudest = std::max(loudest, r.integrated);
            quietest = std::min(quietest, r.integrated);
        }
        peak = std::max(peak, r.truePeak);
    }
    // Still at its starting value of 100, so no file had a reading; -100 makes it print as "--"
    // like loudest.
    if (quietest > 99.0f)
        quietest = -100.0f;

    // Tested before --quiet, so --json still prints its document when both are given.
    if (c.json)
    {
        std::string out = "{\n  \"schemaVersion\": " + std::to_string(kJsonSchemaVersion)
                          + ",\n  \"command\": \"analyze\",\n  \"style\": " + jsonString(styleName(style)) + ",\n  \"files\": [";
        for (size_t k = 0; k < reports.size(); ++k)
        {
            const auto& r = reports[k];
            out += k == 0 ? "\n" : ",\n";
            out += "    { \"file\": " + jsonString(r.path) + ", \"seconds\": " + jsonNumber(r.seconds, 3)
                   + ", \"sampleRate\": " + std::to_string(static_cast<long>(r.sampleRate)) + ", \"channels\": "
                   + std::to_string(r.channels) + ", \"measuredAs\": "
                   + jsonString(r.channels == 2 ? "stereo" : r.oneChannel ? "one channel" : "dual mono")
                   + ", \"integrated\": " + jsonNumber(r.integrated) + ", \"shortTermMax\": " + jsonNumber(r.shortTermMax)
                   + ", \"momentaryMax\": " + jsonNumber(r.momentaryMax) + ", \"range\": " + jsonNumber(r.range)
                   + ", \"truePeak\": " + jsonNumber(r.truePeak) + ", \"samplePeak\": " + jsonNumber(r.samplePeak)
                   + ", \"rms\": " + jsonNumber(r.rms) + ", \"curve\": [";
            // Collected beside the curve in the same loop and appended once the curve's array is
            // closed.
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
            out += std::string(k == 0 ? "\n    " : ",\n    ") + failureJson(failures[k].first, failures[k].second);
        // The line break is added only after entries, so a run without failures gives a plain
        // "[]".
        out += std::string(failures.empty() ? "" : "\n  ") + "],\n  \"summary\": { \"files\": " + std::to_string(reports.size())
               + ", \"failed\": " + std::to_string(files.size() - reports.size())
               + ", \"loudest\": " + jsonNumber(loudest) + ", \"quietest\": " + jsonNumber(quietest)
               + ", \"maxTruePeak\": " + jsonNumber(peak) + " }\n}\n";
        std::fputs(out.c_str(), stdout);
        return firstError;
    }
    // With --quiet the tables are skipped; failures have already been reported above, and the exit
    // code carries the result.
    if (c.quiet)
        return firstError;

    const int columns = terminalColumns(fileno(stdout));
    Table levels("File", { { "LUFS-I", 8 }, { "S max", 8 }, { "M max", 8 }, { "LRA", 6 }, { "dBTP", 8 }, { "dBFS", 8 } });
    for (const auto& r : reports)
    {
        char lra[16];
        std::snprintf(lra, sizeof(lra), "%.1f", static_cast<double>(r.range));
        levels.addRow(r.path, { textLevel(r.integrated), textLevel(r.shortTermMax), textLevel(r.momentaryMax), lra,
                                textLevel(r.truePeak), textLevel(r.samplePeak) });
    }
    levels.print(columns);
    // Only mono files get this note. The path is cut to 45 columns less than the terminal but
    // never below 12: 80 columns leave 35, 50 leave 12. Without a known width the limit is 1000.
    for (const auto& r : reports)
        if (r.channels == 1)
            std::printf("%s: mono, measured %s\n", fitWidth(r.path, columns > 0 ? std::max(12, columns - 45) : 1000).c_str(),
                        r.oneChannel ? "as one channel (BS.1770)" : "as played on two loudspeakers (--dual-mono)");

    std::printf("\nTonal balance against %s (dB, file minus style)\n", styleName(style));
    // Headings come from kTonalBandCentres and cells from the curve, so both must keep the same
    // bands in the same order.
    std::vector<Table::Column> bands;
    for (const float hz : kTonalBandCentres)
        bands.push_back({ bandName(hz), 6 });
    Table tonal("File", bands);
    for (const auto& r : reports)
    {
        std::vector<std::string> values;
        for (size_t b = 0; b < r.curve.size(); ++b)
        {
            char text[16];
            // The sign is always shown: a band at -3.0 against a target of -5.5 reads "+2.5",
            // louder than the style.
            std::snprintf(text, sizeof(text), "%+.1f", static_cast<double>(r.curve[b] - target[b]));
            values.push_back(text);
        }
        tonal.addRow(r.path, values);
    }
    tonal.print(columns);
    std::printf("\nSummary: %zu file(s) measured, %zu failed; integrated %s .. %s LUFS; highest true peak %s dBTP\n",
                reports.size(), files.size() - reports.size(), textLevel(quietest).c_str(), textLevel(loudest).c_str(),
                textLevel(peak).c_str());
    return firstError;
}

} // namespace kvm::cli
