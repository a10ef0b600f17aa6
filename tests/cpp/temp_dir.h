// A scratch directory for one test, removed with everything in it when the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace tovik::testing {

class TempDir {
 public:
  // Inside `parent`, which must exist.
  explicit TempDir(const std::string& parent = "/tmp") {
    std::string tmpl = parent + "/tovik_test_XXXXXX";
    // Canonical, so paths the code resolves itself compare equal to the ones the test builds.
    path_ = std::filesystem::canonical(::mkdtemp(tmpl.data())).string();
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string at(const std::string& name) const { return path_ + "/" + name; }
  std::string file(const std::string& name = "db.tovik") const { return at(name); }

 private:
  std::string path_;
};

}  // namespace tovik::testing
