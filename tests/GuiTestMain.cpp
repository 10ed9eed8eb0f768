// Test entry for the tests that show windows or run the editor: the
// framework's GUI initialised on this (the message) thread, an X error on the
// virtual display kept from ending the run, and a home of the process's own.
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

    // The editor lists, saves and loads user presets in the home and starts
    // the reference chooser in its music folder: never the user's files or
    // another test process's.
    std::string home = "/tmp/" KVM_TEST_NAME "-home-XXXXXX";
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
