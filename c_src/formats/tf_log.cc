/*
 * Filters log text in one pass over its lines, with a single flag that tells whether the record
 * being read is dropped. Only a record's first line or absl's notice changes the flag; other lines
 * follow it. The flag is local, so nothing carries over from one call to the next.
 */
#include "formats/tf_log.h"

#include <cstdlib>

namespace kelvastrom {

namespace {

constexpr std::string_view kNotice = "WARNING: All log messages before absl::InitializeLog() is called";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The severity of a line that starts a record, -1 for any other line:
// "I1221 06:12:34.123456   12345 file.cc:12] text"; before absl is
// initialised the date and time read "0000 00:00:<seconds since 1970>".
int record_severity(std::string_view line) {
  static constexpr std::string_view kLetters = "IWEF";
  if (line.empty()) return -1;
  size_t severity = kLetters.find(line[0]);
  if (severity == std::string_view::npos) return -1;
  size_t i = 1;
  // Each call moves i past the characters it accepts and returns their number, so the tests below
  // must stay in the order of the fields.
  auto run = [&](auto accept) {
    size_t start = i;
    while (i < line.size() && accept(line[i])) ++i;
    return i - start;
  };
  if (run(is_digit) != 4 || run([](char c) { return c == ' '; }) != 1) return -1;
  if (run([](char c) { return is_digit(c) || c == ':' || c == '.'; }) == 0) return -1;
  if (run([](char c) { return c == ' '; }) == 0 || run(is_digit) == 0) return -1;
  if (run([](char c) { return c == ' '; }) != 1) return -1;
  // The source location, "file.cc:12]".
  size_t end = line.find("] ", i);
  if (end == std::string_view::npos || end == i) return -1;
  std::string_view location = line.substr(i, end - i);
  // The last colon counts, so one inside the path does no harm.
  size_t colon = location.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == location.size()) return -1;
  for (char c : location.substr(colon + 1)) {
    if (!is_digit(c)) return -1;
  }
  return static_cast<int>(severity);
}

}  // namespace

int tf_min_log_level(const char* value) {
  if (value == nullptr) return 0;
  // "2x" gives 2 and "abc" gives 0; a number too large for long saturates and ends as 3.
  long level = std::strtol(value, nullptr, 10);
  return level < 0 ? 0 : level > 3 ? 3 : static_cast<int>(level);
}

std::string drop_tf_log_records(std::string_view text, int min_level) {
  std::string kept;
  kept.reserve(text.size());
  bool dropping = false;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    size_t length = newline == std::string_view::npos ? text.size() : newline + 1;
    std::string_view line = text.substr(0, length);
    text.remove_prefix(length);

    int severity = record_severity(line);
    if (severity >= 0) {
      // With min_level 2, a W record (1) sets the flag, its continuation lines go with it, and an
      // E record (2) clears it.
      dropping = severity < min_level && severity < 3;
    } else if (line.substr(0, kNotice.size()) == kNotice) {
      // Not a part of the record before it.
      dropping = false;
      if (min_level > 0) continue;
    }
    if (!dropping) kept.append(line);
  }
  return kept;
}

}  // namespace kelvastrom
