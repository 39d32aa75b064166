# The transfer cipher beside OpenSSL's RC4 on 1 KiB and 64 KiB buffers; prints ours/OpenSSL throughput.
find_package(OpenSSL REQUIRED)
add_executable(bench_cipher ${CMAKE_CURRENT_LIST_DIR}/cipher_bench.cpp ${PROJECT_SOURCE_DIR}/sync/transfer_cipher.cpp)
target_include_directories(bench_cipher PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_cipher PRIVATE benchmark::benchmark OpenSSL::Crypto)
velmora_warnings(bench_cipher)
