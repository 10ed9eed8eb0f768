// Fuzzes the user preset loader with arbitrary file contents. A file must
// either be refused, leaving everything as it was, or load completely.
#include "FuzzSupport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{
// A private folder for the run, removed again when the run ends.
struct ScratchFolder
{
    juce::File folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                            .getNonexistentChildFile("kvm-fuzz-preset", "", false);
    ScratchFolder() { folder.createDirectory(); }
    ~ScratchFolder() { folder.deleteRecursively(); }
};

const juce::File& presetFile()
{
    static const ScratchFolder scratch;
    static const juce::File file = scratch.folder.getChildFile("Fuzz.kvmaster");
    return file;
}

juce::MemoryBlock stateOf(kvm::MasterProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    return block;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Written without the framework's temporary-file-and-sync, for speed.
    const auto& file = presetFile();
    if (auto* out = std::fopen(file.getFullPathName().toRawUTF8(), "wb"))
    {
        if (size > 0)
            std::fwrite(data, 1, size, out);
        std::fclose(out);
    }

    auto& p = kvmfuzz::processor();
    const auto before = stateOf(p);
    const bool loaded = p.loadUserPreset(file);
    if (! loaded && stateOf(p) != before)
        std::abort(); // a refused file changed something
    if (loaded && p.getCurrentProgram() != -1)
        std::abort();

    kvmfuzz::expectFiniteAudio(p);
    return 0;
}
