# The HTTP reply parser: everything a server sends passes through it before the engine sees a byte.
velmora_fuzzer(fuzz_http_response ${CMAKE_CURRENT_LIST_DIR}/http_response_fuzz.cpp velmora_platform)
target_sources(fuzz_http_response PRIVATE ${PROJECT_SOURCE_DIR}/platform/linux/http_response_parser.cpp)
