# The iOS DLLs, listed once in common/ios_dlls.txt. This sets
#   strumlight_ios_dlls          their names, in the list's order
#   strumlight_ios_dll_objects   Debian's shared objects that play them natively
# and writes ios_dll_names.h for the C++ sources into a folder of the build
# that every target's include path holds. Editing the list configures anew.
get_filename_component(strumlight_ios_dll_list ${CMAKE_CURRENT_LIST_DIR}/../common/ios_dlls.txt
  ABSOLUTE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${strumlight_ios_dll_list})
file(STRINGS ${strumlight_ios_dll_list} rows REGEX "^[^#]")

set(strumlight_ios_dlls "")
set(strumlight_ios_dll_objects "")
set(keys "")
set(enum_keys "")
set(names "")
set(objects "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "[ \t]+" ";" fields "${row}")
  list(POP_FRONT fields key dll object)
  list(APPEND keys ${key})
  list(APPEND strumlight_ios_dlls ${dll})
  list(APPEND strumlight_ios_dll_objects ${object})
  string(APPEND enum_keys "    ios_${key},\n")
  string(APPEND names "    \"${dll}\",\n")
  string(APPEND objects "    \"${object}\",\n")
endforeach()

# The imports, by the DLLs' names, once every key is known.
set(imports "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "[ \t]+" ";" fields "${row}")
  list(POP_FRONT fields key dll object)
  set(dll_imports "")
  foreach(import IN LISTS fields)
    list(FIND keys ${import} at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${strumlight_ios_dll_list}: ${key} imports ${import}, which the list lacks")
    endif()
    list(GET strumlight_ios_dlls ${at} import_dll)
    list(APPEND dll_imports "\"${import_dll}\"")
  endforeach()
  list(JOIN dll_imports ", " dll_imports)
  string(APPEND imports "    {${dll_imports}},\n")
endforeach()

set(strumlight_ios_dll_include ${CMAKE_BINARY_DIR}/ios_dlls)
file(CONFIGURE OUTPUT ${strumlight_ios_dll_include}/ios_dll_names.h @ONLY CONTENT
"// Made by cmake/ios_dlls.cmake from common/ios_dlls.txt: edit the list there.
#pragma once

// The list's keys, in its order.
enum ios_dll {
@enum_keys@    ios_dll_count
};

inline const char *const ios_dll_names[ios_dll_count] = {
@names@};

// Natively, the shared object that plays each.
inline const char *const ios_dll_objects[ios_dll_count] = {
@objects@};

// The DLLs of the list that each imports, the rest of a row null.
inline const char *const ios_dll_imports[ios_dll_count][ios_dll_count] = {
@imports@};
")
include_directories(${strumlight_ios_dll_include})
