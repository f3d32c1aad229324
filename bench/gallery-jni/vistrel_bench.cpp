// Speed of the image library against the system's EXIF and GIF libraries on
// the same files: EXIF read (open, orientation, a few tags, thumbnail) and
// GIF decode (open, index, decode every frame). One run prints the times and
// the ratio of each pair (other library's time / ours; above 1 means faster).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <libexif/exif-data.h>

#include "bench/bench_stats.h"
#include "gallery-jni/exif_parser.h"
#include "gallery-jni/gif_image.h"
#include "tests/unit/gallery-jni/fixtures.h"

using namespace vistrel_test;

namespace {

// Created by make_fixtures() and deleted at the end of main, since every benchmark iteration opens
// its files anew.
TempDir* g_dir;
std::vector<std::string> g_jpegs;
std::vector<std::string> g_gifs;
// The GIF benchmarks are registered during static initialization, when g_gifs is still empty, so
// their argument range needs this constant. It also sizes the table of animations, which keeps the
// two in step.
constexpr int kGifFiles = 3;  // the animations make_fixtures() writes

// A little TIFF writer for the fixtures: entries of one directory with their
// long values placed after it.
struct Entry {
  uint16_t tag, type;
  // Counts values of the type, not bytes: the GPS latitude has count 3 and 24 bytes, and a text's
  // count includes its final zero.
  uint32_t count;
  Bytes value;  // in the block's byte order
};

// Big-endian 0x0112 is stored as 01 12, little-endian as 12 01. The bytes must already exist in b,
// as nothing is grown here.
void put16(Bytes& b, size_t at, uint16_t v, bool be) {
  b[at] = uint8_t(be ? v >> 8 : v);
  b[at + 1] = uint8_t(be ? v : v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v, bool be) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (be ? 24 - 8 * i : 8 * i));
}
Bytes v16(uint16_t v, bool be) {
  Bytes b(2);
  put16(b, 0, v, be);
  return b;
}
Bytes v32(uint32_t v, bool be) {
  Bytes b(4);
  put32(b, 0, v, be);
  return b;
}
// Numerator first, then denominator. At 8 bytes it never fits an entry's value field, so put_ifd
// places it after the directory.
Bytes rational(uint32_t n, uint32_t d, bool be) {
  Bytes b = v32(n, be), x = v32(d, be);
  b.insert(b.end(), x.begin(), x.end());
  return b;
}
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s) + 1); }

// Appends a directory at the end of tiff; pointer entries (value size 4, tag
// in `children`) get the offset of the child directory written later.
size_t put_ifd(Bytes& tiff, const std::vector<Entry>& entries, bool be, uint32_t next) {
  // The whole directory is reserved before any value is added: 2 bytes of count, 12 for each entry
  // and 4 for the next pointer. IFD0 with its 10 entries takes 126 bytes from offset 8, so its
  // first long value lands at 134. Offsets count from the start of tiff, which therefore has to
  // begin with the TIFF header.
  const size_t at = tiff.size();
  tiff.resize(at + 2 + 12 * entries.size() + 4);
  put16(tiff, at, uint16_t(entries.size()), be);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const size_t p = at + 2 + 12 * i;
    put16(tiff, p, e.tag, be);
    put16(tiff, p + 2, e.type, be);
    put32(tiff, p + 4, e.count, be);
    // A value of up to 4 bytes sits in the entry itself, at the left in either byte order, and the
    // zeros from the resize fill the rest.
    if (e.value.size() <= 4) {
      std::copy(e.value.begin(), e.value.end(), tiff.begin() + long(p + 8));
    } else {
      // TIFF wants values at even offsets, so an odd end is padded first. The offset is written
      // before the insert, while size() still gives the place where the value will start.
      if (tiff.size() % 2) tiff.push_back(0);
      put32(tiff, p + 8, uint32_t(tiff.size()), be);
      tiff.insert(tiff.end(), e.value.begin(), e.value.end());
    }
  }
  put32(tiff, at + 2 + 12 * entries.size(), next, be);
  return at;
}

