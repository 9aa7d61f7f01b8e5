// In-memory requests and response writers for driving the protocol server's
// handler without sockets. A FakeWriter is safe to read from another thread
// while a streaming handler writes to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "http/server.h"

namespace tarnwick::testutil {}

namespace tarnwick::mcp::testutil {

// Test helpers go by one name: in this library's tests, testutil:: finds
// the shared ones (tarnwick::testutil) as well as these.
using namespace ::tarnwick::testutil;

class FakeRequest : public http::Request {
 public:
  FakeRequest(std::string m, std::string target, std::string b = "") : body(std::move(b)) {
    method = std::move(m);
    this->target = target;
    size_t q = target.find('?');
    path = target.substr(0, q);
    raw_query = q == std::string::npos ? "" : target.substr(q + 1);
    proto = "HTTP/1.1";
    remote_addr = "127.0.0.1:40000";
  }

  base::Result<std::string> ReadBody(size_t limit) override {
    if (read_error) return read_error;
    if (body.size() > limit) return http::ErrBodyTooLarge();
    return body;
  }
  std::shared_ptr<base::Context> context() const override { return ctx; }

  std::string body;
  base::Error read_error;
  std::shared_ptr<base::Context> ctx = base::Context::Background();
};

class FakeWriter : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  void WriteHeader(int s) override {
    std::lock_guard lock(mu_);
    if (status_ == 0) {
      status_ = s;
      sent_ = headers_;
    }
    cv_.notify_all();
  }
  base::Error Write(std::string_view data) override {
    WriteHeader(200);
    std::lock_guard lock(mu_);
    if (fail_writes_) return base::Error::New("write: broken pipe");
    body_.append(data);
    cv_.notify_all();
    return base::Error();
  }
  base::Error Flush() override {
    std::lock_guard lock(mu_);
    ++flushes_;
    return fail_writes_ ? base::Error::New("write: broken pipe") : base::Error();
  }
  base::Result<std::unique_ptr<http::HijackedConn>> Hijack() override {
    return base::Error::New("not supported");
  }
  bool header_written() const override {
    std::lock_guard lock(mu_);
    return status_ != 0;
  }

  int status() const {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string body() const {
    std::lock_guard lock(mu_);
    return body_;
  }
  // Headers as they were when the status was written.
  std::string Get(std::string_view name) const {
    std::lock_guard lock(mu_);
    return (status_ ? sent_ : headers_).Get(name);
  }
  void FailWrites() {
    std::lock_guard lock(mu_);
    fail_writes_ = true;
  }
  // Waits until the body holds `text` (or the timeout passes).
  bool WaitForBody(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return body_.find(text) != std::string::npos; });
  }
  bool WaitForStatus(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return status_ != 0; });
  }
  // Waits until the body holds `text` at least `n` times.
  bool WaitForCount(std::string_view text, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t seen = 0;
      for (size_t at = body_.find(text); at != std::string::npos; at = body_.find(text, at + 1)) ++seen;
      return seen >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  http::Headers headers_;
  http::Headers sent_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
  bool fail_writes_ = false;
};

// A handler call running on a thread of its own, as one the HTTP engine
// runs on a thread from its cache would.
class Running {
 public:
  Running(http::Handler h, std::unique_ptr<FakeRequest> r) : req(std::move(r)), ctx_(req->ctx) {
    thread_ = std::thread([this, h] {
      h(*req, w);
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    });
  }
  ~Running() { Join(); }
  // Waits for the handler to return. One still running after `limit` is a
  // failure; its request is then ended (as a departed client would), so the
  // test goes on instead of hanging.
  void Join(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (!thread_.joinable()) return;
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
      ADD_FAILURE() << "handler still running after " << limit.count() << " ms; its request was ended";
      ctx_->Cancel();
    }
    lock.unlock();
    thread_.join();
  }
  std::unique_ptr<FakeRequest> req;
  FakeWriter w;

 private:
  std::shared_ptr<base::Context> ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace tarnwick::mcp::testutil
