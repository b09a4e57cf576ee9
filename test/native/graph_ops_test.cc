/*
 * Builds protobuf messages byte by byte and checks which op names the two readers return for them.
 * The builders nest: varint feeds field, and node, library and meta_graph wrap fields into larger
 * messages that are simply concatenated. Two thin wrappers pass those bytes to the readers, and
 * each test compares the status and the resulting list.
 */
#include "formats/graph_ops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using kelvastrom::GraphOpsResult;
using kelvastrom::read_graph_def_ops;
using kelvastrom::read_saved_model_ops;

namespace {

using Ops = std::vector<std::string>;

// Protobuf wire format, enough to write GraphDefs and SavedModels by hand.
std::string varint(uint64_t v) {
  std::string out;
  do {
    // Low seven bits go first, with the high bit set while more follow: 300 becomes AC 02. The
    // loop tests at its end so that 0 still yields one byte.
    out += static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
    v >>= 7;
  } while (v);
  return out;
}
// Wire type 2 is length-delimited, so strings and nested messages share this helper: field(1, "n")
// gives 0A 01 6E.
std::string field(uint32_t number, const std::string& bytes) {
  return varint(uint64_t{number} << 3 | 2) + varint(bytes.size()) + bytes;
}

std::string node(const std::string& op) { return field(1, field(1, "n") + field(2, op)); }
// A FunctionDef of that name with nodes of those ops, in a library.
std::string library(const std::string& name, const Ops& ops) {
  std::string function = field(1, field(1, name));
  // Nodes sit in field 3 of a function, but in field 1 of a graph.
  for (const std::string& op : ops) function += field(3, field(1, "n") + field(2, op));
  return field(2, field(1, function));
}
std::string meta_graph(const Ops& tags, const std::string& graph) {
  std::string info;
  for (const std::string& tag : tags) info += field(4, tag);
  return field(2, field(1, info) + field(2, graph));
}

GraphOpsResult graph_ops(const std::string& bytes, Ops* ops) {
  return read_graph_def_ops(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), ops);
}
GraphOpsResult saved_model_ops(const std::string& bytes, const Ops& tags, Ops* ops) {
  return read_saved_model_ops(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), tags, ops);
}

TEST(GraphOps, EveryNodesOpOnceSortedLessTheLibrarysFunctions) {
  struct Case {
    const char* what;
    std::string graph;
    Ops ops;
  };
  // Nodes whose op is a library function's name, such as "tokenize", are absent from the expected
  // lists. The last case appends field 4 as a bare varint, 20 07.
  const Case cases[] = {
      {"empty", "", {}},
      {"nodes", node("MatMul") + node("Add") + node("MatMul"), {"Add", "MatMul"}},
      {"an op given twice: the last counts",
       field(1, field(2, "First") + field(2, "Last")), {"Last"}},
      {"a node without an op", field(1, field(1, "n")), {}},
      {"functions' nodes, a call of a function",
       node("tokenize") + node("Identity") + library("tokenize", {"CaseFoldUTF8", "Identity"}),
       {"CaseFoldUTF8", "Identity"}},
      {"a library before the nodes", library("f", {"Zeta"}) + node("f") + node("Alpha"), {"Alpha", "Zeta"}},
      {"unknown fields stepped over", field(9, "x") + node("Op") + varint(4 << 3) + varint(7), {"Op"}},
  };
  for (const Case& c : cases) {
    // Starts non-empty so that a reader which appends, or leaves the list untouched, fails even
    // the empty case.
    Ops ops{"stale"};
    ASSERT_EQ(graph_ops(c.graph, &ops), GraphOpsResult::ok) << c.what;
    EXPECT_EQ(ops, c.ops) << c.what;
  }
}

TEST(GraphOps, MalformedBytesLeaveTheListAlone) {
  // Keeps 0A 0B and three bytes of the eleven promised.
  const std::string truncated = node("MatMul").substr(0, 5);
  // The others are a length varint that never ends and an op claiming five bytes but holding two.
  // The literal is split because "\x05ab" would be read as one hex escape.
  for (const std::string& bytes : {truncated, std::string("\x0a\xff", 2), field(1, "\x12\x05" "ab")}) {
    Ops ops{"kept"};
    EXPECT_EQ(graph_ops(bytes, &ops), GraphOpsResult::malformed);
    EXPECT_EQ(ops, Ops{"kept"});
  }
}

TEST(GraphOps, SavedModelOpsOfTheTagSetAsked) {
  const std::string model = field(1, "") + meta_graph({"serve"}, node("ServeOp")) +
                            meta_graph({"train", "serve"}, node("TrainOp") + library("f", {"FnOp"})) +
                            meta_graph({"serve"}, node("OtherServeOp"));
  struct Case {
    Ops tags;
    Ops ops;
  };
  const Case cases[] = {
      {{"serve"}, {"OtherServeOp", "ServeOp"}},   // every MetaGraphDef of that set
      {{"serve", "train"}, {"FnOp", "TrainOp"}},  // order aside
      {{"train", "serve", "train"}, {"FnOp", "TrainOp"}},  // repeats aside
      {{"gpu"}, {}},
      {{"train"}, {}},
  };
  for (const Case& c : cases) {
    Ops ops;
    ASSERT_EQ(saved_model_ops(model, c.tags, &ops), GraphOpsResult::ok);
    EXPECT_EQ(ops, c.ops) << c.tags.size();
  }
  Ops ops;
  // Eight bytes end inside the tag "serve".
  EXPECT_EQ(saved_model_ops(meta_graph({"serve"}, node("Op")).substr(0, 8), {"serve"}, &ops),
            GraphOpsResult::malformed);
}

}  // namespace
