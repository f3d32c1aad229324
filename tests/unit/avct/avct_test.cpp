// AVCTP over the recording L2CAP double: fragmentation of every length at
// several MTUs and its reassembly, reassembly at every split, malformed
// packet sequences, PIDs nobody serves, connections and their collisions,
// congestion and the browsing channel.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/avct/avct_lower_double.h"

namespace avct_test {
namespace {

// Drives AVCTP from both sides: messages go in through AVCT_MsgReq, packets through Receive or
// direct calls of the avct_l2c callbacks. What leaves downwards is read from lower.sent and
// lower.calls, what goes up from msgs and events. These recordings keep growing within a test, so
// steps that compare a whole list first take or clear it. MsgBuf leaves AVCT_MSG_OFFSET bytes
// ahead of the payload for the headers, and its callers hand the buffer over without freeing it,
// even where the send is refused.
BT_HDR* MsgBuf(const Bytes& b, uint16_t layer = AVCT_DATA_CTRL) {
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(uint16_t(BT_HDR_SIZE + AVCT_MSG_OFFSET + b.size())));
  p->event = 0;
  p->offset = AVCT_MSG_OFFSET;
  p->len = uint16_t(b.size());
  p->layer_specific = layer;
  if (!b.empty()) memcpy(bt_hdr_payload(p), b.data(), b.size());
  return p;
}

// Since 7 is odd, the byte values repeat only after 256 bytes, so a fragment that is lost, doubled
// or out of place shows in the comparison. Seed 3 gives 3, 10, 17 and so on, wrapping at 256.
Bytes Pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + seed);
  return b;
}

class AvctFixture : public AvctTest {
 protected:
  // An initiator connection whose link is up with the peer's MTU.
  uint8_t OpenLink(uint16_t mtu) {
    const uint8_t h = Conn(AVCT_INT);
    // Conn has to come first: its connect request takes next_lcid and moves it on, so next_lcid -
    // 1 is the channel just asked for. In a fresh test that is 0x41, with 0x42 next.
    ChannelUp(lower.next_lcid - 1, mtu);
    return h;
  }
};

