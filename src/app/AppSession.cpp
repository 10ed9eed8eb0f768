/*
 * Keeps the opened songs, the one mastering chain they share, the transport and the audio device
 * working together. Selecting a song stores the old song's chain, loads the new song's own if one
 * is kept, and has a playback reader opened for it. Slow work (reading a song through, opening,
 * assisting, measuring a master) runs on job threads that fill result slots; a timer running 30
 * times a second collects the finished ones and applies them to songs, stream and processor. A
 * position at or above zero in pendingPosition stands in for the player's own until playback
 * reaches it. Background threads must end before the data they use goes.
 */
#include "app/AppSession.h"

#include "render/Run.h"

#include <algorithm>
#include <cmath>

namespace kvm::app
{

namespace
{

// The device has stopped calling for this long: it is gone.
constexpr juce::uint32 kStallMilliseconds = 1500;
// Songs read through at once; the current song is never kept waiting.
constexpr long kReadersAtOnce = 2;

// Cuts to whole seconds, so 125.9 gives "2:05"; a negative time gives "0:00".
juce::String minutes(double seconds)
{
    const auto s = static_cast<int>(std::floor(std::max(0.0, seconds)));
    return juce::String(s / 60) + ":" + juce::String(s % 60).paddedLeft('0', 2);
}

// A render's sink that draws the master's sketch instead of writing a file.
class SketchSink final : public io::AudioFileWriter
{
public:
    // Tells the builder the length beforehand, so the frame count must be known before the render
    // starts.
    SketchSink(double rate, int64_t frames, int channels) : numChannels(channels)
    {
        builder.prepare(rate, frames, channels == 1);
    }
    bool write(const float* const* channels, int numFrames) override
    {
        // First and last channel serve as left and right; with one channel both are the same
        // pointer, which fits the mono flag given to prepare.
        builder.process(channels[0], channels[numChannels - 1], numFrames);
        // Nothing here can fail, so the render is never stopped by its sink.
        return true;
    }
    bool commit() override { return true; }
    const io::WriteError& error() const noexcept override { return noError; }
    int64_t encoderDelay() const noexcept override { return 0; }
    SketchBuilder builder;

private:
    int numChannels;
    io::WriteError noError;
};

} // namespace

// The flag is set after the work has returned, so whoever sees it set can read the results the
// work left behind without a lock.
Job::Job(std::function<void(Job&)> work)
    : thread([this, w = std::move(work)] {
          w(*this);
          done.store(true);
      })
{
}

// Destroying a job asks it to stop and then waits for its thread. Work that looks at the cancel
// flag ends early; work that does not is waited for to its end. Whatever the work refers to must
// therefore outlive the job, and need not live longer.
Job::~Job()
{
    cancel();
    thread.join();
}

AppSession::AppSession(juce::PropertiesFile& s, const juce::File& chainFolder, bool openDevice)
    : settings(s), chains(chainFolder)
{
    recent.setMaxNumberOfItems(12);
    recent.restoreFromString(settings.getValue("recentSongs"));

    // The chain as the app was left.
    juce::MemoryBlock last;
    // Without a usable saved chain the processor keeps the state it was built with.
    if (last.fromBase64Encoding(settings.getValue("lastChain")) && last.getSize() > 0)
        processor.setStateInformation(last.getData(), static_cast<int>(last.getSize()));
    // Listening starts after the restore, so loading the saved chain does not count as a change
    // made by the user.
    processor.addListener(this);

    if (openDevice)
    {
        devices.addAudioCallback(&player);
        // On a first run there is no saved setup and this is null; the last argument of initialise
        // then lets a default device be chosen.
        const auto saved = settings.getXmlValue("audioSetup");
        // Output only: the input is a mode the user switches on.
        const auto error = devices.initialise(0, 2, saved.get(), true);
        // Set even if no device came up: it says that this session manages devices at all, which
        // is what lets Reconnect and the device check work later.
        deviceOpened = true;
        if (devices.getCurrentAudioDevice() == nullptr)
            notice("No audio device could be opened" + (error.isNotEmpty() ? " (" + error + ")" : juce::String())
                   + ": songs can still be read, assisted and exported. Audio > Audio settings chooses one.");
    }
    // The stall clock starts here, giving the device its full 1500 ms to make a first call.
    lastCallbackTime = juce::Time::getMillisecondCounter();
    startTimerHz(30);
}

// The timer goes first, so no collecting happens during the teardown. The jobs are then joined
// while the processor, the tracks and the result fields they write to still exist. Playback
// openers need no such care, as their threads hold just a shared slot and a path.
AppSession::~AppSession()
{
    stopTimer();
    exportJob.reset();
    masterJob.reset();
    assistJob.reset();
    readings.clear();
    if (deviceOpened)
    {
        player.expectStop(true);
        devices.removeAudioCallback(&player);
        devices.closeAudioDevice();
    }
    processor.removeListener(this);
}

// Null when no song is current. The pointer stays good while other songs are added, because the
// list holds pointers to songs and not the songs themselves; removing the song ends it.
const AppSession::Song* AppSession::getCurrentSong() const noexcept
{
    return current >= 0 && current < getSongCount() ? songs[static_cast<size_t>(current)].get() : nullptr;
}

// Gives 0 for a song still waiting for its turn, the job's progress once it runs, and -1 when the
// current song is not being read.
float AppSession::readingProgress() const noexcept
{
    const auto* song = getCurrentSong();
    for (const auto& r : readings)
        if (r.song == song)
            return r.job != nullptr ? r.job->progress.load() : 0.0f;
    return -1.0f;
}

// Messages raised before a listener is attached, such as the constructor's about a missing device,
// are kept and handed out by timerCallback.
void AppSession::notice(const juce::String& text)
{
    if (onNotice)
        onNotice(text);
    else
        pendingNotices.add(text);
}

void AppSession::changed()
{
    if (onChange)
        onChange();
}

// Needs the current song's sample rate: 1.5 s at 44100 Hz is frame 66150. While the rate is
// unknown every time becomes frame 0, as do negative times.
int64_t AppSession::toFrames(double seconds) const noexcept
{
    const auto* song = getCurrentSong();
    const double rate = song != nullptr ? song->info.sampleRate : 0.0;
    return static_cast<int64_t>(std::llround(std::max(0.0, seconds) * rate));
}

// ---------------------------------------------------------------------------
// Songs

bool AppSession::openSongs(const juce::Array<juce::File>& files)
{
    // Index of the first usable file named, whether new or already open; that one becomes current.
    // It stays -1 if none could be used.
    int first = -1;
    for (const auto& file : files)
    {
        if (! file.existsAsFile())
        {
            notice("Cannot open " + file.getFullPathName() + ": no such file");
            continue;
        }
        const auto known = std::find_if(songs.begin(), songs.end(), [&](const auto& s) { return s->file == file; });
        // A song already open is not added or read again, but naming it first still selects it.
        if (known != songs.end())
        {
            if (first < 0)
                first = static_cast<int>(known - songs.begin());
            continue;
        }
        auto song = std::make_unique<Song>();
        song->file = file;
        songs.push_back(std::move(song));
        // The reference stays valid as more songs are added, since the Song lives on the heap and
        // only its pointer moves.
        startReading(*songs.back());
        if (first < 0)
            first = getSongCount() - 1;
    }
    if (first >= 0)
        makeCurrent(first);
    changed();
    return first >= 0;
}

void AppSession::startReading(Song& song)
{
    Reading r;
    r.song = &song;
    // Result and failure are shared with the thread, so the Reading itself can be moved about in
    // its list while the job writes to them.
    r.result = std::make_shared<SongAnalysis>();
    r.failure = std::make_shared<render::Failure>();
    readings.push_back(std::move(r));
    startWaitingReadings();
}

void AppSession::startWaitingReadings()
{
    // A few songs are read at a time, the current one first.
    const auto* song = getCurrentSong();
    // Counts readings that have a job, including a finished one that collectJobs has not yet taken
    // away.
    const auto running = std::count_if(readings.begin(), readings.end(), [](const Reading& r) { return r.job != nullptr; });
    // The thread gets copies of the shared pointers and of the file, and so never looks into the
    // Reading or the Song.
    auto start = [](Reading& r) {
        auto result = r.result;
        auto failure = r.failure;
        const auto file = r.song->file;
        r.job = std::make_unique<Job>([result, failure, file](Job& job) {
            *failure = analyseSong(file, *result, &job.progress, job.cancelled());
        });
    };
    // This search comes before the limit is tested: if two other songs are being read and the user
    // selects a third, its reading starts at once as well.
    for (auto& r : readings)
        if (r.job == nullptr && r.song == song)
        {
            start(r);
            return;
        }
    if (running >= kReadersAtOnce)
        return;
    for (auto& r : readings)
        if (r.job == nullptr)
        {
            start(r);
            if (running + 1 >= kReadersAtOnce)
                return;
        }
}

// Saves the processor's state under the current song, so it must run before `current` moves on;
// afterwards the old song's settings would be filed under the new one.
void AppSession::storeCurrentChain()
{
    const auto* song = getCurrentSong();
    if (song == nullptr)
        return;
    juce::MemoryBlock state;
    processor.getStateInformation(state);
    if (! chains.store(song->file, state))
        notice("Could not keep the chain of " + song->file.getFileName() + " in " + chains.getFolder().getFullPathName());
}

void AppSession::makeCurrent(int index)
{
    // Choosing the current song again leaves its position, loop and chain alone.
    if (index == current || index < 0 || index >= getSongCount())
        return;
    pause();
    storeCurrentChain();
    current = index;
    auto& song = *songs[static_cast<size_t>(index)];
    juce::MemoryBlock state;
    // A song with no kept chain starts with the settings in use, so the previous song's chain
    // carries over to it.
    if (chains.load(song.file, state))
        processor.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    recent.addFile(song.file);
    startWaitingReadings();
    // Loops belong to the visit, not to the song: the region is dropped here, and applyLoop below
    // tells the stream.
    loopOn = false;
    loopStart = loopEnd = 0.0;
    // The song begins at its start; collectJobs uses this value, or a later seek's, as the
    // starting point when the reader arrives.
    pendingPosition = 0.0;
    player.setPosition(0.0);
    applyLoop();

    // The song's reader for playback, opened off the message thread.
    Opener opener;
    // Just remembers which song the reader is for. By the time it is open another song may be
    // current, and collectJobs then lets the reader go.
    opener.song = &song;
    opener.opened = std::make_shared<Opened>();
    auto slot = opener.opened;
    const auto path = song.file.getFullPathName().toStdString();
    opener.job = std::make_unique<Job>([slot, path](Job&) {
        io::ReadLimits limits;
        limits.exactLength = false;
        slot->reader = io::AudioFileReader::open(path, limits, slot->error);
    });
    openers.push_back(std::move(opener));
    changed();
}

void AppSession::selectSong(int index)
{
    makeCurrent(index);
}

// Everything that points at the song has to be dropped before the song is erased. With `unusable`,
// used when reading failed, its chain is not stored and the file leaves the recent list.
void AppSession::removeSong(int index, bool unusable)
{
    if (index < 0 || index >= getSongCount())
        return;
    auto* song = songs[static_cast<size_t>(index)].get();
    // Erasing a reading destroys its job, which cancels it and waits for the thread.
    readings.erase(std::remove_if(readings.begin(), readings.end(), [song](const Reading& r) { return r.song == song; }),
                   readings.end());
    openers.erase(std::remove_if(openers.begin(), openers.end(), [song](const Opener& o) { return o.song == song; }),
                  openers.end());
    if (masterSong == song)
    {
        masterJob.reset();
        masterSong = nullptr;
    }
    const bool wasCurrent = index == current;
    if (wasCurrent)
    {
        // Its chain stays kept; the player forgets the song.
        pause();
        if (! unusable)
            storeCurrentChain();
        stream.setSource(nullptr, 0);
        // With no song current, the makeCurrent call below neither stores the chain again under a
        // removed song nor takes an equal index for the same song. Removing song 1 of 0 to 2 makes
        // the old song 2 current, now at index 1.
        current = -1;
    }
    if (unusable)
        recent.removeFile(song->file);
    songs.erase(songs.begin() + index);
    // Later songs move down one place: with song 3 current, removing song 1 makes it number 2.
    if (! wasCurrent && current > index)
        --current;
    if (wasCurrent && ! songs.empty())
        makeCurrent(std::min(index, getSongCount() - 1));
    changed();
}

// ---------------------------------------------------------------------------
// Transport

void AppSession::togglePlay()
{
    if (isPlaying())
        pause();
    else
        play();
}

void AppSession::play()
{
    const auto* song = getCurrentSong();
    if (song == nullptr)
    {
        notice("Open a song first (File > Open, Ctrl+O, or drop it on the window)");
        return;
    }
    if (isLiveInput())
    {
        notice("Live input is on: Audio > Live input switches back to the song");
        return;
    }
    if (! hasAudioDevice())
        notice("No audio device is playing: choose one in Audio > Audio settings (export and Assist work without)");
    player.setPlaying(true);
    changed();
}

void AppSession::pause()
{
    if (! player.isPlaying())
        return;
    player.setPlaying(false);
    // Holds the playhead where it stopped. A seek that has not been heard yet is already pending
    // and must not be overwritten.
    if (pendingPosition < 0.0)
        pendingPosition = getPositionSeconds();
    changed();
}

void AppSession::stop()
{
    pause();
    seekSeconds(0.0);
}

void AppSession::goToStart()
{
    seekSeconds(0.0);
}

// Ignored until the sample rate is known, which happens when the reader has opened or the analysis
// is done. Times outside the song are moved to its nearest end.
void AppSession::seekSeconds(double seconds)
{
    const auto* song = getCurrentSong();
    if (song == nullptr || song->info.sampleRate <= 0.0)
        return;
    const double length = static_cast<double>(song->info.frames) / song->info.sampleRate;
    seconds = std::clamp(seconds, 0.0, std::max(0.0, length));
    stream.seek(toFrames(seconds));
    pendingPosition = seconds;
    changed();
}

double AppSession::getPositionSeconds() const noexcept
{
    const auto* song = getCurrentSong();
    if (song == nullptr || song->info.sampleRate <= 0.0)
        return 0.0;
    const double played = player.getPosition() / song->info.sampleRate;
    // After a seek the player may still report the old place for a moment, so a pending position
    // wins and the playhead does not jump back.
    if (pendingPosition >= 0.0)
        return pendingPosition;
    return played;
}

void AppSession::setLoopSeconds(double start, double end)
{
    const auto* song = getCurrentSong();
    if (song == nullptr)
        return;
    const double length = song->info.sampleRate > 0.0 ? static_cast<double>(song->info.frames) / song->info.sampleRate : 0.0;
    // The ends may come in either order: dragging from 12 s back to 8 s loops 8 to 12. Both are
    // kept within the song, and an empty region turns the loop off. While the length is unknown
    // both become 0.
    loopStart = std::clamp(std::min(start, end), 0.0, length);
    loopEnd = std::clamp(std::max(start, end), 0.0, length);
    loopOn = loopEnd > loopStart;
    applyLoop();
    // A loop is heard at once: a playhead outside it moves to its start.
    const double at = getPositionSeconds();
    if (loopOn && (at < loopStart || at >= loopEnd))
        seekSeconds(loopStart);
    changed();
}

void AppSession::setLoopOn(bool on)
{
    if (on && ! hasLoop())
    {
        notice("Drag across the overview to choose the region to loop");
        on = false;
    }
    // Turning the loop off keeps its region, so it can be switched on again without a new drag.
    loopOn = on;
    applyLoop();
    const double at = getPositionSeconds();
    if (loopOn && (at < loopStart || at >= loopEnd))
        seekSeconds(loopStart);
    changed();
}

// Passes the loop fields on in frames, so callers set them first.
void AppSession::applyLoop()
{
    stream.setLoop(toFrames(loopStart), toFrames(loopEnd), loopOn);
}

// ---------------------------------------------------------------------------
// Audio device

bool AppSession::hasAudioDevice() const
{
    auto* device = devices.getCurrentAudioDevice();
    // A stalled device may still call itself playing; the lost flag makes the answer false all the
    // same.
    return deviceOpened && device != nullptr && device->isPlaying() && ! deviceLostShown;
}

void AppSession::setLiveInput(bool on)
{
    if (on == isLiveInput() || ! deviceOpened)
        return;
    pause();
    auto setup = devices.getAudioDeviceSetup();
    if (on)
    {
        // An input already in the setup is kept. Otherwise the input named like the output is
        // preferred, then the type's default. If there are no inputs the name stays empty, which
        // is reported below.
        if (setup.inputDeviceName.isEmpty())
            if (auto* type = devices.getCurrentDeviceTypeObject())
            {
                const auto names = type->getDeviceNames(true);
                setup.inputDeviceName = names.contains(setup.outputDeviceName)
                                            ? setup.outputDeviceName
                                            : names[std::max(0, type->getDefaultDeviceIndex(true))];
            }
        setup.useDefaultInputChannels = false;
        setup.inputChannels.clear();
        // Bits 0 and 1, the first two input channels.
        setup.inputChannels.setRange(0, 2, true);
    }
    else
    {
        setup.inputDeviceName = {};
        setup.useDefaultInputChannels = false;
        setup.inputChannels.clear();
    }
    // Changing the setup stops the device on purpose; these calls around it keep checkDevice from
    // taking that for a lost device.
    player.expectStop(true);
    const auto error = devices.setAudioDeviceSetup(setup, true);
    player.expectStop(false);
    // On failure the player is not switched, so the song stays its source. Errors when switching
    // off do not hold it in live mode.
    if (on && (error.isNotEmpty() || setup.inputDeviceName.isEmpty()))
    {
        notice("Live input could not be opened" + (error.isNotEmpty() ? ": " + error : juce::String(": the device has no input")));
        return;
    }
    player.setLiveInput(on);
    notice(on ? "Live input: the device's input plays through the chain (use headphones: loudspeakers can feed back)"
              : "Live input off: the song plays again");
    changed();
}

void AppSession::reconnectAudioDevice()
{
    if (! deviceOpened)
        return;
    player.expectStop(true);
    devices.closeAudioDevice();
    devices.restartLastAudioDevice();
    // When the last device does not come back, the setup last written to the settings is tried,
    // with a default device as fallback. Inputs are asked for only in live mode.
    if (devices.getCurrentAudioDevice() == nullptr)
    {
        const auto saved = settings.getXmlValue("audioSetup");
        devices.initialise(isLiveInput() ? 2 : 0, 2, saved.get(), true);
    }
    player.expectStop(false);
    deviceLostShown = false;
    // Count and clock start afresh, so the silence before the reconnect is not taken for a new
    // stall.
    lastCallbacks = player.getCallbackCount();
    lastCallbackTime = juce::Time::getMillisecondCounter();
    if (devices.getCurrentAudioDevice() == nullptr)
        notice("No audio device could be opened: choose one in Audio > Audio settings");
    else
        notice("Audio device " + devices.getCurrentAudioDevice()->getName() + " is playing again");
    changed();
}

// Notices a loss in two ways: the device stopped unasked, or it claims to play but its callback
// count has stood still for over 1500 ms. The lost flag limits this to one notice per loss, and
// callbacks that resume clear it.
void AppSession::checkDevice()
{
    if (! deviceOpened)
        return;
    const auto now = juce::Time::getMillisecondCounter();
    const auto calls = player.getCallbackCount();
    if (calls != lastCallbacks)
    {
        lastCallbacks = calls;
        lastCallbackTime = now;
        if (deviceLostShown && player.isPrepared())
        {
            deviceLostShown = false;
            changed();
        }
    }
    auto* device = devices.getCurrentAudioDevice();
    const bool running = device != nullptr && device->isPlaying();
    // A stop after which the device is running again is not a loss.
    const bool stoppedOnItsOwn = player.takeUnexpectedStop() && ! running;
    const bool stalled = running && player.isPrepared() && now - lastCallbackTime > kStallMilliseconds;
    if ((stoppedOnItsOwn || stalled) && ! deviceLostShown)
    {
        deviceLostShown = true;
        // Read before pause, which would make it false.
        const bool wasPlaying = player.isPlaying();
        pause();
        notice("The audio device " + (device != nullptr ? device->getName() + " " : juce::String())
               + "stopped: unplugged, or its server went away. " + (wasPlaying ? "Playback is paused; nothing is lost. " : "Nothing is lost. ")
               + "Audio > Reconnect, or choose another in Audio settings.");
        changed();
    }
}

// ---------------------------------------------------------------------------
// Assistant and master

void AppSession::assistWholeSong()
{
    const auto* song = getCurrentSong();
    if (song == nullptr)
    {
        notice("Open a song first: the Assistant listens to its loudest 30 s");
        return;
    }
    // One run at a time; a second request is ignored, since the job writes to fields of the
    // session.
    if (assistJob != nullptr)
        return;
    if (song->analysis == nullptr)
    {
        // It listens as soon as the song has been read through.
        assistWaiting = true;
        changed();
        return;
    }
    startAssist();
}

// From here until the job is done, the track, outcome and failure fields belong to its thread.
// collectJobs reads them afterwards and applies the proposal.
void AppSession::startAssist()
{
    assistWaiting = false;
    const auto* song = getCurrentSong();
    if (song == nullptr || song->analysis == nullptr)
        return;
    const auto& heard = song->analysis->track;
    assistTrack = render::Track {};
    assistTrack.inFile = song->file;
    // The loudest stretch was found when the song was read through, so it is not searched for
    // again.
    assistTrack.stretchStart = heard.stretchStart;
    assistTrack.stretchLength = heard.stretchLength;
    assistTrack.oneChannel = heard.oneChannel;
    assistOutcome = {};
    assistFailure = {};
    const float target = render::realValue(processor, "targetLufs");
    assistJob = std::make_unique<Job>([this, target](Job&) {
        render::Failure failure;
        assistTrack.in = render::openInput(assistTrack.inFile, failure, false);
        if (failure.code != render::noFailure)
        {
            assistFailure = failure;
            return;
        }
        // The render layer's Assistant, as `kvmaster master --assist` runs it.
        assistFailure = render::assistOn(processor, assistTrack, target, {}, assistOutcome);
    });
    changed();
}

void AppSession::analyseMaster()
{
    auto* song = current >= 0 ? songs[static_cast<size_t>(current)].get() : nullptr;
    if (song == nullptr)
    {
        notice("Open a song first");
        return;
    }
    if (masterJob != nullptr)
        return;
    // The chain as it is now, in a processor of its own.
    masterChain = std::make_unique<MasterProcessor>();
    juce::MemoryBlock state;
    processor.getStateInformation(state);
    masterChain->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    masterSong = song;
    masterSourceText = "analysed";
    masterResult.reset();
    masterFailure = {};
    // From now on a set flag means the chain has moved away from the copy being rendered;
    // collectJobs looks at it when the result is in.
    chainChanged.store(false);
    const auto file = song->file;
    // -1 stands for a length not yet known; the thread then asks openInput with its flag set
    // instead of filling the length in itself.
    const int64_t knownLength = song->analysis != nullptr ? song->analysis->track.in.length : -1;
    // The thread uses this plain pointer, so masterChain may be let go only after masterJob.
    auto* chain = masterChain.get();
    masterJob = std::make_unique<Job>([this, file, knownLength, chain](Job& job) {
        render::Failure failure;
        auto in = render::openInput(file, failure, knownLength < 0);
        if (failure.code != render::noFailure)
        {
            masterFailure = failure;
            return;
        }
        if (knownLength > 0)
            in.length = knownLength;
        SketchSink sink(in.rate, in.length, in.channels);
        render::StreamMeasure after;
        const double total = static_cast<double>(in.length) / in.rate;
        double doneSeconds = 0.0;
        masterFailure = render::renderPlain(*chain, in, &sink, nullptr, after,
                                            [&](double s) {
                                                // Each call brings the seconds rendered since the
                                                // last one, so they are summed: 60 s done of a 240 s
                                                // song is 0.25.
                                                doneSeconds += s;
                                                job.progress.store(static_cast<float>(doneSeconds / total));
                                            },
                                            in.channels == 1, job.cancelled());
        if (masterFailure.code == render::noFailure)
        {
            // The sketch is finished after the render because the true peak, like the loudness and
            // range below, is known only once all of it has been measured.
            auto sketch = sink.builder.finish(after.truePeakDb());
            sketch.integrated = after.integrated();
            sketch.range = after.range();
            masterResult = std::make_shared<const SongSketch>(std::move(sketch));
        }
    });
    changed();
}

// -1 means that no master is being measured.
float AppSession::masterProgress() const noexcept
{
    return masterJob != nullptr ? masterJob->progress.load() : -1.0f;
}

// Measures a finished file instead of rendering one. It does nothing while another measurement
// runs, so a caller that wants to replace that one resets masterJob first.
void AppSession::sketchMaster(const juce::File& file, const juce::String& source)
{
    auto* song = current >= 0 ? songs[static_cast<size_t>(current)].get() : nullptr;
    if (song == nullptr || masterJob != nullptr)
        return;
    masterSong = song;
    masterSourceText = source;
    masterResult.reset();
    masterFailure = {};
    chainChanged.store(false);
    masterChain.reset();
    masterJob = std::make_unique<Job>([this, file](Job& job) {
        masterFailure = sketchFile(file, masterResult, &job.progress, job.cancelled());
    });
    changed();
}

// ---------------------------------------------------------------------------
// Export

ExportJob* AppSession::startExport(const ExportRequest& request)
{
    // Null tells the caller that an export is still running. Otherwise the session owns the
    // returned job, and the pointer is good until the job is finished with or replaced.
    if (exportJob != nullptr && ! exportJob->isDone())
        return nullptr;
    storeCurrentChain();
    exportJob = std::make_unique<ExportJob>(request, processor);
    exportCollected = false;
    exportJob->start();
    return exportJob.get();
}

void AppSession::finishExport()
{
    if (exportJob == nullptr)
        return;
    if (exportJob->isDone())
        exportJob.reset();
    else
        exportJob->cancel(); // the timer lets it go once its thread has ended
}

bool AppSession::saveUserPreset(const juce::String& name)
{
    return processor.saveUserPreset(name);
}

// Keeps the chain twice: under the current song, and as the one to start with next time even if no
// song is opened.
void AppSession::saveState()
{
    storeCurrentChain();
    juce::MemoryBlock state;
    processor.getStateInformation(state);
    settings.setValue("lastChain", state.toBase64Encoding());
    if (deviceOpened)
        if (const auto xml = devices.createStateXml())
            settings.setValue("audioSetup", xml.get());
    settings.setValue("recentSongs", recent.toString());
    // Writes the settings now rather than after their saving delay, as the app may be about to
    // end.
    settings.saveIfNeeded();
}

void AppSession::audioProcessorParameterChanged(juce::AudioProcessor*, int, float)
{
    // Only sets an atomic flag, because parameter changes can arrive on threads other than the
    // message thread; timerCallback does the rest.
    chainChanged.store(true);
}

// ---------------------------------------------------------------------------
// The timer: jobs, transport and device

void AppSession::collectJobs()
{
    // Playback readers for the current song.
    for (auto it = openers.begin(); it != openers.end();)
    {
        if (! it->job->isDone())
        {
            ++it;
            continue;
        }
        auto* song = it->song;
        auto& opened = *it->opened;
        if (opened.reader != nullptr)
        {
            // Opening a reader is quicker than reading the song through, so this gives seeking and
            // the loop a rate and length early. The analysis replaces the info later.
            if (song->info.sampleRate <= 0.0)
                song->info = opened.reader->info();
            if (song == getCurrentSong())
                stream.setSource(std::move(opened.reader), toFrames(std::max(0.0, pendingPosition)));
            changed();
        }
        it = openers.erase(it);
    }

    // Songs read through, or found bad.
    std::vector<Reading> finished;
    for (auto it = readings.begin(); it != readings.end();)
        if (it->job != nullptr && it->job->isDone())
        {
            finished.push_back(std::move(*it));
            it = readings.erase(it);
        }
        else
            ++it;
    for (auto& r : finished)
    {
        auto* song = r.song;
        // An earlier result in this loop may have led to calls that removed songs, so the pointer
        // is looked up before it is used.
        const auto found = std::find_if(songs.begin(), songs.end(), [song](const auto& s) { return s.get() == song; });
        if (found == songs.end())
            continue;
        if (r.failure->code != render::noFailure)
        {
            notice("Cannot use " + song->file.getFileName() + ": " + juce::String(r.failure->message)
                   + (getSongCount() > 1 ? ". The other songs are as they were." : ". Nothing else has changed."));
            removeSong(static_cast<int>(found - songs.begin()), true);
            continue;
        }
        song->analysis = r.result;
        song->info = r.result->info;
        if (assistWaiting && song == getCurrentSong())
            startAssist();
        changed();
    }

    // Gives the places of finished readings to waiting songs.
    startWaitingReadings();

    // Playback found a damaged stream.
    if (const int failures = stream.failureCount(); failures != lastStreamFailures)
    {
        lastStreamFailures = failures;
        pause();
        notice("Playback stopped: " + juce::String(stream.lastFailure()));
    }

    if (assistJob != nullptr && assistJob->isDone())
    {
        // Joins the thread before its results are read.
        assistJob.reset();
        if (assistFailure.code != render::noFailure)
            notice("Assistant: " + juce::String(assistFailure.message).replace("Master Assistant: ", "")
                   + " - the song needs at least 2 s of music above -60 LUFS");
        else
        {
            render::applyProposal(processor, assistOutcome.result, {});
            // The fallback only avoids a division by zero. At 44100 Hz a stretch from frame
            // 3969000 and 1323000 frames long reads as 30 s (1:30-2:00).
            const double rate = assistTrack.in.rate > 0.0 ? assistTrack.in.rate : 1.0;
            const double from = static_cast<double>(assistTrack.stretchStart) / rate;
            const double to = from + static_cast<double>(assistTrack.stretchLength) / rate;
            notice("Assistant, on the loudest " + juce::String(static_cast<int>(std::lround(to - from))) + " s (" + minutes(from)
                   + "-" + minutes(to) + "): " + juce::String(assistOutcome.result.text));
            if (onAssistant)
                onAssistant("Assistant: " + juce::String(assistOutcome.result.text));
            // Comes after the proposal has been applied, so the measured copy of the chain
            // includes it.
            analyseMaster();
        }
        changed();
    }

    if (masterJob != nullptr && masterJob->isDone())
    {
        // The job goes before the chain, which its thread renders through.
        masterJob.reset();
        masterChain.reset();
        const bool stillThere = std::any_of(songs.begin(), songs.end(), [this](const auto& s) { return s.get() == masterSong; });
        // A cancelled measurement ends without a notice.
        if (masterFailure.code == render::cancelled)
        {
        }
        else if (masterFailure.code != render::noFailure)
            notice("The master could not be measured: " + juce::String(masterFailure.message));
        else if (stillThere && masterResult != nullptr)
        {
            masterSong->master = masterResult;
            masterSong->masterSource = masterSourceText;
            // A chain changed during the analysis makes the new result stale at once. The exchange
            // clears the flag whichever source the master has.
            masterSong->masterStale = chainChanged.exchange(false) && masterSourceText == "analysed";
        }
        masterSong = nullptr;
        changed();
    }

    // The finished job stays available to whoever started it, so this flag keeps its files from
    // being collected on every tick.
    if (exportJob != nullptr && exportJob->isDone() && ! exportCollected)
    {
        exportCollected = true;
        const auto written = exportJob->writtenFiles();
        const auto* song = getCurrentSong();
        // The current song's master, as written, for the overview.
        const auto& r = exportJob->getRequest();
        // In an album the written file is found by its name without extension, so a.flac belongs
        // to a.wav. Outside an album the first file written is taken.
        for (size_t k = 0; k < r.songs.size() && song != nullptr; ++k)
            if (r.songs[k] == song->file)
                for (const auto& file : written)
                    if (file.getFileNameWithoutExtension() == song->file.getFileNameWithoutExtension() || ! r.album)
                    {
                        // sketchMaster does nothing while a job exists, so one still measuring is
                        // cancelled and waited for; the written file takes its place.
                        masterJob.reset();
                        sketchMaster(file, "exported to " + file.getFileName());
                        break;
                    }
        changed();
    }
}

void AppSession::timerCallback()
{
    if (onNotice && ! pendingNotices.isEmpty())
    {
        // The list is copied and emptied before the calls, so a callback that leads to more
        // notices cannot disturb the loop.
        const auto waiting = pendingNotices;
        pendingNotices.clear();
        for (const auto& text : waiting)
            onNotice(text);
    }
    collectJobs();
    checkDevice();

    if (player.takeEnded())
    {
        // At the end the song goes back to its start, ready to play again.
        pendingPosition = 0.0;
        stream.seek(0);
        changed();
    }
    // A seek has been heard once playback runs from its place.
    if (pendingPosition >= 0.0 && player.isPlaying())
    {
        const auto* song = getCurrentSong();
        const double played = song != nullptr && song->info.sampleRate > 0.0 ? player.getPosition() / song->info.sampleRate : 0.0;
        // After a seek to 60 s the pending position is dropped once the player reports between
        // 59.99 and 61 s. An old position of 10 s is still outside and keeps it pending.
        if (played >= pendingPosition - 0.01 && played < pendingPosition + 1.0)
            pendingPosition = -1.0;
    }
    // While a measurement runs the flag is left alone, since collectJobs needs it to judge the new
    // result.
    if (chainChanged.load() && masterJob == nullptr)
        if (current >= 0)
        {
            auto& song = *songs[static_cast<size_t>(current)];
            if (song.master != nullptr && ! song.masterStale)
            {
                song.masterStale = true;
                changed();
            }
        }
}

} // namespace kvm::app
