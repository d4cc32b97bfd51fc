# vireo-udev-probe: run by the udev rule for a device with a vendor-specific
# interface, it says whether the device carries the update interface. It links
# the Linux backend's recognition of that interface (and, through it, the
# core's string decoding), nothing of JUCE. Linux only.
if(TARGET vireo_rpc_linux)
  add_executable(vireo-udev-probe ${CMAKE_CURRENT_LIST_DIR}/udevprobe/UdevProbe.cpp)
  target_link_libraries(vireo-udev-probe PRIVATE vireo_rpc_linux vireo_warnings)
endif()
