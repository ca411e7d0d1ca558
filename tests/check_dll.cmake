# Checks a built Windows DLL with MinGW's objdump, run as
#   cmake -DOBJDUMP=<objdump> -DDLL=<file> -DFORMAT=<pei-i386|pei-x86-64>
#         -DEXPORTS=<a,b,...> -DIMPORTS=<A.dll,B.dll,...> -P check_dll.cmake
# The DLL must have the given file format (its width), export exactly the
# given names (nothing missing, nothing extra, no @N decoration), and import
# no DLL outside the given list (so no MinGW runtime DLL is needed beside it).
# Lists are comma-separated; DLL names compare case-insensitively.
cmake_minimum_required(VERSION 3.25)
foreach(var OBJDUMP DLL FORMAT EXPORTS IMPORTS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_dll.cmake: -D${var}=... is missing")
  endif()
endforeach()
string(REPLACE "," ";" expected_exports "${EXPORTS}")
string(REPLACE "," ";" allowed_imports "${IMPORTS}")
string(TOUPPER "${allowed_imports}" allowed_imports)

execute_process(COMMAND ${OBJDUMP} -p ${DLL}
  RESULT_VARIABLE result OUTPUT_VARIABLE dump ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed (${result}): ${error}")
endif()

set(faults "")
if(NOT dump MATCHES "file format ${FORMAT}\n")
  string(REGEX MATCH "file format [^\n]*" actual_format "${dump}")
  string(APPEND faults "expected file format ${FORMAT}, found '${actual_format}'\n")
endif()

# The names follow "[Ordinal/Name Pointer] Table", one per line, up to the
# next blank line.
string(REPLACE "\n" ";" lines "${dump}")
set(in_names OFF)
set(exports "")
set(imports "")
foreach(line IN LISTS lines)
  if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(in_names ON)
  elseif(in_names AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
    list(APPEND exports "${CMAKE_MATCH_1}")
  elseif(in_names)
    set(in_names OFF)
  endif()
  if(line MATCHES "^[ \t]*DLL Name: (.+)$")
    list(APPEND imports "${CMAKE_MATCH_1}")
  endif()
endforeach()

foreach(name IN LISTS expected_exports)
  if(NOT name IN_LIST exports)
    string(APPEND faults "missing export: ${name}\n")
  endif()
endforeach()
foreach(name IN LISTS exports)
  if(NOT name IN_LIST expected_exports)
    string(APPEND faults "unexpected export: ${name}\n")
  endif()
endforeach()
foreach(name IN LISTS imports)
  string(TOUPPER "${name}" upper)
  if(NOT upper IN_LIST allowed_imports)
    string(APPEND faults "imports a DLL outside the allowed list: ${name}\n")
  endif()
endforeach()

if(faults)
  message(FATAL_ERROR "${DLL}:\n${faults}exports found: ${exports}\nimports found: ${imports}")
endif()
list(LENGTH exports export_count)
message(STATUS "${DLL}: ${FORMAT}, ${export_count} exports as expected, imports ${imports}")
