#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A child process started from a built binary, with its standard error captured, for tests that
// check what the real programs do (exit codes, log lines, signals). A reader thread drains both
// pipes all the time: a child that logs more than a pipe holds while the test is busy elsewhere
// must never block on its own log.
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
    reader_ = std::thread([this] { readUntilStopped(); });
  }

  ~ChildProcess() {
    if (!status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    stopReading_ = true;
    reader_.join();
    close(err_);
    close(out_);
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // Waits until standard error holds `text` (true) or the time runs out (false).
  bool waitForStderr(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (stderrText().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return stderrText().find(text) != std::string::npos;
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
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (status_) drainNow();  // the pipes hold the last lines of an ended child
    return status_.value_or(-1);
  }

  // Whether the process still runs; one that has ended is reaped.
  bool running() {
    if (status_) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    drainNow();
    return false;
  }

  std::string stderrText() {
    std::lock_guard lock(mu_);
    return stderr_;
  }
  std::string stdoutText() {
    std::lock_guard lock(mu_);
    return stdout_;
  }

 private:
  void readUntilStopped() {
    while (!stopReading_) {
      // A pipe at its end stays readable for ever: it leaves the poll so the loop does not spin.
      pollfd fds[2];
      {
        std::lock_guard lock(mu_);
        fds[0] = {errOpen_ ? err_ : -1, POLLIN, 0};
        fds[1] = {outOpen_ ? out_ : -1, POLLIN, 0};
      }
      poll(fds, 2, 20);
      drainNow();
    }
  }

  void drainNow() {
    std::lock_guard lock(mu_);
    errOpen_ = errOpen_ && readAvailable(err_, stderr_);
    outOpen_ = outOpen_ && readAvailable(out_, stdout_);
  }

  // Appends what the pipe holds now; false once the writer has closed it.
  static bool readAvailable(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        continue;
      }
      return n < 0;  // EAGAIN: nothing more for now
    }
  }

  pid_t pid_ = -1;
  int err_ = -1, out_ = -1;
  std::mutex mu_;
  std::string stderr_, stdout_;
  std::optional<int> status_;
  bool errOpen_ = true, outOpen_ = true;
  std::atomic<bool> stopReading_{false};
  std::thread reader_;
};

// The port a stand-in started with "-listen 127.0.0.1:0" chose, read from its "NAME: listening on
// 127.0.0.1:PORT" line; 0 when that line does not come.
inline int listeningPort(ChildProcess& p, const std::string& name) {
  const std::string marker = name + ": listening on 127.0.0.1:";
  if (!p.waitForStderr(marker)) return 0;
  const std::string err = p.stderrText();
  return std::stoi(err.substr(err.find(marker) + marker.size()));
}
