# What both MinGW-w64 toolchain files share; they set CMAKE_SYSTEM_PROCESSOR and
# VIREO_MINGW_TRIPLET first. The -posix compilers carry std::thread and
# std::mutex; the runtime is linked statically so that the program depends only
# on DLLs that come with Windows.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER   ${VIREO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VIREO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER  ${VIREO_MINGW_TRIPLET}-windres)
set(CMAKE_AR           ${VIREO_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB       ${VIREO_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${VIREO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Release programs carry no debugging sections (those of the static libraries).
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
