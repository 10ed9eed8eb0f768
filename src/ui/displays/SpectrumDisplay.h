#pragma once

#include "analysis/SpectrumAnalyser.h"
#include "core/EngineSettings.h"
#include "ui/Style.h"
#include "ui/displays/DisplayFrame.h"
#include "ui/displays/ResponseCurves.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <vector>

namespace kvm
{

class MasterProcessor;

// The "EQ / SPECTRUM" display: input and output spectra, the target tonal
// balance, the responses of the EQ, the Stabilizer and the dynamic EQ, and
// draggable nodes for the EQ and dynamic-EQ bands.
class SpectrumDisplay : public juce::Component, public juce::SettableTooltipClient
{
public:
    static constexpr int kNumEqBands = 6;
    static constexpr int kNumDynEqBands = 4;
    static constexpr float kNodeGainLimitDb = 12.0f; // a dragged node's gain stays within this
    static constexpr float kWheelStep = 0.04f;       // normalised Q change per wheel notch

    // A node: kind 0 = EQ band (0..5), kind 1 = dynamic-EQ band (0..3), kind -1 = none.
    struct NodeRef
    {
        static constexpr int none = -1, eq = 0, dynEq = 1;
        int kind = none;
        int band = 0;

        bool isNone() const noexcept { return kind == none; }
        bool operator==(const NodeRef& other) const noexcept
        {
            return kind == other.kind && (kind == none || band == other.band);
        }
        bool operator!=(const NodeRef& other) const noexcept { return !(*this == other); }
    };

    // The plot inside the component: a logarithmic frequency axis from 20 Hz
    // to 20 kHz, a gain axis of +-15 dB and a spectrum axis of -96..-12 dB.
    struct Geometry
    {
        float x0 = 0.0f, y0 = 0.0f; // top-left corner of the plot
        float pw = 0.0f, ph = 0.0f; // plot width and height

        static Geometry forSize(int width, int height) noexcept;
        float xOf(float frequency) const noexcept;
        float frequencyAt(float x) const noexcept; // limited to 20 Hz .. 20 kHz
        float yOfGain(float gainDb) const noexcept;
        float gainAt(float y) const noexcept;      // y limited to the plot first
        float yOfLevel(float levelDb) const noexcept; // level limited to -96..-12 dB
        juce::Rectangle<float> plot() const noexcept { return { x0, y0, pw, ph }; }
    };

    // One point of a drawn response: frequency (Hz) and value (dB).
    struct CurvePoint
    {
        float frequency;
        float db;
    };

    explicit SpectrumDisplay(MasterProcessor& processor);
    ~SpectrumDisplay() override;

    // Every editor tick: takes the new display audio, analyses it, reads the
    // parameters and published values, and redraws.
    void update();

    void setSelectedEqBand(int band);
    void setSelectedDynEqBand(int band);
    int getSelectedEqBand() const noexcept { return selectedEqBand; }
    int getSelectedDynEqBand() const noexcept { return selectedDynEqBand; }

    // Called with the band when the user grabs a node.
    std::function<void(int)> onEqBandSelected;
    std::function<void(int)> onDynEqBandSelected;

    Geometry geometry() const noexcept { return Geometry::forSize(getWidth(), getHeight()); }
    // Where a node is drawn, and the node a position hits (dynamic-EQ nodes
    // first while the dynamic EQ is on; within 10 px of the centre).
    juce::Point<float> nodeCentre(NodeRef node) const noexcept;
    NodeRef nodeAt(juce::Point<float> position) const noexcept;
    NodeRef getHoverTarget() const noexcept { return hoverTarget; }

    // The EQ response as drawn (after the +-40 dB limit), one point per column.
    const std::vector<CurvePoint>& getEqCurve() const noexcept { return eqCurve; }
    // Whether the target line is drawn (the output is not silent).
    bool isTargetShown() const noexcept { return targetShown; }

