#!/usr/bin/env bash
# Validates the built VST 3 and LV2 with pluginval, the validator JUCE plug-in
# projects run in CI, at its strictest level with its editor tests (on a
# virtual display): a few fixed seeds and one random seed, printed so that a
# failure can be repeated (KVM_PLUGINVAL_SEEDS="N" runs only seed N).
#
# pluginval is built from ../shared/tools/pluginval once per machine (about 10
# minutes on two cores the first time) and cached outside the clone. Logs go
# to build/pluginval/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KVM_BUILD_DIR:-$root/build}"
# The validator's source sits in ../shared/tools/pluginval beside the
# repository; a clone made elsewhere finds it beside the repository it was
# cloned from.
tool_dir="${KVM_PLUGINVAL_DIR:-}"
if [ -z "$tool_dir" ]; then
    origin="$(git -C "$root" config --get remote.origin.url 2>/dev/null || true)"
    for candidate in "$root/../shared/tools/pluginval" "${origin:+$origin/../shared/tools/pluginval}"; do
        if [ -n "$candidate" ] && [ -x "$candidate/build.sh" ]; then
            tool_dir="$candidate"
            break
        fi
    done
fi
if [ -z "$tool_dir" ] || [ ! -x "$tool_dir/build.sh" ]; then
    echo "pluginval: no ../shared/tools/pluginval beside this repository or its origin; set KVM_PLUGINVAL_DIR" >&2
    exit 1
fi
artefacts="$build/KVMaster_artefacts/Release"
lv2_uri="https://kvaudio.example.com/plugins/kv-master"

echo "pluginval: building or reusing the cached validator"
pluginval="$(nice "$tool_dir/build.sh")"

random_seed=$(( (RANDOM << 15) | RANDOM ))
seeds=(${KVM_PLUGINVAL_SEEDS:-1 42 20240917 $random_seed})
echo "pluginval: seeds ${seeds[*]} (random seed this run: $random_seed)"

# pluginval finds LV2 bundles only in ~/.lv2 and the system folders, so it
# runs with a home of its own whose .lv2 holds this build's bundle; its
# settings stay there too, away from the user's home.
out="$build/pluginval"
rm -rf "$out"
mkdir -p "$out/home/.lv2"
cp -r "$artefacts/LV2/KV-Master.lv2" "$out/home/.lv2/"

validate() { # format seed log
    local target="$artefacts/VST3/KV-Master.vst3"
    [ "$1" = LV2 ] && target="$lv2_uri"
    HOME="$out/home" xvfb-run -a "$pluginval" --strictness-level 10 --seed "$2" --timeout-ms 300000 \
        --validate "$target" >"$3" 2>&1
}

# The validator's LV2 host (the framework's, 7.0.5) queues every event the
# plug-in sends for the editor in a vector its message thread empties 60 times
# a second, and grows that vector on the audio thread when it is full. Each
# prepare makes that host restore the state into a new instance, whose 120
# restored parameter values are such events; when its message thread falls
# behind for a few prepares, its own queue allocates inside processBlock and
# "Allocations during process" fails. A run that fails on nothing else is
# repeated once with the same seed: an allocation of the plug-in's own repeats
# with the seed and still fails.
only_host_queue_allocations() { # log
    [ "$(grep -c '^!!! Test [0-9]* failed' "$1")" -gt 0 ] &&
        ! grep '^!!! Test [0-9]* failed' "$1" | grep -v -q 'Allocations occurred in audio thread'
}

failed=()
for seed in "${seeds[@]}"; do
    for format in VST3 LV2; do
        log="$out/$format-seed-$seed.log"
        start=$SECONDS
        if validate "$format" "$seed" "$log"; then
            echo "pluginval: $format seed $seed passed ($((SECONDS - start)) s)"
            continue
        fi
        if [ "$format" = LV2 ] && only_host_queue_allocations "$log"; then
            echo "pluginval: $format seed $seed reported allocations during process only; repeating it once (first log $log.first)"
            grep -E "Illegal|!!!" "$log" | head -10
            mv "$log" "$log.first"
            start=$SECONDS
            if validate "$format" "$seed" "$log"; then
                echo "pluginval: $format seed $seed passed on the second run ($((SECONDS - start)) s)"
                continue
            fi
        fi
        echo "pluginval: $format seed $seed FAILED ($((SECONDS - start)) s), log $log"
        grep -E -B2 -A8 "FAILED|!!!" "$log" | head -60 || tail -40 "$log"
        failed+=("$format/$seed")
    done
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "pluginval: failed runs: ${failed[*]}"
    exit 1
fi
echo "pluginval: every run passed"
