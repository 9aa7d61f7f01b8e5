// A protocol server set up for tests: a known token, a few tools, a fake
// audit trail, captured log lines and a settable clock. Its parts (without a
// listener) and a whole server are each made from the options on first use.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audit/sink.h"
#include "auth/token.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/time.h"
#include "mcp/server.h"
#include "fake_http.h"

namespace tarnwick::testutil {}

namespace tarnwick::mcp::testutil {

// Test helpers go by one name: in this library's tests, testutil:: finds
// the shared ones (tarnwick::testutil) as well as these.
using namespace ::tarnwick::testutil;

inline constexpr std::string_view kToken = "tarnwick_ab12.s3cr3t";

// Records entries in memory; can be made to fail, or to hold the callbacks
// of WriteThen (as a disk still flushing) until Release.
class FakeTrail : public audit::Writer {
 public:
  base::Error Write(audit::Entry& e) override {
    if (on_write) on_write();
    std::lock_guard lock(mu);
    if (fail) return fail;
    entries.push_back(e);
    return base::Error();
  }
  void WriteThen(audit::Entry e, std::function<void(base::Error)> done) override {
    {
      std::lock_guard lock(mu);
      if (hold) {
        entries.push_back(std::move(e));
        held.push_back(std::move(done));
        return;
      }
    }
    audit::Writer::WriteThen(std::move(e), std::move(done));
  }
  // Runs the held callbacks, as when their flush returns.
  void Release() {
    std::vector<std::function<void(base::Error)>> now;
    {
      std::lock_guard lock(mu);
      now.swap(held);
    }
    for (auto& done : now) done(base::Error());
  }
  std::string Digest(std::string_view bytes) const override {
    return base::HexEncode(base::HmacSha256("test-key", bytes));
  }
  std::vector<audit::Entry> Entries() {
    std::lock_guard lock(mu);
    return entries;
  }
  std::mutex mu;
  std::vector<audit::Entry> entries;
  base::Error fail;
  // Runs as each entry is being written, before it is kept.
  std::function<void()> on_write;
  bool hold = false;
  std::vector<std::function<void(base::Error)>> held;
};

// Captures log lines (without the date prefix) for its lifetime.
class LogCapture {
 public:
  LogCapture() {
    prev_ = base::SetLogSink([this](std::string_view line) {
      std::string l(line);
      if (l.size() > 20) l = l.substr(20);  // "YYYY/MM/DD HH:MM:SS "
      if (!l.empty() && l.back() == '\n') l.pop_back();
      std::lock_guard lock(mu_);
      lines_.push_back(l);
    });
  }
  ~LogCapture() { base::SetLogSink(prev_); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view text) {
    for (const std::string& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  base::LogSink prev_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Fixture {
  Fixture() {
    auto v = auth::NewValidatorFromString(kToken);
    registry = std::make_shared<Registry>();
    registry->Register("echo", "Echoes its arguments.", nullptr,
                       [](const base::json::Value& args) -> base::Result<base::json::Value> { return args; });
    registry->Register("fail", "", nullptr, [](const base::json::Value&) -> base::Result<base::json::Value> {
      return base::Error::New("id required");
    });
    registry->Register("nan", "", nullptr, [](const base::json::Value&) -> base::Result<base::json::Value> {
      base::json::Value v = base::json::Value::Object();
      v.Set("x", std::nan(""));
      return v;
    });
    registry->Register("text", "", nullptr, [](const base::json::Value&) -> base::Result<base::json::Value> {
      return base::json::Value("a<b & c>");
    });
    opts.addr = "127.0.0.1:9742";
    opts.validator = v.value();
    opts.tools = registry;
    opts.server_info = {{"name", "tarnwick-jail"}, {"version", "1.0"}, {"instructions", "Use the tools."}};
    trail = std::make_shared<FakeTrail>();
    opts.audit = trail;
    opts.now = [this] { return clock; };
    opts.steady = base::SystemTime().steady;
    opts.random = base::RandomBytes;
  }

  // A T made from `opts` on first use; Reset makes the next use start a new
  // one from the options as they are then.
  template <typename T>
  class Lazy {
   public:
    explicit Lazy(Fixture& f) : f_(f) {}
    T* operator->() { return get(); }
    T& operator*() { return *get(); }
    T* get() {
      if (!made_) made_ = std::make_unique<T>(f_.opts);
      return made_.get();
    }
    void reset() { made_.reset(); }

   private:
    Fixture& f_;
    std::unique_ptr<T> made_;
  };
  void Reset() {
    handler = nullptr;
    parts.reset();
    server.reset();
  }

  // Runs the admission-wrapped route table on one request.
  std::unique_ptr<FakeWriter> Do(FakeRequest& r) {
    if (!handler) {
      auto h = parts->Handler();
      EXPECT_TRUE(h.ok()) << h.error().message();
      handler = h.value();
    }
    auto w = std::make_unique<FakeWriter>();
    handler(r, *w);
    return w;
  }
  std::unique_ptr<FakeWriter> Do(std::string method, std::string target, std::string body = "",
                                 std::vector<std::pair<std::string, std::string>> headers = {},
                                 bool with_token = true) {
    FakeRequest r(std::move(method), std::move(target), std::move(body));
    if (with_token) r.headers.Set("Authorization", "Bearer " + std::string(kToken));
    for (auto& [k, v] : headers) r.headers.Set(k, v);
    return Do(r);
  }

  // Opens a streamable session and returns its id.
  std::string Initialize(std::string_view version = "2025-06-18") {
    auto w = Do("POST", "/mcp",
                std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")") +
                    std::string(version) + "\"}}");
    EXPECT_EQ(w->status(), 200);
    return w->Get("Mcp-Session-Id");
  }

  RequestContext Ctx() {
    return RequestContext{base::Context::Background(), Caller{"tarnwick_ab12", "0123456789ab", "192.0.2.7"}};
  }

  std::shared_ptr<Registry> registry;
  ServerOptions opts;
  // Declared after opts, which they read.
  Lazy<Parts> parts{*this};
  Lazy<Server> server{*this};
  std::shared_ptr<FakeTrail> trail;
  std::chrono::system_clock::time_point clock = std::chrono::system_clock::time_point(std::chrono::hours(500000));
  http::Handler handler;
};

}  // namespace tarnwick::mcp::testutil
