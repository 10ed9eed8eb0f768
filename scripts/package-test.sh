#!/usr/bin/env bash
# The Debian package as a Linux musician gets it. Builds
# kv-master_<version>_amd64.deb from the Release build (scripts/package.sh:
# nothing is compiled again), checks it with lintian, then installs it with apt
# into a fresh minimal Debian 12 root (made once by mmdebstrap and cached in
# ~/.cache/kv-master-tools, outside the clone; apt reaches nothing but
# Debian's archive, through this machine's apt sources) and there:
#   - runs kvmaster --version, kvmaster analyze on a generated file, man -w;
#   - loads the installed VST 3 and LV2 from /usr/lib/vst3 and /usr/lib/lv2 with
#     a small host (kvm_installed_plugin_probe) and renders a song through each;
#   - purges the package (and what apt installed for it) and finds nothing
#     left: every path the package held is gone, and the root's files are
#     those it had before the install.
# Needs root (chroot, mounts). KVM_BUILD_DIR: the built folder (default build/).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KVM_BUILD_DIR:-$root/build}"
cache="${KVM_TOOLS_CACHE:-$HOME/.cache/kv-master-tools}"
rootfs="$cache/debian12-root.tar"
archives="$cache/debian12-apt-archives"
probe="$build/tests/package/kvm_installed_plugin_probe"
song="/usr/share/games/hex-a-hop/hex-a-hop/music-game.ogg" # installed by setup (hex-a-hop-data)

[ "$(id -u)" -eq 0 ] || { echo "package-test.sh: needs root (chroot and mounts)" >&2; exit 1; }
[ -x "$probe" ] || { echo "package-test.sh: build $probe first" >&2; exit 1; }
started=$SECONDS
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

echo "== package"
deb="$(KVM_BUILD_DIR="$build" "$root/scripts/package.sh" | tail -n 1)"
echo "$deb ($(du -h "$deb" | cut -f1))"
dpkg-deb --field "$deb" Package Version Architecture Depends

echo "== lintian"
# Errors fail; the warnings kept are listed with their reasons in the README.
lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports errors"

echo "== a fresh Debian 12 root"
mkdir -p "$cache" "$archives"
if [ ! -f "$rootfs" ]; then
    # Debian's archive as this machine reaches it: its own apt sources.
    mirrors=()
    [ -f /etc/apt/sources.list.d/debian.sources ] && mirrors=(/etc/apt/sources.list.d/debian.sources)
    mmdebstrap --quiet --mode=root --format=tar --variant=apt --include=man-db bookworm "$rootfs.part" "${mirrors[@]}"
    mv "$rootfs.part" "$rootfs"
