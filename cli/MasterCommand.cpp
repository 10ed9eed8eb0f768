// kvmaster master / assist / presets / profiles / params: the plug-in's
// processor driven offline, and the lists its options take.
#include "Arguments.h"
#include "Commands.h"
#include "CliSupport.h"
#include "MasterReport.h"
#include "Terminal.h"

#include "render/Master.h"
#include "render/Profiles.h"

#include "core/FactoryPresets.h"
#include "core/MasterProcessor.h"
#include "core/ParameterIds.h"
#include "core/UserPresets.h"

#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace kvm::cli
{

using namespace kvm::render;

// Runs in stages that each return a Failure: parse the options, plan the run, pair inputs with
// outputs, prepare, execute, report. The first stage to fail ends the command through failCommand.
// In single mode a failure of the one file is the command's own failure; with --out-dir or --album
// the files fail one by one and the report still covers the run.
int masterCommand(const CommandHelp& help, const std::vector<std::string>& args)
{
    // Declared before the run so that it is destroyed after it: the tracks hold processors, which
    // are JUCE objects and need the library up until they are gone.
    juce::ScopedJuceInitialiser_GUI juceInit;
    Run run;
    CommandLine c;
    // Read from the raw arguments, because c.json cannot be relied on when parsing itself fails
    // and that failure must still come out in the format asked for.
    const bool jsonAsked = asksForJson(args);
    if (auto f = parseOptions(help, args, c); f.code != exitOk)
        return failCommand(f, help.name, jsonAsked);
    // planRun takes nothing but the run, so the options have to be in it first.
    run.options = c.render;
    if (auto f = planRun(run); f.code != exitOk)
        return failCommand(f, help.name, c.json);

    // Inputs and outputs.
    std::vector<std::pair<juce::File, juce::File>> files;
    // Named in the failures of a single run. It may be empty here, as the count of arguments is
    // not checked until the mode is known.
    std::string firstInput = c.positional.empty() ? std::string() : resolve(c.positional[0]).getFullPathName().toStdString();
    if (run.mode == Mode::single)
    {
        // Guards the two indexed reads below. Fewer than two and more than two get different
        // messages, since three or more suggests that a folder mode was meant.
        if (c.positional.size() != 2)
            return failCommand({ exitUsage, c.positional.size() < 2
                                                ? "master needs IN and OUT (or --out-dir DIR / --album DIR with IN...)"
                                                : "master takes one IN and one OUT; for several files use --out-dir DIR "
                                                  "or --album DIR" },
                               help.name, c.json);
        const auto out = resolve(c.positional[1]);
        if (auto f = planOutput(run.options, &out, run.plan); f.code != exitOk)
        {
            // A missing input is reported before an output problem.
            Failure missing;
            openInput(resolve(c.positional[0]), missing);
            return failCommand(missing.code != exitOk ? missing : f, help.name, c.json, firstInput);
        }
        files.emplace_back(resolve(c.positional[0]), out);
    }
    else
    {
        if (c.positional.empty())
            return failCommand({ exitUsage, "master needs at least one IN with --out-dir or --album" }, help.name, c.json);
        // No OUT file exists in this mode, hence the null; outputsInFolder then works out the
        // input and output pairs.
        if (auto f = planOutput(run.options, nullptr, run.plan); f.code != exitOk)
            return failCommand(f, help.name, c.json);
        if (auto f = outputsInFolder(run, c.positional, files); f.code != exitOk)
            return failCommand(f, help.name, c.json);
    }

    const bool single = run.mode == Mode::single;
    // In a list, a file that cannot be used is named at once and the others go on.
    const auto onEarly = [&](const Failure& f) { fail(f); };
    // Two kinds of failure come back. An empty message means that the files failed one by one and
    // onEarly has already named them, so just the code is returned, with a JSON list if asked for.
    // A message means a failure not yet reported, which goes through failCommand.
    if (auto f = prepareRun(run, files, onEarly); f.code != exitOk)
    {
        if (f.message.empty())
        {
            // Every file failed, each named already.
            if (c.json)
            {
                std::string failures;
                for (const auto& t : run.tracks)
                    failures += (failures.empty() ? "" : ", ") + failureJson(t->inFile.getFullPathName().toStdString(), t->failure);
                std::printf("{\n  \"schemaVersion\": %d,\n  \"command\": \"master\",\n  \"failures\": [ %s ]\n}\n",
                            kJsonSchemaVersion, failures.c_str());
            }
            return f.code;
        }
        return failCommand(f, help.name, c.json, single ? firstInput : std::string());
    }

    // Shown neither with --quiet nor with --json.
    ProgressBar progress(! c.quiet && ! c.json, "master", run.progress);
    if (auto f = executeRun(run); f.code != exitOk)
    {
        progress.abandon();
        return failCommand(f, help.name, c.json, single ? firstInput : std::string());
    }
    // executeRun can succeed as a whole while its one track carries a failure. In single mode that
    // is turned into the command's failure here, before a report is printed.
    if (single && run.tracks.front()->failure.code != exitOk)
    {
        progress.abandon();
        return failCommand(run.tracks.front()->failure, help.name, c.json, firstInput);
    }
    // Closed before the loop below prints its messages. That loop tells late failures from early
    // ones by the processor: a track that has none failed during preparation and was named by
    // onEarly.
    progress.finish();

    // Failures found while working; those at the start are reported already.
    for (const auto& t : run.tracks)
        if (t->failure.code != exitOk && t->processor != nullptr)
            fail({ t->failure.code, t->inFile.getFileName().toStdString() + ": " + t->failure.message });
    // Printed for a list even when some of its files failed; the exit code below still tells the
    // caller about them.
    printReport(run, c.json, c.quiet);
    return firstFailureCode(run);
}

// Measures one input, lets the assistant propose settings for it and saves them as a preset; no
// audio output is written. What can be checked cheaply, such as options, input, preset name and
// replacing, is checked before the measuring, so a long file is not worked through just to fail at
// the save.
int assistCommand(const CommandHelp& help, const std::vector<std::string>& args)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    CommandLine c;
    const bool jsonAsked = asksForJson(args);
    if (auto f = parseOptions(help, args, c); f.code != exitOk)
        return failCommand(f, help.name, jsonAsked);
    const auto& o = c.render;
    if (c.positional.size() != 1)
        return failCommand({ exitUsage, "assist needs exactly one IN" }, help.name, c.json);
    if (c.savePreset.empty())
        return failCommand({ exitUsage, "assist needs --save-preset NAME|FILE" }, help.name, c.json);
    // The checks a master run makes of the same options.
    Run plan;
    plan.options = o;
    // Besides its checks, this fills in what the target choice below reads: plan.profile,
    // plan.measure and plan.madeFolders belong to this run, which is never executed.
    if (auto f = planRun(plan); f.code != exitOk)
        return failCommand(f, help.name, c.json);

    Track t;
    Failure failure;
    t.inFile = resolve(c.positional[0]);
    const auto input = t.inFile.getFullPathName().toStdString();
    t.in = openInput(t.inFile, failure);
    if (failure.code != exitOk)
        return failCommand(failure, help.name, c.json, input);
    // A mono input counts as one channel unless dual mono was asked for. The JSON's measuredAs
    // follows from this: two channels give "stereo", mono gives "one channel", and mono with the
    // option gives "dual mono".
    t.oneChannel = t.in.channels == 1 && ! o.dualMono;

    // A name with a folder or the preset extension is a file; else a name in the user's preset folder.
    juce::File folder = defaultPresetFolder();
    // Decoded explicitly, as a juce::String built straight from a char pointer expects plain ASCII
    // and a name may hold other letters.
    juce::String name = juce::String::fromUTF8(c.savePreset.c_str());
    if (name.containsChar('/') || name.endsWithIgnoreCase(kPresetExtension))
    {
        const auto file = resolve(c.savePreset);
        folder = file.getParentDirectory();
        // Just the preset extension is removed. "sets/my.v2" gives the folder "sets" and the name
        // "my.v2"; dropping whatever follows the last dot would shorten it to "my".
        name = file.getFileName().endsWithIgnoreCase(kPresetExtension) ? file.getFileNameWithoutExtension() : file.getFileName();
    }
    // An empty juce::File stands for "no usable place", whether the default folder is missing or
    // the name gives no file; both end in the same message.
    const auto presetFile = folder == juce::File() ? juce::File() : presetFileFor(folder, name);
    if (presetFile == juce::File())
        return failCommand({ exitUsage, "unusable preset name: " + c.savePreset }, help.name, c.json, input);
    if (auto f = checkWritable(presetFile); f.code != exitOk)
        return failCommand(f, help.name, c.json, input);
    if (auto f = checkReplace(presetFile, o.force); f.code != exitOk)
        return failCommand(f, help.name, c.json, input);

    MasterProcessor processor;
    FixedParameters fixed;
    // The same fixed object is handed on to assistOn and applyProposal, so it has to come from
    // this call before either of them runs.
    if (auto f = configure(processor, o, nullptr, &fixed); f.code != exitOk)
        return failCommand(f, help.name, c.json, input);
    // Read after configure, so that it reflects the options already applied. In order of
    // precedence the target is --target-lufs, then the profile's integrated target, then this
    // parameter value. An RMS target cannot be settled yet, because converting it needs the
    // measured input.
    float target = realValue(processor, "targetLufs");
    if (o.hasTargetLufs)
        target = static_cast<float>(o.targetLufs);
    else if (plan.profile != nullptr && plan.profile->target.has_value() && plan.measure == LevelMeasure::integrated)
        target = *plan.profile->target;

    const double seconds = static_cast<double>(t.in.length) / t.in.rate;
    render::Progress work;
    work.addAudio(seconds);
    // The total is the measuring share, in proportion to the length, plus a fixed share for the
    // assistant. The measuring callback below advances by the same kWorkMeasure factor; change one
    // without the other and the bar no longer adds up.
    work.addWork(seconds * kWorkMeasure + kWorkAssistant);
    ProgressBar progress(! c.quiet && ! c.json, "assist", work);
    AssistantOutcome outcome;
    auto f = measureInput(t, false, false, [&](double s) { work.advance(s * kWorkMeasure); });
    // Example: an RMS target of -10 with an input at -14 LUFS and -16 dB RMS gives -10 - 14 + 16 =
    // -8 LUFS. A result of -3 would be held at -5, the upper limit. An input at or below -99 has
    // no usable loudness, so the target chosen earlier stays. The profile and its target are
    // dereferenced here, so an RMS measure must come with both.
    if (f.code == exitOk && plan.measure == LevelMeasure::rms && t.before.integrated() > -99.0f)
        // An RMS target: the loudness this input's RMS-to-loudness relation gives it.
        target = std::clamp(*plan.profile->target + t.before.integrated() - t.before.rmsDb(), -24.0f, -5.0f);
    // Skipped when measuring failed, so that one error branch below serves both steps and keeps
    // the first failure.
    if (f.code == exitOk)
        f = assistOn(processor, t, target, fixed, outcome);
    if (f.code != exitOk)
    {
        progress.abandon();
        return failCommand(f, help.name, c.json, input);
    }
    progress.finish();
    // Changes the processor, so it must come before saveUserPreset, which writes the processor's
    // state. The returned id and value pairs are kept for the JSON.
    const auto proposal = applyProposal(processor, outcome.result, fixed);
    // The || stops at the first problem: no save is tried when the folder could not be made. Both
    // cases give the same message and exit code.
    if (makeFolder(folder, plan.madeFolders).code != exitOk || ! processor.saveUserPreset(name, folder))
        return failCommand({ exitOutputUnwritable, "could not save the preset in " + folder.getFullPathName().toStdString() },
                           help.name, c.json, input);

    const auto saved = presetFileFor(folder, name.trim()).getFullPathName().toStdString();
    const auto text = outcome.result.text;
    if (c.json)
    {
        std::string parameters;
        for (const auto& [id, value] : proposal)
            parameters += (parameters.empty() ? "" : ", ") + jsonString(id) + ": " + jsonNumber(value, 3);
        std::printf("{\n  \"schemaVersion\": %d,\n  \"command\": \"assist\",\n  \"input\": %s,\n  \"measuredAs\": %s,\n"
                    "  \"targetLufs\": %s,\n  \"assistant\": { \"summary\": %s, \"parameters\": { %s } },\n"
                    "  \"preset\": %s,\n  \"failures\": []\n}\n",
                    kJsonSchemaVersion, jsonString(input).c_str(),
                    jsonString(t.in.channels == 2 ? "stereo" : t.oneChannel ? "one channel" : "dual mono").c_str(),
                    jsonNumber(target, 1).c_str(), jsonString(text).c_str(), parameters.c_str(), jsonString(saved).c_str());
    }
    else if (! c.quiet)
        std::printf("Assistant: %s\nSaved preset %s\n", text.c_str(), saved.c_str());
    return exitOk;
}

