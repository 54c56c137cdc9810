#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A child process started from a built binary, with its standard error captured, for tests that
// check what the real programs do (exit codes, log lines, signals).
class ChildProcess {
 public:
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}, const std::string& stdinText = "") {
    int errPipe[2], outPipe[2], inPipe[2];
    if (pipe(errPipe) != 0 || pipe(outPipe) != 0 || pipe(inPipe) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(inPipe[0], 0);
      dup2(outPipe[1], 1);
      dup2(errPipe[1], 2);
      for (int fd : {errPipe[0], errPipe[1], outPipe[0], outPipe[1], inPipe[0], inPipe[1]})
        close(fd);
      for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(path.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(errPipe[1]);
    close(outPipe[1]);
    close(inPipe[0]);
    if (!stdinText.empty()) {
      (void)!write(inPipe[1], stdinText.data(), stdinText.size());
    }
    close(inPipe[1]);
    err_ = errPipe[0];
    out_ = outPipe[0];
    fcntl(err_, F_SETFL, O_NONBLOCK);
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }

  ~ChildProcess() {
    if (!status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(err_);
    close(out_);
  }

  void signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // Waits until standard error holds `text` (true) or the time runs out (false).
  bool waitForStderr(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      drain();
      if (stderr_.find(text) != std::string::npos) return true;
      pollfd p{err_, POLLIN, 0};
      poll(&p, 1, 50);
    }
    drain();
    return stderr_.find(text) != std::string::npos;
  }

  // Waits for the process to end; its exit status, or -1 when killed by a signal or too slow.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    drain();
    return status_.value_or(-1);
  }

  const std::string& stderrText() {
    drain();
    return stderr_;
  }
  const std::string& stdoutText() {
    drain();
    return stdout_;
  }

 private:
  void drain() {
    char buf[4096];
    ssize_t n;
    while ((n = read(err_, buf, sizeof buf)) > 0) stderr_.append(buf, static_cast<size_t>(n));
    while ((n = read(out_, buf, sizeof buf)) > 0) stdout_.append(buf, static_cast<size_t>(n));
  }

  pid_t pid_ = -1;
  int err_ = -1, out_ = -1;
  std::string stderr_, stdout_;
  std::optional<int> status_;
};

// The port a stand-in started with "-listen 127.0.0.1:0" chose, read from its "NAME: listening on
// 127.0.0.1:PORT" line; 0 when that line does not come.
inline int listeningPort(ChildProcess& p, const std::string& name) {
  const std::string marker = name + ": listening on 127.0.0.1:";
  if (!p.waitForStderr(marker)) return 0;
  const std::string& err = p.stderrText();
  return std::stoi(err.substr(err.find(marker) + marker.size()));
}
