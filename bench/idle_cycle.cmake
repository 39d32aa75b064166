# One synchronisation cycle with nothing to do, beside `find` over the same tree; prints the ratio.
if(TARGET velmora_test_support)
    add_executable(bench_idle_cycle ${CMAKE_CURRENT_LIST_DIR}/idle_cycle_bench.cpp)
    target_include_directories(bench_idle_cycle PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(bench_idle_cycle PRIVATE velmora_sync velmora_platform_linux velmora_test_support)
    velmora_warnings(bench_idle_cycle)
endif()
