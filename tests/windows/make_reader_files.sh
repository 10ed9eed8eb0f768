#!/usr/bin/env bash
# Makes the files the Windows reader test decodes under Wine: eight seconds of
# a produced song encoded by the build machine's ffmpeg program into each
# format users bring, and beside each one (NAME.f32) that program's own decode
# of it as interleaved 32-bit float, which the Windows build must reproduce.
set -euo pipefail
out="$1"
song="${KVM_READER_SONG:-/usr/share/games/hex-a-hop/hex-a-hop/music-game.ogg}"
[ -f "$song" ] || { echo "missing $song (Debian package hex-a-hop-data)"; exit 1; }
command -v ffmpeg >/dev/null || { echo "missing the ffmpeg program (Debian package ffmpeg)"; exit 1; }

rm -rf "$out"
mkdir -p "$out"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
# The source as 24-bit PCM, so every encoder starts from the same samples.
ff -ss 20 -t 8 -i "$song" -map_metadata -1 -c:a pcm_s24le "$out/source.wav"

encode() {
    local name="$1"; shift
    ff -i "$out/source.wav" "$@" "$out/$name"
}
encode pcm24.wav -c:a pcm_s24le
encode pcm16.aiff -c:a pcm_s16be
encode float.caf -c:a pcm_f32le
encode lossless.flac -c:a flac -sample_fmt s16
encode apple-lossless.m4a -c:a alac
encode vorbis.ogg -c:a libvorbis -q:a 5
encode opus.opus -c:a libopus -b:a 128k
encode lame.mp3 -c:a libmp3lame -b:a 192k
encode aac.m4a -c:a aac -b:a 192k
encode windows-media.wma -c:a wmav2 -b:a 128k
encode vorbis.mka -c:a libvorbis -q:a 3
encode layer2.mp2 -c:a mp2 -b:a 256k
encode ac3.mka -c:a ac3 -b:a 384k
encode eac3.mka -c:a eac3 -b:a 256k
encode wavpack.mka -c:a wavpack
encode adpcm.wav -c:a adpcm_ms
rm "$out/source.wav"
for f in "$out"/*; do
    ff -i "$f" -f f32le "$f.f32"
done
# A name outside the ANSI code page: the reader is handed UTF-8 and must open
# it (the test compares it with lossless.flac.f32).
cp "$out/lossless.flac" "$out/Référence ♫ 日本.flac"
