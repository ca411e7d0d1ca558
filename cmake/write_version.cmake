# Writes strumlight_version.h (cmake -DSOURCE_DIR= -DOUTPUT= -DVERSION= -P):
# the version, and the commit of SOURCE_DIR ("unknown" outside a git
# checkout, "-modified" appended when tracked files differ from it).
set(commit unknown)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
    OUTPUT_VARIABLE head RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT failed)
    set(commit ${head})
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} diff-index --quiet HEAD --
      RESULT_VARIABLE modified ERROR_QUIET)
    if(modified)
      string(APPEND commit -modified)
    endif()
  endif()
endif()
string(REPLACE "." ";" parts ${VERSION})
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)
set(text "/* Written by cmake/write_version.cmake at each build. */
#pragma once
#define STRUMLIGHT_VERSION \"${VERSION}\"
#define STRUMLIGHT_VERSION_MAJOR ${major}
#define STRUMLIGHT_VERSION_MINOR ${minor}
#define STRUMLIGHT_VERSION_PATCH ${patch}
#define STRUMLIGHT_COMMIT \"${commit}\"
/* What --version prints after the program's name, and the modules log. */
#define STRUMLIGHT_VERSION_TEXT \"${VERSION} (commit ${commit})\"
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old_text)
  if(old_text STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${text}")
