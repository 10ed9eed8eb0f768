#!/usr/bin/env bash
# Times kvmaster on real songs, median of KVM_BENCH_RUNS runs (default 3):
#  1. a plain render of the Assistant's chain against `master --assist`, which
#     also finds the chain and corrects the loudness of the whole song;
#  2. an album of four songs with --jobs 1 against --jobs 2.
# Wall-clock and CPU seconds are printed with the load average before each
# pair: work of others on the machine skews every figure, so run it idle.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KVM_BUILD_DIR:-$root/build}"
kvmaster="$build/cli/kvmaster"
runs="${KVM_BENCH_RUNS:-3}"
song=/usr/share/games/hex-a-hop/hex-a-hop/music-game.ogg # 5:23 of produced pop
music=/usr/share/games/wesnoth/1.16/data/core/music
album=("$music/breaking_the_chains.ogg" "$music/elvish-theme.ogg" "$music/northerners.ogg" "$music/frantic.ogg")

[ -x "$kvmaster" ] || { echo "build kvmaster first (scripts/build.sh)"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Median wall and CPU seconds of `runs` runs of the command.
timed() {
    local rows=()
    for _ in $(seq "$runs"); do
        rows+=("$( { TIMEFORMAT='%R %U %S'; time "$@" >/dev/null 2>&1; } 2>&1 | awk '{print $1, $2 + $3}')")
    done
    printf '%s\n' "${rows[@]}" | sort -g | awk '{w[NR]=$1; c[NR]=$2} END {m=int((NR+1)/2); print w[m], c[m]}'
}

load() { cut -d' ' -f1-3 /proc/loadavg; }

echo "== $(basename "$song"): plain render of the Assistant's chain vs --assist with correction ($runs runs each)"
"$kvmaster" assist "$song" --save-preset "$work/chain.kvmaster" --quiet
echo "load average: $(load)"
read -r plainWall plainCpu < <(timed "$kvmaster" master "$song" "$work/plain.wav" --preset-file "$work/chain.kvmaster" --quiet --force)
read -r assistWall assistCpu < <(timed "$kvmaster" master "$song" "$work/assist.wav" --assist --quiet --force)
printf 'plain render          %6.2f s wall  %6.2f s CPU\n' "$plainWall" "$plainCpu"
printf 'assist + correction   %6.2f s wall  %6.2f s CPU\n' "$assistWall" "$assistCpu"
printf 'ratio                 %6.2fx wall   %6.2fx CPU   (goal: at most 1.3x)\n' \
    "$(awk "BEGIN {print $assistWall / $plainWall}")" "$(awk "BEGIN {print $assistCpu / $plainCpu}")"

echo
echo "== album of ${#album[@]} songs with --assist: --jobs 1 vs --jobs 2 ($runs runs each)"
mkdir -p "$work/album"
echo "load average: $(load)"
read -r oneWall oneCpu < <(timed "$kvmaster" master --album "$work/album" --assist --jobs 1 --quiet --force "${album[@]}")
read -r twoWall twoCpu < <(timed "$kvmaster" master --album "$work/album" --assist --jobs 2 --quiet --force "${album[@]}")
printf -- '--jobs 1              %6.2f s wall  %6.2f s CPU\n' "$oneWall" "$oneCpu"
printf -- '--jobs 2              %6.2f s wall  %6.2f s CPU\n' "$twoWall" "$twoCpu"
printf 'speed-up              %6.2fx        (goal: at least 1.7x on two cores)\n' "$(awk "BEGIN {print $oneWall / $twoWall}")"
echo "load average after: $(load)"
