// Builds small graphs with the TensorFlow C API for the tests, and the
// registry through which each source file of this tool adds its graphs.
//
// A test graph is declared with
//   TEST_GRAPH(name) { ...build with g... }
// and written by make_test_graphs into DIR/name.pb.
#pragma once

#include <tensorflow/c/c_api.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace test_graphs {

// Callers need no error path, as this does not return. Leaving through exit skips the destructors
// of local objects, so a graph, tensor or buffer in use at that point is left to the end of the
// process.
[[noreturn]] inline void die(const std::string& what, TF_Status* status = nullptr) {
  std::fprintf(stderr, "make_test_graphs: %s%s%s\n", what.c_str(), status ? ": " : "",
               status ? TF_Message(status) : "");
  std::exit(1);
}

// Owns one graph and one status, which all methods share. A failed TensorFlow call that is checked
// ends the program, so a returned TF_Output belongs to an operation that was really added. It is
// valid only as long as the builder lives.
class GraphBuilder {
 public:
  using Attrs = std::function<void(TF_OperationDescription*)>;

  GraphBuilder() : graph_(TF_NewGraph()), status_(TF_NewStatus()) {}
  ~GraphBuilder() {
    TF_DeleteStatus(status_);
    TF_DeleteGraph(graph_);
  }
  // A copy would hold the same two pointers, and both destructors would delete them.
  GraphBuilder(const GraphBuilder&) = delete;
  GraphBuilder& operator=(const GraphBuilder&) = delete;

  TF_Graph* graph() const { return graph_; }

  // Any operation: its inputs in order, then its attributes.
  TF_Output op(const char* type, const char* name, const std::vector<TF_Output>& inputs,
               const Attrs& attrs = {}) {
    TF_OperationDescription* desc = TF_NewOperation(graph_, type, name);
    for (const TF_Output& in : inputs) TF_AddInput(desc, in);
    // Attributes have to be set before TF_FinishOperation, which uses up `desc`. An empty function
    // means there are none to set.
    if (attrs) attrs(desc);
    TF_Operation* oper = TF_FinishOperation(desc, status_);
    if (TF_GetCode(status_) != TF_OK) die(std::string("cannot add ") + type + " " + name, status_);
    // Names the first output; for another one, as of a Split, the caller changes the index.
    return TF_Output{oper, 0};
  }

  TF_Output placeholder(const char* name, TF_DataType dtype) {
    return op("Placeholder", name, {}, [dtype](TF_OperationDescription* d) {
      TF_SetAttrType(d, "dtype", dtype);
    });
  }

  // A placeholder that declares its shape; -1 for a dimension left open.
  TF_Output placeholder(const char* name, TF_DataType dtype, const std::vector<int64_t>& dims) {
    return op("Placeholder", name, {}, [&](TF_OperationDescription* d) {
      TF_SetAttrType(d, "dtype", dtype);
      // No dimensions at all declare a scalar; the overload without `dims` leaves the rank
      // unknown.
      TF_SetAttrShape(d, "shape", dims.data(), static_cast<int>(dims.size()));
    });
  }

  // A constant of any numeric type: `values` holds the raw elements.
  template <typename T>
  TF_Output constant(const char* name, TF_DataType dtype, const std::vector<T>& values,
                     const std::vector<int64_t>& dims) {
    // The size of T must fit `dtype`, and `values` must fill `dims`: {2, 3} needs six elements, 24
    // bytes as floats.
    TF_Tensor* t = TF_AllocateTensor(dtype, dims.data(), static_cast<int>(dims.size()),
                                     values.size() * sizeof(T));
    if (!values.empty()) std::memcpy(TF_TensorData(t), values.data(), values.size() * sizeof(T));
    TF_Output out = op("Const", name, {}, [&](TF_OperationDescription* d) {
      TF_SetAttrTensor(d, "value", t, status_);
      // Checked at once, because op passes the same status to TF_FinishOperation, which overwrites
      // it.
      if (TF_GetCode(status_) != TF_OK) die("cannot set a constant's value", status_);
      TF_SetAttrType(d, "dtype", dtype);
    });
    // Only after op has returned, since the attribute is set from `t` during that call.
    TF_DeleteTensor(t);
    return out;
  }

  TF_Output floats(const char* name, const std::vector<float>& values,
                   const std::vector<int64_t>& dims) {
    return constant(name, TF_FLOAT, values, dims);
  }

  void write(const std::string& path) {
    TF_Buffer* buf = TF_NewBuffer();
    // Serialised before the file is opened, so a failure here leaves an existing file untouched.
    TF_GraphToGraphDef(graph_, buf, status_);
    if (TF_GetCode(status_) != TF_OK) die("cannot serialise " + path, status_);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) die("cannot write " + path);
    // Writes the buffer as one item, so success is 1. With a length of 0 fwrite would return 0 and
    // look like a failure, hence the first test.
    if (buf->length && std::fwrite(buf->data, buf->length, 1, f) != 1) die("cannot write " + path);
    std::fclose(f);
    TF_DeleteBuffer(buf);
  }

 private:
  TF_Graph* graph_;
  TF_Status* status_;
};

struct Recipe {
  const char* name;
  void (*build)(GraphBuilder&);
};

// The vector is created on the first call, so registrars in any source file can use it during
// static initialisation, whose order across files is not fixed.
inline std::vector<Recipe>& registry() {
  static std::vector<Recipe> recipes;
  return recipes;
}

struct Registrar {
  Registrar(const char* name, void (*build)(GraphBuilder&)) { registry().push_back({name, build}); }
};

}  // namespace test_graphs

// The function is declared first so that the registrar can take its address before the body
// follows. `name` becomes part of identifiers and must be a valid one itself.
#define TEST_GRAPH(name)                                                                  \
  static void build_##name(test_graphs::GraphBuilder& g);                                 \
  static const test_graphs::Registrar registrar_##name(#name, build_##name);              \
  static void build_##name(test_graphs::GraphBuilder& g)
