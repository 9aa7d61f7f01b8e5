// Long-polls of the change feed at scale: W concurrent "jail.watch" calls
// (1000 by default) wait on one agent over its own simulated host; jailsim,
// another process, creates one jail; every call must answer with that
// jail's "created" event. Per event it measures the time from the watcher
// recording the event (the event's "at", stamped when it enters the ring)
// to each answer's last byte at the client, and reports, over E events
// (10 by default), the median and p99 of the time to the LAST of the W
// answers, and of all single answers. While the calls wait it reads the
// agent's threads and resident memory from /proc, against the same agent
// idle, and gives the memory per waiting call. With -trail on the agent
// keeps its audit trail (in the run's directory), so every answer waits for
// its call's entry to be durable; the waits one event ends share the
// trail's fsyncs.
//
// Usage: watch_bench [-agent PATH] [-jailsim PATH] [-waiters W] [-events E] [-trail on|off]
// Runs as any user; needs W + 100 descriptors (raised here when allowed).
// The agent and jailsim default to the ones built beside this benchmark.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = tarnwick::base::json;
using SysClock = std::chrono::system_clock;

constexpr char kToken[] = "tarnwick_bench.watch0123456789";

// The running agent, for die: a failure on any thread must not leave it
// behind, and exit would neither stop it nor wait for the threads still
// reading its answers.
std::atomic<pid_t> running_agent{-1};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "watch_bench: %s\n", what.c_str());
  if (pid_t pid = running_agent.exchange(-1); pid > 0) {
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
  }
  std::fflush(nullptr);
  std::_Exit(1);
}

// Runs a program to its end; its standard output.
std::string run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = argv;
  for (auto& a : argv_s) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) die("spawn " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " " + argv[1] + " failed");
  return out;
}

// The agent under test, with its output collected on a thread.
class Agent {
 public:
  Agent(const std::string& bin, const std::string& config, const std::string& sim) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    std::vector<std::string> env_s = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "JAILSIM_DIR=" + sim,
                                      std::string("TARNWICK_DEV_TOKEN=") + kToken};
    std::vector<std::string> argv_s = {bin, "-config", config};
    std::vector<char*> envp, args;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv_s) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) die("spawn " + bin);
    running_agent = pid_;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        log_.append(buf, static_cast<size_t>(n));
      }
      close(fd);
    });
  }
  ~Agent() {
    // A die on another thread meanwhile finds no agent left to stop.
    if (running_agent.exchange(-1) == pid_) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
    reader_.join();
  }

  int Port() {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mu_);
        size_t at = log_.find("mcp: listening on ");
        if (at != std::string::npos) {
          size_t end = log_.find_first_of(" \n", at + 18);
          if (end != std::string::npos) {
            std::string addr = log_.substr(at + 18, end - at - 18);
            return std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    die("the agent did not start:\n" + log_);
  }

  // "Threads" and "VmRSS" (KiB) of /proc/PID/status.
  std::pair<long, long> ThreadsAndRss() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    long threads = -1, rss = -1;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Threads:", 0) == 0) threads = std::atol(line.c_str() + 8);
      if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    }
    return {threads, rss};
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string log_;
};

std::string CallBody(const std::string& cursor, int wait_ms) {
  json::Value args = json::Value::Object();
  args.Set("cursor", cursor);
  args.Set("waitMs", wait_ms);
  json::Value params = json::Value::Object();
  params.Set("name", "jail.watch");
  params.Set("arguments", args);
  json::Value req = json::Value::Object();
  req.Set("jsonrpc", "2.0");
  req.Set("id", 1);
  req.Set("method", "tools/call");
  req.Set("params", params);
  return json::Write(req);
}

// The session of the streamable transport every call belongs to (made by
// initSession).
std::string session;

