#pragma once

#include "dsp/ChainTypes.h"
#include "ui/BandStrip.h"
#include "ui/ChainStrip.h"
#include "ui/Choice.h"
#include "ui/Knob.h"
#include "ui/PillButton.h"
#include "ui/Section.h"
#include "ui/Style.h"
#include "ui/displays/LevelMeters.h"
#include "ui/displays/LoudnessHistory.h"
#include "ui/displays/LoudnessPanel.h"
#include "ui/displays/SpectrumDisplay.h"
#include "ui/displays/StereoScope.h"

#include <array>
#include <map>
#include <memory>
#include <vector>

namespace kvm
{

class MasterProcessor;

// The whole user interface on a fixed 1440 x 780 canvas: the header, the
// chain strip and displays, the Input and Output sections and three pages of
// module sections. The editor scales it to the window; its own layout never
// changes.
class MainPanel : public juce::Component
{
public:
    static constexpr int canvasWidth = 1440;
    static constexpr int canvasHeight = 780;
    static constexpr int numPages = 3;
    static constexpr int numEqBands = 6;
    static constexpr int numDynEqBands = 4;

    explicit MainPanel(MasterProcessor& processor);
    ~MainPanel() override;

    // Page 0 tone, 1 dynamics, 2 stereo and character; out-of-range numbers clamp.
    void showPage(int page);
    int getPage() const noexcept { return page; }
    // Shows the controls of one EQ (0..5) or dynamic-EQ (0..3) band; clamps.
    void selectEqBand(int band);
    int getSelectedEqBand() const noexcept { return selectedEqBand; }
    void selectDynEqBand(int band);
    int getSelectedDynEqBand() const noexcept { return selectedDynEqBand; }

    // Shows a message in the header's right corner for about nine seconds.
    void showNotice(const juce::String& text);
    const juce::String& getNoticeText() const noexcept { return noticeText; }
    int getNoticeCountdown() const noexcept { return noticeCountdown; }

    // The periodic update, run by the editor's timer every 33 ms.
    void tick();

    // Section by key: "input", "output", "max", "m0" .. "m6" (module numbers).
    Section* findSection(const juce::String& key) const;

    ChainStrip& getChainStrip() noexcept { return chainStrip; }
    const juce::String& getStatusText() const noexcept { return statusText; }
    float getHighlightStrength() const noexcept { return highlightStrength; }
    const juce::String& getHighlightedKey() const noexcept { return highlightedKey; }

    // Header menus and dialogs.
    void refreshPresetBox();
    void refreshTargetBox();
    int getUserPresetCount() const noexcept { return userPresetCount; }
    juce::ComboBox& getPresetBox() noexcept { return presetBox; }
    juce::ComboBox& getTargetBox() noexcept { return targetBox; }
    // The REF menu and what its items do (0: dismissed, 1: load, 2: clear).
    juce::PopupMenu referenceMenu() const;
    void referenceMenuChosen(int result);

    // The analysis displays.
    SpectrumDisplay& getSpectrum() noexcept { return spectrum; }
    LoudnessHistory& getHistory() noexcept { return history; }
    StereoScope& getScope() noexcept { return scope; }
    LoudnessPanel& getLoudnessPanel() noexcept { return loudnessPanel; }
    LevelMeters& getLevelMeters() noexcept { return levelMeters; }

    void paint(juce::Graphics&) override;
    void resized() override;

private:
    struct EqBandControls
    {
        Knob* freq = nullptr;
        Knob* gain = nullptr;
        Knob* q = nullptr;    // "Slope" on the shelves, "Q" on the peaks
        Choice* mode = nullptr;
        std::unique_ptr<PillButton> tab;
    };

    struct DynEqBandControls
    {
        Knob* freq = nullptr;
        Knob* q = nullptr;
        Knob* threshold = nullptr;
        Knob* range = nullptr;
        Choice* mode = nullptr;
        std::unique_ptr<PillButton> tab;
    };

    Knob& makeKnob(juce::Component& parent, const juce::String& parameterId, const juce::String& label, juce::Colour colour,
                   bool bipolar);
    Choice& makeChoice(juce::Component& parent, const juce::String& parameterId, const juce::String& label);

    void createHeader();
    void createDisplays();
    void createSections();
    void createInputOutput();
    void createEq();
    void createDynamicEq();
    void createStabilizer();
    void createGlue();
    void createDynamics();
    void createMaximizer();
    void createExciter();
    void createImager();

