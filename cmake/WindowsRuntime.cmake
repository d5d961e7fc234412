# What a Windows program of ours needs beside it to start: Qt's DLLs, the platform and style plugins
# for the window, and MinGW's runtime. The cross build has no deploy tool, so the build copies them
# into bin/, where the programs and the tests' .exe files run from.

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
  foreach(module Core Gui Widgets Network SerialPort Test)
    if(TARGET Qt6::${module})
      list(APPEND dlls $<TARGET_FILE:Qt6::${module}>)
    endif()
  endforeach()
  ostra_mingw_runtime_dlls(mingw)
  list(APPEND dlls ${mingw})
  set(plugins)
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
