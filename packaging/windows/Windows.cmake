# The Windows programs as a portable zip and an installer, from the cross build:
#   cmake --build build-win --target package   ->   build-win/ostra-bootloader-<version>-win64.zip
#                                                   build-win/ostra-bootloader-<version>-win64.exe
# Both hold bin/ (the programs, Qt's DLLs and plugins, Qt SQL's drivers with libpq.dll, MinGW's
# runtime), README.md and
# examples/sample.hex. The installer (NSIS, Debian's makensis) adds Start-menu entries, an
# uninstaller, and offers to put bin/ (ostra-flash) on PATH.

# Each program with the icon and a version resource. The icon holds the PNG files the Linux
# package's icon exporter draws (16 to 256 pixels), stored as they are.
set(OSTRA_ICON ${CMAKE_CURRENT_SOURCE_DIR}/windows/ostra-bootloader.ico)
set(descriptions
  ostra-bootloader "Loads firmware into a device through its serial-port bootloader"
  ostra-station "A production station: firmware into many devices on many ports"
  ostra-flash "Loads firmware through a serial-port bootloader, from the command line")
while(descriptions)
  list(POP_FRONT descriptions OSTRA_PROGRAM OSTRA_DESCRIPTION)
  if(TARGET ${OSTRA_PROGRAM})
    configure_file(windows/program.rc.in ${out}/${OSTRA_PROGRAM}.rc @ONLY)
    target_sources(${OSTRA_PROGRAM} PRIVATE ${out}/${OSTRA_PROGRAM}.rc)
    set_property(SOURCE ${out}/${OSTRA_PROGRAM}.rc DIRECTORY ${CMAKE_SOURCE_DIR}
      APPEND PROPERTY OBJECT_DEPENDS ${OSTRA_ICON})
  endif()
endwhile()

# What the programs need beside them; Qt's test library is the tests' alone.
set(runtime)
foreach(module Core Gui Widgets Network SerialPort Sql)
  if(TARGET Qt6::${module})
    list(APPEND runtime $<TARGET_FILE:Qt6::${module}>)
  endif()
endforeach()
ostra_mingw_runtime_dlls(mingw)
ostra_sql_runtime(sql_drivers libpq)
install(FILES ${runtime} ${mingw} ${libpq} DESTINATION bin)
install(FILES ${sql_drivers} DESTINATION bin/sqldrivers)
if(TARGET Qt6::QWindowsIntegrationPlugin)
  install(FILES $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin> DESTINATION bin/platforms)
endif()
if(TARGET Qt6::QWindowsVistaStylePlugin)
  install(FILES $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin> DESTINATION bin/styles)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
install(FILES ${out}/examples/sample.hex DESTINATION examples)

set(CPACK_GENERATOR ZIP NSIS)
set(CPACK_PACKAGE_NAME ostra-bootloader)
set(CPACK_PACKAGE_VENDOR Velquor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "load firmware into a device through its serial-port bootloader")
set(CPACK_PACKAGE_FILE_NAME ostra-bootloader-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY Ostra-BootLoader)
set(CPACK_PACKAGE_EXECUTABLES ostra-bootloader "Ostra BootLoader" ostra-station "Ostra Station")
set(CPACK_NSIS_PACKAGE_NAME Ostra-BootLoader)
set(CPACK_NSIS_DISPLAY_NAME "Ostra-BootLoader ${PROJECT_VERSION}")
# A 64-bit installer: its programs are 64-bit, and a 32-bit installer would write the 32-bit view
# of Program Files and the registry.
set(CPACK_NSIS_DEFINES "  Target amd64-unicode")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_MODIFY_PATH ON)
# zlib: the installer is a third larger than with LZMA, but made in seconds instead of minutes,
# and the test stage makes it on every change.
set(CPACK_NSIS_COMPRESSOR zlib)
set(CPACK_NSIS_MUI_ICON ${OSTRA_ICON})
set(CPACK_NSIS_MUI_UNIICON ${OSTRA_ICON})
set(CPACK_NSIS_INSTALLED_ICON_NAME bin\\\\ostra-bootloader.exe)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
include(CPack)

# The packages' test: both are built, the zip holds what it must, and the installer installs
# silently under Wine, where the installed ostra-flash.exe then runs.
if(TARGET ostra-bootloader AND TARGET ostra-station AND TARGET ostra-flash)
  add_test(NAME windows_packages
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/test-packages.sh ${CMAKE_BINARY_DIR}
            ostra-bootloader-${PROJECT_VERSION}-win64 ${PROJECT_VERSION})
  set_tests_properties(windows_packages PROPERTIES
    ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wine;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml="
    FIXTURES_REQUIRED wine LABELS windows TIMEOUT 300)
endif()
