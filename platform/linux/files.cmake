# Local files for the engine: folder walks, reading uploads, never-overwriting downloads.
target_sources(velmora_platform_linux PRIVATE ${CMAKE_CURRENT_LIST_DIR}/posix_file_system.cpp)
