// The server: responses byte for byte, continuation at the smallest MTU,
// the checks on the continuation state it receives, and error codes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "decoders/ksv_disp.h"
#include "main/trace.h"
#include "tests/support/decoder_golden.h"
#include "tests/unit/sdp/sdp_fixture.h"

namespace sdp_test {
namespace {

class SdpServer : public SdpTest {
 protected:
  // A record of class 0x1101 whose handle and text 0x0100 take 8 + (text + 5) bytes.
  uint32_t AddRecord(uint16_t text_len, uint8_t fill = 't') {
    // The text entry costs 5 bytes besides the text: 3 for the id element, then header and length.
    // Tests choose text_len to reach a wanted size; above 255 the length would need a second byte,
    // and Entries has room for 300.
    uint32_t h = SDP_CreateRecord();
    uint16_t cls = 0x1101;
    SDP_AddServiceClassIdList(h, 1, &cls);
    std::vector<uint8_t> text(text_len, fill);
    SDP_AddAttribute(h, 0x0100, TEXT_STR_DESC_TYPE, text_len, text.data());
    return h;
  }
  // The encoded entries of the record's handle and text.
  Bytes Entries(uint32_t h) {
    // Uses the server's own builder, so the fragmentation tests rest on its encoding, which
    // AttributeEntriesEncodeAsGolden checks separately.
    const sdp_local_record* rec = sdp_db_find_record(h);
    Bytes out;
    for (uint16_t id : {uint16_t{0x0000}, uint16_t{0x0100}}) {
      uint8_t buf[300];
      uint8_t* end = sdpu_build_attrib_entry(buf, rec, sdp_db_find_attr_in_rec(rec, id, id));
      out.insert(out.end(), buf, end);
    }
    return out;
  }
};

// The length in the header is taken from params, so a request with a false length has to be
// written out by hand, as ErrorCodes does.
Bytes Pdu(uint8_t id, uint16_t tid, const Bytes& params) {
  Bytes p = {id, uint8_t(tid >> 8), uint8_t(tid), uint8_t(params.size() >> 8), uint8_t(params.size())};
  p.insert(p.end(), params.begin(), params.end());
  return p;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes Error(uint16_t tid, uint16_t code) { return Pdu(0x01, tid, Be16(code)); }

const Bytes kPattern1101 = {0x35, 0x03, 0x19, 0x11, 0x01};
const Bytes kHandleAndText = {0x35, 0x06, 0x09, 0x00, 0x00, 0x09, 0x01, 0x00};

// Thirty adds and a request for up to 48 still give a total of 20, so a limit inside SDP decides
// the total here.
TEST_F(SdpServer, ServiceSearchAtMtu48NeedsThreeResponses) {
  std::vector<uint32_t> handles;
  for (int i = 0; i < 30; ++i) handles.push_back(AddRecord(1));
  uint16_t cid = OpenServerChannel(48);
  Bytes cont = {0x00};
  uint16_t tid = 1;
  struct Step {
    int first, count;
    Bytes cont_out;
  };
  // At MTU 48 a response has 48 - 5 header - 4 counts - 3 continuation = 36 bytes left, which is 9
  // handles. The continuation carries the number of handles already sent: 9, then 0x12 = 18, and
  // the last 2 handles end with 0x00.
  const Step steps[] = {{0, 9, {0x02, 0x00, 0x09}}, {9, 9, {0x02, 0x00, 0x12}}, {18, 2, {0x00}}};
  for (const auto& s : steps) {
    auto out = Request(cid, Pdu(0x02, tid, Cat({kPattern1101, Be16(0x0030), cont})));
    ASSERT_EQ(out.size(), 1u);
    Bytes params = Cat({Be16(20), Be16(static_cast<uint16_t>(s.count))});
    for (int i = 0; i < s.count; ++i) params = Cat({params, Be32(handles[s.first + i])});
    params = Cat({params, s.cont_out});
    EXPECT_EQ(out[0], Pdu(0x03, tid, params));
    EXPECT_LE(out[0].size(), 48u);
    cont = s.cont_out;
    ++tid;
  }
  // A fresh search after an unfinished one starts again from the first handle.
  auto first = Request(cid, Pdu(0x02, 9, Cat({kPattern1101, Be16(0x0030), {0x00}})));
  ASSERT_EQ(first.size(), 1u);
  auto again = Request(cid, Pdu(0x02, 10, Cat({kPattern1101, Be16(0x0030), {0x00}})));
  ASSERT_EQ(again.size(), 1u);
  // Compared from byte 5, past the header, because the transaction ids differ.
  EXPECT_EQ(Bytes(again[0].begin() + 5, again[0].end()), Bytes(first[0].begin() + 5, first[0].end()));
}

TEST_F(SdpServer, ServiceAttributeSplitByTheMaximumByteCount) {
  uint32_t h = AddRecord(87);  // handle 8 + class list 8 + text 92 bytes
  SDP_DeleteAttribute(h, ATTR_ID_SERVICE_CLASS_ID_LIST);
  const Bytes entries = Entries(h);
  ASSERT_EQ(entries.size(), 100u);
  // 0x64 = 100 bytes of entries; with the 2-byte header the list is 102 bytes, and the offsets
  // below count that header too.
  const Bytes list = Cat({{0x35, 0x64}, entries});
  uint16_t cid = OpenServerChannel(256);

  auto whole = Request(cid, Pdu(0x04, 1, Cat({Be32(h), Be16(0xFFFF), kHandleAndText, {0x00}})));
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0], Pdu(0x05, 1, Cat({Be16(102), list, {0x00}})));

