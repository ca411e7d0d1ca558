# Runs strumlight-host with a module for about a second, as
#   cmake [-DEMULATOR=wine] -DHOST=<program> -DMODULE=<module> -P check_host_run.cmake
# (under Wine for the Windows builds), and checks that it found every export,
# reports the module's API version and a successful start-up, and stops
# cleanly. The module's folder is the working directory, so that a DLL it
# imports from beside it is found.
cmake_minimum_required(VERSION 3.25)
foreach(var HOST MODULE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_host_run.cmake: -D${var}=... is missing")
  endif()
endforeach()
# With -DDEBUG_TEXT=<text>, Wine's debugstr channel prints the module's
# debugger output on stderr, and the text must be among it.
if(DEFINED DEBUG_TEXT)
  set(ENV{WINEDEBUG} "-all,+debugstr")
endif()
# Keep Wine quiet and out of the user's menus; the prefix is the caller's.
if(NOT DEFINED ENV{WINEDEBUG})
  set(ENV{WINEDEBUG} "-all")
endif()
if(NOT DEFINED ENV{WINEDLLOVERRIDES})
  set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=;winemenubuilder.exe=d")
endif()

get_filename_component(module_dir "${MODULE}" DIRECTORY)
# -DKIND=card_reader runs the card reader module (--aimeio) instead.
if(KIND STREQUAL "card_reader")
  set(module_option --aimeio)
  set(expected_lines "card reader API version 0x0100\n" "aime_io_init: 0x00000000\n"
    "card reader stopped\n")
else()
  set(module_option --chuniio)
  set(expected_lines "controller API version 0x0102\n" "chuni_io_jvs_init: 0x00000000\n"
    "stopped\n")
endif()
execute_process(COMMAND ${EMULATOR} ${HOST} ${module_option} ${MODULE} --duration 1
  WORKING_DIRECTORY ${module_dir}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors
  TIMEOUT 90)
string(REPLACE "\r\n" "\n" output "${output}")

set(faults "")
if(NOT result EQUAL 0)
  string(APPEND faults "exit status ${result}\n")
endif()
foreach(expected IN LISTS expected_lines)
  string(FIND "${output}" "${expected}" at)
  if(at EQUAL -1)
    string(APPEND faults "no line '${expected}' in the output\n")
  endif()
endforeach()
if(DEFINED DEBUG_TEXT)
  string(FIND "${errors}" "${DEBUG_TEXT}" at)
  if(at EQUAL -1)
    string(APPEND faults "no debugger output '${DEBUG_TEXT}'\n")
  endif()
endif()
if(faults)
  message(FATAL_ERROR "${faults}--- stdout:\n${output}--- stderr:\n${errors}")
endif()
message(STATUS "${output}")
