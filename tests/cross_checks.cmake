# The checks of the Windows builds that need no Wine: MinGW's objdump reads
# the DLLs' tables. Each DLL must export exactly the names of its .def (which
# the native build's test_export_lists holds to the module's export list),
# undecorated. What runs under Wine is run from the native build (tests/wine).

set(windows_system_dlls KERNEL32.dll msvcrt.dll USER32.dll WS2_32.dll)

# strumlight_dll_check(<target> <objdump file format> DEF <.def file> IMPORTS <DLLs>)
function(strumlight_dll_check target format)
  cmake_parse_arguments(arg "" "DEF" "IMPORTS" ${ARGN})
  strumlight_def_exports(${arg_DEF} exports)
  list(JOIN exports "," exports)
  list(JOIN arg_IMPORTS "," imports)
  add_test(NAME ${target}.dll_tables
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP}
      -DDLL=$<TARGET_FILE:${target}> -DFORMAT=${format}
      -DEXPORTS=${exports} -DIMPORTS=${imports}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/check_dll.cmake)
endfunction()

if(TARGET chuniio_strumlight)
  strumlight_dll_check(chuniio_strumlight pei-i386
    DEF ${CMAKE_SOURCE_DIR}/chuniio/chuniio.def
    IMPORTS ${windows_system_dlls})
endif()

# The iOS libraries that the win32 build makes from source, beside the
# controller, which loads them at run time.
if(TARGET strumlight_ios_libraries)
  list(TRANSFORM strumlight_ios_dlls PREPEND ${CMAKE_BINARY_DIR}/
    OUTPUT_VARIABLE ios_dlls)
  list(JOIN ios_dlls "," ios_dlls)
  add_test(NAME ios_libraries.no_build_paths
    COMMAND ${CMAKE_COMMAND} "-DDLLS=${ios_dlls}"
      "-DFOLDERS=${CMAKE_BINARY_DIR},${CMAKE_SOURCE_DIR}"
      -P ${CMAKE_CURRENT_SOURCE_DIR}/check_build_paths.cmake)
endif()

if(TARGET aimeio_strumlight)
  strumlight_dll_check(aimeio_strumlight pei-x86-64
    DEF ${CMAKE_SOURCE_DIR}/aimeio/aimeio.def
    IMPORTS ${windows_system_dlls} bcrypt.dll)
endif()

# strumlight-monitor.exe, built by a build of its own (tools/CMakeLists.txt):
# its width, and no DLL beside it needed (the posix-threads runtime linked in).
# It imports only DLLs that Windows always takes from System32 (known DLLs),
# so that no file beside it is loaded in their place: SHELL32 opens the page
# in the default browser, ole32 and OLEAUT32 ask the firewall; IPHLPAPI,
# which is no known DLL, it loads from System32 itself.
add_test(NAME strumlight-monitor.exe_tables
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP}
    -DDLL=${CMAKE_BINARY_DIR}/tools/strumlight-monitor.exe
    -DFORMAT=$<IF:$<STREQUAL:${STRUMLIGHT_MINGW_ARCH},i686>,pei-i386,pei-x86-64>
    -DEXPORTS= -DIMPORTS=KERNEL32.dll,msvcrt.dll,WS2_32.dll,SHELL32.dll,ole32.dll,OLEAUT32.dll
    -P ${CMAKE_CURRENT_SOURCE_DIR}/check_dll.cmake)

# A stranger's IPHLPAPI.DLL, which the Wine tests lay beside the monitor.
add_library(strumlight-planted-iphlpapi SHARED wine/planted_iphlpapi.cpp)
set_target_properties(strumlight-planted-iphlpapi PROPERTIES OUTPUT_NAME iphlpapi PREFIX "")
target_link_options(strumlight-planted-iphlpapi PRIVATE -static -static-libgcc -static-libstdc++)

# The shared tables of segatools.ini values, read by the system's own ini
# reader; the native build runs it under Wine.
add_executable(strumlight-ini-probe wine/ini_probe.cpp ${CMAKE_SOURCE_DIR}/common/settings.cpp
  ${CMAKE_SOURCE_DIR}/common/debug.cpp)
target_link_options(strumlight-ini-probe PRIVATE -static -static-libgcc -static-libstdc++)

# The controller's status block as a tool of this width reads it; the native
# build runs the 64-bit one under Wine beside the 32-bit controller.
add_executable(strumlight-status-probe wine/status_probe.cpp)
target_link_libraries(strumlight-status-probe PRIVATE strumlight_status_reader)
target_link_options(strumlight-status-probe PRIVATE -static -static-libgcc -static-libstdc++)

# A debug-output viewer that stops reading on command, as a hung one does,
# for the Wine tests of the modules beside it.
add_executable(strumlight-stuck-viewer wine/stuck_viewer.cpp)
target_link_libraries(strumlight-stuck-viewer PRIVATE strumlight_dbwin_reader
  strumlight_debug_monitor_lines)
target_link_options(strumlight-stuck-viewer PRIVATE -static -static-libgcc -static-libstdc++)
