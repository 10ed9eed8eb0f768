#include "render/Master.h"

#include "render/Report.h"
#include "render/Workers.h"

#include <cmath>
#include <map>

namespace kvm::render
{

Failure planRun(Run& run)
{
    const auto& o = run.options;
    if (! o.outDir.empty() && ! o.albumDir.empty())
        return { usageError, "use either --out-dir or --album" };
    run.mode = ! o.albumDir.empty() ? Mode::album : ! o.outDir.empty() ? Mode::list : Mode::single;
    if (o.noCorrection && o.toTarget)
        return { usageError, "--to-target and --no-correction contradict each other" };
    if (o.noCorrection && ! o.assist && run.mode != Mode::album)
        return { usageError, "--no-correction only applies with --assist or --album" };
    run.correct = ((o.assist || run.mode == Mode::album) && ! o.noCorrection) || o.toTarget;
    run.aimed = o.assist || o.toTarget || run.mode == Mode::album;
    run.jobs = o.jobs > 0 ? o.jobs : defaultJobs();
    return {};
}

Failure outputsInFolder(const Run& run, const std::vector<std::string>& inputs,
                        std::vector<std::pair<juce::File, juce::File>>& files)
{
    const auto& o = run.options;
    const auto folder = resolve(run.mode == Mode::album ? o.albumDir : o.outDir);
    if (! folder.isDirectory() || ! folder.hasWriteAccess())
        return { outputUnwritable, "cannot write in " + folder.getFullPathName().toStdString() };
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
        if (failure.code == noFailure && sameFile(in, out))
            failure = { outputIsInput, "OUT must not be the input file: " + out.getFullPathName().toStdString() };
        if (failure.code == noFailure)
            failure = checkWritable(out);
        if (failure.code == noFailure)
        {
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
            if (run.mode == Mode::single || failure.code == outputIsInput)
                return failure;
            if (early)
                early(failure);
            t->failure = failure;
        }
        t->seconds = t->in.rate > 0.0 ? static_cast<double>(t->in.length) / t->in.rate : 0.0;
        run.tracks.push_back(std::move(t));
    }

    // One processor per file, set up alike.
    bool first = true;
    for (auto& t : run.tracks)
    {
        if (t->failure.code != noFailure)
            continue;
        t->processor = std::make_unique<MasterProcessor>();
        if (auto f = configure(*t->processor, run.options, first ? &run.notes : nullptr); f.code != noFailure)
            return f;
        // The word length is reduced with dither unless told otherwise.
        t->ditherCode = ditherCodeFor(run.plan, static_cast<int>(std::lround(realValue(*t->processor, "dither"))));
        if (auto f = setParameter(*t->processor, "dither", t->ditherCode); f.code != noFailure)
            return f;
        first = false;
    }
    const auto live = run.liveOrder();
    if (live.empty())
    {
        const int code = firstFailureCode(run);
        return { code != noFailure ? code : usageError, "" };
    }
    run.target = realValue(*run.tracks[live.front()]->processor, "targetLufs");

    // The work ahead, for the progress.
    double audio = 0.0;
    for (const size_t k : live)
        audio += run.tracks[k]->seconds;
    run.progress.addAudio(audio);
    planWork(run);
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
            if (t->failure.code == noFailure || t->failure.code == cancelled)
                t->failure = cancelledFailure();
        }
        return cancelledFailure();
    }
    if (whole.code != noFailure)
        return whole;

    // The finished files take their places.
    for (auto& t : run.tracks)
    {
        if (t->failure.code != noFailure || t->output.writer == nullptr)
        {
            t->output.writer.reset();
            continue;
        }
        if (! t->output.writer->commit())
            t->failure = writeFailure(t->output.writer->error(), t->outFile);
        t->output.writer.reset();
    }
    for (const auto& t : run.tracks)
        if (t->processor != nullptr)
            run.ceiling = realValue(*t->processor, "maxCeiling");
    if (run.mode == Mode::album)
        summariseAlbum(run);
    return {};
}

int firstFailureCode(const Run& run)
{
    for (const auto& t : run.tracks)
        if (t->failure.code != noFailure)
            return t->failure.code;
    return noFailure;
}

} // namespace kvm::render
