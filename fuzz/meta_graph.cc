// The SavedModel readers on raw bytes: the tag sets of a saved_model.pb and
// the ops of its graphs of the first tag set, and the signatures and the
// loader's ops of a MetaGraphDef. Besides the sanitizers' checks: the
// signatures read are sorted by key, and writing them out again and reading
// that gives the same signatures.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/graph_ops.h"
#include "formats/meta_graph.h"

using kelvastrom::MetaGraphResult;
using kelvastrom::Signature;
using kelvastrom::SignatureTensor;

namespace {

// Base-128, lowest seven bits first, with the high bit set on every byte but the last: 300 becomes
// 0xAC 0x02. The do-while makes zero still write one byte.
void varint(std::string* out, uint64_t v) {
  do {
    out->push_back(static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
    v >>= 7;
  } while (v);
}
// Wire type 2: the tag, the payload's length, then its bytes, so number 5 starts with 0x2A. Nested
// messages are built in a string of their own first, because their length precedes them.
void field(std::string* out, uint32_t number, const std::string& payload) {
  varint(out, number << 3 | 2);
  varint(out, payload.size());
  *out += payload;
}
void number(std::string* out, uint32_t number, uint64_t v) {
  varint(out, number << 3);
  varint(out, v);
}

std::string encode(const SignatureTensor& t) {
  std::string shape, out;
  for (int64_t d : t.dims) {
    std::string dim;
    // A negative size goes out as its 64-bit two's complement, ten bytes long, so -1 keeps its
    // value when read back.
    number(&dim, 1, static_cast<uint64_t>(d));
    field(&shape, 2, dim);
  }
  if (t.unknown_rank) number(&shape, 3, 1);
  if (!t.name.empty()) field(&out, 1, t.name);
  // Widened through int64_t first, so that a negative dtype is sign-extended.
  number(&out, 2, static_cast<uint64_t>(static_cast<int64_t>(t.dtype)));
  field(&out, 3, shape);
  return out;
}

std::string encode(const std::vector<Signature>& sigs) {
  std::string out;
  for (const Signature& s : sigs) {
    std::string sig;
    // The loop variable doubles as the field number: 1 holds the inputs, 2 the outputs. Each map
    // entry is a message with the key in field 1 and the value in field 2.
    for (int which = 1; which <= 2; ++which) {
      for (const auto& [key, t] : which == 1 ? s.inputs : s.outputs) {
        std::string entry;
        field(&entry, 1, key);
        field(&entry, 2, encode(t));
        field(&sig, which, entry);
      }
    }
    field(&sig, 3, s.method_name);
    std::string entry;
    field(&entry, 1, s.key);
    field(&entry, 2, sig);
    field(&out, 5, entry);
  }
  return out;
}

bool same(const SignatureTensor& a, const SignatureTensor& b) {
  return a.name == b.name && a.dtype == b.dtype && a.unknown_rank == b.unknown_rank &&
         a.dims == b.dims;
}

// Order is tested on a alone: the keys of b have already been found equal at each index, so they
// are sorted too.
template <typename Entries>
bool same_entries(const Entries& a, const Entries& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first || !same(a[i].second, b[i].second)) return false;
    if (i > 0 && !(a[i - 1].first < a[i].first)) return false;  // sorted, no repeats
  }
  return true;
}

bool same(const std::vector<Signature>& a, const std::vector<Signature>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].key != b[i].key || a[i].method_name != b[i].method_name ||
        !same_entries(a[i].inputs, b[i].inputs) || !same_entries(a[i].outputs, b[i].outputs))
      return false;
    if (i > 0 && !(a[i - 1].key < a[i].key)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::vector<std::string>> tag_sets;
  kelvastrom::read_tag_sets(data, size, &tag_sets);
  std::vector<std::string> ops;
  // Results of these first readers are not compared with anything; they run for the sanitizers.
  // Input without a tag set asks for the empty one.
  kelvastrom::read_saved_model_ops(data, size, tag_sets.empty() ? std::vector<std::string>{} : tag_sets[0],
                                   &ops);
  kelvastrom::LoadOps load_ops;
  kelvastrom::read_load_ops(data, size, &load_ops);
  std::vector<Signature> sigs;
  if (kelvastrom::read_signatures(data, size, &sigs) != MetaGraphResult::ok) return 0;
  const std::string again = encode(sigs);
  std::vector<Signature> reread;
  // With no signatures the encoding is zero bytes long, and that too must read back as ok.
  if (kelvastrom::read_signatures(reinterpret_cast<const uint8_t*>(again.data()), again.size(),
                                  &reread) != MetaGraphResult::ok ||
      !same(sigs, reread))
    std::abort();
  return 0;
}