std::string HttpRequest(int port, const std::string& body) {
  std::string session_header = session.empty() ? "" : "\r\nMcp-Session-Id: " + session;
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\nAuthorization: Bearer " + kToken + session_header +
         "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    die(std::string("connect: ") + std::strerror(errno));
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) die(std::string("write: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}

// The JSON-RPC answer's body, once whole.
bool complete(const std::string& raw, std::string& body) {
  size_t head = raw.find("\r\n\r\n");
  if (head == std::string::npos) return false;
  size_t cl = raw.find("Content-Length: ");
  if (cl == std::string::npos || cl > head) return false;
  size_t len = std::strtoul(raw.c_str() + cl + 16, nullptr, 10);
  if (raw.size() < head + 4 + len) return false;
  body = raw.substr(head + 4, len);
  return true;
}

// The tool's answer (the text of the result's content) or its error.
json::Value ToolAnswer(const std::string& body, bool& is_error) {
  auto v = json::Parse(body);
  if (!v.ok()) die("bad answer: " + body);
  const json::Value* result = v->Find("result");
  if (!result) die("no result: " + body);
  const json::Value* err = result->Find("isError");
  is_error = err && err->is_bool() && err->as_bool();
  const json::Value* content = result->Find("content");
  if (!content || content->items().empty()) die("no content: " + body);
  auto text = json::Parse(content->items()[0].Find("text")->as_string());
  if (!text.ok()) die("bad tool answer: " + body);
  return *text;
}

// Posts `body` on a connection of its own; the whole answer, and its body.
std::string Exchange(int port, const std::string& body, std::string& answer_body) {
  int fd = dial(port);
  WriteAll(fd, HttpRequest(port, body));
  std::string raw;
  char buf[16384];
  while (!complete(raw, answer_body)) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) die("short answer: " + raw);
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return raw;
}

json::Value CallOnce(int port, const std::string& cursor, int wait_ms, bool& is_error) {
  std::string body;
  Exchange(port, CallBody(cursor, wait_ms), body);
  return ToolAnswer(body, is_error);
}

// Opens the session of the streamable transport the calls go to.
void initSession(int port) {
  std::string body;
  std::string raw = Exchange(port,
                             R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
                             R"("2025-06-18","capabilities":{},"clientInfo":{"name":"watch_bench","version":"1"}}})",
                             body);
  size_t at = raw.find("Mcp-Session-Id: ");
  if (at == std::string::npos) die("no session: " + raw);
  session = raw.substr(at + 16, raw.find("\r\n", at) - at - 16);
}

// "2026-12-12T22:51:41.123456789+01:00" as a time.
SysClock::time_point ParseRFC3339(const std::string& s) {
  std::tm tm{};
  int frac_digits = 0;
  long frac = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec) != 6) {
    die("bad time " + s);
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    for (++at; at < s.size() && std::isdigit(static_cast<unsigned char>(s[at])); ++at, ++frac_digits) {
      frac = frac * 10 + (s[at] - '0');
    }
  }
  for (int i = frac_digits; i < 9; ++i) frac *= 10;
  long offset = 0;
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int hh = std::atoi(s.substr(at + 1, 2).c_str()), mm = std::atoi(s.substr(at + 4, 2).c_str());
    offset = (hh * 3600 + mm * 60) * (s[at] == '-' ? -1 : 1);
  }
  time_t secs = timegm(&tm) - offset;
  return SysClock::time_point(std::chrono::seconds(secs)) + std::chrono::nanoseconds(frac);
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The cursor once nothing more is pending (the agent's start, and each
// jail's trailing "unsure", come in their own time).
std::string settle(int port, std::string cursor) {
  for (int i = 0; i < 1000; ++i) {
    bool is_error = false;
    json::Value a = CallOnce(port, cursor, i == 0 ? 0 : 300, is_error);
    if (is_error) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    std::string next = a.Find("cursor")->as_string();
    bool quiet = a.Find("events")->items().empty() && !a.Find("resync")->as_bool();
    if (quiet && next == cursor) return cursor;
    cursor = next;
  }
  die("the feed did not settle");
}

}  // namespace

