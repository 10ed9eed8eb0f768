#!/usr/bin/env bash
# Configures and builds KV-Master (Release, Ninja, ccache) into build/ or the
# folder given as KVM_BUILD_DIR. Extra arguments go to CMake's configure step
# (the tests and benchmarks are on unless they say otherwise, also in a
# folder a demo configured without them); KVM_TARGETS (space-separated)
# limits what is built, KVM_JOBS the parallel compile jobs (default: every core).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KVM_BUILD_DIR:-$root/build}"
export CCACHE_BASEDIR="$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVM_BUILD_TESTS=ON -DKVM_BUILD_BENCH=ON "$@" >/dev/null
targets=()
for t in ${KVM_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j "${KVM_JOBS:-$(nproc)}" "${targets[@]}"
