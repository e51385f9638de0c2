// A helper program a test starts: in a session of its own with standard
// input from /dev/null, its first output line read within a deadline, and
// stopped with its whole process group when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kiv::testing {

class LineChild {
 public:
  // argv[0] is a path (no PATH lookup).
  explicit LineChild(std::vector<std::string> argv);
  ~LineChild();
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  // The first line of its standard output, without the newline; what came
  // when it closed its output or the deadline passed first.
  std::string first_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace kiv::testing
