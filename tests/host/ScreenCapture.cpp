#include "ScreenCapture.h"

#include "HostedPlugin.h"

#if JUCE_WINDOWS
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #include <windows.h>
#elif JUCE_LINUX
 #include <X11/Xlib.h>
 #include <X11/Xutil.h>
#endif

namespace kvmtest
{

juce::Image captureScreen(juce::Rectangle<int> area)
{
    juce::Image image(juce::Image::RGB, std::max(1, area.getWidth()), std::max(1, area.getHeight()), true);
#if JUCE_LINUX
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return image;
    const int screen = DefaultScreen(display);
    const juce::Rectangle<int> screenArea(0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen));
    const auto visible = area.getIntersection(screenArea);
    if (! visible.isEmpty())
        if (XImage* shot = XGetImage(display, RootWindow(display, screen), visible.getX(), visible.getY(),
                                     static_cast<unsigned>(visible.getWidth()), static_cast<unsigned>(visible.getHeight()), AllPlanes, ZPixmap))
        {
            for (int y = 0; y < visible.getHeight(); ++y)
                for (int x = 0; x < visible.getWidth(); ++x)
                {
                    const auto pixel = XGetPixel(shot, x, y);
                    image.setPixelAt(visible.getX() - area.getX() + x, visible.getY() - area.getY() + y,
                                     juce::Colour(static_cast<juce::uint8>((pixel >> 16) & 0xff), static_cast<juce::uint8>((pixel >> 8) & 0xff),
                                                  static_cast<juce::uint8>(pixel & 0xff)));
                }
            XDestroyImage(shot);
        }
    XCloseDisplay(display);
#elif JUCE_WINDOWS
    HDC screenDc = GetDC(nullptr);
    HDC memoryDc = CreateCompatibleDC(screenDc);
    BITMAPINFO info {};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = image.getWidth();
    info.bmiHeader.biHeight = -image.getHeight(); // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screenDc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap != nullptr && bits != nullptr)
    {
        auto previous = SelectObject(memoryDc, bitmap);
        BitBlt(memoryDc, 0, 0, image.getWidth(), image.getHeight(), screenDc, area.getX(), area.getY(), SRCCOPY);
        GdiFlush();
        const auto* pixels = static_cast<const juce::uint32*>(bits);
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
            {
                const auto p = pixels[y * image.getWidth() + x];
                image.setPixelAt(x, y, juce::Colour(static_cast<juce::uint8>((p >> 16) & 0xff), static_cast<juce::uint8>((p >> 8) & 0xff),
                                                    static_cast<juce::uint8>(p & 0xff)));
            }
        SelectObject(memoryDc, previous);
    }
    if (bitmap != nullptr)
        DeleteObject(bitmap);
    DeleteDC(memoryDc);
    ReleaseDC(nullptr, screenDc);
#endif
    return image;
}

juce::File saveScreenshot(const juce::Image& image, const juce::String& name)
{
    const auto folder = juce::File(hostPath(KVM_SCREENSHOT_DIR));
    folder.createDirectory();
    const auto file = folder.getChildFile(name + ".png");
    file.deleteFile();
    juce::FileOutputStream stream(file);
    if (stream.openedOk())
        juce::PNGImageFormat().writeImageToStream(image, stream);
    return file;
}

} // namespace kvmtest
