# velmora-server, the reference synchronisation server, on the system's cpp-httplib. Debian ships
# that library compiled, with TLS and compression built in: the pkg-config flags must be used so our
# view of its classes matches the library's.
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

add_library(velmora_server_core STATIC
    ${CMAKE_CURRENT_LIST_DIR}/velmora_server/account_book.cpp
    ${CMAKE_CURRENT_LIST_DIR}/velmora_server/account_storage.cpp
    ${CMAKE_CURRENT_LIST_DIR}/velmora_server/command_line.cpp
    ${CMAKE_CURRENT_LIST_DIR}/velmora_server/data_exchange.cpp
    ${CMAKE_CURRENT_LIST_DIR}/velmora_server/request_decoder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/velmora_server/request_log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/velmora_server/server_cipher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/velmora_server/sync_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/velmora_server/upload_file.cpp)
target_include_directories(velmora_server_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(velmora_server_core PUBLIC PkgConfig::CPPHTTPLIB Threads::Threads)
velmora_warnings(velmora_server_core)

add_executable(velmora-server ${CMAKE_CURRENT_LIST_DIR}/velmora_server/main.cpp)
target_link_libraries(velmora-server PRIVATE velmora_server_core)
target_compile_definitions(velmora-server PRIVATE VELMORA_SERVER_VERSION="${PROJECT_VERSION}")
velmora_warnings(velmora-server)
install(TARGETS velmora-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The test fixture starts the built server. The support library is made after this file runs, so
# the wiring waits until the whole project has been read.
function(_velmora_server_wire_fixture)
    if(TARGET velmora_test_support)
        target_compile_definitions(velmora_test_support PRIVATE
            VELMORA_SERVER_PATH="$<TARGET_FILE:velmora-server>")
        add_dependencies(velmora_test_support velmora-server)
    endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _velmora_server_wire_fixture)
