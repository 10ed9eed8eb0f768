#pragma once

// The song at a glance: its waveform and short-term loudness over time, and
// the same of its master once one has been exported or analysed, so the user
// sees where the song is loud and what the chain did. A click seeks, a drag
// chooses the region to loop. It draws only from the state its update gives.
#include "app/SongAnalysis.h"

#include "ui/Style.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace kvm::app
{

class SongOverview : public juce::Component
{
public:
    struct State
    {
        std::shared_ptr<const SongSketch> song, master;
        juce::String masterSource;     // "analysed", "exported to x.wav"
        bool masterStale = false;      // the chain changed since
        double length = 0.0;           // seconds
        double position = 0.0;         // seconds
        double loopStart = 0.0, loopEnd = 0.0;
        bool loopOn = false;
        double heardStart = 0.0, heardEnd = 0.0; // what the Assistant listens to; equal when unknown
        float readingProgress = -1.0f; // 0..1 while the song is read through
        float masterProgress = -1.0f;  // 0..1 while the master is analysed
        juce::String emptyText;        // shown when there is no song

        bool operator==(const State& other) const noexcept;
        bool operator!=(const State& other) const noexcept { return ! (*this == other); }
    };

    SongOverview();

    // Takes the state to draw; repaints when it differs.
    void update(const State& state);
    const State& getState() const noexcept { return state; }

    std::function<void(double seconds)> onSeek;
    std::function<void(double start, double end)> onLoop;

    void paint(juce::Graphics&) override;
    void resized() override;
    void mouseDown(const juce::MouseEvent&) override;
    void mouseDrag(const juce::MouseEvent&) override;
    void mouseUp(const juce::MouseEvent&) override;

    // The plot area inside the screen frame, and the time at an x in it.
    juce::Rectangle<float> plotArea() const noexcept;
    double secondsAt(float x) const noexcept;
    float xAt(double seconds) const noexcept;

private:
    void drawSketch(juce::Graphics& g, const SongSketch& sketch, juce::Rectangle<float> area, juce::Colour wave,
                    juce::Colour loudness, float waveAlpha) const;

    void drawStill(juce::Graphics& g) const; // what changes only with the song, its master or the size

    State state;
    CachedDrawing still;                    // drawStill's picture
    float dragFrom = -1.0f, dragTo = -1.0f; // canvas x of a drag in progress
    bool dragging = false;
};

} // namespace kvm::app
