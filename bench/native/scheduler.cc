// bench_scheduler DIR: writes the two big graphs of the scheduler benchmark.
//   DIR/big_import.pb - 20,000 operations and a 2048 x 2048 float constant:
//                       slow to import, quick to run.
//   DIR/big_run.pb    - input [N, 1024] float through eight dense 1024 x 1024
//                       layers to output [N, 10]: quick to import, slow to run.
//   DIR/identity.pb   - input -> output, unchanged: the smallest run.
#include <string>
#include <vector>

#include "../../test/tools/graph_builder.h"

using test_graphs::GraphBuilder;

namespace {

std::vector<float> pattern(size_t n, float scale) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = scale * static_cast<float>((i * 7919) % 201) / 100.0f - scale;
  return v;
}

void big_import(GraphBuilder& g) {
  auto x = g.placeholder("input", TF_FLOAT);
  g.floats("weights", pattern(2048 * 2048, 1.0f), {2048, 2048});
  TF_Output y = x;
  for (int i = 0; i < 20000; ++i) y = g.op("Identity", ("step_" + std::to_string(i)).c_str(), {y});
  g.op("Identity", "output", {y});
}

void big_run(GraphBuilder& g) {
  TF_Output y = g.placeholder("input", TF_FLOAT);
  for (int layer = 0; layer < 8; ++layer) {
    const std::string n = std::to_string(layer);
    auto w = g.floats(("w" + n).c_str(), pattern(1024 * 1024, 0.05f), {1024, 1024});
    y = g.op("Relu", ("relu" + n).c_str(), {g.op("MatMul", ("matmul" + n).c_str(), {y, w})});
  }
  auto out = g.floats("w_out", pattern(1024 * 10, 0.05f), {1024, 10});
  g.op("MatMul", "output", {y, out});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_scheduler DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  {
    GraphBuilder g;
    big_import(g);
    g.write(dir + "/big_import.pb");
  }
  {
    GraphBuilder g;
    big_run(g);
    g.write(dir + "/big_run.pb");
  }
  {
    GraphBuilder g;
    g.op("Identity", "output", {g.placeholder("input", TF_FLOAT)});
    g.write(dir + "/identity.pb");
  }
  return 0;
}