  // Maximum 20 bytes: six fragments, entries split across them.
  Bytes cont = {0x00};
  size_t at = 0;
  // The first fragment holds the 2 header bytes and 17 bytes of entries, one short of the maximum;
  // 19 + 4 * 20 + 3 = 102. The first continuation is therefore 0x02 0x00 0x13.
  const size_t sizes[] = {19, 20, 20, 20, 20, 3};
  uint16_t tid = 2;
  for (size_t n : sizes) {
    auto out = Request(cid, Pdu(0x04, tid, Cat({Be32(h), Be16(20), kHandleAndText, cont})));
    ASSERT_EQ(out.size(), 1u);
    at += n;
    Bytes next = at < list.size() ? Cat({{0x02}, Be16(static_cast<uint16_t>(at))}) : Bytes{0x00};
    Bytes frag(list.begin() + static_cast<long>(at - n), list.begin() + static_cast<long>(at));
    SCOPED_TRACE(at);
    EXPECT_EQ(out[0], Pdu(0x05, tid, Cat({Be16(static_cast<uint16_t>(n)), frag, next})));
    cont = next;
    ++tid;
  }
  EXPECT_EQ(at, list.size());
}

// Fragments of a service search attribute response at MTU 48 put together
// give, byte for byte, the list of one response at MTU 256.
TEST_F(SdpServer, ServiceSearchAttributeContinuationAtMtu48) {
  uint32_t a = AddRecord(27);  // 40 selected bytes
  uint32_t b = AddRecord(47);  // 60 selected bytes
  uint32_t none = SDP_CreateRecord();  // matches, but nothing selected: contributes nothing
  uint16_t cls = 0x1101;
  SDP_AddServiceClassIdList(none, 1, &cls);
  // The class list stays, so the record still matches the pattern while neither selected id is
  // present; the response must not gain an empty sequence for it.
  SDP_DeleteAttribute(none, 0);
  // Both records are wrapped in a sequence with a 2-byte length (0x36), 3 + 40 and 3 + 60 bytes,
  // which add up to 0x6A = 106. The outer header uses the one-byte form, giving 108 in all.
  const Bytes expected = Cat({{0x35, 0x6A, 0x36, 0x00, 0x28}, Entries(a), {0x36, 0x00, 0x3C}, Entries(b)});
  ASSERT_EQ(expected.size(), 108u);

  uint16_t big = OpenServerChannel(256);
  auto one = Request(big, Pdu(0x06, 1, Cat({kPattern1101, Be16(0xFFFF), kHandleAndText, {0x00}})));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], Pdu(0x07, 1, Cat({Be16(108), expected, {0x00}})));

  uint16_t small = OpenServerChannel(48);
  Bytes cont = {0x00};
  Bytes got;
  int fragments = 0;
  for (uint16_t tid = 1; tid < 20; ++tid) {
    auto out = Request(small, Pdu(0x06, tid, Cat({kPattern1101, Be16(0xFFFF), kHandleAndText, cont})));
    ASSERT_EQ(out.size(), 1u);
    const Bytes& r = out[0];
    ASSERT_LE(r.size(), 48u);
    ASSERT_EQ(r[0], 0x07);
    uint16_t n = static_cast<uint16_t>((r[5] << 8) | r[6]);
    // 48 - 5 header - 2 byte count - 3 continuation leaves 38 list bytes.
    ASSERT_LE(n, 38);
    got.insert(got.end(), r.begin() + 7, r.begin() + 7 + n);
    cont.assign(r.begin() + 7 + n, r.end());
    ++fragments;
    if (cont == Bytes{0x00}) break;
    ASSERT_EQ(cont.size(), 3u);
    // The offset must equal the bytes received so far, so a repeated or skipped byte shows at the
    // fragment where it happens.
    EXPECT_EQ((cont[1] << 8) | cont[2], static_cast<int>(got.size()));
  }
  EXPECT_GT(fragments, 2);
  EXPECT_EQ(got, expected);
}

