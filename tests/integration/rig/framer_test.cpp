// The chip model's H4 framer: whole packets out of any split of the stream,
// noise skipped, lengths checked.
#include <gtest/gtest.h>

#include <vector>

#include "tools/chipmodel/h4_framer.h"

namespace zml::chipmodel {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> frame(const Bytes& stream, size_t chunk, size_t* discarded, size_t* pending) {
  std::vector<Bytes> out;
  H4Framer f([&](const uint8_t* p, size_t n) { out.emplace_back(p, p + n); });
  for (size_t i = 0; i < stream.size(); i += chunk) f.feed(stream.data() + i, std::min(chunk, stream.size() - i));
  *discarded = f.discarded();
  *pending = f.pending();
  return out;
}

struct FramerCase {
  const char* what;
  Bytes stream;
  std::vector<Bytes> packets;
  size_t discarded;
  size_t pending;
};

TEST(H4Framer, PacketsComeOutWholeHoweverTheStreamIsSplit) {
  const std::vector<FramerCase> cases = {
      {"command and event",
       {0x01, 0x03, 0x0C, 0x00,                     // Reset, no parameters
        0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00},  // Command Complete for it
       {{0x01, 0x03, 0x0C, 0x00}, {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}},
       0,
       0},
      {"ACL and SCO",
       {0x02, 0x01, 0x20, 0x02, 0x00, 0xAA, 0xBB,  // ACL handle 1, 2 bytes
        0x03, 0x02, 0x00, 0x01, 0xCC},             // SCO handle 2, 1 byte
       {{0x02, 0x01, 0x20, 0x02, 0x00, 0xAA, 0xBB}, {0x03, 0x02, 0x00, 0x01, 0xCC}},
       0,
       0},
      {"noise before a packet is skipped",
       {0x00, 0xFF, 0x07,          // no packet type
        0x01, 0x03, 0x0C, 0x00},  // Reset
       {{0x01, 0x03, 0x0C, 0x00}},
       3,
       0},
      {"ACL longer than the limit is noise",
       {0x02, 0x01, 0x00, 0x01, 0x20,  // claims 0x2001 bytes
        0x01, 0x03, 0x0C, 0x00},
       // the type byte goes; the next bytes (01 00 01 20) read as a command header
       // claiming 0x20 parameter bytes, which never complete
       {},
       1,
       8},
      {"a packet short of its length waits",
       {0x04, 0x0E, 0x04, 0x01, 0x03},  // event claims 4 bytes, has 2
       {},
       0,
       5},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t(1), size_t(2), size_t(3), c.stream.size()}) {
      SCOPED_TRACE(std::string(c.what) + ", chunks of " + std::to_string(chunk));
      size_t discarded = 0, pending = 0;
      EXPECT_EQ(frame(c.stream, chunk, &discarded, &pending), c.packets);
      EXPECT_EQ(discarded, c.discarded);
      EXPECT_EQ(pending, c.pending);
    }
  }
}

TEST(H4Framer, PacketLengthNeedsTheWholeHeader) {
  const uint8_t cmd[] = {0x01, 0x03, 0x0C, 0x05};
  EXPECT_EQ(H4Framer::packet_length(cmd, 0), 0);
  EXPECT_EQ(H4Framer::packet_length(cmd, 3), 0);  // parameter length not there yet
  EXPECT_EQ(H4Framer::packet_length(cmd, 4), 9);
  const uint8_t bad[] = {0x05};
  EXPECT_EQ(H4Framer::packet_length(bad, 1), -1);
}

}  // namespace
}  // namespace zml::chipmodel
