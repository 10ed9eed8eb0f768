/*
 * Turns an export request and the app's current chain into a render on a worker thread. The
 * constructor saves the chain to a temporary preset; start() then runs work(), which plans the
 * run, pairs each song with an output file, prepares and executes. A step that fails ends work()
 * early with its reason in `failure`, while troubles of single songs gather in `fileFailures`. The
 * worker fills these and the tracks without a lock, so the results are to be read only once `done`
 * is set.
 */
#include "app/ExportJob.h"

#include "core/ChainOrder.h"
#include "core/StoredState.h"
#include "core/UserPresets.h"

namespace kvm::app
{

render::Options optionsFor(const ExportRequest& r, const std::string& presetFile)
{
    render::Options o;
    o.presetFile = presetFile;
    o.profile = r.profile;
    o.rate = r.rate;
    o.bits = r.bits;
    o.bitrate = r.bitrate;
    // A single song's path is not an option here: work() hands it to planOutput directly.
    if (r.album)
    {
        o.albumDir = r.output.getFullPathName().toStdString();
        o.format = r.format;
    }
    // asPlanned leaves both of these flags false.
    o.toTarget = r.loudness == ExportRequest::Loudness::meetTarget;
    o.noCorrection = r.loudness == ExportRequest::Loudness::keepGains;
    o.loudnessTags = r.loudnessTags;
    o.force = r.replace;
    o.jobs = 0; // every core, as the command line
    return o;
}

bool writeChainPreset(MasterProcessor& processor, const juce::File& file)
{
    // copyState gives a deep copy, so the order and name set below do not touch the live
    // parameters.
    auto state = processor.getParameters().copyState();
    state.setProperty(stateKeys::order, juce::String(orderToText(processor.getChainOrder())), nullptr);
    state.setProperty(stateKeys::presetName, processor.getCurrentPresetName(), nullptr);
    const auto xml = state.createXml();
    return xml != nullptr && writePresetFile(*xml, file);
}

ExportJob::ExportJob(ExportRequest r, MasterProcessor& chain)
    : request(std::move(r)), chainFile(juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("kv-master-export.kvmaster"))
{
    // Written here, so later edits to the chain do not reach this export. A failure is only noted;
    // work() reports it.
    chainWritten = writeChainPreset(chain, chainFile.getFile());
}

ExportJob::~ExportJob()
{
    // Cancel comes first so that the join need not wait for a full render. The thread uses this
    // object's members and must end before they go; it is not joinable if start() was not called.
    cancel();
    if (thread.joinable())
        thread.join();
}

void ExportJob::start()
{
    // Call once per job: assigning over a thread that is still joinable terminates the program.
    thread = std::thread([this] {
        work();
        // Set last, so whoever sees true also sees everything work() wrote.
        done.store(true);
    });
}

std::vector<juce::File> ExportJob::writtenFiles() const
{
    std::vector<juce::File> files;
    // `done` is tested first, which keeps this from reading `failure` or the tracks while the
    // worker may be changing them.
    if (! done.load() || failure.code != render::noFailure)
        return files;
    for (const auto& t : run.tracks)
        if (t->failure.code == render::noFailure && t->processor != nullptr)
            files.push_back(t->outFile);
    return files;
}

void ExportJob::work()
{
    if (! chainWritten)
    {
        failure = { render::outputUnwritable, "could not write the chain into the temporary folder "
                                                  + chainFile.getFile().getParentDirectory().getFullPathName().toStdString() };
        return;
    }
    // The same steps as `kvmaster master`.
    run.options = optionsFor(request, chainFile.getFile().getFullPathName().toStdString());
    if (auto f = render::planRun(run); f.code != render::noFailure)
    {
        failure = f;
        return;
    }
    std::vector<std::pair<juce::File, juce::File>> files;
    if (run.mode == render::Mode::single)
    {
        if (request.songs.size() != 1)
        {
            failure = { render::usageError, "one song is exported to one file" };
            return;
        }
        if (auto f = render::planOutput(run.options, &request.output, run.plan); f.code != render::noFailure)
        {
            failure = f;
            return;
        }
        files.emplace_back(request.songs.front(), request.output);
    }
    else
    {
        if (auto f = render::planOutput(run.options, nullptr, run.plan); f.code != render::noFailure)
        {
            failure = f;
            return;
        }
        std::vector<std::string> inputs;
        for (const auto& song : request.songs)
            inputs.push_back(song.getFullPathName().toStdString());
        if (auto f = render::outputsInFolder(run, inputs, files); f.code != render::noFailure)
        {
            failure = f;
            return;
        }
    }
    const auto early = [this](const render::Failure& f) { fileFailures.push_back(f.message); };
    if (auto f = render::prepareRun(run, files, early); f.code != render::noFailure)
    {
        failure = f;
        // When the step gives no message of its own, the first song's reason stands in for it.
        if (failure.message.empty() && ! fileFailures.empty())
            failure.message = fileFailures.front();
        return;
    }
    if (auto f = render::executeRun(run); f.code != render::noFailure)
    {
        failure = f;
        return;
    }
    for (const auto& t : run.tracks)
        if (t->failure.code != render::noFailure && t->processor != nullptr)
            fileFailures.push_back(t->inFile.getFileName().toStdString() + ": " + t->failure.message);
    // A lone song's failure is the whole job's, so writtenFiles() returns nothing. In an album the
    // job still succeeds: with one of ten rendered tracks failing, `fileFailures` gains one line
    // and writtenFiles() lists nine.
    if (run.mode == render::Mode::single && run.tracks.front()->failure.code != render::noFailure)
        failure = run.tracks.front()->failure;
}

} // namespace kvm::app