TEST_F(AvctFixture, EveryLengthIsCutToTheMtuAndReassembledWhole) {
  for (uint16_t mtu : {48, 335, 672}) {
    SCOPED_TRACE("mtu " + std::to_string(mtu));
    const uint8_t h = OpenLink(mtu);
    const uint16_t lcid = avct_cb.ccb[h].p_lcb->ch_lcid;
    const size_t max_len = mtu == 672 ? 1650 : 3u * mtu + 5;
    for (size_t len = 1; len <= max_len; ++len) {
      const Bytes m = Pattern(len, uint8_t(len));
      const uint8_t label = uint8_t(len & 0x0F);
      ASSERT_EQ(AVCT_MsgReq(h, label, AVCT_RSP, MsgBuf(m)), AVCT_SUCCESS);
      std::vector<Sent> sent = TakeSent();
      ASSERT_FALSE(sent.empty());
      size_t data = 0;
      // A single packet has a 3-byte header, so it carries at most mtu - 3 bytes. At MTU 48, 45
      // bytes go out whole, while 46 become a start with 44 bytes and an end with 2.
      if (len < mtu - 2u) {
        ASSERT_EQ(sent.size(), 1u) << len;
        EXPECT_EQ(Hex({sent[0].bytes.begin(), sent[0].bytes.begin() + 3}),
                  Hex({uint8_t(label << 4 | AVCT_RSP), 0x11, 0x0E}));
        data = sent[0].bytes.size() - 3;
      } else {
        // The start carries mtu - 4 bytes and each later packet up to mtu - 1; adding mtu - 2
        // before the division rounds up. At MTU 48, 91 bytes give 1 + 93 / 47 = 2 packets and 92
        // give 1 + 94 / 47 = 3. This branch has len >= mtu - 2, so the unsigned subtraction can't
        // wrap.
        const size_t nosp = 1 + (len - (mtu - 4) + (mtu - 2)) / (mtu - 1);
        ASSERT_EQ(sent.size(), nosp) << len;
        for (size_t i = 0; i < sent.size(); ++i) {
          const Bytes& b = sent[i].bytes;
          ASSERT_LE(b.size(), mtu);
          const uint8_t type = (b[0] >> 2) & 3;
          EXPECT_EQ(b[0] >> 4, label);
          EXPECT_EQ(b[0] & 3, AVCT_RSP);
          if (i == 0) {
            EXPECT_EQ(type, AVCT_PKT_TYPE_START);
            EXPECT_EQ(b.size(), mtu);
            EXPECT_EQ(b[1], nosp);
            EXPECT_EQ(b[2], 0x11);
            EXPECT_EQ(b[3], 0x0E);
            data += b.size() - 4;
          } else {
            EXPECT_EQ(type, i + 1 == sent.size() ? AVCT_PKT_TYPE_END : AVCT_PKT_TYPE_CONT);
            if (i + 1 < sent.size()) {
              EXPECT_EQ(b.size(), mtu);
            }
            // An end packet must hold at least one data byte, so a message that exactly fills its
            // packets isn't followed by an empty one.
            EXPECT_GE(b.size(), 2u);
            data += b.size() - 1;
          }
        }
      }
      ASSERT_EQ(data, len);
      // Back through the receive path: the connection of the PID gets it whole.
      for (const Sent& s : sent) Receive(lcid, s.bytes);
      ASSERT_EQ(msgs.size(), 1u) << len;
      EXPECT_EQ(msgs[0].bytes, m) << len;
      EXPECT_EQ(msgs[0].label, label);
      EXPECT_EQ(msgs[0].cr, AVCT_RSP);
      msgs.clear();
    }
    avct_l2c_disconnect_ind_cback(lcid, TRUE);
    events.clear();
  }
}

TEST_F(AvctFixture, SevenHundredBytesOverMtu672AreAStartOf668AndAnEndOf32) {
  const uint8_t h = OpenLink(672);
  ASSERT_EQ(AVCT_MsgReq(h, 5, AVCT_CMD, MsgBuf(Pattern(700))), AVCT_SUCCESS);
  std::vector<Sent> s = TakeSent();
  ASSERT_EQ(s.size(), 2u);
  // 0x54 is label 5, type start and command; 02 is the packet count. The 4-byte header leaves 672
  // - 4 = 668 bytes, and the end, 0x5C, takes the remaining 700 - 668 = 32.
  EXPECT_EQ(Hex({s[0].bytes.begin(), s[0].bytes.begin() + 4}), "54 02 11 0e");
  EXPECT_EQ(s[0].bytes.size(), 4u + 668);
  EXPECT_EQ(s[1].bytes[0], 0x5C);
  EXPECT_EQ(s[1].bytes.size(), 1u + 32);
}

TEST_F(AvctFixture, ReassemblyTakesEverySplitIntoTwoAndThreePackets) {
  const uint8_t h = Conn(AVCT_ACP);
  PeerOpens();
  (void)h;
  const Bytes m = Pattern(40, 3);
  auto start = [&](uint8_t nosp, size_t n) {
    Bytes b = {0x74, nosp, 0x11, 0x0E};
    b.insert(b.end(), m.begin(), m.begin() + n);
    return b;
  };
  auto part = [&](uint8_t type, size_t from, size_t to) {
    // The shift binds before the OR, so a continue packet begins with 0x78 and an end with 0x7C,
    // both with label 7 like the start.
    Bytes b = {uint8_t(0x70 | type << 2)};
    b.insert(b.end(), m.begin() + from, m.begin() + to);
    return b;
  };
  // Both bounds are included, so starts, continues and ends without data occur too. The 40 bytes
  // give 41 splits in two and 861 in three.
  for (size_t i = 0; i <= m.size(); ++i) {
    Receive(kCtrlLcid, start(2, i));
    Receive(kCtrlLcid, part(AVCT_PKT_TYPE_END, i, m.size()));
    ASSERT_EQ(msgs.size(), 1u) << i;
    EXPECT_EQ(msgs[0].bytes, m) << i;
    EXPECT_EQ(msgs[0].label, 7);
    msgs.clear();
    for (size_t j = i; j <= m.size(); ++j) {
      Receive(kCtrlLcid, start(3, i));
      Receive(kCtrlLcid, part(AVCT_PKT_TYPE_CONT, i, j));
      Receive(kCtrlLcid, part(AVCT_PKT_TYPE_END, j, m.size()));
      ASSERT_EQ(msgs.size(), 1u) << i << "/" << j;
      EXPECT_EQ(msgs[0].bytes, m) << i << "/" << j;
      msgs.clear();
    }
  }
}

