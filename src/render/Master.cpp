/*
 * Takes a set of files from options to finished masters, with the Run as the shared state of every
 * stage. planRun comes first and settles mode, target and threads; outputsInFolder pairs inputs
 * with outputs for a list or album; prepareRun builds the tracks and executeRun renders and
 * commits them. run.plan must be filled before outputsInFolder and prepareRun, which read its
 * extension, rate and dither. A failure kept in a Track takes only that file out, while a returned
 * one ends the run.
 */
#include "render/Master.h"

#include "render/Profiles.h"
#include "render/Report.h"
#include "render/Workers.h"

#include <cmath>
#include <map>

namespace kvm::render
{

namespace
{

// Folders made for the run that stayed empty (every file failed) go again.
void removeMadeFolders(Run& run)
{
    // The search is recursive, so a single file at any depth keeps the whole tree, while nested
    // folders with no files in them do not.
    for (const auto& folder : run.madeFolders)
        if (folder.isDirectory() && folder.findChildFiles(juce::File::findFiles, true, "*").isEmpty())
            folder.deleteRecursively();
    run.madeFolders.clear();
}

} // namespace

Failure planRun(Run& run)
{
    const auto& o = run.options;
    if (! o.outDir.empty() && ! o.albumDir.empty())
        return { usageError, "use either --out-dir or --album" };
    run.mode = ! o.albumDir.empty() ? Mode::album : ! o.outDir.empty() ? Mode::list : Mode::single;
    if (! o.profile.empty())
    {
        run.profile = findProfile(o.profile);
        if (run.profile == nullptr)
            return { usageError, "unknown --profile " + o.profile + " (kvmaster profiles lists them)" };
    }
    if (o.hasTargetLufs && (o.targetLufs < -24.0 || o.targetLufs > -5.0))
        return { usageError, "--target-lufs needs a loudness from -24 to -5 LUFS, got: " + juce::String(o.targetLufs).toStdString() };
    if (o.hasCeiling && (o.ceiling < -3.0 || o.ceiling > 0.0))
        return { usageError, "--ceiling needs a true-peak ceiling from -3.0 to 0.0 dBTP, got: " + juce::String(o.ceiling).toStdString() };

    // A target is in force when one is asked for, or an action that aims at
    // one (the Assistant, --to-target, an album); then the file meets it,
    // unless --no-correction.
    const bool profileTarget = run.profile != nullptr && run.profile->target.has_value();
    // aimed says that a target is in force, correct that the files are brought to it. With
    // --assist and --no-correction, aimed is true and correct is false.
    run.aimed = o.hasTargetLufs || profileTarget || o.assist || o.toTarget || run.mode == Mode::album;
    if (o.noCorrection && o.toTarget)
        return { usageError, "--to-target and --no-correction contradict each other" };
    if (o.noCorrection && ! run.aimed)
        return { usageError, "--no-correction needs a target to keep away from (--target-lufs, --profile, --assist or --album)" };
    run.correct = run.aimed && ! o.noCorrection;
    // An explicit --target-lufs outranks the profile's own target, so the RMS measure and its
    // window apply only when the profile's target is the one in use.
    if (! o.hasTargetLufs && profileTarget && run.profile->measure == LevelMeasure::rms)
    {
        run.measure = LevelMeasure::rms;
        run.windowLow = run.profile->windowLow;
        run.windowHigh = run.profile->windowHigh;
        if (run.mode == Mode::album)
            return { usageError, "--profile " + std::string(run.profile->name)
                                     + " judges every file on its own: use --out-dir, not --album" };
    }
    if (run.correct)
        for (const auto& item : o.sets)
        {
            const auto id = setItemId(item);
            // The value starts after the id and one separator: with the id maxOn, 5 + 1 characters
            // are skipped. An empty id skips nothing, so the whole item is taken as the value.
            const auto value = juce::String(item.substr(id.size() + (id.empty() ? 0 : 1))).trim().toLowerCase();
            const bool off = value == "0" || value == "off" || value == "false" || value == "no";
            // Setting maxGain conflicts whatever its value, but maxOn only when it switches the
            // maximizer off, since the correction works through its gain.
            if (id == "maxGain" || (id == "maxOn" && off))
                return { usageError, "--set " + item + " contradicts the loudness target: the correction sets the maximizer"
                                         " gain (add --no-correction to keep the chain's gains as set)" };
        }
    run.jobs = o.jobs > 0 ? o.jobs : defaultJobs();
    return {};
}

Failure outputsInFolder(const Run& run, const std::vector<std::string>& inputs,
                        std::vector<std::pair<juce::File, juce::File>>& files)
{
    const auto& o = run.options;
    const auto folder = resolve(run.mode == Mode::album ? o.albumDir : o.outDir);
    if (auto f = checkFolder(folder); f.code != noFailure)
        return f;
    // Maps each output path to the input that claimed it, so the message can name both. With a
    // FLAC plan, mix.wav and mix.aiff would both become mix.flac and are refused before either is
    // opened.
    std::map<juce::String, juce::String> names;
    for (const auto& path : inputs)
    {
        const auto in = resolve(path);
        const auto out = folder.getChildFile(in.getFileNameWithoutExtension() + juce::String(run.plan.extension));
        const auto key = out.getFullPathName();
        if (names.count(key) != 0)
            return { usageError, "two inputs would both be written as " + key.toStdString() + ": "
                                     + names[key].toStdString() + " and " + in.getFullPathName().toStdString() };
        names[key] = in.getFullPathName();
        files.emplace_back(in, out);
    }
    return {};
}

Failure prepareRun(Run& run, const std::vector<std::pair<juce::File, juce::File>>& files,
                   const std::function<void(const Failure&)>& early)
{
    for (const auto& [in, out] : files)
    {
        auto t = std::make_unique<Track>();
        t->inFile = in;
        t->outFile = out;
        Failure failure;
        t->in = openInput(in, failure);
        // From here each check runs only while failure is still empty, so the first reason found
        // is the one reported, and later steps can rely on an open reader.
        if (failure.code == noFailure && sameFile(in, out))
            failure = { outputIsInput, "OUT must not be the input file: " + out.getFullPathName().toStdString() };
        if (failure.code == noFailure)
            failure = checkWritable(out);
        if (failure.code == noFailure)
        {
            // The rate can depend on the input, so it is checked per file here, besides the check
            // of --rate in planOutput.
            t->outRate = outputRate(run.plan, t->in.rate);
            failure = checkOutputRate(run.plan, t->outRate);
            if (failure.code != noFailure)
                failure.message = in.getFileName().toStdString() + " (" + std::to_string(static_cast<long>(t->in.rate))
                                  + " Hz): " + failure.message;
        }
        if (failure.code == noFailure)
            t->metadata = inputMetadata(t->in);
        if (failure.code != noFailure)
        {
            // An output that is its own input ends even a list run; other failures at this stage
            // stop only a single-file run.
            if (run.mode == Mode::single || failure.code == outputIsInput)
                return failure;
            if (early)
                early(failure);
            t->failure = failure;
        }
        // A file that could not be opened has rate 0, and the test avoids dividing by it. 2646000
        // frames at 44100 Hz give 60 seconds.
        t->seconds = t->in.rate > 0.0 ? static_cast<double>(t->in.length) / t->in.rate : 0.0;
        t->oneChannel = t->in.channels == 1 && ! run.options.dualMono;
        // Failed tracks are kept too, so the tracks stay in the order of files and
        // firstFailureCode can find the failure.
        run.tracks.push_back(std::move(t));
    }

    // One processor per file, set up alike.
    bool first = true;
    for (auto& t : run.tracks)
    {
        if (t->failure.code != noFailure)
            continue;
        t->processor = std::make_unique<MasterProcessor>();
        // Only the first processor gets the notes list, so the same options do not add their notes
        // once per file. A failure here ends the run, as the options are shared by all files.
        if (auto f = configure(*t->processor, run.options, first ? &run.notes : nullptr, &run.fixed); f.code != noFailure)
            return f;
        // The word length is reduced with dither unless told otherwise.
        t->ditherCode = ditherCodeFor(run.plan, static_cast<int>(std::lround(realValue(*t->processor, "dither"))));
        if (auto f = setParameter(*t->processor, "dither", t->ditherCode); f.code != noFailure)
            return f;
        first = false;
    }
    // Existing outputs last, so that the options are checked first.
    for (auto& t : run.tracks)
    {
        if (t->failure.code != noFailure)
            continue;
        if (auto f = checkReplace(t->outFile, run.options.force); f.code != noFailure)
        {
            if (run.mode == Mode::single)
                return f;
            if (early)
                early(f);
            t->failure = f;
            // Without a processor the track is also skipped when executeRun reads the ceiling.
            t->processor.reset();
        }
    }
    const auto live = run.liveOrder();
    // With no failure on record there were no files at all, which counts as a usage error.
    if (live.empty())
    {
        const int code = firstFailureCode(run);
        return { code != noFailure ? code : usageError, "" };
    }
    // The processors were set up from the same options, so the first live one can answer for the
    // run.
    auto& lead = *run.tracks[live.front()]->processor;
    const auto& o = run.options;
    const bool preset = ! o.preset.empty() || ! o.presetFile.empty();
    const std::string fromProfile = run.profile != nullptr ? "profile " + std::string(run.profile->name) : std::string();
    // The processor's own value is the fallback; --target-lufs outranks the profile, and the
    // profile outranks the preset. The source stays empty when no target is in force.
    run.target = realValue(lead, "targetLufs");
    run.targetSource = "";
    if (o.hasTargetLufs)
        run.target = static_cast<float>(o.targetLufs), run.targetSource = "--target-lufs";
    else if (run.profile != nullptr && run.profile->target.has_value())
        run.target = *run.profile->target, run.targetSource = fromProfile;
    else if (run.aimed)
        run.targetSource = preset ? "preset" : "default";
    const auto setBy = [&](const char* id) {
        for (const auto& item : o.sets)
            if (setItemId(item) == id)
                return true;
        return false;
    };
    // Tested from the strongest claim down: a --set maxCeiling is named as the source even when
    // --ceiling is given as well.
    run.ceilingSource = setBy("maxCeiling") ? "--set maxCeiling"
                        : o.hasCeiling ? "--ceiling"
                        : run.profile != nullptr && run.profile->ceiling.has_value() ? fromProfile
                        : o.assist ? "Assistant"
                        : preset ? "preset" : "default";
    run.ditherSource = ! run.plan.dither.empty() ? "--dither"
                       : setBy("dither") ? "--set dither"
                       : preset && realValue(lead, "dither") > 0.5f ? "preset" : "default";

    // The work ahead, for the progress.
    double audio = 0.0;
    for (const size_t k : live)
        audio += run.tracks[k]->seconds;
    run.progress.addAudio(audio);
    planWork(run);

    // Folders for the outputs, made now that the run is sure to start.
    for (const size_t k : live)
        if (auto f = makeFolder(run.tracks[k]->outFile.getParentDirectory(), run.madeFolders); f.code != noFailure)
            return f;
    return {};
}

Failure executeRun(Run& run)
{
    Failure whole;
    if (run.mode == Mode::album)
        whole = processAlbum(run);
    else
    {
        const auto live = run.liveOrder();
        const int perFile = run.spareThreads(live.size());
        runInParallel(live, run.jobs, [&](size_t k) { processAlone(run, *run.tracks[k], perFile); });
    }

    // A cancelled run leaves every OUT as it was: no file takes its place.
    if (run.progress.cancelled())
    {
        for (auto& t : run.tracks)
        {
            t->output.writer.reset();
            // A track that had already failed for a reason of its own keeps that reason.
            if (t->failure.code == noFailure || t->failure.code == cancelled)
                t->failure = cancelledFailure();
        }
        removeMadeFolders(run);
        return cancelledFailure();
    }
    if (whole.code != noFailure)
    {
        for (auto& t : run.tracks)
            t->output.writer.reset();
        removeMadeFolders(run);
        return whole;
    }

    // The finished files take their places.
    for (auto& t : run.tracks)
    {
        if (t->failure.code != noFailure || t->output.writer == nullptr)
        {
            t->output.writer.reset();
            continue;
        }
        // A failed commit marks only its own track, and the others still take their places. The
        // error belongs to the writer, so it is read before the reset.
        if (! t->output.writer->commit())
            t->failure = writeFailure(t->output.writer->error(), t->outFile);
        t->output.writer.reset();
    }
    // Runs after the commits, so that folders which have just received a finished file are kept.
    removeMadeFolders(run);
    // Each track overwrites the value before it, so the last one with a processor decides.
    for (const auto& t : run.tracks)
        if (t->processor != nullptr)
            run.ceiling = realValue(*t->processor, "maxCeiling");
    if (run.mode == Mode::album)
        summariseAlbum(run);
    return {};
}

int firstFailureCode(const Run& run)
{
    // First means first in track order, not in time: if the third file failed before the second
    // did, the second file's code is still returned.
    for (const auto& t : run.tracks)
        if (t->failure.code != noFailure)
            return t->failure.code;
    return noFailure;
}

} // namespace kvm::render