int main(int argc, char** argv) {
  std::string agent_bin = TARNWICK_AGENT_PATH, jailsim = TARNWICK_JAILSIM_PATH;
  int waiters = 1000, events = 10;
  bool trail = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "-agent") agent_bin = argv[i + 1];
    else if (flag == "-jailsim") jailsim = argv[i + 1];
    else if (flag == "-waiters") waiters = std::atoi(argv[i + 1]);
    else if (flag == "-events") events = std::atoi(argv[i + 1]);
    else if (flag == "-trail" && (argv[i + 1] == std::string("on") || argv[i + 1] == std::string("off")))
      trail = argv[i + 1] == std::string("on");
    else die("usage: watch_bench [-agent PATH] [-jailsim PATH] [-waiters W] [-events E] [-trail on|off]");
  }

  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  rlim_t want = static_cast<rlim_t>(waiters) * 2 + 256;
  if (lim.rlim_cur < want) {
    lim.rlim_cur = std::max<rlim_t>(want, lim.rlim_cur);
    if (lim.rlim_max < lim.rlim_cur) lim.rlim_max = lim.rlim_cur;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) die("cannot raise the descriptor limit to " + std::to_string(want));
  }

  char tmpl[] = "watch_bench.XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  fs::path dir = fs::absolute(tmpl);
  std::string sim = (dir / "sim").string();
  std::map<std::string, std::string> sim_env = {{"JAILSIM_DIR", sim}};
  run({jailsim, "show"}, sim_env);
  const std::string audit_trail = trail ? (dir / "audit" / "audit.jsonl").string() : "off";
  std::ofstream(dir / "config.json") << R"({"hostId":"bench","mcp":{"listen":"127.0.0.1:0","auditTrail":")" +
                                            audit_trail + R"("}})";

  std::vector<double> last_ms, each_ms;
  long idle_threads = 0, idle_rss = 0, wait_threads = 0, wait_rss = 0;
  {
    Agent agent(agent_bin, (dir / "config.json").string(), sim);
    const int port = agent.Port();
    initSession(port);
    std::string cursor = settle(port, "");
    std::tie(idle_threads, idle_rss) = agent.ThreadsAndRss();
    for (int round = 0; round < events; ++round) {
      const std::string req = HttpRequest(port, CallBody(cursor, 25000));
      // The answers are read by kReaders threads, each over its share of
      // the connections, so the client does not queue them up itself.
      constexpr int kReaders = 4;
      int eps[kReaders];
      for (int& ep : eps) ep = epoll_create1(EPOLL_CLOEXEC);
      std::vector<int> fds(waiters);
      std::vector<std::string> raw(waiters), bodies(waiters);
      std::vector<SysClock::time_point> got(waiters);
      for (int i = 0; i < waiters; ++i) {
        fds[i] = dial(port);
        WriteAll(fds[i], req);
        fcntl(fds[i], F_SETFL, O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(eps[i % kReaders], EPOLL_CTL_ADD, fds[i], &ev);
      }
      // Let every call reach its wait; none may answer before the event.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      for (int ep : eps) {
        epoll_event ev;
        if (epoll_wait(ep, &ev, 1, 0) != 0) die("a call answered before any event");
      }
      auto [threads, rss] = agent.ThreadsAndRss();
      wait_threads = std::max(wait_threads, threads);
      wait_rss = std::max(wait_rss, rss);

      std::vector<std::thread> readers;
      for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&, t] {
          int left = waiters / kReaders + (t < waiters % kReaders ? 1 : 0);
          epoll_event ready[64];
          char buf[16384];
          while (left > 0) {
            int n = epoll_wait(eps[t], ready, 64, 30000);
            if (n <= 0) die("answers stopped coming with " + std::to_string(left) + " left");
            for (int k = 0; k < n; ++k) {
              int i = static_cast<int>(ready[k].data.u32);
              bool ended = false;
              for (;;) {
                ssize_t r = read(fds[i], buf, sizeof buf);
                if (r > 0) {
                  raw[i].append(buf, static_cast<size_t>(r));
                  continue;
                }
                if (r < 0 && errno == EAGAIN) break;
                ended = true;
                break;
              }
              if (complete(raw[i], bodies[i])) {
                got[i] = SysClock::now();
                epoll_ctl(eps[t], EPOLL_CTL_DEL, fds[i], nullptr);
                --left;
              } else if (ended) {
                die("connection " + std::to_string(i) + " ended early: " + raw[i]);
              }
            }
          }
        });
      }
      fs::create_directories(dir / "roots" / std::to_string(round));
      int jid = std::atoi(
          run({jailsim, "create", "j" + std::to_string(round), (dir / "roots" / std::to_string(round)).string()},
              sim_env)
              .c_str());
      for (auto& r : readers) r.join();
      for (int ep : eps) close(ep);
      for (int fd : fds) close(fd);
      // Every answer carries the new jail's "created"; its "at" is when
      // the watcher recorded it.
      SysClock::time_point at{};
      SysClock::time_point last{};
      for (int i = 0; i < waiters; ++i) {
        bool is_error = false;
        json::Value a = ToolAnswer(bodies[i], is_error);
        if (is_error) die("a call failed: " + bodies[i]);
        const json::Value* evs = a.Find("events");
        const json::Value* first = evs && !evs->items().empty() ? &evs->items()[0] : nullptr;
        if (!first || first->Find("kind")->as_string() != "created" ||
            static_cast<int>(first->Find("jid")->as_double()) != jid) {
          die("an answer without the new jail: " + bodies[i]);
        }
        at = ParseRFC3339(first->Find("at")->as_string());
        each_ms.push_back(std::chrono::duration<double, std::milli>(got[i] - at).count());
        last = std::max(last, got[i]);
      }
      last_ms.push_back(std::chrono::duration<double, std::milli>(last - at).count());
      std::printf("event %2d: jail %d, last of %d answers %.2f ms after the watcher recorded it\n", round + 1, jid,
                  waiters, last_ms.back());
      std::fflush(stdout);
      cursor = settle(port, cursor);
    }
  }
  fs::remove_all(dir);

  std::printf("\n%d waiting calls, %d events, audit trail %s\n", waiters, events, trail ? "on" : "off");
  std::printf("last answer after the event: median %.2f ms, p99 %.2f ms, max %.2f ms\n", quantile(last_ms, 0.5),
              quantile(last_ms, 0.99), *std::max_element(last_ms.begin(), last_ms.end()));
  std::printf("single answers:              median %.2f ms, p99 %.2f ms\n", quantile(each_ms, 0.5),
              quantile(each_ms, 0.99));
  std::printf("agent idle:    %ld threads, %ld KiB resident\n", idle_threads, idle_rss);
  std::printf("agent waiting: %ld threads, %ld KiB resident\n", wait_threads, wait_rss);
  std::printf("per waiting call: %.1f KiB resident, %.2f threads\n",
              static_cast<double>(wait_rss - idle_rss) / waiters,
              static_cast<double>(wait_threads - idle_threads) / waiters);
  return 0;
}