TEST_F(AvctFixture, MalformedPacketSequencesDeliverNothingAndLoseNoBuffer) {
  Conn(AVCT_ACP);
  PeerOpens();
  const std::string big(600 * 3, 'a');
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
  };
  const Bytes big_start = [] {
    // The announced count of 255 keeps the packet number from being the limit: the start and three
    // continues bring 2400 data bytes, and their size is what ends the reassembly. The short end
    // packet after them must then find nothing to finish.
    Bytes b = {0x04, 0xFF, 0x11, 0x0E};
    b.resize(4 + 600, 0xAA);
    return b;
  }();
  const Bytes big_cont = [] {
    Bytes b = {0x08};
    b.resize(1 + 600, 0xBB);
    return b;
  }();
  // All cases but one single packet use label 0, where 04 is a start, 08 a continue and 0C an end.
  // In the last case the single packet is itself dropped for its IPID bit, yet it still discards
  // the unfinished start, so the end after it delivers nothing.
  const Case cases[] = {
      {"empty packet", {Hx("")}},
      {"single shorter than its header", {Hx("00 11")}},
      {"start shorter than its header", {Hx("04 02 11")}},
      {"end without a start", {Hx("0c 01 02")}},
      {"continue without a start", {Hx("08 01")}},
      {"start announcing one packet", {Hx("04 01 11 0e aa"), Hx("0c bb")}},
      {"start announcing no packet", {Hx("04 00 11 0e aa"), Hx("0c bb")}},
      {"end before the announced number", {Hx("04 03 11 0e aa"), Hx("0c bb")}},
      {"continue where the end is due", {Hx("04 02 11 0e aa"), Hx("08 bb"), Hx("0c cc")}},
      {"message past the reassembly buffer", {big_start, big_cont, big_cont, big_cont, Hx("0c cc")}},
      {"command with C/R 0 and IPID 1", {Hx("01 11 0e aa")}},
      {"start then a single loses the start", {Hx("04 02 11 0e aa"), Hx("01 11 0e"), Hx("0c bb")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Bytes& b : c.packets) Receive(kCtrlLcid, b);
    EXPECT_TRUE(msgs.empty());
    EXPECT_TRUE(lower.sent.empty());
    // The link still takes a good message.
    Receive(kCtrlLcid, "22 11 0e 01 02");
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(Hex(msgs[0].bytes), "01 02");
    msgs.clear();
  }
}

TEST_F(AvctFixture, APidNobodyServesIsAnsweredWithTheIpidBitOnCommandsOnly) {
  Conn(AVCT_ACP);
  PeerOpens();
  Receive(kCtrlLcid, "30 11 0f aa");
  // 0x30 is a command with label 3; the reply 0x33 keeps the label, sets the response and IPID
  // bits and repeats the PID without the data.
  EXPECT_EQ(SentHex(), std::vector<std::string>{"33 11 0f"});
  Receive(kCtrlLcid, "32 11 0f aa");
  EXPECT_TRUE(SentHex().empty());
  EXPECT_TRUE(msgs.empty());
  Receive(kCtrlLcid, "33 11 0e");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].cr, AVCT_REJ);
}

