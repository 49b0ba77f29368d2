// The process-wide log facade: levels, a target per module, an environment-
// configured filter, one whole line per record on stderr.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {

enum class Level { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

// Filter text: comma-separated directives, each a bare level ("info") or
// "target=level"; a directive applies to every target that begins with its
// name, and the longest matching name wins.
class Filter {
 public:
  struct Directive {
    std::string target;  // empty for the bare level
    Level level;
  };

  // Parses the text; malformed directives are skipped and described in
  // `problems` (one text each).
  static Filter parse(std::string_view text, std::vector<std::string>* problems = nullptr);

  Level max_level(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const {
    return level != Level::off && level <= max_level(target);
  }

 private:
  std::vector<Directive> directives_;  // longest target first
  Level default_level_ = Level::error;
};

enum class Style { auto_detect, always, never };

// Reads the filter variable (its value replaces `default_filter` entirely when
// set) and the style variable ("auto", "always", "never"), then installs the
// process-wide logger. Malformed directives are reported once on stderr.
void init_from_env(const char* filter_var, std::string_view default_filter, const char* style_var);

// Installs a logger with the given filter and style (tests, tools).
void init(Filter filter, Style style);

// Outside input echoed in a line, bounded: its first `max_chars` characters
// (UTF-8 sequences kept whole), then "…" when anything was cut.
std::string clipped(std::string_view text, std::size_t max_chars = 200);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
void flush();

// Records every line that passes the filter, for tests; restores the
// previous state when it goes out of scope.
class Capture {
 public:
  struct Record {
    Level level;
    std::string target;
    std::string message;
  };
  explicit Capture(std::string_view filter = "trace");
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Messages logged with this target (all targets when empty), in order.
  std::vector<std::string> messages(std::string_view target = {}) const;
  std::size_t count(std::string_view message) const;
  void clear();

  struct Impl;

 private:
  Impl* impl_;
};

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target))
    return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::trace, target, format, std::forward<Args>(args)...);
}

}  // namespace logging
