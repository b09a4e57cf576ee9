// make_test_graphs DIR: writes every registered test graph to DIR/NAME.pb.
#include "graph_builder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_test_graphs DIR\n");
    return 2;
  }
  for (const test_graphs::Recipe& r : test_graphs::registry()) {
    test_graphs::GraphBuilder g;
    r.build(g);
    g.write(std::string(argv[1]) + "/" + r.name + ".pb");
  }
  return 0;
}
