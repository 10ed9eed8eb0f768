#!/usr/bin/env bash
# Sets up the Windows cross-build: installs MinGW-w64 and Wine from Debian, then
# cross-builds the static libraries the framework links on Windows (PNG, JPEG,
# Ogg, Vorbis, FLAC) and the decoding half of FFmpeg that the audio-file reader
# links, from Debian's own source packages into a sysroot cached
# outside the clone (beside the other tools in ~/.cache/kv-master-tools), so
# fresh clones share it. Done once per machine; a later run with the sysroot
# in place does nothing.
# Prints the sysroot's path on its last line.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache="${KVM_TOOLS_CACHE:-$HOME/.cache/kv-master-tools}"
sysroot="${KVM_WIN_SYSROOT:-$cache/mingw64-sysroot}"
work="${KVM_WIN_DEPS_WORK:-$cache/mingw64-sysroot-work}"
toolchain="$root/cmake/toolchains/mingw-w64-x86_64.cmake"
# Source packages in build order (FLAC and Vorbis need Ogg; PNG needs zlib,
# which Debian ships for MinGW).
packages=(libogg libvorbis flac libpng1.6 libjpeg-turbo ffmpeg)
stamp="$sysroot/.complete"
# Bumped whenever the recipe below changes, so an old sysroot is rebuilt.
recipe="${packages[*]} recipe 3"

"$root/scripts/setup.sh" "$root/scripts/apt-packages-windows.txt"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe" ]; then
    echo "$sysroot"
    exit 0
fi

echo "setup-windows: cross-building ${packages[*]} into $sysroot" >&2
rm -rf "$sysroot" "$work"
mkdir -p "$sysroot" "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/sources" "$work/src"

# apt-get source needs deb-src entries. Rather than touch the machine's apt
# configuration, mirror its deb lines as deb-src into a private apt state.
shopt -s nullglob
for f in /etc/apt/sources.list.d/*.sources; do
    sed -E 's/^Types:.*/Types: deb-src/' "$f" > "$work/apt/sources/$(basename "$f")"
done
srclist="$work/apt/sources.list"
: > "$srclist"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -nE 's/^deb[[:space:]]/deb-src /p' "$f" >> "$srclist"
done
shopt -u nullglob
apt_opts=(-o "Dir::Etc::SourceList=$srclist" -o "Dir::Etc::SourceParts=$work/apt/sources"
          -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
          -o "APT::Sandbox::User=root" -o "Debug::NoLocking=1")
