// Test entry for the hosted-plug-in tests: the framework's message manager must
// exist before any plug-in format is used, and an X error must not kill the run.
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#if JUCE_LINUX
 #include <X11/Xlib.h>
 #include <cstdlib>
 #include <string>
 #include <sys/stat.h>
#endif

int main(int argc, char** argv)
{
#if JUCE_LINUX
    // Plug-in windows on a virtual display may raise harmless X errors; the
    // default handler would end the process on the first one.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

    // The framework's LV2 host always reads ~/.lv2 first and ignores a second
    // bundle with the same URI, so an installed copy would shadow the one just
    // built. An empty home of the tests' own keeps them on the built bundles
    // (and away from the user's presets).
    const std::string home = std::string(KVM_REFERENCE_RENDER_DIR) + "/../host-test-home";
    mkdir(home.c_str(), 0755);
    setenv("HOME", home.c_str(), 1);
#endif
    juce::ScopedJuceInitialiser_GUI framework;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
