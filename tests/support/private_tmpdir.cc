// Linked into every test program: the program runs with a temporary
// directory of its own, made under the one it was given, and removes it with
// everything in it when it ends. What the code under test leaves in the
// temporary directory by design (an embedding worker's error log is kept
// there for the user to read), and what the daemons and commands the tests
// start leave there (they inherit TMPDIR), then goes with the run.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

class PrivateTmpdir {
 public:
  PrivateTmpdir() {
    std::error_code ec;
    const std::filesystem::path given = std::filesystem::temp_directory_path(ec);
    if (ec) return;  // the tests run in whatever they were given
    std::string pattern = (given / ("vorna-tests-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    _path = pattern;
    _owner = ::getpid();
    ::setenv("TMPDIR", _path.c_str(), 1);
  }
  ~PrivateTmpdir() {
    // A forked child that ends through exit() leaves its parent's directory alone.
    if (_path.empty() || ::getpid() != _owner) return;
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
  }
  PrivateTmpdir(const PrivateTmpdir&) = delete;
  PrivateTmpdir& operator=(const PrivateTmpdir&) = delete;

 private:
  std::string _path;
  pid_t _owner = 0;
};

const PrivateTmpdir private_tmpdir;

}  // namespace