fetch_sources() {
    apt-get "${apt_opts[@]}" update -qq >&2 &&
        (cd "$work/src" && apt-get "${apt_opts[@]}" source -qq "${packages[@]}" >&2)
}
if ! fetch_sources; then
    # A mirror may index security updates whose sources it does not carry:
    # fall back to the main archive's point-release sources.
    echo "setup-windows: retrying without the security archive" >&2
    for f in "$work/apt/sources"/*; do
        [ -f "$f" ] && awk 'BEGIN { RS = ""; ORS = "\n\n" } !/security/' "$f" > "$f.new" && mv "$f.new" "$f"
    done
    sed -i '/security/d' "$srclist"
    rm -rf "$work/src" "$work/apt/lists" && mkdir -p "$work/src" "$work/apt/lists/partial"
    fetch_sources
fi

srcdir() { find "$work/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n 1; }

mingw=/usr/x86_64-w64-mingw32
cmake_lib() {
    local name="$1"; shift
    local src; src="$(srcdir "$name")"
    [ -n "$src" ] || { echo "setup-windows: no source for $name" >&2; exit 1; }
    cmake -S "$src" -B "$work/build-$name" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKVM_WIN_SYSROOT="$sysroot" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$sysroot" \
        -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF \
        -DCMAKE_CROSSCOMPILING_EMULATOR= "$@" >/dev/null
    cmake --build "$work/build-$name" -j "$(nproc)" >/dev/null
    cmake --install "$work/build-$name" >/dev/null
}

cmake_lib libogg -DINSTALL_DOCS=OFF -DBUILD_TESTING=OFF
cmake_lib libvorbis -DOGG_ROOT="$sysroot"
# No stack protector or fortified calls: their runtime (libssp) is one more library to ship.
cmake_lib flac -DWITH_STACK_PROTECTOR=OFF -DWITH_FORTIFY_SOURCE=OFF -DWITH_OGG=ON -DBUILD_CXXLIBS=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_TESTING=OFF -DBUILD_DOCS=OFF -DINSTALL_MANPAGES=OFF -DINSTALL_PKGCONFIG_MODULES=ON
cmake_lib libpng1.6 -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DZLIB_LIBRARY="$mingw/lib/libz.a" -DZLIB_INCLUDE_DIR="$mingw/include"
cmake_lib libjpeg-turbo -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF

# The framework includes jpeglib.h inside a namespace of its own after
# <windows.h>. libjpeg's Windows jconfig.h then skips its boolean typedef
# (rpcndr.h already made one, outside that namespace), so declare it
# unconditionally; it is the same unsigned char the library was built with.
python3 - "$sysroot/include/jconfig.h" <<'EOF'
import sys, re
path = sys.argv[1]
text = open(path).read()
new, count = re.subn(r'#ifndef __RPCNDR_H__[^\n]*\ntypedef unsigned char boolean;\n#endif',
                     'typedef unsigned char boolean;', text)
if count != 1:
    sys.exit("setup-windows: unexpected jconfig.h layout")
open(path, 'w').write(new)
EOF
# The framework builds with JPEG_INTERNALS, which needs libjpeg's private header.
cp "$(srcdir libjpeg-turbo)/jpegint.h" "$sysroot/include/"

# FFmpeg for the audio-file reader: static avformat, avcodec, avutil and
# swresample with only the demuxers and decoders of the containers and codecs
# the reader opens (its whitelists), and their parsers; nothing else (no
# protocols: the reader does its own I/O; no encoders: the Windows plug-in
# writes no audio files; no image decoders: attached pictures stay raw
# packets). No external library is looked for, so the result links nothing
# beyond Windows' own DLLs; no hand-written assembly either (the C code paths
# need no nasm and build in a fraction of the time). Win32 threads, so the
# decoders' one-time table set-up is safe when readers open on several threads
# at once. Position-independent code is FFmpeg's default on x86_64; it adds no
# stack protector.
ffmpeg_src="$(srcdir ffmpeg)"
[ -n "$ffmpeg_src" ] || { echo "setup-windows: no source for ffmpeg" >&2; exit 1; }
ffmpeg_pcm=pcm_u8,pcm_s8,pcm_s16le,pcm_s16be,pcm_s24le,pcm_s24be,pcm_s32le,pcm_s32be,pcm_s64le,pcm_s64be
ffmpeg_pcm+=,pcm_f32le,pcm_f32be,pcm_f64le,pcm_f64be,pcm_alaw,pcm_mulaw,pcm_s16le_planar,pcm_s24le_planar,pcm_s32le_planar
ffmpeg_codecs=flac,alac,wavpack,mp1,mp1float,mp2,mp2float,mp3,mp3float,vorbis,opus,aac,aac_fixed,aac_latm
ffmpeg_codecs+=,wmav1,wmav2,wmapro,wmalossless,ac3,ac3_fixed,eac3,dca,truehd,mlp,adpcm_ima_wav,adpcm_ms,adpcm_ima_qt
mkdir -p "$work/build-ffmpeg"
if ! (cd "$work/build-ffmpeg" && "$ffmpeg_src/configure" --prefix="$sysroot" \
        --target-os=mingw32 --arch=x86_64 --enable-cross-compile --cross-prefix=x86_64-w64-mingw32- \
        --cc=x86_64-w64-mingw32-gcc-posix --pkg-config=pkg-config \
        --enable-static --disable-shared --disable-programs --disable-doc --disable-debug \
        --disable-autodetect --enable-w32threads --disable-network --disable-x86asm \
        --disable-everything --disable-avdevice --disable-avfilter --disable-swscale --disable-postproc \
        --enable-avformat --enable-avcodec --enable-swresample \
        --enable-demuxer=wav,w64,aiff,flac,ogg,mp3,mov,matroska,asf,caf,avi \
        --enable-decoder="$ffmpeg_pcm,$ffmpeg_codecs" \
        --enable-parser=flac,mpegaudio,aac,aac_latm,opus,vorbis,ac3,dca,mlp >/dev/null); then
    tail -n 30 "$work/build-ffmpeg/ffbuild/config.log" >&2
    exit 1
fi
make -C "$work/build-ffmpeg" -j "$(nproc)" >/dev/null 2>&1 || make -C "$work/build-ffmpeg" >&2
make -C "$work/build-ffmpeg" install >/dev/null

echo "$recipe" > "$stamp"
rm -rf "$work"
echo "$sysroot"
