# The engine: CSyncClient and what it is built from.
target_sources(velmora_sync PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/folder_size_gauge.cpp
    ${CMAKE_CURRENT_LIST_DIR}/framed_reply.cpp
    ${CMAKE_CURRENT_LIST_DIR}/reminder_schedule.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sync_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sync_client_actions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sync_client_cycle.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sync_client_download.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sync_client_index.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sync_client_login.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sync_client_upload.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sync_state.cpp)
