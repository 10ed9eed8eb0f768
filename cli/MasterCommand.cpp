// kvmaster master / assist / presets: the plug-in's processor driven offline.
#include "Commands.h"
#include "CliSupport.h"
#include "MasterReport.h"
#include "MasterRun.h"
#include "MasterSetup.h"
#include "Workers.h"

#include "core/FactoryPresets.h"
#include "core/MasterProcessor.h"
#include "core/UserPresets.h"

#include <cmath>
#include <cstdio>
#include <map>

namespace kvm::cli
{

int masterCommand(const std::vector<std::string>& args)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    Run run;
    auto& o = run.options;
    if (auto f = parseOptions(args, o, { "--preset", "--preset-file", "--set", "--order", "--target-lufs", "--style",
                                         "--bits", "--format", "--json", "--quiet", "--to-target", "--assist",
                                         "--no-correction", "--reference", "--out-dir", "--album", "--jobs", "--rate",
                                         "--bitrate", "--quality", "--dither", "--loudness-tags" });
        f.code != exitOk)
        return fail(f);

    if (! o.outDir.empty() && ! o.albumDir.empty())
        return fail({ exitUsage, "use either --out-dir or --album" });
    run.mode = ! o.albumDir.empty() ? Mode::album : ! o.outDir.empty() ? Mode::list : Mode::single;
    if (o.noCorrection && o.toTarget)
        return fail({ exitUsage, "--to-target and --no-correction contradict each other" });
    if (o.noCorrection && ! o.assist && run.mode != Mode::album)
        return fail({ exitUsage, "--no-correction only applies with --assist or --album" });
    run.correct = ((o.assist || run.mode == Mode::album) && ! o.noCorrection) || o.toTarget;
    run.aimed = o.assist || o.toTarget || run.mode == Mode::album;
    run.jobs = o.jobs > 0 ? o.jobs : defaultJobs();

    // Inputs and outputs.
    std::vector<std::pair<juce::File, juce::File>> files;
    if (run.mode == Mode::single)
    {
        if (o.positional.size() != 2)
            return fail({ exitUsage, "master needs IN and OUT (or --out-dir DIR / --album DIR with IN...)" });
        const auto out = resolve(o.positional[1]);
        if (auto f = planOutput(o, &out, run.plan); f.code != exitOk)
        {
            // A missing input is reported before an output problem.
            Failure missing;
            openInput(resolve(o.positional[0]), missing);
            return fail(missing.code != exitOk ? missing : f);
        }
        files.emplace_back(resolve(o.positional[0]), out);
    }
    else
    {
        if (o.positional.empty())
            return fail({ exitUsage, "master needs at least one IN with --out-dir or --album" });
        if (auto f = planOutput(o, nullptr, run.plan); f.code != exitOk)
            return fail(f);
        const auto folder = resolve(run.mode == Mode::album ? o.albumDir : o.outDir);
        if (! folder.isDirectory() || ! folder.hasWriteAccess())
            return fail({ exitOutputUnwritable, "cannot write in " + folder.getFullPathName().toStdString() });
        std::map<juce::String, juce::String> names;
        for (const auto& path : o.positional)
        {
            const auto in = resolve(path);
            const auto out = folder.getChildFile(in.getFileNameWithoutExtension() + juce::String(run.plan.extension));
            const auto key = out.getFullPathName();
            if (names.count(key) != 0)
                return fail({ exitUsage, "two inputs would both be written as " + key.toStdString() + ": "
                                             + names[key].toStdString() + " and " + in.getFullPathName().toStdString() });
            names[key] = in.getFullPathName();
            files.emplace_back(in, out);
        }
    }

    for (const auto& [in, out] : files)
    {
        auto t = std::make_unique<Track>();
        t->inFile = in;
        t->outFile = out;
        Failure failure;
        t->in = openInput(in, failure);
        if (failure.code == exitOk && sameFile(in, out))
            failure = { exitSameFile, "OUT must not be the input file: " + out.getFullPathName().toStdString() };
        if (failure.code == exitOk)
            failure = checkWritable(out);
        if (failure.code == exitOk)
        {
            t->outRate = outputRate(run.plan, t->in.rate);
            failure = checkOutputRate(run.plan, t->outRate);
            if (failure.code != exitOk)
                failure.message = in.getFileName().toStdString() + " (" + std::to_string(static_cast<long>(t->in.rate))
                                  + " Hz): " + failure.message;
        }
        if (failure.code == exitOk)
            t->metadata = inputMetadata(t->in);
        if (failure.code != exitOk)
        {
            if (run.mode == Mode::single || failure.code == exitSameFile)
                return fail(failure);
            fail(failure);
            t->failure = failure;
        }
        t->seconds = t->in.rate > 0.0 ? static_cast<double>(t->in.length) / t->in.rate : 0.0;
        run.tracks.push_back(std::move(t));
    }

    // One processor per file, set up alike.
    bool first = true;
    for (auto& t : run.tracks)
    {
        if (t->failure.code != exitOk)
            continue;
        t->processor = std::make_unique<MasterProcessor>();
        if (auto f = configure(*t->processor, o, first ? &run.notes : nullptr); f.code != exitOk)
            return fail(f);
        // The word length is reduced with dither unless told otherwise.
        t->ditherCode = ditherCodeFor(run.plan, static_cast<int>(std::lround(realValue(*t->processor, "dither"))));
        if (auto f = setParameter(*t->processor, "dither", t->ditherCode); f.code != exitOk)
            return fail(f);
        first = false;
    }
    const auto live = run.liveOrder();
    if (live.empty())
    {
        for (const auto& t : run.tracks)
            if (t->failure.code != exitOk)
                return t->failure.code;
        return exitUsage;
    }
    run.target = realValue(*run.tracks[live.front()]->processor, "targetLufs");

