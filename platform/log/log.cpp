/*
 * Implements the process-wide logger: a filter parsed from directive text, a stderr sink writing
 * one timestamped line per record, and nestable test captures. One heap Logger under a shared
 * mutex holds the active filter, sink and top capture; init swaps filter and sink under the
 * exclusive lock, while enabled, write and flush hold the shared lock only to read them. write
 * stores into the top capture when its filter passes, then emits through a sink pointer copied out
 * of the lock, so a later init cannot free it mid-write. Each Capture remembers the one it
 * replaced and reinstates it when destroyed.
 */
#include "platform/log/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace logging {

namespace {

// Strips spaces, tabs, CR and LF from both ends; empty or all-whitespace text gives an empty
// string.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos)
    return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Case-insensitive, so "WARNING" and "Warn" both give Level::warn; an unknown word gives nullopt,
// which Filter::parse then treats as a target name.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "off")
    return Level::off;
  if (lower == "error")
    return Level::error;
  if (lower == "warn" || lower == "warning")
    return Level::warn;
  if (lower == "info")
    return Level::info;
  if (lower == "debug")
    return Level::debug;
  if (lower == "trace")
    return Level::trace;
  return std::nullopt;
}

// Writes whole lines to stderr: the sink's mutex keeps lines from many threads apart.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StderrSink(bool colour) : colour_(colour) {}

 protected:
  // The whole line is formatted first so it leaves in a single fwrite; base_sink holds its mutex
  // around this call.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line = format_line(msg);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }

 private:
  std::string format_line(const spdlog::details::log_msg& msg) const {
    // The cast back is valid only because write hands our Level values straight through as
    // spdlog's level_enum.
    const auto level = static_cast<Level>(msg.level);  // stored as our level
    const auto time = std::chrono::time_point_cast<std::chrono::seconds>(msg.time);
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    // Time is truncated to whole seconds and rendered in UTC, which is why the format ends in a
    // literal Z.
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string_view name = level_name(level);
    if (colour_) {
      // Trace is the only printable level left, so it takes the last colour; off never reaches
      // here because Filter::enabled rejects it.
      const char* code = level == Level::error   ? "\x1b[31m"
                         : level == Level::warn  ? "\x1b[33m"
                         : level == Level::info  ? "\x1b[32m"
                         : level == Level::debug ? "\x1b[34m"
                                                 : "\x1b[35m";
      // {:<5} pads the name to five columns so INFO and WARN line up with ERROR, DEBUG and TRACE;
      // the reset right after it keeps target and message uncoloured.
      return fmt::format("[{} {}{:<5}\x1b[0m {}] {}\n", stamp, code, name,
                         std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                         std::string_view(msg.payload.data(), msg.payload.size()));
    }
    return fmt::format("[{} {:<5} {}] {}\n", stamp, name,
                       std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                       std::string_view(msg.payload.data(), msg.payload.size()));
  }
  bool colour_;
};

struct Logger {
  std::shared_mutex mutex;
  // Until init runs, records at info or more severe from any target reach stderr, uncoloured.
  Filter filter = Filter::parse("info");
  std::shared_ptr<StderrSink> sink = std::make_shared<StderrSink>(false);
  Capture::Impl* capture = nullptr;
};

Logger& logger() {
  static Logger* instance = new Logger();  // lives through exit: tasks may log late
  return *instance;
}

}  // namespace

// Records have their own mutex because write appends while holding only the shared Logger lock,
// which many writers can hold at once.
struct Capture::Impl {
  mutable std::mutex mutex;
  std::vector<Record> records;
  Filter filter;
  Impl* previous = nullptr;
};

// Counts UTF-8 lead bytes (any byte not of the form 10xxxxxx) and cuts before the one that would
// be character max_chars+1. Example: "héllo" with max 2 reaches "l" at byte 3 with two characters
// counted, so it returns "hé" plus the ellipsis; text of exactly max_chars characters comes back
// whole.
std::string clipped(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_char && chars++ == max_chars)
      return std::string(text.substr(0, i)) + "\u2026";
  }
  return std::string(text);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
    case Level::off:
      break;
  }
  return "OFF";
}

