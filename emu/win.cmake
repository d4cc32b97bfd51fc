# Stand-in WINUSB.DLL and SETUPAPI.DLL for the Windows tests under Wine: the
# devices of a folder, served by the device model. Never shipped. The stand-in
# SetupAPI forwards what it does not do itself to Wine's own setupapi.dll, so
# they are built where Wine is installed.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows" AND VIREO_BUILD_TESTS)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set(wine_dlls x86_64-windows)
  else()
    set(wine_dlls i386-windows)
  endif()
  find_file(VIREO_WINE_SETUPAPI setupapi.dll PATHS /usr/lib/x86_64-linux-gnu/wine/${wine_dlls}
    /usr/lib/i386-linux-gnu/wine/${wine_dlls} /usr/lib/wine/${wine_dlls} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT VIREO_WINE_SETUPAPI)
    message(STATUS "No Wine setupapi.dll for ${CMAKE_SYSTEM_PROCESSOR}: the stand-in libraries are not built")
  endif()
endif()

if(CMAKE_SYSTEM_NAME STREQUAL "Windows" AND VIREO_BUILD_TESTS AND VIREO_WINE_SETUPAPI)
  add_library(vireo_standin_bus STATIC ${CMAKE_CURRENT_SOURCE_DIR}/win/StandInBus.cpp)
  target_include_directories(vireo_standin_bus PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/win)
  target_link_libraries(vireo_standin_bus PRIVATE vireo_warnings)

  add_library(vireo_standin_winusb SHARED ${CMAKE_CURRENT_SOURCE_DIR}/win/StandInWinUsb.cpp)
  target_link_libraries(vireo_standin_winusb PRIVATE vireo_standin_bus vireo_emu vireo_warnings)

  find_program(VIREO_STANDIN_OBJDUMP ${VIREO_MINGW_TRIPLET}-objdump REQUIRED)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(setupapi_def ${CMAKE_CURRENT_BINARY_DIR}/standin-setupapi.def)
  set(own_functions SetupDiGetClassDevsA SetupDiEnumDeviceInterfaces SetupDiGetDeviceInterfaceDetailA
    SetupDiDestroyDeviceInfoList SetupDiEnumDeviceInfo SetupDiGetDevicePropertyW SetupDiGetDeviceRegistryPropertyA)
  add_custom_command(OUTPUT ${setupapi_def}
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/win/forwarders.py ${VIREO_STANDIN_OBJDUMP}
      ${VIREO_WINE_SETUPAPI} vireo_wine_setupapi ${setupapi_def} ${own_functions}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/win/forwarders.py ${VIREO_WINE_SETUPAPI} VERBATIM)
  add_library(vireo_standin_setupapi SHARED ${CMAKE_CURRENT_SOURCE_DIR}/win/StandInSetupApi.cpp ${setupapi_def})
  # The device descriptions give the hardware IDs.
  target_link_libraries(vireo_standin_setupapi PRIVATE vireo_standin_bus vireo_emu vireo_warnings)
  # The copy of Wine's own library that the forwarders name.
  add_custom_command(TARGET vireo_standin_setupapi POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy ${VIREO_WINE_SETUPAPI} ${CMAKE_BINARY_DIR}/standin/vireo_wine_setupapi.dll)

  foreach(target vireo_standin_winusb vireo_standin_setupapi)
    string(REPLACE "vireo_standin_" "" name ${target})
    # Plain export names, as the system's: 32-bit stdcall names would carry @N.
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/standin LINK_FLAGS "-Wl,--kill-at")
  endforeach()

  # A WINUSB.DLL that lacks one function of the table, for the backend's tests:
  # standin/incomplete/winusb.dll.
  add_library(vireo_standin_winusb_incomplete SHARED ${CMAKE_CURRENT_SOURCE_DIR}/win/StandInWinUsb.cpp)
  target_compile_definitions(vireo_standin_winusb_incomplete PRIVATE VIREO_STANDIN_WITHOUT_PARSE_DESCRIPTORS)
  target_link_libraries(vireo_standin_winusb_incomplete PRIVATE vireo_standin_bus vireo_emu vireo_warnings)
  set_target_properties(vireo_standin_winusb_incomplete PROPERTIES PREFIX "" OUTPUT_NAME winusb
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/incomplete
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/standin/incomplete LINK_FLAGS "-Wl,--kill-at")
endif()
