#!/usr/bin/env bash
# Checks the Windows plug-in module: a 64-bit DLL that exports the VST 3 entry
# points and nothing else, and imports only DLLs that ship with Windows (no
# MinGW runtime, no codec or image library DLLs).
set -euo pipefail
dll="$1"
objdump="${OBJDUMP:-x86_64-w64-mingw32-objdump}"
headers="$("$objdump" -p "$dll")"
fail=0

grep -q 'file format pei-x86-64' <<<"$headers" || { echo "not a 64-bit PE file: $dll"; fail=1; }
grep -qE '^Characteristics .*' <<<"$headers" && grep -q 'DLL' <<<"$(grep -A12 '^Characteristics' <<<"$headers")" \
    || { echo "not a DLL: $dll"; fail=1; }

exports="$(awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && /^\t\[/ { print $NF; next } on { on = 0 }' <<<"$headers" | sort | tr '\n' ' ')"
if [ "$exports" != "ExitDll GetPluginFactory InitDll " ]; then
    echo "exports are '$exports', expected 'ExitDll GetPluginFactory InitDll '"
    fail=1
fi

# Windows' own DLLs the framework, the C runtime and FFmpeg use (bcrypt.dll:
# libavutil's random seed).
allowed="advapi32.dll bcrypt.dll comdlg32.dll dxgi.dll gdi32.dll imm32.dll kernel32.dll msvcrt.dll ntdll.dll ole32.dll
oleaut32.dll shell32.dll shlwapi.dll ucrtbase.dll user32.dll version.dll wininet.dll winmm.dll ws2_32.dll wsock32.dll"
while read -r name; do
    lower="$(tr '[:upper:]' '[:lower:]' <<<"$name")"
    if ! grep -qw -- "$lower" <<<"$allowed"; then
        echo "imports $name, which does not ship with Windows"
        fail=1
    fi
done < <(sed -n 's/^\tDLL Name: //p' <<<"$headers")

[ "$fail" -eq 0 ] && echo "ok: exports $exports; imports $(sed -n 's/^\tDLL Name: //p' <<<"$headers" | tr '\n' ' ')"
exit "$fail"
