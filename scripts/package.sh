#!/usr/bin/env bash
# Builds the Debian package kv-master_<version>_amd64.deb with CPack from the
# Release build in build/ (or KVM_BUILD_DIR): it builds what the package
# carries if that is not built yet (nothing is compiled again otherwise),
# installs it under /usr into CPack's staging folder and computes the
# dependencies from the binaries with dpkg-shlibdeps. The package goes to
# build/package (or KVM_PACKAGE_DIR); its path is printed last.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KVM_BUILD_DIR:-$root/build}"
out="${KVM_PACKAGE_DIR:-$build/package}"

"$root/scripts/setup.sh" "$root/scripts/apt-packages.txt" "$root/scripts/apt-packages-package.txt"
if [ -f "$build/build.ninja" ]; then
    cmake --build "$build" -j "${KVM_JOBS:-$(nproc)}" --target kvm_installables
else
    # A fresh folder: the package's targets only, without tests and benchmarks.
    KVM_BUILD_DIR="$build" KVM_TARGETS="kvm_installables" "$root/scripts/build.sh" -DKVM_BUILD_TESTS=OFF -DKVM_BUILD_BENCH=OFF
fi

rm -rf "$out"
mkdir -p "$out"
if ! (cd "$build" && cpack -G DEB -B "$out" > "$out/cpack.log" 2>&1); then
    cat "$out/cpack.log" >&2
    echo "package.sh: cpack failed" >&2
    exit 1
fi
rm -rf "$out/_CPack_Packages"
deb="$(find "$out" -maxdepth 1 -name 'kv-master_*_amd64.deb' | head -n 1)"
[ -n "$deb" ] || { echo "package.sh: no package in $out" >&2; exit 1; }
echo "$deb"
