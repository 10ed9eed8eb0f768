#include "ui/UiSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kvmtest
{

juce::Image blankImage(int width, int height)
{
    return juce::Image(juce::Image::ARGB, width, height, true, juce::SoftwareImageType());
}

juce::Image renderComponent(juce::Component& component, float scale)
{
    auto image = blankImage(juce::roundToInt(static_cast<float>(component.getWidth()) * scale),
                            juce::roundToInt(static_cast<float>(component.getHeight()) * scale));
    juce::Graphics g(image);
    g.addTransform(juce::AffineTransform::scale(scale));
    component.paintEntireComponent(g, true);
    return image;
}

int maxChannelDifference(const juce::Image& a, const juce::Image& b)
{
    if (a.getWidth() != b.getWidth() || a.getHeight() != b.getHeight())
        return 256;
    int worst = 0;
    const juce::Image::BitmapData da(a, juce::Image::BitmapData::readOnly), db(b, juce::Image::BitmapData::readOnly);
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
        {
            const auto pa = da.getPixelColour(x, y), pb = db.getPixelColour(x, y);
            worst = std::max({ worst, std::abs(pa.getAlpha() - pb.getAlpha()), std::abs(pa.getRed() - pb.getRed()),
                               std::abs(pa.getGreen() - pb.getGreen()), std::abs(pa.getBlue() - pb.getBlue()) });
        }
    return worst;
}

std::uint64_t hashPixels(const juce::Image& image)
{
    std::uint64_t hash = 14695981039346656037ull;
    const juce::Image::BitmapData data(image, juce::Image::BitmapData::readOnly);
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto argb = data.getPixelColour(x, y).getARGB();
            for (int shift = 24; shift >= 0; shift -= 8)
            {
                hash ^= (argb >> shift) & 0xffu;
                hash *= 1099511628211ull;
            }
        }
    return hash;
}

bool writingGoldens()
{
    const char* value = std::getenv("KVM_WRITE_GOLDENS");
    return value != nullptr && juce::String(value) == "1";
}

namespace
{
bool writePng(const juce::Image& image, const juce::File& file)
{
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    juce::FileOutputStream stream(file);
    return stream.openedOk() && juce::PNGImageFormat().writeImageToStream(image, stream);
}

// Differences amplified eight times, on black, for looking at a failure.
juce::Image differenceImage(const juce::Image& a, const juce::Image& b)
{
    auto diff = juce::Image(juce::Image::RGB, a.getWidth(), a.getHeight(), true, juce::SoftwareImageType());
    for (int y = 0; y < std::min(a.getHeight(), b.getHeight()); ++y)
        for (int x = 0; x < std::min(a.getWidth(), b.getWidth()); ++x)
        {
            const auto pa = a.getPixelAt(x, y), pb = b.getPixelAt(x, y);
            const auto amplify = [](int d) { return static_cast<juce::uint8>(std::min(255, 8 * std::abs(d))); };
            diff.setPixelAt(x, y, juce::Colour(amplify(pa.getRed() - pb.getRed()), amplify(pa.getGreen() - pb.getGreen()),
                                               amplify(pa.getBlue() - pb.getBlue())));
        }
    return diff;
}
} // namespace

::testing::AssertionResult matchesGolden(const juce::String& name, const juce::Image& image)
{
    const juce::File golden = juce::File(KVM_GOLDEN_DIR).getChildFile(name + ".png");
    if (writingGoldens())
    {
        if (! writePng(image, golden))
            return ::testing::AssertionFailure() << "could not write " << golden.getFullPathName();
        return ::testing::AssertionSuccess();
    }

    const auto expected = juce::ImageFileFormat::loadFrom(golden);
    if (! expected.isValid())
        return ::testing::AssertionFailure() << "no golden " << golden.getFullPathName()
                                             << " (scripts/update-goldens.sh writes the goldens)";

    const int difference = maxChannelDifference(image, expected);
    if (difference <= kGoldenTolerance)
        return ::testing::AssertionSuccess();

    const juce::File actualDir(KVM_UI_ACTUAL_DIR);
    writePng(image, actualDir.getChildFile(name + ".png"));
    if (difference < 256)
        writePng(differenceImage(image, expected), actualDir.getChildFile(name + ".diff.png"));
    return ::testing::AssertionFailure() << name << ": a channel differs by " << difference << " levels (bound " << kGoldenTolerance
                                         << "); actual image in " << actualDir.getFullPathName();
}

void pump(int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

void Mouse::send(juce::Component& target, juce::Point<float> local, juce::ModifierKeys modifiers, juce::int64 advance)
{
    time += advance;
    auto* peer = window.getPeer();
    ASSERT_NE(peer, nullptr) << "the window is not on the desktop";
    const auto position = window.getLocalPoint(&target, local);
    // The platform layer keeps the keyboard modifiers here; events read them.
    juce::ModifierKeys::currentModifiers = modifiers;
    peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, position, modifiers,
                           juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, time);
}

void Mouse::press(juce::Component& target, juce::Point<float> local)
{
    send(target, local, {}, 1000);
    send(target, local, juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), 10);
}

void Mouse::moveHeld(juce::Component& target, juce::Point<float> local)
{
    send(target, local, juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), 20);
}

void Mouse::release(juce::Component& target, juce::Point<float> local)
{
    send(target, local, {}, 10);
}

void Mouse::move(juce::Component& target, juce::Point<float> local)
{
    send(target, local, {}, 1000);
}

void Mouse::click(juce::Component& target, juce::Point<float> local, juce::ModifierKeys modifiers)
{
    const auto pressed = modifiers.withFlags(juce::ModifierKeys::leftButtonModifier);
    send(target, local, modifiers, 1000); // far from any earlier click: never a double click
    send(target, local, pressed, 10);
    send(target, local, modifiers, 10);
    juce::ModifierKeys::currentModifiers = {};
}

void Mouse::doubleClick(juce::Component& target, juce::Point<float> local)
{
    const juce::ModifierKeys pressed(juce::ModifierKeys::leftButtonModifier);
    send(target, local, {}, 1000);
    send(target, local, pressed, 10);
    send(target, local, {}, 10);
    send(target, local, pressed, 40);
    send(target, local, {}, 10);
}

void Mouse::wheel(juce::Component& target, juce::Point<float> local, float deltaY)
{
    send(target, local, {}, 1000);
    time += 10;
    juce::MouseWheelDetails details;
    details.deltaX = 0.0f;
    details.deltaY = deltaY;
    details.isReversed = false;
    details.isSmooth = false;
    details.isInertial = false;
    window.getPeer()->handleMouseWheel(juce::MouseInputSource::InputSourceType::mouse, window.getLocalPoint(&target, local), time,
                                       details);
}

void Mouse::drag(juce::Component& target, juce::Point<float> from, juce::Point<float> to, int steps)
{
    const juce::ModifierKeys pressed(juce::ModifierKeys::leftButtonModifier);
    send(target, from, {}, 1000);
    send(target, from, pressed, 10);
    for (int i = 1; i <= steps; ++i)
        send(target, from + (to - from) * (static_cast<float>(i) / static_cast<float>(steps)), pressed, 20);
    send(target, to, {}, 10);
}

} // namespace kvmtest
