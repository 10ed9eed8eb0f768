#include "MasterReport.h"

#include "CliSupport.h"

#include "render/Report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kvm::cli
{

using namespace kvm::render;

namespace
{

std::string measureJson(const StreamMeasure& m)
{
    return "{ \"integrated\": " + jsonNumber(m.integrated()) + ", \"shortTermMax\": " + jsonNumber(m.shortTermMax)
           + ", \"momentaryMax\": " + jsonNumber(m.momentaryMax) + ", \"range\": " + jsonNumber(m.range())
           + ", \"truePeak\": " + jsonNumber(m.truePeakDb()) + ", \"samplePeak\": " + jsonNumber(m.samplePeakDb()) + " }";
}

std::string resultLine(const Track& t, float target, bool aimed, float ceiling)
{
    char text[200];
    const auto v = [](float x) { return x <= -99.0f ? std::string("--") : juce::String(x, 1).toStdString(); };
    if (aimed && target > -99.0f)
        std::snprintf(text, sizeof(text), "Result: %s LUFS integrated (target %.1f), true peak %s dBTP (ceiling %.1f)",
                      v(t.after.integrated()).c_str(), static_cast<double>(target), v(t.after.truePeakDb()).c_str(),
                      static_cast<double>(ceiling));
    else
        std::snprintf(text, sizeof(text), "Result: %s LUFS integrated, true peak %s dBTP (ceiling %.1f)",
                      v(t.after.integrated()).c_str(), v(t.after.truePeakDb()).c_str(), static_cast<double>(ceiling));
    return text;
}

std::string hz(double rate)
{
    return std::to_string(static_cast<long>(std::lround(rate))) + " Hz";
}

// "mp3, MP3 320 kbit/s CBR, 44100 Hz (converted from 96000 Hz), dither: none (lossy)"
std::string deliveryLine(const Run& run, const Track& t)
{
    std::string line = run.plan.formatName + ", " + codecText(run.plan) + ", " + hz(t.outRate);
    if (t.outRate != t.in.rate)
        line += " (converted from " + hz(t.in.rate)
                + (run.plan.rate > 0.0 ? std::string(")") : std::string(": Opus is delivered at 48 kHz)"));
    return line + ", dither: " + ditherText(run.plan, t.ditherCode);
}

// Lossy files: what the decoded file reads against the ceiling.
std::string encodingLine(const Track& t, float ceiling)
{
    if (! t.encodedMeasured)
        return {};
    char text[240];
    std::snprintf(text, sizeof(text),
                  "True peak after encoding %.2f dBTP (before encoding %.2f, ceiling %.1f; maximizer ceiling used %.2f dBTP, "
                  "%d encode%s)",
                  static_cast<double>(t.encoded.truePeakDb()), static_cast<double>(t.after.truePeakDb()),
                  static_cast<double>(ceiling), static_cast<double>(t.ceiling), t.encodeTries, t.encodeTries == 1 ? "" : "s");
    return text;
}

std::string deliveryJson(const Run& run, const Track& t)
{
    const int bitrate = bitrateOf(run.plan);
    return "{ \"format\": " + jsonString(run.plan.formatName) + ", \"codec\": " + jsonString(codecText(run.plan))
           + ", \"bitrate\": " + (bitrate > 0 ? std::to_string(bitrate) : std::string("null")) + ", \"vbrQuality\": "
           + (run.plan.vbrQuality >= 0 ? std::to_string(run.plan.vbrQuality) : std::string("null"))
           + ", \"sampleRate\": " + std::to_string(static_cast<long>(std::lround(t.outRate))) + ", \"convertedFrom\": "
           + (t.outRate != t.in.rate ? std::to_string(static_cast<long>(std::lround(t.in.rate))) : std::string("null"))
           + ", \"bits\": " + (run.plan.lossy() ? std::string("null") : jsonString(run.plan.bits == 32 ? "32f" : std::to_string(run.plan.bits)))
           + ", \"dither\": " + jsonString(ditherText(run.plan, t.ditherCode)) + ", \"ditherCode\": " + std::to_string(t.ditherCode)
           + ", \"frames\": " + std::to_string(static_cast<long long>(
                 t.correction != nullptr ? t.correction->fileLength() : t.in.length))
           + ", \"ceilingUsed\": " + jsonNumber(t.ceiling, 2)
           + ", \"truePeakBeforeEncoding\": " + (t.encodedMeasured ? jsonNumber(t.after.truePeakDb(), 2) : std::string("null"))
           + ", \"truePeakAfterEncoding\": " + (t.encodedMeasured ? jsonNumber(t.encoded.truePeakDb(), 2) : std::string("null"))
           + ", \"encodes\": " + std::to_string(t.encodeTries) + ", \"loudnessTags\": " + (run.plan.loudnessTags ? "true" : "false")
           + " }";
}

std::string correctionNote(const Track& t)
{
    if (! t.corrected)
        return {};
    char text[200];
    std::snprintf(text, sizeof(text), "Correction for the whole file: maximizer %+.1f -> %+.1f dB", static_cast<double>(t.startGain),
                  static_cast<double>(t.choice.maxGain));
    std::string note = text;
    if (t.choice.outGain != t.correction->settingsOutGain())
    {
        std::snprintf(text, sizeof(text), ", output gain %+.1f -> %+.1f dB",
                      static_cast<double>(t.correction->settingsOutGain()), static_cast<double>(t.choice.outGain));
        note += text;
    }
    return note + " (loudness measured at " + std::to_string(t.correction->points().size()) + " gains)";
}

std::string trackJson(const Run& run, const Track& t, const std::string& indent)
{
    auto& p = *t.processor;
    const auto v = verdictOf(t);
    std::vector<std::string> notes = run.notes;
    if (! t.assistantText.empty())
        notes.push_back(t.assistantText);
    if (t.corrected)
        notes.push_back(correctionNote(t));
    std::string notesJson;
    for (size_t i = 0; i < notes.size(); ++i)
        notesJson += (i ? ", " : "") + jsonString(notes[i]);
    std::string correction = "null";
    if (t.corrected)
        correction = "{ \"from\": " + jsonNumber(t.startGain, 1) + ", \"maxGain\": " + jsonNumber(t.choice.maxGain, 1)
                     + ", \"outGain\": " + jsonNumber(t.choice.outGain, 1) + ", \"measured\": "
                     + std::to_string(t.correction->points().size()) + ", \"renders\": " + std::to_string(t.fileRenders) + " }";
    const float ceiling = realValue(p, "maxCeiling");
    const std::string result = "{ \"integrated\": " + jsonNumber(t.after.integrated()) + ", \"target\": "
                               + (v.aimed ? jsonNumber(t.target, 2) : "null") + ", \"offTarget\": "
                               + (v.aimed && t.target > -99.0f ? jsonNumber(v.off) : "null")
                               + ", \"truePeak\": " + jsonNumber(t.after.truePeakDb()) + ", \"ceiling\": "
                               + jsonNumber(ceiling, 1) + ", \"met\": " + (v.aimed ? (v.met ? "true" : "false") : "null")
                               + ", \"miss\": " + (v.miss.empty() ? "null" : jsonString(v.miss)) + " }";
    const auto i = indent + "  ";
    return indent + "{\n" + i + "\"input\": " + jsonString(t.inFile.getFullPathName().toStdString()) + ",\n" + i
           + "\"output\": " + jsonString(t.outFile.getFullPathName().toStdString()) + ",\n" + i + "\"sampleRate\": "
           + std::to_string(static_cast<int>(t.in.rate)) + ",\n" + i + "\"channels\": " + std::to_string(t.in.channels)
           + ",\n" + i + "\"samples\": " + std::to_string(static_cast<long long>(t.in.length)) + ",\n" + i
           + "\"latency\": " + std::to_string(t.latency) + ",\n" + i + "\"format\": "
           + jsonString(run.plan.formatName) + ",\n" + i + "\"bits\": "
           + (run.plan.lossy() ? std::string("null") : jsonString(run.plan.bits == 32 ? "32f" : std::to_string(run.plan.bits)))
           + ",\n" + i + "\"delivery\": " + deliveryJson(run, t) + ",\n" + i + "\"preset\": "
           + jsonString(p.getCurrentPresetName().toStdString()) + ",\n" + i + "\"targetLufs\": "
           + jsonNumber(realValue(p, "targetLufs"), 1) + ",\n" + i + "\"ceiling\": " + jsonNumber(ceiling, 1) + ",\n" + i
           + "\"notes\": [" + notesJson + "],\n" + i + "\"correction\": " + correction + ",\n" + i
           + "\"before\": " + measureJson(t.before) + ",\n" + i + "\"after\": " + measureJson(t.after) + ",\n" + i
           + "\"result\": " + result + "\n" + indent + "}";
}

void printMeasureRow(const char* label, const StreamMeasure& m)
{
    const auto v = [](float x) { return x <= -99.0f ? std::string("--") : juce::String(x, 1).toStdString(); };
    std::printf("%-8s %8s %8s %8s %6.1f %8s %8s\n", label, v(m.integrated()).c_str(), v(m.shortTermMax).c_str(),
                v(m.momentaryMax).c_str(), static_cast<double>(m.range()), v(m.truePeakDb()).c_str(), v(m.samplePeakDb()).c_str());
}

void printSingle(const Run& run, const Track& t)
{
    auto& p = *t.processor;
    std::printf("%s -> %s (%s, %d Hz, %s, %.1f s, latency %d samples removed)\n", t.inFile.getFileName().toRawUTF8(),
                t.outFile.getFileName().toRawUTF8(), run.plan.formatName.c_str(), static_cast<int>(t.in.rate),
                t.in.channels == 1 ? "mono" : "stereo", t.seconds, t.latency);
    std::printf("Delivery: %s\n", deliveryLine(run, t).c_str());
    for (const auto& note : run.notes)
        std::printf("%s\n", note.c_str());
    if (! t.assistantText.empty())
        std::printf("%s\n", t.assistantText.c_str());
    if (t.corrected)
        std::printf("%s\n", correctionNote(t).c_str());
    const float ceiling = realValue(p, "maxCeiling");
    std::printf("Preset %s, target %.1f LUFS, ceiling %.1f dBTP\n\n", p.getCurrentPresetName().toRawUTF8(),
                static_cast<double>(realValue(p, "targetLufs")), static_cast<double>(ceiling));
    std::printf("%-8s %8s %8s %8s %6s %8s %8s\n", "", "LUFS-I", "S max", "M max", "LRA", "dBTP", "dBFS");
    printMeasureRow("Before", t.before);
    printMeasureRow("After", t.after);
    if (t.before.integrated() > -99.0f && t.after.integrated() > -99.0f)
        std::printf("Change   %+8.1f LU\n", static_cast<double>(t.after.integrated() - t.before.integrated()));
    const auto v = verdictOf(t);
    std::printf("%s\n", resultLine(t, t.target, v.aimed, ceiling).c_str());
    if (const auto line = encodingLine(t, ceiling); ! line.empty())
        std::printf("%s\n", line.c_str());
    if (! v.miss.empty())
        std::printf("%s\n", v.miss.c_str());
}

std::string albumJson(const Run& run)
{
    if (run.mode != Mode::album)
        return "null";
    const float before = run.albumBefore.integrated, after = run.albumAfter.integrated;
    const bool aimed = run.aimed && after > -99.0f;
    const float off = after - run.target;
    return "{ \"integrated\": " + jsonNumber(before) + ", \"range\": " + jsonNumber(run.albumBefore.range)
           + ", \"after\": { \"integrated\": " + jsonNumber(after) + ", \"range\": " + jsonNumber(run.albumAfter.range)
           + ", \"truePeak\": " + jsonNumber(run.albumTruePeak) + " }, \"target\": "
           + (run.aimed ? jsonNumber(run.target, 1) : "null") + ", \"offTarget\": " + (aimed ? jsonNumber(off) : "null")
           + ", \"met\": " + (run.aimed ? (aimed && std::abs(off) <= kMetTolerance ? "true" : "false") : "null")
           + ", \"miss\": " + (run.albumMiss.empty() ? "null" : jsonString(run.albumMiss)) + " }";
}

void printTable(const Run& run)
{
    const char* what = run.mode == Mode::album ? "Album" : "Files";
    const auto folder = resolve(run.mode == Mode::album ? run.options.albumDir : run.options.outDir);
    size_t written = 0;
    for (const auto& t : run.tracks)
        written += t->failure.code == exitOk ? 1u : 0u;
    std::printf("%s: %zu of %zu file(s) -> %s (%s, %s)\n", what, written, run.tracks.size(),
                folder.getFullPathName().toRawUTF8(), run.plan.formatName.c_str(), codecText(run.plan).c_str());
    for (const auto& t : run.tracks)
        if (t->failure.code == exitOk && t->processor != nullptr)
        {
            std::printf("Delivery: %s\n", deliveryLine(run, *t).c_str());
            break;
        }
    for (const auto& note : run.notes)
        std::printf("%s\n", note.c_str());
    if (! run.assistantText.empty())
        std::printf("%s\n", run.assistantText.c_str());
    std::printf("Target %.1f LUFS%s, ceiling %.1f dBTP\n\n", static_cast<double>(run.target),
                run.mode == Mode::album ? " for the album" : " per file", static_cast<double>(run.ceiling));

    const auto v = [](float x) { return x <= -99.0f ? std::string("--") : juce::String(x, 1).toStdString(); };
    std::printf("%-32s %8s %8s %8s %8s %8s\n", "", "LUFS in", "LUFS out", "target", "dBTP", "max gain");
    std::vector<std::string> misses;
    for (const auto& tp : run.tracks)
    {
        const auto& t = *tp;
        auto name = t.inFile.getFileName().toStdString();
        if (name.size() > 32)
            name = "..." + name.substr(name.size() - 29);
        if (t.failure.code != exitOk)
        {
            std::printf("%-32s failed: %s\n", name.c_str(), t.failure.message.c_str());
            continue;
        }
        const float gain = t.corrected ? t.choice.maxGain : realValue(*t.processor, "maxGain");
        std::printf("%-32s %8s %8s %8s %8s %+8.1f\n", name.c_str(), v(t.before.integrated()).c_str(),
                    v(t.after.integrated()).c_str(), t.target > -99.0f ? v(t.target).c_str() : "--",
                    v(t.after.truePeakDb()).c_str(), static_cast<double>(gain));
        if (const auto line = encodingLine(t, run.ceiling); ! line.empty())
            misses.push_back(t.inFile.getFileName().toStdString() + ": " + line);
        const auto verdict = verdictOf(t);
        if (! verdict.miss.empty())
            misses.push_back(t.inFile.getFileName().toStdString() + ": " + verdict.miss);
    }
    if (run.mode == Mode::album)
        std::printf("%-32s %8s %8s %8s %8s\n", "Album", v(run.albumBefore.integrated).c_str(),
                    v(run.albumAfter.integrated).c_str(), run.aimed ? v(run.target).c_str() : "--",
                    v(run.albumTruePeak).c_str());
    std::printf("\n");
    if (run.mode == Mode::album)
    {
        char text[200];
        if (run.aimed)
            std::snprintf(text, sizeof(text), "Result: album %s LUFS integrated (target %.1f), highest true peak %s dBTP (ceiling %.1f)",
                          v(run.albumAfter.integrated).c_str(), static_cast<double>(run.target),
                          v(run.albumTruePeak).c_str(), static_cast<double>(run.ceiling));
        else
            std::snprintf(text, sizeof(text), "Result: album %s LUFS integrated, highest true peak %s dBTP (ceiling %.1f)",
                          v(run.albumAfter.integrated).c_str(), v(run.albumTruePeak).c_str(), static_cast<double>(run.ceiling));
        std::printf("%s\n", text);
        if (! run.albumMiss.empty())
            std::printf("%s\n", run.albumMiss.c_str());
    }
    for (const auto& m : misses)
        std::printf("%s\n", m.c_str());
}

} // namespace

void printReport(const Run& run, bool json, bool quiet)
{
    const auto& o = run.options;
    if (run.mode == Mode::single)
    {
        const auto& t = *run.tracks.front();
        if (json)
            std::printf("%s\n", trackJson(run, t, "").c_str());
        else if (! quiet)
            printSingle(run, t);
        return;
    }
    if (json)
    {
        std::string tracks, failed;
        for (const auto& t : run.tracks)
        {
            if (t->failure.code == exitOk)
                tracks += (tracks.empty() ? "\n" : ",\n") + trackJson(run, *t, "    ");
            else
                failed += (failed.empty() ? "\n" : ",\n") + std::string("    { \"input\": ")
                          + jsonString(t->inFile.getFullPathName().toStdString()) + ", \"code\": "
                          + std::to_string(t->failure.code) + ", \"error\": " + jsonString(t->failure.message) + " }";
        }
        std::printf("{\n  \"mode\": %s,\n  \"outDir\": %s,\n  \"targetLufs\": %s,\n  \"ceiling\": %s,\n  \"assistant\": %s,\n"
                    "  \"tracks\": [%s\n  ],\n  \"failed\": [%s\n  ],\n  \"album\": %s\n}\n",
                    jsonString(run.mode == Mode::album ? "album" : "files").c_str(),
                    jsonString(resolve(run.mode == Mode::album ? o.albumDir : o.outDir).getFullPathName().toStdString()).c_str(),
                    jsonNumber(run.target, 1).c_str(), jsonNumber(run.ceiling, 1).c_str(),
                    run.assistantText.empty() ? "null" : jsonString(run.assistantText).c_str(), tracks.c_str(),
                    failed.c_str(), albumJson(run).c_str());
    }
    else if (! quiet)
        printTable(run);
}

} // namespace kvm::cli
