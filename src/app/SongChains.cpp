#include "app/SongChains.h"

#include <algorithm>

namespace kvm::app
{

namespace
{
// Larger files are no chain of ours.
constexpr juce::int64 kMaxChainBytes = 4 * 1024 * 1024;
} // namespace

SongChains::SongChains(juce::File where) : folder(std::move(where))
{
}

juce::File SongChains::fileFor(const juce::File& song) const
{
    const auto key = static_cast<juce::uint64>(song.getFullPathName().hashCode64());
    return folder.getChildFile(juce::String::toHexString(static_cast<juce::int64>(key)).paddedLeft('0', 16) + ".chain");
}

bool SongChains::load(const juce::File& song, juce::MemoryBlock& state) const
{
    const auto file = fileFor(song);
    if (! file.existsAsFile() || file.getSize() > kMaxChainBytes)
        return false;
    state.reset();
    if (! file.loadFileAsData(state) || state.getSize() == 0)
        return false;
    // Touched, so that pruning keeps the songs in use.
    file.setLastModificationTime(juce::Time::getCurrentTime());
    return true;
}

bool SongChains::store(const juce::File& song, const juce::MemoryBlock& state)
{
    if (state.getSize() == 0 || ! folder.createDirectory().wasOk())
        return false;
    // Written beside the old one and moved over it: a failed write keeps the old chain.
    const auto file = fileFor(song);
    juce::TemporaryFile temporary(file);
    if (! temporary.getFile().replaceWithData(state.getData(), state.getSize()) || ! temporary.overwriteTargetFileWithTemporary())
        return false;
    prune();
    return true;
}

void SongChains::prune()
{
    auto files = folder.findChildFiles(juce::File::findFiles, false, "*.chain");
    if (files.size() <= kMaxSongs)
        return;
    std::sort(files.begin(), files.end(), [](const juce::File& a, const juce::File& b) {
        return a.getLastModificationTime() > b.getLastModificationTime();
    });
    for (int i = kMaxSongs; i < files.size(); ++i)
        files.getReference(i).deleteFile();
}

} // namespace kvm::app
