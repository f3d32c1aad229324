// The OBEX server through the port double: target checks, the CONNECT
// response with Connection Id and Who, Connection Id checks of requests,
// PUT types, GET merging, ABORT, authentication, partial writes, reassembly.
#include <cstring>

#include "tests/unit/obex/obx_engine_fixture.h"

namespace obx_test {
namespace {

const BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
const Bytes kFtp = {0xF9, 0xEC, 0x7B, 0xC4, 0x95, 0x3C, 0x11, 0xD2, 0x98, 0x4E, 0x52, 0x54, 0x00, 0xDC, 0x9E, 0x09};

// The target has three modes: none (has_target false), any (true with an empty target) and exactly
// these bytes. The tests fill this by position, so the order of the fields matters.
struct ServerSetup {
  bool has_target = false;
  Bytes target;  // empty with has_target: any target
  bool authenticate = false;
  uint8_t get_option = 0;
  uint8_t max_sessions = 1;
};

// Drives the server from both ends. Start registers it, Connected and Send play the peer on a port
// of the double, sr_events_ shows what the profile was told, and Written returns what went back.
// Calls into the engine go through Stack, because the engine expects to run on the stack task;
// code in sr_profile_ is there already.
class ServerTest : public EngineTest {
 protected:
  obx_handle Start(const ServerSetup& s) {
    // A null p_target means a server without a target, while a target of length 0 means that any
    // is accepted.
    obx_target t{};
    t.len = static_cast<uint16_t>(s.target.size());
    if (!s.target.empty()) std::memcpy(t.target, s.target.data(), s.target.size());
    obx_sr_start_rec rec{};
    rec.p_target = s.has_target ? &t : nullptr;
    rec.p_cback = SrCback;
    // This is the receive MTU that the CONNECT response announces, and the limit above which an
    // incoming packet closes the session.
    rec.mtu = 1024;
    rec.scn = 5;
    rec.authenticate = s.authenticate;
    rec.max_sessions = s.max_sessions;
    rec.get_option = s.get_option;
    // Static, so the pointer in the record stays valid after Start has returned.
    static const uint8_t realm[] = "phone";
    rec.p_realm = s.authenticate ? realm : nullptr;
    rec.realm_len = s.authenticate ? 5 : 0;
    obx_handle h = 0;
    // A start value that is not a result code the test expects, so a call that never ran would
    // show.
    uint8_t rc = 0xEE;
    Stack([&] { rc = OBX_StartServer(&rec, &h); });
    EXPECT_EQ(rc, OBX_SUCCESS);
    return h;
  }
  void Connected(uint16_t port = 1) {
    Stack([&] { PeerConnects(port, kPeer); });
  }
  void Send(const Bytes& b, uint16_t port = 1) {
    Stack([&] { PeerSends(port, b); });
  }
  // Packets written on the port since the last call.
  std::vector<Bytes> Written(uint16_t port = 1) {
    // Only whole packets are returned, and the stream is cleared with any incomplete tail. Tests
    // of partial writes therefore look at tx directly and let the flow resume before they call
    // this.
    Bytes& tx = g_ports.ports[port].tx;
    auto out = Packets(tx);
    tx.clear();
    return out;
  }
  // The profile accepts every CONNECT.
  void AcceptConnects() {
    // The answer is given from inside the callback, so the response is already written when Send
    // returns. Tests that need another behaviour replace the hook after the session is open.
    sr_profile_ = [](const Ev& e) {
      if (e.evt == OBX_CONNECT_REQ_EVT) OBX_ConnectRsp(e.handle, OBX_RSP_OK, nullptr);
    };
  }
  // A connected session on port 1: the server started, the peer's port
  // connected, its CONNECT (MTU 1024, these headers) accepted; what that
  // wrote and reported is dropped. The server's handle.
  obx_handle OpenSession(const ServerSetup& s = {}, const Bytes& connect_headers = {}) {
    // The order matters: the port exists only once the server has started, and the hook must be in
    // place before the CONNECT arrives, or the session would wait for an answer.
    const obx_handle h = Start(s);
    Connected();
    AcceptConnects();
    Send(Connect(1024, connect_headers));
    Written();
    sr_events_.clear();
    return h;
  }
};

struct TargetRow {
  const char* name;
  ServerSetup setup;
  Bytes headers;
  uint16_t peer_mtu;
  uint8_t rsp;      // first byte of the response
  bool conn_id;     // the response carries a Connection Id
  bool who;         // and a Who header with the server's target
};

// A refusal is the request written back, so it keeps the request's headers.
class TargetCheck : public ServerTest, public ::testing::WithParamInterface<TargetRow> {};

// The profile would accept every CONNECT, so each refusal seen here was decided by the engine
// alone.
TEST_P(TargetCheck, ConnectAnsweredByTargetRules) {
  const TargetRow& r = GetParam();
  Start(r.setup);
  Connected();
  AcceptConnects();
  Send(Connect(r.peer_mtu, r.headers));
  const auto out = Written();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0], r.rsp);
  // Both a CONNECT response and a request written back have 7 bytes before their headers, so the
  // search starts there in either case.
  EXPECT_EQ(!FindHdr(out[0], 7, 0xCB).empty(), r.conn_id);
  const Bytes who = FindHdr(out[0], 7, 0x4A);
  EXPECT_EQ(!who.empty(), r.who);
  if (r.who) {
    EXPECT_EQ(Bytes(who.begin() + 3, who.end()), r.setup.target);
  }
  if (r.rsp == 0xA0) {
    // Bytes 5 and 6 hold the MTU, high byte first: 04 00 is 1024.
    EXPECT_EQ(out[0][5] << 8 | out[0][6], 1024);  // our receive MTU
  }
  // In a refusal the Connection Id is the peer's own, such as the 9 sent by some rows, so only an
  // acceptance is compared with the assigned one.
  if (r.conn_id && r.rsp == 0xA0) {
    EXPECT_EQ(FindHdr(out[0], 7, 0xCB), ConnId(2));  // the first identifier handed out
  }
}

