// The native half of bench/jpeg_bench.exs: decodes a JPEG file the way djpeg
// does (a stdio source, default parameters, the scanlines handed one at a
// time to a one-row buffer that is then dropped, as djpeg's PPM writer
// writing to /dev/null does) and prints how long each decode took, file
// opening and reading included.
//
//   bench_jpeg FILE COUNT    -> COUNT lines, nanoseconds per decode
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace {

// Where each decode's checksum goes, so that the decodes are not optimised
// away.
volatile unsigned long sink;

// One decode; returns the sum of each row's first sample. Where djpeg would
// write each row to /dev/null, the row is simply overwritten by the next.
unsigned long decode_like_djpeg(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::perror(path);
    std::exit(1);
  }
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  std::vector<JSAMPLE> row(static_cast<size_t>(cinfo.output_width) * cinfo.output_components);
  JSAMPROW rows[1] = {row.data()};
  unsigned long check = 0;
  while (cinfo.output_scanline < cinfo.output_height) {
    jpeg_read_scanlines(&cinfo, rows, 1);
    check += row[0];
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(f);
  return check;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE COUNT\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[2]);
  unsigned long check = 0;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    check += decode_like_djpeg(argv[1]);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    std::printf("%lld\n", static_cast<long long>(ns));
  }
  sink = check;
  return 0;
}
