// The server's reading of a peer's Name header: a NUL inside the name is a
// bad request (0x40), a name longer than a name may be, in units or in its
// UTF-8 bytes, is refused with 0x50 and never cut into another name; the
// longest name and a terminated one are taken whole.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/fts/bta_fts_int.h"
#include "stack/obex/obx_int.h"
#include "tests/support/pool_check.h"

namespace {

using Units = std::vector<uint16_t>;

struct ReadCase {
  const char* name;
  Units units;
  bool header;
  uint8_t rsp;
  std::string want;  // the name read, when taken
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

Units Ascii(const std::string& s) { return Units(s.begin(), s.end()); }

class FtsReadNameTest : public zml::test::KernelTest, public ::testing::WithParamInterface<ReadCase> {
 protected:
  void TearDown() override {
    for (obx_pkt* p : taken_) GKI_freebuf(p);
    KernelTest::TearDown();
  }
  // A received PUT request holding one Name header of these units (or none).
  obx_pkt* Put(const Units& units, bool header) {
    std::vector<uint8_t> b = {0x02, 0, 0};
    if (header) {
      const size_t hl = 3 + 2 * units.size();
      b.insert(b.end(), {0x01, static_cast<uint8_t>(hl >> 8), static_cast<uint8_t>(hl)});
      for (uint16_t u : units) b.insert(b.end(), {static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)});
    }
    b[1] = static_cast<uint8_t>(b.size() >> 8);
    b[2] = static_cast<uint8_t>(b.size());
    auto* p = static_cast<obx_pkt*>(GKI_getbuf(static_cast<uint32_t>(BT_HDR_SIZE + b.size() + 1)));
    p->event = OBX_PUT_REQ_EVT;
    p->len = static_cast<uint16_t>(b.size());
    p->offset = 0;
    p->layer_specific = 0;
    std::memcpy(obx_pkt_start(p), b.data(), b.size());
    taken_.push_back(p);
    return p;
  }
  std::vector<obx_pkt*> taken_;
};

TEST_P(FtsReadNameTest, TakenWholeOrRefused) {
  const ReadCase& c = GetParam();
  const uint16_t max = p_bta_fs_cfg->max_file_len;
  std::vector<char> out(max + 1u, 'x');
  BOOLEAN present = TRUE;
  EXPECT_EQ(bta_fts_read_name(Put(c.units, c.header), out.data(), &present), c.rsp);
  EXPECT_EQ(present == TRUE, c.header);
  if (c.rsp == OBX_RSP_OK) {
    EXPECT_EQ(std::string(out.data()), c.want);
  }
}

const std::string kLongest(256, 'n');
Units Euro(size_t n) { return Units(n, 0x20AC); }  // three UTF-8 bytes each

INSTANTIATE_TEST_SUITE_P(
    Names, FtsReadNameTest,
    ::testing::Values(ReadCase{"Plain", Ascii("a.txt"), true, OBX_RSP_OK, "a.txt"},
                      ReadCase{"Terminated", Units{'a', 'b', 0}, true, OBX_RSP_OK, "ab"},
                      ReadCase{"NoHeader", {}, false, OBX_RSP_OK, ""},
                      ReadCase{"NulInside", Units{'a', 0, 'b', 0}, true, OBX_RSP_BAD_REQUEST, ""},
                      ReadCase{"NulFirst", Units{0, 'b'}, true, OBX_RSP_BAD_REQUEST, ""},
                      ReadCase{"LongestName", Ascii(kLongest), true, OBX_RSP_OK, kLongest},
                      ReadCase{"OneUnitTooMany", Ascii(kLongest + "n"), true, 0x50, ""},
                      ReadCase{"TooManyUtf8Bytes", Euro(86), true, 0x50, ""},
                      ReadCase{"Utf8Fits", Euro(85), true, OBX_RSP_OK, [] {
                                 std::string s;
                                 for (int i = 0; i < 85; ++i) s += "\xE2\x82\xAC";
                                 return s;
                               }()}));

}  // namespace