// A Connection Id together with a Target is a bad request (0xC0) whether or not the server has a
// target. A Target that does not match, is one byte short, or meets a server without one gets
// 0xD3, but an empty Target passes there. A peer MTU of 200 is forbidden (0xC3) without a target
// match and accepted with one, and an MTU of 0 counts as 255.
INSTANTIATE_TEST_SUITE_P(
    Table, TargetCheck,
    ::testing::Values(
        TargetRow{"AnyTargetNoTargetHeader", {true, {}}, {}, 1024, 0xA0, true, false},
        TargetRow{"MatchingTarget", {true, kFtp}, ByteHdr(0x46, kFtp), 1024, 0xA0, true, true},
        TargetRow{"WrongTarget", {true, kFtp}, ByteHdr(0x46, Bytes(16, 1)), 1024, 0xD3, false, false},
        TargetRow{"ShortTarget", {true, kFtp}, ByteHdr(0x46, Bytes(kFtp.begin(), kFtp.begin() + 15)), 1024, 0xD3, false, false},
        TargetRow{"TargetWithoutServerTarget", {}, ByteHdr(0x46, kFtp), 1024, 0xD3, false, false},
        TargetRow{"SmallPeerMtuForbidden", {}, {}, 200, 0xC3, false, false},
        TargetRow{"PeerMtuZeroTakenAs255", {}, {}, 0, 0xA0, false, false},
        TargetRow{"ConnIdAndTargetBadRequest", {true, kFtp}, Cat({ConnId(9), ByteHdr(0x46, kFtp)}), 1024, 0xC0, true, false},
        TargetRow{"ConnIdToServerWithoutTarget", {}, ConnId(9), 1024, 0xD3, true, false},
        TargetRow{"AnyTargetWithTargetHeader", {true, {}}, ByteHdr(0x46, kFtp), 1024, 0xA0, true, false},
        TargetRow{"ConnIdAndTargetToServerWithoutTarget", {}, Cat({ConnId(9), ByteHdr(0x46, kFtp)}), 1024, 0xC0, true,
                  false},
        TargetRow{"EmptyTargetToServerWithoutTarget", {}, ByteHdr(0x46, {}), 1024, 0xA0, false, false},
        TargetRow{"MatchingTargetSmallPeerMtu", {true, kFtp}, ByteHdr(0x46, kFtp), 200, 0xA0, true, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(ServerTest, ConnectionIdCheckOfRequests) {
  // A session opened with a target gets a Connection Id, here 2, and has to see it in requests.
  // Sessions opened without a target, as in most other tests, need none.
  OpenSession({true, kFtp}, ByteHdr(0x46, kFtp));
  // A PUT without Connection Id in CONN is refused with Service Unavailable.
  Send(Pkt(0x02, {}, ByteHdr(0x48, {'a'})));
  auto out = Written();
  ASSERT_EQ(out.size(), 1u);
  // The refusal carries the session's own Connection Id although the request had none.
  EXPECT_EQ(out[0], Pkt(0xD3, {}, ConnId(2)));
  // With it, the first packet reaches the profile; its continuation needs none.
  sr_profile_ = [](const Ev& e) {
    if (e.evt == OBX_PUT_REQ_EVT) OBX_PutRsp(e.handle, e.param.put.final ? OBX_RSP_OK : OBX_RSP_CONTINUE, nullptr);
  };
  sr_events_.clear();
  // The non-final packet (0x02) is answered with Continue, 0x90, and the final one (0x82) with OK,
  // 0xA0. The check applies to the first packet of an operation, so the second may leave the
  // identifier out.
  Send(Pkt(0x02, {}, Cat({ConnId(2), ByteHdr(0x48, {'a'})})));
  Send(Pkt(0x82, {}, ByteHdr(0x49, {'b'})));
  out = Written();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], Pkt(0x90, {}, {}));
  EXPECT_EQ(out[1], Pkt(0xA0, {}, {}));
  ASSERT_EQ(sr_events_.size(), 2u);
  EXPECT_EQ(sr_events_[1].param.put.final, 1);
  // A wrong Connection Id is refused.
  Send(Pkt(0x82, {}, Cat({ConnId(3), ByteHdr(0x49, {'b'})})));
  out = Written();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0], 0xD3);
}

struct PutTypeRow {
  const char* name;
  Bytes headers;
  uint8_t type;
};

class PutType : public ServerTest, public ::testing::WithParamInterface<PutTypeRow> {};

