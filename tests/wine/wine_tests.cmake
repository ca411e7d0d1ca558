# The Windows builds under Wine, run from the native build: the two DLLs in
# the two widths' strumlight-host, with the phone played from here on
# loopback, and the ini reader's table. Every test here has the label "wine"
# (ctest -L wine runs them alone, -LE wine leaves them out) and needs the
# fixture of one throwaway Wine prefix per ctest run. They run one at a
# time: the modules of one prefix meet in one named mapping.
# Without Wine the tests are still registered and fail, so that a run that
# asks for them never passes by skipping them.
find_program(STRUMLIGHT_WINE wine)
if(NOT STRUMLIGHT_WINE)
  message(WARNING "Wine is not installed (scripts/setup.sh installs it): the "
    "tests labelled wine will fail; ctest --preset native leaves them out")
  set(STRUMLIGHT_WINE wine)
endif()
set(STRUMLIGHT_WIN32_BUILD ${CMAKE_SOURCE_DIR}/build/win32 CACHE PATH
  "The win32 preset's build, whose programs the Wine tests run")
set(STRUMLIGHT_WIN64_BUILD ${CMAKE_SOURCE_DIR}/build/win64 CACHE PATH
  "The win64 preset's build, whose programs the Wine tests run")
set(win32 ${STRUMLIGHT_WIN32_BUILD})
set(win64 ${STRUMLIGHT_WIN64_BUILD})

# Outside the tree, one per build tree.
string(MD5 tree_hash ${CMAKE_BINARY_DIR})
string(SUBSTRING ${tree_hash} 0 12 tree_hash)
set(wine_prefix /tmp/strumlight-wine-${tree_hash})
set(prefix_script ${CMAKE_CURRENT_LIST_DIR}/wine_prefix.sh)

# wine_prefix_fixture(<label> <prefix>): the fixture <label>_prefix, which
# makes a fresh prefix before the tests that require it and removes it after.
function(wine_prefix_fixture label prefix)
  add_test(NAME ${label}.prefix_start COMMAND ${prefix_script} start ${prefix})
  set_tests_properties(${label}.prefix_start PROPERTIES
    FIXTURES_SETUP ${label}_prefix LABELS ${label} TIMEOUT 300)
  add_test(NAME ${label}.prefix_stop COMMAND ${prefix_script} stop ${prefix})
  set_tests_properties(${label}.prefix_stop PROPERTIES
    FIXTURES_CLEANUP ${label}_prefix LABELS ${label})
endfunction()
wine_prefix_fixture(wine ${wine_prefix})
set(wine_test_properties LABELS wine FIXTURES_REQUIRED wine_prefix
  RESOURCE_LOCK wine_prefix TIMEOUT 180)