TEST_F(AvctFixture, ConnectionsBindUnbindAndReportEveryOpenAttempt) {
  // A second initiator with the PID on the same link is refused.
  const uint8_t h = Conn(AVCT_INT);
  EXPECT_EQ(lower.calls.back(), "ConnectReq 23 -> 0x41");
  Conn(AVCT_INT, 0x110E, 0, AVCT_PID_IN_USE);
  ChannelUp(0x41);
  EXPECT_EQ(events, std::vector<std::string>{"CONNECT_CFM h=0 r=0"});
  // Another PID binds to the open link at once.
  const uint8_t h2 = Conn(AVCT_INT, 0x1234);
  EXPECT_EQ(events.back(), "CONNECT_CFM h=1 r=0");
  EXPECT_EQ(AVCT_RemoveConn(h2), AVCT_SUCCESS);
  EXPECT_EQ(events.back(), "DISCONNECT_CFM h=1 r=0");
  lower.calls.clear();
  // While h was bound, removing h2 left the link up. Now the last connection goes, so the link is
  // closed, and the disconnect event for h comes only with L2CAP's confirmation.
  EXPECT_EQ(AVCT_RemoveConn(h), AVCT_SUCCESS);
  EXPECT_EQ(lower.calls, std::vector<std::string>{"DisconnectReq 0x41"});
  avct_l2c_disconnect_cfm_cback(0x41, 0);
  EXPECT_EQ(events.back(), "DISCONNECT_CFM h=0 r=0");
  EXPECT_EQ(AVCT_RemoveConn(h), AVCT_BAD_HANDLE);
  EXPECT_EQ(AVCT_MsgReq(h, 0, AVCT_CMD, MsgBuf(Hx("01"))), AVCT_BAD_HANDLE);

  // A refused connect request and a failed confirmation both end in a
  // connect confirmation with the failure.
  events.clear();
  lower.next_lcid = 0;
  Conn(AVCT_INT);
  EXPECT_EQ(events, std::vector<std::string>{"CONNECT_CFM h=0 r=5"});
  lower.next_lcid = 0x60;
  Conn(AVCT_INT);
  avct_l2c_connect_cfm_cback(0x60, 4);
  EXPECT_EQ(events.back(), "CONNECT_CFM h=0 r=4");
  EXPECT_EQ(avct_cb.lcb[0].allocated, 0);

  // An acceptor without a link takes no message.
  const uint8_t a = Conn(AVCT_ACP);
  EXPECT_EQ(AVCT_MsgReq(a, 0, AVCT_CMD, MsgBuf(Hx("01"))), AVCT_NOT_OPEN);
  // A null message is refused before the link is looked at, hence a different result for the same
  // unopened handle.
  EXPECT_EQ(AVCT_MsgReq(a, 0, AVCT_CMD, nullptr), AVCT_NO_RESOURCES);
  // The peer's link binds it; the link's loss unbinds but keeps it.
  PeerOpens();
  EXPECT_EQ(events.back(), "CONNECT_IND h=0 r=0");
  avct_l2c_disconnect_ind_cback(kCtrlLcid, TRUE);
  EXPECT_EQ(events.back(), "DISCONNECT_IND h=0 r=5");
  PeerOpens(0x44);
  EXPECT_EQ(events.back(), "CONNECT_IND h=0 r=0");
}

