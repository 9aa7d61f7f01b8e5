// Black-box harness: starts the real tarnwick-jail binary in a temporary
// directory with a chosen environment, reads its output (standard output and
// error in one stream) and talks to it over HTTP on loopback as a client would.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testutil/private_host.h"
#include "testutil/temp_dir.h"

namespace tarnwick::e2e {

inline std::string AgentBinary() { return std::string(TARNWICK_BINARY_DIR) + "/src/main/tarnwick-jail"; }

// A fresh directory under the build tree's test scratch area.
inline std::string TempDir(const std::string& name) { return testutil::MakeTempDir(name); }

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The environment of an agent whose resident memory a test measures: the
// address sanitizer then keeps no freed memory in quarantine, so the agent's
// resident memory is what it holds, not what it has freed lately.
inline std::map<std::string, std::string> MemoryMeasuredEnv() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = asan ? std::string(asan) + ":" : "";
  return {{"ASAN_OPTIONS", options + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}};
}

// What AddressSanitizer adds of its own keeping to a measurement with a few
// hundred connections open (about 30 KiB each, twice that on a machine with
// more threads); nothing in a build without it. A test's bound adds it, so
// the bound still catches a body held, which is 1 MiB a connection.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kSanitizerSlackKiB = 16 * 1024;
#else
inline constexpr size_t kSanitizerSlackKiB = 0;
#endif

// The resident memory of process `pid` in KiB (VmRSS), or 0.
inline size_t ResidentKiB(pid_t pid) {
  std::string status = ReadText("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::strtoul(status.c_str() + at + 6, nullptr, 10);
}

class AgentProcess {
 public:
  // Starts the agent with `args` and exactly `env` (plus PATH); with a
  // fixture root, inside a private host over it (testutil/private_host.h).
  // The agent ends with the thread that started it: start it on the test's
  // own thread, not on a helper thread that ends first.
  AgentProcess(std::vector<std::string> args, std::map<std::string, std::string> env,
               const std::string& private_root = "") {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    std::vector<std::string> argv_s = {AgentBinary()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    if (!private_root.empty()) argv_s = testutil::PrivateHostArgv(private_root, argv_s);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    env.emplace("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env.emplace("ASAN_OPTIONS", asan);
    if (const char* sim = std::getenv("JAILSIM_DIR")) env.emplace("JAILSIM_DIR", sim);
    std::vector<std::string> env_s;
    for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // The test program has threads: only async-signal-safe calls until
      // exec. The agent gets SIGKILL when the thread that started it ends,
      // so a test program that dies without running destructors (a crash,
      // a sanitizer report, CTest's time-out) leaves no agent behind; the
      // signal survives exec (private_host execs the agent in turn).
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
      int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(pipefd[1], 1) < 0 || dup2(pipefd[1], 2) < 0) _exit(127);
      execve(argv[0], argv.data(), envp.data());
      static const char kExecFailed[] = "agent harness: exec failed\n";
      (void)!write(2, kExecFailed, sizeof kExecFailed - 1);
      _exit(127);
    }
    int fork_errno = errno;
    close(pipefd[1]);
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(fork_errno);
      close(pipefd[0]);
      pid_ = -1;
      return;
    }
    reader_ = std::thread([this, fd = pipefd[0]] {
      char buf[4096];
      // Polls so that a descendant still holding the pipe after the agent
      // ended cannot keep the reader (and the test) waiting.
      while (!stop_reading_.load()) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, 50);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        if (ready < 0) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        log_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      close(fd);
      std::lock_guard lock(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }

  ~AgentProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    JoinReader();
  }

  // Waits until the log holds `text`; false on timeout or exit first.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return log_.find(text) != std::string::npos || eof_; }) &&
           log_.find(text) != std::string::npos;
  }

  // The port of the "mcp: listening on HOST:PORT" line.
  int Port() {
    if (!WaitForLog("mcp: listening on ")) return -1;
    std::lock_guard lock(mu_);
    size_t at = log_.find("mcp: listening on ") + 18;
    size_t sp = log_.find(' ', at);
    std::string addr = log_.substr(at, sp - at);
    return std::stoi(addr.substr(addr.rfind(':') + 1));
  }

  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  void Signal(int sig) { kill(pid_, sig); }

  // The wait status once the process has ended. A process still running
  // after `limit` is a failure: it is killed, so the test goes on.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!exited_ && pid_ > 0) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      for (;;) {
        pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "agent " << pid_ << " still running after " << limit.count() << " ms; killed";
          kill(pid_, SIGKILL);
          waitpid(pid_, &status_, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      exited_ = true;
      JoinReader();
    }
    return status_;
  }

  pid_t pid() const { return pid_; }

 private:
  // The agent's output ends with the agent, or a little later when a
  // descendant still holds the pipe: that wait is bounded too.
  void JoinReader() {
    if (!reader_.joinable()) return;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(2), [&] { return eof_; });
    }
    stop_reading_.store(true);
    reader_.join();
  }

  std::atomic<bool> stop_reading_{false};
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  bool eof_ = false;
};