# wine_check(<name> [WORKING_DIRECTORY <dir>] COMMAND <command...>): a
# command run in the run's prefix.
function(wine_check name)
  cmake_parse_arguments(arg "" "WORKING_DIRECTORY" "COMMAND" ${ARGN})
  if(NOT arg_WORKING_DIRECTORY)
    set(arg_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  add_test(NAME wine.${name} COMMAND ${prefix_script} run ${wine_prefix} ${arg_COMMAND}
    WORKING_DIRECTORY ${arg_WORKING_DIRECTORY})
  set_tests_properties(wine.${name} PROPERTIES ${wine_test_properties})
endfunction()

foreach(width win32 win64)
  set(probe_dir ${CMAKE_CURRENT_BINARY_DIR}/ini-${width})
  file(MAKE_DIRECTORY ${probe_dir})
  wine_check(ini_values_${width} WORKING_DIRECTORY ${probe_dir}
    COMMAND ${STRUMLIGHT_WINE} ${${width}}/tests/strumlight-ini-probe.exe)
endforeach()

# Each DLL in its host's normal mode: every export found, start-up logged.
wine_check(host_runs_chuniio COMMAND ${CMAKE_COMMAND} -DEMULATOR=${STRUMLIGHT_WINE}
  -DHOST=${win32}/tools/strumlight-host-chuniio.exe -DMODULE=${win32}/chuniio_strumlight.dll
  "-DDEBUG_TEXT=[iOS: INFO] Waiting for iDevices..."
  -P ${CMAKE_CURRENT_LIST_DIR}/check_host_run.cmake)
wine_check(host_runs_aimeio COMMAND ${CMAKE_COMMAND} -DEMULATOR=${STRUMLIGHT_WINE}
  -DHOST=${win64}/tools/strumlight-host-aimeio.exe -DMODULE=${win64}/aimeio_strumlight.dll
  -DKIND=card_reader "-DDEBUG_TEXT=NFC: felicaPath GetLastError"
  -P ${CMAKE_CURRENT_LIST_DIR}/check_host_run.cmake)

# The end-to-end suites on wine_fixture.h; test_wine_ios_library runs the
# controller in a folder without the iOS DLLs beside it; test_wine_host_start
# runs the hosts as a player starts them, from a folder of both;
# test_wine_stuck_viewer runs beside a debug viewer that stops reading;
# test_wine_debug_reader starts a second debug-output reader beside a first.
foreach(suite test_wine_end_to_end test_wine_ios_library test_wine_host_start
    test_wine_stuck_viewer test_wine_debug_reader)
  strumlight_test(${suite} SOURCES wine/${suite}.cpp
    LIBS strumlight_phone_core strumlight_version strumlight_usbmux_daemon_driver
    PROPERTIES ${wine_test_properties})
  target_compile_definitions(${suite} PRIVATE
    STRUMLIGHT_WINE="${STRUMLIGHT_WINE}"
    STRUMLIGHT_WINE_PREFIX="${wine_prefix}"
    STRUMLIGHT_WINE_PREFIX_SCRIPT="${prefix_script}"
    STRUMLIGHT_WIN32_HOST="${win32}/tools/strumlight-host-chuniio.exe"
    STRUMLIGHT_WIN32_CHUNIIO="${win32}/chuniio_strumlight.dll"
    STRUMLIGHT_WIN64_HOST="${win64}/tools/strumlight-host-aimeio.exe"
    STRUMLIGHT_WIN64_AIMEIO="${win64}/aimeio_strumlight.dll"
    STRUMLIGHT_DEBUG_MONITOR="${win64}/tools/strumlight-debug-monitor.exe"
    STRUMLIGHT_WIN64_MONITOR="${win64}/tools/strumlight-monitor.exe"
    STRUMLIGHT_STATUS_PROBE="${win64}/tests/strumlight-status-probe.exe"
    STRUMLIGHT_STUCK_VIEWER="${win64}/tests/strumlight-stuck-viewer.exe")
endforeach()

# The Windows monitor's web server against what any program can send it.
strumlight_server_test(test_wine_monitor_server wine_monitor_server 1
  STRUMLIGHT_MONITOR_PATH="${win64}/tools/strumlight-monitor.exe"
  STRUMLIGHT_SAMPLE_INI="${CMAKE_SOURCE_DIR}/package/segatools.ini"
  STRUMLIGHT_WINE="${STRUMLIGHT_WINE}"
  STRUMLIGHT_WINE_PREFIX="${wine_prefix}"
  STRUMLIGHT_WINE_PREFIX_SCRIPT="${prefix_script}"
  PROPERTIES ${wine_test_properties})

# The setup check's table of folders, through the Windows monitor.
strumlight_test(test_wine_monitor_check SOURCES test_monitor_check.cpp
  LIBS strumlight_monitor_check TEST_PREFIX wine. PROPERTIES ${wine_test_properties})
target_compile_definitions(test_wine_monitor_check PRIVATE
  STRUMLIGHT_CHECK_UNDER_WINE
  STRUMLIGHT_SAMPLE_INI="${CMAKE_SOURCE_DIR}/package/segatools.ini"
  STRUMLIGHT_MONITOR_PATH="${win64}/tools/strumlight-monitor.exe"
  STRUMLIGHT_PLANTED_IPHLPAPI="${win64}/tests/iphlpapi.dll"
  STRUMLIGHT_WIN32_BUILD="${win32}" STRUMLIGHT_WIN64_BUILD="${win64}"
  STRUMLIGHT_WINE="${STRUMLIGHT_WINE}"
  STRUMLIGHT_WINE_PREFIX="${wine_prefix}"
  STRUMLIGHT_WINE_PREFIX_SCRIPT="${prefix_script}")

# The Windows monitor (64-bit) beside the 32-bit controller, its page read by
# the native browser test.
strumlight_page_test(test_wine_monitor_page wine_monitor_page 1 monitor-page-wine.png
  STRUMLIGHT_MONITOR_PATH="${win64}/tools/strumlight-monitor.exe"
  STRUMLIGHT_HOST_PATH="${win32}/tools/strumlight-host-chuniio.exe"
  STRUMLIGHT_CHUNIIO_MODULE="${win32}/chuniio_strumlight.dll"
  STRUMLIGHT_WINE="${STRUMLIGHT_WINE}"
  STRUMLIGHT_WINE_PREFIX="${wine_prefix}"
  STRUMLIGHT_WINE_PREFIX_SCRIPT="${prefix_script}"
  PROPERTIES ${wine_test_properties})
