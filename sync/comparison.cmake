# The listing and index comparison, with the path rules it applies to the server's records.
set(_comparison_sources
    ${CMAKE_CURRENT_SOURCE_DIR}/index_comparison.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/key_table.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/record_walker.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/relative_path.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/request_blocks.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/substring_matcher.cpp)
target_sources(velmora_sync PRIVATE ${_comparison_sources})
# The benchmarks and fuzz targets compile these directly: they need none of the engine's other parts.
set_property(GLOBAL PROPERTY VELMORA_COMPARISON_SOURCES ${_comparison_sources})
