// Graph outputs by name, as runs and signatures name them: "op" is output 0
// of the operation op, "op:index" its output index. No VM or TensorFlow
// code in here.
#pragma once

#include <cstddef>

namespace kelvastrom {

struct OutputName {
  size_t op_length;  // the operation's name is the first op_length bytes
  int index;
};

// An operation name never holds a colon, so decimal digits after the last
// one are the index (at most nine of them, so that it fits an int); any
// other text is an operation name as a whole, output 0.
inline OutputName parse_output_name(const char* text, size_t length) {
  size_t colon = length;
  for (size_t i = length; i-- > 0;) {
    if (text[i] == ':') {
      colon = i;
      break;
    }
  }
  const size_t digits = colon < length ? length - colon - 1 : 0;
  if (digits == 0 || digits > 9) return OutputName{length, 0};
  int index = 0;
  for (size_t i = colon + 1; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return OutputName{length, 0};
    index = index * 10 + (text[i] - '0');
  }
  return OutputName{colon, index};
}

}  // namespace kelvastrom
