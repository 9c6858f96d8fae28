// A child process of a test: a binary started with its arguments, its working directory, its
// output files and its environment; killed and reaped when the object goes, so that no test
// leaves a process behind.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// How a child starts, besides its binary and arguments. Every member is optional.
struct Launch {
  std::filesystem::path dir;  // working directory (created when missing); empty: the test's
  // Files of its standard output and error; empty: the test's own. The same file for both gets
  // both streams in the order they are written.
  std::filesystem::path out;
  std::filesystem::path err;
  bool append = false;  // add to the files instead of starting them anew
  // Descriptors for standard output and error instead of files.
  int out_fd = -1;
  int err_fd = -1;
  std::vector<std::string> env;        // "NAME=value" added to its environment
  std::vector<std::string> unset_env;  // names removed from it
  std::optional<rlim_t> descriptors;   // its RLIMIT_NOFILE, soft and hard
  // Run as user and group 65534 (nobody) with no supplementary groups, through setpriv, so that
  // root's rights do not hide a missing permission.
  bool unprivileged = false;
  // Ended (SIGKILL) when the test process ends, also when it crashes: a server the test uses.
  bool dies_with_test = false;
  std::string argv0;  // empty: the binary's path
};

inline constexpr const char* kSetpriv = "/usr/bin/setpriv";

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `binary` with `args`. A child that cannot be set up or executed exits with 127.
  void start(const std::string& binary, const std::vector<std::string>& args,
             const Launch& launch = {}) {
    if (!launch.dir.empty()) std::filesystem::create_directories(launch.dir);
    std::vector<std::string> argv_text;
    if (launch.unprivileged) {
      argv_text = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", binary};
    } else {
      argv_text = {launch.argv0.empty() ? binary : launch.argv0};
    }
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string program = launch.unprivileged ? kSetpriv : binary;
    const bool one_file = !launch.err.empty() && launch.err == launch.out;

    pid_ = ::fork();
    if (pid_ != 0) return;
    if (launch.dies_with_test) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!launch.dir.empty() && ::chdir(launch.dir.c_str()) != 0) ::_exit(127);
    if (launch.descriptors) {
      const rlimit limit{*launch.descriptors, *launch.descriptors};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
    }
    const int flags = O_WRONLY | O_CREAT | (launch.append ? O_APPEND : O_TRUNC);
    int out = launch.out_fd;
    if (out < 0 && !launch.out.empty()) out = ::open(launch.out.c_str(), flags, 0644);
    int err = launch.err_fd;
    if (err < 0 && !launch.err.empty())
      err = one_file ? out : ::open(launch.err.c_str(), flags, 0644);
    if (out >= 0) ::dup2(out, 1);
    if (err >= 0) ::dup2(err, 2);
    for (const std::string& name : launch.unset_env) ::unsetenv(name.c_str());
    for (const std::string& e : launch.env) ::putenv(const_cast<char*>(e.c_str()));
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }

  // Sends `signal` and waits until the process ended. Nothing when none runs.
  void kill(int signal = SIGKILL) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  bool running() {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  // The exit status (128 + the signal's number for a process a signal ended, as a shell says),
  // or nothing when the process still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace test_support
