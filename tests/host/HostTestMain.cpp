// Test entry for the hosted-plug-in tests: the framework's message manager must
// exist before any plug-in format is used, and an X error must not kill the run.
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#if JUCE_LINUX
 #include <X11/Xlib.h>
#endif

int main(int argc, char** argv)
{
#if JUCE_LINUX
    // Plug-in windows on a virtual display may raise harmless X errors; the
    // default handler would end the process on the first one.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
#endif
    juce::ScopedJuceInitialiser_GUI framework;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
