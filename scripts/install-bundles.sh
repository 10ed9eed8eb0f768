#!/usr/bin/env bash
# Installs the built KV-Master for the current user with `cmake --install`
# (prefix ~/.local, or KVM_PREFIX): kvmaster and the app (kv-master) in
# ~/.local/bin, the desktop entry, icons and manual pages under ~/.local/share,
# the VST 3 and LV2 plug-ins in ~/.vst3 and ~/.lv2. The list of files goes to
# install.log in the build folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KVM_BUILD_DIR:-$root/build}"
prefix="${KVM_PREFIX:-$HOME/.local}"

if ! cmake --install "$build" --prefix "$prefix" > "$build/install.log" 2>&1; then
    cat "$build/install.log" >&2
    exit 1
fi
echo "installed under $prefix ($(grep -c -- '-- \(Installing\|Up-to-date\)' "$build/install.log") files, listed in $build/install.log)"
case ":$PATH:" in
    *":$prefix/bin:"*) ;;
    *) echo "note: $prefix/bin is not on PATH; add it to run kvmaster and kv-master by name" ;;
esac
