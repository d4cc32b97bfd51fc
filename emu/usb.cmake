# The emulated USB device: umockdev testbeds whose usbdevfs nodes are served by
# the device model, so that the real libusb reaches the model. Linux only.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0 glib-2.0 gobject-2.0)
  add_library(vireo_emu_usb STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/umockdev/UsbDescriptors.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/umockdev/UsbTestbed.cpp)
  target_include_directories(vireo_emu_usb PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/umockdev)
  target_link_libraries(vireo_emu_usb PUBLIC vireo_emu PkgConfig::UMOCKDEV PRIVATE vireo_warnings)
endif()
