// Fuzz target of the EXIF reader and rewriter. Input starting with a JPEG
// start-of-image marker is scanned as a file (read-only, then writable with an
// orientation write into a memory file); other input is parsed as an APP1
// block. Every getter and the block rebuild run on what was read.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "gallery-jni/exif_parser.h"

using vistrel::ExifParser;
using vistrel::ExifTag;

namespace {

int memory_file(const uint8_t* data, size_t size) {
  int fd = memfd_create("exif-fuzz", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (size && write(fd, data, size) != ssize_t(size)) {
    close(fd);
    return -1;
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

volatile double g_sink;

void use(const ExifParser& p) {
  double acc = double(p.ImageSize()) + p.Degrees();
  for (bool gps : {false, true}) {
    const vistrel::ArrayT<ExifTag>* list = gps ? p.gps_tags() : p.main_tags();
    if (!list || !p.block()) continue;
    for (const ExifTag& t : *list) {
      acc += double(p.IntValue(t)) + p.RealValue(t);
      const uint8_t* text;
      size_t len;
      if (p.AsciiValue(t, &text, &len)) acc += text[len - 1];
      double v[3];
      if (p.ThreeReals(t, v)) acc += v[0] + v[1] + v[2];
      const ExifTag* found = p.Find(t.tag, gps);
      if (found) acc += found->size;
    }
  }
  const uint8_t* thumb;
  size_t len;
  if (p.Thumbnail(&thumb, &len)) acc += thumb[0] + thumb[len - 1];
  for (int o : {1, 6}) {
    size_t size = 0;
    uint8_t* b = p.BuildRebuiltBlock(o, &size);
    if (b) {
      ExifParser again;
      if (again.ReadExifBlock(b, size)) acc += again.orientation();
      free(b);
    }
  }
  g_sink = acc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) {
    int fd = memory_file(data, size);
    if (fd < 0) return 0;
    {
      ExifParser p;
      if (p.Open(fd, true)) use(p);
    }
    ExifParser w;
    if (w.Open(fd, false)) {  // the parser owns fd now
      w.SetOrientation(int(size % 8) + 1);
      use(w);
    } else {
      close(fd);
    }
  } else {
    ExifParser p;
    if (p.ReadExifBlock(data, size)) use(p);
  }
  return 0;
}
