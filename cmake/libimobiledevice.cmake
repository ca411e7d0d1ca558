# libimobiledevice for the controller module, which loads it at run time:
# the interface target strumlight_imobiledevice gives only its headers.
# Natively they are Debian's, found with pkg-config (PkgConfig::IMOBILEDEVICE
# links the library, for code that calls it directly). The Windows build
# cross-builds it from the sources in third_party/, with libplist, libusbmuxd
# and OpenSSL, into <build>/third_party/prefix (their own headers in
# include/), and copies the five DLLs (common/ios_dlls.txt) beside the
# controller module, where it looks for them first.
add_library(strumlight_imobiledevice INTERFACE)

if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(IMOBILEDEVICE REQUIRED IMPORTED_TARGET libimobiledevice-1.0)
  target_include_directories(strumlight_imobiledevice SYSTEM INTERFACE ${IMOBILEDEVICE_INCLUDE_DIRS})
  # The controller loads the iOS DLLs only from its own folder, as on
  # Windows: beside every program of this build that holds it (the module,
  # the tests, the benchmarks), links under the DLLs' names to Debian's
  # libraries.
  foreach(dll object IN ZIP_LISTS strumlight_ios_dlls strumlight_ios_dll_objects)
    find_library(ios_object_${dll} NAMES ${object} REQUIRED)
    foreach(folder ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/tests ${CMAKE_BINARY_DIR}/bench)
      file(MAKE_DIRECTORY ${folder})
      file(CREATE_LINK ${ios_object_${dll}} ${folder}/${dll} SYMBOLIC)
    endforeach()
  endforeach()
  return()
endif()

set(ios_libraries_dir ${CMAKE_BINARY_DIR}/third_party)
set(ios_prefix ${ios_libraries_dir}/prefix)
list(TRANSFORM strumlight_ios_dlls PREPEND ${ios_prefix}/bin/ OUTPUT_VARIABLE ios_built_dlls)
list(TRANSFORM strumlight_ios_dlls PREPEND ${CMAKE_BINARY_DIR}/ OUTPUT_VARIABLE ios_dlls)
set(third_party ${CMAKE_SOURCE_DIR}/third_party)
file(GLOB ios_patches CONFIGURE_DEPENDS ${third_party}/patches/*.patch)
# The script itself knows what is already built; this reruns it only when
# its inputs change.
add_custom_command(
  OUTPUT ${ios_built_dlls} ${ios_dlls}
  COMMAND ${third_party}/build_ios_libraries.sh ${ios_libraries_dir}
  COMMAND ${CMAKE_COMMAND} -E copy ${ios_built_dlls} ${CMAKE_BINARY_DIR}
  DEPENDS ${third_party}/build_ios_libraries.sh ${third_party}/SHA256SUMS
    ${third_party}/libplist-2.2.0.tar.bz2 ${third_party}/libusbmuxd-2.0.2.tar.xz
    ${third_party}/libimobiledevice-1.3.0.tar.xz ${ios_patches}
  COMMENT "Building OpenSSL, libplist, libusbmuxd and libimobiledevice for 32-bit Windows"
  VERBATIM)
add_custom_target(strumlight_ios_libraries ALL DEPENDS ${ios_dlls})

target_include_directories(strumlight_imobiledevice SYSTEM INTERFACE ${ios_prefix}/include)
add_dependencies(strumlight_imobiledevice strumlight_ios_libraries)