// Lists the factory presets and those found in the user's folder, either as JSON or as text. It
// works from the preset lists and files alone and creates no processor.
int presetsCommand(const CommandHelp& help, const std::vector<std::string>& args)
{
    CommandLine c;
    if (auto f = parseOptions(help, args, c); f.code != exitOk)
        return failCommand(f, help.name, asksForJson(args));
    if (! c.positional.empty())
        return failCommand({ exitUsage, "presets takes no arguments" }, help.name, c.json);
    const auto& presets = factoryPresets();
    const auto folder = defaultPresetFolder();
    const auto files = listUserPresets(folder);
    if (c.json)
    {
        std::string factory, user;
        // Numbered from 1, as in the text listing below, so that both forms show the same number
        // for --preset. The index i is one less: the first preset is number 1 at index 0.
        for (size_t i = 0; i < presets.size(); ++i)
            factory += std::string(i ? ",\n    " : "\n    ") + "{ \"number\": " + std::to_string(i + 1)
                       + ", \"name\": " + jsonString(presets[i].name) + " }";
        for (const auto& file : files)
            user += std::string(user.empty() ? "\n      " : ",\n      ") + "{ \"name\": "
                    + jsonString(presetDisplayName(file).toStdString()) + ", \"file\": "
                    + jsonString(file.getFullPathName().toStdString()) + " }";
        // The last argument puts the closing bracket on its own line when there are user presets;
        // with none, the result is a plain [].
        std::printf("{\n  \"schemaVersion\": %d,\n  \"command\": \"presets\",\n  \"factory\": [%s\n  ],\n"
                    "  \"user\": { \"folder\": %s, \"presets\": [%s%s] },\n  \"failures\": []\n}\n",
                    kJsonSchemaVersion, factory.c_str(), jsonString(folder.getFullPathName().toStdString()).c_str(),
                    user.c_str(), user.empty() ? "" : "\n    ");
        return exitOk;
    }
    std::printf("Factory presets (--preset NUMBER or NAME):\n");
    for (size_t i = 0; i < presets.size(); ++i)
        std::printf("%4zu  %s\n", i + 1, presets[i].name);
    std::printf("\nUser presets in %s (--preset NAME or --preset-file FILE):\n", folder.getFullPathName().toRawUTF8());
    if (files.isEmpty())
        std::printf("      (none)\n");
    for (const auto& file : files)
        std::printf("      %s\n", presetDisplayName(file).toRawUTF8());
    return exitOk;
}

