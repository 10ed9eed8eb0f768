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

// Dynamic orchestral recordings with brass and percussion, mastered hot (their
// samples reach full scale and their true peaks lie above it), from the Debian
// package wesnoth-1.16-music (listed in scripts/apt-packages.txt): the hardest
// real material for true-peak limiting and metering that setup installs.
inline std::vector<std::string> orchestralFiles()
{
    const std::string folder = "/usr/share/games/wesnoth/1.16/data/core/music/";
    return { folder + "suspense.ogg", folder + "casualties_of_war.ogg", folder + "frantic.ogg" };
}

} // namespace kvmtest
