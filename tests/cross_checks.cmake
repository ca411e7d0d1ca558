# The checks of the Windows builds. They need no GoogleTest: MinGW's objdump
# reads the DLLs' tables, and Wine (when installed) runs the host tool with
# the controller DLL. The expected export names are written out here, apart
# from the .def files, so that a wrong .def fails the check.

set(windows_system_dlls KERNEL32.dll msvcrt.dll USER32.dll WS2_32.dll)

# strumlight_dll_check(<target> <objdump file format> EXPORTS <names> IMPORTS <DLLs>)
function(strumlight_dll_check target format)
  cmake_parse_arguments(arg "" "" "EXPORTS;IMPORTS" ${ARGN})
  list(JOIN arg_EXPORTS "," exports)
  list(JOIN arg_IMPORTS "," imports)
  add_test(NAME ${target}.dll_tables
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP}
      -DDLL=$<TARGET_FILE:${target}> -DFORMAT=${format}
      -DEXPORTS=${exports} -DIMPORTS=${imports}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/check_dll.cmake)
endfunction()

if(TARGET chuniio_strumlight)
  strumlight_dll_check(chuniio_strumlight pei-i386
    EXPORTS chuni_io_get_api_version chuni_io_jvs_init chuni_io_jvs_poll
      chuni_io_jvs_read_coin_counter chuni_io_slider_init
      chuni_io_slider_start chuni_io_slider_stop chuni_io_slider_set_leds
      chuni_io_led_init chuni_io_led_set_colors
    IMPORTS ${windows_system_dlls} libimobiledevice-1.0.dll)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    add_test(NAME strumlight_host.runs_chuniio_under_wine
      COMMAND ${CMAKE_COMMAND} -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}
        -DHOST=$<TARGET_FILE:strumlight-host>
        -DMODULE=$<TARGET_FILE:chuniio_strumlight>
        "-DDEBUG_TEXT=[iOS: INFO] Waiting for iDevices..."
        -P ${CMAKE_CURRENT_SOURCE_DIR}/check_host_run.cmake)
  endif()
endif()

if(TARGET aimeio_strumlight)
  strumlight_dll_check(aimeio_strumlight pei-x86-64
    EXPORTS aime_io_get_api_version aime_io_init aime_io_nfc_poll
      aime_io_nfc_get_aime_id aime_io_nfc_get_felica_id aime_io_led_set_color
      aime_io_init_shared_memory aime_io_file_mapping
      dprintf dprintfv dwprintf dwprintfv
    IMPORTS ${windows_system_dlls})
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    add_test(NAME strumlight_host.runs_aimeio_under_wine
      COMMAND ${CMAKE_COMMAND} -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}
        -DHOST=$<TARGET_FILE:strumlight-host>
        -DMODULE=$<TARGET_FILE:aimeio_strumlight> -DKIND=card_reader
        "-DDEBUG_TEXT=NFC: felicaPath GetLastError"
        -P ${CMAKE_CURRENT_SOURCE_DIR}/check_host_run.cmake)
  endif()
endif()
