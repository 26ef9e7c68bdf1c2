# `make package`: a .deb from the Linux release build (library dependencies from
# dpkg-shlibdeps) and an NSIS installer from the mingw build.
set(CPACK_PACKAGE_NAME pelorin)
set(CPACK_PACKAGE_VENDOR "The Pelorin developers")
set(CPACK_PACKAGE_CONTACT "The Pelorin developers <hello@pelorin.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host for the ESP32 desk display board")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://pelorin.org")
set(CPACK_PACKAGE_INSTALL_DIRECTORY Pelorin)
set(CPACK_STRIP_FILES TRUE)

if(WIN32)
  set(CPACK_GENERATOR NSIS)
  set(CPACK_PACKAGE_FILE_NAME pelorin-${PROJECT_VERSION}-win64-setup)
  set(CPACK_NSIS_PACKAGE_NAME Pelorin)
  set(CPACK_NSIS_DISPLAY_NAME Pelorin)
  set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
  # The Start-menu shortcut; starting at login stays a choice of the tray menu.
  set(CPACK_PACKAGE_EXECUTABLES pelorin Pelorin)
  set(CPACK_NSIS_INSTALLED_ICON_NAME pelorin.exe)
  set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/resources/app_icon.ico)
  set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/resources/app_icon.ico)
  set(CPACK_NSIS_URL_INFO_ABOUT "https://pelorin.org")
  set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
  set(CPACK_NSIS_EXECUTABLE ${PROJECT_SOURCE_DIR}/packaging/windows/makensis-amd64)
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  # The tray must not hold its files while they are removed; both ways of starting at logon
  # (the scheduled task and the Run value) go with it. nsExec runs them without a console window.
  # (Strings without double quotes, and backslashes doubled twice: CPack writes the values into
  # its own configuration, which is read once more.)
  set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS
      "nsExec::Exec '$SYSDIR\\\\taskkill.exe /F /IM pelorin.exe'\nPop $0\n"
      "nsExec::Exec '$SYSDIR\\\\taskkill.exe /F /IM pelorin-daemon.exe'\nPop $0\n"
      "nsExec::Exec '$SYSDIR\\\\schtasks.exe /Delete /TN Pelorin /F'\nPop $0\n"
      "DeleteRegValue HKCU 'Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Run' 'Pelorin'")
  string(REPLACE ";" "" CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "${CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS}")
  # The installer keeps its folder under a vendor key; the uninstaller removes the folder's key,
  # and this removes the vendor key when nothing else is left in it.
  set(CPACK_NSIS_DEFINES
      "Function un.onUninstSuccess\n"
      "  DeleteRegKey /ifempty SHCTX 'Software\\\\${CPACK_PACKAGE_VENDOR}'\n"
      "FunctionEnd")
  string(REPLACE ";" "" CPACK_NSIS_DEFINES "${CPACK_NSIS_DEFINES}")
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Qt loads its platform plugins at run time, so dpkg-shlibdeps cannot see them; xdg-open
  # opens the website, mail and folder links; sensors come from lm-sensors' configuration.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, lm-sensors")
  # The udev rule is applied to a board plugged in already, and forgotten on removal.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${PROJECT_SOURCE_DIR}/packaging/linux/postinst ${PROJECT_SOURCE_DIR}/packaging/linux/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
  set(CPACK_PACKAGE_DESCRIPTION
      "Pelorin is the PC side of a desk companion display: an ESP32 touch board on USB\n"
      "serial that shows the PC's loads, temperatures, top processes, system\n"
      "information, clock, weather and now-playing media, and sends back media keys\n"
      "and volume changes. It ships as a tray application (pelorin) and a console\n"
      "daemon (pelorin-daemon) with a systemd user unit, and a udev rule lets the\n"
      "user at the seat open the board's CH340 and CH9102 adapters.")
  string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
endif()

include(CPack)
