# Cross build with MinGW-w64. STRUMLIGHT_MINGW_ARCH picks the width:
# i686 for the 32-bit controller module, x86_64 for the 64-bit card reader.
set(STRUMLIGHT_MINGW_ARCH "i686" CACHE STRING "MinGW-w64 target: i686 or x86_64")

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${STRUMLIGHT_MINGW_ARCH})

# STRUMLIGHT_MINGW_THREADS=posix picks the posix-threads compilers, which have
# std::thread; only strumlight-monitor's own build asks for them.
set(STRUMLIGHT_MINGW_THREADS "" CACHE STRING "MinGW-w64 thread model: empty (the default compilers) or posix")
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES STRUMLIGHT_MINGW_ARCH STRUMLIGHT_MINGW_THREADS)

set(mingw_prefix ${STRUMLIGHT_MINGW_ARCH}-w64-mingw32)
set(mingw_suffix "")
if(STRUMLIGHT_MINGW_THREADS STREQUAL "posix")
  set(mingw_suffix -posix)
endif()
set(CMAKE_C_COMPILER ${mingw_prefix}-gcc${mingw_suffix})
set(CMAKE_CXX_COMPILER ${mingw_prefix}-g++${mingw_suffix})
set(CMAKE_RC_COMPILER ${mingw_prefix}-windres)
set(CMAKE_DLLTOOL ${mingw_prefix}-dlltool)
set(CMAKE_OBJDUMP ${mingw_prefix}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
