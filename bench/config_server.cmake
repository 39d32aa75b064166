# Load on the configuration server over loopback: concurrent status page requests, then idle
# connections and posts that hold back their body while normal requests must still be served. A program
# to run, not a test.
add_executable(bench_config_server_load ${CMAKE_CURRENT_LIST_DIR}/config_server_load.cpp)
target_link_libraries(bench_config_server_load PRIVATE velmora_config_server velmora_platform_linux Threads::Threads)
target_compile_definitions(bench_config_server_load PRIVATE VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
velmora_warnings(bench_config_server_load)