// The type comes from the body headers of a PUT that ends in its first packet. A name alone
// deletes, an empty End of Body creates an empty object, and one with data is an ordinary PUT.
TEST_P(PutType, OnePacketPutType) {
  OpenSession();
  Send(Pkt(0x82, {}, Cat({ByteHdr(0x01, {0, 'x', 0, 0}), GetParam().headers})));
  ASSERT_EQ(sr_events_.size(), 1u);
  EXPECT_EQ(sr_events_[0].evt, OBX_PUT_REQ_EVT);
  EXPECT_EQ(sr_events_[0].param.put.type, GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(Table, PutType,
                         ::testing::Values(PutTypeRow{"Delete", {}, OBX_PT_DELETE},
                                           PutTypeRow{"CreateEmpty", ByteHdr(0x49, {}), OBX_PT_CREATE},
                                           PutTypeRow{"Normal", ByteHdr(0x49, {'z'}), OBX_PT_PUT}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ServerTest, GetInThreePacketsAnsweredWithContinueTwiceAndReportedOnce) {
  OpenSession();
  // 0x03 is a GET with more packets to come and 0x83 its last one. The engine answers the first
  // two itself and holds their headers back, so the profile sees nothing until the request is
  // complete.
  Send(Pkt(0x03, {}, ByteHdr(0x42, {'x', '-', 'o', 'b', 'e', 'x', 0})));
  Send(Pkt(0x03, {}, ByteHdr(0x01, {0, 'a', 0, 0})));
  EXPECT_TRUE(sr_events_.empty());
  Send(Pkt(0x83, {}, ByteHdr(0x4C, {0x01, 0x01, 0x05})));
  auto out = Written();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], Pkt(0x90, {}, {}));
  EXPECT_EQ(out[1], Pkt(0x90, {}, {}));
  ASSERT_EQ(sr_events_.size(), 1u);
  EXPECT_EQ(sr_events_[0].evt, OBX_GET_REQ_EVT);
  // The merged packet looks as if it had arrived in one piece: the final opcode, the headers of
  // all three packets in order, and a length that covers them, 3 + 10 + 7 + 6 = 26.
  EXPECT_EQ(sr_events_[0].pkt, Pkt(0x83, {}, Cat({ByteHdr(0x42, {'x', '-', 'o', 'b', 'e', 'x', 0}),
                                                  ByteHdr(0x01, {0, 'a', 0, 0}), ByteHdr(0x4C, {0x01, 0x01, 0x05})})));
  Stack([&] { OBX_GetRsp(sr_events_[0].handle, OBX_RSP_OK, nullptr); });
  out = Written();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Pkt(0xA0, {}, {}));
}

// An ABORT ends the merge of a GET: the next GET's packets are reported as
// they come, none of them merged into the aborted GET's first packet.
TEST_F(ServerTest, AbortEndsTheMergeOfAGet) {
  OpenSession();
  // After this packet the engine holds the first part of a GET and waits for the rest, which is
  // the state the ABORT has to clear.
  Send(Pkt(0x03, {}, ByteHdr(0x42, {'o', 'l', 'd', 0})));
  ASSERT_EQ(Written(), (std::vector<Bytes>{Pkt(0x90, {}, {})}));
  Send(Pkt(0xFF, {}, {}));
  ASSERT_EQ(sr_events_.size(), 1u);
  EXPECT_EQ(sr_events_[0].evt, OBX_ABORT_REQ_EVT);
  Stack([&] { OBX_AbortRsp(sr_events_[0].handle, OBX_RSP_OK, nullptr); });
  EXPECT_EQ(Written(), (std::vector<Bytes>{Pkt(0xA0, {}, {})}));
  sr_events_.clear();
  const Bytes first = Pkt(0x83, {}, ByteHdr(0x01, {0, 'b', 0, 0}));
  Send(first);
  ASSERT_EQ(sr_events_.size(), 1u);
  // Had the old part been kept, its header with "old" would stand in front of the name here.
  EXPECT_EQ(sr_events_[0].pkt, first);
  // Continue leaves the GET running, so the next packet belongs to the same operation. The request
  // was complete before, so the packet is reported by itself, even without headers.
  Stack([&] { OBX_GetRsp(sr_events_[0].handle, OBX_RSP_CONTINUE, nullptr); });
  Written();
  const Bytes second = Pkt(0x83, {}, {});
  Send(second);
  ASSERT_EQ(sr_events_.size(), 2u);
  EXPECT_EQ(sr_events_[1].evt, OBX_GET_REQ_EVT);
  EXPECT_EQ(sr_events_[1].pkt, second);
}

TEST_F(ServerTest, GetOptionReportsEveryPacket) {
  // The fourth value sets get_option, which turns the merging off. Now the profile has to answer
  // each packet, the non-final ones too, before the peer may send the next.
  OpenSession({false, {}, false, 1});
  sr_profile_ = [](const Ev& e) {
    if (e.evt == OBX_GET_REQ_EVT) OBX_GetRsp(e.handle, OBX_RSP_CONTINUE, nullptr);
  };
  for (int i = 0; i < 3; ++i) Send(Pkt(i < 2 ? 0x03 : 0x83, {}, ByteHdr(0x01, {0, 'a', 0, 0})));
  EXPECT_EQ(sr_events_.size(), 3u);
}

TEST_F(ServerTest, AbortDuringPutSendsContinueThenAbortResponse) {
  OpenSession();
  // Without a hook the PUT stays unanswered, so the ABORT arrives while a response is still owed.
  sr_profile_ = nullptr;
  Send(Pkt(0x02, {}, ByteHdr(0x48, {'a'})));  // awaits the profile's answer
  Send(Pkt(0xFF, {}, {}));
  ASSERT_EQ(sr_events_.size(), 2u);
  EXPECT_EQ(sr_events_[1].evt, OBX_ABORT_REQ_EVT);
  Stack([&] { OBX_AbortRsp(sr_events_[1].handle, OBX_RSP_OK, nullptr); });
  auto out = Written();
  ASSERT_EQ(out.size(), 2u);
  // The peer expects one response for each request, so the owed one goes out first as Continue and
  // the answer to the ABORT follows it.
  EXPECT_EQ(out[0], Pkt(0x90, {}, {}));
  EXPECT_EQ(out[1], Pkt(0xA0, {}, {}));
  // An answer to the aborted PUT comes too late: discarded.
  Stack([&] { OBX_PutRsp(sr_events_[0].handle, OBX_RSP_OK, nullptr); });
  // The session no longer has a PUT to answer. A response written here would be taken by the peer
  // as the answer to its next request.
  EXPECT_TRUE(Written().empty());
}

