# libimobiledevice for the controller module, as the interface target
# strumlight_imobiledevice. Natively it is Debian's library, found with
# pkg-config. No Windows build of the library is packaged here, so the cross
# build compiles against Debian's headers (through a folder that holds only
# them, so the cross compiler never sees glibc's) and imports the DLL through
# an import library that dlltool makes from the list of the functions used.
add_library(strumlight_imobiledevice INTERFACE)

if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(IMOBILEDEVICE REQUIRED IMPORTED_TARGET libimobiledevice-1.0)
  target_link_libraries(strumlight_imobiledevice INTERFACE PkgConfig::IMOBILEDEVICE)
  return()
endif()

find_path(IMOBILEDEVICE_HEADER_DIR libimobiledevice/libimobiledevice.h
  PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_path(PLIST_HEADER_DIR plist/plist.h
  PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(imobiledevice_include ${CMAKE_BINARY_DIR}/imobiledevice-include)
file(MAKE_DIRECTORY ${imobiledevice_include})
file(CREATE_LINK ${IMOBILEDEVICE_HEADER_DIR}/libimobiledevice
  ${imobiledevice_include}/libimobiledevice SYMBOLIC)
file(CREATE_LINK ${PLIST_HEADER_DIR}/plist ${imobiledevice_include}/plist SYMBOLIC)
# The headers alone, for the stand-in DLL that plays the library under Wine.
add_library(strumlight_imobiledevice_headers INTERFACE)
target_include_directories(strumlight_imobiledevice_headers SYSTEM INTERFACE ${imobiledevice_include})
target_link_libraries(strumlight_imobiledevice INTERFACE strumlight_imobiledevice_headers)

set(imobiledevice_def ${CMAKE_SOURCE_DIR}/cmake/libimobiledevice-1.0.def)
set(imobiledevice_implib ${CMAKE_BINARY_DIR}/libimobiledevice-1.0.dll.a)
add_custom_command(OUTPUT ${imobiledevice_implib}
  COMMAND ${CMAKE_DLLTOOL} --input-def ${imobiledevice_def}
          --dllname libimobiledevice-1.0.dll --output-lib ${imobiledevice_implib}
  DEPENDS ${imobiledevice_def}
  COMMENT "Import library for libimobiledevice-1.0.dll")
add_custom_target(strumlight_imobiledevice_implib DEPENDS ${imobiledevice_implib})
add_dependencies(strumlight_imobiledevice strumlight_imobiledevice_implib)
target_link_libraries(strumlight_imobiledevice INTERFACE ${imobiledevice_implib})
