#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer) and runs each for a
# bounded time, starting from the committed seed corpus. New inputs go to the
# build folder; a finding stops the run with a non-zero exit and leaves the
# input as crash-* / leak-* / timeout-* there.
#   KVM_FUZZ_BUILD_DIR  build folder (default: build-fuzz)
#   KVM_FUZZ_SECONDS    seconds per target (default: 60)
#   KVM_JOBS            parallel compile jobs (default: every core)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KVM_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${KVM_FUZZ_SECONDS:-60}"
export CCACHE_BASEDIR="$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"

CC=clang CXX=clang++ cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${KVM_JOBS:-$(nproc)}"

# Seeds for the audio reader: small files of each input format, made here
# (no binaries are committed).
audio_seeds="$build/seeds-audio"
mkdir -p "$audio_seeds"
make_seed() { # name, source rate, channels, ffmpeg arguments...
    local name="$1" rate="$2" channels="$3"; shift 3
    [[ -s "$audio_seeds/$name" ]] && return 0
    ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=$rate:duration=0.25" \
        -ac "$channels" "$@" "$audio_seeds/$name" || echo "fuzz: could not make seed $name"
}
make_seed s16.wav 8000 1 -c:a pcm_s16le
make_seed s24.wav 8000 2 -c:a pcm_s24le
make_seed f32.wav 8000 1 -c:a pcm_f32le
make_seed rf64.wav 8000 1 -c:a pcm_s16le -rf64 always
make_seed w.w64 8000 1 -c:a pcm_s16le
make_seed a.aiff 8000 2 -c:a pcm_s16be
make_seed a.flac 8000 2 -c:a flac
make_seed a.m4a 8000 1 -c:a alac
make_seed aac.m4a 8000 1 -c:a aac -b:a 24k
make_seed v.ogg 8000 1 -c:a libvorbis
make_seed o.opus 8000 1 -c:a libopus -b:a 12k
make_seed m.mp3 8000 1 -c:a libmp3lame -b:a 16k
make_seed w.wma 8000 1 -c:a wmav2 -b:a 24k
make_seed a.caf 8000 1 -c:a pcm_s16le
make_seed a.mka 8000 1 -c:a flac

for target in state preset audio reference; do
    corpus="$build/corpus-$target"
    mkdir -p "$corpus"
    seeds="$root/tests/fuzz/corpus/$target"
    options=(-rss_limit_mb=4096 -dict="$root/tests/fuzz/kvmaster.dict")
    # A damaged file must never cost much memory: a lower bound finds it.
    if [[ "$target" == audio || "$target" == reference ]]; then
        seeds="$audio_seeds"
        options=(-rss_limit_mb=1024)
    fi
    echo "== fuzzing kvm_fuzz_$target for ${seconds} s"
    # The reference target writes each input to a scratch file in TMPDIR.
    TMPDIR="$build" ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
        "$build/kvm_fuzz_$target" \
        -max_total_time="$seconds" -timeout=20 -max_len=65536 -print_final_stats=1 "${options[@]}" \
        -artifact_prefix="$build/$target-" \
        "$corpus" "$seeds" 2>"$build/fuzz-$target.log" \
        || { tail -n 60 "$build/fuzz-$target.log"; echo "fuzz: kvm_fuzz_$target found a fault"; exit 1; }
    grep -E '^stat::number_of_executed_units' "$build/fuzz-$target.log" || true
done
echo "fuzz: no findings"
