// The process logger: a sink and a clock behind one mutex. The default sink
// writes the whole line to file descriptor 2 with as few write calls as the
// kernel allows (one, for any line of sane length).
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace tarnwick::base {
namespace {

void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Logger {
  std::mutex mu;
  LogSink sink;
  Clock clock;
};

Logger& TheLogger() {
  static Logger* l = new Logger();  // never destroyed: threads may log during exit
  return *l;
}

}  // namespace

std::string FormatLogLine(std::chrono::system_clock::time_point when, std::string_view message) {
  std::time_t secs = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(message);
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void Log(std::string_view message) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  auto now = l.clock ? l.clock() : std::chrono::system_clock::now();
  std::string line = FormatLogLine(now, message);
  if (l.sink) {
    l.sink(line);
  } else {
    WriteStderr(line);
  }
}

LogSink SetLogSink(LogSink sink) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  std::swap(l.sink, sink);
  return sink;
}

Clock SetLogClock(Clock clock) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  std::swap(l.clock, clock);
  return clock;
}

}  // namespace tarnwick::base