TEST_F(ServerTest, ChallengeInRequestOtherThanConnectGetsBadRequest) {
  OpenSession();
  // A challenge item with tag 0, length 16 and the nonce. Only a CONNECT may carry one.
  const Bytes challenge = ByteHdr(0x4D, Cat({{0x00, 0x10}, Bytes(16, '1')}));
  Send(Pkt(0x82, {}, challenge));
  auto out = Written();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0], 0xC0);
  EXPECT_TRUE(sr_events_.empty());
  // An ABORT of a running PUT that carries a challenge: refused the same
  // way, never reported.
  sr_profile_ = [](const Ev& e) {
    if (e.evt == OBX_PUT_REQ_EVT) OBX_PutRsp(e.handle, OBX_RSP_CONTINUE, nullptr);
  };
  // The PUT is answered with Continue first, so that the ABORT meets a running operation and no
  // response is owed. The single packet expected afterwards is then the refusal alone.
  Send(Pkt(0x02, {}, ByteHdr(0x48, {'a'})));
  ASSERT_EQ(Written(), (std::vector<Bytes>{Pkt(0x90, {}, {})}));
  sr_events_.clear();
  Send(Pkt(0xFF, {}, challenge));
  out = Written();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0], 0xC0);
  EXPECT_TRUE(sr_events_.empty());
}

TEST_F(ServerTest, ProtocolViolationClosesWithoutReport) {
  OpenSession();
  sr_profile_ = nullptr;
  Send(Pkt(0x82, {}, ByteHdr(0x49, {'a'})));  // awaits the answer
  Send(Pkt(0x83, {}, {}));                    // a GET meanwhile
  // The peer may not send a new request before the last one is answered, so the engine gives up
  // the port instead of replying.
  EXPECT_EQ(g_ports.ports[1].removed, 1);
  ASSERT_GE(sr_events_.size(), 1u);
  // The first event is the PUT. Others may follow it, as long as the GET is not among them.
  for (size_t i = 1; i < sr_events_.size(); ++i) EXPECT_NE(sr_events_[i].evt, OBX_GET_REQ_EVT);
}

TEST_F(ServerTest, ConnectResponseTakenInPartCompletesThroughPartialPath) {
  Start({true, kFtp});
  Connected();
  AcceptConnects();
  // The port takes only 4 bytes of the response, so the engine has to keep the rest until the flow
  // resumes.
  g_ports.ports[1].write_limit = 4;
  Send(Connect(1024, ByteHdr(0x46, kFtp)));
  EXPECT_EQ(g_ports.ports[1].tx.size(), 4u);
  Stack([] { FlowResumes(1); });
  // The bytes of both writes form one intact packet, with nothing lost or sent twice at the seam.
  auto out = Written();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0], 0xA0);
  EXPECT_FALSE(FindHdr(out[0], 7, 0x4A).empty());
  // The session is connected: a request with the Connection Id reaches the profile.
  sr_events_.clear();
  // SETPATH has two fixed bytes in front of its headers; the first holds the flags that the event
  // reports.
  Send(Pkt(0x85, {0x02, 0x00}, ConnId(2)));
  ASSERT_EQ(sr_events_.size(), 1u);
  EXPECT_EQ(sr_events_[0].evt, OBX_SETPATH_REQ_EVT);
  EXPECT_EQ(sr_events_[0].param.sp.flags, 0x02);
}

TEST_F(ServerTest, DisconnectAndWaitClose) {
  OpenSession();
  sr_profile_ = [](const Ev& e) {
    if (e.evt == OBX_DISCONNECT_REQ_EVT) OBX_DisconnectRsp(e.handle, OBX_RSP_OK, nullptr);
  };
  Send(Pkt(0x81, {}, {}));
  auto out = Written();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Pkt(0xA0, {}, {}));
  ASSERT_FALSE(g_ports.running.empty());
  // The last timer started is the one for the pending close: after its response the server gives
  // the peer 5 seconds, against 60 for an idle session.
  EXPECT_EQ(g_ports.running.back().secs, 5u);  // the timer of a DISCONNECT response
  sr_events_.clear();
  // The peer closes in time, and only now is the end of the session reported.
  Stack([] { PortCloses(1); });
  ASSERT_EQ(sr_events_.size(), 1u);
  EXPECT_EQ(sr_events_[0].evt, OBX_CLOSE_IND_EVT);
}

struct FramingRow {
  const char* name;
  Bytes bytes;
  bool closes;
};

class Framing : public ServerTest, public ::testing::WithParamInterface<FramingRow> {};

// No CONNECT is sent first, because opcode and length are judged as soon as the three prefix bytes
// are in, before the session state matters.
TEST_P(Framing, BadFirstByteOrLengthClosesTheSession) {
  Start({});
  Connected();
  Send(GetParam().bytes);
  EXPECT_EQ(g_ports.ports[1].removed, GetParam().closes ? 1 : 0);
}

