// One CSV field's conversion against strtod on raw bytes: field_value on the
// field followed by each kind of byte that can end it, and each quick road
// (eight-byte, short, fast_float) where it takes the field: the same double,
// bit for bit, ending where strtod ends.
//
// Input: the field's bytes (NULs and all; strtod stops at the first).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "formats/csv_field.h"

namespace {

uint64_t bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string field(reinterpret_cast<const char*>(data), size);
  char* strtod_end;
  const double expected = std::strtod(field.c_str(), &strtod_end);
  const ptrdiff_t expected_len = strtod_end - field.c_str();

  for (char next : {'\0', ',', '5', 'e', '.', 'x'}) {
    // Exact size: AddressSanitizer sees a read past the byte after the field.
    std::vector<char> line(field.begin(), field.end());
    line.push_back(next);
    const double v = kelvastrom::field_value(line.data(), line.data() + size);
    if (bits(v) != bits(expected) || line[size] != next) std::abort();
  }

  double v;
  if (const char* q = kelvastrom::plain_decimal(field.c_str(), field.c_str() + size, &v)) {
    if (q - field.c_str() != expected_len || bits(v) != bits(expected)) std::abort();
  }
  // The quick roads read on to a NUL and load eight bytes at a time.
  std::vector<char> padded(field.begin(), field.end());
  padded.resize(size + 16, '\0');
  for (auto road : {kelvastrom::short_decimal, kelvastrom::eight_byte_decimal}) {
    if (const char* q = road(padded.data(), &v)) {
      if (q - padded.data() != expected_len || bits(v) != bits(expected)) std::abort();
    }
  }
  return 0;
}