// Items are split on commas and trimmed, and empty ones are skipped; a bare level sets the
// default, the last one winning, and a bare unknown word becomes a trace directive for that
// prefix.
Filter Filter::parse(std::string_view text, std::vector<std::string>* problems) {
  Filter filter;
  std::size_t start = 0;
  // The <= makes empty text run once, yielding no directives and leaving the error default.
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto end = comma == std::string_view::npos ? text.size() : comma;
    const std::string item = trim(text.substr(start, end - start));
    start = end + 1;
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq == std::string::npos) {
        if (auto level = parse_level(item)) {
          filter.default_level_ = *level;
        } else {
          // A bare name means "everything from this target".
          filter.directives_.push_back({item, Level::trace});
        }
      } else {
        const std::string target = trim(std::string_view(item).substr(0, eq));
        const std::string level_text = trim(std::string_view(item).substr(eq + 1));
        auto level = parse_level(level_text);
        // Rejects e.g. "=info" (empty target) and "net=loud" (unknown level); such items are
        // reported only when a problems vector was given.
        if (target.empty() || !level || target.find('=') != std::string::npos) {
          if (problems)
            problems->push_back(fmt::format("invalid log directive '{}', ignoring it", item));
        } else {
          filter.directives_.push_back({target, *level});
        }
      }
    }
    if (comma == std::string_view::npos)
      break;
  }
  // Longest name first; a later directive for the same name wins.
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // After the stable sort equal names sit next to each other in input order, so erasing the
  // earlier of each pair keeps the last: "net=info,net=debug" leaves net=debug.
  for (std::size_t i = 0; i + 1 < filter.directives_.size();) {
    if (filter.directives_[i].target == filter.directives_[i + 1].target) {
      filter.directives_.erase(filter.directives_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  return filter;
}

// The first directive whose name is a prefix of the target wins, and longest-first order makes it
// the most specific; the match is on plain bytes, so "net" also covers "network".
Level Filter::max_level(std::string_view target) const {
  for (const auto& d : directives_) {
    if (target.starts_with(d.target))
      return d.level;
  }
  return default_level_;
}

void init(Filter filter, Style style) {
  // isatty is consulted only for auto_detect, and the choice is fixed into the new sink.
  bool colour = style == Style::always || (style == Style::auto_detect && isatty(STDERR_FILENO));
  auto& log = logger();
  std::unique_lock lock(log.mutex);
  log.filter = std::move(filter);
  // Writers that already copied the previous sink pointer finish with it; the old sink is freed
  // once the last of them lets go.
  log.sink = std::make_shared<StderrSink>(colour);
}

void init_from_env(const char* filter_var, std::string_view default_filter, const char* style_var) {
  // A null variable name or an unset variable falls back to default_filter; a set but empty
  // variable is parsed as given and leaves only the error default.
  const char* filter_text = filter_var ? std::getenv(filter_var) : nullptr;
  std::vector<std::string> problems;
  Filter filter =
      Filter::parse(filter_text ? std::string_view(filter_text) : default_filter, &problems);
  for (const auto& problem : problems)
    std::fprintf(stderr, "warning: %s\n", problem.c_str());

  Style style = Style::auto_detect;
  // Only "always" and "never", trimmed and case-sensitive, change the style; anything else, "auto"
  // included, keeps auto-detection.
  if (const char* style_text = style_var ? std::getenv(style_var) : nullptr) {
    const std::string value = trim(style_text);
    if (value == "always") {
      style = Style::always;
    } else if (value == "never") {
      style = Style::never;
    }
  }
  init(std::move(filter), style);
}

bool enabled(Level level, std::string_view target) {
  auto& log = logger();
  std::shared_lock lock(log.mutex);
  // True if either the top capture or the stderr filter accepts it, so a capture can collect trace
  // records that stderr would drop.
  if (log.capture && log.capture->filter.enabled(level, target))
    return true;
  return log.filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& log = logger();
  std::shared_ptr<StderrSink> sink;
  {
    std::shared_lock lock(log.mutex);
    // The capture mutex is taken inside the shared Logger lock, so the capture's destructor, which
    // needs the exclusive lock, cannot unlink and delete it mid-append.
    if (log.capture && log.capture->filter.enabled(level, target)) {
      std::lock_guard capture_lock(log.capture->mutex);
      log.capture->records.push_back({level, std::string(target), std::string(message)});
    }
    if (!log.filter.enabled(level, target))
      return;
    // Copying the shared_ptr keeps this sink alive after the lock drops, so formatting and I/O run
    // outside the Logger lock even if init swaps sinks meanwhile.
    sink = log.sink;
  }
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()),
                               static_cast<spdlog::level::level_enum>(level),
                               spdlog::string_view_t(message.data(), message.size()));
  sink->log(msg);
}

void flush() {
  auto& log = logger();
  std::shared_ptr<StderrSink> sink;
  {
    std::shared_lock lock(log.mutex);
    sink = log.sink;
  }
  sink->flush();
}

// The filter is parsed before locking; the new capture becomes the top one and is the only one
// receiving records until it is destroyed.
Capture::Capture(std::string_view filter) : impl_(new Impl) {
  impl_->filter = Filter::parse(filter);
  auto& log = logger();
  std::unique_lock lock(log.mutex);
  impl_->previous = log.capture;
  log.capture = impl_;
}

// Unlinking under the exclusive lock means no write is still appending to impl_ when it is
// deleted; restoring previous assumes captures end in reverse order of creation, as scoped objects
// do.
Capture::~Capture() {
  auto& log = logger();
  {
    std::unique_lock lock(log.mutex);
    log.capture = impl_->previous;
  }
  delete impl_;
}

// Returns a copy, so the caller can read it while logging continues.
std::vector<Capture::Record> Capture::records() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::vector<std::string> Capture::messages(std::string_view target) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& r : impl_->records) {
    if (target.empty() || r.target == target)
      out.push_back(r.message);
  }
  return out;
}

// Counts exact message matches across all targets.
std::size_t Capture::count(std::string_view message) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::count_if(impl_->records.begin(), impl_->records.end(),
                    [&](const Record& r) { return r.message == message; }));
}

// Drops the stored records; the capture stays installed.
void Capture::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->records.clear();
}

}  // namespace logging
