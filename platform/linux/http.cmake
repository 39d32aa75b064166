# The HTTP/1.1 client over POSIX sockets behind platform/http.h.
target_sources(velmora_platform_linux PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/http_response_parser.cpp
    ${CMAKE_CURRENT_LIST_DIR}/proxy_settings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tcp_stream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/socket_connection_pool.cpp
    ${CMAKE_CURRENT_LIST_DIR}/socket_http_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/socket_http_connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/socket_internet_session.cpp
    ${CMAKE_CURRENT_LIST_DIR}/socket_http_client.cpp)
