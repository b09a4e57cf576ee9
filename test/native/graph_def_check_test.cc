/*
 * Encodes GraphDef and SavedModel messages by hand as byte strings and checks which of them the
 * two checkers accept. Messages are built from the inside out: varints make fields, fields make
 * attributes and nodes, and nodes are wrapped into a graph, a function library or a saved model.
 * Writing the bytes directly also allows input that a protobuf serializer would not produce, such
 * as cut lengths, stray group ends and repeated entries. Accepted input has constants whose
 * declared type matches their tensor's, node strings in UTF-8, and bytes that parse to the end.
 */
#include "formats/graph_def_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using kelvastrom::graph_def_constants_consistent;
using kelvastrom::saved_model_constants_consistent;

namespace {

// Protobuf wire format, enough to write GraphDefs by hand.
std::string varint(uint64_t v) {
  std::string out;
  // The body runs at least once, so 0 is written as one zero byte and not as nothing.
  do {
    // Seven bits per byte, lowest first, with the high bit set while more follow: 300 gives 0xAC,
    // then 0x02.
    out += static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
    v >>= 7;
  } while (v);
  return out;
}
// Wire type 2, a length and then the bytes, serves strings, bytes and nested messages alike: field
// 1 holding "c" is 0x0A 0x01 'c'.
std::string bytes_field(uint32_t number, const std::string& bytes) {
  return varint(uint64_t{number} << 3 | 2) + varint(bytes.size()) + bytes;
}
// Wire type 0: field 6 with value 3 is 0x30 0x03.
std::string varint_field(uint32_t number, uint64_t v) {
  return varint(uint64_t{number} << 3) + varint(v);
}

// TensorFlow's DataType numbers, as they stand on the wire.
constexpr uint64_t kFloat = 1, kInt32 = 3, kQint8 = 11;

// AttrValue{type} and AttrValue{tensor{dtype, scalar shape}}.
std::string type_attr(uint64_t dtype) { return varint_field(6, dtype); }
// The tensor carries no element data; the cases are about its dtype alone.
std::string tensor_attr(uint64_t dtype) {
  return bytes_field(8, varint_field(1, dtype) + bytes_field(2, ""));
}
// A protobuf map is sent as repeated key and value entries, here in field 5, so the same key can
// be written twice.
std::string attr(const std::string& key, const std::string& value) {
  return bytes_field(5, bytes_field(1, key) + bytes_field(2, value));
}
// attrs is appended as it is, so callers can pass any encoded node fields, including inputs, a
// device or a group.
std::string node(const std::string& op, const std::string& attrs) {
  return bytes_field(1, "c") + bytes_field(2, op) + attrs;
}
// dtype is what the node declares and value_dtype what its tensor holds; different arguments make
// a mixed constant.
std::string constant(const std::string& op, uint64_t dtype, uint64_t value_dtype) {
  return node(op, attr("dtype", type_attr(dtype)) + attr("value", tensor_attr(value_dtype)));
}
// GraphDef{node} and GraphDef{library{function{node_def}}}.
std::string graph(const std::string& node_def) { return bytes_field(1, node_def); }
// From the outside in: the library is field 2 of the graph, a function field 1 of the library, and
// a node field 3 of the function.
std::string library(const std::string& node_def) {
  return bytes_field(2, bytes_field(1, bytes_field(3, node_def)));
}

// The size is passed along because the encodings may contain zero bytes.
bool consistent(const std::string& def) {
  return graph_def_constants_consistent(reinterpret_cast<const uint8_t*>(def.data()), def.size());
}

TEST(GraphDefConstants, ConsistentAndMixedTypes) {
  // A tag of field 9 that starts a group, and its end.
  const std::string group = varint(9 << 3 | 3) + varint_field(1, 7) + varint(9 << 3 | 4);
  // Serialized messages can be joined: good followed by library(...) reads as one GraphDef with
  // both parts. Without its last byte, the outer length claims one byte more than there is.
  const std::string good = graph(constant("Const", kInt32, kInt32));
  const std::string mixed = constant("Const", kInt32, kQint8);
  struct Case {
    const char* name;
    std::string def;
    bool consistent;
  };
  // A tensor without a dtype field reads as type 0, which differs from the declared int32.
  const std::vector<Case> cases = {
      {"empty graph", "", true},
      {"matching constant", good, true},
      {"matching constants in graph and library", good + library(constant("Const", kFloat, kFloat)),
       true},
      {"an op that is no constant",
       graph(
           node("Identity", attr("dtype", type_attr(kInt32)) + attr("value", tensor_attr(kQint8)))),
       true},
      {"mixed Const", graph(mixed), false},
      {"mixed HostConst", graph(constant("HostConst", kFloat, kInt32)), false},
      {"mixed Const in a function", good + library(mixed), false},
      {"value tensor without dtype",
       graph(node("Const", attr("dtype", type_attr(kInt32)) + attr("value", bytes_field(8, "")))),
       false},
      // The parser keeps the last of two entries; either may be the one.
      {"dtype given twice",
       graph(constant("Const", kInt32, kInt32) + attr("dtype", type_attr(kQint8))), false},
      {"op given twice", graph(constant("Identity", kInt32, kQint8) + bytes_field(2, "Const")),
       false},
      {"mixed after a group",
       graph(node("Const",
                  group + attr("dtype", type_attr(kInt32)) + attr("value", tensor_attr(kQint8)))),
       false},
      {"length past the end", good.substr(0, good.size() - 1), false},
      {"end of a group never started", good + varint(9 << 3 | 4), false},
  };
  for (const Case& c : cases) {
    // Not fatal, so one wrong case does not hide those after it.
    EXPECT_EQ(consistent(c.def), c.consistent) << c.name;
  }
}

// Strings protobuf checks as UTF-8 (it refuses the graph, after writing to
// stderr): refused here first, in the graph and in its functions.
TEST(GraphDefConstants, NodeStringsAreUtf8) {
  struct Case {
    const char* name;
    std::string def;
    bool consistent;
  };
  // Characters of two, three and four bytes, to cover each multibyte length.
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", emoji = "\xF0\x9F\x98\x80";
  // The refused strings each break another UTF-8 rule: 0xFF never occurs, 0xC0 0xAF is '/' in two
  // bytes, 0xED 0xA0 0x80 would be U+D800, and a lone 0x80 continues nothing. An attribute's s
  // value is a bytes field, so 0xFF is allowed there.
  const std::vector<Case> cases = {
      {"ASCII and multibyte names", graph(bytes_field(1, "caf" + e_acute + euro + emoji) + bytes_field(2, "NoOp")), true},
      {"bytes attribute values are not strings", graph(node("NoOp", attr("s", bytes_field(2, "\xFF")))), true},
      {"op not UTF-8", graph(node("No\xFFOp", "")), false},
      {"name cut in a character", graph(bytes_field(1, "\xE2\x82") + bytes_field(2, "NoOp")), false},
      {"input overlong", graph(node("NoOp", bytes_field(3, "\xC0\xAF"))), false},
      {"device a surrogate", graph(node("NoOp", bytes_field(4, "\xED\xA0\x80"))), false},
      {"attribute name past U+10FFFF", graph(node("NoOp", attr("\xF4\x90\x80\x80", type_attr(kInt32)))),
       false},
      {"op not UTF-8 in a function", library(node("\x80", "")), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(consistent(c.def), c.consistent) << c.name;
  }
}

// SavedModel{meta_graphs: MetaGraphDef{graph_def}}: every graph is looked at.
TEST(GraphDefConstants, EveryGraphOfASavedModel) {
  // Field 1 of the MetaGraphDef is its meta info, with the tag "serve" in field 4; the graph
  // follows in field 2.
  auto meta_graph = [](const std::string& graph_def) {
    return bytes_field(2, bytes_field(1, bytes_field(4, "serve")) + bytes_field(2, graph_def));
  };
  const std::string good = meta_graph(graph(constant("Const", kInt32, kInt32)));
  const std::string mixed = meta_graph(graph(constant("Const", kInt32, kQint8)));
  struct Case {
    const char* name;
    std::string saved_model;
    bool consistent;
  };
  // Field 1 in the first case is the schema version. In the second, a good graph comes first, so a
  // checker that stopped there would accept it.
  const std::vector<Case> cases = {
      {"one good graph", varint_field(1, 1) + good, true},
      {"mixed in the second graph", good + mixed, false},
      {"cut short", good.substr(0, good.size() - 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(saved_model_constants_consistent(
                  reinterpret_cast<const uint8_t*>(c.saved_model.data()), c.saved_model.size()),
              c.consistent)
        << c.name;
  }
}

}  // namespace
