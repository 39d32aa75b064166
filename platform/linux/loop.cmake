# The message loop, the single-instance lock and the opener.
target_sources(velmora_platform_linux PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/epoll_message_loop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/flock_instance_lock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/spawn_shell.cpp)
