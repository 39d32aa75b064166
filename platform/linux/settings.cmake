# The settings file, the process environment and the browser cookie store.
target_sources(velmora_platform_linux PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/small_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/user_folders.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_registry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/process_environment.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cookie_source.cpp
    ${CMAKE_CURRENT_LIST_DIR}/firefox_profile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/firefox_cookie_source.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cookies_txt_source.cpp
    ${CMAKE_CURRENT_LIST_DIR}/browser_cookie_store.cpp)
