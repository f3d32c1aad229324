// AVRCP over AVCTP and the recording L2CAP double: every frame the senders
// build against the AV/C and AVRCP formats, the frames a target and a
// controller receive (answered by this layer, handed up, rejected or
// dropped), the connection's events, metadata sends without a lost buffer,
// and the service record and search.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "stack/avrc/avrc_int.h"
#include "tests/unit/avct/avct_lower_double.h"

namespace avct_test {
// Runs AVRCP over the real AVCTP, so the expected frames begin with AVCTP's 3-byte header.
// Commands go in through the AVRC calls and are compared as hex from SentHex; the peer's frames go
// in through Receive and come up in UserCtrl and UserMsg, which write each callback as a line of
// text to g_user. That list is global, so SetUp empties it, and the tables of received frames
// clear it between cases. SdpDone stays outside the unnamed namespace because it is defined
// elsewhere; it ends a search that AVRC_FindService has started.
void SdpDone(uint16_t status);
namespace {

std::vector<std::string> g_user;

// snprintf ignores arguments the format doesn't use, so f may take up to four, all as unsigned
// conversions. Text past 127 characters is cut; callers append payload bytes through Hex, outside
// this limit.
std::string Fmt(const char* f, unsigned a = 0, unsigned b = 0, unsigned c = 0, unsigned d = 0) {
  char t[128];
  snprintf(t, sizeof(t), f, a, b, c, d);
  return t;
}

void UserCtrl(uint8_t handle, uint8_t event, uint16_t result, const uint8_t*) {
  g_user.push_back(Fmt("ctrl h=%u ev=%u r=%u", handle, event, result));
}

// Turns the message into text during the callback, so no pointer into it is kept. Data is printed
// only when its pointer is set, and an opcode without a case leaves just the common part.
void UserMsg(uint8_t handle, uint8_t label, uint8_t opcode, avrc_msg* m) {
  std::string s = Fmt("msg h=%u l=%u op=0x%02x ctype=0x%02x", handle, label, opcode, m->hdr.ctype);
  switch (opcode) {
    case AVRC_OP_PASS_THRU:
      s += Fmt(" id=0x%02x state=%u len=%u", m->pass.op_id, m->pass.state, m->pass.pass_len);
      if (m->pass.p_pass_data) s += " " + Hex(Bytes(m->pass.p_pass_data, m->pass.p_pass_data + m->pass.pass_len));
      break;
    case AVRC_OP_VENDOR:
      s += Fmt(" co=0x%06x len=%u", m->vendor.company_id, m->vendor.vendor_len);
      if (m->vendor.p_vendor_data)
        s += " " + Hex(Bytes(m->vendor.p_vendor_data, m->vendor.p_vendor_data + m->vendor.vendor_len));
      break;
    case AVRC_OP_UNIT_INFO:
      s += Fmt(" type=%u unit=%u co=0x%06x", m->unit.unit_type, m->unit.unit, m->unit.company_id);
      break;
    case AVRC_OP_SUB_INFO:
      s += Fmt(" page=%u panel=%u first=%u", m->sub.page, m->sub.panel, m->sub.subunit_type[0]);
      break;
  }
  g_user.push_back(s);
}

// With offset 0 nothing is free ahead of the PDU, so AVRC_MsgReq has to find room for its headers
// itself. The length isn't checked against the pool's buffer size, so b has to stay short.
BT_HDR* PduBuf(const Bytes& b, uint16_t offset = 0) {
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_1));
  p->event = 0;
  p->offset = offset;
  p->len = uint16_t(b.size());
  p->layer_specific = 0;
  memcpy(bt_hdr_payload(p), b.data(), b.size());
  return p;
}

