// The header's preset box, SAVE dialog, target-loudness box and REF menu,
// driven as a user drives them: clicks, the dialogs' own buttons and the
// file chooser's Open button (the framework's own chooser on this display).
#include "ui/EditorWindow.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <random>

using namespace kvm;
using namespace kvmtest;

namespace
{
template <typename Type>
Type* findChild(juce::Component& root)
{
    if (auto* found = dynamic_cast<Type*>(&root))
        return found;
    for (auto* child : root.getChildren())
        if (auto* found = findChild<Type>(*child))
            return found;
    return nullptr;
}

juce::TextButton* buttonNamed(juce::Component& root, const juce::String& text)
{
    if (auto* button = dynamic_cast<juce::TextButton*>(&root); button != nullptr && button->getButtonText() == text)
        return button;
    for (auto* child : root.getChildren())
        if (auto* found = buttonNamed(*child, text))
            return found;
    return nullptr;
}

juce::Component* modal()
{
    pump(50);
    return juce::Component::getCurrentlyModalComponent();
}

// Presses a button of the modal dialog and lets its callback run.
void press(juce::Component& dialog, const juce::String& text)
{
    auto* button = buttonNamed(dialog, text);
    ASSERT_NE(button, nullptr) << text.toStdString();
    button->triggerClick();
    pump(100);
}

float realValue(MasterProcessor& processor, const char* id)
{
    return processor.getParameters().getRawParameterValue(id)->load();
}

void setReal(MasterProcessor& processor, const char* id, float value)
{
    auto* p = processor.getParameters().getParameter(id);
    p->setValueNotifyingHost(p->getNormalisableRange().convertTo0to1(value));
}

// A stereo 48 kHz WAV file of noise at the given level (0 for silence).
void writeNoise(const juce::File& file, double seconds, float level)
{
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(new juce::FileOutputStream(file), 48000.0, 2, 24, {}, 0));
    ASSERT_NE(writer, nullptr);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    juce::AudioBuffer<float> buffer(2, static_cast<int>(seconds * 48000.0));
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample(c, i, level * uniform(random));
    writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples());
}

struct MenuFixture : WindowFixture
{
    juce::File music = juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile("Music");

    MenuFixture()
    {
        processor.presetFolder().deleteRecursively();
        music.createDirectory();
    }
    ~MenuFixture() override
    {
        processor.presetFolder().deleteRecursively();
        music.deleteRecursively();
    }

    // Picks a file the way a user does: REF, "Load reference track...", the
    // chooser opens in the music folder, type the name, Open.
    juce::String chooseReference(const juce::File& file)
    {
        panel().referenceMenuChosen(1);
        auto* dialog = dynamic_cast<juce::FileChooserDialogBox*>(modal());
        if (dialog == nullptr)
            return "no chooser";
        auto* browser = findChild<juce::FileBrowserComponent>(*dialog);
        EXPECT_EQ(browser->getRoot(), music);
        browser->setFileName(file.getFileName());
        press(*dialog, "Open");
        // The file is measured on the processor's loader; the panel says so
        // and reports the outcome at a later tick (a quick one may already
        // have reported while the dialog closed).
        const auto loading = "Loading reference " + file.getFileName() + "...";
        for (int ticks = 0; ticks < 3000 && panel().getNoticeText() == loading; ++ticks)
        {
            juce::Thread::sleep(10);
            panel().tick();
        }
        return panel().getNoticeText();
    }
};
} // namespace

