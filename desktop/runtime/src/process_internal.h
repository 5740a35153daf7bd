// Child processes for the set-up: posix_spawn with an environment overlay, standard input
// closed, standard output and error captured, waited for on the calling thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace veltrane::runtime {

struct ProcessOutput {
  int exit_code = -1;      // the exit status, or -1 when ended by a signal
  int term_signal = 0;     // the signal that ended it, 0 when it exited
  bool timed_out = false;  // ended by its time limit (term_signal is then SIGKILL)
  std::string out;
  std::string err;
  bool success() const { return term_signal == 0 && exit_code == 0; }
};

struct ProcessOptions {
  // Variables added to (or replacing those of) the program's own environment.
  std::vector<std::pair<std::string, std::string>> env_overlay;
  bool capture_output = true;  // false: output goes to /dev/null
  // Zero: none. Otherwise the child and whatever it started (its own process group) are killed
  // once it has run this long, and the call returns then with timed_out. Such a child is also
  // killed when this program exits while it runs, so an exit never leaves it behind.
  std::chrono::milliseconds time_limit{0};
};

// Runs `program` with `args` and waits for it. The error is the OS error's display form
// ("No such file or directory (os error 2)") when it cannot be started or waited for.
std::expected<ProcessOutput, std::string> run_process(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const ProcessOptions& options = {});

// "<strerror> (os error N)"
std::string os_error_text(int err);

}  // namespace veltrane::runtime
