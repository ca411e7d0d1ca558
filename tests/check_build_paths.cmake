# Checks that built Windows DLLs hold none of the build machine's folders,
# run as
#   cmake -DDLLS=<a.dll,b.dll,...> -DFOLDERS=</x,/y,...> -P check_build_paths.cmake
# On Windows such a path names a folder on the current drive, where any user
# may create it (OpenSSL would look there for its configuration and modules),
# and it would make two builds of one commit in two folders differ.
cmake_minimum_required(VERSION 3.25)
foreach(var DLLS FOLDERS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_build_paths.cmake: -D${var}=... is missing")
  endif()
endforeach()
string(REPLACE "," ";" dlls "${DLLS}")
string(REPLACE "," ";" folders "${FOLDERS}")

set(faults "")
foreach(dll IN LISTS dlls)
  if(NOT EXISTS ${dll})
    string(APPEND faults "${dll}: missing\n")
    continue()
  endif()
  file(STRINGS ${dll} texts)
  foreach(folder IN LISTS folders)
    foreach(text IN LISTS texts)
      string(FIND "${text}" "${folder}" at)
      if(NOT at EQUAL -1)
        string(APPEND faults "${dll}: holds '${text}'\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "build folders found in the DLLs:\n${faults}")
endif()
list(LENGTH dlls count)
message(STATUS "${count} DLLs hold none of: ${folders}")
