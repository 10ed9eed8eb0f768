// The Standalone app's entry: KV-Master as a program of its own, which opens
// the songs named on its command line (`KV-Master SONG...`).
#include "app/AppSession.h"
#include "app/AppWindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <csignal>
#include <cstdio>
#include <dlfcn.h>

namespace kvm::app
{

namespace
{

// The JACK library (which the framework loads when it looks for devices)
// prints to the terminal whenever no JACK server runs; the app tells the
// user about its device itself.
void quietenJack()
{
    void* jack = dlopen("libjack.so.0", RTLD_LAZY);
    if (jack == nullptr)
        return;
    using SetFunction = void (*)(void (*)(const char*));
    for (const char* name : { "jack_set_error_function", "jack_set_info_function" })
        if (auto set = reinterpret_cast<SetFunction>(dlsym(jack, name)))
            set([](const char*) {});
}

} // namespace

class KvMasterApp : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "KV-Master"; }
    const juce::String getApplicationVersion() override { return JucePlugin_VersionString; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise(const juce::String&) override
    {
        juce::StringArray songs;
        for (const auto& argument : getCommandLineParameterArray())
        {
            if (argument == "--help" || argument == "-h")
            {
                std::printf("Usage: KV-Master [SONG...]\nOpens the songs (audio files) for mastering: play them through the "
                            "chain, compare, assist and export.\n");
                quit();
                return;
            }
            if (argument == "--version")
            {
                std::printf("KV-Master %s\n", JucePlugin_VersionString);
                quit();
                return;
            }
            if (! argument.startsWith("-"))
                songs.add(juce::File::getCurrentWorkingDirectory().getChildFile(argument).getFullPathName());
        }

        // An audio device behind a pipe (a sound server, ALSA's file plug-in)
        // that closes must end playback, not the app.
        std::signal(SIGPIPE, SIG_IGN);
        quietenJack();

        juce::PropertiesFile::Options options;
        options.applicationName = "KV-Master";
        options.filenameSuffix = ".settings";
        options.folderName = "~/.config";
        options.millisecondsBeforeSaving = 2000;
        settings = std::make_unique<juce::PropertiesFile>(options);
        const auto chainFolder = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
                                     .getChildFile("KV Audio").getChildFile("KV-Master").getChildFile("Songs");
        session = std::make_unique<AppSession>(*settings, chainFolder);
        window = std::make_unique<AppWindow>(*session, *settings, commands);
        window->setVisible(true);

        juce::Array<juce::File> files;
        for (const auto& path : songs)
            files.add(juce::File(path));
        if (! files.isEmpty())
            session->openSongs(files);
    }

    void shutdown() override
    {
        if (session != nullptr)
            session->saveState();
        window.reset();
        session.reset();
        settings.reset();
    }

    void systemRequestedQuit() override
    {
        // Open dialogs go first; then the app quits.
        if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents())
            juce::Timer::callAfterDelay(100, [] {
                if (auto* app = juce::JUCEApplicationBase::getInstance())
                    app->systemRequestedQuit();
            });
        else
            quit();
    }

    void anotherInstanceStarted(const juce::String&) override {}

private:
    std::unique_ptr<juce::PropertiesFile> settings;
    std::unique_ptr<AppSession> session;
    juce::ApplicationCommandManager commands;
    std::unique_ptr<AppWindow> window;
};

} // namespace kvm::app

juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new kvm::app::KvMasterApp();
}
