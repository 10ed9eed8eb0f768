#pragma once

// What the editor benchmarks share: the framework's GUI side on a display.
#include <juce_gui_basics/juce_gui_basics.h>

#if JUCE_LINUX
 #include <X11/Xlib.h>
#endif

namespace kvmbench
{

// Sets up the framework's GUI side on this (the main) thread and keeps it to
// the end: shut down from a static destructor it would outlive the
// framework's own statics.
inline void initialiseGui()
{
#if JUCE_LINUX
    // A window on a virtual display may raise harmless X errors; the default
    // handler would end the process on the first one.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
#endif
    static auto* gui = new juce::ScopedJuceInitialiser_GUI();
    juce::ignoreUnused(gui);
}

} // namespace kvmbench
