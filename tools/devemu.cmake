# vireo-devemu: hosts emulated USB devices for the program's end-to-end tests
# and the demo. Linux only (umockdev).
if(TARGET vireo_emu_usb)
  add_executable(vireo-devemu ${CMAKE_CURRENT_SOURCE_DIR}/devemu/DevEmu.cpp)
  target_link_libraries(vireo-devemu PRIVATE vireo_emu_usb vireo_warnings)
endif()
