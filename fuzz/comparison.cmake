# The listing and index comparison against the literal quadratic rule on arbitrary texts.
get_property(_comparison_sources GLOBAL PROPERTY VELMORA_COMPARISON_SOURCES)
velmora_fuzzer(fuzz_comparison ${CMAKE_CURRENT_LIST_DIR}/comparison_fuzzer.cpp)
target_sources(fuzz_comparison PRIVATE ${_comparison_sources} ${PROJECT_SOURCE_DIR}/tests/support/naive_comparison.cpp)
target_include_directories(fuzz_comparison PRIVATE ${PROJECT_SOURCE_DIR})