// A length of 4 leaves one byte after the prefix, too little for even the shortest header of 2
// bytes. 0x0401 is 1025, one above the receive MTU, and closes the session without waiting for the
// body. SETPATH is valid only with the final bit, as 0x85. LengthThree is well formed: a PUT
// before CONNECT may be refused, but it does not cost the connection.
INSTANTIATE_TEST_SUITE_P(Table, Framing,
                         ::testing::Values(FramingRow{"UnknownOpcode", {0x06, 0x00, 0x03}, true},
                                           FramingRow{"NonFinalSetpath", {0x05, 0x00, 0x05, 0, 0}, true},
                                           FramingRow{"LengthFour", {0x82, 0x00, 0x04, 0x00}, true},
                                           FramingRow{"LengthTwo", {0x82, 0x00, 0x02}, true},
                                           FramingRow{"LengthZero", {0x82, 0x00, 0x00}, true},
                                           FramingRow{"AboveReceiveMtu", {0x82, 0x04, 0x01}, true},
                                           FramingRow{"LengthThree", {0x82, 0x00, 0x03}, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ServerTest, BytesOneAtATimeMakeOnePacket) {
  Start({});
  Connected();
  AcceptConnects();
  // Ten bytes: 7 for the CONNECT and 3 for an empty Target, which a server without a target
  // accepts.
  const Bytes c = Connect(1024, ByteHdr(0x46, {}));
  for (size_t i = 0; i < c.size(); ++i) {
    // Checked before each byte is sent, the last one included, so the report can come only from
    // the complete packet.
    EXPECT_TRUE(sr_events_.empty()) << "reported before byte " << i;
    Send({c[i]});
  }
  ASSERT_EQ(sr_events_.size(), 1u);
  EXPECT_EQ(sr_events_[0].pkt, c);
  EXPECT_EQ(sr_events_[0].param.conn.mtu, 1024);
}

TEST_F(ServerTest, PacketLargerThanTheBufferObtainedDisconnects) {
  OpenSession();
  // Every large buffer taken: reassembly falls back to a 1712-byte buffer, so
  // a packet of 1024 still fits; take the big pool and raise the MTU to show
  // a packet above the fallback room is refused instead of overrunning it.
  Stack([] { obx_cb.sr_sess[0].ll_cb.rx_mtu = OBX_MAX_MTU; });
  std::vector<void*> hog;
  while (void* p = GKI_getpoolbuf(GKI_POOL_ID_4)) hog.push_back(p);
  Bytes big = Pkt(0x02, {}, Cat({ConnId(0), ByteHdr(0x48, Bytes(3000, 'q'))}));
  big = Pkt(0x02, {}, ByteHdr(0x48, Bytes(3000, 'q')));
  // The packet has 3 + 3 + 3000 = 3006 bytes, allowed by the raised MTU but more than the
  // 1712-byte buffer can take.
  Send(big);
  // The hoarded buffers have to go back before the fixture's pool check at the end of the test.
  for (void* p : hog) GKI_freebuf(p);
  EXPECT_EQ(g_ports.ports[1].removed, 1);
}

TEST_F(ServerTest, SecondSessionPortOpensWhenFirstIsBusy) {
  // The last value allows two sessions.
  Start({false, {}, false, 0, 2});
  Connected();
  AcceptConnects();
  // A connected port alone does not make the session busy. The second port opens, on the same
  // channel, only when a CONNECT arrives on the first.
  EXPECT_EQ(g_ports.LastOpened(), 1);
  Send(Connect(1024));
  EXPECT_EQ(g_ports.LastOpened(), 2);
  EXPECT_TRUE(g_ports.ports[2].server);
  EXPECT_EQ(g_ports.ports[2].scn, 5);
}

TEST_F(ServerTest, StartLimitsAndStop) {
  obx_sr_start_rec rec{};
  rec.p_cback = SrCback;
  rec.scn = 3;
  // Five sessions are more than a server may have and are refused; 0 is accepted below.
  rec.max_sessions = 5;
  obx_handle h = 0;
  Stack([&] { EXPECT_EQ(OBX_StartServer(&rec, &h), OBX_BAD_PARAMS); });
  rec.max_sessions = 0;
  rec.mtu = 9000;
  Stack([&] { EXPECT_EQ(OBX_StartServer(&rec, &h), OBX_SUCCESS); });
  // The requested 9000 is cut to the engine's maximum, and the port itself is opened with one byte
  // more than that.
  EXPECT_EQ(g_ports.ports[1].mtu, OBX_MAX_MTU + 1);
  Stack([&] {
    EXPECT_EQ(OBX_StopServer(h), OBX_SUCCESS);
    // The handle is dead after the first stop, so stopping twice is reported and does no harm.
    EXPECT_EQ(OBX_StopServer(h), OBX_BAD_HANDLE);
  });
  EXPECT_FALSE(g_ports.ports[1].open);
  // The port double now fails to create a port, which the engine must pass on as a lack of
  // resources.
  g_ports.create_result = 6;
  Stack([&] { EXPECT_EQ(OBX_StartServer(&rec, &h), OBX_NO_RESOURCES); });
}

// Authentication -------------------------------------------------------------

Bytes AuthRsp(const Bytes& nonce, const std::string& pw) {
  uint8_t d[16];
  OBX_MD5(d, nonce.data(), reinterpret_cast<const uint8_t*>(pw.data()), static_cast<uint8_t>(pw.size()));
  // One item with tag 0 and length 16 holds the digest, so the header is 3 + 18 = 21 bytes.
  return ByteHdr(0x4E, Cat({{0x00, 0x10}, Bytes(d, d + 16)}));
}

Bytes NonceOf(const Bytes& rsp) {
  const Bytes ch = FindHdr(rsp, 7, 0x4D);
  // The nonce starts after 3 framing bytes, the tag and the length. The result is empty if the
  // header is absent, shorter than 21 bytes, or does not begin with a 16-byte item of tag 0, and
  // the callers' size checks catch that.
  if (ch.size() < 5 + 16 || ch[3] != 0 || ch[4] != 16) return {};
  return Bytes(ch.begin() + 5, ch.begin() + 21);
}

TEST_F(ServerTest, AuthenticationChallengeAndPassword) {
  Start({true, kFtp, true});
  Connected();
  // The hook gives the password but never answers a CONNECT. The 0xA0 at the end is therefore
  // written by the engine itself once the digest is right.
  sr_profile_ = [](const Ev& e) {
    if (e.evt == OBX_PASSWORD_EVT) OBX_Password(e.handle, reinterpret_cast<const uint8_t*>("1234"), 4, nullptr, 0);
  };
  Send(Connect(1024, ByteHdr(0x46, kFtp)));
  auto out = Written();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0], 0xC1);
  const Bytes nonce1 = NonceOf(out[0]);
  ASSERT_EQ(nonce1.size(), 16u);
  EXPECT_FALSE(FindHdr(out[0], 7, 0x4A).empty());  // the request's Target as Who
  const Bytes realm = FindHdr(FindHdr(out[0], 7, 0x4D), 0, 0x4D);
  EXPECT_NE(std::search(out[0].begin(), out[0].end(), realm.begin(), realm.end()), out[0].end());
  // A wrong password: a new challenge with a new nonce, never a plain refusal.
  Send(Connect(1024, Cat({ByteHdr(0x46, kFtp), AuthRsp(nonce1, "9999")})));
  out = Written();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0], 0xC1);
  const Bytes nonce2 = NonceOf(out[0]);
  EXPECT_NE(nonce2, nonce1);
  // An answer to the earlier challenge fails too.
  Send(Connect(1024, Cat({ByteHdr(0x46, kFtp), AuthRsp(nonce1, "1234")})));
  out = Written();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0], 0xC1);
  const Bytes nonce3 = NonceOf(out[0]);
  // The failed attempts have left events of their own; from here only those of the successful
  // CONNECT count.
  sr_events_.clear();
  Send(Connect(1024, Cat({ByteHdr(0x46, kFtp), AuthRsp(nonce3, "1234")})));
  out = Written();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0], 0xA0);
  EXPECT_EQ(FindHdr(out[0], 7, 0xCB), ConnId(2));
  // The password is asked for first, and the CONNECT is reported only after the digest has been
  // verified.
  ASSERT_EQ(sr_events_.size(), 2u);
  EXPECT_EQ(sr_events_[0].evt, OBX_PASSWORD_EVT);
  EXPECT_EQ(sr_events_[1].evt, OBX_CONNECT_REQ_EVT);
}

