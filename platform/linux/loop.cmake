# The message loop, the single-instance lock, the opener, and who owns a local connection's other end.
target_sources(velmora_platform_linux PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/epoll_message_loop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/flock_instance_lock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sock_diag_socket_owner.cpp
    ${CMAKE_CURRENT_LIST_DIR}/spawn_shell.cpp)
