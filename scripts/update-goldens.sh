#!/usr/bin/env bash
# Redraws the editor's golden images (tests/ui/goldens/*.png) from the current
# drawing code. Run it on purpose, after a deliberate change of the look; then
# open every changed PNG, compare it with the design, and commit it. A failing
# test never rewrites a golden: it leaves the image it drew in
# <build>/tests/ui-actual for inspection.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KVM_BUILD_DIR:-$root/build}"

"$root/scripts/setup.sh" "$root/scripts/apt-packages.txt" "$root/scripts/apt-packages-tests.txt"
KVM_TARGETS="kvm_ui_tests" "$root/scripts/build.sh"
KVM_WRITE_GOLDENS=1 xvfb-run -a "$build/tests/kvm_ui_tests"
git -C "$root" status --short -- tests/ui/goldens
