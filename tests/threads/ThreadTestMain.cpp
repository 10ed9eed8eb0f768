// Test entry for the thread stress test: the framework's GUI on this (the
// message) thread, X errors on the virtual display kept harmless, and a home
// of the process's own for the presets it saves.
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
    std::string home = "/tmp/kvm-thread-home-XXXXXX";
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