// Shows the delivery profiles. The JSON branch writes the single fields and gives null for a value
// the profile leaves open, so that a reader finds the same keys in each entry; the text branch
// prints the lines the help uses.
int profilesCommand(const CommandHelp& help, const std::vector<std::string>& args)
{
    CommandLine c;
    if (auto f = parseOptions(help, args, c); f.code != exitOk)
        return failCommand(f, help.name, asksForJson(args));
    if (! c.positional.empty())
        return failCommand({ exitUsage, "profiles takes no arguments" }, help.name, c.json);
    if (c.json)
    {
        std::string list;
        for (const auto& p : deliveryProfiles())
        {
            // Decides whether the window is written; profiles measured another way get null there.
            // "measure" depends on the target as well: without a target it is null, whatever
            // p.measure holds.
            const bool rms = p.measure == LevelMeasure::rms;
            // The rate is cast to long because to_string on a floating-point value adds six
            // decimals, as in 44100.000000. The note is tested for its first character, so it must
            // be an empty string and not a null pointer when there is none.
            list += std::string(list.empty() ? "\n    " : ",\n    ") + "{ \"name\": " + jsonString(p.name) + ", \"title\": "
                    + jsonString(p.title) + ", \"source\": " + jsonString(p.source) + ", \"target\": "
                    + (p.target.has_value() ? jsonNumber(*p.target, 1) : "null") + ", \"measure\": "
                    + (p.target.has_value() ? jsonString(rms ? "rms" : "integrated") : "null") + ", \"window\": "
                    + (rms ? "[" + jsonNumber(p.windowLow, 1) + ", " + jsonNumber(p.windowHigh, 1) + "]" : std::string("null"))
                    + ", \"ceiling\": " + (p.ceiling.has_value() ? jsonNumber(*p.ceiling, 1) : "null") + ", \"format\": "
                    + (p.format.has_value() ? jsonString(io::formatName(*p.format)) : "null") + ", \"sampleRate\": "
                    + (p.rate.has_value() ? std::to_string(static_cast<long>(*p.rate)) : "null") + ", \"bits\": "
                    + (p.bits.has_value() ? std::to_string(*p.bits) : "null") + ", \"bitrate\": "
                    + (p.bitrate.has_value() ? std::to_string(*p.bitrate) : "null") + ", \"note\": "
                    + (*p.note != '\0' ? jsonString(p.note) : "null") + " }";
        }
        std::printf("{\n  \"schemaVersion\": %d,\n  \"command\": \"profiles\",\n  \"profiles\": [%s\n  ],\n"
                    "  \"failures\": []\n}\n",
                    kJsonSchemaVersion, list.c_str());
        return exitOk;
    }
    const int columns = terminalColumns(fileno(stdout));
    // The same rule as helpWidth in KvMaster.cpp, so this list and the help wrap alike: 79 columns
    // when the width is unknown, otherwise one less than the terminal within 40 to 100.
    const int width = columns > 0 ? std::clamp(columns - 1, 40, 100) : 79;
    std::printf("Delivery profiles (--profile NAME); any option given wins over the profile's value:\n");
    for (const auto& line : profileLines())
        std::printf("%s\n", wrap(line, width, 4, 2).c_str());
    return exitOk;
}

