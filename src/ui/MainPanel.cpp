#include "ui/MainPanel.h"

#include "core/MasterProcessor.h"
#include "io/AudioFileReader.h"
#include "ui/Layout.h"
#include "ui/Style.h"

#include <algorithm>
#include <cmath>

namespace kvm
{

namespace
{
const char* const eqTabNames[] { "LOW", "L-MID", "MID", "U-MID", "PRES", "HIGH" };
const char* const pageTabNames[] { "TONE", "DYNAMICS", "STEREO & CHARACTER" };

juce::String numbered(const char* prefix, int n, const char* suffix)
{
    return juce::String(prefix) + juce::String(n) + suffix;
}

float parameterValue(juce::AudioProcessorValueTreeState& tree, const char* id, float fallback)
{
    if (auto* raw = tree.getRawParameterValue(id))
        return raw->load();
    return fallback;
}
} // namespace

MainPanel::MainPanel(MasterProcessor& p)
    : processor(p),
      tree(p.getParameters()),
      inputSection("Input", &tree, {}, Palette::teal),
      outputSection("Output", &tree, {}, Palette::teal),
      eqSection("EQ", &tree, "eqOn", Palette::orange),
      dynEqSection("Dynamic EQ", &tree, "deqOn", Palette::pink),
      stabSection("Stabilizer", &tree, "stabOn", Palette::violet),
      glueSection("Glue", &tree, "glueOn", Palette::blue),
      dynamicsSection("Dynamics", &tree, "mbOn", Palette::red),
      maxSection("Maximizer", &tree, "maxOn", Palette::red),
      exciterSection("Exciter", &tree, "excOn", Palette::yellow),
      imagerSection("Imager", &tree, "imgOn", Palette::teal),
      saveButton("SAVE", Palette::teal),
      assistButton("ASSIST", Palette::violet),
      refButton("REF", Palette::violet),
      chainStrip(p),
      spectrum(p),
      history(p),
      scope(p),
      loudnessPanel(p),
      toTargetButton("TO TARGET", Palette::violet)
{
    setOpaque(true);
    createHeader();
    createDisplays();
    createSections();

    selectEqBand(2);
    selectDynEqBand(0);
    showPage(0);
    setSize(canvasWidth, canvasHeight);
}

MainPanel::~MainPanel()
{
    // A dialog still open goes with the editor: its callback finds no panel.
    delete openDialog.getComponent();
}

Knob& MainPanel::makeKnob(juce::Component& parent, const juce::String& parameterId, const juce::String& label, juce::Colour colour,
                          bool bipolar)
{
    auto knob = std::make_unique<Knob>(tree, parameterId, label, colour, bipolar);
    knob->setComponentID(parameterId);
    parent.addAndMakeVisible(*knob);
    auto& result = *knob;
    ownedControls.push_back(std::move(knob));
    return result;
}

Choice& MainPanel::makeChoice(juce::Component& parent, const juce::String& parameterId, const juce::String& label)
{
    auto choice = std::make_unique<Choice>(tree, parameterId, label);
    choice->setComponentID(parameterId);
    parent.addAndMakeVisible(*choice);
    auto& result = *choice;
    ownedControls.push_back(std::move(choice));
    return result;
}

void MainPanel::createHeader()
{
    presetBox.setComponentID("presetBox");
    presetBox.setTooltip("Factory and user presets");
    presetBox.onChange = [this] { presetChosen(); };
    addAndMakeVisible(presetBox);
    refreshPresetBox();

    saveButton.setComponentID("save");
    saveButton.setTooltip("Save the current settings as a user preset");
    saveButton.onClick = [this] { saveClicked(); };
    addAndMakeVisible(saveButton);

    assistButton.setComponentID("assist");
    assistButton.setTooltip("Master Assistant: press, play the loudest part of the song for 10-30 seconds, press again. Sets gain "
                            "staging, EQ, Stabilizer, Glue, Dynamics, mono bass and the Maximizer for the target style and loudness");
    assistButton.onClick = [this] { assistClicked(); };
    addAndMakeVisible(assistButton);

    headerTarget = &makeChoice(*this, "targetStyle", {});
    headerTarget->setComponentID("header.targetStyle");
    headerTarget->getBox().setTooltip(
        "Target tonal balance for the Stabilizer and the Assistant (Reference = the loaded reference track)");

    targetBox.setComponentID("targetBox");
    targetBox.setTooltip("Target loudness (integrated LUFS) for the Assistant, the TO TARGET button and the displays");
    targetBox.onChange = [this] { targetChosen(); };
    addAndMakeVisible(targetBox);
    refreshTargetBox();

    refButton.setComponentID("ref");
    refButton.setTooltip("Reference track: load a song whose tonal balance and loudness you want to match");
    refButton.onClick = [this] { showReferenceMenu(); };
    addAndMakeVisible(refButton);

    compareButton = std::make_unique<ParamPill>(tree, "bypass", "COMPARE", Palette::yellow);
    compareButton->setTooltip("Listen to the unprocessed input (with MATCH: at the same loudness as the master)");
    matchButton = std::make_unique<ParamPill>(tree, "gainMatch", "MATCH", Palette::yellow);
    matchButton->setTooltip("Gain match: COMPARE and DELTA play at the master's loudness, so you judge tone and dynamics, not level");
    deltaButton = std::make_unique<ParamPill>(tree, "delta", "DELTA", Palette::pink);
    deltaButton->setTooltip("Listen only to what the chain changes (master minus level-matched input)");
    for (auto* pill : { compareButton.get(), matchButton.get(), deltaButton.get() })
        addAndMakeVisible(*pill);
    compareButton->setComponentID("bypass");
    matchButton->setComponentID("gainMatch");
    deltaButton->setComponentID("delta");

    for (int i = 0; i < numPages; ++i)
    {
        auto tab = std::make_unique<PillButton>(pageTabNames[i], Palette::teal);
        tab->setComponentID(numbered("page", i, ""));
        tab->setRadioGroupId(77);
        tab->setClickingTogglesState(true);
        tab->onClick = [this, i] { showPage(i); };
        addAndMakeVisible(*tab);
        pageTabs[static_cast<size_t>(i)] = std::move(tab);
    }
}

void MainPanel::createDisplays()
{
    chainStrip.setComponentID("chainStrip");
    chainStrip.onSelect = [this](int stagePage, const juce::String& key) {
        if (stagePage >= 0)
            showPage(stagePage);
        highlightedKey = key;
        highlightStrength = 1.0f;
    };
    addAndMakeVisible(chainStrip);

    const std::pair<juce::Component*, const char*> displays[] {
        { &spectrum, "spectrum" }, { &history, "history" }, { &scope, "scope" }, { &loudnessPanel, "loudness" }, { &levelMeters, "meters" }
    };
    for (const auto& [display, id] : displays)
    {
        display->setComponentID(id);
        addAndMakeVisible(*display);
    }
    spectrum.onEqBandSelected = [this](int band) { selectEqBand(band); };
    spectrum.onDynEqBandSelected = [this](int band) { selectDynEqBand(band); };
}

void MainPanel::createSections()
{
    sectionsByKey = { { "input", &inputSection },   { "output", &outputSection }, { "max", &maxSection },
                      { "m0", &eqSection },         { "m1", &stabSection },       { "m2", &dynEqSection },
                      { "m3", &glueSection },       { "m4", &dynamicsSection },   { "m5", &exciterSection },
                      { "m6", &imagerSection } };
    for (auto& [key, section] : sectionsByKey)
    {
        section->setComponentID(key);
        addChildComponent(*section);
    }
    inputSection.setVisible(true);
    outputSection.setVisible(true);

    createInputOutput();
    createEq();
    createDynamicEq();
    createStabilizer();
    createGlue();
    createDynamics();
    createMaximizer();
    createExciter();
    createImager();

    for (auto* section : { &eqSection, &dynEqSection, &stabSection, &glueSection, &dynamicsSection, &maxSection, &exciterSection,
                           &imagerSection })
    {
        section->onPowerChanged = [section] { dimControls(*section); };
        dimControls(*section);
    }
}

void MainPanel::createInputOutput()
{
    inputKnobs = { &makeKnob(inputSection, "inGain", "Gain", Palette::teal, true),
                   &makeKnob(inputSection, "balance", "Balance", Palette::teal, true),
                   &makeKnob(inputSection, "subsonic", "Subsonic", Palette::orange, false) };

    outputGain = &makeKnob(outputSection, "outGain", "Gain", Palette::teal, true);
    ditherChoice = &makeChoice(outputSection, "dither", "Dither");
    ditherChoice->getBox().setTooltip("Dither for the final bit depth: use 16-bit (Shaped) when you export a 16-bit file");
    monitorChoice = &makeChoice(outputSection, "monitor", "Monitor");
    monitorChoice->getBox().setTooltip("Listen in mono, to the side signal only, or to one channel (also affects the output!)");
}

void MainPanel::createEq()
{
    for (int b = 0; b < numEqBands; ++b)
    {
        const int n = b + 1;
        auto& band = eqBands[static_cast<size_t>(b)];
        band.freq = &makeKnob(eqSection, numbered("eq", n, "Freq"), "Freq", Palette::orange, false);
        band.gain = &makeKnob(eqSection, numbered("eq", n, "Gain"), "Gain", Palette::orange, true);
        band.q = &makeKnob(eqSection, numbered("eq", n, "Q"), n == 1 || n == numEqBands ? "Slope" : "Q", Palette::orange, false);
        band.mode = &makeChoice(eqSection, numbered("eq", n, "Mode"), "Channel");
        band.mode->getBox().setTooltip("Process the left and right channels (Stereo), only the centre (Mid) or only the sides (Side)");
        band.tab = std::make_unique<PillButton>(eqTabNames[b], Palette::orange);
        band.tab->setComponentID(numbered("eqTab", n, ""));
        band.tab->onClick = [this, b] { selectEqBand(b); };
        eqSection.addAndMakeVisible(*band.tab);
    }
    eqLowCut = &makeKnob(eqSection, "eqHpf", "Low Cut", Palette::orange, false);
    eqHighCut = &makeKnob(eqSection, "eqLpf", "High Cut", Palette::orange, false);
}

void MainPanel::createDynamicEq()
{
    for (int b = 0; b < numDynEqBands; ++b)
    {
        const int n = b + 1;
        auto& band = dynEqBands[static_cast<size_t>(b)];
        band.freq = &makeKnob(dynEqSection, numbered("deq", n, "Freq"), "Freq", Palette::pink, false);
        band.q = &makeKnob(dynEqSection, numbered("deq", n, "Q"), "Q", Palette::pink, false);
        band.threshold = &makeKnob(dynEqSection, numbered("deq", n, "Thr"), "Threshold", Palette::orange, false);
        band.range = &makeKnob(dynEqSection, numbered("deq", n, "Range"), "Range", Palette::pink, true);
        band.range->getSlider().setTooltip(
            "How much the band cuts (negative) or boosts (positive) while it is above the threshold. 0 = band off");
        band.mode = &makeChoice(dynEqSection, numbered("deq", n, "Mode"), "Channel");
        band.tab = std::make_unique<PillButton>(numbered("D", n, ""), Palette::pink);
        band.tab->setComponentID(numbered("deqTab", n, ""));
        band.tab->onClick = [this, b] { selectDynEqBand(b); };
        dynEqSection.addAndMakeVisible(*band.tab);
    }
    dynEqAttack = &makeKnob(dynEqSection, "deqAttack", "Attack", Palette::pink, false);
    dynEqRelease = &makeKnob(dynEqSection, "deqRelease", "Release", Palette::pink, false);
}

void MainPanel::createStabilizer()
{
    stabTarget = &makeChoice(stabSection, "targetStyle", "Target");
    stabKnobs = { &makeKnob(stabSection, "stabAmount", "Amount", Palette::violet, false),
                  &makeKnob(stabSection, "stabSpeed", "Speed", Palette::violet, false),
                  &makeKnob(stabSection, "stabTilt", "Tilt", Palette::violet, true) };
    stabKnobs[0]->getSlider().setTooltip(
        "How strongly the Stabilizer pulls the tonal balance towards the target (dotted line on the spectrum)");
    stabKnobs[2]->getSlider().setTooltip("Tilts the target: positive = brighter, negative = darker");

    referenceLabel.setComponentID("referenceLabel");
    referenceLabel.setFont(plainFont(10.5f));
    referenceLabel.setColour(juce::Label::textColourId, Palette::textDim);
    referenceLabel.setJustificationType(juce::Justification::centredLeft);
    stabSection.addAndMakeVisible(referenceLabel);
    updateReferenceLabel();
}

void MainPanel::createGlue()
{
    glueChoices = { &makeChoice(glueSection, "glueRatio", "Ratio"), &makeChoice(glueSection, "glueAttack", "Attack"),
                    &makeChoice(glueSection, "glueRelease", "Release") };
    glueKnobs = { &makeKnob(glueSection, "glueThreshold", "Threshold", Palette::orange, false),
                  &makeKnob(glueSection, "glueMakeup", "Makeup", Palette::blue, false),
                  &makeKnob(glueSection, "glueScHpf", "SC HPF", Palette::blue, false),
                  &makeKnob(glueSection, "glueMix", "Mix", Palette::blue, false) };
    glueKnobs[2]->getSlider().setTooltip("Side-chain high-pass: keeps the bass from pumping the whole mix");
}

void MainPanel::createDynamics()
{
    dynamicsTopKnobs = { &makeKnob(dynamicsSection, "mbLowMid", "Low / Mid", Palette::red, false),
                         &makeKnob(dynamicsSection, "mbMidHigh", "Mid / High", Palette::red, false),
                         &makeKnob(dynamicsSection, "mbMix", "Mix", Palette::red, false) };

    const char* const titles[] { "LOW", "MID", "HIGH" };
    for (int b = 0; b < 3; ++b)
    {
        const auto i = static_cast<size_t>(b);
        const int n = b + 1;
        const auto colour = bandColour(b);
        auto strip = std::make_unique<BandStrip>(titles[b], colour, &processor.published.dynamicsGr[i]);
        strip->setComponentID(numbered("mb.strip", n, ""));
        dynamicsSection.addAndMakeVisible(*strip);

        auto& threshold = makeKnob(*strip, numbered("mb", n, "Thr"), "Thresh", Palette::orange, false);
        auto& ratio = makeKnob(*strip, numbered("mb", n, "Ratio"), "Ratio", colour, false);
        auto& gain = makeKnob(*strip, numbered("mb", n, "Gain"), "Gain", colour, true);
        auto& attack = makeKnob(*strip, numbered("mb", n, "Attack"), "Attack", colour, false);
        auto& release = makeKnob(*strip, numbered("mb", n, "Release"), "Release", colour, false);
        strip->setControls({ &threshold, &ratio, &gain, &attack, &release, nullptr }, 3);

        soloPills[i] = std::make_unique<ParamPill>(tree, numbered("mb", n, "Solo"), "SOLO", Palette::yellow);
        soloPills[i]->setComponentID(numbered("mb", n, "Solo"));
        strip->addAndMakeVisible(*soloPills[i]);
        dynamicsStrips[i] = std::move(strip);
    }
}

void MainPanel::createMaximizer()
{
    maxCharacter = &makeChoice(maxSection, "maxMode", "Character");
    maxCharacter->getBox().setTooltip(
        "Transparent: slow, clean. Balanced: all-round. Loud: soft-clips peaks before limiting. Clip: drives a clipper hard");
    maxKnobs = { &makeKnob(maxSection, "maxGain", "Gain", Palette::teal, false),
                 &makeKnob(maxSection, "maxCeiling", "Ceiling", Palette::red, false),
                 &makeKnob(maxSection, "maxRelease", "Release", Palette::red, false),
                 &makeKnob(maxSection, "maxLink", "Link", Palette::red, false) };
    maxKnobs[0]->getSlider().setTooltip("Drive into the limiter: raises the loudness");

    truePeakPill = std::make_unique<ParamPill>(tree, "maxTruePeak", "TRUE PEAK", Palette::red);
    truePeakPill->setComponentID("maxTruePeak");
    truePeakPill->setTooltip("Limit inter-sample (true) peaks, as streaming services require");
    maxSection.addAndMakeVisible(*truePeakPill);

    toTargetButton.setComponentID("toTarget");
    toTargetButton.setTooltip("Adjust the Maximizer gain so the measured integrated loudness meets the target (play the song, then "
                              "press; repeat to refine)");
    toTargetButton.onClick = [this] { showNotice(processor.toTarget()); };
    maxSection.addAndMakeVisible(toTargetButton);
}

void MainPanel::createExciter()
{
    exciterMode = &makeChoice(exciterSection, "excMode", "Mode");
    exciterMode->getBox().setTooltip(
        "Tape: smooth odd harmonics. Tube: warm even harmonics. Warm: very soft. Triode: asymmetric, rich. Retro: gritty");
    exciterCrossovers = { &makeKnob(exciterSection, "excLowMid", "Low / Mid", Palette::yellow, false),
                          &makeKnob(exciterSection, "excMidHigh", "Mid / High", Palette::yellow, false) };

    const char* const titles[] { "LOW", "MID", "HIGH" };
    for (int b = 0; b < 3; ++b)
    {
        const int n = b + 1;
        const auto colour = bandColour(b);
        auto strip = std::make_unique<BandStrip>(titles[b], colour, nullptr);
        strip->setComponentID(numbered("exc.strip", n, ""));
        exciterSection.addAndMakeVisible(*strip);
        auto& drive = makeKnob(*strip, numbered("exc", n, "Drive"), "Drive", colour, false);
        auto& mix = makeKnob(*strip, numbered("exc", n, "Mix"), "Mix", colour, false);
        strip->setControls({ &drive, &mix }, 2);
        exciterStrips[static_cast<size_t>(b)] = std::move(strip);
    }
}

void MainPanel::createImager()
{
    imagerKnobs = { &makeKnob(imagerSection, "imgLowMid", "Low / Mid", Palette::teal, false),
                    &makeKnob(imagerSection, "imgMidHigh", "Mid / High", Palette::teal, false),
                    &makeKnob(imagerSection, "imgStereoize", "Stereoize", Palette::teal, false),
                    &makeKnob(imagerSection, "imgMonoBass", "Mono Bass", Palette::orange, false) };
    imagerKnobs[2]->getSlider().setTooltip("Adds width to narrow material without changing the mono sum");
    imagerKnobs[3]->getSlider().setTooltip(
        "Makes everything below this frequency mono (phase-coherent), for a tight low end and vinyl safety");

    const char* const titles[] { "LOW", "MID", "HIGH" };
    for (int b = 0; b < 3; ++b)
    {
        const int n = b + 1;
        const auto colour = bandColour(b);
        auto strip = std::make_unique<BandStrip>(titles[b], colour, nullptr);
        strip->setComponentID(numbered("img.strip", n, ""));
        imagerSection.addAndMakeVisible(*strip);
        auto& width = makeKnob(*strip, numbered("img", n, "Width"), "Width", colour, false);
        width.getSlider().setTooltip("0 % = mono, 100 % = unchanged, 200 % = twice the side signal");
        strip->setControls({ &width }, 1);
        imagerStrips[static_cast<size_t>(b)] = std::move(strip);
    }
}

void MainPanel::dimControls(Section& section)
{
    const float alpha = section.isPowered() ? 1.0f : 0.5f;
    for (auto* child : section.getChildren())
        if (dynamic_cast<Knob*>(child) != nullptr || dynamic_cast<Choice*>(child) != nullptr || dynamic_cast<BandStrip*>(child) != nullptr)
            if (std::abs(child->getAlpha() - alpha) > 0.01f) // stored as a byte
                child->setAlpha(alpha);
}

void MainPanel::showPage(int newPage)
{
    page = juce::jlimit(0, numPages - 1, newPage);
    for (int i = 0; i < numPages; ++i)
        pageTabs[static_cast<size_t>(i)]->setToggleState(i == page, juce::dontSendNotification);

    eqSection.setVisible(page == 0);
    dynEqSection.setVisible(page == 0);
    stabSection.setVisible(page == 0);
    glueSection.setVisible(page == 1);
    dynamicsSection.setVisible(page == 1);
    maxSection.setVisible(page == 1);
    exciterSection.setVisible(page == 2);
    imagerSection.setVisible(page == 2);
}

void MainPanel::selectEqBand(int band)
{
    selectedEqBand = juce::jlimit(0, numEqBands - 1, band);
    for (int i = 0; i < numEqBands; ++i)
    {
        auto& controls = eqBands[static_cast<size_t>(i)];
        const bool selected = i == selectedEqBand;
        controls.tab->setToggleState(selected, juce::dontSendNotification);
        for (juce::Component* c : { static_cast<juce::Component*>(controls.freq), static_cast<juce::Component*>(controls.gain),
                                    static_cast<juce::Component*>(controls.q), static_cast<juce::Component*>(controls.mode) })
            c->setVisible(selected);
    }
    spectrum.setSelectedEqBand(selectedEqBand);
}

void MainPanel::selectDynEqBand(int band)
{
    selectedDynEqBand = juce::jlimit(0, numDynEqBands - 1, band);
    for (int i = 0; i < numDynEqBands; ++i)
    {
        auto& controls = dynEqBands[static_cast<size_t>(i)];
        const bool selected = i == selectedDynEqBand;
        controls.tab->setToggleState(selected, juce::dontSendNotification);
        for (juce::Component* c : { static_cast<juce::Component*>(controls.freq), static_cast<juce::Component*>(controls.q),
                                    static_cast<juce::Component*>(controls.threshold), static_cast<juce::Component*>(controls.range),
                                    static_cast<juce::Component*>(controls.mode) })
            c->setVisible(selected);
    }
    spectrum.setSelectedDynEqBand(selectedDynEqBand);
}

Section* MainPanel::findSection(const juce::String& key) const
{
    const auto found = sectionsByKey.find(key);
    return found == sectionsByKey.end() ? nullptr : found->second;
}

void MainPanel::repaintHeader()
{
    repaint(0, 0, std::min(getWidth(), canvasWidth), std::min(getHeight(), 46));
}

void MainPanel::showNotice(const juce::String& text)
{
    noticeText = text;
    noticeCountdown = 270;
    repaintHeader();
}

void MainPanel::updateBandTitles()
{
    const auto crossovers = [this](const char* lowMid, const char* midHigh) {
        return std::make_pair(parameterValue(tree, lowMid, 0.0f), parameterValue(tree, midHigh, 0.0f));
    };
    const std::pair<std::array<std::unique_ptr<BandStrip>, 3>*, std::pair<float, float>> modules[] {
        { &dynamicsStrips, crossovers("mbLowMid", "mbMidHigh") },
        { &exciterStrips, crossovers("excLowMid", "excMidHigh") },
        { &imagerStrips, crossovers("imgLowMid", "imgMidHigh") },
    };
    for (const auto& [strips, frequencies] : modules)
        for (int b = 0; b < 3; ++b)
            (*strips)[static_cast<size_t>(b)]->setTitle(BandStrip::titleForBand(b, frequencies.first, frequencies.second));
}

void MainPanel::updateReferenceLabel()
{
    juce::String text;
    if (processor.isReferenceLoaded())
    {
        const auto reference = processor.getReference();
        text = "Reference: " + reference.name + "  (" + juce::String(reference.lufs, 1) + " LUFS)";
    }
    else
    {
        text = "No reference loaded (REF in the header)";
    }
    referenceLabel.setText(text, juce::dontSendNotification);
}

void MainPanel::updateAssistButton()
{
    juce::String text = "ASSIST";
    bool lit = false;
    if (processor.isAssistantBusy())
    {
        text = "ANALYSING";
        lit = blink < 14;
    }
    else if (processor.getCaptureState() == CaptureState::capturing)
    {
        const double seconds = processor.getCapturedSeconds();
        text = "LISTENING " + juce::String(static_cast<int>(seconds)) + "s";
        lit = blink < 14;
        if (seconds >= 29.9)
            processor.stopAndAnalyse();
    }
    if (assistButton.getButtonText() != text)
        assistButton.setButtonText(text);
    assistButton.setToggleState(lit, juce::dontSendNotification);
}

void MainPanel::updateStatusText()
{
    const auto& p = processor.published;
    const bool bypass = parameterValue(tree, "bypass", 0.0f) > 0.5f;
    const bool delta = parameterValue(tree, "delta", 0.0f) > 0.5f;
    const bool matched = parameterValue(tree, "gainMatch", 0.0f) > 0.5f;

    juce::String text;
    if (bypass || delta)
    {
        text << (delta ? "DELTA" : "COMPARING INPUT");
        if (matched || delta)
        {
            const float gain = p.gainMatchDb.load();
            text << "  (matched " << (gain >= 0.0f ? "+" : "") << juce::String(gain, 1) << " dB)";
        }
        text << "\n";
    }
    const double rate = processor.getPublishedSampleRate();
    text << "Latency " << juce::String(processor.getLatencySamples() * 1000.0 / std::max(rate, 1.0), 1) << " ms    "
         << juce::String(rate / 1000.0, 1) << " kHz";

    if (text != statusText)
    {
        statusText = text;
        repaintHeader();
    }
}

void MainPanel::tick()
{
    history.update();   // every pending meter step into the ring
    spectrum.update();
    scope.update();
    loudnessPanel.update();
    chainStrip.syncOrder();
    levelMeters.update(processor.published); // peaks read and reset, ballistics and holds
    for (auto& strip : dynamicsStrips)
    {
        strip->updateMeter();
        strip->repaint();
    }
    updateBandTitles();
    blink = (blink + 1) % 20;

    const auto notice = processor.pollAssistant();
    if (notice.isNotEmpty())
        showNotice(notice);
    updateAssistButton();

    const auto referenceNotice = processor.pollReference();
    if (referenceNotice.isNotEmpty())
    {
        referenceLoadShown = false;
        showNotice(referenceNotice);
    }
    else if (referenceLoadShown && noticeText == referenceLoadNotice && processor.isReferenceLoading())
        noticeCountdown = std::max(noticeCountdown, 2); // stays up for as long as the load runs

    refButton.setToggleState(processor.isReferenceLoaded(), juce::dontSendNotification);
    updateReferenceLabel();

    if (highlightStrength > 0.0f)
    {
        highlightStrength = std::max(0.0f, highlightStrength - 0.04f);
        if (auto* section = findSection(highlightedKey))
            if (std::abs(section->getHighlight() - highlightStrength) > 0.01f)
                section->setHighlight(highlightStrength);
    }

    if (noticeCountdown > 0 && --noticeCountdown == 0)
        repaintHeader();

    updateStatusText();

    if (presetBox.getText() != processor.getCurrentPresetName() && ! presetBox.isPopupActive())
        presetBox.setText(processor.getCurrentPresetName(), juce::dontSendNotification);

    const auto targetText = juce::String(parameterValue(tree, "targetLufs", -14.0f), 1) + " LUFS";
    if (targetBox.getText() != targetText && ! targetBox.isPopupActive())
        targetBox.setText(targetText, juce::dontSendNotification);
}

// ---------------------------------------------------------------------------
// Header actions

void MainPanel::assistClicked()
{
    if (processor.isAssistantBusy())
        return;
    if (processor.getCaptureState() == CaptureState::capturing)
        processor.stopAndAnalyse();
    else
        processor.startCapture();
}

void MainPanel::refreshPresetBox()
{
    presetBox.clear(juce::dontSendNotification);
    for (int i = 0; i < processor.getNumPrograms(); ++i)
        if (const auto name = processor.getProgramName(i); name.isNotEmpty())
            presetBox.addItem(name, i + 1);

    userPresetCount = 0;
    auto files = processor.presetFolder().findChildFiles(juce::File::findFiles, false, "*.kvmaster");
    std::sort(files.begin(), files.end(),
              [](const juce::File& a, const juce::File& b) { return a.getFullPathName().compareIgnoreCase(b.getFullPathName()) < 0; });
    if (! files.isEmpty())
    {
        presetBox.addSectionHeading("User presets");
        for (const auto& file : files)
        {
            if (userPresetCount >= static_cast<int>(userPresetPaths.size()))
                break;
            const auto path = file.getFullPathName();
            userPresetPaths[static_cast<size_t>(userPresetCount)] = path;
            // The file name without its extension; a name that is all extension stays whole.
            const auto name = path.fromLastOccurrenceOf(juce::File::getSeparatorString(), false, false);
            const auto display = name.lastIndexOfChar('.') > 0 ? name.upToLastOccurrenceOf(".", false, false) : name;
            if (display.isNotEmpty())
                presetBox.addItem(display, 1000 + userPresetCount);
            ++userPresetCount;
        }
    }
    presetBox.setText(processor.getCurrentPresetName(), juce::dontSendNotification);
}

void MainPanel::presetChosen()
{
    const int id = presetBox.getSelectedId();
    if (id <= 0)
        return;
    if (id < 1000)
    {
        processor.setCurrentProgram(id - 1);
        return;
    }
    const int slot = id - 1000;
    if (slot < userPresetCount && ! processor.loadUserPreset(juce::File(userPresetPaths[static_cast<size_t>(slot)])))
        showNotice("Could not load the preset");
}

void MainPanel::saveClicked()
{
    auto* window = new juce::AlertWindow("Save preset", "Name for the new preset:", juce::MessageBoxIconType::NoIcon, this);
    window->setComponentID("savePresetDialog");
    openDialog = window;
    window->addTextEditor("name", processor.getCurrentPresetName());
    window->addButton("Save", 1, juce::KeyPress(juce::KeyPress::returnKey));
    window->addButton("Cancel", 0, juce::KeyPress(juce::KeyPress::escapeKey));
    juce::Component::SafePointer<MainPanel> panel(this);
    window->enterModalState(true, juce::ModalCallbackFunction::create([panel, window](int result) {
                                if (panel == nullptr || result != 1)
                                    return;
                                const auto name = window->getTextEditorContents("name");
                                if (panel->processor.saveUserPreset(name))
                                    panel->showNotice("Saved preset \"" + name + "\"");
                                else
                                    panel->showNotice("Could not save the preset");
                                panel->refreshPresetBox();
                            }),
                            true);
}

namespace
{
struct LoudnessPreset
{
    int id;
    float lufs;
    const char* name;
};

constexpr LoudnessPreset loudnessPresets[] { { 1, -23.0f, "Broadcast (EBU R128)" }, { 2, -16.0f, "Apple Music / Podcast" },
                                             { 3, -14.0f, "Spotify / YouTube / Tidal" }, { 4, -11.0f, "Loud streaming" },
                                             { 5, -9.0f, "Loud master (CD)" },          { 6, -7.0f, "Club / EDM" } };
constexpr int customLoudnessId = 99;
} // namespace

void MainPanel::refreshTargetBox()
{
    targetBox.clear(juce::dontSendNotification);
    for (const auto& preset : loudnessPresets)
        targetBox.addItem(juce::String(preset.lufs) + " LUFS   " + preset.name, preset.id);
    targetBox.addItem("Custom...", customLoudnessId);
    targetBox.setText(juce::String(parameterValue(tree, "targetLufs", -14.0f), 1) + " LUFS", juce::dontSendNotification);
}

void MainPanel::setTargetLufs(float lufs)
{
    if (auto* target = tree.getParameter("targetLufs"))
    {
        const auto& range = target->getNormalisableRange();
        target->beginChangeGesture();
        target->setValueNotifyingHost(range.convertTo0to1(range.snapToLegalValue(lufs)));
        target->endChangeGesture();
    }
}

void MainPanel::targetChosen()
{
    const int id = targetBox.getSelectedId();
    if (id <= 0)
        return;
    for (const auto& preset : loudnessPresets)
        if (preset.id == id)
        {
            setTargetLufs(preset.lufs);
            refreshTargetBox();
            return;
        }
    if (id != customLoudnessId)
        return;

    auto* window = new juce::AlertWindow("Target loudness", "Integrated loudness target (LUFS, -24 to -5):",
                                         juce::MessageBoxIconType::NoIcon, this);
    window->setComponentID("targetLoudnessDialog");
    openDialog = window;
    window->addTextEditor("lufs", juce::String(parameterValue(tree, "targetLufs", -14.0f), 1));
    window->addButton("OK", 1, juce::KeyPress(juce::KeyPress::returnKey));
    window->addButton("Cancel", 0, juce::KeyPress(juce::KeyPress::escapeKey));
    juce::Component::SafePointer<MainPanel> panel(this);
    window->enterModalState(true, juce::ModalCallbackFunction::create([panel, window](int result) {
                                if (panel == nullptr)
                                    return;
                                if (result == 1)
                                    panel->setTargetLufs(juce::jlimit(-24.0f, -5.0f, window->getTextEditorContents("lufs").getFloatValue()));
                                panel->refreshTargetBox();
                            }),
                            true);
}

juce::PopupMenu MainPanel::referenceMenu() const
{
    juce::PopupMenu menu;
    menu.addItem(1, "Load reference track...");
    const bool loaded = processor.isReferenceLoaded();
    juce::String clear = "Clear reference";
    if (loaded)
        clear << " (" << processor.getReference().name << ")";
    menu.addItem(2, clear, loaded);
    return menu;
}

void MainPanel::showReferenceMenu()
{
    juce::Component::SafePointer<MainPanel> panel(this);
    referenceMenu().showMenuAsync(juce::PopupMenu::Options().withTargetComponent(&refButton), [panel](int result) {
        if (panel != nullptr)
            panel->referenceMenuChosen(result);
    });
}

void MainPanel::referenceMenuChosen(int result)
{
    if (result == 2)
    {
        processor.clearReference();
        showNotice("Reference cleared");
        return;
    }
    if (result != 1)
        return;

    const auto music = juce::File::getSpecialLocation(juce::File::userMusicDirectory);
    juce::StringArray patterns;
    for (auto* extension = io::readableExtensions(); extension != nullptr && *extension != nullptr; ++extension)
        patterns.add(juce::String("*") + *extension);
    if (patterns.isEmpty())
        patterns.addTokens("*.wav;*.aif;*.aiff;*.flac;*.ogg;*.mp3", ";", {});
    referenceChooser = std::make_unique<juce::FileChooser>("Reference track", music.isDirectory() ? music : juce::File(),
                                                           patterns.joinIntoString(";"));
    juce::Component::SafePointer<MainPanel> panel(this);
    referenceChooser->launchAsync(juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                                  [panel](const juce::FileChooser& chooser) {
                                      if (panel != nullptr)
                                          panel->referenceFileChosen(chooser.getResult());
                                  });
}

void MainPanel::referenceFileChosen(const juce::File& file)
{
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return;
    // Measured on the processor's loader; tick() shows the outcome.
    processor.startReferenceLoad(file.getFullPathName());
    referenceLoadNotice = "Loading reference " + file.getFileName() + "...";
    referenceLoadShown = true;
    showNotice(referenceLoadNotice);
}

void MainPanel::paint(juce::Graphics& g)
{
    background.paint(g, { 0, 0, canvasWidth, canvasHeight }, [](juce::Graphics& bg) {
        drawEditorBackground(bg, { 0.0f, 0.0f, static_cast<float>(canvasWidth), static_cast<float>(canvasHeight) });

        // Logo: a growing wave under a red ceiling.
        juce::Path wave;
        for (int i = 0; i <= 26; ++i)
        {
            const float t = static_cast<float>(i) / 26.0f;
            const juce::Point<float> point(14.0f + 28.0f * t, 23.0f + 6.5f * std::sin(12.0f * t) * (0.4f + 0.6f * t));
            if (i == 0)
                wave.startNewSubPath(point);
            else
                wave.lineTo(point);
        }
        bg.setColour(Palette::accent);
        bg.strokePath(wave, juce::PathStrokeType(2.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
        bg.setColour(Palette::red);
        bg.fillRoundedRectangle(13.0f, 13.5f, 31.0f, 2.0f, 1.0f);

        bg.setFont(boldFont(21.0f, 0.0f));
        bg.setColour(Palette::text);
        bg.drawText("KV", juce::Rectangle<float>(50.0f, 8.0f, 30.0f, 30.0f), juce::Justification::centredLeft, false);
        bg.setColour(Palette::accent);
        bg.drawText("MASTER", juce::Rectangle<float>(78.0f, 8.0f, 100.0f, 30.0f), juce::Justification::centredLeft, false);
        bg.setFont(plainFont(10.0f));
        bg.setColour(Palette::textDim);
        bg.drawText("MASTERING", juce::Rectangle<float>(162.0f, 9.0f, 66.0f, 30.0f), juce::Justification::centredLeft, false);
    });

    g.setFont(plainFont(11.5f));
    if (noticeCountdown < 1)
    {
        g.setColour(Palette::textDim);
        g.drawFittedText(statusText, 1096, 4, 332, 38, juce::Justification::centredRight, 2);
    }
    else
    {
        g.setColour(Palette::violet);
        g.drawFittedText(noticeText, 1096, 4, 332, 38, juce::Justification::centredRight, 3);
    }
}

void MainPanel::resized()
{
    layoutHeader();
    layoutSections();
}

void MainPanel::layoutHeader()
{
    presetBox.setBounds(232, 11, 186, 26);
    saveButton.setBounds(422, 11, 48, 26);
    assistButton.setBounds(482, 11, 104, 26);
    headerTarget->setBounds(598, 11, 104, 26);
    targetBox.setBounds(706, 11, 112, 26);
    refButton.setBounds(822, 11, 46, 26);
    compareButton->setBounds(882, 11, 80, 26);
    matchButton->setBounds(966, 11, 58, 26);
    deltaButton->setBounds(1028, 11, 58, 26);

    chainStrip.setBounds(12, 54, 1416, 44);
    spectrum.setBounds(12, 106, 580, 284);
    history.setBounds(600, 106, 380, 284);
    scope.setBounds(988, 106, 196, 284);
    loudnessPanel.setBounds(1192, 106, 166, 284);
    levelMeters.setBounds(1366, 110, 62, 276);

    pageTabs[0]->setBounds(148, 398, 100, 24);
    pageTabs[1]->setBounds(254, 398, 110, 24);
    pageTabs[2]->setBounds(370, 398, 170, 24);
}

void MainPanel::layoutSections()
{
    inputSection.setBounds(12, 398, 128, 370);
    outputSection.setBounds(1280, 398, 148, 370);
    eqSection.setBounds(148, 430, 372, 338);
    dynEqSection.setBounds(528, 430, 410, 338);
    stabSection.setBounds(946, 430, 326, 338);
    glueSection.setBounds(148, 430, 300, 338);
    dynamicsSection.setBounds(456, 430, 546, 338);
    maxSection.setBounds(1010, 430, 262, 338);
    exciterSection.setBounds(148, 430, 520, 338);
    imagerSection.setBounds(676, 430, 596, 338);

    // Input: one column of three knobs.
    {
        const auto area = inputSection.contentArea().withTrimmedTop(4);
        for (size_t i = 0; i < inputKnobs.size(); ++i)
            inputKnobs[i]->setBounds(gridCell(area, 3, 1, static_cast<int>(i)));
    }

    // Output: gain on top, then the dither and monitor rows.
    {
        auto area = outputSection.contentArea().withTrimmedTop(4);
        outputGain->setBounds(area.removeFromTop(area.getHeight() / 2));
        ditherChoice->setBounds(area.removeFromTop(46).reduced(4, 2));
        area.removeFromTop(8);
        monitorChoice->setBounds(area.removeFromTop(46).reduced(4, 2));
    }

    // EQ: band tabs, the selected band's row, then the cut filters.
    {
        const auto content = eqSection.contentArea();
        auto area = content;
        const auto tabRow = area.removeFromTop(22);
        const int tabWidth = content.getWidth() / 6;
        area.removeFromTop(6);
        auto row1 = area.removeFromTop(area.getHeight() / 2);
        const auto row2 = area;
        const int column = content.getWidth() / 4;
        for (size_t b = 0; b < eqBands.size(); ++b)
        {
            auto& band = eqBands[b];
            band.tab->setBounds(juce::Rectangle<int>(tabRow.getX() + static_cast<int>(b) * tabWidth, tabRow.getY(), tabWidth, 22).reduced(1, 0));
            auto row = row1;
            band.freq->setBounds(row.removeFromLeft(column));
            band.gain->setBounds(row.removeFromLeft(column));
            band.q->setBounds(row.removeFromLeft(column));
            band.mode->setBounds(row.withSizeKeepingCentre(row.getWidth() - 4, 46));
        }
        eqLowCut->setBounds(gridCell(row2, 4, 4, 0));
        eqHighCut->setBounds(gridCell(row2, 4, 4, 1));
    }

    // Dynamic EQ: band tabs, the selected band's four knobs, then attack and release.
    {
        const auto content = dynEqSection.contentArea();
        auto area = content;
        const auto tabRow = area.removeFromTop(22);
        const int tabWidth = content.getWidth() / 6;
        area.removeFromTop(6);
        const auto row1 = area.removeFromTop(area.getHeight() / 2);
        const auto row2 = area;
        for (size_t b = 0; b < dynEqBands.size(); ++b)
        {
            auto& band = dynEqBands[b];
            band.tab->setBounds(juce::Rectangle<int>(tabRow.getX() + static_cast<int>(b) * tabWidth, tabRow.getY(), tabWidth, 22).reduced(1, 0));
            band.freq->setBounds(gridCell(row1, 4, 4, 0));
            band.q->setBounds(gridCell(row1, 4, 4, 1));
            band.threshold->setBounds(gridCell(row1, 4, 4, 2));
            band.range->setBounds(gridCell(row1, 4, 4, 3));
            const auto first = gridCell(row2, 4, 4, 0);
            band.mode->setBounds(first.withSizeKeepingCentre(first.getWidth() - 4, 46));
        }
        dynEqAttack->setBounds(gridCell(row2, 4, 4, 1));
        dynEqRelease->setBounds(gridCell(row2, 4, 4, 2));
    }

    // Stabilizer: target on top, reference status at the bottom, knobs between.
    {
        const auto content = stabSection.contentArea();
        auto area = content;
        stabTarget->setBounds(area.removeFromTop(44).reduced(2));
        area.removeFromTop(4);
        referenceLabel.setBounds(area.removeFromBottom(20));
        const auto row = area.withSizeKeepingCentre(area.getWidth(), std::min(area.getHeight(), 120));
        const int column = content.getWidth() / 3;
        for (size_t i = 0; i < stabKnobs.size(); ++i)
            stabKnobs[i]->setBounds(row.getX() + static_cast<int>(i) * column, row.getY(), column, row.getHeight());
    }

    // Glue: a column of choices, then a two-by-two grid of knobs.
    {
        const auto content = glueSection.contentArea();
        auto area = content;
        auto left = area.removeFromLeft(std::min(100, area.getWidth()));
        const int rowHeight = content.getHeight() / 3;
        for (size_t i = 0; i < glueChoices.size(); ++i)
        {
            const auto row = i + 1 < glueChoices.size() ? left.removeFromTop(rowHeight) : left;
            glueChoices[i]->setBounds(row.withSizeKeepingCentre(row.getWidth() - 4, 46));
        }
        for (size_t i = 0; i < glueKnobs.size(); ++i)
            glueKnobs[i]->setBounds(gridCell(area, 4, 2, static_cast<int>(i)));
    }

    // Dynamics: crossovers and mix on top, three band strips below.
    {
        const auto content = dynamicsSection.contentArea();
        auto area = content;
        const auto top = area.removeFromTop(84);
        const int column = content.getWidth() / 3;
        for (size_t i = 0; i < dynamicsTopKnobs.size(); ++i)
            dynamicsTopKnobs[i]->setBounds(top.getX() + static_cast<int>(i) * column, top.getY(), column, top.getHeight());
        area.removeFromTop(2);
        for (size_t i = 0; i < dynamicsStrips.size(); ++i)
        {
            dynamicsStrips[i]->setBounds(
                juce::Rectangle<int>(area.getX() + static_cast<int>(i) * column, area.getY(), column, area.getHeight()).reduced(2, 0));
            // SOLO takes the grid's empty sixth cell.
            const auto cell = dynamicsStrips[i]->cellBounds(5).reduced(5, 0);
            soloPills[i]->setBounds(cell.withSizeKeepingCentre(cell.getWidth(), 22));
        }
    }

    // Maximizer: character and TRUE PEAK, a grid of four knobs, TO TARGET at the bottom.
    {
        auto area = maxSection.contentArea();
        auto top = area.removeFromTop(46);
        maxCharacter->setBounds(top.removeFromLeft(top.getWidth() / 2).reduced(2, 0));
        const auto right = top.reduced(4, 0);
        truePeakPill->setBounds(right.withTrimmedTop(15).withHeight(std::min(24, std::max(0, right.getHeight() - 15))));
        toTargetButton.setBounds(area.removeFromBottom(24).reduced(40, 0));
        area.removeFromBottom(4);
        for (size_t i = 0; i < maxKnobs.size(); ++i)
            maxKnobs[i]->setBounds(gridCell(area, 4, 2, static_cast<int>(i)));
    }

    // Exciter: mode and crossovers on top, three band strips below.
    {
        const auto content = exciterSection.contentArea();
        auto area = content;
        auto top = area.removeFromTop(84);
        const auto third = top.removeFromLeft(content.getWidth() / 3);
        exciterMode->setBounds(third.withSizeKeepingCentre(top.getWidth() / 3 - 12, 46));
        const int crossoverWidth = top.getWidth() / 2;
        for (size_t i = 0; i < exciterCrossovers.size(); ++i)
            exciterCrossovers[i]->setBounds(top.getX() + static_cast<int>(i) * crossoverWidth, top.getY(), crossoverWidth, top.getHeight());
        area.removeFromTop(4);
        const int stripHeight = area.getHeight() - area.getHeight() / 5;
        const int column = content.getWidth() / 3;
        for (size_t i = 0; i < exciterStrips.size(); ++i)
            exciterStrips[i]->setBounds(
                juce::Rectangle<int>(area.getX() + static_cast<int>(i) * column, area.getY(), column, stripHeight).reduced(2, 0));
    }

    // Imager: four knobs on top, three band strips below.
    {
        const auto content = imagerSection.contentArea();
        auto area = content;
        const auto top = area.removeFromTop(100);
        const int knobWidth = content.getWidth() / 4;
        for (size_t i = 0; i < imagerKnobs.size(); ++i)
            imagerKnobs[i]->setBounds(top.getX() + static_cast<int>(i) * knobWidth, top.getY(), knobWidth, top.getHeight());
        area.removeFromTop(4);
        const int stripHeight = area.getHeight() - area.getHeight() / 8;
        const int column = content.getWidth() / 3;
        for (size_t i = 0; i < imagerStrips.size(); ++i)
            imagerStrips[i]->setBounds(
                juce::Rectangle<int>(area.getX() + static_cast<int>(i) * column, area.getY(), column, stripHeight).reduced(2, 0));
    }
}

} // namespace kvm
