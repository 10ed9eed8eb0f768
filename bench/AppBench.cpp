// The app's whole-song work on a real five-minute song (the Ogg Vorbis file
// as Debian installs it, 5:23 at 44.1 kHz):
// - BM_AppWholeSongAssist: what pressing ASSIST SONG on a freshly opened song
//   costs: the song read through once (overview and the measurement the
//   Assistant's choice of the loudest 30 s needs), then the Assistant on those
//   30 s and its proposal applied; the two parts are counters of their own.
// - BM_AppExportAgainstKvmaster: the app's export of that song with the
//   streaming profile, and `kvmaster master` with the same chain and profile
//   as a program, in turns within each iteration (wall time, both use every
//   core); the counters are the seconds of each and their ratio.
#include "app/ExportJob.h"
#include "app/SongAnalysis.h"

#include "render/Run.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace
{

const char* const kSong = "/usr/share/games/hex-a-hop/hex-a-hop/music-game.ogg";

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_AppWholeSongAssist(benchmark::State& state)
{
    const juce::File song(kSong);
    double reading = 0.0, assisting = 0.0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        kvm::app::SongAnalysis analysis;
        if (auto f = kvm::app::analyseSong(song, analysis, nullptr, nullptr); f.code != kvm::render::noFailure)
        {
            state.SkipWithError(f.message.c_str());
            return;
        }
        reading += secondsSince(start);
        const auto assistStart = std::chrono::steady_clock::now();
        kvm::MasterProcessor processor;
        kvm::render::Track t;
        kvm::render::Failure failure;
        t.in = kvm::render::openInput(song, failure, false);
        t.stretchStart = analysis.track.stretchStart;
        t.stretchLength = analysis.track.stretchLength;
        t.oneChannel = analysis.track.oneChannel;
        kvm::render::AssistantOutcome outcome;
        if (auto f = kvm::render::assistOn(processor, t, kvm::render::realValue(processor, "targetLufs"), {}, outcome);
            f.code != kvm::render::noFailure)
        {
            state.SkipWithError(f.message.c_str());
            return;
        }
        kvm::render::applyProposal(processor, outcome.result, {});
        assisting += secondsSince(assistStart);
        state.SetLabel(outcome.result.text);
    }
    state.counters["read s"] = benchmark::Counter(reading, benchmark::Counter::kAvgIterations);
    state.counters["assist s"] = benchmark::Counter(assisting, benchmark::Counter::kAvgIterations);
}

void BM_AppExportAgainstKvmaster(benchmark::State& state)
{
    const juce::File song(kSong);
    const auto folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                            .getChildFile("kvm-app-bench-" + juce::String(juce::Time::currentTimeMillis()));
    folder.createDirectory();
    kvm::MasterProcessor chain;
    chain.setCurrentProgram(4);
    const auto preset = folder.getChildFile("chain.kvmaster");
    if (! kvm::app::writeChainPreset(chain, preset))
    {
        state.SkipWithError("cannot write the chain");
        return;
    }
    double app = 0.0, cli = 0.0;
    for (auto _ : state)
    {
        kvm::app::ExportRequest request;
        request.songs = { song };
        request.output = folder.getChildFile("app.wav");
        request.profile = "streaming";
        request.replace = true;
        auto start = std::chrono::steady_clock::now();
        {
            kvm::app::ExportJob job(request, chain);
            job.start();
            while (! job.isDone())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (job.getFailure().code != kvm::render::noFailure)
            {
                state.SkipWithError(job.getFailure().message.c_str());
                return;
            }
        }
        app += secondsSince(start);

        start = std::chrono::steady_clock::now();
        const auto command = juce::String("'") + KVM_CLI_PATH + "' master '" + song.getFullPathName() + "' '"
                             + folder.getChildFile("cli.wav").getFullPathName() + "' --preset-file '" + preset.getFullPathName()
                             + "' --profile streaming --force --quiet";
        if (std::system(command.toRawUTF8()) != 0)
        {
            state.SkipWithError("kvmaster failed");
            return;
        }
        cli += secondsSince(start);
    }
    folder.deleteRecursively();
    state.counters["app s"] = benchmark::Counter(app, benchmark::Counter::kAvgIterations);
    state.counters["kvmaster s"] = benchmark::Counter(cli, benchmark::Counter::kAvgIterations);
    state.counters["app/kvmaster"] = app / std::max(cli, 1.0e-9);
}

} // namespace

BENCHMARK(BM_AppWholeSongAssist)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AppExportAgainstKvmaster)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
