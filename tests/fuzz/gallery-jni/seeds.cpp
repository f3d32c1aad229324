// Writes the seed inputs of the image-library fuzz targets: JPEGs with EXIF
// blocks in both byte orders, a JPEG without EXIF, and animated GIFs.
#include <sys/stat.h>

#include <string>

#include "tests/unit/gallery-jni/fixtures.h"

using namespace vistrel_test;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string exif = argv[1], gif = argv[2];
  mkdir(exif.c_str(), 0755);
  mkdir(gif.c_str(), 0755);
  const Bytes head = {'E', 'x', 'i', 'f', 0, 0};
  // IFD0: orientation, Make, Exif pointer, GPS pointer; Exif IFD: ExposureTime;
  // GPS IFD: latitude; then thumbnail offset and length in IFD1.
  const Bytes ii = {
      'I', 'I', 42, 0, 8, 0, 0, 0,
      3, 0,
      0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0,
      0x0F, 0x01, 2, 0, 4, 0, 0, 0, 'C', 'a', 'm', 0,
      0x69, 0x87, 4, 0, 1, 0, 0, 0, 50, 0, 0, 0,
      68, 0, 0, 0,  // IFD1 at 68
      // 50: Exif IFD
      1, 0,
      0x9A, 0x82, 5, 0, 1, 0, 0, 0, 98, 0, 0, 0,
      0, 0, 0, 0,
      // 68: IFD1
      2, 0,
      0x01, 0x02, 4, 0, 1, 0, 0, 0, 106, 0, 0, 0,
      0x02, 0x02, 4, 0, 1, 0, 0, 0, 4, 0, 0, 0,
      0, 0, 0, 0,
      // 98: 1/250
      1, 0, 0, 0, 250, 0, 0, 0,
      // 106: thumbnail
      0xFF, 0xD8, 0xFF, 0xD9,
  };
  Bytes block = head;
  block.insert(block.end(), ii.begin(), ii.end());
  write_file(exif + "/ii.jpg", make_jpeg(16, 8, {app1(block)}));
  write_file(exif + "/ii.app1", block);
  const Bytes mm = {
      'M', 'M', 0, 42, 0, 0, 0, 8,
      0, 2,
      0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 3, 0, 0,
      0x88, 0x25, 0, 4, 0, 0, 0, 1, 0, 0, 0, 38,
      0, 0, 0, 0,
      // 38: GPS IFD
      0, 1,
      0, 2, 0, 5, 0, 0, 0, 3, 0, 0, 0, 56,
      0, 0, 0, 0,
      // 56: latitude
      0, 0, 0, 12, 0, 0, 0, 1, 0, 0, 0, 30, 0, 0, 0, 1, 0, 0, 17, 148, 0, 0, 0, 100,
  };
  block = head;
  block.insert(block.end(), mm.begin(), mm.end());
  write_file(exif + "/mm.jpg", make_jpeg(16, 8, {segment(0xE1, {'h', 't', 't', 'p', 0}), app1(block)}));
  write_file(exif + "/plain.jpg", make_jpeg(8, 8));

  GifDesc s;
  s.width = 8;
  s.height = 8;
  s.global_table = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
  GifFrameDesc a;
  a.width = 8;
  a.height = 8;
  a.gce = true;
  a.disposal = 2;
  a.transparent = 0;
  a.delay_cs = 5;
  for (int i = 0; i < 64; ++i) a.indexes.push_back(uint8_t((i / 3) % 4));
  GifFrameDesc b = a;
  b.left = 2;
  b.top = 2;
  b.width = 4;
  b.height = 4;
  b.interlaced = true;
  b.disposal = 3;
  b.local_table = {9, 9, 9, 8, 8, 8};
  b.indexes.assign(16, 1);
  s.frames = {a, b};
  write_file(gif + "/anim.gif", make_gif(s));
  s.trailer = false;
  s.frames = {a};
  write_file(gif + "/single.gif", make_gif(s));
  return 0;
}
