#pragma once

#include "ui/MainPanel.h"
#include "ui/MasterLookAndFeel.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace kvm
{

class MasterProcessor;

// The plug-in window: the main panel's fixed 1440 x 780 canvas scaled
// uniformly to the window, which the host may resize at the canvas's aspect
// ratio between half and twice the canvas size.
class MasterEditor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    static constexpr int minWidth = 720, minHeight = 390;
    static constexpr int maxWidth = 2880, maxHeight = 1560;
    static constexpr int initialWidth = 1296, initialHeight = 702;
    static constexpr int tickMilliseconds = 33;

    explicit MasterEditor(MasterProcessor& owner);
    ~MasterEditor() override;

    MainPanel& getPanel() noexcept { return panel; }

    void paint(juce::Graphics&) override;
    void resized() override;

private:
    void timerCallback() override;

    MasterLookAndFeel style;       // set on the editor; every child inherits it
    MainPanel panel;               // the design canvas
    juce::TooltipWindow tooltips;  // tips after the mouse rests 600 ms

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MasterEditor)
};

} // namespace kvm