// An agent of the test's own: a fresh directory holding its configuration
// and a simulated host, started with a development token, and removed with
// everything in it at the end.
class ScratchAgent {
 public:
  explicit ScratchAgent(const std::string& name) : dir(TempDir(name)) {}
  ScratchAgent(const ScratchAgent&) = delete;
  ScratchAgent& operator=(const ScratchAgent&) = delete;
  ~ScratchAgent() {
    process.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Writes `config` and starts the agent with `token`, the simulated host
  // under the directory and `env` besides; sets `port`.
  void Start(const std::string& token, const std::string& config, std::map<std::string, std::string> env = {}) {
    env["TARNWICK_DEV_TOKEN"] = token;
    env["JAILSIM_DIR"] = dir + "/sim";
    WriteText(dir + "/config.json", config);
    process = std::make_unique<AgentProcess>(std::vector<std::string>{"-config", dir + "/config.json"}, env);
    port = process->Port();
  }

  const std::string dir;
  std::unique_ptr<AgentProcess> process;
  int port = 0;
};

// A self-signed certificate for localhost and its key, made with the
// openssl program in `dir`: {certificate path, key path}. With a
// `passphrase` the key is encrypted with it.
inline std::pair<std::string, std::string> MakeSelfSignedPair(const std::string& dir,
                                                              const std::string& passphrase = "") {
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -days 1 -subj /CN=localhost " +
                    (passphrase.empty() ? std::string("-nodes") : "-passout 'pass:" + passphrase + "'") + " -keyout '" +
                    key + "' -out '" + cert + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return {cert, key};
}

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// A connection to the agent on loopback whose every send and receive gives
// up after 5 s; -1 when it cannot connect.
inline int DialLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One HTTP/1.1 request on a new connection ("Connection: close"); the answer
// is read to the end (Content-Length, chunked, or until close).
inline HttpResponse Http(int port, const std::string& method, const std::string& path, const std::string& body,
                         const std::map<std::string, std::string>& headers = {}) {
  HttpResponse resp;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    ADD_FAILURE() << "connect to port " << port;
    return resp;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  (void)!write(fd, req.data(), req.size());
  std::string raw;
  char buf[8192];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << method << " " << path << ": no complete answer within 10 s";
      break;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return resp;
  std::string head = raw.substr(0, head_end);
  std::string rest = raw.substr(head_end + 4);
  resp.status = std::atoi(head.substr(9, 3).c_str());
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      resp.headers.emplace(name, value);
    }
    pos = next;
  }
  if (resp.headers.count("transfer-encoding") && resp.headers["transfer-encoding"] == "chunked") {
    size_t at = 0;
    for (;;) {
      size_t eol = rest.find("\r\n", at);
      if (eol == std::string::npos) break;
      size_t len = std::stoul(rest.substr(at, eol - at), nullptr, 16);
      if (len == 0) break;
      resp.body += rest.substr(eol + 2, len);
      at = eol + 2 + len + 2;
    }
  } else {
    resp.body = rest;
  }
  return resp;
}

}  // namespace tarnwick::e2e