// An EXIF block as a camera writes it: IFD0, Exif IFD, GPS IFD, IFD1 with a thumbnail.
Bytes camera_block(bool be, int extra_tags, const Bytes& thumb) {
  // The 8-byte header: the byte order mark, the number 42 and the offset of IFD0. That offset is 8
  // because put_ifd appends right behind the header.
  Bytes tiff = {uint8_t(be ? 'M' : 'I'), uint8_t(be ? 'M' : 'I'), 0, 0, 0, 0, 0, 0};
  put16(tiff, 2, 42, be);
  put32(tiff, 4, 8, be);
  // The two pointers, 0x8769 and 0x8825, have to stay at indexes 8 and 9, where the patches below
  // expect them. TIFF also wants the entries in ascending tag order.
  std::vector<Entry> ifd0 = {
      {0x010F, 2, 7, text("Maker1")},
      {0x0110, 2, 11, text("Model 2000")},
      {0x0112, 3, 1, v16(6, be)},
      {0x011A, 5, 1, rational(72, 1, be)},
      {0x011B, 5, 1, rational(72, 1, be)},
      {0x0128, 3, 1, v16(2, be)},
      {0x0131, 2, 9, text("Firmware")},
      {0x0132, 2, 20, text("2024:05:06 07:08:09")},
      {0x8769, 4, 1, v32(0, be)},
      {0x8825, 4, 1, v32(0, be)},
  };
  std::vector<Entry> exif = {
      {0x829A, 5, 1, rational(1, 250, be)}, {0x829D, 5, 1, rational(28, 10, be)},
      {0x8827, 3, 1, v16(200, be)},         {0x9003, 2, 20, text("2024:05:06 07:08:09")},
      {0x9004, 2, 20, text("2024:05:06 07:08:09")}, {0x9201, 10, 1, rational(8, 1, be)},
      {0x920A, 5, 1, rational(45, 10, be)}, {0xA002, 4, 1, v32(4000, be)},
      {0xA003, 4, 1, v32(3000, be)},
  };
  // These numbers lie above 0xA003, so the directory stays sorted; 40 of them end at 0xC027 and
  // give the parsers a longer directory to walk.
  for (int i = 0; i < extra_tags; ++i) exif.push_back({uint16_t(0xC000 + i), 3, 1, v16(uint16_t(i), be)});
  std::vector<Entry> gps = {
      {0x0001, 2, 2, text("N")},
      {0x0002, 5, 3, [&] { Bytes b = rational(48, 1, be), m = rational(51, 1, be), s = rational(2376, 100, be);
                          b.insert(b.end(), m.begin(), m.end()); b.insert(b.end(), s.begin(), s.end()); return b; }()},
      {0x0003, 2, 2, text("E")},
      {0x0004, 5, 3, [&] { Bytes b = rational(2, 1, be), m = rational(21, 1, be), s = rational(788, 100, be);
                          b.insert(b.end(), m.begin(), m.end()); b.insert(b.end(), s.begin(), s.end()); return b; }()},
      {0x0006, 5, 1, rational(355, 10, be)},
  };
  // Lay out: IFD0 first (pointers patched afterwards), then the others.
  const size_t ifd0_at = put_ifd(tiff, ifd0, be, 0);
  const size_t exif_at = put_ifd(tiff, exif, be, 0);
  const size_t gps_at = put_ifd(tiff, gps, be, 0);
  // IFD1 has to state the thumbnail's offset before it is written itself, so its size is worked
  // out here: 2 + 12 * 3 + 4 = 42 bytes, as its three values all fit in their entries, plus 16
  // spare bytes. A further entry or a long value in ifd1 changes this sum.
  const size_t thumb_at = tiff.size() + 2 + 12 * 3 + 4 + 16;
  std::vector<Entry> ifd1 = {
      {0x0103, 3, 1, v16(6, be)},
      {0x0201, 4, 1, v32(uint32_t(thumb_at), be)},
      {0x0202, 4, 1, v32(uint32_t(thumb.size()), be)},
  };
  const size_t ifd1_at = put_ifd(tiff, ifd1, be, 0);
  // Fills the spare bytes with zeros so that the thumbnail starts exactly at thumb_at.
  tiff.resize(thumb_at);
  tiff.insert(tiff.end(), thumb.begin(), thumb.end());
  // The child offsets are known only now. An entry's value field lies 8 bytes into it, so with
  // IFD0 at 8 the Exif pointer is at 8 + 2 + 96 + 8 = 114. The last of the three patches sets
  // IFD0's next pointer, at 130, to IFD1.
  put32(tiff, ifd0_at + 2 + 12 * 8 + 8, uint32_t(exif_at), be);
  put32(tiff, ifd0_at + 2 + 12 * 9 + 8, uint32_t(gps_at), be);
  put32(tiff, ifd0_at + 2 + 12 * ifd0.size(), uint32_t(ifd1_at), be);
  // The prefix is added last because the offsets inside the block count from the byte order mark,
  // not from "Exif".
  Bytes block = {'E', 'x', 'i', 'f', 0, 0};
  block.insert(block.end(), tiff.begin(), tiff.end());
  return block;
}

