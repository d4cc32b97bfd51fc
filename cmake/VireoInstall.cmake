# Installation on Linux (cmake --install) and the Debian package made from it
# with CPack (scripts/package). Installed: the program as vireo-updater, the
# command-line tools with their manual pages, the udev rule that opens the device
# to the user at the computer, the desktop entry, the archives' file type, icons
# and AppStream metainfo.
# The emulator tools and the tests stay in the build folder.
include(GNUInstallDirs)

set(VIREO_LINUX_RESOURCES ${CMAKE_SOURCE_DIR}/resources/linux)
set(VIREO_APP_ID org.vireo.updater)
set(VIREO_PACKAGE_NAME vireo-updater)
# udev reads /usr/lib/udev/rules.d and /usr/local/lib/udev/rules.d alike.
set(VIREO_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
  "Folder of the udev rules, relative to the install prefix unless absolute")
# The probe the rule runs, beside the rules as udev's own helpers are.
set(VIREO_UDEV_PROBE_DIR "lib/udev" CACHE STRING
  "Folder of the udev rule's probe, relative to the install prefix unless absolute")
set(VIREO_PACKAGE_MAINTAINER "VIREO-Updater developers <updater@vireo.invalid>" CACHE STRING
  "The Debian package's maintainer, name and mail address")
set(VIREO_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VIREO_PACKAGE_NAME})

# The release the changelog names first dates the AppStream release.
file(STRINGS ${VIREO_LINUX_RESOURCES}/changelog changelogHead LIMIT_COUNT 1)
file(STRINGS ${VIREO_LINUX_RESOURCES}/changelog changelogDates REGEX "^ -- .*  [A-Z][a-z][a-z], ")
list(GET changelogDates 0 changelogDate)
if(NOT changelogHead MATCHES "^${VIREO_PACKAGE_NAME} \\(${PROJECT_VERSION}\\) "
   OR NOT changelogDate MATCHES ", ([0-9][0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "resources/linux/changelog must begin with the release ${PROJECT_VERSION} and its date")
endif()
set(releaseDay ${CMAKE_MATCH_1})
set(releaseYear ${CMAKE_MATCH_3})
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months ${CMAKE_MATCH_2} releaseMonth)
math(EXPR releaseMonth "${releaseMonth} + 1" OUTPUT_FORMAT DECIMAL)
if(releaseMonth LESS 10)
  set(releaseMonth 0${releaseMonth})
endif()
set(VIREO_RELEASE_DATE ${releaseYear}-${releaseMonth}-${releaseDay})

# Manual pages and the changelog are installed compressed, as Debian wants them.
set(installFiles ${CMAKE_BINARY_DIR}/install)
set(manPages vireo-updater vireo-pack)
if(TARGET vireo-flash)
  list(APPEND manPages vireo-flash)
endif()
set(compressed)
foreach(page IN LISTS manPages)
  configure_file(${VIREO_LINUX_RESOURCES}/man/${page}.1 ${installFiles}/${page}.1 @ONLY)
  list(APPEND compressed ${installFiles}/${page}.1)
endforeach()
configure_file(${VIREO_LINUX_RESOURCES}/changelog ${installFiles}/changelog COPYONLY)
list(APPEND compressed ${installFiles}/changelog)
set(compressedOutputs)
foreach(file IN LISTS compressed)
  add_custom_command(OUTPUT ${file}.gz
    COMMAND gzip -9 -n -c ${file} > ${file}.gz
    DEPENDS ${file}
    VERBATIM)
  list(APPEND compressedOutputs ${file}.gz)
endforeach()
add_custom_target(vireo_install_files ALL DEPENDS ${compressedOutputs})
# The metainfo names every command the package installs.
set(VIREO_METAINFO_FLASH "")
if(TARGET vireo-flash)
  set(VIREO_METAINFO_FLASH "\n    <binary>vireo-flash</binary>")
endif()
configure_file(${VIREO_LINUX_RESOURCES}/${VIREO_APP_ID}.metainfo.xml ${installFiles}/${VIREO_APP_ID}.metainfo.xml @ONLY)

