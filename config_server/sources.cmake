# The request and form parsers, the page templates and the status texts depend on nothing but the
# standard library and the folder helpers, so the fuzzers, the tests and the hub can take them alone.
add_library(velmora_config_parsers STATIC
    ${CMAKE_CURRENT_LIST_DIR}/page_template.cpp
    ${CMAKE_CURRENT_LIST_DIR}/prefs_form.cpp
    ${CMAKE_CURRENT_LIST_DIR}/request_header.cpp
    ${CMAKE_CURRENT_LIST_DIR}/status_texts.cpp)
target_link_libraries(velmora_config_parsers PUBLIC velmora_platform velmora_folders)
velmora_warnings(velmora_config_parsers)

add_library(velmora_config_server STATIC
    ${CMAKE_CURRENT_LIST_DIR}/config_connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/connection_table.cpp)
target_link_libraries(velmora_config_server PUBLIC velmora_config_parsers velmora_platform Threads::Threads)
velmora_warnings(velmora_config_server)
