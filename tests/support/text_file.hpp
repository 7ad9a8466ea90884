// Files of the tests: a file of given bytes that lives as long as its
// object, and a whole file read back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace qor_test {

class TextFile {
 public:
  explicit TextFile(const std::string &bytes) {
    char pattern[] = "/tmp/qor_test_file_XXXXXX";
    const int descriptor = mkstemp(pattern);
    if (descriptor < 0) {
      ADD_FAILURE() << "mkstemp failed";
      return;
    }
    path_ = pattern;
    const ssize_t written = write(descriptor, bytes.data(), bytes.size());
    EXPECT_EQ(written, static_cast<ssize_t>(bytes.size()));
    close(descriptor);
  }
  ~TextFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  TextFile(const TextFile &) = delete;
  TextFile &operator=(const TextFile &) = delete;

  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace qor_test