    // The work ahead, for the progress bar.
    double audio = 0.0;
    for (const size_t k : live)
        audio += run.tracks[k]->seconds;
    run.progress = std::make_unique<Progress>(! o.quiet && ! o.json, "master", audio);
    planWork(run);

    if (run.mode == Mode::album)
    {
        if (auto f = processAlbum(run); f.code != exitOk)
        {
            run.progress->abandon();
            return fail(f);
        }
    }
    else
    {
        const int perFile = run.spareThreads(live.size());
        runInParallel(live, run.jobs, [&](size_t k) { processAlone(run, *run.tracks[k], perFile); });
    }

    // The finished files take their places.
    for (auto& t : run.tracks)
    {
        if (t->failure.code != exitOk || t->output.writer == nullptr)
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
    if (run.mode == Mode::single && run.tracks.front()->failure.code != exitOk)
    {
        run.progress->abandon();
        return fail(run.tracks.front()->failure);
    }
    run.progress->finish();

    int code = exitOk;
    for (const auto& t : run.tracks)
        if (t->failure.code != exitOk && code == exitOk)
            code = t->failure.code;

    // Failures found while working; those at the start are reported already.
    for (const auto& t : run.tracks)
        if (t->failure.code != exitOk && t->processor != nullptr)
            fail({ t->failure.code, t->inFile.getFileName().toStdString() + ": " + t->failure.message });
    printReport(run);
    return code;
}

int assistCommand(const std::vector<std::string>& args)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    Options o;
    if (auto f = parseOptions(args, o, { "--save-preset", "--target-lufs", "--style", "--preset", "--preset-file",
                                         "--set", "--order", "--reference", "--quiet", "--json" });
        f.code != exitOk)
        return fail(f);
    if (o.positional.size() != 1)
        return fail({ exitUsage, "assist needs exactly one IN" });
    if (o.savePreset.empty())
        return fail({ exitUsage, "assist needs --save-preset NAME|FILE" });

    Track t;
    Failure failure;
    t.inFile = resolve(o.positional[0]);
    t.in = openInput(t.inFile, failure);
    if (failure.code != exitOk)
        return fail(failure);

    // A name with a folder or the preset extension is a file; else a name in the user's preset folder.
    juce::File folder = defaultPresetFolder();
    juce::String name = juce::String::fromUTF8(o.savePreset.c_str());
    if (name.containsChar('/') || name.endsWithIgnoreCase(kPresetExtension))
    {
        const auto file = resolve(o.savePreset);
        folder = file.getParentDirectory();
        name = file.getFileName().endsWithIgnoreCase(kPresetExtension) ? file.getFileNameWithoutExtension() : file.getFileName();
    }
    if (folder == juce::File() || presetFileFor(folder, name) == juce::File())
        return fail({ exitUsage, "unusable preset name: " + o.savePreset });

    MasterProcessor processor;
    if (auto f = configure(processor, o, nullptr); f.code != exitOk)
        return fail(f);
    const double seconds = static_cast<double>(t.in.length) / t.in.rate;
    Progress progress(! o.quiet && ! o.json, "assist", seconds);
    progress.addWork(seconds * kWorkMeasure + kWorkAssistant);
    AssistantOutcome outcome;
    auto f = measureInput(t, false, false, [&](double s) { progress.advance(s * kWorkMeasure); });
    if (f.code == exitOk)
        f = assistOn(processor, t, outcome);
    if (f.code != exitOk)
    {
        progress.abandon();
        return fail(f);
    }
    progress.finish();
    processor.applyResult(outcome.result);
    if (! processor.saveUserPreset(name, folder))
        return fail({ exitOutputUnwritable, "could not save the preset in " + folder.getFullPathName().toStdString() });

    const auto saved = presetFileFor(folder, name.trim()).getFullPathName().toStdString();
    const auto text = outcome.result.text;
    if (o.json)
        std::printf("{ \"assistant\": %s, \"preset\": %s }\n", jsonString(text).c_str(), jsonString(saved).c_str());
    else if (! o.quiet)
        std::printf("Assistant: %s\nSaved preset %s\n", text.c_str(), saved.c_str());
    return exitOk;
}

int presetsCommand(const std::vector<std::string>& args)
{
    if (! args.empty())
        return fail({ exitUsage, "presets takes no arguments" });
    const auto& presets = factoryPresets();
    std::printf("Factory presets (--preset NUMBER or NAME):\n");
    for (size_t i = 0; i < presets.size(); ++i)
        std::printf("%4zu  %s\n", i + 1, presets[i].name);
    const auto folder = defaultPresetFolder();
    const auto files = listUserPresets(folder);
    std::printf("\nUser presets in %s (--preset-file FILE):\n", folder.getFullPathName().toRawUTF8());
    if (files.isEmpty())
        std::printf("      (none)\n");
    for (const auto& file : files)
        std::printf("      %s\n", presetDisplayName(file).toRawUTF8());
    return exitOk;
}

} // namespace kvm::cli
