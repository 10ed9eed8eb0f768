#pragma once

// The editor inside a host window on the (virtual) display, for tests that
// drive it with real mouse events.
#include "core/MasterProcessor.h"
#include "ui/MasterEditor.h"
#include "ui/UiSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace kvmtest
{
using namespace kvm;

inline juce::Component* findById(juce::Component& root, const juce::String& id)
{
    if (root.getComponentID() == id)
        return &root;
    for (auto* child : root.getChildren())
        if (auto* found = findById(*child, id))
            return found;
    return nullptr;
}

// The editor inside a host window larger than its largest size, as a DAW
// embeds it; the window is on the display, so events and repaints are real.
struct WindowFixture : ::testing::Test
{
    MasterProcessor processor;
    std::unique_ptr<MasterEditor> editor = std::make_unique<MasterEditor>(processor);
    juce::Component window;
    Mouse mouse { window };

    WindowFixture()
    {
        window.setSize(3000, 1700);
        window.addAndMakeVisible(*editor);
        editor->setSize(MainPanel::canvasWidth, MainPanel::canvasHeight); // scale 1: canvas pixels are window pixels
        window.addToDesktop(0);
        window.setVisible(true);
        pump();
    }

    ~WindowFixture() override
    {
        editor.reset();
        window.removeFromDesktop();
    }

    MainPanel& panel() { return editor->getPanel(); }

    template <typename Type>
    Type& control(const juce::String& id)
    {
        auto* found = dynamic_cast<Type*>(findById(panel(), id));
        if (found == nullptr)
            throw std::runtime_error(("no control " + id).toStdString());
        return *found;
    }

    juce::RangedAudioParameter& parameter(const char* id) { return *processor.getParameters().getParameter(id); }

    void setParameter(const char* id, float normalised)
    {
        auto& p = parameter(id);
        p.beginChangeGesture();
        p.setValueNotifyingHost(normalised);
        p.endChangeGesture();
        pump();
    }

    juce::Point<float> centreOf(Knob& knob) { return knob.getSlider().getBounds().toFloat().getCentre(); }
};

} // namespace kvmtest
