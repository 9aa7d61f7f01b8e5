// The web console alone, for the browser test: a private simulated host
// with one running jail "web", the console broker over it with the system's
// shell (a real "/bin/sh -i" on a real terminal), and the HTTP engine
// serving the broker's handler on loopback.
//
//   console_testserver WORKDIR
//
// WORKDIR holds the simulated host's state, the jail root and the run
// directory (keep it short: socket paths must fit 108 bytes). Once serving
// it prints "ws://127.0.0.1:PORT/console/TICKET" on its own line, and one
// more such line with a fresh ticket for every line read from standard
// input; it ends when standard input ends.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "base/time.h"
#include "console/broker.h"
#include "console/shell.h"
#include "http/server.h"
#include "linux/files.h"
#include "sim/host.h"
#include "sim/state.h"
#include "platform/files.h"

using namespace tarnwick;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: console_testserver WORKDIR\n");
    return 2;
  }
  std::string work = argv[1];
  std::filesystem::create_directories(work + "/root");
  sim::Store store(work + "/sim");
  sim::SimTerminals terminals(store);
  int jid = 0;
  base::Error err = store.Update([&](sim::State& s) { jid = s.AddPersistentJail("web", work + "/root"); });
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  auto still_there = [&store](const console::JailRef& jail) {
    bool same = false;
    (void)store.Read([&](const sim::State& s) {
      const sim::JailRec* j = s.LiveByJid(jail.jid);
      same = j != nullptr && j->name == jail.name;
    });
    return same;
  };
  const std::unique_ptr<platform::Files> files = linux::NewFiles();
  console::Broker broker(work + "/run", still_there, base::SystemTime().wall, base::RandomBytes, *files);
  base::Result<std::string> sock = broker.Ensure("web", {jid, "web"}, console::Login(terminals));
  if (!sock.ok()) {
    std::fprintf(stderr, "%s\n", sock.error().message().c_str());
    return 1;
  }
  http::ServerOptions opts;
  opts.handler = broker.Handler();
  opts.now = base::SystemTime().wall;
  opts.steady = base::SystemTime().steady;
  http::Server server(std::move(opts));
  if (base::Error e = server.Listen("127.0.0.1:0")) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  std::thread serving([&server] { (void)server.Serve(); });
  std::string line;
  do {
    base::Result<std::string> path = broker.Web(*sock, std::chrono::system_clock::now());
    if (!path.ok()) {
      std::fprintf(stderr, "%s\n", path.error().message().c_str());
      break;
    }
    std::cout << "ws://" << server.BoundAddress() << *path << std::endl;
  } while (std::getline(std::cin, line));
  (void)server.Close();
  serving.join();
  return 0;
}
