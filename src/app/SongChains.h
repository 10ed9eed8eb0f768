#pragma once

// Each song's chain, kept with the app's own state so that reopening a song
// finds the chain it was mastered with. One file per song in a folder of the
// app's own: the processor's state blob exactly as a host stores it, named
// after a hash of the song's full path; only the most recently used are kept.
#include <juce_core/juce_core.h>

namespace kvm::app
{

class SongChains
{
public:
    static constexpr int kMaxSongs = 500;

    explicit SongChains(juce::File folder);

    // The stored chain of a song; false when none is kept.
    bool load(const juce::File& song, juce::MemoryBlock& state) const;
    // Keeps a song's chain; false when it could not be written.
    bool store(const juce::File& song, const juce::MemoryBlock& state);

    juce::File fileFor(const juce::File& song) const;
    const juce::File& getFolder() const noexcept { return folder; }

private:
    void prune();

    juce::File folder;
};

} // namespace kvm::app
