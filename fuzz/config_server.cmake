# The configuration server's parsers of what a browser sends: the request header and the form body.
velmora_fuzzer(fuzz_config_request ${CMAKE_CURRENT_LIST_DIR}/config_request_fuzzer.cpp velmora_config_parsers)
velmora_fuzzer(fuzz_prefs_form ${CMAKE_CURRENT_LIST_DIR}/prefs_form_fuzzer.cpp velmora_config_parsers)
