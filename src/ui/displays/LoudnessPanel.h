#pragma once

#include "ui/Style.h"
#include "ui/displays/DisplayFrame.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

namespace kvm
{

class MasterProcessor;

// The column of loudness readouts: the output's integrated loudness, large and
// coloured against the target, then short-term, momentary, range, held true
// peak, peak-to-loudness ratio and the input's integrated loudness. A click
// restarts the integrated measurement.
class LoudnessPanel : public juce::Component, public juce::SettableTooltipClient
{
public:
    explicit LoudnessPanel(MasterProcessor& processor);
    ~LoudnessPanel() override;

    // Every editor tick: takes the published readouts and the target and ceiling, and redraws.
    void update();

    // Colour of the integrated reading for a difference d = integrated - target
    // (teal within +-1 LU, orange above, cream below, dim without a reading).
    static juce::Colour integratedColour(float integrated, float target) noexcept;
    // Whether a held true peak is drawn as over the ceiling.
    static bool truePeakOver(float truePeak, float ceiling) noexcept;

    // The shown output integrated, short-term and momentary loudness, range,
    // held true peak and input integrated loudness, in that order.
    std::array<float, 6> getReadings() const noexcept
    {
        return { integratedOut, shortTermOut, momentaryOut, rangeOut, truePeakHeld, integratedIn };
    }

    void mouseDown(const juce::MouseEvent&) override;
    void paint(juce::Graphics&) override;
    void paintOverChildren(juce::Graphics&) override;

private:
    MasterProcessor& processor;

    float integratedOut = -100.0f; // output integrated loudness, LUFS
    float shortTermOut = -100.0f;  // output short-term loudness, LUFS
    float momentaryOut = -100.0f;  // output momentary loudness, LUFS
    float rangeOut = 0.0f;         // output loudness range, LU
    float truePeakHeld = -100.0f;  // held true peak, dBTP
    float integratedIn = -100.0f;  // input integrated loudness, LUFS
    float targetLufs = -14.0f;     // the target loudness parameter
    float ceilingDb = -1.0f;       // the Maximizer's ceiling parameter

    CachedDrawing background; // the screen
    DisplayGlass glass;       // the glass over everything

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(LoudnessPanel)
};

} // namespace kvm