TEST_F(MenuFixture, ThePresetBoxListsFactoryProgramsAndAtMost256UserPresetsAndLoadsThem)
{
    auto& box = panel().getPresetBox();
    const int programs = processor.getNumPrograms();
    EXPECT_EQ(box.getNumItems(), programs); // no user presets: no heading either
    EXPECT_EQ(box.getItemText(0), processor.getProgramName(0));

    for (int i = 0; i < 300; ++i)
    {
        setReal(processor, "inGain", i == 4 ? 4.0f : 0.0f);
        ASSERT_TRUE(processor.saveUserPreset(juce::String::formatted("P%03d", i)));
    }
    // A file whose name is all extension keeps its whole name.
    processor.presetFolder().getChildFile("P000.kvmaster").copyFileTo(processor.presetFolder().getChildFile(".kvmaster"));
    processor.presetFolder().getChildFile("folder.kvmaster").createDirectory(); // folders are not presets
    panel().refreshPresetBox();

    EXPECT_EQ(panel().getUserPresetCount(), 256);
    EXPECT_EQ(box.getNumItems(), programs + 256);
    EXPECT_EQ(box.getItemText(programs), ".kvmaster");       // sorted first
    EXPECT_EQ(box.getItemText(programs + 1), "P000");
    EXPECT_EQ(box.getItemText(programs + 255), "P254");      // P255..P299 are beyond the cap
    EXPECT_EQ(box.getItemId(programs + 255), 1255);

    box.setSelectedId(1005, juce::sendNotificationSync); // P004
    EXPECT_EQ(processor.getCurrentPresetName(), "P004");
    EXPECT_FLOAT_EQ(realValue(processor, "inGain"), 4.0f);

    box.setSelectedId(3, juce::sendNotificationSync);
    EXPECT_EQ(processor.getCurrentProgram(), 2);
    panel().tick();
    EXPECT_EQ(box.getText(), processor.getProgramName(2));

    // A preset that became unreadable since the list was made: the notice, and nothing changes.
    processor.presetFolder().getChildFile("P004.kvmaster").replaceWithText("not a preset");
    const auto before = processor.getParameters().copyState().toXmlString();
    box.setSelectedId(1005, juce::sendNotificationSync);
    EXPECT_EQ(panel().getNoticeText(), "Could not load the preset");
    EXPECT_EQ(processor.getParameters().copyState().toXmlString(), before);
}

TEST_F(MenuFixture, SaveAsksForANameSavesListsAndReportsAFailure)
{
    setReal(processor, "maxGain", 5.0f);
    mouse.clickCentre(control<PillButton>("save"));
    auto* dialog = dynamic_cast<juce::AlertWindow*>(modal());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->getName(), "Save preset");
    EXPECT_EQ(dialog->getTextEditorContents("name"), "Default");
    dialog->getTextEditor("name")->setText("My Master");
    press(*dialog, "Save");

    const auto saved = processor.presetFolder().getChildFile("My Master.kvmaster");
    EXPECT_TRUE(saved.existsAsFile());
    EXPECT_EQ(panel().getNoticeText(), "Saved preset \"My Master\"");
    EXPECT_EQ(panel().getUserPresetCount(), 1);
    const auto savedText = saved.loadFileAsString();

    // Cancel: nothing happens.
    mouse.clickCentre(control<PillButton>("save"));
    dialog = dynamic_cast<juce::AlertWindow*>(modal());
    ASSERT_NE(dialog, nullptr);
    dialog->getTextEditor("name")->setText("Other");
    press(*dialog, "Cancel");
    EXPECT_FALSE(processor.presetFolder().getChildFile("Other.kvmaster").exists());

    // Names that give no file name cannot be saved.
    for (const char* name : { "   ", ":/?" })
    {
        panel().showNotice({});
        mouse.clickCentre(control<PillButton>("save"));
        dialog = dynamic_cast<juce::AlertWindow*>(modal());
        ASSERT_NE(dialog, nullptr);
        dialog->getTextEditor("name")->setText(name);
        press(*dialog, "Save");
        EXPECT_EQ(panel().getNoticeText(), "Could not save the preset") << name;
    }
    EXPECT_EQ(saved.loadFileAsString(), savedText);
    EXPECT_EQ(panel().getUserPresetCount(), 1);
}

