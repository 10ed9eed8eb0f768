#!/usr/bin/env bash
# The main job: set up, build, install the bundles, then master a demo track
# through the installed VST 3 and print its loudness report.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KVM_BUILD_DIR:-$root/build}"

"$root/scripts/setup.sh"
"$root/scripts/build.sh"
"$root/scripts/install-bundles.sh"
xvfb-run -a "$build/cli/kvm_demo_host" \
    "$HOME/.vst3/KV-Master.vst3" "$build/demo-master.wav"
