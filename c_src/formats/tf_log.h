// TensorFlow's log as it reaches stderr (absl's line format) and the level
// TF_CPP_MIN_LOG_LEVEL names. No VM and no TensorFlow: the preload driver
// and the unit tests build it alone.
#pragma once

#include <string>
#include <string_view>

namespace kelvastrom {

// The lowest severity TensorFlow shows (0 info, 1 warning, 2 error, 3 fatal)
// for a value of TF_CPP_MIN_LOG_LEVEL, read as TensorFlow reads it: the
// leading decimal number, 0 when unset, negative or not a number.
int tf_min_log_level(const char* value);

// `text` without TensorFlow's records below `min_level` (with the lines that
// continue them) and without absl's notice that messages came before its
// initialisation. A fatal record is always kept. Every other line, a line
// of another writer too, is kept as it was, in order.
std::string drop_tf_log_records(std::string_view text, int min_level);

}  // namespace kelvastrom