TEST_F(MenuFixture, ClosingTheEditorClosesItsOpenDialog)
{
    panel().getTargetBox().setSelectedId(99, juce::sendNotificationSync);
    juce::Component::SafePointer<juce::Component> dialog(modal());
    ASSERT_NE(dialog.getComponent(), nullptr);
    const float target = realValue(processor, "targetLufs");
    editor.reset();
    pump(100);
    EXPECT_EQ(dialog.getComponent(), nullptr);
    EXPECT_EQ(juce::Component::getCurrentlyModalComponent(), nullptr);
    EXPECT_EQ(realValue(processor, "targetLufs"), target);
}

TEST_F(MenuFixture, TheTargetBoxSetsPresetsAndClampsACustomLoudness)
{
    auto& box = panel().getTargetBox();
    ASSERT_EQ(box.getNumItems(), 7);
    EXPECT_EQ(box.getItemText(0), "-23 LUFS   Broadcast (EBU R128)");
    EXPECT_EQ(box.getItemText(5), "-7 LUFS   Club / EDM");
    EXPECT_EQ(box.getItemText(6), "Custom...");

    box.setSelectedId(2, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ(realValue(processor, "targetLufs"), -16.0f);
    EXPECT_EQ(box.getText(), "-16.0 LUFS");

    struct Case { const char* typed; const char* button; float expected; };
    const Case cases[] { { "-30", "OK", -24.0f }, { "-3", "OK", -5.0f }, { "-12.5", "OK", -12.5f },
                         { "loud", "OK", -5.0f }, { "-20", "Cancel", -5.0f } };
    for (const auto& c : cases)
    {
        box.setSelectedId(99, juce::sendNotificationSync);
        auto* dialog = dynamic_cast<juce::AlertWindow*>(modal());
        ASSERT_NE(dialog, nullptr) << c.typed;
        EXPECT_EQ(dialog->getName(), "Target loudness");
        dialog->getTextEditor("lufs")->setText(c.typed);
        press(*dialog, c.button);
        EXPECT_FLOAT_EQ(realValue(processor, "targetLufs"), c.expected) << c.typed;
        EXPECT_EQ(box.getText(), juce::String(c.expected, 1) + " LUFS") << c.typed;
    }
}

TEST_F(MenuFixture, AReferenceChosenInTheMenuBecomesTheTargetAndSurvivesAStateRestore)
{
    const auto menuItems = [this] {
        std::vector<std::pair<juce::String, bool>> items;
        const auto menu = panel().referenceMenu();
        for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
            items.emplace_back(it.getItem().text, it.getItem().isEnabled);
        return items;
    };
    // REF opens its menu (dismissed here: a dismissed menu does nothing).
    mouse.clickCentre(control<PillButton>("ref"));
    pump(100);
    EXPECT_TRUE(juce::PopupMenu::dismissAllActiveMenus());
    pump(50);
    EXPECT_EQ(modal(), nullptr);

    auto items = menuItems();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].first, "Load reference track...");
    EXPECT_EQ(items[1], std::make_pair(juce::String("Clear reference"), false));

    // Files that cannot be a reference change nothing and say why.
    writeNoise(music.getChildFile("silent.wav"), 5.0, 0.0f);
    writeNoise(music.getChildFile("short.wav"), 1.0, 0.3f);
    music.getChildFile("broken.wav").replaceWithText("RIFF and nothing else");
    const auto before = processor.getParameters().copyState().toXmlString();
    EXPECT_EQ(chooseReference(music.getChildFile("silent.wav")), "Reference is silent");
    EXPECT_EQ(chooseReference(music.getChildFile("short.wav")), "Reference is too short (at least 3 seconds)");
    EXPECT_TRUE(chooseReference(music.getChildFile("broken.wav")).startsWith("Could not read")) << panel().getNoticeText();
    EXPECT_FALSE(processor.isReferenceLoaded());
    EXPECT_EQ(processor.getParameters().copyState().toXmlString(), before);

    writeNoise(music.getChildFile("song.wav"), 5.0, 0.3f);
    EXPECT_TRUE(chooseReference(music.getChildFile("song.wav")).startsWith("Reference \"song\"")) << panel().getNoticeText();
    ASSERT_TRUE(processor.isReferenceLoaded());
    EXPECT_EQ(juce::roundToInt(realValue(processor, "targetStyle")), 8);
    panel().tick();
    EXPECT_TRUE(control<PillButton>("ref").getToggleState());
    EXPECT_TRUE(findById(panel(), "referenceLabel") != nullptr);
    EXPECT_TRUE(dynamic_cast<juce::Label*>(findById(panel(), "referenceLabel"))->getText().startsWith("Reference: song  ("));
    items = menuItems();
    EXPECT_EQ(items[1], std::make_pair(juce::String("Clear reference (song)"), true));

    // A fresh instance restored from the state has the same target.
    juce::MemoryBlock state;
    processor.getStateInformation(state);
    {
        MasterProcessor restored;
        restored.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        EXPECT_TRUE(restored.isReferenceLoaded());
        EXPECT_EQ(restored.getReference().name, "song");
        // The stored curve keeps two decimals.
        for (size_t band = 0; band < kNumTonalBands; ++band)
            EXPECT_NEAR(restored.currentTargetCurve()[band], processor.currentTargetCurve()[band], 0.0051f) << band;
        EXPECT_FLOAT_EQ(realValue(restored, "targetLufs"), realValue(processor, "targetLufs"));
    }

    // Clearing while the style is Reference falls back to the first style;
    // with another style the style stays.
    panel().referenceMenuChosen(2);
    EXPECT_EQ(panel().getNoticeText(), "Reference cleared");
    EXPECT_FALSE(processor.isReferenceLoaded());
    EXPECT_EQ(juce::roundToInt(realValue(processor, "targetStyle")), 0);
    panel().tick();
    EXPECT_FALSE(control<PillButton>("ref").getToggleState());

    chooseReference(music.getChildFile("song.wav"));
    setReal(processor, "targetStyle", 3.0f);
    panel().referenceMenuChosen(2);
    EXPECT_EQ(juce::roundToInt(realValue(processor, "targetStyle")), 3);

    // A long file: the header says it loads, and the panel stays usable
    // until the outcome arrives. A minute is long enough to watch and well
    // inside the loader's 30 s limit even in a sanitizer build on a busy machine.
    writeNoise(music.getChildFile("long.wav"), 60.0, 0.3f);
    panel().referenceMenuChosen(1);
    auto* chooser = dynamic_cast<juce::FileChooserDialogBox*>(modal());
    ASSERT_NE(chooser, nullptr);
    auto* longBrowser = findChild<juce::FileBrowserComponent>(*chooser);
    // The chooser offers whatever the reader opens.
    for (const char* name : { "a.opus", "a.m4a", "a.wav", "a.flac", "a.ogg", "a.mp3", "a.aiff" })
        EXPECT_TRUE(longBrowser->isFileSuitable(music.getChildFile(name))) << name;
    EXPECT_FALSE(longBrowser->isFileSuitable(music.getChildFile("notes.txt")));
    longBrowser->setFileName("long.wav");
    press(*chooser, "Open");
    EXPECT_EQ(panel().getNoticeText(), "Loading reference long.wav...");
    EXPECT_TRUE(processor.isReferenceLoading());
    for (int ticks = 0; ticks < 3000 && processor.isReferenceLoading(); ++ticks)
    {
        juce::Thread::sleep(10);
        panel().tick();
        EXPECT_GT(panel().getNoticeCountdown(), 0);
    }
    EXPECT_TRUE(panel().getNoticeText().startsWith("Reference \"long\"")) << panel().getNoticeText();
    panel().referenceMenuChosen(2);

    // A dismissed menu and a cancelled chooser do nothing.
    panel().referenceMenuChosen(0);
    panel().referenceMenuChosen(1);
    auto* dialog = modal();
    ASSERT_NE(dialog, nullptr);
    press(*dialog, "Cancel");
    EXPECT_FALSE(processor.isReferenceLoaded());
}
