// Files of the tests: a file of given bytes that lives as long as its
// object, a whole file read back, and a key of a configuration text set.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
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

// The configuration text with KEY set to `value` in [SECTION]: its line
// replaced, or a line added right under the section's header (and the
// section added at the end when there is none).
inline std::string with_key(const std::string &text, const std::string &section,
                            const std::string &key, const std::string &value) {
  const std::string header = "[" + section + "]";
  const size_t at = text.find(header);
  if (at == std::string::npos) return text + "\n" + header + "\n" + key + " = " + value + "\n";
  const size_t body = text.find('\n', at) + 1;
  const size_t next = text.find("\n[", body);
  const size_t end = next == std::string::npos ? text.size() : next + 1;
  const std::regex line("^" + key + R"(\s*=[^\n]*)", std::regex::multiline);
  std::string part = text.substr(body, end - body);
  std::smatch found;
  if (std::regex_search(part, found, line)) {
    part.replace(static_cast<size_t>(found.position(0)), static_cast<size_t>(found.length(0)),
                 key + " = " + value);
  } else {
    part = key + " = " + value + "\n" + part;
  }
  return text.substr(0, body) + part + text.substr(end);
}

}  // namespace qor_test
