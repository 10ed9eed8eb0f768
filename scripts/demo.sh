#!/usr/bin/env bash
# The main job: set up, build, install the bundles, then master a real song
# with the Master Assistant and print the before/after loudness report.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KVM_BUILD_DIR:-$root/build}"
song="/usr/share/games/hex-a-hop/hex-a-hop/music-game.ogg" # installed by setup (hex-a-hop-data)

"$root/scripts/setup.sh"
"$root/scripts/build.sh"
"$root/scripts/install-bundles.sh"
"$build/cli/kvmaster" master "$song" "$build/demo-master.wav" --assist --target-lufs -14
