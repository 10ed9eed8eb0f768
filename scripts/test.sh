#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: the Release build, the Debian
# package installed into a fresh Debian 12 root, the Windows VST 3 cross-built
# and tested under Wine, the tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, a stress test of every thread
# under ThreadSanitizer, then a bounded fuzzing pass.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KVM_BUILD_DIR:-$root/build}"
asan_build="${KVM_ASAN_BUILD_DIR:-$root/build-asan}"
tsan_build="${KVM_TSAN_BUILD_DIR:-$root/build-tsan}"
win_build="${KVM_WIN_BUILD_DIR:-$root/build-windows}"

"$root/scripts/setup.sh" "$root/scripts/apt-packages.txt" "$root/scripts/apt-packages-tests.txt"

# A virtual display larger than the biggest editor window, so screenshots of
# hosted editors read every pixel back.
display_args=(-a -s "-screen 0 3200x1800x24")

# Each stage's heading says when it began, so a slow CI run tells where its time went.
stage() { printf '== [%d:%02d] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$*"; }

stage "Release build and tests"
# The demo may have configured this folder without tests; turn them back on.
"$root/scripts/build.sh" -DKVM_BUILD_TESTS=ON -DKVM_BUILD_BENCH=ON
stage "Release tests"
(cd "$build" && xvfb-run "${display_args[@]}" ctest --output-on-failure -j 2)

if [ "${KVM_SKIP_PLUGINVAL:-0}" != "1" ]; then
    stage "pluginval at strictness 10 on the VST 3 and the LV2"
    KVM_BUILD_DIR="$build" "$root/scripts/pluginval.sh"
fi

if [ "${KVM_SKIP_PACKAGE:-0}" != "1" ]; then
    stage "Debian package: lintian, installed with apt into a fresh Debian 12 root, run, purged"
    # From the Release build above (nothing compiled again); chroot needs root.
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo -E)
    KVM_BUILD_DIR="$build" "${sudo[@]}" "$root/scripts/package-test.sh"
fi

if [ "${KVM_SKIP_WINDOWS:-0}" != "1" ]; then
    stage "Windows VST 3: cross-build and tests under Wine"
    # Compares against the song the Release host tests just rendered.
    KVM_BUILD_DIR="$build" KVM_WIN_BUILD_DIR="$win_build" "$root/scripts/build-windows.sh"
    (cd "$win_build" && \
        WINEPREFIX="$win_build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
        xvfb-run "${display_args[@]}" ctest --output-on-failure -j 2)
fi

if [ "${KVM_SKIP_SANITIZERS:-0}" != "1" ]; then
    stage "AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
    # The sanitizers run where memory safety meets outside data and hosts: the
    # DSP, the audio-file readers and writers, state and presets, the render
    # and kvmaster, and the plug-in loaded by real hosts (whose editor tests
    # open, draw, click and close the editor under the sanitizers as well).
    # The editor's and the app's own tests run in the Release pass, and the
    # thread stress in the ThreadSanitizer stage below; built here too, they
    # would add a third full build and their long runs to CI's hour. Their
    # test lists are not built here, hence NOT_BUILT in the skip list.
    KVM_BUILD_DIR="$asan_build" KVM_TARGETS="kvm_dsp_tests kvm_io_tests kvm_core_tests kvm_host_tests kvm_lv2_description_tests kvm_render_tests kvm_cli_tests" \
        "$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=Sanitize -DKVM_SANITIZE=ON -DKVM_BUILD_BENCH=OFF
    # The hosted-plug-in tests dlopen the sanitized bundles; leaks inside the
    # system's X and font libraries are not ours to report. The long renders of
    # whole songs add no coverage the generated signals lack and would take
    # most of CI's time under the sanitizers, so only the Release pass runs
    # them; nor the minute-long renders of kvmaster's progress bar, of its
    # tables in a tmux terminal and of its --no-correction run, which take no
    # path the other kvmaster tests miss; nor the hosted displays' pages while
    # a song plays in real time; nor the app as a program played in real time
    # and read off the screen, whose timing a sanitized app on a busy machine
    # misses, nor the app's ten-minute export and its renders beside
    # kvmaster's, whose code the render and kvmaster tests run here already
    # (the app's own stream, player, songs and chains still run); nor the
    # install layout, which runs no code of the plug-in's; nor the hosted
    # reference load, which times a five-minute file measured while audio
    # plays against the loader's 30 s limit (the loader's reading and
    # measuring run here in the reference tests, and in the fuzzing stage);
    # nor the 4 GB RF64 file and kvmaster's parallel-against-serial renders,
    # minutes of the same writing and rendering the smaller tests run here.
    sanitizer_skip="OnMusic|AgreesWithLibebur128OnMusic|AnalyseCaptureMusic|FlatResidentMemory|ProgressBarEndsAtFull|NoCorrectionWrites|EveryPageWhileASongPlays|InstallLayout|FitTheTerminal|AppEndToEnd|TenMinuteExport|WholeSongAssistSets|ExportIsWhatKvmaster|HostedReference|WavPastFourGigabytes|ParallelRunsWriteTheSameBytes|NOT_BUILT"
    # The hostile-host stress runs for minutes here, where a bad write cannot hide.
    (cd "$asan_build" && \
        KVM_STRESS_SECONDS="${KVM_STRESS_SECONDS:-90}" \
        ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_odr_violation=0" \
        LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0" \
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        xvfb-run "${display_args[@]}" ctest --output-on-failure -j 2 -E "$sanitizer_skip")
fi

if [ "${KVM_SKIP_THREADS:-0}" != "1" ]; then
    stage "ThreadSanitizer: every thread of a session at once"
    # Only the stress test is built this way: the shared code and one test.
    KVM_BUILD_DIR="$tsan_build" KVM_TARGETS="kvm_thread_tests" \
        "$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=Sanitize -DKVM_TSAN=ON -DKVM_BUILD_BENCH=OFF
    (cd "$tsan_build" && \
        TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp" \
        xvfb-run "${display_args[@]}" ./tests/kvm_thread_tests)
fi

if [ "${KVM_SKIP_FUZZ:-0}" != "1" ]; then
    stage "Fuzzing the state and preset readers (bounded time)"
    KVM_FUZZ_SECONDS="${KVM_FUZZ_SECONDS:-60}" "$root/scripts/fuzz.sh"
fi
stage "test.sh: all stages passed"
