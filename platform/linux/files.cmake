# Local files for the engine: folder walks, reading uploads, never-overwriting downloads; and giving
# the memory of a large cycle back afterwards.
target_sources(velmora_platform_linux PRIVATE ${CMAKE_CURRENT_LIST_DIR}/posix_file_system.cpp
                                              ${CMAKE_CURRENT_LIST_DIR}/memory_release.cpp)