    // Half opacity for the knobs, choices and band strips of a switched-off section.
    static void dimControls(Section& section);
    void updateBandTitles();
    void updateReferenceLabel();

    void updateAssistButton();
    void updateStatusText();

    void assistClicked();
    void presetChosen();
    void saveClicked();
    void targetChosen();
    void setTargetLufs(float lufs);
    void showReferenceMenu();
    // A file picked in the reference chooser (an empty or missing one does nothing).
    void referenceFileChosen(const juce::File& file);
    void repaintHeader();

    void layoutHeader();
    void layoutSections();

    MasterProcessor& processor;
    juce::AudioProcessorValueTreeState& tree;

    // The ten sections (children of the panel).
    Section inputSection, outputSection, eqSection, dynEqSection, stabSection, glueSection, dynamicsSection, maxSection,
        exciterSection, imagerSection;
    std::map<juce::String, Section*> sectionsByKey;

    // Every knob and labelled choice; declared after the sections, so they go first.
    std::vector<std::unique_ptr<juce::Component>> ownedControls;

    // Header.
    juce::ComboBox presetBox;
    PillButton saveButton;
    PillButton assistButton;
    Choice* headerTarget = nullptr;
    juce::ComboBox targetBox;
    PillButton refButton;
    std::unique_ptr<ParamPill> compareButton, matchButton, deltaButton;
    std::array<juce::String, 256> userPresetPaths; // files listed in the preset box
    int userPresetCount = 0;

    ChainStrip chainStrip;
    // The analysis displays.
    SpectrumDisplay spectrum;
    LoudnessHistory history;
    StereoScope scope;
    LoudnessPanel loudnessPanel;
    LevelMeters levelMeters;
    std::unique_ptr<juce::FileChooser> referenceChooser; // outlives its asynchronous dialog
    juce::Component::SafePointer<juce::AlertWindow> openDialog; // SAVE or custom loudness, while shown

    std::array<std::unique_ptr<PillButton>, numPages> pageTabs;
    int page = 0;

    // Per-section controls used by the layout.
    std::array<Knob*, 3> inputKnobs {};
    Knob* outputGain = nullptr;
    Choice* ditherChoice = nullptr;
    Choice* monitorChoice = nullptr;

    std::array<EqBandControls, numEqBands> eqBands;
    Knob* eqLowCut = nullptr;
    Knob* eqHighCut = nullptr;
    int selectedEqBand = 2;

    std::array<DynEqBandControls, numDynEqBands> dynEqBands;
    Knob* dynEqAttack = nullptr;
    Knob* dynEqRelease = nullptr;
    int selectedDynEqBand = 0;

    Choice* stabTarget = nullptr;
    std::array<Knob*, 3> stabKnobs {};
    juce::Label referenceLabel;

    std::array<Choice*, 3> glueChoices {};
    std::array<Knob*, 4> glueKnobs {};

    std::array<Knob*, 3> dynamicsTopKnobs {}; // Low / Mid, Mid / High, Mix
    std::array<std::unique_ptr<BandStrip>, 3> dynamicsStrips;
    std::array<std::unique_ptr<ParamPill>, 3> soloPills;

    Choice* maxCharacter = nullptr;
    std::unique_ptr<ParamPill> truePeakPill;
    PillButton toTargetButton;
    std::array<Knob*, 4> maxKnobs {};

    Choice* exciterMode = nullptr;
    std::array<Knob*, 2> exciterCrossovers {};
    std::array<std::unique_ptr<BandStrip>, 3> exciterStrips;

    std::array<Knob*, 4> imagerKnobs {};
    std::array<std::unique_ptr<BandStrip>, 3> imagerStrips;

    // Header texts and counters kept by the tick.
    juce::String statusText;       // compare state and latency, right corner
    juce::String noticeText;       // last notice
    int noticeCountdown = 0;       // ticks left for the notice
    juce::String referenceLoadNotice; // shown while a reference loads
    bool referenceLoadShown = false;  // a load the panel started has not reported yet
    int blink = 0;                 // 0..19, drives blinking buttons
    juce::String highlightedKey;   // section being flashed
    float highlightStrength = 0.0f;

    CachedDrawing background; // canvas, header band and logo

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainPanel)
};

} // namespace kvm
