// sbcenc: encodes 16-bit PCM into an SBC stream with the stack's encoder, so
// a person can encode a file and play or inspect it with ordinary tools.
//
//   sbcenc [options] INPUT OUTPUT
//
// INPUT is a Sun/NeXT .au file (16-bit linear PCM, recognised by its magic)
// or raw interleaved signed 16-bit little-endian PCM described by -r and -c;
// "-" reads standard input. OUTPUT receives the SBC frames back to back;
// "-" writes standard output. A last partial frame is padded with silence.
#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/byte_stream.h"
#include "stack/sbc/sbc_encoder.h"

namespace {

constexpr uint32_t kAuMagic = 0x2E736E64;  // ".snd"
constexpr uint32_t kAuLinear16 = 3;        // 16-bit linear PCM, big-endian
// The six 32-bit fields that parse_au reads take 24 bytes, so samples cannot start earlier.
constexpr uint32_t kAuHeaderMin = 24;
// A size field with this value makes parse_au take everything up to the end of the file.
constexpr uint32_t kAuSizeUnknown = 0xFFFFFFFF;

// Numbers stay long, as parse_long delivers them, until main has checked their ranges; narrowing
// them sooner could wrap a bad value into a valid one. For .au input the header replaces rate and
// channels.
struct options {
  long rate = 44100;
  long channels = 2;
  std::string mode;  // empty: joint stereo for two channels, mono for one
  long subbands = 8;
  long blocks = 16;
  std::string alloc = "loudness";
  long bitrate = 328;
  long bitpool = -1;  // -1: from the bit rate
  bool verbose = false;
};

void usage(FILE* f) {
  std::fputs(
      "Usage: sbcenc [options] INPUT OUTPUT\n"
      "Encodes 16-bit PCM (.au, or raw signed 16-bit little-endian) into SBC frames.\n"
      "  -r, --rate HZ          raw input: sampling rate 16000, 32000, 44100, 48000 (44100)\n"
      "  -c, --channels N       raw input: 1 or 2 channels, interleaved (2)\n"
      "  -m, --mode MODE        mono, dual, stereo or joint (joint for 2 channels, mono for 1)\n"
      "  -s, --subbands N       4 or 8 (8)\n"
      "  -k, --blocks N         4, 8, 12 or 16 (16)\n"
      "  -a, --alloc METHOD     loudness or snr (loudness)\n"
      "  -B, --bitrate KBPS     target bit rate the bitpool is derived from (328)\n"
      "  -b, --bitpool N        use this bitpool instead of the one from the bit rate\n"
      "  -v, --verbose          print the stream parameters to standard error\n"
      "  -h, --help             this text\n"
      "INPUT or OUTPUT \"-\" means standard input or output.\n",
      f);
}

// Accepts a decimal number only if it is the whole argument: "44100Hz" stops at the H, an empty
// string has no digits, and an overflow sets errno. On failure *out keeps its old value.
bool parse_long(const char* s, long* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0') return false;
  *out = v;
  return true;
}

// Loads the whole input into memory, which lets main look at the first bytes even when they come
// from a pipe that cannot be rewound.
bool read_all(const char* path, std::vector<uint8_t>* data) {
  FILE* f = std::strcmp(path, "-") == 0 ? stdin : std::fopen(path, "rb");
  if (!f) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data->insert(data->end(), buf, buf + n);
  // fread returns 0 both at the end and on an error, so the error flag is needed to tell a
  // complete input from a truncated one.
  const bool ok = !std::ferror(f);
  if (f != stdin) std::fclose(f);
  return ok;
}

// Reads the .au header; on success pcm holds the samples in host order.
bool parse_au(const std::vector<uint8_t>& file, long* rate, long* channels, std::vector<int16_t>* pcm,
              std::string* error) {
  zml::ByteReader r(file.data(), file.size());
  const uint32_t magic = r.be32();
  const uint32_t offset = r.be32();
  const uint32_t size = r.be32();
  const uint32_t encoding = r.be32();
  const uint32_t sample_rate = r.be32();
  const uint32_t nch = r.be32();
  // One ok() test after all six reads covers a file too short for the header; the values mean
  // nothing until it has passed.
  if (!r.ok() || magic != kAuMagic) {
    *error = "not an .au file";
    return false;
  }
  // This check must come before the subtraction below, which is unsigned and would wrap for an
  // offset beyond the file.
  if (offset < kAuHeaderMin || offset > file.size()) {
    *error = "data offset outside the file";
    return false;
  }
  if (encoding != kAuLinear16) {
    *error = "only 16-bit linear PCM (encoding 3) is supported";
    return false;
  }
  size_t avail = file.size() - offset;
  // The header's size can shorten the data but not extend it past the file: with 1000 bytes
  // available, a size of 600 gives 300 samples and a size of 5000 gives 500.
  if (size != kAuSizeUnknown && size < avail) avail = size;
  // An odd last byte is half a sample and is dropped.
  zml::ByteReader d(file.data() + offset, avail - (avail & 1));
  pcm->reserve(avail / 2);
  while (d.remaining() >= 2) pcm->push_back(static_cast<int16_t>(d.be16()));
  *rate = static_cast<long>(sample_rate);
  *channels = static_cast<long>(nch);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  static const option longopts[] = {
      {"rate", required_argument, nullptr, 'r'},    {"channels", required_argument, nullptr, 'c'},
      {"mode", required_argument, nullptr, 'm'},    {"subbands", required_argument, nullptr, 's'},
      {"blocks", required_argument, nullptr, 'k'},  {"alloc", required_argument, nullptr, 'a'},
      {"bitrate", required_argument, nullptr, 'B'}, {"bitpool", required_argument, nullptr, 'b'},
      {"verbose", no_argument, nullptr, 'v'},       {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  int c;
  bool raw_rate = false;
  bool raw_channels = false;
  while ((c = getopt_long(argc, argv, "r:c:m:s:k:a:B:b:vh", longopts, nullptr)) != -1) {
    // Stays true for options without a number, so the message below, which prints optarg, is
    // reached only by options that have an argument.
    bool ok = true;
    switch (c) {
      case 'r': ok = parse_long(optarg, &o.rate); raw_rate = true; break;
      case 'c': ok = parse_long(optarg, &o.channels); raw_channels = true; break;
      case 'm': o.mode = optarg; break;
      case 's': ok = parse_long(optarg, &o.subbands); break;
      case 'k': ok = parse_long(optarg, &o.blocks); break;
      case 'a': o.alloc = optarg; break;
      case 'B': ok = parse_long(optarg, &o.bitrate); break;
      case 'b': ok = parse_long(optarg, &o.bitpool); break;
      case 'v': o.verbose = true; break;
      case 'h': usage(stdout); return 0;
      // getopt_long has already printed what was wrong with the option.
      default: usage(stderr); return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "sbcenc: bad number for -%c: %s\n", c, optarg);
      return 2;
    }
  }
  // getopt_long stops with optind at the first operand, and exactly two must remain, so a
  // forgotten OUTPUT is refused rather than guessed.
  if (argc - optind != 2) {
    usage(stderr);
    return 2;
  }
  const char* in_path = argv[optind];
  const char* out_path = argv[optind + 1];

  std::vector<uint8_t> file;
  if (!read_all(in_path, &file)) {
    std::fprintf(stderr, "sbcenc: cannot read %s: %s\n", in_path, std::strerror(errno));
    return 1;
  }
  std::vector<int16_t> pcm;
  // Four bytes must exist before the magic can be compared; shorter input counts as raw. Once the
  // magic matches there is no way back to raw, so a damaged .au header ends the run.
  if (file.size() >= 4 && zml::ByteReader(file.data(), 4).be32() == kAuMagic) {
    std::string error;
    // Only a notice: parse_au overwrites both values, so the options have no effect on the result.
    if (raw_rate || raw_channels) std::fprintf(stderr, "sbcenc: -r and -c are ignored for .au input\n");
    if (!parse_au(file, &o.rate, &o.channels, &pcm, &error)) {
      std::fprintf(stderr, "sbcenc: %s: %s\n", in_path, error.c_str());
      return 1;
    }
  } else {
    // Raw samples are little-endian, unlike those of an .au file, and a trailing odd byte is
    // dropped here too.
    zml::ByteReader d(file.data(), file.size() - (file.size() & 1));
    pcm.reserve(file.size() / 2);
    while (d.remaining() >= 2) pcm.push_back(static_cast<int16_t>(d.le16()));
  }

  sbc_enc_params p{};
  // Checks the rate as well as translating it, and covers both sources: -r 22050 and an .au header
  // with 22050 both end here.
  switch (o.rate) {
    case 16000: p.samp_freq = SBC_sf16000; break;
    case 32000: p.samp_freq = SBC_sf32000; break;
    case 44100: p.samp_freq = SBC_sf44100; break;
    case 48000: p.samp_freq = SBC_sf48000; break;
    default: std::fprintf(stderr, "sbcenc: SBC has no sampling rate %ld\n", o.rate); return 1;
  }
  if (o.channels != 1 && o.channels != 2) {
    std::fprintf(stderr, "sbcenc: %ld channels; SBC carries 1 or 2\n", o.channels);
    return 1;
  }
  // Waits until the input has been read, since an .au header may have changed the channel count.
  if (o.mode.empty()) o.mode = o.channels == 1 ? "mono" : "joint";
  if (o.mode == "mono") p.channel_mode = SBC_MONO;
  else if (o.mode == "dual") p.channel_mode = SBC_DUAL;
  else if (o.mode == "stereo") p.channel_mode = SBC_STEREO;
  else if (o.mode == "joint") p.channel_mode = SBC_JOINT_STEREO;
  else {
    std::fprintf(stderr, "sbcenc: unknown mode %s\n", o.mode.c_str());
    return 2;
  }
  // Mono must go with one channel and the other modes with two, because no mixing is done. For raw
  // input "-m mono" therefore needs "-c 1", the default being two channels.
  if ((p.channel_mode == SBC_MONO) != (o.channels == 1)) {
    std::fprintf(stderr, "sbcenc: mode %s does not fit %ld input channel(s)\n", o.mode.c_str(), o.channels);
    return 1;
  }
  if (o.subbands != 4 && o.subbands != 8) {
    std::fprintf(stderr, "sbcenc: subbands must be 4 or 8\n");
    return 2;
  }
  if (o.blocks != 4 && o.blocks != 8 && o.blocks != 12 && o.blocks != 16) {
    std::fprintf(stderr, "sbcenc: blocks must be 4, 8, 12 or 16\n");
    return 2;
  }
  if (o.alloc == "loudness") p.alloc_method = SBC_LOUDNESS;
  else if (o.alloc == "snr") p.alloc_method = SBC_SNR;
  else {
    std::fprintf(stderr, "sbcenc: unknown allocation %s\n", o.alloc.c_str());
    return 2;
  }
  // The upper limit is the largest value that the uint16_t bit_rate can hold; 65536 would become 0
  // in the cast below.
  if (o.bitrate < 1 || o.bitrate > 65535) {
    std::fprintf(stderr, "sbcenc: bit rate must be 1..65535 kbit/s\n");
    return 2;
  }
  p.num_subbands = static_cast<int16_t>(o.subbands);
  p.num_blocks = static_cast<int16_t>(o.blocks);
  p.bit_rate = static_cast<uint16_t>(o.bitrate);
  // Derives the bitpool from the bit rate and the other parameters, so those must be set first and
  // a bitpool given with -b must be stored afterwards, or it would be overwritten.
  SBC_Encoder_Init(&p);
  if (o.bitpool >= 0) {
    // The frame syntax allows 16 x subbands per channel for mono and dual
    // channel, 32 x subbands (at most 255) for the stereo modes.
    const long max = (p.channel_mode == SBC_MONO || p.channel_mode == SBC_DUAL) ? 16 * o.subbands
                     : (o.subbands == 8 ? 255 : 128);
    if (o.bitpool < 2 || o.bitpool > max) {
      std::fprintf(stderr, "sbcenc: bitpool must be 2..%ld for this mode\n", max);
      return 2;
    }
    p.bitpool = static_cast<int16_t>(o.bitpool);
  }
  // Concerns the derived bitpool, since one from -b has passed its own check: a low bit rate can
  // leave too few bits per block.
  if (p.bitpool < 2) {
    std::fprintf(stderr, "sbcenc: %ld kbit/s gives bitpool %d, below the minimum of 2\n", o.bitrate, p.bitpool);
    return 1;
  }

  // Opened after the parameter checks, so a rejected option does not truncate an existing output
  // file.
  FILE* out = std::strcmp(out_path, "-") == 0 ? stdout : std::fopen(out_path, "wb");
  if (!out) {
    std::fprintf(stderr, "sbcenc: cannot write %s: %s\n", out_path, std::strerror(errno));
    return 1;
  }
  // Counts samples over all channels; num_channels is not set in this function and comes from
  // SBC_Encoder_Init. The defaults give 16 x 8 x 2 = 256.
  const size_t per_frame = static_cast<size_t>(p.num_blocks) * p.num_subbands * p.num_channels;
  // Rounds up so that the tail gets a frame of its own. One second of 44100 Hz stereo is 88200
  // samples: (88200 + 255) / 256 = 345 frames, which hold 88320, so resize adds 120 zeros. Empty
  // input gives 0 frames and an empty output.
  const size_t frames = (pcm.size() + per_frame - 1) / per_frame;
  pcm.resize(frames * per_frame, 0);
  uint8_t frame[1024];  // longest frame: 4 + 8 + (8 + 16 x 255) / 8 = 524 bytes
  size_t bytes = 0;
  for (size_t i = 0; i < frames; ++i) {
    // Points into pcm, which must not be resized from here on. Input, output and frame count are
    // set again for every frame, so nothing depends on how the encoder leaves them.
    p.pcm = pcm.data() + i * per_frame;
    p.output = frame;
    p.frames_to_encode = 1;
    SBC_Encoder(&p);
    // frame_length is read after the encoder call and says how much of the buffer this frame
    // fills; the rest must not be written.
    if (std::fwrite(frame, 1, p.frame_length, out) != p.frame_length) {
      std::fprintf(stderr, "sbcenc: write failed: %s\n", std::strerror(errno));
      if (out != stdout) std::fclose(out);
      return 1;
    }
    bytes += p.frame_length;
  }
  // Buffered data may reach the disk only now, so a full disk can first show here. Standard output
  // is flushed but left open.
  if ((out == stdout ? std::fflush(out) : std::fclose(out)) != 0) {
    std::fprintf(stderr, "sbcenc: write failed: %s\n", std::strerror(errno));
    return 1;
  }
  if (o.verbose) {
    // Goes to standard error because the frames themselves may be on standard output.
    std::fprintf(stderr,
                 "sbcenc: %ld Hz, %s, %ld subbands, %ld blocks, %s, bitpool %d, frame %u bytes, %zu frames, "
                 "%zu bytes\n",
                 o.rate, o.mode.c_str(), o.subbands, o.blocks, o.alloc.c_str(), p.bitpool, p.frame_length,
                 frames, bytes);
  }
  return 0;
}