void make_fixtures() {
  g_dir = new TempDir();
  Bytes thumb = make_jpeg(160, 120);
  int n = 0;
  // Gives four files: each byte order, once with the plain directory and once with 40 extra tags.
  for (bool be : {false, true})
    for (int extra : {0, 40}) {
      const std::string p = g_dir->file("exif" + std::to_string(n++) + ".jpg");
      // A second APP1 segment that is not EXIF, so the marker alone does not tell a reader which
      // segment to parse.
      const Bytes xmp = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'x', 0, 'x', 'x'};
      write_file(p, make_jpeg(640, 480, {segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}),
                                         app1(camera_block(be, extra, thumb)), app1(xmp)}));
      g_jpegs.push_back(p);
    }
  // The fixed seed yields the same animations on every run, so times of different runs can be
  // compared.
  std::mt19937 rng(11);
  struct Anim {
    uint16_t w, h;
    int frames;
    // The mean number of pixels between two draws of a new index: 3 gives short runs that compress
    // poorly, 40 gives long ones.
    int run;
  } anims[kGifFiles] = {{320, 240, 8, 12}, {200, 200, 4, 3}, {640, 480, 2, 40}};
  n = 0;
  for (const Anim& a : anims) {
    GifDesc s;
    s.width = a.w;
    s.height = a.h;
    for (int i = 0; i < 256; ++i) s.global_table.insert(s.global_table.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
    for (int f = 0; f < a.frames; ++f) {
      GifFrameDesc fr;
      fr.width = a.w;
      fr.height = a.h;
      fr.gce = true;
      fr.delay_cs = 4;
      fr.min_code_size = 8;
      fr.indexes.resize(size_t(a.w) * a.h);
      uint8_t v = 0;
      for (size_t i = 0; i < fr.indexes.size(); ++i) {
        // A new index is drawn with a chance of one in a.run at each pixel; otherwise the last one
        // is repeated, also across the ends of rows.
        if (rng() % unsigned(a.run) == 0) v = uint8_t(rng());
        fr.indexes[i] = v;
      }
      s.frames.push_back(fr);
    }
    const std::string p = g_dir->file("anim" + std::to_string(n++) + ".gif");
    write_file(p, make_gif(s));
    g_gifs.push_back(p);
  }
}

// ---- EXIF read ----

int vistrel_exif(const std::string& path) {
  vistrel::ExifParser p;
  if (!p.OpenPath(path.c_str(), true)) return -1;
  // The sum has to be built from the same values, with the same scaling and truncation, as in
  // libexif_exif(), because same_results() compares the two.
  int sum = p.Degrees();
  const vistrel::ExifTag* t = p.Find(0x8827, false);
  if (t) sum += int(p.IntValue(*t));
  t = p.Find(0x829A, false);
  if (t) sum += int(p.RealValue(*t) * 1000);
  // The flag is set for this lookup alone: tag 2 is the latitude in the GPS directory, which
  // numbers its tags separately.
  t = p.Find(0x0002, true);
  double v[3];
  if (t && p.ThreeReals(*t, v)) sum += int(v[0]);
  const uint8_t* thumb;
  size_t len;
  if (p.Thumbnail(&thumb, &len)) sum += int(len);
  return sum;
}

