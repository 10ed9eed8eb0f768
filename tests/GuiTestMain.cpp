// Test entry for the editor tests: the framework's GUI must be initialised on
// this (the message) thread, and an X error on the virtual display must not
// end the run.
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#if JUCE_LINUX
 #include <X11/Xlib.h>
 #include <cstdlib>
 #include <string>
#endif

int main(int argc, char** argv)
{
#if JUCE_LINUX
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

    // A home of this process's own: the editor lists, saves and loads user
    // presets there and starts the reference chooser in its music folder,
    // never touching the user's files or another test process's.
    std::string home = "/tmp/kvm-ui-home-XXXXXX";
    if (mkdtemp(home.data()) != nullptr)
        setenv("HOME", home.c_str(), 1);
#endif
    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI framework;
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
#if JUCE_LINUX
    juce::File(home).deleteRecursively();
#endif
    return result;
}
