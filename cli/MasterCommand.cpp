// kvmaster master / assist / presets: the plug-in's processor driven offline.
#include "Arguments.h"
#include "Commands.h"
#include "CliSupport.h"
#include "MasterReport.h"

#include "render/Master.h"

#include "core/FactoryPresets.h"
#include "core/MasterProcessor.h"
#include "core/UserPresets.h"

#include <cmath>
#include <cstdio>

namespace kvm::cli
{

using namespace kvm::render;

int masterCommand(const std::vector<std::string>& args)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    Run run;
    CommandLine c;
    if (auto f = parseOptions(args, c, { "--preset", "--preset-file", "--set", "--order", "--target-lufs", "--style",
                                         "--bits", "--format", "--json", "--quiet", "--to-target", "--assist",
                                         "--no-correction", "--reference", "--out-dir", "--album", "--jobs", "--rate",
                                         "--bitrate", "--quality", "--dither", "--loudness-tags" });
        f.code != exitOk)
        return fail(f);
    run.options = c.render;
    if (auto f = planRun(run); f.code != exitOk)
        return fail(f);

    // Inputs and outputs.
    std::vector<std::pair<juce::File, juce::File>> files;
    if (run.mode == Mode::single)
    {
        if (c.positional.size() != 2)
            return fail({ exitUsage, "master needs IN and OUT (or --out-dir DIR / --album DIR with IN...)" });
        const auto out = resolve(c.positional[1]);
        if (auto f = planOutput(run.options, &out, run.plan); f.code != exitOk)
        {
            // A missing input is reported before an output problem.
            Failure missing;
            openInput(resolve(c.positional[0]), missing);
            return fail(missing.code != exitOk ? missing : f);
        }
        files.emplace_back(resolve(c.positional[0]), out);
    }
    else
    {
        if (c.positional.empty())
            return fail({ exitUsage, "master needs at least one IN with --out-dir or --album" });
        if (auto f = planOutput(run.options, nullptr, run.plan); f.code != exitOk)
            return fail(f);
        if (auto f = outputsInFolder(run, c.positional, files); f.code != exitOk)
            return fail(f);
    }

    if (auto f = prepareRun(run, files, [](const Failure& early) { fail(early); }); f.code != exitOk)
        return f.message.empty() ? f.code : fail(f);

    ProgressBar progress(! c.quiet && ! c.json, "master", run.progress);
    if (auto f = executeRun(run); f.code != exitOk)
    {
        progress.abandon();
        return fail(f);
    }
    if (run.mode == Mode::single && run.tracks.front()->failure.code != exitOk)
    {
        progress.abandon();
        return fail(run.tracks.front()->failure);
    }
    progress.finish();

    // Failures found while working; those at the start are reported already.
    for (const auto& t : run.tracks)
        if (t->failure.code != exitOk && t->processor != nullptr)
            fail({ t->failure.code, t->inFile.getFileName().toStdString() + ": " + t->failure.message });
    printReport(run, c.json, c.quiet);
    return firstFailureCode(run);
}

int assistCommand(const std::vector<std::string>& args)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    CommandLine c;
    if (auto f = parseOptions(args, c, { "--save-preset", "--target-lufs", "--style", "--preset", "--preset-file",
                                         "--set", "--order", "--reference", "--quiet", "--json" });
        f.code != exitOk)
        return fail(f);
    const auto& o = c.render;
    if (c.positional.size() != 1)
        return fail({ exitUsage, "assist needs exactly one IN" });
    if (c.savePreset.empty())
        return fail({ exitUsage, "assist needs --save-preset NAME|FILE" });

    Track t;
    Failure failure;
    t.inFile = resolve(c.positional[0]);
    t.in = openInput(t.inFile, failure);
    if (failure.code != exitOk)
        return fail(failure);

    // A name with a folder or the preset extension is a file; else a name in the user's preset folder.
    juce::File folder = defaultPresetFolder();
    juce::String name = juce::String::fromUTF8(c.savePreset.c_str());
    if (name.containsChar('/') || name.endsWithIgnoreCase(kPresetExtension))
    {
        const auto file = resolve(c.savePreset);
        folder = file.getParentDirectory();
        name = file.getFileName().endsWithIgnoreCase(kPresetExtension) ? file.getFileNameWithoutExtension() : file.getFileName();
    }
    if (folder == juce::File() || presetFileFor(folder, name) == juce::File())
        return fail({ exitUsage, "unusable preset name: " + c.savePreset });

    MasterProcessor processor;
    if (auto f = configure(processor, o, nullptr); f.code != exitOk)
        return fail(f);
    const double seconds = static_cast<double>(t.in.length) / t.in.rate;
    render::Progress work;
    work.addAudio(seconds);
    work.addWork(seconds * kWorkMeasure + kWorkAssistant);
    ProgressBar progress(! c.quiet && ! c.json, "assist", work);
    AssistantOutcome outcome;
    auto f = measureInput(t, false, false, [&](double s) { work.advance(s * kWorkMeasure); });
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
    if (c.json)
        std::printf("{ \"assistant\": %s, \"preset\": %s }\n", jsonString(text).c_str(), jsonString(saved).c_str());
    else if (! c.quiet)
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
