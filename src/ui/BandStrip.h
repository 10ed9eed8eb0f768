#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <vector>

namespace kvm
{

// "1.2k" from 1000 Hz up, else the rounded frequency ("120").
juce::String formatFrequency(float hz);

// The inset panel of one band (LOW, MID, HIGH) of a three-band module: LED,
// title with the band's frequency range, a grid of the band's controls and,
// for the Dynamics bands, a gain-reduction bar.
class BandStrip : public juce::Component
{
public:
    // meterSource: the band's published gain reduction in positive dB, or null.
    BandStrip(const juce::String& title, juce::Colour colour, const std::atomic<float>* meterSource);

    // The controls (children the panel made, not owned) in grid order; a null
    // entry keeps its cell empty.
    void setControls(std::vector<juce::Component*> controls, int columns);
    // Cell `index` of the control grid in local coordinates.
    juce::Rectangle<int> cellBounds(int index) const;

    void setTitle(const juce::String& text);
    const juce::String& getTitle() const noexcept { return title; }

    // Strip titles from the two crossover frequencies of a module.
    static juce::String titleForBand(int band, float lowMid, float midHigh);

    // Takes the current reduction: the bar holds peaks and falls 0.4 dB per call.
    void updateMeter() noexcept;
    float getShownReduction() const noexcept { return shownReduction; }

    // Header areas in local coordinates: the title, the reduction readout
    // (empty where the title would run into its text) and the reduction bar
    // (empty without a meter).
    juce::Rectangle<float> getTitleArea() const noexcept { return titleArea; }
    juce::Rectangle<float> getReadoutArea() const noexcept { return readoutArea; }
    juce::Rectangle<float> getBarArea() const noexcept { return barArea; }

    void paint(juce::Graphics&) override;
    void resized() override;

private:
    void layOutHeader();

    juce::String title;                          // band name and range
    juce::Colour colour;                         // the band's colour
    const std::atomic<float>* meter = nullptr;   // published reduction in dB, or none
    std::vector<juce::Component*> controls;      // grid entries, null for empty cells
    int columns = 2;                             // grid columns
    float shownReduction = 0.0f;                 // the bar's value after decay, dB
    juce::Rectangle<float> titleArea;            // where the title is drawn
    juce::Rectangle<float> readoutArea;          // reduction in dB as text, or empty
    juce::Rectangle<float> barArea;              // the bar's well, or empty

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(BandStrip)
};

} // namespace kvm
