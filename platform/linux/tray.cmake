# The notification icon over D-Bus: StatusNotifierItem, its dbusmenu and desktop notifications.
target_sources(velmora_platform_linux PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/bus_connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dbus_menu.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dbus_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sni_notify_icon_shell.cpp)
# Where installed builds find the themed icons (tray/sources.cmake installs them there).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/sni_notify_icon_shell.cpp PROPERTIES
    COMPILE_DEFINITIONS "VELMORA_ICON_DIR=\"${CMAKE_INSTALL_FULL_DATADIR}/icons\"")
