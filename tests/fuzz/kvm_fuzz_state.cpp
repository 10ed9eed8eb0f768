// Fuzzes the host state restore. Any block must either be refused or load
// completely; a loaded state must save and load again to the same bytes, and
// the audio must stay finite.
#include "FuzzSupport.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > static_cast<size_t>(INT_MAX))
        return 0;

    auto& p = kvmfuzz::processor();
    p.setStateInformation(data, static_cast<int>(size));

    juce::MemoryBlock saved;
    p.getStateInformation(saved);
    p.setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    juce::MemoryBlock again;
    p.getStateInformation(again);
    if (again != saved)
    {
        // Show where the two saves part, for the report.
        const auto text = [](const juce::MemoryBlock& block) {
            return juce::String::fromUTF8(static_cast<const char*>(block.getData()) + 8, static_cast<int>(block.getSize()) - 9);
        };
        const auto a = text(saved), b = text(again);
        int i = 0;
        while (i < a.length() && i < b.length() && a[i] == b[i])
            ++i;
        std::fprintf(stderr, "state not stable at byte %d:\n  first:  %s\n  second: %s\n", i,
                     a.substring(std::max(0, i - 80), i + 80).toRawUTF8(), b.substring(std::max(0, i - 80), i + 80).toRawUTF8());
        std::abort();
    }

    kvmfuzz::expectFiniteAudio(p);
    return 0;
}