TEST_F(SdpServer, ContinuationStateIsChecked) {
  uint32_t h = AddRecord(87);
  uint32_t other = AddRecord(87);
  // With the two records above, 14 match, more than the 9 handles that fit at MTU 48, so the plain
  // search does leave a continuation.
  for (int i = 0; i < 12; ++i) AddRecord(1);
  uint16_t cid = OpenServerChannel(48);
  const Bytes search = Cat({kPattern1101, Be16(20)});
  const Bytes attr = Cat({Be32(h), Be16(0xFFFF), kHandleAndText});
  struct Case {
    const char* name;
    Bytes first;   // request that leaves a continuation (or nothing)
    Bytes forged;  // continuation request that must be refused
  };
  // The cases share one channel, so the one with no first request stands at the top, before a
  // continuation exists. A search issues offset 9: 5 is then a wrong value, and 9 is refused when
  // an attribute request presents it. The last case changes the record handle after a valid first
  // request.
  const Case cases[] = {
      {"offset never issued", {}, Pdu(0x02, 2, Cat({search, {0x02, 0x00, 0x05}}))},
      {"offset other than the one sent", Pdu(0x02, 1, Cat({search, {0x00}})),
       Pdu(0x02, 2, Cat({search, {0x02, 0x00, 0x05}}))},
      {"offset of another request kind", Pdu(0x02, 1, Cat({search, {0x00}})),
       Pdu(0x04, 2, Cat({attr, {0x02, 0x00, 0x09}}))},
      {"one byte of state", Pdu(0x04, 1, Cat({attr, {0x00}})), Pdu(0x04, 2, Cat({attr, {0x01, 0x26}}))},
      {"long state", Pdu(0x04, 1, Cat({attr, {0x00}})),
       Pdu(0x04, 2, Cat({attr, {0x10, 0, 0x26, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}))},
      {"state cut short", Pdu(0x04, 1, Cat({attr, {0x00}})), Pdu(0x04, 2, Cat({attr, {0x02, 0x00}}))},
      {"offset issued for another record", Pdu(0x04, 1, Cat({attr, {0x00}})),
       Pdu(0x04, 2, Cat({Be32(other), Be16(0xFFFF), kHandleAndText, {0x02, 0x00, 0x25}}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.first.empty()) {
      ASSERT_EQ(Request(cid, c.first).size(), 1u);
    }
    auto out = Request(cid, c.forged);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], Error(2, 0x0005));
  }
}

TEST_F(SdpServer, ErrorCodes) {
  uint32_t h = AddRecord(4);
  // One text of 255 bytes: its entry (260 bytes) fits no response at MTU 256.
  uint32_t big = SDP_CreateRecord();
  // This record has no class list, so the 0x1101 search at the end does not find it.
  const Bytes long_text(255, 'x');
  ASSERT_TRUE(SDP_AddAttribute(big, 0x0100, TEXT_STR_DESC_TYPE, 255, long_text.data()));
  uint16_t cid = OpenServerChannel(256);
  struct Case {
    const char* name;
    Bytes request;
    uint16_t code;
  };
  // Codes follow the kind of failure: 0x0002 for a handle that is cut short or unknown, 0x0003 for
  // bad syntax, 0x0004 for a size that does not fit the data, 0x0006 when the answer has no room.
  // In the case of parameters past the data, the header announces 0x20 = 32 bytes and 2 follow.
  const Case cases[] = {
      {"response PDU id", Pdu(0x05, 3, {0x00, 0x00, 0x00}), 0x0003},
      {"unknown PDU id", Pdu(0x20, 3, {}), 0x0003},
      {"parameters past the data", Bytes{0x02, 0x00, 0x03, 0x00, 0x20, 0x35, 0x03}, 0x0004},
      {"header cut short", Bytes{0x02, 0x00}, 0x0004},
      {"empty pattern", Pdu(0x02, 3, Cat({{0x35, 0x00}, Be16(5), {0x00}})), 0x0003},
      {"pattern of integers", Pdu(0x02, 3, Cat({{0x35, 0x03, 0x09, 0x11, 0x01}, Be16(5), {0x00}})), 0x0003},
      {"no handle", Pdu(0x04, 3, {0x00, 0x01}), 0x0002},
      {"unknown handle", Pdu(0x04, 3, Cat({Be32(0x99), Be16(100), kHandleAndText, {0x00}})), 0x0002},
      {"empty id list", Pdu(0x04, 3, Cat({Be32(h), Be16(100), {0x35, 0x00}, {0x00}})), 0x0003},
      {"id list of UUIDs", Pdu(0x04, 3, Cat({Be32(h), Be16(100), {0x35, 0x03, 0x19, 0x00, 0x00}, {0x00}})), 0x0003},
      {"no id list", Pdu(0x06, 3, Cat({kPattern1101, Be16(100)})), 0x0003},
      // The smallest legal maximum attribute byte count is 7.
      {"byte count 0", Pdu(0x04, 3, Cat({Be32(h), Be16(0), kHandleAndText, {0x00}})), 0x0003},
      {"byte count 1", Pdu(0x06, 3, Cat({kPattern1101, Be16(1), kHandleAndText, {0x00}})), 0x0003},
      {"byte count 6", Pdu(0x04, 3, Cat({Be32(h), Be16(6), kHandleAndText, {0x00}})), 0x0003},
      {"entry longer than 255 bytes that does not fit",
       Pdu(0x04, 3, Cat({Be32(big), Be16(0xFFFF), {0x35, 0x03, 0x09, 0x01, 0x00}, {0x00}})), 0x0006},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Request(cid, c.request);
    ASSERT_EQ(out.size(), 1u);
    // The id is echoed when the request is long enough to hold one; the 2-byte request is answered
    // with 0.
    uint16_t tid = c.request.size() >= 3 ? static_cast<uint16_t>((c.request[1] << 8) | c.request[2]) : 0;
    EXPECT_EQ(out[0], Error(tid, c.code));
  }
  // The channel stays open after errors.
  auto ok = Request(cid, Pdu(0x02, 4, Cat({kPattern1101, Be16(5), {0x00}})));
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0], Pdu(0x03, 4, Cat({Be16(1), Be16(1), Be32(h), {0x00}})));
  // A byte count of 7 is served, in fragments of at most 7 list bytes.
  auto seven = Request(cid, Pdu(0x04, 5, Cat({Be32(h), Be16(7), kHandleAndText, {0x00}})));
  ASSERT_EQ(seven.size(), 1u);
  ASSERT_EQ(seven[0][0], 0x05);
  EXPECT_EQ(seven[0][5], 0x00);
  EXPECT_GT(seven[0][6], 0);
  EXPECT_LE(seven[0][6], 7);
}

