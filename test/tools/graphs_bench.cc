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

namespace {

TF_Output conv(test_graphs::GraphBuilder& g, Rng& rng, TF_Output x, int64_t in, int64_t out,
               const std::string& name) {
  const float limit = std::sqrt(6.0f / static_cast<float>(9 * (in + out)));
  std::vector<float> w(static_cast<size_t>(9 * in * out));
  for (float& v : w) v = rng.uniform(limit);
  auto wc = g.floats((name + "_W").c_str(), w, {3, 3, in, out});
  auto c = g.op("Conv2D", (name + "_conv").c_str(), {x, wc}, [](TF_OperationDescription* d) {
    const int64_t strides[4] = {1, 2, 2, 1};
    TF_SetAttrIntList(d, "strides", strides, 4);
    TF_SetAttrString(d, "padding", "SAME", 4);
  });
  return g.op("Relu", (name + "_relu").c_str(), {c});
}

}  // namespace

// A small convolutional network for images of any size, as Keras exports
// image models: input [N, H, W, 3] float (only the channels known), three
// 3x3 convolutions of stride 2 (32, 64, 128 channels), the mean over the
// image, a dense layer: output [N, 10] float.
TEST_GRAPH(conv_open_image) {
  Rng rng{0xD1B54A32D192ED03ULL};
  auto x = g.placeholder("input", TF_FLOAT, {-1, -1, -1, 3});
  auto h = conv(g, rng, conv(g, rng, conv(g, rng, x, 3, 32, "c1"), 32, 64, "c2"), 64, 128, "c3");
  auto axes = g.constant<int32_t>("axes", TF_INT32, {1, 2}, {2});
  auto pooled = g.op("Mean", "pooled", {h, axes});
  g.op("Softmax", "output", {dense(g, rng, pooled, 128, 10, "fc")});
}