TEST_F(ServerTest, ClientChallengeAnsweredWithServerDigest) {
  Start({});
  Connected();
  const Bytes nonce(16, '7');
  sr_profile_ = [](const Ev& e) {
    if (e.evt == OBX_PASSWORD_EVT) {
      // The password is given from inside the callback, so the response with the digest is written
      // before Send returns.
      EXPECT_EQ(OBX_Password(e.handle, reinterpret_cast<const uint8_t*>("pw"), 2, nullptr, 0), OBX_SUCCESS);
    }
  };
  Send(Connect(1024, ByteHdr(0x4D, Cat({{0x00, 0x10}, nonce}))));
  auto out = Written();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0], 0xA0);
  // The server proves that it knows the password: the response carries the digest of the client's
  // nonce and "pw", the same bytes that AuthRsp builds.
  EXPECT_EQ(FindHdr(out[0], 7, 0x4E), AuthRsp(nonce, "pw"));
  ASSERT_EQ(sr_events_.size(), 2u);
  EXPECT_EQ(sr_events_[1].evt, OBX_CONNECT_REQ_EVT);
}

// The profile gives the password after its callback has returned: the
// CONNECT is still reported with its packet length, handle and peer.
struct LateRow {
  const char* name;
  bool server_challenges;
};
class PasswordLater : public ServerTest, public ::testing::WithParamInterface<LateRow> {};

TEST_P(PasswordLater, ConnectReportedWithItsParameters) {
  // With ours set, the server challenges: the first CONNECT is answered with a nonce and the
  // second brings the digest. Otherwise one CONNECT brings the client's challenge. Both ways end
  // with the engine waiting for the password.
  const bool ours = GetParam().server_challenges;
  const obx_handle srv = Start({true, kFtp, ours});
  Connected();
  sr_profile_ = nullptr;
  const Bytes client_nonce(16, '7');
  Bytes nonce;
  if (ours) {
    Send(Connect(700, ByteHdr(0x46, kFtp)));
    auto out = Written();
    ASSERT_EQ(out.size(), 1u);
    nonce = NonceOf(out[0]);
    Send(Connect(700, Cat({ByteHdr(0x46, kFtp), AuthRsp(nonce, "1234")})));
  } else {
    Send(Connect(700, Cat({ByteHdr(0x46, kFtp), ByteHdr(0x4D, Cat({{0x00, 0x10}, client_nonce}))})));
  }
  // The CONNECT is held back until the password is known, so the request for the password is the
  // only event so far.
  ASSERT_EQ(sr_events_.size(), 1u);
  ASSERT_EQ(sr_events_[0].evt, OBX_PASSWORD_EVT);
  const obx_handle h = sr_events_[0].handle;
  Stack([&] { EXPECT_EQ(OBX_Password(h, reinterpret_cast<const uint8_t*>("1234"), 4, nullptr, 0), OBX_SUCCESS); });
  auto out = Written();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0], 0xA0);
  ASSERT_EQ(sr_events_.size(), 2u);
  const Ev& e = sr_events_[1];
  EXPECT_EQ(e.evt, OBX_CONNECT_REQ_EVT);
  // The MTU, the server's handle and the peer's address have to be kept from the CONNECT until the
  // password arrives; the packet's own callback returned long before.
  EXPECT_EQ(e.param.conn.mtu, 700);
  EXPECT_EQ(e.param.conn.handle, srv);
  EXPECT_EQ(std::memcmp(e.param.conn.peer_addr, kPeer, BD_ADDR_LEN), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, PasswordLater,
                         ::testing::Values(LateRow{"ServerChallenged", true}, LateRow{"ClientChallenged", false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ServerTest, ClientChallengeAskingUserIdNeedsOne) {
  Start({});
  Connected();
  // The second item, tag 1 with the value 1, asks for a user id besides the digest.
  Send(Connect(1024, ByteHdr(0x4D, Cat({{0x00, 0x10}, Bytes(16, '7'), {0x01, 0x01, 0x01}}))));
  ASSERT_EQ(sr_events_.size(), 1u);
  const obx_handle h = sr_events_[0].handle;
  Stack([&] {
    // A call without a user id is refused and writes nothing. The challenge stays open, so the
    // profile can call again with the missing part.
    EXPECT_EQ(OBX_Password(h, reinterpret_cast<const uint8_t*>("pw"), 2, nullptr, 0), OBX_BAD_PARAMS);
    EXPECT_TRUE(g_ports.ports[1].tx.empty());
    EXPECT_EQ(OBX_Password(h, reinterpret_cast<const uint8_t*>("pw"), 2, reinterpret_cast<const uint8_t*>("me"), 2),
              OBX_SUCCESS);
  });
  auto out = Written();
  ASSERT_EQ(out.size(), 1u);
  const Bytes ar = FindHdr(out[0], 7, 0x4E);
  // 3 framing bytes, 18 for the digest item and 4 for the user id item: tag 1, length 2 and "me".
  ASSERT_EQ(ar.size(), 3u + 18 + 4);
  EXPECT_EQ(Bytes(ar.end() - 4, ar.end()), (Bytes{0x01, 0x02, 'm', 'e'}));
}

}  // namespace
}  // namespace obx_test

