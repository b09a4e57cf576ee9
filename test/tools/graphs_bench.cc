// A larger dense network for the benchmarks: 784 -> 1024 -> 1024 -> 10,
// ReLU between the layers, softmax at the end. input [N, 784] float,
// output [N, 10] float. The weights come from a fixed-seed generator, so
// every run of the tool writes the same graph, byte for byte.
#include <cmath>

#include "graph_builder.h"

namespace {

// xorshift64*: small, fast and the same everywhere.
struct Rng {
  uint64_t state;
  float uniform(float limit) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    const uint64_t r = state * 0x2545F4914F6CDD1DULL;
    // 24 random bits -> [-limit, limit)
    return (static_cast<float>(r >> 40) / 16777216.0f * 2.0f - 1.0f) * limit;
  }
};

TF_Output dense(test_graphs::GraphBuilder& g, Rng& rng, TF_Output x, int64_t in, int64_t out,
                const std::string& name) {
  // Glorot-uniform weights keep the activations in range through the layers.
  const float limit = std::sqrt(6.0f / static_cast<float>(in + out));
  std::vector<float> w(static_cast<size_t>(in * out));
  for (float& v : w) v = rng.uniform(limit);
  std::vector<float> b(static_cast<size_t>(out));
  for (float& v : b) v = rng.uniform(0.1f);
  auto wc = g.floats((name + "_W").c_str(), w, {in, out});
  auto bc = g.floats((name + "_b").c_str(), b, {out});
  auto xw = g.op("MatMul", (name + "_xW").c_str(), {x, wc});
  return g.op("Add", (name + "_logits").c_str(), {xw, bc});
}

}  // namespace

TEST_GRAPH(dense_784_1024_1024_10) {
  Rng rng{0x9E3779B97F4A7C15ULL};
  auto x = g.placeholder("input", TF_FLOAT);
  auto h1 = g.op("Relu", "h1", {dense(g, rng, x, 784, 1024, "l1")});
  auto h2 = g.op("Relu", "h2", {dense(g, rng, h1, 1024, 1024, "l2")});
  g.op("Softmax", "output", {dense(g, rng, h2, 1024, 10, "l3")});
}
