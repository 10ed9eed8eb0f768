#!/usr/bin/env bash
# Cross-builds the Windows VST 3 (and, unless KVM_TARGETS says otherwise, its
# end-to-end tests) into build-windows/ or KVM_WIN_BUILD_DIR. Release with light
# debug info: a full debug link of the plug-in takes many minutes.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KVM_WIN_BUILD_DIR:-$root/build-windows}"
export CCACHE_BASEDIR="$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

sysroot="$("$root/scripts/setup-windows.sh" | tail -n 1)"
cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake" \
    -DKVM_WIN_SYSROOT="$sysroot" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG -g1" -DCMAKE_C_FLAGS_RELEASE="-O3 -DNDEBUG -g1" \
    -DKVM_REFERENCE_RENDER_DIR="${KVM_BUILD_DIR:-$root/build}/reference-render" \
    -DKVM_BUILD_BENCH=OFF "$@" >/dev/null
targets=()
for t in ${KVM_TARGETS:-KVMaster_VST3 kvm_windows_tests}; do targets+=(--target "$t"); done
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