    void mouseMove(const juce::MouseEvent&) override;
    void mouseExit(const juce::MouseEvent&) override;
    void mouseDown(const juce::MouseEvent&) override;
    void mouseDrag(const juce::MouseEvent&) override;
    void mouseUp(const juce::MouseEvent&) override;
    void mouseDoubleClick(const juce::MouseEvent&) override;
    void mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void paint(juce::Graphics&) override;
    void paintOverChildren(juce::Graphics&) override;
    void resized() override;

private:
    struct NodeParameters
    {
        juce::RangedAudioParameter* frequency = nullptr;
        juce::RangedAudioParameter* gain = nullptr; // EQ gain, or dynamic-EQ range
        juce::RangedAudioParameter* width = nullptr; // Q
    };

    // A point of the drawn curves: its x, frequency and point on the unit circle.
    struct Column
    {
        float x;
        float frequency;
        ResponsePoint point;
    };

    // Reads parameters and published values and rebuilds everything drawn.
    void refresh();
    void prepareColumns(const Geometry& geo);
    void buildSpectra(const Geometry& geo);
    void buildResponses(const Geometry& geo);
    void buildNodes(const Geometry& geo);
    void paintGrid(juce::Graphics& g) const;
    void paintNode(juce::Graphics& g, NodeRef node, juce::Colour colour, bool active, const juce::String& label) const;

    const NodeParameters& parametersOf(NodeRef node) const noexcept;
    void setHover(NodeRef node);
    static void sendValue(juce::RangedAudioParameter* p, float realValue);

    MasterProcessor& processor;

    SpectrumFft fft;                 // FFT engine, work buffer and window shared by the analysers
    SpectrumAnalyser inputAnalyser;  // raw input
    SpectrumAnalyser outputAnalyser; // final output

    std::array<NodeParameters, kNumEqBands> eqNodes;
    std::array<NodeParameters, kNumDynEqBands> dynEqNodes;
    juce::RangedAudioParameter* eqOnParameter = nullptr;

    int selectedEqBand = 2;    // drawn highlighted
    int selectedDynEqBand = 0; // drawn highlighted
    NodeRef dragTarget;        // node being dragged
    NodeRef hoverTarget;       // node under the mouse

    // What is drawn, read by refresh().
    EngineSettings settings;                        // parameter values as the engine takes them
    double sampleRate = 48000.0;                    // of every curve, at least 8 kHz
    std::array<float, kNumTonalBands> stabGain {};  // Stabilizer corrections, dB
    std::array<float, kNumDynEqBands> dynEqGain {}; // dynamic-EQ gains, dB
    TonalCurve targetCurve {};                      // target tonal balance

    // The columns of the curves, for the size and rate they were made for.
    std::vector<Column> columns;       // every 2 px: spectra, EQ, Stabilizer
    std::vector<Column> coarseColumns; // every 3 px: target, dynamic EQ
    juce::Rectangle<int> columnsSize;
    double columnsRate = 0.0;

    // The values each response was last built from; a response is rebuilt
    // only when they change.
    EqualiserSettings builtEq;
    std::array<float, kNumTonalBands> builtStabGain {};
    DynamicEqSettings builtDeq;
    std::array<float, kNumDynEqBands> builtDynEqGain {};
    bool eqBuilt = false, stabBuilt = false, dynEqBuilt = false;

    // Drawing built by refresh(), in component coordinates.
    juce::Path outputArea, inputLine;    // spectra
    juce::Path targetLine;               // dashed outline of the target
    bool targetShown = false;
    juce::Path stabLine;                 // dashed outline of the Stabilizer's response
    juce::Path eqArea, eqLine;           // EQ response filled to 0 dB, and its outline
    std::array<juce::Path, kNumDynEqBands> dynEqAreas; // dynamic-EQ responses filled to 0 dB
    std::vector<CurvePoint> eqCurve;     // EQ response per column
    std::array<juce::Point<float>, kNumEqBands> eqCentres {};
    std::array<juce::Point<float>, kNumDynEqBands> dynEqCentres {};

    CachedDrawing background; // screen, grid and labels
    DisplayGlass glass;       // the glass over everything

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SpectrumDisplay)
};

} // namespace kvm
