# The Windows binaries are what a release ships: the same bytes from any
# build folder at any time (no build path, no time stamp in the PE headers),
# without symbols. Included by every Windows project of the tree.
get_filename_component(strumlight_root_dir ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
add_compile_options(
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${strumlight_root_dir}/=;-ffile-prefix-map=${CMAKE_BINARY_DIR}/=>")
add_link_options(-Wl,--no-insert-timestamp -s)