int libexif_exif(const std::string& path) {
  ExifData* d = exif_data_new_from_file(path.c_str());
  if (!d) return -1;
  const ExifByteOrder bo = exif_data_get_byte_order(d);
  // For the fixtures this comes to 90 for orientation 6, 200 for the ISO speed, 4 for 1/250 s
  // times 1000 and 48 for the degrees of latitude: 342 plus the thumbnail's length.
  int sum = 0;
  ExifEntry* e = exif_data_get_entry(d, EXIF_TAG_ORIENTATION);
  if (e) {
    // libexif keeps an entry's bytes in the order of the file, so each read needs the block's byte
    // order.
    const int o = exif_get_short(e->data, bo);
    sum += o == 6 ? 90 : o == 3 ? 180 : o == 8 ? 270 : 0;
  }
  e = exif_data_get_entry(d, EXIF_TAG_ISO_SPEED_RATINGS);
  if (e) sum += exif_get_short(e->data, bo);
  e = exif_data_get_entry(d, EXIF_TAG_EXPOSURE_TIME);
  if (e) {
    ExifRational r = exif_get_rational(e->data, bo);
    sum += r.denominator ? int(double(r.numerator) / r.denominator * 1000) : 0;
  }
  e = exif_content_get_entry(d->ifd[EXIF_IFD_GPS], ExifTag(EXIF_TAG_GPS_LATITUDE));
  // 24 bytes are three rationals of 8; only the first, the degrees, enters the sum.
  if (e && e->size >= 24) {
    ExifRational r = exif_get_rational(e->data, bo);
    sum += r.denominator ? int(double(r.numerator) / r.denominator) : 0;
  }
  // In ExifData, data and size describe the thumbnail.
  if (d->data) sum += int(d->size);
  exif_data_unref(d);
  return sum;
}

void BM_ExifRead_Vistrel(benchmark::State& st) {
  for (auto _ : st)
    for (const std::string& p : g_jpegs) benchmark::DoNotOptimize(vistrel_exif(p));
  // One iteration reads all the files, so the item count is scaled to give a rate per file, while
  // the time reported is for the whole set.
  st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(g_jpegs.size()));
}
void BM_ExifRead_Libexif(benchmark::State& st) {
  for (auto _ : st)
    for (const std::string& p : g_jpegs) benchmark::DoNotOptimize(libexif_exif(p));
  st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(g_jpegs.size()));
}

// ---- GIF decode ----

// Decodes every frame; returns the sum of the indexes (to compare the two libraries).
uint64_t vistrel_gif(const std::string& path, std::vector<Bytes>* frames = nullptr) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  vistrel::GifImage g;
  const bool ok = g.OpenFD(fd);
  // The descriptor is closed before the first frame is decoded, so GifImage has to manage without
  // it from here on.
  close(fd);
  if (!ok) return 0;
  uint64_t sum = 0;
  // Kept between calls, so that the timed loop does not allocate a new buffer for every frame.
  thread_local Bytes index;
  for (size_t n = 0; n < g.frame_count(); ++n) {
    const vistrel::GifFrame* f = g.frame(n);
    index.resize(size_t(f->width) * f->height);
    g.DecodeFrame(n, index.data(), index.size());
    // One index a frame enters the sum, the one in the middle: for 320 by 240 that is index 38400.
    // giflib_gif() takes the same one.
    sum += index[index.size() / 2];
    // Only same_results() passes a vector, so the copying stays out of the measured time.
    if (frames) frames->push_back(index);
  }
  return sum;
}

uint64_t giflib_gif(const std::string& path, std::vector<Bytes>* frames = nullptr) {
  int err = 0;
  GifFileType* g = DGifOpenFileName(path.c_str(), &err);
  if (!g) return 0;
  uint64_t sum = 0;
  // DGifSlurp decodes all the frames in one call; the loop after it merely picks up the results.
  if (DGifSlurp(g) == GIF_OK) {
    for (int n = 0; n < g->ImageCount; ++n) {
      const SavedImage& im = g->SavedImages[n];
      const size_t len = size_t(im.ImageDesc.Width) * size_t(im.ImageDesc.Height);
      sum += im.RasterBits[len / 2];
      // The pixels belong to g and go with DGifCloseFile, hence the copy.
      if (frames) frames->push_back(Bytes(im.RasterBits, im.RasterBits + len));
    }
  }
  DGifCloseFile(g, &err);
  return sum;
}

// One GIF file a benchmark (its index in g_gifs is the argument), so that the
// ratio of each file is printed beside the overall one.
void BM_GifDecode_Vistrel(benchmark::State& st) {
  const std::string& p = g_gifs[size_t(st.range(0))];
  for (auto _ : st) benchmark::DoNotOptimize(vistrel_gif(p));
  st.SetItemsProcessed(int64_t(st.iterations()));
}
void BM_GifDecode_Giflib(benchmark::State& st) {
  const std::string& p = g_gifs[size_t(st.range(0))];
  for (auto _ : st) benchmark::DoNotOptimize(giflib_gif(p));
  st.SetItemsProcessed(int64_t(st.iterations()));
}

