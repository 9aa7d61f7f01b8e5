// A protocol server with one trivial tool, for black-box tests and
// benchmarks that drive the transports with real clients before the agent
// binary is wired up.
//
//   mcp_testserver ADDR TOKEN [CERT KEY]
//
// Registers "echo" (returns its arguments) and "fail" (always fails), listens
// on ADDR (port 0 picks one), prints "listening on HOST:PORT" on its own line
// once the listener is open, and serves until SIGINT or SIGTERM. Errors go to
// standard error with exit status 1.
#include <dirent.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "auth/token.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "mcp/server.h"

using namespace tarnwick;

namespace {

// Threads of this process, from /proc/self/task.
int ThreadCount() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// The HTTP engine's cached handler threads are detached: the server's
// destructor waits for their work, but each still has to finish exiting
// (and free its thread-local TLS state) before the process ends, or the
// leak checker of sanitizer builds reports that state. Bounded, so a stuck thread cannot hang exit.
void AwaitOtherThreads() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ThreadCount() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s ADDR TOKEN [CERT KEY]\n", argv[0]);
    return 2;
  }
  // Signals are taken by one waiting thread, so block them everywhere first.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto validator = auth::NewValidatorFromString(argv[2]);
  if (!validator.ok()) {
    std::fprintf(stderr, "%s\n", validator.error().message().c_str());
    return 1;
  }
  auto tools = std::make_shared<mcp::Registry>();
  tools->Register("echo", "Returns its arguments.", nullptr,
                  [](const base::json::Value& args) -> base::Result<base::json::Value> { return args; });
  tools->Register("fail", "Always fails.", nullptr,
                  [](const base::json::Value&) -> base::Result<base::json::Value> {
                    return base::Error::New("it failed");
                  });
  mcp::ServerOptions opts;
  opts.addr = argv[1];
  opts.now = base::SystemTime().wall;
  opts.steady = base::SystemTime().steady;
  opts.random = base::RandomBytes;
  opts.validator = validator.value();
  opts.tools = tools;
  opts.server_info = {{"name", "mcp-testserver"}, {"version", "0.0.1"}, {"instructions", "Call echo."}};
  if (argc == 5) {
    opts.tls_cert_file = argv[3];
    opts.tls_key_file = argv[4];
  }
  opts.on_listening = [](const std::string& bound) {
    std::printf("listening on %s\n", bound.c_str());
    std::fflush(stdout);
  };
  auto server = mcp::NewServer(std::move(opts));

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    (void)server->Shutdown();
  });
  base::Error err = server->ListenAndServe();
  int status = 0;
  if (err && !base::Is(err, http::ErrServerClosed())) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    status = 1;
  }
  // Ends the waiter when serving stopped by itself.
  (void)server->Shutdown();
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  server->WaitForCalls(std::chrono::seconds(30));
  server.reset();
  AwaitOtherThreads();
  return status;
}
