# One warning set for every target of ours; VELMORA_WERROR turns it into errors (CI does).
function(velmora_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wimplicit-fallthrough)
    # GCC 12 reports impossible overlaps inside std::string copies at -O2 (a known false positive).
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
    # With sanitizer instrumentation GCC also reports uninitialised reads inside the standard library
    # that cannot happen; the plain build keeps the warning.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE MATCHES "^(Asan|Tsan)$")
        target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
    if(VELMORA_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