BENCHMARK(BM_ExifRead_Vistrel);
BENCHMARK(BM_ExifRead_Libexif);
// The argument becomes part of the name, as in "BM_GifDecode_Vistrel/0", and main looks the
// results up by that name.
BENCHMARK(BM_GifDecode_Vistrel)->DenseRange(0, kGifFiles - 1);
BENCHMARK(BM_GifDecode_Giflib)->DenseRange(0, kGifFiles - 1);

// Console output plus the time per iteration of every repetition of each
// benchmark; the ratios compare the medians of the repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Keeps real repetitions only; the mean, median and deviation rows the library adds would
    // otherwise count as samples. The key is the function name with "/" and the argument if there
    // is one, so the EXIF benchmarks go by the bare name. Times are CPU time per iteration in the
    // default unit, nanoseconds.
    for (const Run& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration)
        ns_[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)].push_back(
            r.GetAdjustedCPUTime());
    ConsoleReporter::ReportRuns(runs);
  }
  double get(const std::string& name) const {
    auto it = ns_.find(name);
    // 0 stands for a benchmark that left no samples, for instance one filtered out on the command
    // line; main then leaves out its ratio.
    return it == ns_.end() ? 0 : zml::bench::Median(it->second);
  }

 private:
  std::map<std::string, std::vector<double>> ns_;
};

bool same_results() {
  bool ok = true;
  for (const std::string& p : g_jpegs) {
    const int a = vistrel_exif(p), b = libexif_exif(p);
    if (a != b) {
      std::printf("EXIF results differ on %s: %d vs %d\n", p.c_str(), a, b);
      ok = false;
    }
  }
  for (const std::string& p : g_gifs) {
    std::vector<Bytes> a, b;
    vistrel_gif(p, &a);
    giflib_gif(p, &b);
    // Compares every index of every frame and not just the sums, which look at one pixel a frame.
    if (a != b) {
      std::printf("GIF frames differ on %s\n", p.c_str());
      ok = false;
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come first: both the comparison and the benchmarks read the lists it fills.
  make_fixtures();
  const bool same = same_results();
  std::printf("Both libraries read the same values and frames: %s\n", same ? "yes" : "NO");
  // The machine may be shared: repetitions of the four benchmarks run in a
  // random interleaved order, so that a busy spell falls on both libraries,
  // and the medians are compared. Flags given on the command line win.
  std::vector<char*> args{argv[0]};
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char repetitions[] = "--benchmark_repetitions=9";
  char min_time[] = "--benchmark_min_time=0.05";
  args.push_back(interleave);
  args.push_back(repetitions);
  args.push_back(min_time);
  // The user's flags follow the built-in ones because the last setting of a flag is the one that
  // counts.
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int nargs = static_cast<int>(args.size());
  // Initialize takes the flags it knows out of args and lowers nargs, so it gets writable arrays
  // rather than string literals.
  benchmark::Initialize(&nargs, args.data());
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double ev = rep.get("BM_ExifRead_Vistrel"), el = rep.get("BM_ExifRead_Libexif");
  if (ev > 0 && el > 0)
    std::printf("EXIF read of %zu files: vistrel %.1f us, libexif %.1f us, ratio libexif/vistrel %.2f (load average %s)\n",
                g_jpegs.size(), ev / 1000, el / 1000, el / ev, zml::bench::LoadAverage().c_str());
  double gv = 0, gl = 0;
  for (int n = 0; n < kGifFiles; ++n) {
    const double v = rep.get("BM_GifDecode_Vistrel/" + std::to_string(n));
    const double l = rep.get("BM_GifDecode_Giflib/" + std::to_string(n));
    // A file that lacks either time is left out of both totals, so gv and gl cover the same files.
    // The overall ratio is one of summed times, in which slow files weigh more.
    if (v <= 0 || l <= 0) continue;
    gv += v;
    gl += l;
    std::printf("GIF decode of %s: vistrel %.1f us, giflib %.1f us, ratio giflib/vistrel %.2f\n",
                g_gifs[size_t(n)].substr(g_gifs[size_t(n)].rfind('/') + 1).c_str(), v / 1000, l / 1000, l / v);
  }
  if (gv > 0 && gl > 0)
    std::printf("GIF decode of %d files: vistrel %.1f us, giflib %.1f us, ratio giflib/vistrel %.2f (load average %s)\n",
                kGifFiles, gv / 1000, gl / 1000, gl / gv, zml::bench::LoadAverage().c_str());
  benchmark::Shutdown();
  delete g_dir;
  // The exit status tells whether the libraries agreed; the speed ratios do not affect it.
  return same ? 0 : 1;
}