# The program under a lower-case command name; its window title stays. A target
# keeps its file name when installed, so the file is installed as a program and
# stripped here as the tools are.
install(PROGRAMS $<TARGET_FILE:VIREO-Updater> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME vireo-updater)
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vireo-updater\"
                    RESULT_VARIABLE stripped)
    if(NOT stripped EQUAL 0)
      message(FATAL_ERROR \"cannot strip vireo-updater\")
    endif()
  endif()")
install(TARGETS vireo-pack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET vireo-flash)
  install(TARGETS vireo-flash RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
foreach(page IN LISTS manPages)
  install(FILES ${installFiles}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
# bash completions of the tools, where bash-completion loads them on demand.
set(completions vireo-pack)
if(TARGET vireo-flash)
  list(APPEND completions vireo-flash)
endif()
foreach(tool IN LISTS completions)
  install(FILES ${VIREO_LINUX_RESOURCES}/completions/${tool}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
endforeach()

# The rule runs the probe by its absolute path: /usr/lib/udev/vireo-udev-probe
# in the package (the rule as it stands in resources/), the probe's path under
# the install's prefix otherwise.
install(TARGETS vireo-udev-probe RUNTIME DESTINATION ${VIREO_UDEV_PROBE_DIR})
install(FILES ${VIREO_LINUX_RESOURCES}/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${VIREO_PACKAGE_NAME})
install(CODE "
  set(probe \"${VIREO_UDEV_PROBE_DIR}/vireo-udev-probe\")
  set(rulesDir \"${VIREO_UDEV_RULES_DIR}\")
  foreach(path probe rulesDir)
    if(NOT IS_ABSOLUTE \"\${\${path}}\")
      set(\${path} \"\${CMAKE_INSTALL_PREFIX}/\${\${path}}\")
    endif()
  endforeach()
  file(READ \"${VIREO_LINUX_RESOURCES}/70-vireo-updater.rules\" rules)
  string(REPLACE \"PROGRAM=\\\"/usr/lib/udev/vireo-udev-probe \" \"PROGRAM=\\\"\${probe} \" rules \"\${rules}\")
  file(WRITE \"${installFiles}/udev/70-vireo-updater.rules\" \"\${rules}\")
  file(INSTALL \"${installFiles}/udev/70-vireo-updater.rules\" DESTINATION \"\${rulesDir}\")")
install(FILES ${VIREO_LINUX_RESOURCES}/${VIREO_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
# The archives' file type, which the desktop entry opens; shared-mime-info's
# trigger adds it to the system's database.
install(FILES ${VIREO_LINUX_RESOURCES}/${VIREO_APP_ID}.xml DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/mime/packages)
install(FILES ${installFiles}/${VIREO_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)
install(FILES ${VIREO_LINUX_RESOURCES}/icons/${VIREO_APP_ID}.svg
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps)
foreach(size 16 32 48 64 128 256)
  install(FILES ${VIREO_LINUX_RESOURCES}/icons/${VIREO_APP_ID}-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${size}x${size}/apps RENAME ${VIREO_APP_ID}.png)
endforeach()
install(FILES ${VIREO_LINUX_RESOURCES}/copyright ${installFiles}/changelog.gz DESTINATION ${VIREO_DOC_DIR})

# The Debian package. Its dependencies on the linked libraries are computed by
# dpkg-shlibdeps; JUCE opens the X11 libraries at run time, and draws text only
# with a font that fontconfig's configuration leads it to, which no linker sees:
# those are named here.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VIREO_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "VIREO-Updater developers")
set(CPACK_PACKAGE_CONTACT ${VIREO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VIREO_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libx11-6, libxext6, libxrandr2, libxinerama1, libxcursor1, fontconfig-config, fonts-dejavu-core")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "updater for firmware and content of USB-attached devices")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "VIREO-Updater writes new firmware and content (firmware images, sound,
demo, style and rhythm banks) from an update archive into a USB-attached
device, after checking that every file fits the device's memory ranges.
.
The package holds the program, vireo-pack (makes, checks and embeds update
archives, and turns the installed program into a ready-to-hand-out updater)
and the udev rule, with its probe, that lets the user at the computer open
the devices that carry the programming interface, and no others.")
if(TARGET vireo-flash)
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "
vireo-flash updates one or many devices from the command line.")
endif()
include(CPack)
