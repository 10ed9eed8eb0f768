#pragma once

// The app's window: its menu, the song bar and, below it, the plug-in's own
// editor exactly as a DAW shows it (its canvas and every rectangle
// unchanged). Songs open from the menu, by a drop on the window and from the
// command line; the keys are the window's.
#include "app/AppSession.h"
#include "app/ExportDialog.h"
#include "app/SongBar.h"

#include "ui/MasterEditor.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace kvm::app
{

enum CommandIds
{
    openSongs = 0x2001,
    exportMaster,
    playPause,
    goToStart,
    toggleLoop,
    stopPlayback,
    assistSong,
    analyseMaster,
    savePreset,
    closeSong,
    audioSettings,
    liveInput,
    reconnectDevice,
    quitApp
};

// Everything inside the window, laid out from the editor's size.
class AppContent : public juce::Component,
                   public juce::ApplicationCommandTarget,
                   public juce::MenuBarModel,
                   public juce::FileDragAndDropTarget
{
public:
    AppContent(AppSession& session, juce::PropertiesFile& settings, juce::ApplicationCommandManager& commands);
    ~AppContent() override;

    SongBar& getBar() noexcept { return bar; }
    MasterEditor& getEditor() noexcept { return *editor; }

    void openWithChooser();
    void openExportDialog();
    void showAudioSettings();
    void saveAsPreset();

    // Component
    void resized() override;
    void childBoundsChanged(juce::Component* child) override;
    void paint(juce::Graphics&) override;

    // Commands and keys
    juce::ApplicationCommandTarget* getNextCommandTarget() override { return nullptr; }
    void getAllCommands(juce::Array<juce::CommandID>& commands) override;
    void getCommandInfo(juce::CommandID id, juce::ApplicationCommandInfo& info) override;
    bool perform(const InvocationInfo& info) override;

    // Menu
    juce::StringArray getMenuBarNames() override;
    juce::PopupMenu getMenuForIndex(int index, const juce::String& name) override;
    void menuItemSelected(int itemId, int topLevelMenuIndex) override;

    // Drops
    bool isInterestedInFileDrag(const juce::StringArray& files) override;
    void filesDropped(const juce::StringArray& files, int x, int y) override;

    // The scale of bar and editor: editor width / 1440.
    float getScale() const noexcept;

private:
    void layoutFromEditor();

    AppSession& session;
    juce::PropertiesFile& settings;
    juce::ApplicationCommandManager& commands;
    juce::MenuBarComponent menuBar;
    SongBar bar;
    std::unique_ptr<MasterEditor> editor;
    std::unique_ptr<juce::FileChooser> chooser;
    juce::Component::SafePointer<juce::DialogWindow> exportWindow;
    bool laying = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AppContent)
};

class AppWindow : public juce::DocumentWindow
{
public:
    AppWindow(AppSession& session, juce::PropertiesFile& settings, juce::ApplicationCommandManager& commands);
    ~AppWindow() override;

    AppContent& getContent() noexcept { return *content; }
    // The title names the song: "KV-Master - song.flac".
    void updateTitle();
    void closeButtonPressed() override;

private:
    AppSession& session;
    std::unique_ptr<AppContent> content;
};

} // namespace kvm::app