namespace obx_test {
namespace {

// (state, event) -> (first byte written or none, event reported or none,
// next state), run through the real machine from a session put in the state.
struct SmRow {
  const char* name;
  uint8_t state;
  Bytes request;      // a request from the peer, or empty
  uint8_t response;   // else a response call: the state-machine event of it
  uint8_t written;    // first byte written, 0 none
  uint8_t reported;   // event reported to the profile, 0 none
  uint8_t next;
  bool closes;
};

class ServerMachine : public ServerTest, public ::testing::WithParamInterface<SmRow> {};

// The session is put into its state by hand, so each row tests one transition without the exchange
// that normally leads there. A row gives either a request from the peer or a response call of the
// profile.
TEST_P(ServerMachine, Row) {
  const SmRow& r = GetParam();
  const obx_handle h = Start({});
  Connected();
  sr_profile_ = nullptr;
  Stack([&] {
    obx_sr_scb* s = obx_sr_get_scb(h);
    s->state = r.state;
    // Only the state is forced and the other fields stay as they are after the port connected. An
    // indicated ABORT has no operation left, so cur_op is cleared to match.
    s->cur_op = (r.state == OBX_SS_ABORT_INDICATED) ? OBX_CUR_OP_NONE : s->cur_op;
  });
  if (!r.request.empty()) {
    Send(r.request);
  } else {
    Stack([&] {
      switch (r.response) {
        case OBX_PUT_CFM_SEVT: OBX_PutRsp(h, OBX_RSP_OK, nullptr); break;
        // The GET is answered with Continue, not OK, which is why its row expects 0x90 and a GET
        // that goes on.
        case OBX_GET_CFM_SEVT: OBX_GetRsp(h, OBX_RSP_CONTINUE, nullptr); break;
        case OBX_SETPATH_CFM_SEVT: OBX_SetPathRsp(h, OBX_RSP_OK, nullptr); break;
        case OBX_DISCNT_CFM_SEVT: OBX_DisconnectRsp(h, OBX_RSP_OK, nullptr); break;
        case OBX_CONNECT_CFM_SEVT: OBX_ConnectRsp(h, OBX_RSP_OK, nullptr); break;
        default: break;
      }
    });
  }
  const auto out = Written();
  if (r.written) {
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][0], r.written);
  } else {
    EXPECT_TRUE(out.empty());
  }
  if (r.reported) {
    ASSERT_GE(sr_events_.size(), 1u);
    // Only the first event is compared, as another may follow it. Where no report is expected, a
    // close indication is still allowed, because some rows close the session.
    EXPECT_EQ(sr_events_[0].evt, r.reported);
  } else {
    for (const Ev& e : sr_events_) EXPECT_EQ(e.evt, OBX_CLOSE_IND_EVT) << "unexpected report";
  }
  uint8_t state = 0;
  // The lookup has to work after a close too: the server goes on, and its session is back in
  // NOT_CONNECTED under the same handle.
  Stack([&] { state = obx_sr_get_scb(h)->state; });
  EXPECT_EQ(state, r.next);
  EXPECT_EQ(g_ports.ports[1].removed, r.closes ? 1 : 0);
}

