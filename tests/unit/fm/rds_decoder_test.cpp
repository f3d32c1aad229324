// The RDS decoder from literal groups: each row feeds blocks {status, hi,
// lo} and names the events the client must see, written as text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/fm/bta_rds_api.h"
#include "app/fm/bta_rds_int.h"

namespace {

// What the client saw, in order of arrival. Unlike a set, the list also catches an event that
// comes twice or in the wrong order. It outlives a single test, so whoever compares it must clear
// it first.
std::vector<std::string> g_events;

// Writes the method and then type:frequency for each entry. FM entries (type 1) are in units of 10
// kHz and LF entries (type 2) in kHz, so "1:8880 2:153" is 88.8 MHz and 153 kHz. The bound of 25
// is the list's capacity and keeps a wrong count from reading past it.
std::string af_text(const tBTA_RDS_AF_CB* af) {
  std::string s = std::string("AF ") + (af->method == 1 ? "A" : af->method == 2 ? "B" : "?");
  for (int i = 0; i < af->list.num_af && i < 25; ++i)
    s += " " + std::to_string(af->list.af_type[i]) + ":" + std::to_string(af->list.af_freq[i]);
  return s;
}

// Turns an event into one line of text. Most cases print into b and break to the push at the end;
// those that build a std::string push it themselves and return. The type behind p depends on the
// event, so a new case must cast to the structure that the decoder passes for it.
void cback(uint8_t event, void* p, uint8_t) {
  char b[200];
  switch (event) {
    case BTA_RDS_PI_EVT: std::snprintf(b, sizeof b, "PI %04x", *static_cast<uint16_t*>(p)); break;
    case BTA_RDS_TPY_EVT: {
      auto* t = static_cast<tBTA_RDS_PTY*>(p);
      std::snprintf(b, sizeof b, "PTY %d %.8s", t->pty, t->p_name);
      break;
    }
    case BTA_RDS_TP_EVT: std::snprintf(b, sizeof b, "TP %02x", *static_cast<uint8_t*>(p)); break;
    case BTA_RDS_DI_EVT: std::snprintf(b, sizeof b, "DI %x", *static_cast<uint8_t*>(p)); break;
    case BTA_RDS_MS_EVT: std::snprintf(b, sizeof b, "MS %d", *static_cast<uint8_t*>(p)); break;
    // Pushed directly because a full list does not fit in b: 25 entries of up to eight characters,
    // as in " 1:10120", already make 200.
    case BTA_RDS_AF_EVT: g_events.push_back(af_text(static_cast<tBTA_RDS_AF_CB*>(p))); return;
    case BTA_RDS_PS_EVT: std::snprintf(b, sizeof b, "PS [%.8s]", static_cast<char*>(p)); break;
    case BTA_RDS_TPYN_EVT: std::snprintf(b, sizeof b, "PTYN [%.8s]", static_cast<char*>(p)); break;
    case BTA_RDS_RT_EVT: {
      auto* r = static_cast<tBTA_RDS_RT*>(p);
      // In g_type the high digit is the group number and the low one the version, so 2A prints as
      // 2a and 2B as 2b. An incomplete text shows its blanks up to 64 characters, a complete one
      // ends before the carriage return.
      std::snprintf(b, sizeof b, "RT %02x %d [%s]", r->g_type, r->complete, r->p_text);
      break;
    }
    case BTA_RDS_PIN_EVT: {
      auto* r = static_cast<tBTA_RDS_PIN*>(p);
      std::snprintf(b, sizeof b, "PIN %d %d:%d", r->day, r->hour, r->minute);
      break;
    }
    case BTA_RDS_CT_EVT: {
      auto* c = static_cast<tBTA_RDS_CT*>(p);
      std::snprintf(b, sizeof b, "CT %u %02d:%02d %c%d", c->mjd, c->hour, c->minute, c->sign ? '-' : '+', c->offset);
      break;
    }
    case BTA_RDS_ODA_EVT:
    case BTA_RDS_TMC_EVT: {
      auto* o = static_cast<tBTA_RDS_ODA*>(p);
      // Both events carry the same structure, so only the leading word tells them apart.
      std::snprintf(b, sizeof b, "%s %04x %02x %02x %04x %04x", event == BTA_RDS_ODA_EVT ? "ODA" : "TMC", o->aid,
                    o->g_type, o->b_bits, o->c, o->d);
      break;
    }
    case BTA_RDS_TDC_EVT: {
      auto* t = static_cast<tBTA_RDS_TDC*>(p);
      std::snprintf(b, sizeof b, "TDC %d %d %02x%02x%02x%02x", t->chan, t->len, t->data[0], t->data[1], t->data[2],
                    t->data[3]);
      break;
    }
    case BTA_RDS_EWS_EVT: {
      auto* e = static_cast<tBTA_RDS_EWS*>(p);
      std::snprintf(b, sizeof b, "EWS %02x %04x %04x", e->b_bits, e->c, e->d);
      break;
    }
    case BTA_RDS_SLC_EVT: {
      auto* e = static_cast<tBTA_RDS_SLC*>(p);
      std::snprintf(b, sizeof b, "SLC %d %03x", e->variant, e->data);
      break;
    }
    case BTA_RDS_EON_EVT: {
      auto* e = static_cast<tBTA_RDS_EON*>(p);
      switch (e->type) {
        case BTA_RDS_EON_PS: std::snprintf(b, sizeof b, "EON %04x PS [%.8s]", e->pi, e->p_name); break;
        // The temporary string lives until the end of the full expression, so its c_str() is still
        // valid while snprintf copies it.
        case BTA_RDS_EON_AF: std::snprintf(b, sizeof b, "EON %04x %s", e->pi, af_text(e->p_af).c_str()); break;
        case BTA_RDS_EON_PTY: std::snprintf(b, sizeof b, "EON %04x PTY [%.8s]", e->pi, e->p_name); break;
        case BTA_RDS_EON_TA: std::snprintf(b, sizeof b, "EON %04x TA %d", e->pi, e->value); break;
        case BTA_RDS_EON_TPTA: std::snprintf(b, sizeof b, "EON %04x TPTA %02x", e->pi, e->value); break;
        case BTA_RDS_EON_MF: std::snprintf(b, sizeof b, "EON %04x MF %d %d", e->pi, e->tune_freq, e->mapped_freq); break;
        // An EON type with no case of its own still leaves a line, so an unexpected one fails the
        // comparison instead of vanishing.
        default: std::snprintf(b, sizeof b, "EON %04x type %d", e->pi, e->type); break;
      }
      break;
    }
    case BTA_RDS_RTP_EVT: {
      auto* r = static_cast<tBTA_RDS_RTP*>(p);
      std::string s = "RTP run " + std::to_string(r->running) + " tags";
      for (int i = 0; i < r->tag_cnt && i < 6; ++i)
        s += " " + std::to_string(r->tag[i].content) + "/" + std::to_string(r->tag[i].start) + "/" +
             std::to_string(r->tag[i].len);
      g_events.push_back(s);
      return;
    }
    case BTA_RDS_CHARSET_EVT: std::snprintf(b, sizeof b, "CHARSET %d", *static_cast<uint8_t*>(p)); break;
    // Dropped so that the rows list decoded items alone. This must return, not break: b has not
    // been written here and the push below would read it.
    default: return;  // registration and end-of-call events
  }
  g_events.push_back(b);
}

// A group of four blocks; d gives each block's correction descriptor.
struct G {
  uint16_t a, b, c, d;
  // Zero marks a block received without error and larger values worse reception. The rows use 1 to
  // show what the decoder refuses: a block B with errors, or a character pair worse than the one
  // already held.
  uint8_t da = 0, db = 0, dc = 0, dd = 0;
  // Version B groups repeat the PI in their third block and mark it with this other identifier, as
  // the 2B row does.
  uint8_t c_id = 0x20;  // 0x40 for C'
};

// Builds the byte stream as the chip's FIFO gives it: three bytes a block, twelve a group. The
// split and offset arithmetic in the tests below counts on these sizes.
std::vector<uint8_t> bytes(const std::vector<G>& gs) {
  std::vector<uint8_t> v;
  for (const G& g : gs) {
    const uint16_t w[4] = {g.a, g.b, g.c, g.d};
    const uint8_t id[4] = {0x00, 0x10, g.c_id, 0x30};
    const uint8_t ds[4] = {g.da, g.db, g.dc, g.dd};
    for (int i = 0; i < 4; ++i) {
      // The block identifier sits in the high nibble and the descriptor in bits 2 and 3: block B
      // with descriptor 1 gives 0x10 | (1 << 2) = 0x14.
      v.push_back(uint8_t(id[i] | (ds[i] << 2)));
      v.push_back(uint8_t(w[i] >> 8));
      v.push_back(uint8_t(w[i]));
    }
  }
  return v;
}

constexpr uint16_t PI = 0xC201;
// Block B: group type code (number << 1 | version), TP, PTY 5, five low bits.
constexpr uint16_t B(int code5, int low5, int pty = 5) { return uint16_t((code5 << 11) | (pty << 5) | low5); }
// Packs two characters as a block carries them, the first in the high byte: W('H', 'e') is 0x4865.
// The casts keep a character above 0x7F from sign-extending into the other byte.
constexpr uint16_t W(char x, char y) { return uint16_t((uint8_t(x) << 8) | uint8_t(y)); }

// One case of the table. The mask picks the events the client registers for, so other items in the
// same groups leave no trace, and mode chooses the programme type names (0 RDS, 1 RBDS). An empty
// events list demands silence.
struct Row {
  const char* name;
  uint32_t mask;
  uint8_t mode;
  std::vector<std::vector<G>> buffers;  // one decode call each
  std::vector<std::string> events;
  size_t split = 0;  // decode the bytes in two calls cut here; nothing may come of the first
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// The low 18 bits, used where a test wants the events unfiltered.
const uint32_t ALL = 0x3FFFF;

// Spells an eight-character name as four 0A groups; ps must hold at least eight characters.
// Segment s carries characters 2s and 2s + 1, so segment 1 of "ZML ONE " is "L ". Block C, 0xE0CD,
// is an AF count of zero and a filler, which adds no frequency.
std::vector<G> ps_groups(const char* ps, int pty = 5) {
  std::vector<G> v;
  for (int s = 0; s < 4; ++s) v.push_back({PI, B(0x00, s, pty), 0xE0CD, W(ps[2 * s], ps[2 * s + 1])});
  return v;
}
// Joins group lists in argument order. The parts must be vectors of G, which is why rows wrap
// single groups in std::vector<G>.
template <typename... T>
std::vector<G> cat(T... parts) {
  std::vector<G> v;
  (v.insert(v.end(), parts.begin(), parts.end()), ...);
  return v;
}

// The first argument of B is the group number doubled plus the version: 0x04 is 2A, 0x05 is 2B and
// 0x1C is 14A. An FM code c in the AF rows stands for 8750 + 10c, so 0x0D (13) reads 8880, and a
// byte 0xE0 + n announces n codes. Some rows repeat groups because the decoder reports an item
// such as the PI after three receptions, not at the first.
const std::vector<Row> kRows = {
    {"PiReportedOnceAfterThreeRepeats", BTA_RDS_PI_BIT, 0,
     {{{PI, B(0x04, 0), W(' ', ' '), W(' ', ' ')}, {PI, B(0x04, 1), 0, 0}, {PI, B(0x04, 2), 0, 0},
       {PI, B(0x04, 3), 0, 0}}},
     {"PI c201"}},
    {"PiNotReportedAfterTwo", BTA_RDS_PI_BIT, 0,
     {{{PI, B(0x04, 0), W(' ', ' '), W(' ', ' ')}, {PI, B(0x04, 1), 0, 0}}},
     {}},
    {"PtyInRbdsModeNamesRock", BTA_RDS_PTY_BIT, 1,
     {{{PI, B(0x08, 0), 0, 0}, {PI, B(0x08, 0), 0, 0}, {PI, B(0x08, 0), 0, 0}}},
     {"PTY 5 Rock    "}},
    {"PtyInRdsModeNamesEducate", BTA_RDS_PTY_BIT, 0,
     {{{PI, B(0x08, 0), 0, 0}, {PI, B(0x08, 0), 0, 0}, {PI, B(0x08, 0), 0, 0}}},
     {"PTY 5 Educate "}},
    {"PsReportedWhenTheFourthSegmentArrivesAndNotAgain", BTA_RDS_PS_BIT, 0,
     {{cat(ps_groups("ZML ONE "), ps_groups("ZML ONE "))}},
     {"PS [ZML ONE ]"}},
    {"ChangedPsSegmentRestartsTheCollection", BTA_RDS_PS_BIT, 0,
     {{cat(ps_groups("ZML ONE "), std::vector<G>{{PI, B(0x00, 0), 0xE0CD, W('Z', 'Z')}},
           std::vector<G>{ps_groups("ZZL ONE ")[1], ps_groups("ZZL ONE ")[2], ps_groups("ZZL ONE ")[3]})}},
     {"PS [ZML ONE ]", "PS [ZZL ONE ]"}},
    {"PsNeedsAnErrorFreeBlockD", BTA_RDS_PS_BIT, 0,
     {{{PI, B(0x00, 0), 0xE0CD, W('A', 'B'), 0, 0, 0, 1}, {PI, B(0x00, 1), 0xE0CD, W('C', 'D')},
       {PI, B(0x00, 2), 0xE0CD, W('E', 'F')}, {PI, B(0x00, 3), 0xE0CD, W('G', 'H')}}},
     {}},
    {"RadioTextEndedByACarriageReturnIsComplete", BTA_RDS_RT_BIT, 0,
     {{{PI, B(0x04, 0), W('\r', ' '), W(' ', ' ')}}},
     {"RT 2a 1 []"}},
    {"RadioTextSegmentsBuildTheText", BTA_RDS_RT_BIT, 0,
     {{{PI, B(0x04, 0), W('H', 'e'), W('l', 'l')}, {PI, B(0x04, 1), W('o', '\r'), W(' ', ' ')}}},
     {"RT 2a 0 [Hell                                                            ]", "RT 2a 1 [Hello]"}},
    {"RadioTextAbFlagClearsTheText", BTA_RDS_RT_BIT, 0,
     {{{PI, B(0x04, 0), W('A', 'A'), W('A', 'A')}, {PI, B(0x04, 0x10 | 1), W('B', 'B'), W('\r', ' ')}}},
     {"RT 2a 0 [AAAA                                                            ]",
      "RT 2a 0 [    BB]"}},
    {"RadioText2BCarriesTwoCharacters", BTA_RDS_RT_BIT, 0,
     {{{PI, B(0x05, 0), PI, W('O', 'K'), 0, 0, 0, 0, 0x40}, {PI, B(0x05, 1), PI, W('\r', 0), 0, 0, 0, 0, 0x40}}},
     {"RT 2b 0 [OK                                                              ]", "RT 2b 1 [OK]"}},
    {"WorseDescriptorDoesNotReplaceABetterPair", BTA_RDS_RT_BIT, 0,
     {{{PI, B(0x04, 0), W('G', 'o'), W('o', 'd')}, {PI, B(0x04, 0), W('B', 'a'), W('d', '!'), 0, 0, 1, 1}}},
     {"RT 2a 0 [Good                                                            ]"}},
    {"BlockBWithErrorsDecodesNothing", ALL, 0,
     {{{PI, B(0x00, 0), 0xE0CD, W('A', 'B'), 0, 1}, {PI, B(0x00, 0), 0xE0CD, W('A', 'B'), 0, 1},
       {PI, B(0x00, 0), 0xE0CD, W('A', 'B'), 0, 1}}},
     {}},
    {"ClockTime", BTA_RDS_CT_BIT, 0,
     // MJD 61401 (2026-12-27), 08:30, +1 hour.
     {{{PI, uint16_t(B(0x08, 0) | ((61401 >> 15) & 3)), uint16_t(((61401 & 0x7FFF) << 1) | 0),
        uint16_t((8 << 12) | (30 << 6) | 2)}}},
     {"CT 61401 08:30 +2"}},
    {"PinWithHour24IsIgnored", BTA_RDS_PIN_BIT, 0,
     {{{PI, B(0x03, 0), 0, uint16_t((27 << 11) | (24 << 6) | 5)}, {PI, B(0x03, 0), 0, uint16_t((27 << 11) | (7 << 6) | 5)}}},
     {"PIN 27 7:5"}},
    {"AfMethodAListReportedOnceWhenComplete", BTA_RDS_AF_BIT, 0,
     {{{PI, B(0x00, 0), 0xE50A, W('A', 'A')}, {PI, B(0x00, 1), 0x0B0C, W('A', 'A')},
       {PI, B(0x00, 2), 0x0D0E, W('A', 'A')}, {PI, B(0x00, 3), 0xE50A, W('A', 'A')},
       {PI, B(0x00, 0), 0x0B0C, W('A', 'A')}, {PI, B(0x00, 1), 0x0D0E, W('A', 'A')},
       {PI, B(0x00, 2), 0xE50A, W('A', 'A')}, {PI, B(0x00, 3), 0x0B0C, W('A', 'A')}}},
     {"AF A 1:8880 1:8890 1:8850 1:8860 1:8870"}},
    // Lists sent as a count and a single pair: the method is judged when
    // the count comes round again.
    {"AfMethodAListOfTwo", BTA_RDS_AF_BIT, 0,
     // {#2, 99.5} {101.2, filler}, three times.
     {{{PI, B(0x00, 0), 0xE278, 0}, {PI, B(0x00, 1), 0x89CD, 0}, {PI, B(0x00, 2), 0xE278, 0},
       {PI, B(0x00, 3), 0x89CD, 0}, {PI, B(0x00, 0), 0xE278, 0}, {PI, B(0x00, 1), 0x89CD, 0}}},
     {"AF A 1:9950 1:10120"}},
    {"AfMethodAListOfThree", BTA_RDS_AF_BIT, 0,
     // {#3, 88.8} {88.9, 90.0}, three times.
     {{{PI, B(0x00, 0), 0xE30D, 0}, {PI, B(0x00, 1), 0x0E19, 0}, {PI, B(0x00, 2), 0xE30D, 0},
       {PI, B(0x00, 3), 0x0E19, 0}, {PI, B(0x00, 0), 0xE30D, 0}, {PI, B(0x00, 1), 0x0E19, 0}}},
     {"AF A 1:8880 1:8890 1:9000"}},
    {"AfMethodBOneAlternative", BTA_RDS_AF_BIT, 0,
     // Tuned 96.8 (code 93): {#3, 93} {93, 100}, three times.
     {{{PI, B(0x00, 0), 0xE35D, 0}, {PI, B(0x00, 1), 0x5D64, 0}, {PI, B(0x00, 2), 0xE35D, 0},
       {PI, B(0x00, 3), 0x5D64, 0}, {PI, B(0x00, 0), 0xE35D, 0}, {PI, B(0x00, 1), 0x5D64, 0}}},
     {"AF B 1:9680 1:9750"}},
    {"AfLfCodeAfterTheMarker", BTA_RDS_AF_BIT, 0,
     // {#4, 87.5} {LF follows, 153 kHz} {88.8, 88.9}, twice.
     {{{PI, B(0x00, 0), 0xE40A, 0}, {PI, B(0x00, 1), 0xFA01, 0}, {PI, B(0x00, 2), 0x0D0E, 0},
       {PI, B(0x00, 3), 0xE40A, 0}, {PI, B(0x00, 0), 0xFA01, 0}, {PI, B(0x00, 1), 0x0D0E, 0}}},
     {"AF A 1:8880 1:8890 1:8850 2:153"}},
    {"AfMethodBTunedFrequencyFirstDescendingPairNotAdded", BTA_RDS_AF_BIT, 0,
     // Tuned 98.1 (code 93): {#7, 93} {93, 100} {80, 93} {95, 93} (a regional variant).
     {{{PI, B(0x00, 0), 0xE75D, 0}, {PI, B(0x00, 1), 0x5D64, 0}, {PI, B(0x00, 2), 0x505D, 0},
       {PI, B(0x00, 3), 0x5F5D, 0}, {PI, B(0x00, 0), 0xE75D, 0}, {PI, B(0x00, 1), 0x5D64, 0},
       {PI, B(0x00, 2), 0x505D, 0}, {PI, B(0x00, 3), 0x5F5D, 0}}},
     {"AF B 1:9680 1:9750 1:9550"}},
    {"RadioTextPlusAfterItsAidIsAnnounced", BTA_RDS_RTP_BIT, 0,
     // 3A: AID 0x4BD7 in group 11A; 11A: running, tags {1, 0, 5} and {4, 11, 6}.
     {{{PI, B(0x06, 0x16), 0, 0x4BD7},
       {PI, B(0x16, (1 << 3) | 0), uint16_t((1 << 13) | (0 << 7) | (5 << 1) | 0), uint16_t((4 << 11) | (11 << 5) | 6)}}},
     {"RTP run 1 tags 1/0/5 4/11/6"}},
    {"OdaGroupReportedByItsAid", BTA_RDS_ODA_BIT, 0,
     {{{PI, B(0x06, 0x0C), 0x1234, 0x6552}, {PI, B(0x0C, 0x07), 0xABCD, 0x0102}}},
     {"ODA 6552 3a 00 1234 0000", "ODA 6552 6a 07 abcd 0102"}},
    {"EonProgrammeServiceName", BTA_RDS_EON_BIT, 0,
     {{{PI, B(0x1C, 0), W('O', 'T'), 0xC202}, {PI, B(0x1C, 1), W('H', 'E'), 0xC202},
       {PI, B(0x1C, 2), W('R', ' '), 0xC202}, {PI, B(0x1C, 3), W(' ', ' '), 0xC202}}},
     {"EON c202 PS [OT      ]", "EON c202 PS [OTHE    ]", "EON c202 PS [OTHER   ]", "EON c202 PS [OTHER   ]"}},
    {"EonPtyAndTa", BTA_RDS_EON_BIT, 0,
     {{{PI, B(0x1C, 13), uint16_t((3 << 11) | 1), 0xC202}}},
     {"EON c202 PTY [Info    ]", "EON c202 TA 1"}},
    {"TdcWithoutAnOda", BTA_RDS_TDC_BIT, 0,
     {{{PI, B(0x0A, 3), 0x1122, 0x3344}}},
     {"TDC 3 4 11223344"}},
    {"EwsWithoutAnOda", BTA_RDS_EWS_BIT, 0,
     {{{PI, B(0x12, 0x15), 0x1122, 0x3344}}},
     {"EWS 15 1122 3344"}},
    {"GroupSplitAfterBlockBDecodesOnceWhenTheSecondBufferArrives", BTA_RDS_PS_BIT, 0,
     {ps_groups("SPLIT ME")}, {"PS [SPLIT ME]"}, 3 * 12 + 6},
};

class RdsDecoderTest : public ::testing::TestWithParam<Row> {
 protected:
  // Starts each row from a freshly initialised decoder, so that neither PI repeats nor half a name
  // carry over from the row before. Registration comes before the reset because the reset is
  // refused for an application that is not the client. A fatal failure here skips the test body.
  void SetUp() override {
    g_events.clear();
    BTA_FmRDSInitDecoder();
    ASSERT_EQ(BTA_FmRDSRegister(GetParam().mode, GetParam().mask, cback, 1), BTA_RDS_OK);
    ASSERT_EQ(BTA_FmRDSResetDecoder(1), BTA_RDS_OK);
  }
};

TEST_P(RdsDecoderTest, Events) {
  const Row& row = GetParam();
  for (const auto& buffer : row.buffers) {
    const std::vector<uint8_t> b = bytes(buffer);
    // The offset 3 * 12 + 6 = 42 cuts after block B of the fourth group. The first call therefore
    // holds three name segments, which must stay silent, and the second can complete the name only
    // if the decoder kept blocks A and B between the calls.
    if (row.split) {
      ASSERT_EQ(BTA_FmRDSDecode(1, b.data(), uint16_t(row.split)), BTA_RDS_OK);
      EXPECT_TRUE(g_events.empty());
      ASSERT_EQ(BTA_FmRDSDecode(1, b.data() + row.split, uint16_t(b.size() - row.split)), BTA_RDS_OK);
      continue;
    }
    ASSERT_EQ(BTA_FmRDSDecode(1, b.data(), uint16_t(b.size())), BTA_RDS_OK);
  }
  // Compared after the last buffer and as a whole, so a missing, extra or misplaced event fails
  // the row.
  EXPECT_EQ(g_events, row.events);
}

// The row names become test names, so they must be unique and made of letters and digits, without
// spaces.
INSTANTIATE_TEST_SUITE_P(Groups, RdsDecoderTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs the same stream through two fresh decoders, once in a single call and once block by block,
// and compares the event lists. This holds the decoder to carrying a partial group over any block
// boundary.
TEST(RdsDecoderFrame, BytesOneBlockAtATimeGiveTheSameEventsAsWhole) {
  // Five groups, 60 bytes, so the second pass makes 20 calls of three bytes. The last group is a
  // radio text that its first character, a carriage return, completes at once.
  const std::vector<uint8_t> b = bytes(cat(ps_groups("ONE BY 1"), std::vector<G>{{PI, B(0x04, 0), W('\r', ' '), 0}}));
  std::vector<std::string> whole, split;
  for (int pass = 0; pass < 2; ++pass) {
    // Both passes share the global list and the decoder, so everything is started afresh;
    // otherwise items already reported in the first pass could be missing from the second.
    g_events.clear();
    BTA_FmRDSInitDecoder();
    BTA_FmRDSRegister(0, ALL, cback, 1);
    BTA_FmRDSResetDecoder(1);
    if (pass == 0) BTA_FmRDSDecode(1, b.data(), uint16_t(b.size()));
    else
      for (size_t i = 0; i < b.size(); i += 3) BTA_FmRDSDecode(1, b.data() + i, 3);
    (pass == 0 ? whole : split) = g_events;
  }
  // Two empty lists would compare equal, so this makes sure that something was decoded at all.
  EXPECT_FALSE(whole.empty());
  EXPECT_EQ(split, whole);
}

TEST(RdsDecoderFrame, BufferStartingWithBlockCDecodesFromTheFirstAAndKeepsTheTrailingPart) {
  g_events.clear();
  BTA_FmRDSInitDecoder();
  BTA_FmRDSRegister(0, BTA_RDS_PS_BIT, cback, 1);
  BTA_FmRDSResetDecoder(1);
  // Eight groups, 96 bytes. The first buffer takes bytes 6 to 53 and the second the remaining 42,
  // which makes 14 blocks: C and D of group 4, then groups 5 to 7.
  const std::vector<uint8_t> b = bytes(cat(ps_groups("FROM A  "), ps_groups("FROM A  ")));
  // 16 blocks: C D of group 0, groups 1-3 (segments 1-3), A B of group 4.
  const std::vector<uint8_t> first(b.begin() + 6, b.begin() + 6 + 16 * 3);
  BTA_FmRDSDecode(1, first.data(), uint16_t(first.size()));
  // Segment 0 is still missing: the C and D at the front belong to a group whose A and B were not
  // delivered, and must not be used.
  EXPECT_TRUE(g_events.empty());
  // C D of group 4 complete segment 0: the name is there.
  const std::vector<uint8_t> second(b.begin() + 6 + 16 * 3, b.end());
  BTA_FmRDSDecode(1, second.data(), uint16_t(second.size()));
  // One event is expected although groups 5 to 7 bring segments 1 to 3 again, since an unchanged
  // name is not reported twice.
  EXPECT_EQ(g_events, std::vector<std::string>{"PS [FROM A  ]"});
}

// The decoder serves one client at a time. With application 1 registered, calls under id 2 are
// turned away by their id, which is why Decode can be given a null buffer here. A registration
// without a callback is refused even for id 1.
TEST(RdsDecoderFrame, SecondClientIsRefusedAndWrongAppIdChangesNothing) {
  BTA_FmRDSInitDecoder();
  ASSERT_EQ(BTA_FmRDSRegister(0, ALL, cback, 1), BTA_RDS_OK);
  g_events.clear();
  EXPECT_EQ(BTA_FmRDSRegister(0, ALL, cback, 2), BTA_RDS_REFUSED);
  EXPECT_EQ(BTA_FmRDSDecode(2, nullptr, 0), BTA_RDS_WRONG_APP);
  EXPECT_EQ(BTA_FmRDSResetDecoder(2), BTA_RDS_WRONG_APP);
  EXPECT_EQ(BTA_FmRDSRegister(0, ALL, nullptr, 1), BTA_RDS_REFUSED);
}

// Calls the list builder directly, without a decoder around it, so the structure has to be zeroed
// by hand.
TEST(RdsDecoderFrame, ListOfMoreThan25KeepsTheFirst25) {
  tBTA_RDS_AF_CB af;
  std::memset(&af, 0, sizeof(af));
  // Set above the 40 codes fed below, so that the list's capacity is the limit under test and not
  // the announced count.
  af.expected = 255;
  for (uint8_t code = 1; code <= 40; code += 2) bta_rds_decode_af_a(&af, code, uint8_t(code + 1));
  EXPECT_EQ(af.cur_idx, 25);
  // The loop feeds the pairs (1, 2), (3, 4) up to (39, 40). Twelve pairs fill 24 entries, and of
  // the thirteenth, (25, 26), one code still fits: 25, which is 250 + 8750 = 9000.
  EXPECT_EQ(af.list.af_freq[24], 25 * 10 + 8750);
}

}  // namespace

