# What `cmake --install` puts where, and the packages CPack builds from it:
# a .tar.gz of the Linux build, a .zip of the Windows build. The .deb is
# built the Debian way, from debian/ (tools/build-deb.sh), where debhelper
# installs the manual page, the docs, the changelog and the udev rule itself.
option(TANDREL_INSTALL_EXTRAS "Install the manual page, docs, changelog and udev rule too (off for debhelper)" ON)

set(CPACK_PACKAGE_NAME tandrel-service)
set(CPACK_PACKAGE_VENDOR "The Tandrel developers")
set(CPACK_PACKAGE_CONTACT "The Tandrel developers <developers@tandrel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "opens the file manager when a serial device signals")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
set(packaging "${PROJECT_SOURCE_DIR}/packaging")

if(WIN32)
  # Flat: the two programs side by side (the launcher starts the service from
  # its own folder), the scripts that install them for the current user.
  install(TARGETS tandrel-service tandrel-launcher RUNTIME DESTINATION .)
  foreach(script install.cmd uninstall.cmd)
    # cmd wants CRLF line ends (labels and goto misbehave without them).
    configure_file("${packaging}/windows/${script}" "${CMAKE_CURRENT_BINARY_DIR}/${script}" @ONLY NEWLINE_STYLE CRLF)
    install(FILES "${CMAKE_CURRENT_BINARY_DIR}/${script}" DESTINATION .)
  endforeach()
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION .)

  # The per-user installer, built with wixl (msitools) into the packages
  # folder; a 0.1 of the same programs beside the build, for the upgrade test.
  find_program(WIXL wixl)
  if(WIXL)
    set(msi_stage "${CMAKE_CURRENT_BINARY_DIR}/msi")
    set(msi "${TANDREL_PACKAGES}/tandrel-service-${PROJECT_VERSION}-x64.msi")
    set(msi_old "${CMAKE_CURRENT_BINARY_DIR}/tandrel-service-0.1-x64.msi")
    set(wxs "${packaging}/windows/tandrel.wxs")
    file(MAKE_DIRECTORY "${msi_stage}" "${TANDREL_PACKAGES}")
    add_custom_command(
      OUTPUT "${msi}" "${msi_old}"
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tandrel-service> $<TARGET_FILE:tandrel-launcher>
              "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE" "${msi_stage}"
      COMMAND ${WIXL} -a x64 -D Version=${PROJECT_VERSION} -o "${msi}" "${wxs}"
      COMMAND ${WIXL} -a x64 -D Version=0.1 -o "${msi_old}" "${wxs}"
      WORKING_DIRECTORY "${msi_stage}"
      DEPENDS tandrel-service tandrel-launcher "${wxs}" "${PROJECT_SOURCE_DIR}/README.md" VERBATIM)
    add_custom_target(tandrel_msi ALL DEPENDS "${msi}" "${msi_old}")
  else()
    message(WARNING "wixl (msitools) is not installed: no .msi")
  endif()

  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  include(CPack)
  return()
endif()

include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(TANDREL_DOCDIR "${CMAKE_INSTALL_DATADIR}/doc/tandrel-service")
# Where the user units and the helpers live; systemd looks for
# packaged user units in <prefix>/lib/systemd/user whatever the multiarch
# library folder is.
set(TANDREL_UNITDIR "lib/systemd/user")
set(TANDREL_HELPERDIR "lib/tandrel-service")
set(TANDREL_FULL_BINDIR "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
set(TANDREL_FULL_HELPERDIR "${CMAKE_INSTALL_PREFIX}/${TANDREL_HELPERDIR}")
include("${PROJECT_SOURCE_DIR}/cmake/TtyFamilies.cmake")
tandrel_tty_names("${PROJECT_SOURCE_DIR}/src/platform/posix/TtyFamilies.def" TANDREL_TTY_NAMES)
# The manual page's version is the project's (from debian/changelog).
foreach(file tandrel-service.service tandrel-session.service tandrel-session.desktop tandrel-service.rules
             tandrel-service.1)
  configure_file("${packaging}/linux/${file}.in" "${file}" @ONLY)
endforeach()

install(TARGETS tandrel-service RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/tandrel-service.service" "${CMAKE_CURRENT_BINARY_DIR}/tandrel-session.service"
        DESTINATION "${TANDREL_UNITDIR}")
if(TARGET tandrel-session)
  install(TARGETS tandrel-session RUNTIME DESTINATION "${TANDREL_HELPERDIR}")
endif()
install(PROGRAMS "${packaging}/linux/autostart" DESTINATION "${TANDREL_HELPERDIR}")
# Desktops without systemd integration run it at login; the others skip it.
# Under the /usr prefix the entry belongs in /etc; the destination stays
# relative, so that packaging (DESTDIR, CPack's staging) never writes the
# build machine's own /etc.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(TANDREL_AUTOSTARTDIR "../etc/xdg/autostart")
else()
  set(TANDREL_AUTOSTARTDIR "${CMAKE_INSTALL_SYSCONFDIR}/xdg/autostart")
endif()
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/tandrel-session.desktop" DESTINATION "${TANDREL_AUTOSTARTDIR}")

if(TANDREL_INSTALL_EXTRAS)
  # Compressed as Debian does, reproducibly.
  find_program(GZIP gzip REQUIRED)
  set(compressed)
  foreach(pair "${CMAKE_CURRENT_BINARY_DIR}/tandrel-service.1|tandrel-service.1.gz"
               "${PROJECT_SOURCE_DIR}/debian/changelog|changelog.gz")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 source)
    list(GET pair 1 output)
    add_custom_command(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${output}"
                       COMMAND ${GZIP} -9nc "${source}" > "${CMAKE_CURRENT_BINARY_DIR}/${output}"
                       DEPENDS "${source}")
    list(APPEND compressed "${CMAKE_CURRENT_BINARY_DIR}/${output}")
  endforeach()
  add_custom_target(tandrel_compressed_docs ALL DEPENDS ${compressed})
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/tandrel-service.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/debian/copyright"
                "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz"
          DESTINATION "${TANDREL_DOCDIR}")
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/tandrel-service.rules" DESTINATION "lib/udev/rules.d"
          RENAME 60-tandrel-service.rules)
endif()

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
include(CPack)
