#!/usr/bin/env bash
# The main job: set up, build what it needs, install it for the user
# (cmake --install into ~/.local, the plug-ins into ~/.vst3 and ~/.lv2), then
# master a real song with the Master Assistant and print the loudness report.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KVM_BUILD_DIR:-$root/build}"
song="/usr/share/games/hex-a-hop/hex-a-hop/music-game.ogg" # installed by setup (hex-a-hop-data)

"$root/scripts/setup.sh"
# Only what is installed (the bundles, the app and kvmaster), configured
# without the tests and benchmarks (and without their packages):
# scripts/test.sh sets up and builds everything.
KVM_TARGETS="kvm_installables" "$root/scripts/build.sh" -DKVM_BUILD_TESTS=OFF -DKVM_BUILD_BENCH=OFF
"$root/scripts/install-bundles.sh"
"$build/cli/kvmaster" master "$song" "$build/demo-master.wav" --assist --target-lufs -14 --force