TEST_F(AvctFixture, APeersLinkWinsACollisionOnlyForAPassiveConnection) {
  Conn(AVCT_INT, 0x110E, AVCT_PASSIVE);
  avct_l2c_connect_ind_cback(kPeer, kCtrlLcid, AVCT_PSM, 9);
  EXPECT_EQ(lower.calls[lower.calls.size() - 2], "ConnectRsp id 9 lcid 0x40 result 0");
  // The channel opens once both directions are configured. The event is a confirmation and not an
  // indication, since this side had asked to connect, even though the peer's channel is the one
  // used.
  l2c_cfg_info cfg{};
  avct_l2c_config_ind_cback(kCtrlLcid, &cfg);
  l2c_cfg_info ok{};
  avct_l2c_config_cfm_cback(kCtrlLcid, &ok);
  EXPECT_EQ(events, std::vector<std::string>{"CONNECT_CFM h=0 r=0"});
  lower.calls.clear();
  // The late answer to this side's own request finds a link already open, so its channel 0x41 is
  // closed and 0x40 stays in use.
  avct_l2c_connect_cfm_cback(0x41, L2CAP_CONN_OK);
  EXPECT_EQ(lower.calls, std::vector<std::string>{"DisconnectReq 0x41"});
  EXPECT_EQ(avct_cb.lcb[0].conflict_lcid, 0);
  EXPECT_EQ(avct_cb.lcb[0].ch_lcid, kCtrlLcid);

  // Without the flag the peer's channel is refused.
  avct_l2c_disconnect_ind_cback(kCtrlLcid, TRUE);
  Conn(AVCT_INT);
  lower.calls.clear();
  avct_l2c_connect_ind_cback(kPeer, 0x48, AVCT_PSM, 10);
  EXPECT_EQ(lower.calls, std::vector<std::string>{"ConnectRsp id 10 lcid 0x48 result 4"});
}

TEST_F(AvctFixture, CongestionHoldsPacketsUntilItClears) {
  const uint8_t h = OpenLink(48);
  lower.write_result = L2CAP_DW_CONGESTED;
  AVCT_MsgReq(h, 1, AVCT_CMD, MsgBuf(Pattern(10)));
  avct_l2c_congestion_ind_cback(0x41, TRUE);
  EXPECT_EQ(events.back(), "CONG h=0 r=0");
  // 100 bytes at MTU 48 make packets of 44, 47 and 9 data bytes, all held back. The one packet
  // taken below is the first message, which went out although the write reported congestion.
  AVCT_MsgReq(h, 2, AVCT_CMD, MsgBuf(Pattern(100)));
  EXPECT_EQ(TakeSent().size(), 1u);
  lower.write_result = L2CAP_DW_SUCCESS;
  avct_l2c_congestion_ind_cback(0x41, FALSE);
  EXPECT_EQ(events.back(), "UNCONG h=0 r=0");
  std::vector<Sent> s = TakeSent();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].bytes[0], 0x24);
  EXPECT_EQ(s[2].bytes[0], 0x2C);
}

