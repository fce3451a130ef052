# Cross build of the 32-bit Windows DLL with Debian's mingw-w64:
#   cmake -S . -B build-win32 --toolchain cmake/i686-w64-mingw32.cmake
#
# The -posix compilers are used because the core and the tests need
# std::thread and std::mutex; everything is linked statically so that
# nothing we build needs libgcc, libstdc++ or libwinpthread DLLs at run time.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(VORLOG_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${VORLOG_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORLOG_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VORLOG_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${VORLOG_MINGW_TRIPLE}-objdump CACHE FILEPATH "objdump of the target")

set(CMAKE_FIND_ROOT_PATH /usr/${VORLOG_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Lets ctest and add_test run the cross-built programs.
find_program(VORLOG_WINE wine)
if(VORLOG_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORLOG_WINE})
endif()
