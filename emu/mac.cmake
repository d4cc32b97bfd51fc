# The emulated macOS USB bus: the project's own stand-in for IOKit, its USB
# plug-ins, CoreFoundation's UUIDs and the Mach clock (headers under
# mac/include with the platform's include names), served by the device model.
# The macOS backend's unchanged source is built against it here, so that its
# tests run on Linux. On a Mac the backend builds against the SDK instead
# (src/rpc/mac/CMakeLists.txt).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_library(vireo_emu_mac STATIC ${CMAKE_CURRENT_SOURCE_DIR}/mac/MacUsbBus.cpp)
  target_include_directories(vireo_emu_mac PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/mac)
  target_include_directories(vireo_emu_mac SYSTEM PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/mac/include)
  target_link_libraries(vireo_emu_mac PUBLIC vireo_emu PRIVATE vireo_warnings)

  add_library(vireo_rpc_mac_emulated STATIC
    ${CMAKE_SOURCE_DIR}/src/rpc/mac/VireoRpcMac.cpp
    ${CMAKE_SOURCE_DIR}/src/rpc/mac/VireoRpcMacPlatform.cpp)
  target_include_directories(vireo_rpc_mac_emulated PUBLIC ${CMAKE_SOURCE_DIR}/src/rpc/mac)
  target_link_libraries(vireo_rpc_mac_emulated PUBLIC vireo_rpc vireo_emu_mac PRIVATE vireo_warnings)

  # For a tool's test build with the macOS backend: plugs the devices of a
  # folder named in the environment into the emulated bus of that process
  # (MacFolderBus.cpp), as the Windows stand-ins serve theirs.
  add_library(vireo_emu_mac_folder OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/mac/MacFolderBus.cpp)
  target_link_libraries(vireo_emu_mac_folder PRIVATE vireo_emu_mac vireo_warnings)
endif()
