# The libraries Debian's framework links instead of its stripped bundled copies,
# and the audio-file reader's FFmpeg libraries, as static Windows archives:
# zlib from Debian's MinGW package, the rest cross-built into the project's
# sysroot by scripts/setup-windows.sh.
if(NOT KVM_WIN_SYSROOT OR NOT EXISTS "${KVM_WIN_SYSROOT}/.complete")
    message(FATAL_ERROR "No Windows sysroot at '${KVM_WIN_SYSROOT}': run scripts/setup-windows.sh "
                        "and pass -DKVM_WIN_SYSROOT=<the path it prints>.")
endif()

function(kvm_find_static_library var name)
    find_library(${var} NAMES ${name} PATHS ${KVM_WIN_SYSROOT}/lib /usr/x86_64-w64-mingw32/lib NO_DEFAULT_PATH
                 NO_CMAKE_FIND_ROOT_PATH REQUIRED)
endfunction()

foreach(lib FLAC vorbisenc vorbisfile vorbis ogg png16 jpeg avformat avcodec swresample avutil)
    kvm_find_static_library(KVM_WIN_LIB_${lib} lib${lib}.a)
endforeach()
kvm_find_static_library(KVM_WIN_LIB_z libz.a)

add_library(kvm_codecs INTERFACE)
target_include_directories(kvm_codecs SYSTEM INTERFACE ${KVM_WIN_SYSROOT}/include)
# The static FLAC library: no dllimport on its symbols.
target_compile_definitions(kvm_codecs INTERFACE FLAC__NO_DLL)
target_link_libraries(kvm_codecs INTERFACE
    ${KVM_WIN_LIB_FLAC} ${KVM_WIN_LIB_vorbisenc} ${KVM_WIN_LIB_vorbisfile} ${KVM_WIN_LIB_vorbis} ${KVM_WIN_LIB_ogg}
    ${KVM_WIN_LIB_png16} ${KVM_WIN_LIB_jpeg} ${KVM_WIN_LIB_z})

# The audio-file reader's libraries for src/io, each before those it calls.
# libavutil seeds its random numbers from bcrypt.dll, which ships with Windows
# (the libraries' pkg-config files also name user32, of which nothing is used).
add_library(kvm_audio_libs INTERFACE)
target_include_directories(kvm_audio_libs SYSTEM INTERFACE ${KVM_WIN_SYSROOT}/include)
target_link_libraries(kvm_audio_libs INTERFACE
    ${KVM_WIN_LIB_avformat} ${KVM_WIN_LIB_avcodec} ${KVM_WIN_LIB_swresample} ${KVM_WIN_LIB_avutil} bcrypt)
