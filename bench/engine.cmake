# The engine's transfers through velmora-server: throughput beside the cipher alone, the client's peak
# memory, the cost of the folder size limit over many uploads, and the memory of cycles over a hostile
# index. They need the test support library.
if(TARGET velmora_test_support)
    foreach(program engine_transfer_bench engine_upload_many_bench hostile_index_memory_bench)
        add_executable(bench_${program} ${CMAKE_CURRENT_LIST_DIR}/${program}.cpp)
        target_include_directories(bench_${program} PRIVATE ${PROJECT_SOURCE_DIR})
        target_link_libraries(bench_${program} PRIVATE velmora_sync velmora_platform_linux velmora_test_support
                                                       benchmark::benchmark)
        velmora_warnings(bench_${program})
    endforeach()
endif()
