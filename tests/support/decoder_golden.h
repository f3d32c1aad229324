// Golden-log harness of the protocol decoders.
//
//  - DecoderLines: the lines a decoder writes while it lives, read from the
//    handset log's sink; ScrLog's "hh:mm:ss.mmm " prefix is checked and
//    removed, dump rows (DEBUG) are kept as they are. The log itself goes to
//    /dev/null meanwhile, so long cut runs do not flood the test output.
//  - GuardedFrame: a BT_HDR whose payload ends exactly where an inaccessible
//    page begins, so a decoder that reads one byte past the frame crashes the
//    test in every build (ASan or not).
//  - ExpectGolden: a table of {name, frame hex, expected lines} per decoder.
//  - ExpectEveryCutStaysInside: the frame cut at every length from 0 to its
//    whole size; each cut runs in guarded memory and must keep the decoder's
//    frame bracket balanced and print only lines of the whole frame (or
//    leading parts of them, as a short byte row is) plus the error lines the
//    rules allow.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/bt_types.h"

namespace zml::test {

// Bytes from hexadecimal text; blanks, '-', ':' and '|' between pairs are
// ignored. An odd digit count or a stray character fails the test.
std::vector<uint8_t> HexBytes(std::string_view hex);

class DecoderLines {
 public:
  DecoderLines();
  ~DecoderLines();
  DecoderLines(const DecoderLines&) = delete;
  DecoderLines& operator=(const DecoderLines&) = delete;

  // The lines written so far, in order, and forgets them.
  std::vector<std::string> Take();
  // Every text written so far, including lines that are not the decoders'
  // (for the secret checks that look at everything).
  std::vector<std::string> All() const;

 private:
  static void Sink(int prio, const char* tag, const char* text);
  std::string saved_log_file_;
  bool had_log_file_ = false;
};

class GuardedFrame {
 public:
  // event: the BT_HDR event word (the controller number in its low byte).
  explicit GuardedFrame(const std::vector<uint8_t>& payload, uint16_t event = 0, uint16_t layer_specific = 0);
  ~GuardedFrame();
  GuardedFrame(const GuardedFrame&) = delete;
  GuardedFrame& operator=(const GuardedFrame&) = delete;

  BT_HDR* hdr() { return hdr_; }
  uint8_t* payload() { return bt_hdr_payload(hdr_); }
  uint16_t len() const { return hdr_->len; }

 private:
  void* map_ = nullptr;
  size_t map_len_ = 0;
  BT_HDR* hdr_ = nullptr;
};

// Runs the decoder on one frame: the argument is the frame in guarded memory.
using FrameDecoder = std::function<void(GuardedFrame&)>;

struct GoldenRow {
  const char* name;
  std::string hex;  // a literal or a built string
  std::vector<std::string> lines;
  uint16_t event = 0;  // BT_HDR event word of the frame
};

// Decodes each row and compares the lines with the row's, naming the row.
void ExpectGolden(const FrameDecoder& decode, const std::vector<GoldenRow>& rows);

struct CutRules {
  // Lines a cut frame may print that the whole frame does not (the decoder's
  // length-check and warning lines).
  std::vector<std::string> extra_lines;
  // The decoder brackets its frames with "--": every cut that prints the
  // opening line prints the closing one.
  bool brackets = true;
  // Check that the cut's lines are lines of the whole frame (or their leading
  // part). Off for decoders whose lines carry a length read from the cut.
  bool lines_of_whole = true;
  uint16_t event = 0;
  // Every cut shorter than the frame prints one of extra_lines (the decoder
  // reports a frame that ends before its length field says).
  bool cuts_report = false;
};

// Decodes frame[0..k) for every k from 0 to the frame's size.
void ExpectEveryCutStaysInside(const FrameDecoder& decode, const std::vector<uint8_t>& frame,
                               const CutRules& rules);

}  // namespace zml::test
