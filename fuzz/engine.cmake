# The engine's parsers of what the server sends: the framed-reply head and the relative paths.
velmora_fuzzer(fuzz_framed_reply ${CMAKE_CURRENT_LIST_DIR}/framed_reply_fuzzer.cpp)
target_sources(fuzz_framed_reply PRIVATE ${PROJECT_SOURCE_DIR}/sync/framed_reply.cpp)
target_include_directories(fuzz_framed_reply PRIVATE ${PROJECT_SOURCE_DIR})

velmora_fuzzer(fuzz_relative_path ${CMAKE_CURRENT_LIST_DIR}/relative_path_fuzzer.cpp)
target_sources(fuzz_relative_path PRIVATE ${PROJECT_SOURCE_DIR}/sync/relative_path.cpp)
target_include_directories(fuzz_relative_path PRIVATE ${PROJECT_SOURCE_DIR})
