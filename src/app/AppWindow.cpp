/*
 * Puts the session on screen and turns menu picks, shortcuts and dropped files into calls on it.
 * What those calls change comes back through the session's callbacks, which AppContent sets when
 * built and clears when destroyed; the session must therefore outlive the window. Size starts at
 * the editor: its width gives the scale, and the bar, the content and the window follow. Paths
 * from the chooser and from drops pass through songFiles() before the session opens them.
 */
#include "app/AppWindow.h"

#include "app/AppLayout.h"

#include "ui/Style.h"

#include <cmath>

namespace kvm::app
{

namespace
{

// Menu ids of the recent files start here at 1000 and those of the open songs 100 higher, at 1100,
// so the recent list must stay within 100 entries or the two ranges would overlap.
constexpr int kRecentBase = 1000;

juce::StringArray readablePatterns()
{
    juce::StringArray patterns;
    for (auto* const* e = io::readableExtensions(); *e != nullptr; ++e)
        patterns.add(juce::String("*") + *e);
    return patterns;
}

// Goes by the name alone, ignoring case, to pick songs out of a folder; whether the file really
// holds audio is settled when the session opens it.
bool isReadableName(const juce::File& file)
{
    for (auto* const* e = io::readableExtensions(); *e != nullptr; ++e)
        if (file.hasFileExtension(*e))
            return true;
    return false;
}

// Files as dropped or chosen: a folder stands for the songs in it.
juce::Array<juce::File> songFiles(const juce::StringArray& paths)
{
    juce::Array<juce::File> files;
    for (const auto& path : paths)
    {
        const juce::File file(path);
        if (file.isDirectory())
        {
            // The false keeps the search to the folder itself, without its subfolders. The search
            // promises no order, so the sort makes the songs join the list by name.
            auto inside = file.findChildFiles(juce::File::findFiles, false);
            inside.sort();
            for (const auto& f : inside)
                if (isReadableName(f))
                    files.add(f);
        }
        else
            files.add(file);
    }
    return files;
}

// The export dialog's window: its close button cancels a running export first.
class ExportWindow : public juce::DialogWindow
{
public:
    ExportWindow(AppSession& session, juce::PropertiesFile& settings)
        : juce::DialogWindow("Export", Palette::panel, true, true)
    {
        auto* dialog = new ExportDialog(session, settings);
        // Ends the modal state the window was shown in. As that state was entered with
        // delete-when-dismissed, the window and the dialog it owns are then deleted.
        dialog->onClose = [this] { exitModalState(0); };
        setContentOwned(dialog, true);
        setUsingNativeTitleBar(true);
        setResizable(false, false);
    }
    void closeButtonPressed() override
    {
        // While an export runs this just cancels it and the window stays, so the report can say
        // so; once nothing runs, the same call closes the dialog through onClose.
        if (auto* dialog = dynamic_cast<ExportDialog*>(getContentComponent()))
            dialog->cancelOrClose();
    }
    // The base class hides the window on Escape, which would bypass the cancel, so the key takes
    // the close button's path instead. True marks it as used.
    bool escapeKeyPressed() override
    {
        closeButtonPressed();
        return true;
    }
};

} // namespace

// Order matters here: the editor must exist before the session's callbacks, which reach into it,
// and before the closing layout, which takes its size from it.
AppContent::AppContent(AppSession& s, juce::PropertiesFile& p, juce::ApplicationCommandManager& c)
    : session(s), settings(p), commands(c), menuBar(this), bar(s)
{
    setOpaque(true);
    addAndMakeVisible(menuBar);
    addAndMakeVisible(bar);
    bar.onOpen = [this] { openWithChooser(); };
    bar.onExport = [this] { openExportDialog(); };

    // The plug-in's editor, as a host creates it.
    editor.reset(dynamic_cast<MasterEditor*>(session.getProcessor().createEditorIfNeeded()));
    jassert(editor != nullptr);
    addAndMakeVisible(*editor);

    session.onNotice = [this](const juce::String& text) { bar.showNotice(text); };
    session.onAssistant = [this](const juce::String& text) { editor->getPanel().showNotice(text); };
    // The window is looked up afresh because the content has no parent until the window's
    // constructor adds it; before that the title is simply left alone.
    session.onChange = [this] {
        bar.refresh();
        menuItemsChanged();
        if (auto* window = findParentComponentOfClass<AppWindow>())
            window->updateTitle();
    };
    layoutFromEditor();
}

AppContent::~AppContent()
{
    // These lambdas hold this object's address and the session lives on, so they go first: a later
    // notice would otherwise call into a deleted object.
    session.onNotice = nullptr;
    session.onAssistant = nullptr;
    session.onChange = nullptr;
    // The export window is a desktop window of its own, not a child, so it has to be deleted here.
    // The safe pointer is null if it has already closed itself.
    if (exportWindow != nullptr)
        delete exportWindow.getComponent();
    // The processor remembers its active editor and has to forget it before the editor is deleted,
    // or it would keep a dangling pointer.
    session.getProcessor().editorBeingDeleted(editor.get());
    editor.reset();
}

float AppContent::getScale() const noexcept
{
    return static_cast<float>(editor->getWidth()) / static_cast<float>(layout::canvasWidth);
}

void AppContent::layoutFromEditor()
{
    // setSize() leads to resized(), which moves the editor, which reports back through
    // childBoundsChanged() to here. The flag stops that circle, and the scoped setter puts it back
    // on leaving.
    if (laying)
        return;
    const juce::ScopedValueSetter<bool> guard(laying, true);
    const float scale = getScale();
    const int barPixels = juce::roundToInt(static_cast<float>(layout::barHeight) * scale);
    setSize(editor->getWidth(), layout::menuBarHeight + barPixels + editor->getHeight());
    // setSize() skips resized() when the size has not changed, so it is called outright to place
    // the bar and the editor in that case too.
    resized();
}

void AppContent::resized()
{
    const float scale = getScale();
    menuBar.setBounds(0, 0, getWidth(), layout::menuBarHeight);
    // The bar keeps its canvas-sized bounds and is scaled by the transform alone. The shift comes
    // after the scale, so the menu's height stays in unscaled pixels.
    bar.setTransform(juce::AffineTransform::scale(scale).translated(0.0f, static_cast<float>(layout::menuBarHeight)));
    bar.setBounds(0, 0, layout::canvasWidth, layout::barHeight);
    // Rounded just as in layoutFromEditor(); a different rounding would leave a gap below the bar
    // or push the editor past the bottom edge.
    const int barPixels = juce::roundToInt(static_cast<float>(layout::barHeight) * scale);
    editor->setTopLeftPosition(0, layout::menuBarHeight + barPixels);
}

void AppContent::childBoundsChanged(juce::Component* child)
{
    // The editor's own corner resizes it; the bar and the window follow.
    if (child == editor.get())
        layoutFromEditor();
}

void AppContent::paint(juce::Graphics& g)
{
    g.fillAll(Palette::background);
}

// ---------------------------------------------------------------------------
// Opening, exporting, presets, devices

void AppContent::openWithChooser()
{
    juce::File start(settings.getValue("lastSongFolder"));
    if (! start.isDirectory())
        start = juce::File::getSpecialLocation(juce::File::userMusicDirectory);
    // A folder that is not there would open its parent with its name typed in
    // as the file's.
    if (! start.isDirectory())
        start = juce::File::getSpecialLocation(juce::File::userHomeDirectory);
    // A member, since the launch below returns at once and the chooser must live until the user
    // answers.
    chooser = std::make_unique<juce::FileChooser>("Open songs", start, readablePatterns().joinIntoString(";"));
    juce::Component::SafePointer<AppContent> self(this);
    chooser->launchAsync(juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles
                             | juce::FileBrowserComponent::canSelectMultipleItems,
                         [self](const juce::FileChooser& c) {
                             if (self == nullptr || c.getResults().isEmpty())
                                 return;
                             self->settings.setValue("lastSongFolder", c.getResult().getParentDirectory().getFullPathName());
                             juce::StringArray paths;
                             for (const auto& f : c.getResults())
                                 paths.add(f.getFullPathName());
                             self->session.openSongs(songFiles(paths));
                         });
}

void AppContent::openExportDialog()
{
    if (session.getCurrentSong() == nullptr)
    {
        bar.showNotice("Open a song first: the export writes its master");
        return;
    }
    // One dialog at a time: a second request brings the open one forward. The pointer turns null
    // when the window deletes itself, which lets a new one open.
    if (exportWindow != nullptr)
    {
        exportWindow->toFront(true);
        return;
    }
    auto* window = new ExportWindow(session, settings);
    exportWindow = window;
    window->centreAroundComponent(this, window->getWidth(), window->getHeight());
    window->setVisible(true);
    window->enterModalState(true, nullptr, true);
}

void AppContent::showAudioSettings()
{
    auto selector = std::make_unique<juce::AudioDeviceSelectorComponent>(session.getDevices(), 0, 2, 1, 2, false, false, true, false);
    selector->setSize(500, 400);
    juce::DialogWindow::LaunchOptions o;
    o.content.setOwned(selector.release());
    o.dialogTitle = "Audio settings";
    o.dialogBackgroundColour = Palette::panel;
    o.escapeKeyTriggersCloseButton = true;
    o.useNativeTitleBar = true;
    o.resizable = false;
    o.launchAsync();
}

void AppContent::saveAsPreset()
{
    const auto* song = session.getCurrentSong();
    auto* window = new juce::AlertWindow("Save as user preset", "The chain as it is now, as a user preset of the plug-in:",
                                         juce::MessageBoxIconType::NoIcon, this);
    window->addTextEditor("name", song != nullptr ? song->file.getFileNameWithoutExtension() : juce::String("My master"), "Name");
    window->addButton("Save", 1, juce::KeyPress(juce::KeyPress::returnKey));
    window->addButton("Cancel", 0, juce::KeyPress(juce::KeyPress::escapeKey));
    juce::Component::SafePointer<AppContent> self(this);
    // The raw window pointer is good inside the callback: the modal manager runs it first and
    // deletes the window afterwards. The safe pointer guards the content, which may have gone by
    // then. Result 1 is the Save button.
    window->enterModalState(true, juce::ModalCallbackFunction::create([self, window](int result) {
                                if (self == nullptr || result != 1)
                                    return;
                                const auto name = window->getTextEditorContents("name").trim();
                                if (name.isEmpty())
                                    self->bar.showNotice("A preset needs a name");
                                else if (self->session.saveUserPreset(name))
                                    self->bar.showNotice("Saved the chain as the user preset \"" + name + "\"");
                                else
                                    self->bar.showNotice("Could not save the preset \"" + name + "\"");
                            }),
                            true);
}

// ---------------------------------------------------------------------------
// Commands

void AppContent::getAllCommands(juce::Array<juce::CommandID>& ids)
{
    ids.addArray({ openSongs, exportMaster, playPause, goToStart, toggleLoop, stopPlayback, assistSong, analyseMaster,
                   savePreset, closeSong, audioSettings, liveInput, reconnectDevice, quitApp });
}

void AppContent::getCommandInfo(juce::CommandID id, juce::ApplicationCommandInfo& info)
{
    // Asked again when a menu is built or a command is invoked, not just at registration, so
    // names, ticks and active flags follow the session. An inactive command is greyed and its key
    // does nothing.
    const bool song = session.getCurrentSong() != nullptr;
    const auto cmd = juce::ModifierKeys::commandModifier;
    switch (id)
    {
        case openSongs:
            info.setInfo("Open...", "Open songs", "File", 0);
            info.addDefaultKeypress('o', cmd);
            break;
        case exportMaster:
            info.setInfo("Export...", "Write the master", "File", 0);
            info.addDefaultKeypress('e', cmd);
            info.setActive(song);
            break;
        case savePreset:
            info.setInfo("Save chain as user preset...", "Save the chain as a user preset", "File", 0);
            info.addDefaultKeypress('s', cmd);
            break;
        case closeSong:
            info.setInfo("Close song", "Take the song out of the list (its chain is kept)", "File", 0);
            info.addDefaultKeypress('w', cmd);
            info.setActive(song);
            break;
        case quitApp:
            info.setInfo("Quit", "Quit KV-Master", "File", 0);
            info.addDefaultKeypress('q', cmd);
            break;
        case playPause:
            info.setInfo(session.isPlaying() ? "Pause" : "Play", "Play or pause", "Play", 0);
            info.addDefaultKeypress(juce::KeyPress::spaceKey, 0);
            info.setActive(song);
            break;
        case goToStart:
            info.setInfo("Go to start", "Back to the start", "Play", 0);
            info.addDefaultKeypress(juce::KeyPress::homeKey, 0);
            info.setActive(song);
            break;
        case stopPlayback:
            info.setInfo("Stop", "Stop and go back to the start", "Play", 0);
            info.setActive(song);
            break;
        case toggleLoop:
            info.setInfo("Loop", "Play the chosen region over and over", "Play", 0);
            info.addDefaultKeypress('l', 0);
            info.setTicked(session.isLoopOn());
            info.setActive(song);
            break;
        case assistSong:
            info.setInfo("Assist the whole song", "The Master Assistant on the song's loudest 30 s", "Play", 0);
            info.setActive(song && ! session.isAssisting());
            break;
        case analyseMaster:
            info.setInfo("Analyse the master", "The whole song through the chain, drawn in the overview", "Play", 0);
            info.setActive(song && ! session.isAnalysingMaster());
            break;
        case audioSettings:
            info.setInfo("Audio settings...", "Choose the audio device", "Audio", 0);
            break;
        case liveInput:
            info.setInfo("Live input", "The device's input through the chain instead of the song", "Audio", 0);
            info.setTicked(session.isLiveInput());
            break;
        case reconnectDevice:
            info.setInfo("Reconnect audio device", "Open the audio device again", "Audio", 0);
            break;
        default:
            break;
    }
}

bool AppContent::perform(const InvocationInfo& info)
{
    switch (info.commandID)
    {
        case openSongs: openWithChooser(); return true;
        case exportMaster: openExportDialog(); return true;
        case savePreset: saveAsPreset(); return true;
        // getCommandInfo() makes this command inactive without a song, so the index is not -1 when
        // it comes from the menu or its key.
        case closeSong: session.removeSong(session.getCurrentIndex()); return true;
        case quitApp: juce::JUCEApplication::getInstance()->systemRequestedQuit(); return true;
        case playPause: session.togglePlay(); return true;
        case goToStart: session.goToStart(); return true;
        case stopPlayback: session.stop(); return true;
        case toggleLoop: session.toggleLoop(); return true;
        case assistSong: session.assistWholeSong(); return true;
        case analyseMaster: session.analyseMaster(); return true;
        case audioSettings: showAudioSettings(); return true;
        case liveInput: session.setLiveInput(! session.isLiveInput()); return true;
        case reconnectDevice: session.reconnectAudioDevice(); return true;
        default: return false;
    }
}

juce::StringArray AppContent::getMenuBarNames()
{
    return { "File", "Play", "Audio" };
}

juce::PopupMenu AppContent::getMenuForIndex(int index, const juce::String&)
{
    juce::PopupMenu menu;
    if (index == 0)
    {
        menu.addCommandItem(&commands, openSongs);
        juce::PopupMenu recentMenu;
        // Ids are 1000 plus the place in the list, even when files that no longer exist are left
        // out of the menu, so menuItemSelected() can get back to the file by subtracting. Names
        // are shown without their paths.
        session.getRecentSongs().createPopupMenuItems(recentMenu, kRecentBase, false, true);
        menu.addSubMenu("Open recent", recentMenu, recentMenu.getNumItems() > 0);
        menu.addSeparator();
        menu.addCommandItem(&commands, exportMaster);
        menu.addCommandItem(&commands, savePreset);
        menu.addCommandItem(&commands, closeSong);
        menu.addSeparator();
        menu.addCommandItem(&commands, quitApp);
    }
    else if (index == 1)
    {
        menu.addCommandItem(&commands, playPause);
        menu.addCommandItem(&commands, goToStart);
        menu.addCommandItem(&commands, stopPlayback);
        menu.addCommandItem(&commands, toggleLoop);
        menu.addSeparator();
        menu.addCommandItem(&commands, assistSong);
        menu.addCommandItem(&commands, analyseMaster);
        if (session.getSongCount() > 1)
        {
            menu.addSeparator();
            for (int i = 0; i < session.getSongCount(); ++i)
                menu.addItem(kRecentBase + 100 + i, session.getSong(i).file.getFileName(), true, i == session.getCurrentIndex());
        }
    }
    else
    {
        menu.addCommandItem(&commands, audioSettings);
        menu.addCommandItem(&commands, liveInput);
        menu.addCommandItem(&commands, reconnectDevice);
    }
    return menu;
}

void AppContent::menuItemSelected(int itemId, int)
{
    // The higher range is tested first, as song ids would pass the second test too: 1102 selects
    // the song at index 2, while 1003 opens the recent file at index 3.
    if (itemId >= kRecentBase + 100)
        session.selectSong(itemId - kRecentBase - 100);
    else if (itemId >= kRecentBase)
    {
        const auto file = session.getRecentSongs().getFile(itemId - kRecentBase);
        session.openSongs({ file });
    }
}

// ---------------------------------------------------------------------------
// Drops

bool AppContent::isInterestedInFileDrag(const juce::StringArray& files)
{
    // Takes anything while it is dragged; the contents are sorted out on the drop, where a notice
    // can explain a refusal.
    return ! files.isEmpty();
}

void AppContent::filesDropped(const juce::StringArray& files, int, int)
{
    const auto songs = songFiles(files);
    if (songs.isEmpty())
        bar.showNotice("Nothing to open there: drop audio files or a folder of them");
    else
        session.openSongs(songs);
}

// ---------------------------------------------------------------------------
// The window

AppWindow::AppWindow(AppSession& s, juce::PropertiesFile& settings, juce::ApplicationCommandManager& commands)
    : juce::DocumentWindow("KV-Master", Palette::background, juce::DocumentWindow::closeButton | juce::DocumentWindow::minimiseButton),
      session(s)
{
    setUsingNativeTitleBar(true);
    content = std::make_unique<AppContent>(session, settings, commands);
    // Registration reads each command's info, including its default keys, which the key mappings
    // added below then listen for on the window.
    commands.registerAllCommandsForTarget(content.get());
    commands.setFirstCommandTarget(content.get());
    addKeyListener(commands.getKeyMappings());
    // Not owned by the window, as the unique pointer holds it. True makes the window take the
    // content's size, so it follows when the editor's corner is dragged.
    setContentNonOwned(content.get(), true);
    setResizable(false, false);
    centreWithSize(getWidth(), getHeight());
    updateTitle();
}

AppWindow::~AppWindow()
{
    // The window has to let go of the content before it is deleted, or it would still hold the
    // pointer.
    clearContentComponent();
    content.reset();
}

void AppWindow::updateTitle()
{
    const auto* song = session.getCurrentSong();
    const auto title = song != nullptr ? "KV-Master - " + song->file.getFileName() : juce::String("KV-Master");
    if (getName() != title)
        setName(title);
}

void AppWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}

} // namespace kvm::app
