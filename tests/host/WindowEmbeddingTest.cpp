// The framework's window embedding, which the hosted editors' windows use on
// Linux: a plug-in window that resizes itself while its host window closes
// must not leave a deferred call into the closed window behind.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1 // the framework's own display connection
#include <gtest/gtest.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <chrono>
#include <thread>

#if JUCE_LINUX
 #include <juce_events/native/juce_linux_EventLoopInternal.h>

TEST(WindowEmbedding, APluginWindowResizedAsItsHostWindowClosesLeavesNoCallBehind)
{
    Display* display = juce::XWindowSystem::getInstance()->getDisplay();
    ASSERT_NE(display, nullptr);
    // The plug-in's window: a window of the display that the framework did not make.
    const auto pluginWindow = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 100, 100, 0, 0, 0);
    XSync(display, False);

    juce::Component hostWindow;
    hostWindow.setSize(200, 200);
    // Like a VST 3 host's: the host window does not follow the plug-in's size.
    auto embedding = std::make_unique<juce::XEmbedComponent>(static_cast<unsigned long>(pluginWindow), true, false);
    hostWindow.addAndMakeVisible(*embedding);
    embedding->setBounds(hostWindow.getLocalBounds());
    hostWindow.addToDesktop(0);
    hostWindow.setVisible(true);
    juce::MessageManager::getInstance()->runDispatchLoopUntil(200);

    // The plug-in resizes its window; the host takes the window system's
    // event, which defers a call, and closes before the call runs.
    XResizeWindow(display, pluginWindow, 150, 120);
    XSync(display, False);
    // Only the window system's events are handled (as when they arrive at the
    // end of a round of the event loop): the deferred call waits in the queue.
    const int hostConnection = ConnectionNumber(display);
    juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(hostConnection);
    embedding.reset();
    hostWindow.removeFromDesktop();

    // The deferred call runs now; under the sanitizers a call into the freed
    // embedding is reported here.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
    XDestroyWindow(display, pluginWindow);
    XSync(display, False);
    SUCCEED();
}
#endif
