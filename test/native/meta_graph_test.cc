/*
 * Checks the readers read_signatures, read_tag_sets and read_load_ops on protobuf bytes that are
 * put together by hand, without a protobuf library. The writers nest: varint makes tags and
 * lengths, msg wraps a finished payload, and the builders on top of them give shapes, tensors,
 * signatures and whole messages. A test hands such bytes, or a cut or broken form of them, to a
 * reader and compares the returned MetaGraphResult and what was stored through the output pointer.
 * The writers check nothing, so the same functions build both the valid and the malformed input.
 */
#include "formats/meta_graph.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using kelvastrom::MetaGraphResult;
using kelvastrom::read_signatures;
using kelvastrom::Signature;

namespace {

// ---- a few protobuf wire-format writers ----------------------------------------

std::string varint(uint64_t v) {
  std::string out;
  // The loop tests at its end, so that 0 still gives one byte; an empty varint would leave a tag
  // without its value.
  do {
    // The low seven bits go first, with the top bit set while more follow: 300 gives 0xAC (44 with
    // the top bit), then 0x02.
    out.push_back(static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
    v >>= 7;
  } while (v);
  return out;
}
// The low three bits hold the wire type, the rest the field number: field 5 with wire type 2 is 5
// * 8 + 2 = 42. From field 16 on, the tag takes two bytes.
std::string tag(uint32_t field, uint32_t wire_type) { return varint(field << 3 | wire_type); }
std::string num(uint32_t field, uint64_t v) { return tag(field, 0) + varint(v); }
// Strings, nested messages and map entries all have this form, so the payload must be complete
// before it is wrapped: its size is written in front of it.
std::string msg(uint32_t field, const std::string& payload) {
  return tag(field, 2) + varint(payload.size()) + payload;
}
// A map travels as a repeated message with the key in field 1 and the value in field 2. Nothing
// here stops a key from being written twice.
std::string entry(const std::string& key, const std::string& value) {
  return msg(1, key) + msg(2, value);
}

// TensorShapeProto / TensorInfo / SignatureDef / MetaGraphDef builders.
std::string shape(std::vector<int64_t> dims) {
  std::string s;
  // The cast keeps the two's complement bits, so -1 becomes 2^64 - 1 and takes ten bytes as a
  // varint.
  for (int64_t d : dims) s += msg(2, num(1, static_cast<uint64_t>(d)));
  return s;
}
// The shape field is written even when shape_bytes is empty. A shape that is present with no
// dimensions means a scalar, which is not the same as an unknown rank.
std::string tensor(const std::string& name, int dtype, const std::string& shape_bytes) {
  return msg(1, name) + num(2, dtype) + msg(3, shape_bytes);
}
// Takes vectors of pairs rather than maps, so that entries keep the order given and a key can
// occur twice; the tests of sorting and of repeated keys need both.
std::string signature(const std::vector<std::pair<std::string, std::string>>& inputs,
                      const std::vector<std::pair<std::string, std::string>>& outputs,
                      const std::string& method) {
  std::string s;
  for (auto& [k, v] : inputs) s += msg(1, entry(k, v));
  for (auto& [k, v] : outputs) s += msg(2, entry(k, v));
  return s + msg(3, method);
}
std::string meta_graph_entry(const std::string& key, const std::string& sig) {
  return msg(5, entry(key, sig));
}

// Passes the reader's result on and leaves `out` as the caller filled it, so a test can see
// whether old content is replaced. Empty input arrives as size 0 with a pointer that may be null.
MetaGraphResult parse(const std::string& bytes, std::vector<Signature>* out) {
  // An exactly sized copy, so that a read past the end is caught by ASan.
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  return read_signatures(copy.data(), copy.size(), out);
}

const char* kPredict = "tensorflow/serving/predict";

// A MetaGraphDef like the ones TensorFlow writes, with the fields around the
// signatures that the reader must step over.
std::string typical_meta_graph() {
  // The message has five top-level fields: this one, the graph, two signature entries and the
  // object graph. EveryPrefix counts on that number. Signatures, inputs and outputs are written
  // out of key order on purpose, "serving_default" before "__saved_model_init_op" and "x" before
  // "shift", so that the sorting shows.
  const std::string meta_info = msg(4, "serve") + msg(6, "2.22.0");
  const std::string graph_def = msg(1, msg(1, "x") + msg(2, "Placeholder")) + num(4, 1);
  return msg(1, meta_info) + msg(2, graph_def) +
         meta_graph_entry("serving_default",
                          signature({{"x", tensor("serving_default_x:0", 1, shape({-1, 3}))},
                                     {"shift", tensor("serving_default_shift:0", 9, "")}},
                                    {{"y", tensor("StatefulPartitionedCall:1", 1, shape({-1, 2}))},
                                     {"norm", tensor("StatefulPartitionedCall:0", 1, shape({-1}))}},
                                    kPredict)) +
         meta_graph_entry(
             "__saved_model_init_op",
             signature({}, {{"__saved_model_init_op", msg(1, "NoOp") + msg(3, num(3, 1))}}, "")) +
         msg(7, msg(1, "object graph"));
}

TEST(ReadSignatures, TypicalMetaGraph) {
  std::vector<Signature> sigs;
  ASSERT_EQ(parse(typical_meta_graph(), &sigs), MetaGraphResult::ok);
  ASSERT_EQ(sigs.size(), 2u);

  // Sorted by key; inputs and outputs too.
  EXPECT_EQ(sigs[0].key, "__saved_model_init_op");
  // The method was written as an empty string, and a field of length zero reads as the empty
  // string.
  EXPECT_EQ(sigs[0].method_name, "");
  ASSERT_EQ(sigs[0].outputs.size(), 1u);
  const auto& noop = sigs[0].outputs[0].second;
  EXPECT_EQ(noop.name, "NoOp");
  // This tensor was written without a dtype field, so the value is the protobuf default, 0. Its
  // shape message holds only field 3 set to 1, which is what marks the rank as unknown.
  EXPECT_EQ(noop.dtype, 0);
  EXPECT_TRUE(noop.unknown_rank);

  const Signature& serve = sigs[1];
  EXPECT_EQ(serve.key, "serving_default");
  EXPECT_EQ(serve.method_name, kPredict);
  ASSERT_EQ(serve.inputs.size(), 2u);
  EXPECT_EQ(serve.inputs[0].first, "shift");
  EXPECT_EQ(serve.inputs[0].second.name, "serving_default_shift:0");
  EXPECT_EQ(serve.inputs[0].second.dtype, 9);
  // The shape was written with length zero: the rank is known and is 0, unlike that of the init op
  // above.
  EXPECT_FALSE(serve.inputs[0].second.unknown_rank);
  EXPECT_TRUE(serve.inputs[0].second.dims.empty());  // a scalar
  EXPECT_EQ(serve.inputs[1].first, "x");
  EXPECT_EQ(serve.inputs[1].second.dims, (std::vector<int64_t>{-1, 3}));
  ASSERT_EQ(serve.outputs.size(), 2u);
  EXPECT_EQ(serve.outputs[0].first, "norm");
  EXPECT_EQ(serve.outputs[0].second.name, "StatefulPartitionedCall:0");
  EXPECT_EQ(serve.outputs[1].first, "y");
  EXPECT_EQ(serve.outputs[1].second.dims, (std::vector<int64_t>{-1, 2}));
}

TEST(ReadSignatures, EmptyAndSignatureless) {
  // Starts with one element, so that the first check proves the reader empties the vector even
  // when there is nothing to read.
  std::vector<Signature> sigs{Signature{}};
  EXPECT_EQ(parse("", &sigs), MetaGraphResult::ok);
  EXPECT_TRUE(sigs.empty());
  // The bytes "graph" are no valid message: 'g' is 0x67, field 12 with wire type 7, which does not
  // exist. The result is ok only because the reader steps over field 2 by its length and does not
  // look inside.
  EXPECT_EQ(parse(msg(2, "graph") + num(9, 7), &sigs), MetaGraphResult::ok);
  EXPECT_TRUE(sigs.empty());
}

// Protobuf's own rules for what the wire format leaves open.
TEST(ReadSignatures, ProtobufSemantics) {
  // The starting point that the cases repeat, extend or override: name "a:0", dtype 1, one
  // dimension of 2.
  const std::string x = tensor("a:0", 1, shape({2}));
  struct Case {
    const char* what;
    std::string bytes;
    std::string expect_name;
    int expect_dtype;
    std::vector<int64_t> expect_dims;
  };
  // Name and sparse encoding exclude each other, and the one that comes last counts; this is why
  // the two sparse cases differ only in order. In the group case, field 1 inside group 13 must not
  // be taken for the tensor's name. In the last case the entry without a key sorts first, as ""
  // comes before "y", so the tensor compared below is `x`.
  const Case cases[] = {
      {"a repeated map key keeps the last entry",
       meta_graph_entry("s", signature({{"x", x}}, {}, "")) +
           meta_graph_entry("s", signature({{"x", tensor("b:0", 3, shape({4, 5}))}}, {}, "")),
       "b:0",
       3,
       {4, 5}},
      {"a repeated input key keeps the last entry",
       meta_graph_entry("s", signature({{"x", x}, {"x", tensor("c:1", 2, "")}}, {}, "")),
       "c:1",
       2,
       {}},
      {"a shape given twice is merged",
       meta_graph_entry("s", signature({{"x", x + msg(3, shape({7}))}}, {}, "")),
       "a:0",
       1,
       {2, 7}},
      {"a sparse tensor has no name",
       meta_graph_entry("s", signature({{"x", x + msg(4, msg(1, "indices:0"))}}, {}, "")),
       "",
       1,
       {2}},
      {"a name after the sparse encoding wins again",
       meta_graph_entry("s", signature({{"x", msg(4, "") + x}}, {}, "")),
       "a:0",
       1,
       {2}},
      {"unknown fields of every wire type are skipped, groups too",
       meta_graph_entry("s", signature({{"x", num(9, 1) + tag(10, 1) + std::string(8, 'f') + x +
                                                  tag(11, 5) + "abcd" + msg(12, "z") +
                                                  tag(13, 3) + num(1, 2) + tag(13, 4)}},
                                       {}, "")),
       "a:0",
       1,
       {2}},
      {"a known field with another wire type is an unknown field",
       meta_graph_entry("s", signature({{"x", x + num(1, 5) + tag(3, 5) + "abcd"}}, {}, "")),
       "a:0",
       1,
       {2}},
      {"dimension sizes are signed and 64-bit",
       meta_graph_entry(
           "s", signature({{"x", tensor("a:0", 1, shape({INT64_MIN, INT64_MAX}))}}, {}, "")),
       "a:0",
       1,
       {INT64_MIN, INT64_MAX}},
      {"a missing key is the empty key, a missing value the default",
       meta_graph_entry("s", msg(1, msg(2, x)) + msg(1, msg(1, "y"))),
       "a:0",
       1,
       {2}},
  };
  for (const Case& c : cases) {
    std::vector<Signature> sigs;
    ASSERT_EQ(parse(c.bytes, &sigs), MetaGraphResult::ok) << c.what;
    // Two map entries with the same key must end up as one signature. The assertion also guards
    // the indexing of sigs[0] below.
    ASSERT_EQ(sigs.size(), 1u) << c.what;
    ASSERT_FALSE(sigs[0].inputs.empty()) << c.what;
    const auto& t = sigs[0].inputs[0].second;
    EXPECT_EQ(t.name, c.expect_name) << c.what;
    EXPECT_EQ(t.dtype, c.expect_dtype) << c.what;
    EXPECT_EQ(t.dims, c.expect_dims) << c.what;
  }
}

TEST(ReadSignatures, MalformedIsRefused) {
  const std::string good = typical_meta_graph();
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Each entry breaks one rule of the wire format. A 64-bit varint has at most ten bytes, so ten
  // 0xff bytes and one more are too long. The bytes of field number 0 are given with their length,
  // 2, because the zero byte would otherwise end the literal. For the bad dimension, every
  // enclosing length is right and only the innermost varint lacks its last byte, so the failure
  // has to travel up through all levels.
  const Case cases[] = {
      {"a length past the end", tag(5, 2) + varint(1000) + "abc"},
      {"a length past the end of the enclosing message", msg(5, tag(2, 2) + varint(50) + "short")},
      {"a truncated varint", tag(9, 0) + "\xff"},
      {"an eleven-byte varint", tag(9, 0) + std::string(10, '\xff') + "\x01"},
      {"a truncated fixed64", tag(9, 1) + "1234"},
      {"a truncated fixed32", tag(9, 5) + "12"},
      {"a group never ended", tag(9, 3) + tag(1, 0) + varint(1)},
      {"a group ended by another field's end tag", tag(9, 3) + tag(8, 4)},
      {"wire type 6", tag(9, 6)},
      {"field number 0", std::string("\x02\x00", 2)},
      {"a tag beyond 32 bits", varint(uint64_t{1} << 35 | 2) + varint(0)},
      {"a bad dimension deep inside",
       meta_graph_entry("s", signature({{"x", msg(3, msg(2, tag(1, 0) + "\x80"))}}, {}, ""))},
      {"good signatures, then a truncated field", good + tag(7, 2) + varint(3) + "a"},
  };
  for (const Case& c : cases) {
    std::vector<Signature> sigs;
    EXPECT_EQ(parse(c.bytes, &sigs), MetaGraphResult::malformed) << c.what;
  }
}

// Every prefix of a valid message is read or refused, without reading past
// its end (an exact copy, so ASan builds see any overread).
TEST(ReadSignatures, EveryPrefix) {
  const std::string good = typical_meta_graph();
  size_t refused = 0;
  // Starts at 0, the empty message, and stops short of the full size, so the complete message is
  // not counted.
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<Signature> sigs;
    const MetaGraphResult r = parse(good.substr(0, n), &sigs);
    EXPECT_NE(r, MetaGraphResult::no_memory);
    // The comparison adds 1 for a refused prefix and 0 for one that was read.
    refused += r == MetaGraphResult::malformed;
  }
  // Cuts inside a field are refused; only cuts between top-level fields read.
  EXPECT_EQ(refused, good.size() - 5);
}

TEST(ReadTagSets, EachMetaGraphsTags) {
  using TagSets = std::vector<std::vector<std::string>>;
  // `tags` holds tag fields that are already encoded, none or several, joined end to end; they
  // share the inner message with a version string.
  auto meta_graph = [](const std::string& tags) {
    return msg(1, tags + msg(6, "2.22.0")) + msg(2, "graph");
  };
  struct Case {
    const char* what;
    std::string bytes;
    TagSets expect;
  };
  // The last two expectations differ: {{}} is one meta graph with an empty tag set, {} is no meta
  // graph at all.
  const Case cases[] = {
      {"one meta graph", num(1, 1) + msg(2, meta_graph(msg(4, "serve"))), {{"serve"}}},
      {"two, in file order",
       msg(2, meta_graph(msg(4, "train") + msg(4, "gpu"))) + msg(2, meta_graph(msg(4, "serve"))),
       {{"train", "gpu"}, {"serve"}}},
      {"a meta graph without tags", msg(2, msg(2, "graph")), {{}}},
      {"no meta graph", num(1, 1), {}},
  };
  for (const Case& c : cases) {
    // The old entry must be gone afterwards, also where no meta graph is found.
    TagSets sets{{"stale"}};
    std::vector<uint8_t> copy(c.bytes.begin(), c.bytes.end());
    ASSERT_EQ(kelvastrom::read_tag_sets(copy.data(), copy.size(), &sets), MetaGraphResult::ok)
        << c.what;
    EXPECT_EQ(sets, c.expect) << c.what;
  }
  TagSets sets;
  // The outer length promises 24 bytes, but the cut leaves seven of them and ends within the tag,
  // after "ser".
  const std::string cut = msg(2, meta_graph(msg(4, "serve"))).substr(0, 9);
  EXPECT_EQ(
      kelvastrom::read_tag_sets(reinterpret_cast<const uint8_t*>(cut.data()), cut.size(), &sets),
      MetaGraphResult::malformed);
}

TEST(ReadLoadOps, TheRestoreOpAndTheInitCollections) {
  using Names = std::vector<std::string>;
  // SaverDef: filename tensor (1), save tensor (2), restore op (3), version (7).
  const std::string saver = msg(1, "saver_filename:0") + msg(2, "StatefulPartitionedCall_1:0") +
                            msg(3, "StatefulPartitionedCall_2") + num(7, 2);
  // Builds a collection whose nodes sit in a list in field 1. The bytes case below uses field 2
  // instead and therefore yields no operation.
  auto collection = [](const std::string& key, const Names& nodes) {
    std::string list;
    for (const auto& node : nodes) list += msg(1, node);
    return msg(4, entry(key, msg(1, list)));
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::string restore_op;
    Names init_ops;
  };
  // The typical message alone yields nothing, although it holds an init signature: signatures are
  // not a source of init_ops here. A name such as "^init" comes back with its caret.
  const Case cases[] = {
      {"a TF2 export: a saver, the init op in a signature",
       typical_meta_graph() + msg(3, saver) + collection("saved_model_main_op", {"NoOp"}),
       "StatefulPartitionedCall_2",
       {"NoOp"}},
      {"both init collections, other collections left out",
       collection("variables", {"w:0"}) + collection("legacy_init_op", {"group_deps"}) +
           collection("saved_model_main_op", {"init_all_tables", "^init"}),
       "",
       {"group_deps", "init_all_tables", "^init"}},
      {"a collection of bytes, not nodes",
       msg(4, entry("saved_model_main_op", msg(2, msg(1, "bytes")))),
       "",
       {}},
      {"nothing to run", typical_meta_graph(), "", {}},
  };
  for (const Case& c : cases) {
    // Both members start with old content, so the cases that expect nothing also show that it is
    // cleared.
    kelvastrom::LoadOps ops{"stale", {"stale"}};
    std::vector<uint8_t> copy(c.bytes.begin(), c.bytes.end());
    ASSERT_EQ(kelvastrom::read_load_ops(copy.data(), copy.size(), &ops), MetaGraphResult::ok)
        << c.what;
    EXPECT_EQ(ops.restore_op, c.restore_op) << c.what;
    EXPECT_EQ(ops.init_ops, c.init_ops) << c.what;
  }
  kelvastrom::LoadOps ops;
  // Ends after "saver_fi", within the first string and well before the restore op: the length says
  // 76 bytes, and ten are there.
  const std::string cut = msg(3, saver).substr(0, 12);
  EXPECT_EQ(kelvastrom::read_load_ops(reinterpret_cast<const uint8_t*>(cut.data()), cut.size(), &ops),
            MetaGraphResult::malformed);
}

}  // namespace