// The trace marks a fragment of a longer attribute list as continued, the
// last fragment (continuation 0x00) too, so that the decoder never shows a
// fragment as a whole list; a list sent whole is decoded.
TEST_F(SdpServer, TraceMarksEveryFragmentOfASplitListContinued) {
  uint32_t h = AddRecord(87);
  SDP_DeleteAttribute(h, ATTR_ID_SERVICE_CLASS_ID_LIST);
  uint16_t cid = OpenServerChannel(256);
  const uint8_t saved_mode = ksv_target_mode.load();
  const uint32_t saved_mask = ksv_proto_trace_mask.load();
  // These globals outlive the test, so the old values are put back at the end; the checks between
  // are EXPECTs, which do not return early.
  ksv_target_mode = KSV_TARGET_MODE_TRACE;
  ksv_proto_trace_mask = DISP_TRACE_SDP;
  zml::test::DecoderLines lines;
  auto shown_as_fragment = [&](const Bytes& req) {
    // Drops lines left from earlier traffic, so the counts cover this request alone.
    lines.Take();
    EXPECT_EQ(Request(cid, req).size(), 1u);
    int fragment = 0, list = 0;
    bool sent = false;  // in the decode of our response, not of the request
    for (const std::string& l : lines.Take()) {
      // A headline decides the direction for the lines after it; rfind with position 0 tests
      // whether the line starts with Sent.
      if (l.find("SDP message.") != std::string::npos) sent = l.rfind("Sent", 0) == 0;
      if (!sent) continue;
      if (l.find("List Data ...") != std::string::npos) ++fragment;
      if (l.find("ATTR_ID_SERVICE_NAME") != std::string::npos) ++list;
    }
    return std::make_pair(fragment, list);
  };
  Bytes cont = {0x00};
  std::vector<std::pair<int, int>> got;
  for (uint16_t tid = 1; tid < 10; ++tid) {
    got.push_back(shown_as_fragment(Pdu(0x04, tid, Cat({Be32(h), Be16(60), kHandleAndText, cont}))));
    // The offset comes from the channel's own state, not from parsing the response;
    // cont_info_valid is false once the last fragment is out.
    const sdp_ccb* ccb = sdpu_find_ccb_by_cid(cid);
    if (!ccb->cont_info_valid) break;
    cont = Cat({{0x02}, Be16(ccb->cont_offset)});
  }
  // 102 list bytes at no more than 60 per response make two fragments, and the second, though it
  // ends the list, is not decoded as one.
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{1, 0}, {1, 0}}));
  EXPECT_EQ(shown_as_fragment(Pdu(0x04, 20, Cat({Be32(h), Be16(0xFFFF), kHandleAndText, {0x00}}))),
            std::make_pair(0, 1));
  ksv_target_mode = saved_mode;
  ksv_proto_trace_mask = saved_mask;
}

}  // namespace
}  // namespace sdp_test
