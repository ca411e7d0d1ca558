# The one version of every binary: the project's VERSION plus the commit it
# was built from. The header strumlight_version.h is written at every build
# (rewritten only when its text changes), so a new commit reaches the next
# build without a new configure. Targets get it with
#   target_link_libraries(<target> PRIVATE strumlight_version)
# and, on Windows, a version resource with
#   strumlight_version_resource(<target> "<file description>")
set(strumlight_version_dir ${CMAKE_BINARY_DIR}/generated)
set(strumlight_version_rc ${CMAKE_CURRENT_LIST_DIR}/version.rc.in)
get_filename_component(strumlight_version_source ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(strumlight_version_header ${strumlight_version_dir}/strumlight_version.h)
add_custom_target(strumlight_version_header
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${strumlight_version_source} -DOUTPUT=${strumlight_version_header}
          -DVERSION=${PROJECT_VERSION} -P ${CMAKE_CURRENT_LIST_DIR}/write_version.cmake
  BYPRODUCTS ${strumlight_version_header}
  COMMENT "Version header"
  VERBATIM)
add_library(strumlight_version INTERFACE)
target_include_directories(strumlight_version INTERFACE ${strumlight_version_dir})
add_dependencies(strumlight_version strumlight_version_header)

if(WIN32)
  enable_language(RC)
endif()

# A VERSIONINFO resource naming the product, the file and the version.
function(strumlight_version_resource target description)
  target_link_libraries(${target} PRIVATE strumlight_version)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  if(type STREQUAL "EXECUTABLE")
    set(file_name ${output_name}.exe)
    set(file_type VFT_APP)
  else()
    set(file_name ${output_name}.dll)
    set(file_type VFT_DLL)
  endif()
  set(rc_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${strumlight_version_rc} ${rc_file} @ONLY)
  target_sources(${target} PRIVATE ${rc_file})
  # windres reports no header dependencies: a new commit must still reach it.
  set_source_files_properties(${rc_file} PROPERTIES OBJECT_DEPENDS ${strumlight_version_header})
endfunction()
