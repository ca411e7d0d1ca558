# Helpers shared by the module, tool and test targets.

# Links the debug output and, off Windows, the Win32 stand-in into a final
# target (a module or a test). Object libraries do not pass their objects on,
# so each final target names them itself.
function(strumlight_link_platform target)
  target_link_libraries(${target} PRIVATE strumlight_common)
  if(WIN32)
    target_link_libraries(${target} PRIVATE ws2_32)
  else()
    target_link_libraries(${target} PRIVATE strumlight_compat)
  endif()
endfunction()

# Compiles the native tests' and benchmarks' units with -include
# compat/win32.h. glibc's <stdio.h> declares dprintf(int, const char *, ...),
# and common/debug.h the modules' dprintf(const char *, ...), both with C
# linkage, so no unit may see both. The stand-in hides glibc's under another
# name, but only if it is the first to include <stdio.h> (the header's guard
# stops a second look), and GoogleTest and the standard headers include it
# themselves. Forcing the stand-in in first makes that hold whatever order a
# file includes its headers in. Module sources need no such flag: they
# include compat/win32.h before anything else.
function(strumlight_stand_in_first target)
  target_compile_options(${target} PRIVATE -include ${CMAKE_SOURCE_DIR}/compat/win32.h)
endfunction()

# The names a .def file exports, functions and data alike, into <out_var>.
function(strumlight_def_exports def_file out_var)
  file(STRINGS ${def_file} def_lines)
  set(names "")
  foreach(line IN LISTS def_lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "EXPORTS")
      continue()
    endif()
    if(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)( +DATA)?$")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()

# Turns a target into a host-loadable module. Its exports are exactly those of
# its .def file: on Windows through the .def itself, elsewhere through a linker
# version script made from it (plus the stand-in's key hook). -Bsymbolic makes
# the module's own calls bind to its own symbols, so its dprintf is never the
# C library's dprintf(int, const char *, ...).
function(strumlight_module target def_file)
  set_target_properties(${target} PROPERTIES PREFIX "")
  strumlight_link_platform(${target})
  if(WIN32)
    target_sources(${target} PRIVATE ${def_file})
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
    return()
  endif()
  strumlight_def_exports(${def_file} exports)
  set(globals "compat_set_async_key_state;${exports};")
  set(map_file ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  string(REPLACE ";" ";\n    " globals "${globals}")
  file(WRITE ${map_file} "{\n  global:\n    ${globals}\n  local:\n    *;\n};\n")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${def_file})
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${map_file} -Wl,-Bsymbolic -Wl,--no-undefined)
endfunction()
