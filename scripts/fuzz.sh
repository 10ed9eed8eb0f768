#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer) and runs each for a
# bounded time, starting from the committed seed corpus. New inputs go to the
# build folder; a finding stops the run with a non-zero exit and leaves the
# input as crash-* / leak-* / timeout-* there.
#   KVM_FUZZ_BUILD_DIR  build folder (default: build-fuzz)
#   KVM_FUZZ_SECONDS    seconds per target (default: 60)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KVM_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${KVM_FUZZ_SECONDS:-60}"
export CCACHE_BASEDIR="$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"

CC=clang CXX=clang++ cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"

for target in state preset; do
    corpus="$build/corpus-$target"
    mkdir -p "$corpus"
    echo "== fuzzing kvm_fuzz_$target for ${seconds} s"
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
        "$build/kvm_fuzz_$target" \
        -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=65536 -print_final_stats=1 \
        -dict="$root/tests/fuzz/kvmaster.dict" \
        -artifact_prefix="$build/$target-" \
        "$corpus" "$root/tests/fuzz/corpus/$target" 2>"$build/fuzz-$target.log" \
        || { tail -n 60 "$build/fuzz-$target.log"; echo "fuzz: kvm_fuzz_$target found a fault"; exit 1; }
    grep -E '^stat::number_of_executed_units' "$build/fuzz-$target.log" || true
done
echo "fuzz: no findings"
