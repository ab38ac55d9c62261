#include "support/test_paths.hpp"

#include <atomic>
#include <cstdlib>
#include <string>

#include <unistd.h>
#include <fstream>

namespace kr::test {

std::filesystem::path scratch_dir(const std::string& name) {
  const char* env = std::getenv("KR_TEST_TMPDIR");
  std::filesystem::path base = env ? env : std::filesystem::temp_directory_path() / "kr_tests";
  auto dir = base / name;
  std::filesystem::create_directories(dir);
  return dir;
}

std::filesystem::path shared_fixtures_dir() {
  if (const char* env = std::getenv("KORVALIS_FIXTURES")) {
    if (std::filesystem::is_directory(env)) return env;
    return {};
  }
  auto dir = std::filesystem::path(KR_TEST_SOURCE_DIR).parent_path() / "shared" / "fixtures";
  if (std::filesystem::is_directory(dir)) return dir;
  return {};
}

int run_python(const std::string& code) {
  // One file per call: ctest runs tests as parallel processes sharing the folder.
  static std::atomic<unsigned> counter{0};
  auto script = scratch_dir("python") /
                ("snippet_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".py");
  {
    std::ofstream out(script);
    out << code;
  }
  std::string cmd = std::string("\"") + KR_TEST_PYTHON + "\" \"" + script.string() + "\"";
  const int rc = std::system(cmd.c_str());
  std::filesystem::remove(script);
  return rc;
}

}  // namespace kr::test
