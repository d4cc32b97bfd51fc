# The device model, its JSON descriptions and the in-process backend that carries
# the core's pipes straight to a model.
add_library(vireo_emu STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/DeviceModel.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/DeviceDescription.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/InProcessRpc.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/SimulatedBus.cpp)
target_include_directories(vireo_emu PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vireo_emu PUBLIC vireo_rpc vireo_bytes vireo_juce PRIVATE vireo_warnings)

# The in-process root as the program's platform root: the dialog's tests link this
# instead of a USB backend and put their models into emu::InProcessRegistry.
add_library(vireo_rpc_inprocess_platform STATIC ${CMAKE_CURRENT_SOURCE_DIR}/InProcessPlatform.cpp)
target_link_libraries(vireo_rpc_inprocess_platform PUBLIC vireo_emu PRIVATE vireo_warnings)

# Where the shipped device descriptions lie, for tests, benchmarks and tools.
set(VIREO_EMU_DEVICES_DIR ${CMAKE_CURRENT_SOURCE_DIR}/devices CACHE INTERNAL "")