// Describes the parameters by asking a freshly made processor, so ranges and defaults are the
// engine's own. One pass over kParamIds gathers the JSON list, the table rows and the choice lines
// together; which of them is printed is decided afterwards.
int paramsCommand(const CommandHelp& help, const std::vector<std::string>& args)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    CommandLine c;
    if (auto f = parseOptions(help, args, c); f.code != exitOk)
        return failCommand(f, help.name, asksForJson(args));
    if (! c.positional.empty())
        return failCommand({ exitUsage, "params takes no arguments" }, help.name, c.json);

    // The processor's own parameter table: what --set checks against.
    MasterProcessor processor;
    // %g drops trailing zeros, so -14 prints as "-14" and 0.5 as "0.5". It keeps six significant
    // digits, and a large value such as 1000000 becomes "1e+06", which is still a valid JSON
    // number.
    const auto number = [](float x) {
        char text[32];
        std::snprintf(text, sizeof(text), "%g", static_cast<double>(x));
        return std::string(text);
    };
    std::string list;
    Table table("ID", { { "min", 7 }, { "max", 7 }, { "unit", 6 }, { "default", 8 } });
    std::vector<std::string> choiceLines;
    for (const auto* id : kParamIds)
    {
        // The pointer is used without a test, so each id in kParamIds must exist in the
        // processor's parameter tree.
        auto* param = processor.getParameters().getParameter(id);
        const auto& range = param->getNormalisableRange();
        // JUCE keeps defaults normalised to 0..1 and this turns them back into the parameter's
        // unit: on a linear range from -24 to 0, a stored 0.5 is -12.
        const float defaultValue = range.convertFrom0to1(param->getDefaultValue());
        std::string kind = "number", choices, choiceText;
        // The concrete parameter class decides the kind; what is neither a choice nor a switch
        // stays "number".
        if (auto* choice = dynamic_cast<juce::AudioParameterChoice*>(param))
        {
            kind = "choice";
            // Collected twice: quoted names for the JSON array, and numbered names for the text,
            // such as "0 Off, 1 On". The numbers start at 0, being the choice's index, unlike the
            // preset numbers.
            for (int i = 0; i < choice->choices.size(); ++i)
            {
                choices += (i ? ", " : "") + jsonString(choice->choices[i].toStdString());
                choiceText += (i ? ", " : "") + std::to_string(i) + " " + choice->choices[i].toStdString();
            }
        }
        else if (dynamic_cast<juce::AudioParameterBool*>(param) != nullptr)
            kind = "switch";
        const auto unit = param->getLabel().toStdString();
        // "choices" is an array for a choice and null for the other kinds. A switch keeps numeric
        // min, max and default here, while the table below shows it as off and on.
        list += std::string(list.empty() ? "\n    " : ",\n    ") + "{ \"id\": " + jsonString(id) + ", \"name\": "
                + jsonString(param->getName(100).toStdString()) + ", \"kind\": " + jsonString(kind) + ", \"min\": "
                + number(range.start) + ", \"max\": " + number(range.end) + ", \"step\": " + number(range.interval)
                + ", \"unit\": " + (unit.empty() ? "null" : jsonString(unit)) + ", \"default\": " + number(defaultValue)
                + ", \"choices\": " + (kind == "choice" ? "[" + choices + "]" : std::string("null")) + ", \"automatable\": "
                + (param->isAutomatable() ? "true" : "false") + " }";
        // A switch's default is a float, so it is read as on above the midpoint 0.5.
        const std::string shownDefault = kind == "switch" ? (defaultValue > 0.5f ? "on" : "off") : number(defaultValue);
        table.addRow(id, { kind == "switch" ? "off" : number(range.start), kind == "switch" ? "on" : number(range.end),
                           unit, shownDefault });
        if (kind == "choice")
            choiceLines.push_back(std::string(id) + ": " + choiceText);
    }
    if (c.json)
    {
        std::printf("{\n  \"schemaVersion\": %d,\n  \"command\": \"params\",\n  \"parameters\": [%s\n  ],\n"
                    "  \"failures\": []\n}\n",
                    kJsonSchemaVersion, list.c_str());
        return exitOk;
    }
    const int columns = terminalColumns(fileno(stdout));
    std::printf("Parameters for --set ID=VALUE (a number in the unit, a choice by name or number, a switch as on or off):\n\n");
    // The table gets the raw column count, including a zero or negative one when the width is
    // unknown; the choices below use the clamped width.
    table.print(columns, 16);
    std::printf("\nChoices:\n");
    const int width = columns > 0 ? std::clamp(columns - 1, 40, 100) : 79;
    for (const auto& line : choiceLines)
        std::printf("%s\n", wrap(line, width, 4, 2).c_str());
    return exitOk;
}

} // namespace kvm::cli
