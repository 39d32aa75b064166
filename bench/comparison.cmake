# The listing and index comparison beside the literal quadratic rule at 1,000 to 100,000 files;
# prints the speed-up.
get_property(_comparison_sources GLOBAL PROPERTY VELMORA_COMPARISON_SOURCES)
add_executable(bench_comparison ${CMAKE_CURRENT_LIST_DIR}/comparison_bench.cpp ${_comparison_sources}
                                ${PROJECT_SOURCE_DIR}/tests/support/naive_comparison.cpp)
target_include_directories(bench_comparison PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_comparison PRIVATE benchmark::benchmark)
velmora_warnings(bench_comparison)
