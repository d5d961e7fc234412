# What a Windows program of ours needs beside it to start: Qt's DLLs, the platform and style plugins
# for the window, Qt SQL's drivers (sqldrivers/) with libpq.dll for PostgreSQL, and MinGW's runtime.
# The cross build has no deploy tool, so the build copies them into bin/, where the programs and the
# tests' .exe files run from.

# The store's drivers: SQLite (built in) and PostgreSQL, which needs libpq.dll beside the program;
# libpq.dll comes with Qt for Windows (its bin/), and needs only system DLLs.
function(ostra_sql_runtime drivers libpq)
  set(found)
  foreach(plugin QSQLiteDriverPlugin QPSQLDriverPlugin)
    # A Qt whose Qt6SqlPlugins.cmake is missing (the shared Qt for Windows) names its drivers in
    # their own package files beside Qt6Sql's.
    if(NOT TARGET Qt6::${plugin})
      find_package(Qt6${plugin} CONFIG QUIET PATHS "${Qt6Sql_DIR}" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    endif()
    if(NOT TARGET Qt6::${plugin})
      message(FATAL_ERROR "Qt for Windows has no ${plugin}: unpack the archive with Qt SQL (scripts/windows.sh does)")
    endif()
    list(APPEND found $<TARGET_FILE:Qt6::${plugin}>)
  endforeach()
  find_file(OSTRA_LIBPQ_DLL libpq.dll PATHS ${QT6_INSTALL_PREFIX}/bin NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT OSTRA_LIBPQ_DLL)
    message(FATAL_ERROR "no libpq.dll in ${QT6_INSTALL_PREFIX}/bin, which Qt's PostgreSQL driver needs")
  endif()
  set(${drivers} ${found} PARENT_SCOPE)
  set(${libpq} ${OSTRA_LIBPQ_DLL} PARENT_SCOPE)
endfunction()

# MinGW's runtime DLLs, as the compiler finds them.
function(ostra_mingw_runtime_dlls out)
  set(found)
  foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
      message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know ${dll}")
    endif()
    get_filename_component(path "${path}" REALPATH)
    list(APPEND found "${path}")
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(ostra_windows_runtime)
  set(bin ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  set(dlls)
  foreach(module Core Gui Widgets Network SerialPort Sql Test)
    if(TARGET Qt6::${module})
      list(APPEND dlls $<TARGET_FILE:Qt6::${module}>)
    endif()
  endforeach()
  ostra_mingw_runtime_dlls(mingw)
  ostra_sql_runtime(sql_drivers libpq)
  list(APPEND dlls ${mingw} ${libpq})
  set(plugins COMMAND ${CMAKE_COMMAND} -E make_directory ${bin}/sqldrivers
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${sql_drivers} ${bin}/sqldrivers)
  if(TARGET Qt6::QWindowsIntegrationPlugin)
    list(APPEND plugins COMMAND ${CMAKE_COMMAND} -E make_directory ${bin}/platforms
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin> ${bin}/platforms)
  endif()
  if(TARGET Qt6::QWindowsVistaStylePlugin)
    list(APPEND plugins COMMAND ${CMAKE_COMMAND} -E make_directory ${bin}/styles
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin> ${bin}/styles)
  endif()
  add_custom_target(ostra_windows_runtime ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${bin}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${dlls} ${bin}
    ${plugins}
    COMMENT "Qt and MinGW runtime beside the programs"
    VERBATIM COMMAND_EXPAND_LISTS)
endfunction()
