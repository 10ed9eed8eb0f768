/*
 * Reads the screen back as images and plays the part of a user at the mouse and keyboard, talking
 * to X11 on Linux and to GDI and the input queue on Windows. On Linux each public call that needs
 * the display opens a connection of its own and closes it again, so no state passes between calls,
 * and a display that cannot be opened gives a black image, an empty rectangle, false or no action.
 * Input calls return once their events are sent, not once a window has reacted, so callers wait
 * before they look at the result. Keys, drags, drops and the window search do nothing outside
 * Linux.
 */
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
 #include <X11/Xatom.h>
 #include <X11/XKBlib.h>
 #include <X11/extensions/XTest.h>
 #include <X11/keysym.h>
#endif

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <thread>

namespace kvmtest
{

// The image always has the size asked for, at least 1 x 1, so shots of the same area can be
// compared pixel by pixel even when part of it lies off the screen or the read fails.
juce::Image captureScreen(juce::Rectangle<int> area)
{
    // The last argument clears the image to black, which is what remains wherever no pixel is
    // copied below.
    juce::Image image(juce::Image::RGB, std::max(1, area.getWidth()), std::max(1, area.getHeight()), true);
#if JUCE_LINUX
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return image;
    const int screen = DefaultScreen(display);
    const juce::Rectangle<int> screenArea(0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen));
    // XGetImage fails with an error for a rectangle that leaves the root window, so only the part
    // on the screen is requested.
    const auto visible = area.getIntersection(screenArea);
    if (! visible.isEmpty())
        if (XImage* shot = XGetImage(display, RootWindow(display, screen), visible.getX(), visible.getY(),
                                     static_cast<unsigned>(visible.getWidth()), static_cast<unsigned>(visible.getHeight()), AllPlanes, ZPixmap))
        {
            for (int y = 0; y < visible.getHeight(); ++y)
                for (int x = 0; x < visible.getWidth(); ++x)
                {
                    const auto pixel = XGetPixel(shot, x, y);
                    // Moves the clipped pixels back to their place in the area: with an area
                    // starting at x = -10, the visible part starts at 0, so its first column lands
                    // in image column 10. The shifts take red, green and blue from the low three
                    // bytes, as a 24-bit TrueColor display lays them out.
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
    // At 32 bits a row needs no padding, so the pixel at x, y can be found below as y * width + x.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screenDc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap != nullptr && bits != nullptr)
    {
        auto previous = SelectObject(memoryDc, bitmap);
        // The source position is the area's own corner, while the target starts at 0, 0, so no
        // offset is needed when the pixels are copied out.
        BitBlt(memoryDc, 0, 0, image.getWidth(), image.getHeight(), screenDc, area.getX(), area.getY(), SRCCOPY);
        // GDI may batch drawing calls; the flush makes sure the copy has finished before the
        // bitmap's memory is read directly.
        GdiFlush();
        const auto* pixels = static_cast<const juce::uint32*>(bits);
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
            {
                const auto p = pixels[y * image.getWidth() + x];
                image.setPixelAt(x, y, juce::Colour(static_cast<juce::uint8>((p >> 16) & 0xff), static_cast<juce::uint8>((p >> 8) & 0xff),
                                                    static_cast<juce::uint8>(p & 0xff)));
            }
        // A bitmap cannot be deleted while it is selected into a device context, so the previous
        // one goes back first.
        SelectObject(memoryDc, previous);
    }
    if (bitmap != nullptr)
        DeleteObject(bitmap);
    DeleteDC(memoryDc);
    ReleaseDC(nullptr, screenDc);
#endif
    return image;
}

// The path is returned whether or not the picture could be written; a caller that depends on the
// file has to check for it.
juce::File saveScreenshot(const juce::Image& image, const juce::String& name)
{
    const auto folder = juce::File(hostPath(KVM_SCREENSHOT_DIR));
    folder.createDirectory();
    const auto file = folder.getChildFile(name + ".png");
    // A JUCE file stream opens an existing file at its end, so an older picture of the same name
    // must go first or the new one would be appended to it.
    file.deleteFile();
    juce::FileOutputStream stream(file);
    if (stream.openedOk())
        juce::PNGImageFormat().writeImageToStream(image, stream);
    return file;
}

void pointAt(juce::Point<int> screenPoint, bool click)
{
#if JUCE_LINUX
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return;
    // Screen -1 means the screen the pointer is already on. The motion is queued before the button
    // events, so the click lands at the new position.
    XTestFakeMotionEvent(display, -1, screenPoint.x, screenPoint.y, CurrentTime);
    if (click)
    {
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
    }
    XFlush(display);
    XCloseDisplay(display);
#elif JUCE_WINDOWS
    SetCursorPos(screenPoint.x, screenPoint.y);
    if (click)
    {
        INPUT presses[2] {};
        presses[0].type = presses[1].type = INPUT_MOUSE;
        presses[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
        presses[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
        // Both events go in one call, so no other input can fall between the press and the
        // release.
        SendInput(2, presses, sizeof(INPUT));
    }
#endif
}

void typeKeys(const juce::String& text, bool thenReturn)
{
#if JUCE_LINUX
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return;
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    // Sends one full press and release, with Shift around it when needed.
    const auto press = [display, shift](KeySym symbol) {
        const KeyCode code = XKeysymToKeycode(display, symbol);
        // Code 0 means that no key of the current layout carries the symbol; that character is
        // skipped and typing goes on.
        if (code == 0)
            return;
        // Shifted when the symbol sits on the key's second level.
        const bool shifted = XkbKeycodeToKeysym(display, code, 0, 0) != symbol;
        // For 'A' the key's first level is 'a', so the two differ and Shift is held; for 'a' they
        // match and the key goes alone.
        if (shifted)
            XTestFakeKeyEvent(display, shift, True, CurrentTime);
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        if (shifted)
            XTestFakeKeyEvent(display, shift, False, CurrentTime);
        XFlush(display);
    };
    for (const auto c : text)
    {
        // Keysyms of Latin-1 characters equal their character codes, so letters and digits need
        // only the cast.
        const KeySym symbol = c == '/' ? XK_slash : c == '.' ? XK_period : c == '-' ? XK_minus : c == '_' ? XK_underscore
                              : c == ' ' ? XK_space : static_cast<KeySym>(c);
        press(symbol);
    }
    if (thenReturn)
        press(XK_Return);
    XCloseDisplay(display);
#else
    juce::ignoreUnused(text, thenReturn);
#endif
}


// Shift is never added: a keysym from a key's shifted level presses the plain key. Control goes
// down before the key and up after it, so the window sees the two as one shortcut.
void pressKey(unsigned long keysym, bool control)
{
#if JUCE_LINUX
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return;
    const KeyCode code = XKeysymToKeycode(display, static_cast<KeySym>(keysym));
    const KeyCode ctrl = XKeysymToKeycode(display, XK_Control_L);
    if (control)
        XTestFakeKeyEvent(display, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    if (control)
        XTestFakeKeyEvent(display, ctrl, False, CurrentTime);
    XFlush(display);
    XCloseDisplay(display);
#else
    juce::ignoreUnused(keysym, control);
#endif
}

void dragWith(juce::Point<int> from, juce::Point<int> to)
{
#if JUCE_LINUX
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return;
    XTestFakeMotionEvent(display, -1, from.x, from.y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XFlush(display);
    // The pauses let the target see a press, a path and a release as separate events; the whole
    // drag takes at least 260 ms.
    for (int step = 1; step <= 12; ++step)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Multiplying before dividing keeps the integer steps exact at the end: over 30 pixels,
        // step 6 gives 15 and step 12 gives 30, whereas dividing first would stop at 24.
        const auto p = from + (to - from) * step / 12;
        XTestFakeMotionEvent(display, -1, p.x, p.y, CurrentTime);
        XFlush(display);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    XCloseDisplay(display);
#else
    juce::ignoreUnused(from, to);
#endif
}

// Runs the source's side of a drag: enter, position, wait for acceptance, drop, wait for the
// finish, answering requests for the file list in between. It can block for about 7.5 s without
// running a message loop, so the target must be served by another thread or process.
bool dropFiles(juce::Point<int> screenPoint, const juce::StringArray& paths)
{
#if JUCE_LINUX
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    const Window root = DefaultRootWindow(display);
    int x = 0, y = 0;
    Window target = 0;
    // With the root as both source and destination, the coordinates stay as they are and the call
    // yields the root's child under the point, or 0 when there is none.
    XTranslateCoordinates(display, root, root, screenPoint.x, screenPoint.y, &x, &y, &target);
    const auto atom = [display](const char* name) { return XInternAtom(display, name, False); };
    const Atom enter = atom("XdndEnter"), position = atom("XdndPosition"), status = atom("XdndStatus"),
               drop = atom("XdndDrop"), finished = atom("XdndFinished"), selection = atom("XdndSelection"),
               copy = atom("XdndActionCopy"), uriList = atom("text/uri-list");
    if (target == 0)
    {
        XCloseDisplay(display);
        return false;
    }
    // The source: a window of our own that owns the drag's selection.
    const Window source = XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0);
    // The messages carry only the type on offer; the target fetches the list itself by asking this
    // selection's owner, so ownership must be in place before the first message.
    XSetSelectionOwner(display, selection, source, CurrentTime);
    juce::String uris;
    for (const auto& path : paths)
        uris << "file://" << path << "\r\n";
    // Each message names the source window in its first slot, so the target knows where to send
    // its status and finish messages; the other four depend on the type.
    const auto send = [&](Atom type, long l1, long l2, long l3, long l4) {
        XEvent e {};
        e.xclient.type = ClientMessage;
        e.xclient.window = target;
        e.xclient.message_type = type;
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(source);
        e.xclient.data.l[1] = l1;
        e.xclient.data.l[2] = l2;
        e.xclient.data.l[3] = l3;
        e.xclient.data.l[4] = l4;
        XSendEvent(display, target, False, NoEventMask, &e);
        XFlush(display);
    };
    // Answers the target's requests for the file list until `until` says so.
    bool accepted = false, done = false;
    // Polls instead of blocking in XNextEvent, so the deadline holds even if the target never
    // answers. Status messages set `accepted` from their lowest bit, and the latest one counts, so
    // a target can still withdraw its acceptance.
    const auto serve = [&](int milliseconds, const std::function<bool()>& until) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (! until() && std::chrono::steady_clock::now() < end)
        {
            if (XPending(display) == 0)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            XEvent e;
            XNextEvent(display, &e);
            if (e.type == SelectionRequest)
            {
                auto& request = e.xselectionrequest;
                XEvent reply {};
                reply.xselection.type = SelectionNotify;
                reply.xselection.requestor = request.requestor;
                reply.xselection.selection = request.selection;
                reply.xselection.target = request.target;
                reply.xselection.time = request.time;
                // None tells the requestor that the conversion was refused; it is replaced only
                // after the list has been stored in the property it named.
                reply.xselection.property = None;
                if (request.target == uriList || request.target == atom("UTF8_STRING") || request.target == XA_STRING)
                {
                    const auto bytes = uris.toStdString();
                    XChangeProperty(display, request.requestor, request.property, request.target, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
                    reply.xselection.property = request.property;
                }
                XSendEvent(display, request.requestor, False, NoEventMask, &reply);
                XFlush(display);
            }
            else if (e.type == ClientMessage && e.xclient.message_type == status)
                accepted = (e.xclient.data.l[1] & 1) != 0;
            else if (e.type == ClientMessage && e.xclient.message_type == finished)
                done = true;
        }
    };
    // The protocol's version is the lower of ours (5) and the target's.
    long version = 5;
    {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;
        // A target that announces version 3 gives min(5, 3) = 3; without a readable property the
        // version stays 5. Xlib hands over 32-bit items as longs, hence the cast.
        if (XGetWindowProperty(display, target, atom("XdndAware"), 0, 1, False, AnyPropertyType, &type, &format, &items, &left, &data) == Success
            && data != nullptr && format == 32 && items == 1)
            version = std::min(version, static_cast<long>(*reinterpret_cast<unsigned long*>(data)));
        if (data != nullptr)
            XFree(data);
    }
    // The version sits in the top byte, so 5 is sent as 0x05000000. The lowest bit stays clear
    // because the types offered fit in the message's own three slots.
    send(enter, version << 24, static_cast<long>(uriList), 0, 0);
    serve(300, [] { return false; });
    // Root coordinates share one value, x in the upper 16 bits and y in the lower: 100, 50 becomes
    // 0x00640032.
    send(position, 0, (static_cast<long>(screenPoint.x) << 16) | screenPoint.y, CurrentTime, static_cast<long>(copy));
    serve(2000, [&] { return accepted; });
    serve(200, [] { return false; });
    send(drop, 0, CurrentTime, 0, 0);
    serve(5000, [&] { return done; });
    // The source window has to live until here, since the target's requests and its finish message
    // are addressed to it.
    XDestroyWindow(display, source);
    XCloseDisplay(display);
    return accepted && done;
#else
    juce::ignoreUnused(screenPoint, paths);
    return false;
#endif
}

#if JUCE_LINUX
namespace
{
// Searches depth first, testing each child before its descendants, and stops at the first match.
// Going below the root's children matters because a window manager may put an application's window
// inside a frame of its own.
Window findWindow(Display* display, Window root, const juce::String& title)
{
    Window rootReturn, parent, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(display, root, &rootReturn, &parent, &children, &count) == 0)
        return 0;
    for (unsigned int i = 0; i < count && found == 0; ++i)
    {
        XTextProperty name {};
        XWindowAttributes attributes;
        if (XGetWMName(display, children[i], &name) != 0 && name.value != nullptr)
        {
            // The framework writes titles as UTF-8.
            const juce::String text(juce::CharPointer_UTF8(reinterpret_cast<const char*>(name.value)), static_cast<size_t>(name.nitems));
            // The title must match exactly, and IsViewable also requires every ancestor to be
            // mapped, so hidden windows are passed over.
            if (text == title && XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable)
                found = children[i];
            XFree(name.value);
        }
        if (found == 0)
            found = findWindow(display, children[i], title);
    }
    if (children != nullptr)
        XFree(children);
    return found;
}
} // namespace
#endif

juce::Rectangle<int> findWindowOnScreen(const juce::String& title)
{
    juce::Rectangle<int> bounds;
#if JUCE_LINUX
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return bounds;
    if (const Window window = findWindow(display, DefaultRootWindow(display), title); window != 0)
    {
        XWindowAttributes attributes;
        int x = 0, y = 0;
        Window child;
        // A window's own x and y are relative to its parent, which may be a frame, so its corner
        // 0, 0 is translated to the root instead.
        if (XGetWindowAttributes(display, window, &attributes) != 0
            && XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child) != 0)
            bounds = { x, y, attributes.width, attributes.height };
    }
    XCloseDisplay(display);
#else
    juce::ignoreUnused(title);
#endif
    return bounds;
}

// The area is in image coordinates, not screen coordinates. 250 changed pixels in an area of 100 x
// 50 give 0.05; an empty area gives 0, as the divisor is at least 1.
double changedShare(const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
{
    int changed = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto p = a.getPixelAt(x, y), q = b.getPixelAt(x, y);
            const int d = std::max({ std::abs(p.getRed() - q.getRed()), std::abs(p.getGreen() - q.getGreen()),
                                     std::abs(p.getBlue() - q.getBlue()) });
            // The channel that differs most decides: a green value going from 10 to 40 counts even
            // if red and blue stay put, while a difference of exactly 24 does not.
            changed += d > 24 ? 1 : 0;
        }
    return static_cast<double>(changed) / std::max(1, area.getWidth() * area.getHeight());
}

} // namespace kvmtest
