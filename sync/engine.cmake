# The engine: CSyncClient and what it is built from.
target_sources(velmora_sync PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/framed_reply.cpp
    ${CMAKE_CURRENT_LIST_DIR}/relative_path.cpp
    ${CMAKE_CURRENT_LIST_DIR}/request_blocks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sync_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sync_client_actions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sync_client_download.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sync_client_index.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sync_client_login.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sync_client_upload.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sync_state.cpp)
# The cycle itself, with its tray calls, lives beside the application shell's code.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/sync_client_cycle.cpp)
    target_sources(velmora_sync PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sync_client_cycle.cpp)
endif()
