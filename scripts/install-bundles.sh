#!/usr/bin/env bash
# Copies the built VST3 and LV2 bundles into ~/.vst3 and ~/.lv2.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KVM_BUILD_DIR:-$root/build}"
artefacts="$build/KVMaster_artefacts/Release"

mkdir -p "$HOME/.vst3" "$HOME/.lv2"
rm -rf "$HOME/.vst3/KV-Master.vst3" "$HOME/.lv2/KV-Master.lv2"
cp -R "$artefacts/VST3/KV-Master.vst3" "$HOME/.vst3/"
cp -R "$artefacts/LV2/KV-Master.lv2" "$HOME/.lv2/"
echo "installed: $HOME/.vst3/KV-Master.vst3 $HOME/.lv2/KV-Master.lv2"