class AvrcFixture : public AvctTest {
 protected:
  void SetUp() override {
    AvctTest::SetUp();
    g_user.clear();
  }
  uint8_t Open(uint8_t role, uint8_t control, uint32_t company = 0x001958) {
    avrc_conn_rec rec{UserCtrl, UserMsg, company, role, control};
    uint8_t h = 0xFF;
    EXPECT_EQ(AVRC_Open(&h, &rec, kPeer), AVRC_SUCCESS);
    // As initiator, AVRC_Open has already requested a channel, the one before next_lcid; as
    // acceptor it waits for the peer, which opens kCtrlLcid. Tests therefore receive on 0x41 after
    // the first role and on 0x40 after the second.
    if (role == AVRC_CT_INT) {
      ChannelUp(lower.next_lcid - 1);
    } else {
      PeerOpens();
    }
    return h;
  }
};

TEST_F(AvrcFixture, SendersBuildTheAvcFramesOnTheWire) {
  const uint8_t h = Open(AVRC_CT_INT, AVRC_CT_CONTROL);
  EXPECT_EQ(g_user, std::vector<std::string>{"ctrl h=0 ev=0 r=0"});
  const uint8_t vu_data[2] = {0x00, 0x01};
  const uint8_t md[5] = {0x10, 0x00, 0x00, 0x01, 0x03};
  struct Case {
    const char* name;
    std::function<uint16_t()> send;
    const char* wire;
  };
  auto pass = [h](uint8_t label, uint8_t id, uint8_t state, uint8_t len = 0, const uint8_t* data = nullptr) {
    avrc_msg_pass m{};
    m.op_id = id;
    m.state = state;
    m.pass_len = len;
    m.p_pass_data = data;
    m.hdr.ctype = 0x0F;  // the sender sets CONTROL
    return AVRC_PassCmd(h, label, &m);
  };
  // After label and PID come ctype, subunit and opcode. In pass-through the state is the top bit
  // of the operation byte: 0x44 released is 0x44 + 0x80 = 0xC4. The length goes out as 0 when the
  // data pointer is null or the id isn't 0x7E. Subunit info puts page & 7 above a low digit of 7,
  // so page 9 becomes 1 and the byte 0x17. Metadata cases pass a bare PDU, and the layer adds
  // opcode 00 and company 00 19 58.
  const Case cases[] = {
      {"PLAY pressed", [&] { return pass(1, 0x44, 0); }, "10 11 0e 00 48 7c 44 00"},
      {"PLAY released", [&] { return pass(2, 0x44, 1); }, "20 11 0e 00 48 7c c4 00"},
      {"PAUSE pressed", [&] { return pass(3, 0x46, 0); }, "30 11 0e 00 48 7c 46 00"},
      {"VOLUME_UP released", [&] { return pass(4, 0x41, 1); }, "40 11 0e 00 48 7c c1 00"},
      {"vendor unique with its data", [&] { return pass(5, 0x7E, 0, 2, vu_data); }, "50 11 0e 00 48 7c 7e 02 00 01"},
      {"vendor unique without data", [&] { return pass(6, 0x7E, 0, 2, nullptr); }, "60 11 0e 00 48 7c 7e 00"},
      {"operation data only for vendor unique", [&] { return pass(7, 0x44, 0, 2, vu_data); },
       "70 11 0e 00 48 7c 44 00"},
      {"pass-through response",
       [&] {
         avrc_msg_pass m{};
         m.hdr.ctype = AVRC_RSP_ACCEPT;
         m.op_id = 0x46;
         m.state = 1;
         return AVRC_PassRsp(h, 8, &m);
       },
       "82 11 0e 09 48 7c c6 00"},
      {"vendor-dependent command",
       [&] {
         avrc_msg_vendor m{};
         m.hdr.ctype = AVRC_CMD_STATUS;
         m.hdr.subunit_type = AVRC_SUB_PANEL;
         m.company_id = 0x001958;
         m.p_vendor_data = md;
         m.vendor_len = sizeof(md);
         return AVRC_VendorCmd(h, 9, &m);
       },
       "90 11 0e 01 48 00 00 19 58 10 00 00 01 03"},
      {"vendor-dependent response",
       [&] {
         avrc_msg_vendor m{};
         m.hdr.ctype = AVRC_RSP_IMPL_STBL;
         m.hdr.subunit_type = AVRC_SUB_PANEL;
         m.company_id = 0xABCDEF12;  // only 24 bits go
         return AVRC_VendorRsp(h, 10, &m);
       },
       "a2 11 0e 0c 48 00 cd ef 12"},
      {"unit info", [&] { return AVRC_UnitCmd(h, 11); }, "b0 11 0e 01 ff 30 ff ff ff ff ff"},
      {"subunit info page 0", [&] { return AVRC_SubCmd(h, 12, 0); }, "c0 11 0e 01 ff 31 07 ff ff ff ff"},
      {"subunit info page 9 keeps 3 bits", [&] { return AVRC_SubCmd(h, 13, 9); }, "d0 11 0e 01 ff 31 17 ff ff ff ff"},
      {"metadata response", [&] { return AVRC_MsgReq(h, 14, AVRC_RSP_IMPL_STBL, PduBuf(Hx("10 00 00 02 03 00"))); },
       "e2 11 0e 0c 48 00 00 19 58 10 00 00 02 03 00"},
      {"metadata command", [&] { return AVRC_MsgReq(h, 15, AVRC_CMD_STATUS, PduBuf(Hx("10 00 00 01 03"), 20)); },
       "f0 11 0e 01 48 00 00 19 58 10 00 00 01 03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.send(), AVRC_SUCCESS);
    EXPECT_EQ(SentHex(), std::vector<std::string>{c.wire});
  }
  EXPECT_EQ(AVRC_PassCmd(h, 0, nullptr), AVRC_NO_RESOURCES);
  EXPECT_EQ(AVRC_VendorCmd(h, 0, nullptr), AVRC_NO_RESOURCES);
  EXPECT_EQ(AVRC_MsgReq(h, 0, 0, nullptr), AVRC_NO_RESOURCES);
}

TEST_F(AvrcFixture, ATargetAnswersHandsUpRejectsOrDropsEachCommand) {
  Open(AVRC_CT_ACP, AVRC_CT_TARGET, 0x00AB12);
  g_user.clear();
  struct Case {
    const char* name;
    const char* frame;
    const char* answer;  // "" none
    const char* user;    // "" none
  };
  // The commands carry label 2, so answers start with 0x22. A rejection returns the received frame
  // with ctype 0x0A. Pass-through needs 5 bytes and vendor dependent 6. The length handed up
  // counts the bytes present, not the announced number: 05 followed by one byte gives len=1, and
  // 01 followed by two gives len=2. A frame that ends before its opcode is dropped in silence.
  const Case cases[] = {
      {"unit info answered by the layer", "01 ff 30 ff ff ff ff ff", "22 11 0e 0c ff 30 07 48 00 ab 12", ""},
      {"subunit info answered by the layer", "01 ff 31 07 ff ff ff ff", "22 11 0e 0c ff 31 07 48 ff ff ff", ""},
      {"PLAY pressed", "00 48 7c 44 00", "", "msg h=0 l=2 op=0x7c ctype=0x00 id=0x44 state=0 len=0"},
      {"VOLUME_UP released", "00 48 7c c1 00", "", "msg h=0 l=2 op=0x7c ctype=0x00 id=0x41 state=1 len=0"},
      {"operation data counted as present", "00 48 7c 7e 05 aa", "",
       "msg h=0 l=2 op=0x7c ctype=0x00 id=0x7e state=0 len=1 aa"},
      {"operation data longer than announced", "00 48 7c 7e 01 aa bb", "",
       "msg h=0 l=2 op=0x7c ctype=0x00 id=0x7e state=0 len=2 aa bb"},
      {"vendor dependent", "01 48 00 00 19 58 10 00 00 01 03", "",
       "msg h=0 l=2 op=0x00 ctype=0x01 co=0x001958 len=5 10 00 00 01 03"},
      {"vendor dependent without data", "01 48 00 00 19 58", "", "msg h=0 l=2 op=0x00 ctype=0x01 co=0x001958 len=0"},
      {"pass-through of 4 bytes rejected", "00 48 7c 44", "22 11 0e 0a 48 7c 44", ""},
      {"vendor dependent of 5 bytes rejected", "01 48 00 00 19", "22 11 0e 0a 48 00 00 19", ""},
      {"vendor dependent of 3 bytes rejected", "01 48 00", "22 11 0e 0a 48 00", ""},
      {"subunit info without its page rejected", "01 ff 31", "22 11 0e 0a ff 31", ""},
      {"an opcode this layer does not take rejected", "00 48 02 aa", "22 11 0e 0a 48 02 aa", ""},
      {"a frame without its opcode dropped", "01 48", "", ""},
      {"an empty frame dropped", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receive(kCtrlLcid, "20 11 0e " + std::string(c.frame));
    const std::vector<std::string> sent = SentHex();
    if (*c.answer) {
      EXPECT_EQ(sent, std::vector<std::string>{c.answer});
    } else {
      // sent[0] is evaluated only when the check fails, and then the list has an element.
      EXPECT_TRUE(sent.empty()) << sent[0];
    }
    if (*c.user) {
      EXPECT_EQ(g_user, std::vector<std::string>{c.user});
    } else {
      EXPECT_TRUE(g_user.empty()) << g_user[0];
    }
    g_user.clear();
  }
  // Responses are not this connection's to take.
  Receive(kCtrlLcid, "22 11 0e 0c 48 7c 44 00");
  EXPECT_TRUE(g_user.empty());
  EXPECT_TRUE(SentHex().empty());
}

TEST_F(AvrcFixture, AControllerTakesResponsesAndDropsMalformedOnes) {
  Open(AVRC_CT_INT, AVRC_CT_CONTROL);
  g_user.clear();
  struct Case {
    const char* frame;
    const char* user;
  };
  // Some bytes pack two fields: 0x48 is type 9 in the upper five bits with unit 0 below, and 0x17
  // is page 1. A first subunit entry of FF stays 255 and doesn't count as a panel. Unit info needs
  // 8 bytes, so the one with 7 is dropped like the other short frames.
  const Case cases[] = {
      {"09 48 7c c4 00", "msg h=0 l=3 op=0x7c ctype=0x09 id=0x44 state=1 len=0"},
      {"0c ff 30 07 48 00 19 58", "msg h=0 l=3 op=0x30 ctype=0x0c type=9 unit=0 co=0x001958"},
      {"0c ff 31 07 48 ff ff ff", "msg h=0 l=3 op=0x31 ctype=0x0c page=0 panel=1 first=9"},
      {"0c ff 31 17 ff", "msg h=0 l=3 op=0x31 ctype=0x0c page=1 panel=0 first=255"},
      {"0c 48 00 00 19 58 31 00 00 00", "msg h=0 l=3 op=0x00 ctype=0x0c co=0x001958 len=4 31 00 00 00"},
      {"09 48 7c c4", ""},
      {"0c 48 00 00 19", ""},
      {"0c ff 30 07 48 00 19", ""},
      {"0c ff 31", ""},
      {"08 48 02", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    Receive(0x41, "32 11 0e " + std::string(c.frame));
    if (*c.user) {
      EXPECT_EQ(g_user, std::vector<std::string>{c.user});
    } else {
      EXPECT_TRUE(g_user.empty()) << g_user[0];
    }
    EXPECT_TRUE(SentHex().empty());
    g_user.clear();
  }
  // A command to a controller-only connection is dropped, not rejected.
  Receive(0x41, "30 11 0e 00 48 7c 44 00");
  Receive(0x41, "30 11 0e 00 48 7c 44");
  EXPECT_TRUE(g_user.empty());
  EXPECT_TRUE(SentHex().empty());
  // A peer without AVRCP (invalid PID) removes the connection.
  lower.calls.clear();
  Receive(0x41, "33 11 0e");
  EXPECT_EQ(lower.calls, std::vector<std::string>{"DisconnectReq 0x41"});
}

TEST_F(AvrcFixture, AFailedConnectReachesTheUserAsClose) {
  avrc_conn_rec rec{UserCtrl, UserMsg, 0, AVRC_CT_INT, AVRC_CT_CONTROL};
  uint8_t h = 0xFF;
  ASSERT_EQ(AVRC_Open(&h, &rec, kPeer), AVRC_SUCCESS);
  // Result 4 goes through unchanged with event 1. The connection is gone by then, so closing it
  // returns AVCTP's own bad handle code.
  avct_l2c_connect_cfm_cback(0x41, 4);
  EXPECT_EQ(g_user, std::vector<std::string>{"ctrl h=0 ev=1 r=4"});
  EXPECT_EQ(AVRC_Close(h), AVCT_BAD_HANDLE);
}

TEST_F(AvrcFixture, AvctpEventsReachTheUserMapped) {
  const uint8_t h = Open(AVRC_CT_ACP, AVRC_CT_TARGET);
  ASSERT_EQ(AVCT_CreateBrowse(h, AVCT_ACP), AVCT_SUCCESS);
  avct_l2c_congestion_ind_cback(kCtrlLcid, TRUE);
  avct_l2c_congestion_ind_cback(kCtrlLcid, FALSE);
  avct_l2c_br_connect_ind_cback(kPeer, kBrLcid, AVCT_BR_PSM, 3);
  l2c_cfg_info cfg{};
  avct_l2c_br_config_ind_cback(kBrLcid, &cfg);
  l2c_cfg_info ok{};
  avct_l2c_br_config_cfm_cback(kBrLcid, &ok);
  avct_l2c_br_congestion_ind_cback(kBrLcid, TRUE);
  avct_l2c_br_congestion_ind_cback(kBrLcid, FALSE);
  // Losing the browsing channel first gives event 5, and the loss of the control channel then
  // gives event 1; both carry result 5.
  avct_l2c_br_disconnect_ind_cback(kBrLcid, TRUE);
  avct_l2c_disconnect_ind_cback(kCtrlLcid, TRUE);
  EXPECT_EQ(g_user, (std::vector<std::string>{"ctrl h=0 ev=0 r=0", "ctrl h=0 ev=2 r=0", "ctrl h=0 ev=3 r=0",
                                              "ctrl h=0 ev=4 r=0", "ctrl h=0 ev=6 r=0", "ctrl h=0 ev=7 r=0",
                                              "ctrl h=0 ev=5 r=5", "ctrl h=0 ev=1 r=5"}));
}

TEST_F(AvrcFixture, MetadataSendsLoseNoBufferOnAnyPath) {
  const uint8_t h = Open(AVRC_CT_ACP, AVRC_CT_TARGET);
  // Taken after Open, so buffers the connection itself holds don't enter the balance.
  zml::test::PoolAccounting before;
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(AVRC_MsgReq(h, uint8_t(i & 0x0F), AVRC_RSP_IMPL_STBL, PduBuf(Hx("10 00 00 02 03 00"))), AVRC_SUCCESS);
  }
  EXPECT_EQ(lower.sent.size(), 10000u);
  lower.sent.clear();
  // A bad handle, and a PDU too long for any frame, free the buffer too.
  EXPECT_EQ(AVRC_MsgReq(2, 0, AVRC_RSP_IMPL_STBL, PduBuf(Hx("10"))), AVCT_BAD_HANDLE);
  // So large a request may be refused, and the step is then skipped. 0xFFE0 is only 31 below the
  // largest 16-bit length, too near it for headers and offsets to be added. The buffer belongs to
  // AVRC_MsgReq even when the send fails, so it isn't freed here.
  BT_HDR* big = static_cast<BT_HDR*>(GKI_getbuf(0xFFF0));
  if (big != nullptr) {
    big->offset = 0;
    big->len = 0xFFE0;
    big->layer_specific = 0;
    EXPECT_EQ(AVRC_MsgReq(h, 0, AVRC_RSP_IMPL_STBL, big), AVRC_NO_RESOURCES);
  }
  EXPECT_TRUE(before.AllReturned());
}

TEST_F(AvrcFixture, TheRecordAndTheSearchTakeOnlyTheirUuids) {
  EXPECT_EQ(AVRC_AddRecord(0x1108, "x", "y", 1, 0x10001), AVRC_BAD_PARAM);
  lower.calls.clear();
  EXPECT_EQ(AVRC_AddRecord(UUID_SERVCLASS_AV_REM_CTRL_TARGET, "Target", "", 0x0002, 0x10001), AVRC_SUCCESS);
  // Numbers are recorded in decimal: 65537 is the record handle 0x10001, 4364 is 0x110C and 4366
  // is 0x110E. The value 00 02 is the fourth argument, high byte first. The name is stored with
  // its closing zero, seven bytes for Target.
  EXPECT_EQ(lower.calls, (std::vector<std::string>{"ServiceClass 65537 1 4364", "Protocols 256:23 23:256",
                                                   "Profile 4366 256", "Attr 785 type 1 00 02",
                                                   "Attr 256 type 4 54 61 72 67 65 74 00", "UuidSeq 5 4098"}));
  lower.sdp_ok = false;
  EXPECT_EQ(AVRC_AddRecord(UUID_SERVCLASS_AV_REMOTE_CONTROL, nullptr, nullptr, 1, 0x10001), AVRC_FAIL);
  lower.sdp_ok = true;

  // The search uses these bytes as an sdp_discovery_db, hence the alignment; static storage keeps
  // them valid for as long as a search may run.
  alignas(8) static uint8_t db[512];
  avrc_sdp_db_params p{sizeof(db), reinterpret_cast<sdp_discovery_db*>(db), 0, nullptr};
  static uint16_t done = 0xFFFF;
  // Without captures the lambda converts to a plain function pointer, which works because done is
  // static. The starting value 0xFFFF tells a callback with status 0 from none at all.
  auto cb = [](uint16_t s) { done = s; };
  EXPECT_EQ(AVRC_FindService(UUID_SERVCLASS_AV_REMOTE_CONTROL, kPeer, &p, nullptr), AVRC_BAD_PARAM);
  EXPECT_EQ(AVRC_FindService(0x1108, kPeer, &p, cb), AVRC_BAD_PARAM);
  lower.calls.clear();
  EXPECT_EQ(AVRC_FindService(UUID_SERVCLASS_AV_REMOTE_CONTROL, kPeer, &p, cb), AVRC_SUCCESS);
  EXPECT_EQ(lower.calls, (std::vector<std::string>{"InitDb 4366 attrs 6", "Search"}));
  // One search at a time: until SdpDone ends the first, another is refused.
  EXPECT_EQ(AVRC_FindService(UUID_SERVCLASS_AV_REMOTE_CONTROL, kPeer, &p, cb), AVRC_NO_RESOURCES);
  SdpDone(0);
  EXPECT_EQ(done, 0);
  lower.sdp_ok = false;
  // A search that fails to start leaves nothing pending, so the next call succeeds without an
  // SdpDone in between.
  EXPECT_EQ(AVRC_FindService(UUID_SERVCLASS_AV_REM_CTRL_TARGET, kPeer, &p, cb), AVRC_FAIL);
  lower.sdp_ok = true;
  EXPECT_EQ(AVRC_FindService(UUID_SERVCLASS_AV_REM_CTRL_TARGET, kPeer, &p, cb), AVRC_SUCCESS);
  SdpDone(0);
}

}  // namespace
}  // namespace avct_test
