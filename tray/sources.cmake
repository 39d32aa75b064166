# Sources of the tray library: CSystemTray and the resources it draws on (menu table, icons).
target_sources(velmora_tray PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/system_tray.cpp
    ${PROJECT_SOURCE_DIR}/resources/icon_art.cpp
    ${PROJECT_SOURCE_DIR}/resources/tray_menu.cpp)

# The themed icons, for hosts that look the icon up by name; the pixmaps drawn in code are the same.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/icons/hicolor
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons
        FILES_MATCHING PATTERN "*.svg")
