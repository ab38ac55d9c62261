# The ROOT reader's fuzz target. In test builds a replay driver runs hand-built seeds and
# their mutations for a few seconds under ctest. The libFuzzer build is made by hand with
# fuzz/root_fuzz.sh (clang, AddressSanitizer and UndefinedBehaviorSanitizer).
add_executable(root_file_fuzz_replay ${PROJECT_SOURCE_DIR}/fuzz/root_file_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/fuzz/root_fuzz_replay.cpp)
target_include_directories(root_file_fuzz_replay PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp)
# kr_platform's file reader reports a cancel through kr_core's error, so kr_core comes after
# kr_platform on the static link line as well as before it.
target_link_libraries(root_file_fuzz_replay PRIVATE kr_root kr_platform kr_core)
add_test(NAME RootFileFuzzReplay COMMAND root_file_fuzz_replay --seconds 3)
set_tests_properties(RootFileFuzzReplay PROPERTIES TIMEOUT 60)
