# What `cmake --install` puts where: the programs in bin, their resources in share/pelorin
# (where an installed pelorin looks for them), and on Linux the desktop integration: launcher,
# icons, AppStream data, man pages, the udev rule for the board's adapters and a systemd user
# unit for the daemon. On Windows everything goes into one folder, beside the programs.
include(GNUInstallDirs)

set(PELORIN_APP_ID org.pelorin.Pelorin)
set(PELORIN_RESOURCES
    ${PROJECT_SOURCE_DIR}/resources/app_icon.ico ${PROJECT_SOURCE_DIR}/resources/favicon-32.png)
set(PELORIN_RESOURCE_IMAGES ${PROJECT_SOURCE_DIR}/resources/images/q9_dazu_171px.png
                            ${PROJECT_SOURCE_DIR}/resources/images/q9_dazu_64px.png)

if(WIN32)
  install(TARGETS pelorin-daemon RUNTIME DESTINATION . COMPONENT programs)
  if(TARGET pelorin)
    install(TARGETS pelorin RUNTIME DESTINATION . COMPONENT programs)
  endif()
  install(FILES ${PELORIN_RESOURCES} DESTINATION . COMPONENT programs)
  install(FILES ${PELORIN_RESOURCE_IMAGES} DESTINATION images COMPONENT programs)
  return()
endif()

set(PELORIN_PACKAGING ${PROJECT_SOURCE_DIR}/packaging/linux)
set(PELORIN_DATA_DIR ${CMAKE_INSTALL_DATADIR}/pelorin)

# Compressed as Debian ships them (reproducibly: no name or time stamp in the gzip header).
function(pelorin_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9nc ${source} > ${output}
    DEPENDS ${source} VERBATIM)
endfunction()

set(PELORIN_DOC_FILES "")
foreach(program pelorin pelorin-daemon pelorin-virtual-board)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    set(page ${PROJECT_BINARY_DIR}/packaging/${program}.1.gz)
    pelorin_gzip(${PELORIN_PACKAGING}/man/${program}.1 ${page})
    list(APPEND PELORIN_DOC_FILES ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
set(changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
pelorin_gzip(${PELORIN_PACKAGING}/changelog ${changelog})
add_custom_target(pelorin_docs ALL DEPENDS ${PELORIN_DOC_FILES} ${changelog})
install(FILES ${changelog} ${PELORIN_PACKAGING}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(FILES ${PELORIN_RESOURCES} DESTINATION ${PELORIN_DATA_DIR})
install(FILES ${PELORIN_RESOURCE_IMAGES} DESTINATION ${PELORIN_DATA_DIR}/images)

if(TARGET pelorin)
  install(FILES ${PELORIN_PACKAGING}/${PELORIN_APP_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PELORIN_PACKAGING}/${PELORIN_APP_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  foreach(size 16 22 24 32 48 64 128 256)
    install(FILES ${PELORIN_PACKAGING}/icons/${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME ${PELORIN_APP_ID}.png)
  endforeach()
endif()

# udev and systemd read their folders under the prefix's lib, not the multiarch libdir.
install(FILES ${PELORIN_PACKAGING}/60-pelorin.rules DESTINATION lib/udev/rules.d)
# The unit names the daemon by its absolute path, so it is written at install time, when the
# prefix is known (cpack installs under another prefix than the build's default). It is written
# straight into the destination: installs that run side by side must not share a file.
install(CODE "
  set(PELORIN_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user/pelorin-daemon.service\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(${PELORIN_PACKAGING}/pelorin-daemon.service.in \${unit} @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \${unit})")
