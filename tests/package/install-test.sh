#!/usr/bin/env bash
# `cmake --install` of a built folder, as a distribution and as a user run it:
#   1. --prefix <scratch>/usr: every file where Linux looks for it, kvmaster
#      runs from there, the desktop entry passes desktop-file-validate, the
#      installed LV2 bundle passes lv2_validate;
#   2. HOME=<scratch>/home --prefix ~/.local: the plug-ins in ~/.vst3 and
#      ~/.lv2, where hosts look for a user's plug-ins, the rest under ~/.local.
# Usage: install-test.sh BUILD_DIR VERSION
set -euo pipefail
build="$1"
version="$2"
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_file() { [ -f "$1" ] || fail "not installed: $1"; }

echo "== system prefix"
prefix="$scratch/usr"
cmake --install "$build" --prefix "$prefix" > "$scratch/install.log"
for f in bin/kvmaster bin/kv-master \
    lib/vst3/KV-Master.vst3/Contents/x86_64-linux/KV-Master.so \
    lib/lv2/KV-Master.lv2/libKV-Master.so lib/lv2/KV-Master.lv2/manifest.ttl \
    lib/lv2/KV-Master.lv2/dsp.ttl lib/lv2/KV-Master.lv2/ui.ttl \
    share/applications/kv-master.desktop share/icons/hicolor/scalable/apps/kv-master.svg \
    share/man/man1/kv-master.1.gz share/doc/kv-master/README.md share/doc/kv-master/LICENSE; do
    expect_file "$prefix/$f"
done
for size in 16 32 48 64 128 256; do
    icon="$prefix/share/icons/hicolor/${size}x${size}/apps/kv-master.png"
    expect_file "$icon"
    file "$icon" | grep -q "PNG image data, $size x $size" || fail "$icon is not a ${size}x${size} PNG"
done
[ -x "$prefix/bin/kvmaster" ] && [ -x "$prefix/bin/kv-master" ] || fail "the programs are not executable"
reported="$("$prefix/bin/kvmaster" --version)" || fail "kvmaster --version failed"
[ "$reported" = "kvmaster $version" ] || fail "kvmaster --version says '$reported', not 'kvmaster $version'"
# The Debian copyright file and changelog are the package's alone.
[ ! -e "$prefix/share/doc/kv-master/copyright" ] || fail "the package's copyright file is installed by default"
# kvmaster's pages are written by the build from its --help text.
for page in kvmaster kvmaster-analyze kvmaster-master kvmaster-assist kvmaster-presets kvmaster-profiles kvmaster-params; do
    expect_file "$prefix/share/man/man1/$page.1.gz"
done
expect_file "$prefix/share/bash-completion/completions/kvmaster"
zcat "$prefix/share/man/man1/kv-master.1.gz" | grep -q "KV-Master $version" || fail "kv-master(1) does not name version $version"

desktop-file-validate "$prefix/share/applications/kv-master.desktop" || fail "desktop-file-validate"

# lv2_validate checks the description against the LV2 standard. The
# description states lv2:portProperty (toggled, enumeration) and pg:group of
# its parameters, which LV2 defines for ports only; hosts read
# them for parameters all the same (they show switches, choices and groups by
# them), so those and nothing else are let through.
lv2_validate "$prefix"/lib/lv2/KV-Master.lv2/*.ttl > "$scratch/lv2_validate.log" 2>&1 || true
awk -v plug="https://kvaudio.example.com/plugins/kv-master:" '
    function finish() {
        if (message == "") return
        if (message ~ /Subject not in domain <http:\/\/lv2plug.in\/ns\/lv2core#Port>/ &&
            index(item[1], plug) == 1 &&
            (item[2] ~ /lv2core#portProperty$/ || item[2] ~ /port-groups#group$/))
            tolerated++
        else {
            print "lv2_validate: " message " [" item[1] " " item[2] " " item[3] "]"
            unexpected++
        }
        message = ""; n = 0; delete item
    }
    /^(error|warning):/ { finish(); message = $0; next }
    /^Found / || /checked [0-9]+ restrictions/ { finish(); ran = 1; next }
    message != "" && NF > 0 { sub(/^[ \t]+/, ""); item[++n] = $0 }
    END {
        finish()
        if (!ran) { print "lv2_validate did not run"; exit 1 }
        printf "lv2_validate: %d parameter port properties and groups let through, %d other findings\n", tolerated, unexpected
        exit unexpected > 0
    }' "$scratch/lv2_validate.log" || fail "lv2_validate (see above)"

echo "== user install (--prefix ~/.local)"
home="$scratch/home"
mkdir -p "$home"
HOME="$home" cmake --install "$build" --prefix "$home/.local" > "$scratch/user-install.log"
expect_file "$home/.vst3/KV-Master.vst3/Contents/x86_64-linux/KV-Master.so"
expect_file "$home/.lv2/KV-Master.lv2/manifest.ttl"
expect_file "$home/.local/bin/kvmaster"
expect_file "$home/.local/share/applications/kv-master.desktop"
[ ! -e "$home/.local/lib/vst3" ] && [ ! -e "$home/.local/lib/lv2" ] || fail "a user install put plug-ins where hosts do not look"

if [ "$failures" -gt 0 ]; then
    echo "install-test: $failures failures"
    exit 1
fi
echo "install-test: all checks passed"
