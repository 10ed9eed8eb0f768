#pragma once

#include <string>
#include <vector>

namespace kvmtest
{

// Produced stereo music in Ogg Vorbis, installed by the Debian package
// hex-a-hop-data (listed in scripts/apt-packages.txt). Tests that use these
// fail when a file is missing: setup is expected to install them.
inline std::vector<std::string> musicFiles()
{
    const std::string folder = "/usr/share/games/hex-a-hop/hex-a-hop/";
    return { folder + "music-game.ogg", folder + "music-game-1.ogg", folder + "music-ending.ogg" };
}

} // namespace kvmtest
