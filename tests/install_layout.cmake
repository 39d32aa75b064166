# Installs into a scratch prefix and checks that everything a desktop needs is where it looks for it.
file(REMOVE_RECURSE ${CHECK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${CHECK_DIR}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
foreach(path
        bin/velmora
        share/velmora/status.htm
        share/velmora/preferences.htm
        share/applications/velmora.desktop
        etc/xdg/autostart/velmora.desktop
        share/icons/hicolor/scalable/apps/velmora.svg
        share/icons/hicolor/scalable/apps/velmora-needs-credentials.svg
        share/icons/hicolor/scalable/apps/velmora-error.svg
        share/icons/hicolor/scalable/apps/velmora-sync-1.svg
        share/icons/hicolor/scalable/apps/velmora-sync-4.svg)
    if(NOT EXISTS ${CHECK_DIR}/${path})
        message(FATAL_ERROR "not installed: ${path}")
    endif()
endforeach()
file(REMOVE_RECURSE ${CHECK_DIR})
