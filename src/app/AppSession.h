#pragma once

// src/app: the Standalone app, a file-mastering window around the unchanged
// MasterEditor (songs, transport, overview, whole-file Assist, export). It
// uses src/core, src/ui, src/io and src/render; nothing outside src/app
// includes anything from here.
//
// AppSession is the app without its window: the one MasterProcessor, the
// audio device and the player, the list of songs and what is known of each,
// the jobs that run beside the message thread (reading songs through, the
// Assistant, the master's analysis, exports) and the app's stored state.
// Everything here runs on the message thread unless it says otherwise.
#include "app/ExportJob.h"
#include "app/SongAnalysis.h"
#include "app/SongChains.h"
#include "app/SongPlayer.h"
#include "app/SongStream.h"

#include "core/MasterProcessor.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace kvm::app
{

// A worker thread with a result, polled by the message thread.
class Job
{
public:
    explicit Job(std::function<void(Job&)> work);
    ~Job(); // cancels and joins

    bool isDone() const noexcept { return done.load(); }
    void cancel() noexcept { cancelFlag.store(true); }
    const std::atomic<bool>* cancelled() const noexcept { return &cancelFlag; }
    std::atomic<float> progress { 0.0f };

private:
    std::atomic<bool> cancelFlag { false };
    std::atomic<bool> done { false };
    std::thread thread;
};

class AppSession : private juce::Timer, private juce::AudioProcessorListener
{
public:
    struct Song
    {
        juce::File file;
        io::AudioInfo info;                             // from opening it
        std::shared_ptr<const SongAnalysis> analysis;   // once read through
        std::shared_ptr<const SongSketch> master;       // the master's sketch, after an export or an analysis
        juce::String masterSource;                      // where it came from: "analysed", "exported to ..."
        bool masterStale = false;                       // the chain has changed since
    };

    // `settings`: the app's properties (device, recent songs, last chain);
    // `chainFolder`: where each song's chain is kept. `openDevice` false
    // leaves the audio device closed (tests).
    AppSession(juce::PropertiesFile& settings, const juce::File& chainFolder, bool openDevice = true);
    ~AppSession() override;

    MasterProcessor& getProcessor() noexcept { return processor; }
    juce::AudioDeviceManager& getDevices() noexcept { return devices; }
    SongPlayer& getPlayer() noexcept { return player; }
    SongStream& getStream() noexcept { return stream; }
    juce::RecentlyOpenedFilesList& getRecentSongs() noexcept { return recent; }

    // Songs. Each file is opened and checked; the good ones join the list and
    // the first becomes the current song; a bad one gets a notice and changes
    // nothing. False when none could be opened.
    bool openSongs(const juce::Array<juce::File>& files);
    void selectSong(int index);
    // `unusable`: the song turned out not to be one (damaged, not audio): no
    // chain is kept for it and it leaves the recent files.
    void removeSong(int index, bool unusable = false);
    int getSongCount() const noexcept { return static_cast<int>(songs.size()); }
    int getCurrentIndex() const noexcept { return current; }
    const Song* getCurrentSong() const noexcept;
    const Song& getSong(int index) const { return *songs[static_cast<size_t>(index)]; }
    // The current song is being read through (0..1), or -1.
    float readingProgress() const noexcept;

    // Transport.
    void togglePlay();
    void play();
    void pause();
    void stop(); // pauses and goes back to the start
    void goToStart();
    void seekSeconds(double seconds);
    double getPositionSeconds() const noexcept;
    bool isPlaying() const noexcept { return player.isPlaying(); }
    void setLoopSeconds(double start, double end); // also switches the loop on
    void setLoopOn(bool on);
    void toggleLoop() { setLoopOn(! loopOn); }
    bool isLoopOn() const noexcept { return loopOn; }
    double getLoopStartSeconds() const noexcept { return loopStart; }
    double getLoopEndSeconds() const noexcept { return loopEnd; }
    bool hasLoop() const noexcept { return loopEnd > loopStart; }

    // The device's input through the chain instead of the song.
    void setLiveInput(bool on);
    bool isLiveInput() const noexcept { return player.isLiveInput(); }
    bool hasAudioDevice() const;
    // Opens the last device again (after it was lost).
    void reconnectAudioDevice();

    // The Assistant on the whole song: the loudest 30 s of the current song,
    // as `kvmaster master --assist` picks them; the proposal is applied.
    void assistWholeSong();
    bool isAssisting() const noexcept { return assistJob != nullptr || assistWaiting; }
    // The master of the current song measured: the chain over the whole song,
    // without a file, for the overview.
    void analyseMaster();
    bool isAnalysingMaster() const noexcept { return masterJob != nullptr; }
    float masterProgress() const noexcept;

    // Exports run one at a time; the session keeps the job until it ends.
    ExportJob* startExport(const ExportRequest& request);
    ExportJob* getExport() noexcept { return exportJob.get(); }
    // Forgets a finished export (the dialog closed).
    void finishExport();

    // Saves the current chain as a user preset (the editor's SAVE does the same).
    bool saveUserPreset(const juce::String& name);

    // Keeps the state: the current song's chain, the last chain, the device
    // setup and the recent songs. Called on quit and as songs change.
    void saveState();

    // Where the window hears of things.
    std::function<void(const juce::String&)> onNotice;  // a line for the user
    std::function<void(const juce::String&)> onAssistant; // the Assistant's summary, for the editor's header
    std::function<void()> onChange;                      // songs, analysis or transport changed

private:
    void timerCallback() override;
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override;
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}

    void notice(const juce::String& text);
    void changed();
    void makeCurrent(int index);
    void storeCurrentChain();
    void startReading(Song& song);
    void startWaitingReadings();
    void applyLoop();
    void checkDevice();
    void collectJobs();
    void startAssist();
    void sketchMaster(const juce::File& file, const juce::String& source);
    int64_t toFrames(double seconds) const noexcept;

    juce::PropertiesFile& settings;
    SongChains chains;
    juce::RecentlyOpenedFilesList recent;

    MasterProcessor processor;
    SongStream stream;
    SongPlayer player { processor, stream };
    juce::AudioDeviceManager devices;
    bool deviceOpened = false;

    std::vector<std::unique_ptr<Song>> songs;
    int current = -1;
    double pendingPosition = -1.0;  // seconds: a seek the audio thread has not reached yet
    double loopStart = 0.0, loopEnd = 0.0;
    bool loopOn = false;

    // Jobs and what they fill in.
    struct Reading
    {
        Song* song = nullptr;
        std::shared_ptr<SongAnalysis> result; // filled by the job
        std::shared_ptr<render::Failure> failure;
        std::unique_ptr<Job> job;
    };
    std::vector<Reading> readings;
    // A playback reader being opened for a song.
    struct Opened
    {
        std::unique_ptr<io::AudioFileReader> reader;
        io::ReadError error;
    };
    struct Opener
    {
        Song* song = nullptr;
        std::shared_ptr<Opened> opened;
        std::unique_ptr<Job> job;
    };
    std::vector<Opener> openers;
    juce::StringArray pendingNotices; // before the window listens
    std::unique_ptr<Job> assistJob;
    bool assistWaiting = false;     // pressed before the song was read through
    render::AssistantOutcome assistOutcome;
    render::Failure assistFailure;
    render::Track assistTrack;
    std::unique_ptr<Job> masterJob;
    std::unique_ptr<MasterProcessor> masterChain; // the chain copied for the master's analysis
    render::Failure masterFailure;
    std::shared_ptr<const SongSketch> masterResult;
    Song* masterSong = nullptr;
    juce::String masterSourceText;
    std::unique_ptr<ExportJob> exportJob;
    bool exportCollected = false;

    // Watching the device.
    uint64_t lastCallbacks = 0;
    juce::uint32 lastCallbackTime = 0;
    bool deviceLostShown = false;
    int lastStreamFailures = 0;
    std::atomic<bool> chainChanged { false };
};

} // namespace kvm::app
