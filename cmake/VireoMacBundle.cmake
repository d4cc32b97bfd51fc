# The macOS bundle's own files: its Info.plist (resources/macos/Info.plist.in)
# and its icon, an .icns made from the project's icon PNGs. They are made on
# every system, so that the Linux build's tests read the very files a Mac build
# puts into the bundle (tests/mac/bundle_test.py).
#
# vireo_mac_bundle_files(<folder>) writes <folder>/Info.plist at configure time
# and adds the target vireo_mac_icon, which makes <folder>/${VIREO_MAC_ICON_FILE}:
# with png2icns (Debian's icnsutils, Homebrew's libicns) where it is found,
# else on a Mac with iconutil. Without either the icon is left out (a warning
# says so), and the test of the bundle's files fails.

# Where the build writes them (src/app/CMakeLists.txt makes them).
set(VIREO_MAC_BUNDLE_FILES ${PROJECT_BINARY_DIR}/macos)
set(VIREO_MAC_BUNDLE_NAME "VIREO-Updater")
set(VIREO_MAC_BUNDLE_ID "org.vireo.updater")
set(VIREO_MAC_ICON_FILE "VIREO-Updater.icns")
# The licence line the Windows program's version block carries too.
set(VIREO_COPYRIGHT "Copyright (C) 2026 The VIREO-Updater developers. GPL-3.0-or-later")

# The sizes of resources/linux/icons that an .icns holds (64 has no icns type).
set(VIREO_MAC_ICON_SIZES 16 32 48 128 256)

function(vireo_mac_bundle_files folder)
  configure_file(${CMAKE_SOURCE_DIR}/resources/macos/Info.plist.in ${folder}/Info.plist @ONLY)

  set(pngs)
  foreach(size ${VIREO_MAC_ICON_SIZES})
    list(APPEND pngs ${CMAKE_SOURCE_DIR}/resources/linux/icons/org.vireo.updater-${size}.png)
  endforeach()
  set(icns ${folder}/${VIREO_MAC_ICON_FILE})

  find_program(VIREO_PNG2ICNS png2icns)
  if(VIREO_PNG2ICNS)
    add_custom_command(OUTPUT ${icns}
      COMMAND ${VIREO_PNG2ICNS} ${icns} ${pngs}
      DEPENDS ${pngs}
      COMMENT "Making the macOS icon ${VIREO_MAC_ICON_FILE}"
      VERBATIM)
  elseif(APPLE)
    # iconutil takes a folder of PNGs named by the size they are drawn at, and
    # at twice that on a Retina screen.
    set(iconset ${CMAKE_CURRENT_BINARY_DIR}/VIREO-Updater.iconset)
    set(copies)
    foreach(pair 16x16:16 16x16@2x:32 32x32:32 32x32@2x:64 128x128:128 128x128@2x:256 256x256:256)
      string(REPLACE ":" ";" pair "${pair}")
      list(GET pair 0 name)
      list(GET pair 1 size)
      list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy
        ${CMAKE_SOURCE_DIR}/resources/linux/icons/org.vireo.updater-${size}.png ${iconset}/icon_${name}.png)
    endforeach()
    add_custom_command(OUTPUT ${icns}
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${iconset}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${iconset}
      ${copies}
      COMMAND iconutil -c icns -o ${icns} ${iconset}
      DEPENDS ${pngs}
      COMMENT "Making the macOS icon ${VIREO_MAC_ICON_FILE}"
      VERBATIM)
  else()
    message(WARNING "No png2icns (Debian's icnsutils, scripts/setup): the macOS bundle's icon is not made, and its test fails")
    return()
  endif()
  add_custom_target(vireo_mac_icon ALL DEPENDS ${icns})
  set_source_files_properties(${icns} PROPERTIES GENERATED TRUE)
endfunction()