fi
work="$(mktemp -d /var/tmp/kvm-package-test.XXXXXX)"
chroot_dir="$work/root"
mounted=()
cleanup() {
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$chroot_dir"
tar --numeric-owner --xattrs -C "$chroot_dir" -xpf "$rootfs"
mount -t proc proc "$chroot_dir/proc" && mounted+=("$chroot_dir/proc")
mount --bind /dev "$chroot_dir/dev" && mounted+=("$chroot_dir/dev")
# Downloaded packages stay between runs (the first run fetches them).
mount --bind "$archives" "$chroot_dir/var/cache/apt/archives" && mounted+=("$chroot_dir/var/cache/apt/archives")
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
in_root() {
    chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"
}
# Every path of the root but the kernel's, apt's and dpkg's bookkeeping, logs,
# caches and scratch space.
snapshot() {
    in_root find / -xdev \( -path /proc -o -path /dev -o -path /sys -o -path /tmp -o -path /run -o -path /root \
        -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/log -o -path /var/tmp \
        -o -path /etc/ld.so.cache \) -prune -o -print | sort
}

# What the tests inside use: a generated file, 20 s of a produced song, the probe.
ffmpeg -nostdin -loglevel error -f lavfi -i "aevalsrc=0.25*sin(2*PI*220*t)+0.05*sin(2*PI*3520*t)|0.25*sin(2*PI*330*t):s=48000:d=10" \
    -c:a pcm_s24le "$chroot_dir/tmp/generated.wav"
ffmpeg -nostdin -loglevel error -ss 20 -t 20 -i "$song" -ac 2 -ar 44100 -c:a pcm_s24le "$chroot_dir/tmp/song.wav"
cp "$probe" "$chroot_dir/tmp/probe"
cp "$deb" "$chroot_dir/tmp/"
package_file="/tmp/$(basename "$deb")"

in_root apt-get update -qq
before="$(snapshot)"

echo "== install with apt"
in_root apt-get install -y -qq --no-install-recommends "$package_file" > "$work/apt-install.log" 2>&1 \
    || { cat "$work/apt-install.log"; fail "apt-get install"; exit 1; }
echo "installed with $(grep -c '^Setting up' "$work/apt-install.log") packages (the package and its dependencies)"
package_paths="$(in_root dpkg -L kv-master)"

echo "== run the installed programs"
version="$(in_root kvmaster --version)" || fail "kvmaster --version"
expected_version="$(dpkg-deb --field "$deb" Version)"
echo "$version"
[ "$version" = "kvmaster $expected_version" ] || fail "kvmaster --version says '$version', the package is $expected_version"
in_root kvmaster analyze /tmp/generated.wav > "$work/analyze.txt" || fail "kvmaster analyze"
grep -q "LUFS" "$work/analyze.txt" || fail "kvmaster analyze printed no loudness"
head -n 4 "$work/analyze.txt"
in_root man -w kv-master || fail "man -w kv-master"
in_root man -w kvmaster || fail "man -w kvmaster"
in_root man -w kvmaster-master || fail "man -w kvmaster-master"

echo "== the installed plug-ins in a host"
in_root /tmp/probe /usr/lib/vst3/KV-Master.vst3 /tmp/song.wav /tmp/song-vst3.wav || fail "the installed VST 3"
in_root /tmp/probe /usr/lib/lv2/KV-Master.lv2 /tmp/song.wav /tmp/song-lv2.wav || fail "the installed LV2"
# One engine behind both formats: the same render, to the bit.
cmp -s "$chroot_dir/tmp/song-vst3.wav" "$chroot_dir/tmp/song-lv2.wav" || fail "the VST 3 and the LV2 render differently"

echo "== purge"
in_root apt-get purge -y -qq kv-master > "$work/apt-purge.log" 2>&1 || { cat "$work/apt-purge.log"; fail "apt-get purge"; }
in_root apt-get autoremove --purge -y -qq > "$work/apt-autoremove.log" 2>&1 || fail "apt-get autoremove"
left=0
while IFS= read -r path; do
    # Folders other packages hold (/usr/bin, /usr/share/icons/hicolor/...) stay.
    if [ -e "$chroot_dir$path" ] && ! in_root dpkg -S "$path" > /dev/null 2>&1 && [ ! -d "$chroot_dir$path" ]; then
        echo "left behind: $path"
        left=$((left + 1))
    fi
done <<<"$package_paths"
named="$(in_root find / -xdev \( -path /proc -o -path /dev -o -path /tmp \) -prune -o \( -iname '*kv-master*' -o -iname '*kvmaster*' \) -print)"
[ -z "$named" ] || { echo "$named"; left=$((left + 1)); }
after="$(snapshot)"
if [ "$before" != "$after" ]; then
    diff <(echo "$before") <(echo "$after") | head -n 40
    left=$((left + 1))
fi
[ "$left" -eq 0 ] && echo "nothing left" || fail "the purge left files behind"

echo "package-test: $((SECONDS - started)) s"
if [ "$failures" -gt 0 ]; then
    echo "package-test: $failures failures"
    exit 1
fi
echo "package-test: all checks passed"
