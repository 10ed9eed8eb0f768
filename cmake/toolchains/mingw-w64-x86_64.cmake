# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix threads,
# which std::thread needs) and runs the results under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(KVM_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${KVM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KVM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${KVM_MINGW_TRIPLE}-windres)
set(CMAKE_AR           ${KVM_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB       ${KVM_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries cross-built by scripts/setup-windows.sh live in a project-local
# sysroot; the MinGW runtime's own headers and libraries come after it.
if(NOT KVM_WIN_SYSROOT AND DEFINED ENV{KVM_WIN_SYSROOT})
    set(KVM_WIN_SYSROOT $ENV{KVM_WIN_SYSROOT})
endif()
set(CMAKE_FIND_ROOT_PATH ${KVM_WIN_SYSROOT} /usr/${KVM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Prefer static archives so the binaries need no MinGW runtime DLLs.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .lib)

# The GCC, C++ and winpthread runtimes linked in statically.
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Debian's wine64 package keeps its loader out of PATH.
find_program(KVM_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KVM_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KVM_WINE64})
endif()
