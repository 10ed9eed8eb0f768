#pragma once

#include <juce_core/juce_core.h>

#include <random>

namespace kvmtest
{

// A new, empty folder in the temp directory that no other test process can
// be handed too. getNonexistentChildFile alone races when CTest runs tests in
// parallel: two processes may both find the same name free. The caller
// deletes it.
inline juce::File makeUniqueTempFolder(const juce::String& prefix)
{
    std::random_device entropy;
    const auto base = juce::File::getSpecialLocation(juce::File::tempDirectory);
    for (;;)
    {
        const auto tag = juce::String::toHexString(static_cast<juce::int64>((static_cast<juce::uint64>(entropy()) << 32) ^ entropy()));
        const auto folder = base.getChildFile(prefix + "-" + tag);
        if (! folder.exists() && folder.createDirectory().wasOk())
            return folder;
    }
}

} // namespace kvmtest
