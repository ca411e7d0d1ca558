# The release's zip (scripts/release.sh makes it), label "release": its
# contents and import tables checked here, and the zip unzipped and run under
# Wine, in a throwaway prefix of its own (tests/release/test_wine_release.cpp).
# Without the zip they fail and say how to make it.
set(release_name strumlight-${PROJECT_VERSION}-windows)
set(release_zip ${CMAKE_SOURCE_DIR}/dist/${release_name}.zip)
set(release_prefix /tmp/strumlight-wine-release-${tree_hash})

add_test(NAME release.zip_contents COMMAND python3
  ${CMAKE_CURRENT_LIST_DIR}/check_release_zip.py ${release_zip} ${CMAKE_SOURCE_DIR})
set_tests_properties(release.zip_contents PROPERTIES LABELS release)

wine_prefix_fixture(release ${release_prefix})

strumlight_test(test_wine_release SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_wine_release.cpp
  LIBS strumlight_phone_core strumlight_usbmux_daemon_driver PkgConfig::USBMUXD
       strumlight_version
  PROPERTIES LABELS release FIXTURES_REQUIRED release_prefix RESOURCE_LOCK release_prefix
             TIMEOUT 180)
target_compile_definitions(test_wine_release PRIVATE
  STRUMLIGHT_WINE="${STRUMLIGHT_WINE}"
  STRUMLIGHT_WINE_PREFIX_SCRIPT="${prefix_script}"
  STRUMLIGHT_RELEASE_PREFIX="${release_prefix}"
  STRUMLIGHT_RELEASE_ZIP="${release_zip}"
  STRUMLIGHT_RELEASE_NAME="${release_name}")
