// The protobuf wire format, read in place: the fields of one message in
// turn, each with its number, wire type and value, every read checked
// against the message's end. The one reader under the parsers of
// TensorFlow's messages here (graph_def_check, meta_graph). No VM or
// TensorFlow code in here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace kelvastrom {
namespace wire {

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// The protobuf parser's own nesting limit, for groups.
constexpr int kMaxGroupDepth = 100;

class Reader;

// One field: its number, wire type and value (the varint, or the bytes of a
// length-delimited field; groups and fixed-size values are stepped over).
struct Field {
  uint32_t number = 0;
  uint32_t wire_type = 0;
  uint64_t varint = 0;
  const uint8_t* bytes = nullptr;
  size_t length = 0;

  bool is(uint32_t n, uint32_t type) const { return number == n && wire_type == type; }
  // A length-delimited field that holds exactly `text`.
  bool equals(const char* text) const {
    return wire_type == kLengthDelimited && length == std::strlen(text) &&
           (length == 0 || std::memcmp(bytes, text, length) == 0);
  }
  std::string text() const { return std::string(reinterpret_cast<const char*>(bytes), length); }
  // The fields of the message a length-delimited field holds.
  inline Reader message() const;
};

// Reads the fields of one message in turn. next() is false at the end and
// on malformed bytes (a truncated or overlong value, a field number 0 or
// past 32 bits, a wire type 6 or 7, an end tag out of place, groups nested
// past kMaxGroupDepth); malformed() tells the two apart, and a malformed
// reader stays at its end.
class Reader {
 public:
  Reader() = default;
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  bool next(Field* f) {
    if (p_ == end_ || bad_) return false;
    if (!tag(&f->number, &f->wire_type) || !value(f->number, f->wire_type, f, 0)) {
      bad_ = true;
      return false;
    }
    return true;
  }
  bool malformed() const { return bad_; }

 private:
  bool varint(uint64_t* out) {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return false;
      const uint8_t byte = *p_++;
      v |= uint64_t{byte & 0x7Fu} << shift;
      if (!(byte & 0x80)) {
        *out = v;
        return true;
      }
    }
    return false;  // more than ten bytes
  }

  bool tag(uint32_t* number, uint32_t* wire_type) {
    uint64_t t;
    if (!varint(&t) || (t >> 3) == 0 || (t >> 3) > UINT32_MAX) return false;
    *number = static_cast<uint32_t>(t >> 3);
    *wire_type = static_cast<uint32_t>(t & 7);
    return true;
  }

  bool skip(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }

  // The value of a field whose tag has been read; a group is stepped over
  // up to its end tag, as the protobuf parser skips an unknown one.
  bool value(uint32_t number, uint32_t wire_type, Field* f, int depth) {
    f->varint = 0;
    f->bytes = nullptr;
    f->length = 0;
    switch (wire_type) {
      case kVarint:
        return varint(&f->varint);
      case kFixed64:
        return skip(8);
      case kLengthDelimited: {
        uint64_t len;
        if (!varint(&len) || len > static_cast<uint64_t>(end_ - p_)) return false;
        f->bytes = p_;
        f->length = static_cast<size_t>(len);
        p_ += len;
        return true;
      }
      case kStartGroup: {
        if (depth >= kMaxGroupDepth) return false;
        for (;;) {
          uint32_t inner, inner_type;
          if (!tag(&inner, &inner_type)) return false;
          if (inner_type == kEndGroup) return inner == number;
          Field ignored;
          if (!value(inner, inner_type, &ignored, depth + 1)) return false;
        }
      }
      case kFixed32:
        return skip(4);
      default:  // an end tag without its group, 6, 7
        return false;
    }
  }

  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  bool bad_ = false;
};

inline Reader Field::message() const { return Reader(bytes, length); }

// Calls `on_field(field)` for every field of the message; false if the
// message is malformed or `on_field` returns false (a field it read was).
template <typename F>
bool each_field(Reader r, F on_field) {
  Field f;
  while (r.next(&f)) {
    if (!on_field(f)) return false;
  }
  return !r.malformed();
}

}  // namespace wire
}  // namespace kelvastrom