#define SS(x) OBX_SS_##x
// Unexpected requests end in two ways. Where the session can still answer, as in CONNECTED or
// WAIT_CLOSE, the request gets 0xD3 and the state stays. Where a response is owed or another
// operation runs, as with a GET in PUT_TRANSACTION, the port is closed and nothing is written. A
// response call that no request asked for is dropped without any effect.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerMachine,
    ::testing::Values(
        SmRow{"NotConnPutRejected", SS(NOT_CONNECTED), Pkt(0x82, {}, {}), 0, 0xD3, 0, SS(NOT_CONNECTED), false},
        SmRow{"NotConnConnectReported", SS(NOT_CONNECTED), Connect(1024), 0, 0, OBX_CONNECT_REQ_EVT, SS(CONN_INDICATED), false},
        SmRow{"ConnIndRequestCloses", SS(CONN_INDICATED), Pkt(0x82, {}, {}), 0, 0, 0, SS(NOT_CONNECTED), true},
        SmRow{"ConnIndConnectRsp", SS(CONN_INDICATED), {}, OBX_CONNECT_CFM_SEVT, 0xA0, 0, SS(CONNECTED), false},
        SmRow{"ConnSecondConnectRejected", SS(CONNECTED), Connect(1024), 0, 0xD3, 0, SS(CONNECTED), false},
        SmRow{"ConnAbortRejected", SS(CONNECTED), Pkt(0xFF, {}, {}), 0, 0xD3, 0, SS(CONNECTED), false},
        SmRow{"ConnDisconnectReported", SS(CONNECTED), Pkt(0x81, {}, {}), 0, 0, OBX_DISCONNECT_REQ_EVT, SS(DISCNT_INDICATED), false},
        SmRow{"ConnSetPathReported", SS(CONNECTED), Pkt(0x85, {0x02, 0x00}, {}), 0, 0, OBX_SETPATH_REQ_EVT, SS(SETPATH_INDICATED), false},
        SmRow{"ConnResponseWithoutRequestIgnored", SS(CONNECTED), {}, OBX_PUT_CFM_SEVT, 0, 0, SS(CONNECTED), false},
        SmRow{"DiscIndRspWaitsClose", SS(DISCNT_INDICATED), {}, OBX_DISCNT_CFM_SEVT, 0xA0, 0, SS(WAIT_CLOSE), false},
        SmRow{"DiscIndPutCleans", SS(DISCNT_INDICATED), Pkt(0x82, {}, {}), 0, 0, 0, SS(NOT_CONNECTED), true},
        SmRow{"SetPathIndRsp", SS(SETPATH_INDICATED), {}, OBX_SETPATH_CFM_SEVT, 0xA0, 0, SS(CONNECTED), false},
        SmRow{"PutIndRspOkBackToConn", SS(PUT_INDICATED), {}, OBX_PUT_CFM_SEVT, 0xA0, 0, SS(CONNECTED), false},
        SmRow{"PutIndAbortReported", SS(PUT_INDICATED), Pkt(0xFF, {}, {}), 0, 0, OBX_ABORT_REQ_EVT, SS(ABORT_INDICATED), false},
        SmRow{"GetIndContinue", SS(GET_INDICATED), {}, OBX_GET_CFM_SEVT, 0x90, 0, SS(GET_TRANSACTION), false},
        SmRow{"PutTransGetCloses", SS(PUT_TRANSACTION), Pkt(0x83, {}, {}), 0, 0, 0, SS(NOT_CONNECTED), true},
        SmRow{"PutTransPutReported", SS(PUT_TRANSACTION), Pkt(0x82, {}, {}), 0, 0, OBX_PUT_REQ_EVT, SS(PUT_INDICATED), false},
        SmRow{"GetTransPutCloses", SS(GET_TRANSACTION), Pkt(0x82, {}, {}), 0, 0, 0, SS(NOT_CONNECTED), true},
        SmRow{"AbortIndLatePutRspDiscarded", SS(ABORT_INDICATED), {}, OBX_PUT_CFM_SEVT, 0, 0, SS(ABORT_INDICATED), false},
        SmRow{"WaitAuthPutCloses", SS(WAIT_AUTH), Pkt(0x82, {}, {}), 0, 0, 0, SS(NOT_CONNECTED), true},
        SmRow{"WaitCloseRequestRejected", SS(WAIT_CLOSE), Pkt(0x82, {}, {}), 0, 0xD3, 0, SS(WAIT_CLOSE), false},
        // The CONNECT itself is reported after the close.
        SmRow{"WaitCloseConnectReportsCloseFirst", SS(WAIT_CLOSE), Connect(1024), 0, 0, OBX_CLOSE_IND_EVT, SS(CONN_INDICATED), false},
        SmRow{"PartConnectCloses", SS(PARTIAL_SENT), Connect(1024), 0, 0, 0, SS(NOT_CONNECTED), true}),
    [](const auto& info) { return info.param.name; });
#undef SS

TEST_F(ServerTest, IdleSessionTimesOutAndReports) {
  const obx_handle h = OpenSession();
  ASSERT_FALSE(g_ports.running.empty());
  EXPECT_EQ(g_ports.running.back().secs, 60u);
  // The timer is fired by hand, so the test does not wait for the 60 seconds.
  Stack([&] { ExpireTimer(&obx_sr_get_scb(h)->ll_cb.tle); });
  ASSERT_EQ(sr_events_.size(), 1u);
  EXPECT_EQ(sr_events_[0].evt, OBX_TIMEOUT_EVT);
  EXPECT_EQ(g_ports.ports[1].removed, 0);  // connected: only reported
}

}  // namespace
}  // namespace obx_test

namespace obx_test {
namespace {

TEST_F(ServerTest, AbortResponseWaitsBehindPartlyWrittenContinue) {
  OpenSession();
  sr_profile_ = nullptr;
  Send(Pkt(0x02, {}, ByteHdr(0x48, {'a'})));
  Send(Pkt(0xFF, {}, {}));
  ASSERT_EQ(sr_events_.size(), 2u);
  // The port takes one byte, so the Continue owed for the PUT stops after its 0x90 with two bytes
  // left.
  g_ports.ports[1].write_limit = 1;
  Stack([&] { OBX_AbortRsp(sr_events_[1].handle, OBX_RSP_OK, nullptr); });
  // The ABORT response may not be written yet: its bytes would land in the middle of the
  // unfinished Continue and spoil the peer's framing.
  EXPECT_EQ(g_ports.ports[1].tx.size(), 1u);
  Stack([] { FlowResumes(1); });
  const auto out = Written();
  // When the flow resumes, the rest of the Continue goes out first and the waiting response after
  // it, so both arrive whole.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], Pkt(0x90, {}, {}));
  EXPECT_EQ(out[1], Pkt(0xA0, {}, {}));
  uint8_t state = 0;
  Stack([&] { state = obx_sr_get_scb(sr_events_[1].handle)->state; });
  // The session ends up ready for a new request, not stuck in the state for partial writes.
  EXPECT_EQ(state, OBX_SS_CONNECTED);
}

}  // namespace
}  // namespace obx_test
