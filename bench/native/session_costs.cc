// session_costs GRAPH.pb INPUT INPUT_OP OUTPUT_OP REPS [D0,D1,...]
//
// Times the parts of one run_session call with the TensorFlow C API alone,
// outside the VM: session creation (as run_session makes it, without
// TensorFlow's graph optimizer), the session's first run (what run_session
// does once per call), a second run on the same session, and closing plus
// deleting the session. INPUT is a JPEG file (fed as uint8 (width, height,
// components), as load_image_as_tensor makes it) or a file of
// little-endian float32 values fed with the shape D0,D1,... Prints the
// median microseconds of each part.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vm/malloc_settings.h"
#include "vm/one_run_config.h"

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <tensorflow/c/c_api.h>

namespace {

[[noreturn]] void die(const std::string& what, TF_Status* s = nullptr) {
  std::fprintf(stderr, "session_costs: %s%s%s\n", what.c_str(), s ? ": " : "",
               s ? TF_Message(s) : "");
  std::exit(1);
}

std::vector<unsigned char> read_file(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) die(std::string("cannot open ") + path);
  std::vector<unsigned char> data;
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  return data;
}

void no_free(void*, size_t, void*) {}

TF_Tensor* jpeg_tensor(const std::vector<unsigned char>& file, std::vector<unsigned char>& pixels) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), file.size());
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  const size_t stride = size_t{cinfo.output_width} * cinfo.output_components;
  pixels.resize(stride * cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = pixels.data() + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  const int64_t dims[3] = {cinfo.output_width, cinfo.output_height, cinfo.output_components};
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return TF_NewTensor(TF_UINT8, dims, 3, pixels.data(), pixels.size(), no_free, nullptr);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double micros_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  kelvastrom::apply_malloc_settings();  // as the library's load callback does
  if (argc < 6) die("usage: session_costs GRAPH.pb INPUT INPUT_OP OUTPUT_OP REPS [D0,D1,...]");
  const int reps = std::atoi(argv[5]);
  TF_Status* status = TF_NewStatus();

  std::vector<unsigned char> pb = read_file(argv[1]);
  TF_Buffer* buf = TF_NewBufferFromString(pb.data(), pb.size());
  TF_Graph* graph = TF_NewGraph();
  TF_ImportGraphDefOptions* opts = TF_NewImportGraphDefOptions();
  TF_GraphImportGraphDef(graph, buf, opts, status);
  if (TF_GetCode(status) != TF_OK) die("cannot import the graph", status);
  TF_DeleteImportGraphDefOptions(opts);
  TF_DeleteBuffer(buf);

  std::vector<unsigned char> input = read_file(argv[2]);
  std::vector<unsigned char> pixels;
  TF_Tensor* feed;
  const std::string in_path = argv[2];
  if (in_path.size() > 4 && (in_path.substr(in_path.size() - 4) == ".jpg" ||
                             in_path.substr(in_path.size() - 5) == ".jpeg")) {
    feed = jpeg_tensor(input, pixels);
  } else {
    if (argc < 7) die("a float32 input needs its shape");
    std::vector<int64_t> dims;
    for (char* p = argv[6]; *p;) {
      dims.push_back(std::strtoll(p, &p, 10));
      if (*p == ',') ++p;
    }
    feed = TF_NewTensor(TF_FLOAT, dims.data(), static_cast<int>(dims.size()), input.data(),
                        input.size(), no_free, nullptr);
  }

  TF_Output in{TF_GraphOperationByName(graph, argv[3]), 0};
  TF_Output out{TF_GraphOperationByName(graph, argv[4]), 0};
  if (!in.oper || !out.oper) die("no such operation");

  std::vector<double> create, first_run, next_run, close;
  for (int r = 0; r <= reps; ++r) {  // the first round warms up, uncounted
    auto t0 = std::chrono::steady_clock::now();
    TF_SessionOptions* sopts = TF_NewSessionOptions();
    TF_SetConfig(sopts, kelvastrom::kOneRunConfig, kelvastrom::kOneRunConfigSize, status);
    if (TF_GetCode(status) != TF_OK) die("cannot set the session's configuration", status);
    TF_Session* sess = TF_NewSession(graph, sopts, status);
    if (TF_GetCode(status) != TF_OK) die("cannot create a session", status);
    const double t_create = micros_since(t0);
    double t_run[2];
    for (double& t : t_run) {
      TF_Tensor* result = nullptr;
      auto t1 = std::chrono::steady_clock::now();
      TF_SessionRun(sess, nullptr, &in, &feed, 1, &out, &result, 1, nullptr, 0, nullptr, status);
      t = micros_since(t1);
      if (TF_GetCode(status) != TF_OK) die("the run failed", status);
      TF_DeleteTensor(result);
    }
    auto t2 = std::chrono::steady_clock::now();
    TF_CloseSession(sess, status);
    TF_DeleteSession(sess, status);
    TF_DeleteSessionOptions(sopts);
    const double t_close = micros_since(t2);
    if (r == 0) continue;
    create.push_back(t_create);
    first_run.push_back(t_run[0]);
    next_run.push_back(t_run[1]);
    close.push_back(t_close);
  }
  std::printf("create=%.3f first_run=%.3f next_run=%.3f close=%.3f\n", median(create),
              median(first_run), median(next_run), median(close));
  TF_DeleteTensor(feed);
  TF_DeleteGraph(graph);
  TF_DeleteStatus(status);
  return 0;
}
