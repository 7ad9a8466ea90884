// scripts/check-os-calls: library code outside core/port that reaches the
// operating system itself fails the check; the same text in core/port, in a
// test, in a comment or as a member call of the library's own passes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A scratch tree holding one source file; removed with the fixture.
class PlantedTree {
 public:
  PlantedTree() {
    root_ = fs::temp_directory_path() /
            ("qor_os_calls_" + std::to_string(::getpid()) + "_" + std::to_string(++serial_));
    fs::create_directories(root_ / "scripts");
  }
  ~PlantedTree() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  void plant(const std::string &path, const std::string &text) {
    fs::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path) << text;
  }
  // The check's exit status on this tree.
  int check() const {
    const std::string command = std::string("perl ") + QOR_TEST_SOURCE_DIR +
                                "/scripts/check-os-calls " + root_.string() + " 2>/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  fs::path root_;
  static inline int serial_ = 0;
};

struct Planted {
  const char *path;
  const char *code;
  bool fails;
};

TEST(OsCallCheck, FailsOnAPlantedCallAndPassesWhereCallsBelong) {
  const Planted cases[] = {
      {"router/planted.cpp", "void f(int fd) {\n  close(fd);\n}\n", true},
      {"bindings/planted.cpp", "#include <sys/socket.h>\n", true},
      {"protocols/planted.cpp", "#include <thread>\nvoid f() { std::this_thread::yield(); }\n",
       true},
      {"core/objects/planted.cpp", "bool f(int fd) { return ::close(fd) == 0; }\n", true},
      {"api/planted.cpp", "long f(int fd, char *b) { long n = recvfrom(fd, b, 1, 0, 0, 0); return n; }\n",
       true},
      {"config/planted.cpp", "void f() { timespec t; clock_gettime(0, &t); }\n", true},
      {"include/qor/planted.h", "static inline int f(int fd) { return write(fd, \"\", 0); }\n",
       true},
      // Where the system may be called, or where the text is no such call.
      {"core/port/planted.cpp", "#include <sys/socket.h>\nvoid f(int fd) { close(fd); }\n", false},
      {"tests/planted.cpp", "#include <unistd.h>\nvoid f(int fd) { close(fd); }\n", false},
      {"router/planted.cpp",
       "struct W { void close(); };\nvoid f(W &w, W *p) {\n  w.close();\n  p->close();\n"
       "  // close(fd) in a comment\n  const char *t = \"close(fd)\";\n}\n",
       false},
      {"router/planted.cpp", "void read(int);\nvoid f() { read(1); }\n", false},
      {"router/planted.cpp", "void f(int fd) { io::close_descriptor(fd); }\n", false},
  };
  for (const Planted &c : cases) {
    SCOPED_TRACE(std::string(c.path) + ": " + c.code);
    PlantedTree tree;
    tree.plant(c.path, c.code);
    EXPECT_EQ(tree.check(), c.fails ? 1 : 0);
  }
}

TEST(OsCallCheck, AListedExceptionPassesAndOnlyThatOne) {
  PlantedTree tree;
  tree.plant("config/reader.cpp", "#include <unistd.h>\nvoid f(int fd) { close(fd); }\n");
  tree.plant("scripts/os-calls-allowed", "config/reader.cpp: unistd.h\n");
  EXPECT_EQ(tree.check(), 1);  // close() is not listed
  tree.plant("scripts/os-calls-allowed", "config/reader.cpp: unistd.h\nconfig/reader.cpp: close\n");
  EXPECT_EQ(tree.check(), 0);
}

}  // namespace
