#pragma once
#include <filesystem>
#include <string>

namespace kr::test {

// Scratch folder for files a test writes (unique per test name).
std::filesystem::path scratch_dir(const std::string& name);
// Folder of the shared real-world fixtures, or empty when absent.
std::filesystem::path shared_fixtures_dir();
// Runs a Python snippet with the interpreter the build used; returns its exit code.
int run_python(const std::string& code);

}  // namespace kr::test
