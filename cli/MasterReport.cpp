/*
 * Turns a finished mastering run into its report, either readable text or one JSON document,
 * written to standard output. printReport is the single entry point and picks between a report on
 * one track and a report on several tracks or an album. The small helpers build text fragments and
 * return them as strings, while printSingle, printTable and printReport do the printing. Text and
 * JSON draw on the same Run and Track data, so a value that changes in one usually has a
 * counterpart in the other. Levels at or below -99 stand for "no reading" throughout, and an empty
 * string from a helper means there is nothing to say.
 */
#include "MasterReport.h"

#include "CliSupport.h"
#include "Terminal.h"

#include "render/Report.h"

#include "core/ParameterIds.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace kvm::cli
{

using namespace kvm::render;

namespace
{

// Formats a level with one decimal. Anything at or below -99 becomes "--", so -14.26 prints as
// "-14.3" and -99 as "--", which keeps a placeholder level from looking like a measurement.
std::string v1(float x)
{
    return x <= -99.0f ? std::string("--") : juce::String(x, 1).toStdString();
}

std::string measureJson(const StreamMeasure& m)
{
    return "{ \"integrated\": " + jsonNumber(m.integrated()) + ", \"shortTermMax\": " + jsonNumber(m.shortTermMax)
           + ", \"momentaryMax\": " + jsonNumber(m.momentaryMax) + ", \"range\": " + jsonNumber(m.range())
           + ", \"truePeak\": " + jsonNumber(m.truePeakDb()) + ", \"samplePeak\": " + jsonNumber(m.samplePeakDb())
           + ", \"rms\": " + jsonNumber(m.rmsDb()) + " }";
}

// A two-channel input is reported as stereo whatever oneChannel says; the flag matters only for
// other channel counts.
std::string measuredAs(const Track& t)
{
    return t.in.channels == 2 ? "stereo" : t.oneChannel ? "one channel" : "dual mono";
}

// "-16.0 LUFS", or "RMS -20.0 dB (window -23 to -18)".
std::string targetText(const Run& run, float target)
{
    // snprintf cuts the text at the buffer size instead of writing past it, as in the other fixed
    // buffers here. The window ends are printed without decimals, so a fractional end is rounded
    // in the report.
    char text[96];
    if (run.measure == LevelMeasure::rms)
        std::snprintf(text, sizeof(text), "RMS %.1f dB (window %.0f to %.0f)", static_cast<double>(target),
                      static_cast<double>(run.windowLow), static_cast<double>(run.windowHigh));
    else
        std::snprintf(text, sizeof(text), "%.1f LUFS", static_cast<double>(target));
    return text;
}

// Picks one of three sentences. An RMS run that was aimed shows the RMS level with its window, any
// other aimed track with a usable target shows that target, and the rest show plain loudness and
// true peak. The callers pass the verdict's aimed flag here, not run.aimed. An RMS run without an
// aim therefore falls through to the last form, which names no window.
std::string resultLine(const Run& run, const Track& t, bool aimed, float ceiling)
{
    char text[240];
    if (run.measure == LevelMeasure::rms && aimed)
        std::snprintf(text, sizeof(text), "Result: RMS %s dB (window %.0f to %.0f), %s LUFS integrated, true peak %s dBTP (ceiling %.1f)",
                      v1(t.after.rmsDb()).c_str(), static_cast<double>(run.windowLow), static_cast<double>(run.windowHigh),
                      v1(t.after.integrated()).c_str(), v1(t.after.truePeakDb()).c_str(), static_cast<double>(ceiling));
    else if (aimed && t.target > -99.0f)
        std::snprintf(text, sizeof(text), "Result: %s LUFS integrated (target %.1f), true peak %s dBTP (ceiling %.1f)",
                      v1(t.after.integrated()).c_str(), static_cast<double>(t.target), v1(t.after.truePeakDb()).c_str(),
                      static_cast<double>(ceiling));
    else
        std::snprintf(text, sizeof(text), "Result: %s LUFS integrated, true peak %s dBTP (ceiling %.1f)",
                      v1(t.after.integrated()).c_str(), v1(t.after.truePeakDb()).c_str(), static_cast<double>(ceiling));
    return text;
}

// Rounds before converting, since std::to_string on a double would print 44100 as "44100.000000".
std::string hz(double rate)
{
    return std::to_string(static_cast<long>(std::lround(rate))) + " Hz";
}

// "mp3, MP3 320 kbit/s CBR, 44100 Hz (converted from 96000 Hz), dither: none (lossy)"
std::string deliveryLine(const Run& run, const Track& t)
{
    std::string line = run.plan.formatName + ", " + codecText(run.plan) + ", " + hz(t.outRate);
    // The opening bracket is closed by whichever ending is chosen. A plan.rate above zero gives a
    // bare ")", while a rate of zero or less gives the Opus explanation. That wording relies on
    // Opus being the one reason for a rate change when the plan sets no rate, so a new format with
    // a fixed rate would need its own text here.
    if (t.outRate != t.in.rate)
        line += " (converted from " + hz(t.in.rate)
                + (run.plan.rate > 0.0 ? std::string(")") : std::string(": Opus is delivered at 48 kHz)"));
    return line + ", dither: " + ditherText(run.plan, t.ditherCode);
}

// Where the delivery's values came from, in a line:
// "target -16.0 LUFS (profile podcast), ceiling -2.0 dBTP (--ceiling), ...".
std::string sourcesLine(const Run& run, const Track* t)
{
    std::string line;
    // A part with an empty source is dropped altogether, value included. The separator is added
    // only when the line already holds something, so dropping the first part leaves no stray
    // comma.
    const auto add = [&line](const std::string& what, const std::string& source) {
        if (! source.empty())
            line += (line.empty() ? "" : ", ") + what + " (" + source + ")";
    };
    // The "no loudness target" text is assigned directly because it has no source, and add would
    // discard it.
    if (run.aimed)
        add("target " + targetText(run, run.target), run.targetSource);
    else
        line = "no loudness target";
    char ceiling[32];
    std::snprintf(ceiling, sizeof(ceiling), "ceiling %.1f dBTP", static_cast<double>(run.ceiling));
    add(ceiling, run.ceilingSource);
    add("format " + run.plan.formatName, run.plan.formatSource);
    if (t != nullptr)
        add("rate " + hz(t->outRate), run.plan.rateSource);
    // Lossless plans name a bit depth and lossy ones a bitrate. VBR is tested with >= 0 because 0
    // is a valid quality: vbrQuality 0 gives "VBR -V0", and a negative value means a bitrate in
    // kbit/s is shown instead.
    if (! run.plan.lossy())
        add(run.plan.bits == 32 ? std::string("32-bit float") : std::to_string(run.plan.bits) + " bit", run.plan.bitsSource);
    else if (run.plan.vbrQuality >= 0)
        add("VBR -V" + std::to_string(run.plan.vbrQuality), run.plan.bitrateSource);
    else
        add(std::to_string(bitrateOf(run.plan)) + " kbit/s", run.plan.bitrateSource);
    // Dither is listed only for lossless integer output, so 32-bit float is left out along with
    // the lossy formats.
    if (! run.plan.lossy() && run.plan.bits != 32 && t != nullptr)
        add("dither " + ditherText(run.plan, t->ditherCode), run.ditherSource);
    return "Values: " + line;
}

// Gives the bare JSON word null for empty text and a quoted string otherwise, so a reader can tell
// an unknown source from a named one.
std::string nullable(const std::string& text)
{
    return text.empty() ? std::string("null") : jsonString(text);
}

// Keeps the same keys for every format and puts null where one does not apply: bits and dither for
// lossy output, bitrate for lossless output. Unlike the text line, it still gives the dither
// source at 32 bits if there is one.
std::string sourcesJson(const Run& run)
{
    return "{ \"target\": " + (run.aimed ? nullable(run.targetSource) : std::string("null")) + ", \"ceiling\": "
           + nullable(run.ceilingSource) + ", \"format\": " + nullable(run.plan.formatSource) + ", \"rate\": "
           + nullable(run.plan.rateSource) + ", \"bits\": " + (run.plan.lossy() ? "null" : nullable(run.plan.bitsSource))
           + ", \"bitrate\": " + (run.plan.lossy() ? nullable(run.plan.bitrateSource) : std::string("null"))
           + ", \"dither\": " + (run.plan.lossy() ? "null" : nullable(run.ditherSource)) + " }";
}

std::string profileJson(const Run& run)
{
    // The profile is optional, and its fields are handed straight to printf elsewhere, so they
    // have to remain C strings.
    if (run.profile == nullptr)
        return "null";
    return "{ \"name\": " + jsonString(run.profile->name) + ", \"title\": " + jsonString(run.profile->title)
           + ", \"source\": " + jsonString(run.profile->source) + " }";
}

std::string targetJson(const Run& run)
{
    if (! run.aimed)
        return "null";
    const bool rms = run.measure == LevelMeasure::rms;
    // "window" is an array of two numbers for an RMS target and null for a loudness target.
    // "corrected" repeats the run's setting; what happened to a given track is in that track's own
    // "correction" object.
    return "{ \"value\": " + jsonNumber(run.target, 1) + ", \"measure\": " + jsonString(rms ? "rms" : "integrated")
           + ", \"unit\": " + jsonString(rms ? "dBFS" : "LUFS") + ", \"window\": "
           + (rms ? "[" + jsonNumber(run.windowLow, 1) + ", " + jsonNumber(run.windowHigh, 1) + "]" : std::string("null"))
           + ", \"source\": " + nullable(run.targetSource) + ", \"corrected\": " + (run.correct ? "true" : "false") + " }";
}

// The summary text decides whether there is an object at all: with empty text the proposal is
// ignored and the result is null. Parameters keep the order of the proposal.
std::string assistantJson(const std::string& text, const std::vector<std::pair<std::string, float>>& proposal)
{
    if (text.empty())
        return "null";
    std::string parameters;
    for (const auto& [id, value] : proposal)
        parameters += (parameters.empty() ? "" : ", ") + jsonString(id) + ": " + jsonNumber(value, 3);
    return "{ \"summary\": " + jsonString(text) + ", \"parameters\": { " + parameters + " } }";
}

std::string bitsJson(const OutputPlan& plan)
{
    return plan.lossy() ? std::string("null") : std::to_string(plan.bits);
}

std::string deliveryJson(const Run& run, const Track& t)
{
    const int bitrate = bitrateOf(run.plan);
    // Values that don't apply are written as null, not left out, so the set of keys is fixed. A
    // bitrate of 0 or less and a negative vbrQuality both become null, as does "convertedFrom"
    // when the rate was kept. "frames" takes the length from the correction object whenever one
    // exists, even if no correction was applied, and the input length otherwise. The two encoding
    // peaks appear only when the encoded file was measured.
    return "{ \"format\": " + jsonString(run.plan.formatName) + ", \"codec\": " + jsonString(codecText(run.plan))
           + ", \"bitrate\": " + (bitrate > 0 ? std::to_string(bitrate) : std::string("null")) + ", \"vbrQuality\": "
           + (run.plan.vbrQuality >= 0 ? std::to_string(run.plan.vbrQuality) : std::string("null"))
           + ", \"sampleRate\": " + std::to_string(static_cast<long>(std::lround(t.outRate))) + ", \"convertedFrom\": "
           + (t.outRate != t.in.rate ? std::to_string(static_cast<long>(std::lround(t.in.rate))) : std::string("null"))
           + ", \"bits\": " + bitsJson(run.plan) + ", \"sampleFormat\": "
           + (run.plan.lossy() ? std::string("null") : jsonString(run.plan.bits == 32 ? "float" : "integer"))
           + ", \"dither\": " + jsonString(ditherText(run.plan, t.ditherCode)) + ", \"ditherCode\": " + std::to_string(t.ditherCode)
           + ", \"frames\": " + std::to_string(static_cast<long long>(
                 t.correction != nullptr ? t.correction->fileLength() : t.in.length))
           + ", \"ceilingUsed\": " + jsonNumber(t.ceiling, 2)
           + ", \"truePeakBeforeEncoding\": " + (t.encodedMeasured ? jsonNumber(t.after.truePeakDb(), 2) : std::string("null"))
           + ", \"truePeakAfterEncoding\": " + (t.encodedMeasured ? jsonNumber(t.encoded.truePeakDb(), 2) : std::string("null"))
           + ", \"encodes\": " + std::to_string(t.encodeTries) + ", \"loudnessTags\": " + (run.plan.loudnessTags ? "true" : "false")
           + " }";
}

// Lossy files: what the decoded file reads against the ceiling.
std::string encodingLine(const Track& t, float ceiling)
{
    // The empty result tells callers to print nothing. In the text below, t.after is the reading
    // before encoding and t.encoded the one after it, and t.ceiling is the maximizer's ceiling,
    // which can differ from the ceiling passed in.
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

// Builds a note such as "Correction for the whole file: maximizer +3.0 -> +4.5 dB, output gain
// +0.0 -> -0.5 dB (loudness measured at 5 gains)". When t.corrected is set, t.correction must be
// non-null, because it is dereferenced without a further check.
std::string correctionNote(const Track& t)
{
    if (! t.corrected)
        return {};
    char text[200];
    std::snprintf(text, sizeof(text), "Correction for the whole file: maximizer %+.1f -> %+.1f dB", static_cast<double>(t.startGain),
                  static_cast<double>(t.choice.maxGain));
    // Copies the first part out before the same buffer is reused for the output gain, which is
    // mentioned only if it differs from the setting.
    std::string note = text;
    if (t.choice.outGain != t.correction->settingsOutGain())
    {
        std::snprintf(text, sizeof(text), ", output gain %+.1f -> %+.1f dB",
                      static_cast<double>(t.correction->settingsOutGain()), static_cast<double>(t.choice.outGain));
        note += text;
    }
    return note + " (loudness measured at " + std::to_string(t.correction->points().size()) + " gains)";
}

// One file's report as JSON: the whole report for a single file, an entry
// of "tracks" otherwise.
std::string trackJson(const Run& run, const Track& t, const std::string& indent, const std::string& head)
{
    // The processor must still be alive here, as the preset name and ceiling are read from it, not
    // from the run.
    auto& p = *t.processor;
    const auto v = verdictOf(run, t);
    // Works on a copy, so the assistant's text and the correction note of one track don't leak
    // into the shared run notes and show up under the next track.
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
    const bool rms = run.measure == LevelMeasure::rms;
    // "met" has three states: null when there was no aim, otherwise true or false. "target" and
    // "offTarget" need a usable track target as well, so they can be null while "met" is not.
    const std::string result = "{ \"integrated\": " + jsonNumber(t.after.integrated()) + ", \"rms\": "
                               + jsonNumber(t.after.rmsDb()) + ", \"measure\": " + jsonString(rms ? "rms" : "integrated")
                               + ", \"target\": " + (v.aimed && t.target > -99.0f ? jsonNumber(t.target, 2) : "null")
                               + ", \"offTarget\": " + (v.aimed && t.target > -99.0f ? jsonNumber(v.off) : "null")
                               + ", \"truePeak\": " + jsonNumber(t.after.truePeakDb()) + ", \"ceiling\": "
                               + jsonNumber(ceiling, 1) + ", \"met\": " + (v.aimed ? (v.met ? "true" : "false") : "null")
                               + ", \"miss\": " + (v.miss.empty() ? "null" : jsonString(v.miss)) + " }";
    // Indentation of the members, one step deeper than the braces. The head text is inserted as it
    // is, so it must bring its own indentation and end with a comma and newline, or be empty.
    // "targetLufs" is null for an RMS run, so that an RMS level is not read as LUFS.
    const auto i = indent + "  ";
    return indent + "{\n" + head + i + "\"input\": " + jsonString(t.inFile.getFullPathName().toStdString()) + ",\n" + i
           + "\"output\": " + jsonString(t.outFile.getFullPathName().toStdString()) + ",\n" + i + "\"sampleRate\": "
           + std::to_string(static_cast<int>(t.in.rate)) + ",\n" + i + "\"channels\": " + std::to_string(t.in.channels)
           + ",\n" + i + "\"measuredAs\": " + jsonString(measuredAs(t)) + ",\n" + i + "\"samples\": "
           + std::to_string(static_cast<long long>(t.in.length)) + ",\n" + i + "\"latency\": " + std::to_string(t.latency)
           + ",\n" + i + "\"format\": " + jsonString(run.plan.formatName) + ",\n" + i + "\"bits\": " + bitsJson(run.plan)
           + ",\n" + i + "\"delivery\": " + deliveryJson(run, t) + ",\n" + i + "\"preset\": "
           + jsonString(p.getCurrentPresetName().toStdString()) + ",\n" + i + "\"profile\": " + profileJson(run) + ",\n" + i
           + "\"target\": " + targetJson(run) + ",\n" + i + "\"targetLufs\": "
           + (run.aimed && ! rms ? jsonNumber(run.target, 1) : "null") + ",\n" + i + "\"ceiling\": " + jsonNumber(ceiling, 1)
           + ",\n" + i + "\"sources\": " + sourcesJson(run) + ",\n" + i + "\"notes\": [" + notesJson + "],\n" + i
           + "\"assistant\": " + assistantJson(t.assistantText, t.proposal) + ",\n" + i + "\"correction\": " + correction
           + ",\n" + i + "\"before\": " + measureJson(t.before) + ",\n" + i + "\"after\": " + measureJson(t.after) + ",\n"
           + i + "\"result\": " + result + "\n" + indent + "}";
}

void printSingle(const Run& run, const Track& t)
{
    auto& p = *t.processor;
    const std::string channels = t.in.channels == 2 ? "stereo"
                                 : t.oneChannel ? "mono, measured as one channel"
                                                : "mono, measured as two loudspeakers";
    // The file names come from temporary strings whose raw pointers last only until this statement
    // ends, so they can't be stored in a variable first without keeping the strings too.
    std::printf("%s -> %s (%s, %d Hz, %s, %.1f s, latency %d samples removed)\n", t.inFile.getFileName().toRawUTF8(),
                t.outFile.getFileName().toRawUTF8(), run.plan.formatName.c_str(), static_cast<int>(t.in.rate),
                channels.c_str(), t.seconds, t.latency);
    std::printf("Delivery: %s\n", deliveryLine(run, t).c_str());
    if (run.profile != nullptr)
        std::printf("Profile %s: %s (%s)\n", run.profile->name, run.profile->title, run.profile->source);
    std::printf("%s\n", sourcesLine(run, &t).c_str());
    for (const auto& note : run.notes)
        std::printf("%s\n", note.c_str());
    if (! t.assistantText.empty())
        std::printf("%s\n", t.assistantText.c_str());
    if (t.corrected)
        std::printf("%s\n", correctionNote(t).c_str());
    const float ceiling = realValue(p, "maxCeiling");
    if (run.aimed)
        std::printf("Preset %s, target %s, ceiling %.1f dBTP\n\n", p.getCurrentPresetName().toRawUTF8(),
                    targetText(run, run.target).c_str(), static_cast<double>(ceiling));
    else
        std::printf("Preset %s, no loudness target, ceiling %.1f dBTP\n\n", p.getCurrentPresetName().toRawUTF8(),
                    static_cast<double>(ceiling));

    Table table("", { { "LUFS-I", 8 }, { "S max", 8 }, { "M max", 8 }, { "LRA", 6 }, { "dBTP", 8 }, { "dBFS", 8 } });
    // The loudness range is formatted directly instead of through v1, so it prints as a number
    // even in a row whose levels show "--".
    const auto row = [&table](const char* label, const StreamMeasure& m) {
        char lra[16];
        std::snprintf(lra, sizeof(lra), "%.1f", static_cast<double>(m.range()));
        table.addRow(label, { v1(m.integrated()), v1(m.shortTermMax), v1(m.momentaryMax), lra, v1(m.truePeakDb()),
                              v1(m.samplePeakDb()) });
    };
    row("Before", t.before);
    row("After", t.after);
    table.print(terminalColumns(fileno(stdout)), 8);
    // A difference means something only if both readings exist. Going from -23.0 to -16.0 prints
    // +7.0 LU; if either side is at the -99 floor the line is left out.
    if (t.before.integrated() > -99.0f && t.after.integrated() > -99.0f)
        std::printf("Change   %+8.1f LU\n", static_cast<double>(t.after.integrated() - t.before.integrated()));
    const auto v = verdictOf(run, t);
    std::printf("%s\n", resultLine(run, t, v.aimed, ceiling).c_str());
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
    // Narrower than run.aimed, since the album must also have a loudness reading. With a target
    // but no reading, "offTarget" is null and "met" is false; without a target, both are null. For
    // a target of -16.0 and a result of -15.8, the offset is +0.2, and its absolute value is
    // compared with kMetTolerance.
    const bool aimed = run.aimed && after > -99.0f;
    const float off = after - run.target;
    return "{ \"integrated\": " + jsonNumber(before) + ", \"range\": " + jsonNumber(run.albumBefore.range)
           + ", \"after\": { \"integrated\": " + jsonNumber(after) + ", \"range\": " + jsonNumber(run.albumAfter.range)
           + ", \"truePeak\": " + jsonNumber(run.albumTruePeak) + " }, \"target\": "
           + (run.aimed ? jsonNumber(run.target, 1) : "null") + ", \"offTarget\": " + (aimed ? jsonNumber(off) : "null")
           + ", \"met\": " + (run.aimed ? (aimed && std::abs(off) <= kMetTolerance ? "true" : "false") : "null")
           + ", \"miss\": " + (run.albumMiss.empty() ? "null" : jsonString(run.albumMiss)) + " }";
}

// Prints the text report for several files or an album: a summary, one table row per track, then
// the remarks collected on the way.
void printTable(const Run& run)
{
    const char* what = run.mode == Mode::album ? "Album" : "Files";
    const auto folder = resolve(run.mode == Mode::album ? run.options.albumDir : run.options.outDir);
    size_t written = 0;
    for (const auto& t : run.tracks)
        written += t->failure.code == exitOk ? 1u : 0u;
    std::printf("%s: %zu of %zu file(s) -> %s (%s, %s)\n", what, written, run.tracks.size(),
                folder.getFullPathName().toRawUTF8(), run.plan.formatName.c_str(), codecText(run.plan).c_str());
    // The first track that succeeded stands in for the whole run in the delivery and source lines.
    // If none did, the pointer stays null, the delivery line is missing and sourcesLine omits rate
    // and dither.
    const Track* first = nullptr;
    for (const auto& t : run.tracks)
        if (t->failure.code == exitOk && t->processor != nullptr)
        {
            first = t.get();
            std::printf("Delivery: %s\n", deliveryLine(run, *t).c_str());
            break;
        }
    if (run.profile != nullptr)
        std::printf("Profile %s: %s (%s)\n", run.profile->name, run.profile->title, run.profile->source);
    std::printf("%s\n", sourcesLine(run, first).c_str());
    for (const auto& note : run.notes)
        std::printf("%s\n", note.c_str());
    if (! run.assistantText.empty())
        std::printf("%s\n", run.assistantText.c_str());
    if (run.aimed)
        std::printf("Target %s%s, ceiling %.1f dBTP\n\n", targetText(run, run.target).c_str(),
                    run.mode == Mode::album ? " for the album" : " per file", static_cast<double>(run.ceiling));
    else
        std::printf("No loudness target, ceiling %.1f dBTP\n\n", static_cast<double>(run.ceiling));

    const bool rms = run.measure == LevelMeasure::rms;
    std::vector<Table::Column> columns { { "LUFS in", 8 }, { "LUFS out", 8 } };
    // This optional column sits between "LUFS out" and "target", and the track rows below must add
    // their RMS value at the same position.
    if (rms)
        columns.push_back({ "RMS out", 8 });
    columns.insert(columns.end(), { { "target", 8 }, { "dBTP", 8 }, { "max gain", 8 } });
    Table table("", columns);
    std::vector<std::string> misses;
    for (const auto& tp : run.tracks)
    {
        const auto& t = *tp;
        const auto name = t.inFile.getFileName().toStdString();
        // A failed track gets its message as the only cell. The continue matters, because the code
        // below reads measurements and the processor.
        if (t.failure.code != exitOk)
        {
            table.addRow(name, { "failed: " + t.failure.message });
            continue;
        }
        // A corrected track shows the gain chosen by the correction; otherwise the gain is read
        // from the processor's parameter.
        const float gain = t.corrected ? t.choice.maxGain : realValue(*t.processor, "maxGain");
        char gainText[16];
        std::snprintf(gainText, sizeof(gainText), "%+.1f", static_cast<double>(gain));
        std::vector<std::string> values { v1(t.before.integrated()), v1(t.after.integrated()) };
        if (rms)
            values.push_back(v1(t.after.rmsDb()));
        values.insert(values.end(), { t.target > -99.0f ? v1(t.target) : "--", v1(t.after.truePeakDb()), gainText });
        table.addRow(name, values);
        // Remarks are held back until the table has been printed, with the file name in front
        // because they no longer stand beside their row. Encoding lines are collected here too,
        // whether or not the track missed its target.
        if (const auto line = encodingLine(t, run.ceiling); ! line.empty())
            misses.push_back(name + ": " + line);
        const auto verdict = verdictOf(run, t);
        if (! verdict.miss.empty())
            misses.push_back(name + ": " + verdict.miss);
    }
    if (run.mode == Mode::album)
        table.addRow("Album", { v1(run.albumBefore.integrated), v1(run.albumAfter.integrated),
                                run.aimed ? v1(run.target) : "--", v1(run.albumTruePeak), "" });
    table.print(terminalColumns(fileno(stdout)));
    std::printf("\n");
    if (run.mode == Mode::album)
    {
        char text[200];
        if (run.aimed)
            std::snprintf(text, sizeof(text), "Result: album %s LUFS integrated (target %.1f), highest true peak %s dBTP (ceiling %.1f)",
                          v1(run.albumAfter.integrated).c_str(), static_cast<double>(run.target),
                          v1(run.albumTruePeak).c_str(), static_cast<double>(run.ceiling));
        else
            std::snprintf(text, sizeof(text), "Result: album %s LUFS integrated, highest true peak %s dBTP (ceiling %.1f)",
                          v1(run.albumAfter.integrated).c_str(), v1(run.albumTruePeak).c_str(), static_cast<double>(run.ceiling));
        std::printf("%s\n", text);
        if (! run.albumMiss.empty())
            std::printf("%s\n", run.albumMiss.c_str());
    }
    for (const auto& m : misses)
        std::printf("%s\n", m.c_str());
}

// Returns the opening members without a brace. For a single file trackJson supplies the brace, and
// for several files the format string in printReport does. The trailing comma means another member
// has to follow.
std::string head(const char* mode)
{
    return "  \"schemaVersion\": " + std::to_string(kJsonSchemaVersion) + ",\n  \"command\": \"master\",\n  \"mode\": "
           + jsonString(mode) + ",\n";
}

} // namespace

// JSON takes precedence over quiet: quiet silences the text report but not the JSON one.
void printReport(const Run& run, bool json, bool quiet)
{
    const auto& o = run.options;
    if (run.mode == Mode::single)
    {
        // Single mode needs at least one track and treats it as successful, since "failures" is
        // written as a fixed empty array and the track's failure code is not looked at.
        const auto& t = *run.tracks.front();
        if (json)
            std::printf("%s\n", trackJson(run, t, "", head("single") + "  \"failures\": [],\n").c_str());
        else if (! quiet)
            printSingle(run, t);
        return;
    }
    if (json)
    {
        std::string tracks, failed;
        for (const auto& t : run.tracks)
        {
            // Sorts each track into one of two arrays by its failure code. The first entry starts
            // with a newline and later ones with a comma and newline, so an array with no entries
            // stays valid JSON and none has a trailing comma.
            if (t->failure.code == exitOk)
                tracks += (tracks.empty() ? "\n" : ",\n") + trackJson(run, *t, "    ", "");
            else
                failed += (failed.empty() ? "\n    " : ",\n    ")
                          + failureJson(t->inFile.getFullPathName().toStdString(), t->failure);
        }
        // The c_str() pointers refer to temporaries that live until the end of this call, which is
        // why the fragments are built inside the argument list. Arguments must stay in the order
        // of the %s marks.
        std::printf("{\n%s  \"outDir\": %s,\n  \"profile\": %s,\n  \"target\": %s,\n  \"targetLufs\": %s,\n"
                    "  \"ceiling\": %s,\n  \"sources\": %s,\n  \"assistant\": %s,\n  \"tracks\": [%s\n  ],\n"
                    "  \"failures\": [%s\n  ],\n  \"album\": %s\n}\n",
                    head(run.mode == Mode::album ? "album" : "files").c_str(),
                    jsonString(resolve(run.mode == Mode::album ? o.albumDir : o.outDir).getFullPathName().toStdString()).c_str(),
                    profileJson(run).c_str(), targetJson(run).c_str(),
                    run.aimed && run.measure != LevelMeasure::rms ? jsonNumber(run.target, 1).c_str() : "null",
                    jsonNumber(run.ceiling, 1).c_str(), sourcesJson(run).c_str(),
                    assistantJson(run.assistantText, run.proposal).c_str(), tracks.c_str(), failed.c_str(),
                    albumJson(run).c_str());
    }
    else if (! quiet)
        printTable(run);
}

} // namespace kvm::cli