TEST_F(AvctFixture, BrowsingChannelTakesSinglePacketsWithinItsMtu) {
  const uint8_t h = Conn(AVCT_ACP);
  EXPECT_EQ(AVCT_CreateBrowse(h, AVCT_ACP), AVCT_SUCCESS);
  PeerOpens();
  lower.calls.clear();
  avct_l2c_br_connect_ind_cback(kPeer, kBrLcid, AVCT_BR_PSM, 9);
  EXPECT_EQ(lower.calls, (std::vector<std::string>{"ErtmConnectRsp id 9 lcid 0x50 result 0",
                                                   "ConfigReq 0x50 mtu 672 fcr 3"}));
  lower.calls.clear();
  // An MTU below the browsing minimum is refused proposing it; one above
  // the maximum is lowered.
  l2c_cfg_info small{};
  small.mtu_present = TRUE;
  small.mtu = 200;
  avct_l2c_br_config_ind_cback(kBrLcid, &small);
  l2c_cfg_info large{};
  large.mtu_present = TRUE;
  large.mtu = 4000;
  avct_l2c_br_config_ind_cback(kBrLcid, &large);
  EXPECT_EQ(lower.calls, (std::vector<std::string>{"ConfigRsp 0x50 result 1 mtu 335",
                                                   "ConfigRsp 0x50 result 0 mtu 1691"}));
  l2c_cfg_info ok{};
  avct_l2c_br_config_cfm_cback(kBrLcid, &ok);
  EXPECT_EQ(events.back(), "BR_CONNECT_IND h=0 r=0");
  EXPECT_EQ(AVCT_GetBrowseMtu(h), 1691);

  // 0x14 is a start packet, which this channel doesn't reassemble, and the next packet is shorter
  // than the 3-byte header. Both are dropped without a reply.
  Receive(kBrLcid, Hx("14 02 11 0e aa"), true);
  Receive(kBrLcid, Hx("10 11"), true);
  EXPECT_TRUE(msgs.empty());
  Receive(kBrLcid, Hx("10 11 0e aa bb"), true);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(Hex(msgs[0].bytes), "aa bb");
  Receive(kBrLcid, Hx("20 11 0f aa"), true);
  std::vector<Sent> s = TakeSent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].lcid, kBrLcid);
  EXPECT_EQ(Hex(s[0].bytes), "23 11 0f");

  EXPECT_EQ(AVCT_MsgReq(h, 4, AVCT_RSP, MsgBuf(Pattern(5), AVCT_DATA_BROWSE)), AVCT_SUCCESS);
  // 1689 bytes plus the 3-byte header make 1692, one over the MTU of 1691. The call still returns
  // success, but only the 5-byte message before it is sent; 1688 bytes would be the longest to
  // fit.
  EXPECT_EQ(AVCT_MsgReq(h, 4, AVCT_RSP, MsgBuf(Pattern(1689), AVCT_DATA_BROWSE)), AVCT_SUCCESS);
  s = TakeSent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(Hex({s[0].bytes.begin(), s[0].bytes.begin() + 3}), "42 11 0e");
  EXPECT_EQ(s[0].bytes.size(), 8u);

  // Removing the connection closes the browsing channel first.
  lower.calls.clear();
  EXPECT_EQ(AVCT_RemoveConn(h), AVCT_SUCCESS);
  EXPECT_EQ(lower.calls, (std::vector<std::string>{"DisconnectReq 0x50", "DisconnectReq 0x40"}));
  avct_l2c_br_disconnect_cfm_cback(kBrLcid, 0);
  avct_l2c_disconnect_cfm_cback(kCtrlLcid, 0);
  EXPECT_EQ(events.back(), "DISCONNECT_CFM h=0 r=0");
  EXPECT_EQ(avct_cb.ccb[0].allocated, 0);
}

TEST_F(AvctFixture, ABrowsingMessageBeforeTheChannelOpensIsKeptAndSentOnOpen) {
  const uint8_t h = OpenLink(672);
  EXPECT_EQ(AVCT_CreateBrowse(h, AVCT_INT), AVCT_SUCCESS);
  EXPECT_EQ(lower.calls.back(), "ErtmConnectReq 27 mode 3 -> 0x42");
  EXPECT_EQ(AVCT_MsgReq(h, 6, AVCT_CMD, MsgBuf(Hx("71 00 01"), AVCT_DATA_BROWSE)), AVCT_SUCCESS);
  // Only one message is held while the channel opens: this one replaces the first, so label 7 is
  // all that goes out later.
  EXPECT_EQ(AVCT_MsgReq(h, 7, AVCT_CMD, MsgBuf(Hx("71 00 02"), AVCT_DATA_BROWSE)), AVCT_SUCCESS);
  EXPECT_TRUE(lower.sent.empty());
  avct_l2c_br_connect_cfm_cback(0x42, L2CAP_CONN_OK);
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = 400;
  avct_l2c_br_config_ind_cback(0x42, &cfg);
  l2c_cfg_info ok{};
  avct_l2c_br_config_cfm_cback(0x42, &ok);
  EXPECT_EQ(events.back(), "BR_CONNECT_CFM h=0 r=0");
  EXPECT_EQ(SentHex(), std::vector<std::string>{"70 11 0e 71 00 02"});
}

}  // namespace
}  // namespace avct_test
