// The OBEX client through the port double: CONNECT and its response, the
// Connection Id placement, the mismatch rule, the local ABORT, Unauthorized
// with and without challenge, partial writes; and a client and a server of
// the engine wired back to back with mutual authentication.
#include <errno.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "stack/rfcomm/port_api.h"
#include "tests/unit/obex/obx_engine_fixture.h"

// The system's random source, failing while g_random_failures counts down.
int g_random_failures = 0;
extern "C" ssize_t getrandom(void* buf, size_t len, unsigned int flags) {
  if (g_random_failures > 0) {
    --g_random_failures;
    errno = EIO;
    return -1;
  }
  return syscall(SYS_getrandom, buf, len, flags);
}

namespace obx_test {
namespace {

const BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};

class ClientTest : public EngineTest {
 protected:
  // Opens a client and returns its handle; the CONNECT is on the wire.
  obx_handle Open(uint16_t mtu = 1024) {
    obx_handle h = 0;
    Stack([&] { EXPECT_EQ(OBX_ConnectReq(kPeer, 7, mtu, ClCback, &h, nullptr), OBX_SUCCESS); });
    port_ = g_ports.LastOpened();
    return h;
  }
  obx_handle Connected(uint32_t conn_id) {
    const obx_handle h = Open();
    Reply(Pkt(0xA0, {0x10, 0x00, 0x04, 0x00}, conn_id ? ConnId(conn_id) : Bytes{}));
    Written();
    cl_events_.clear();
    return h;
  }
  void Reply(const Bytes& b) {
    Stack([&] { PeerSends(port_, b); });
  }
  std::vector<Bytes> Written() {
    Bytes& tx = g_ports.ports[port_].tx;
    auto out = Packets(tx);
    tx.clear();
    return out;
  }
  uint8_t State(obx_handle h) {
    uint8_t s = 0;
    Stack([&] {
      obx_cl_cb* p = obx_cl_get_cb(h);
      s = p ? p->state : 0;
    });
    return s;
  }
  uint16_t port_ = 0;
};

TEST_F(ClientTest, ConnectRequestAndResponse) {
  const obx_handle h = Open(100);  // raised to the minimum of 255
  EXPECT_EQ(h, 0x81);
  EXPECT_FALSE(g_ports.ports[port_].server);
  EXPECT_EQ(g_ports.ports[port_].mtu, 256);
  EXPECT_EQ(g_ports.ports[port_].mask, 0x30005u);
  auto out = Written();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Connect(255));
  Reply(Pkt(0xA0, {0x10, 0x00, 0x00, 0x00}, ConnId(5)));
  ASSERT_EQ(cl_events_.size(), 1u);
  EXPECT_EQ(cl_events_[0].evt, OBX_CONNECT_RSP_EVT);
  EXPECT_EQ(cl_events_[0].code, 0x20);
  EXPECT_EQ(cl_events_[0].param.conn.mtu, 255);  // 0 taken as 255
  EXPECT_EQ(State(h), OBX_CS_CONNECTED);
}

TEST_F(ClientTest, ConnectionIdPlacement) {
  const obx_handle h = Connected(5);
  Stack([&] { OBX_PutReq(h, false, nullptr); });
  Reply(Pkt(0x90, {}, {}));
  Stack([&] { OBX_PutReq(h, true, nullptr); });
  Reply(Pkt(0xA0, {}, {}));
  Stack([&] { OBX_SetPathReq(h, 0x07, nullptr); });
  Reply(Pkt(0xA0, {}, {}));
  auto out = Written();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], Pkt(0x02, {}, ConnId(5)));  // first packet of the PUT
  EXPECT_EQ(out[1], Pkt(0x82, {}, {}));         // its continuation goes without
  EXPECT_EQ(out[2], Pkt(0x85, {0x03, 0x00}, ConnId(5)));
  ASSERT_EQ(cl_events_.size(), 3u);
  EXPECT_EQ(cl_events_[0].code, 0x10);
  EXPECT_EQ(cl_events_[1].code, 0x20);
  EXPECT_EQ(cl_events_[2].evt, OBX_SETPATH_RSP_EVT);
}

struct MismatchRow {
  const char* name;
  bool get;
  bool final;
  Bytes rsp;
  uint8_t code;
  bool closes;
};

class Mismatch : public ClientTest, public ::testing::WithParamInterface<MismatchRow> {};

TEST_P(Mismatch, ResponseMustFitTheRequest) {
  const MismatchRow& r = GetParam();
  const obx_handle h = Connected(0);
  Stack([&] {
    if (r.get) {
      OBX_GetReq(h, r.final, nullptr);
    } else {
      OBX_PutReq(h, r.final, nullptr);
    }
  });
  Reply(r.rsp);
  ASSERT_FALSE(cl_events_.empty());
  EXPECT_EQ(cl_events_[0].code, r.code);
  EXPECT_EQ(g_ports.ports[port_].removed, r.closes ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Mismatch,
    ::testing::Values(MismatchRow{"NonFinalPutAnsweredOk", false, false, Pkt(0xA0, {}, {}), 0x20, true},
                      MismatchRow{"FinalPutAnsweredContinue", false, true, Pkt(0x90, {}, {}), 0x10, true},
                      MismatchRow{"FinalGetAnsweredContinue", true, true, Pkt(0x90, {}, {}), 0x10, false},
                      MismatchRow{"NonFinalGetAnsweredContinue", true, false, Pkt(0x90, {}, {}), 0x10, false},
                      MismatchRow{"PutRefused", false, true, Pkt(0xC4, {}, {}), 0x44, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(ClientTest, AbortWithoutOperationAnsweredLocally) {
  const obx_handle h = Connected(5);
  Stack([&] { EXPECT_EQ(OBX_AbortReq(h, nullptr), OBX_SUCCESS); });
  EXPECT_TRUE(Written().empty());
  ASSERT_EQ(cl_events_.size(), 1u);
  EXPECT_EQ(cl_events_[0].evt, OBX_ABORT_RSP_EVT);
  EXPECT_EQ(cl_events_[0].code, 0);
}

TEST_F(ClientTest, AbortDuringPutWithLateContinue) {
  const obx_handle h = Connected(5);
  Stack([&] { OBX_PutReq(h, false, nullptr); });
  Stack([&] { OBX_AbortReq(h, nullptr); });
  auto out = Written();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], Pkt(0xFF, {}, ConnId(5)));
  Reply(Pkt(0x90, {}, {}));  // the PUT's late answer
  EXPECT_EQ(State(h), OBX_CS_ABORT_REQ_SENT);
  Reply(Pkt(0xA0, {}, {}));
  ASSERT_EQ(cl_events_.size(), 1u);
  EXPECT_EQ(cl_events_[0].evt, OBX_ABORT_RSP_EVT);
  EXPECT_EQ(State(h), OBX_CS_CONNECTED);
}

TEST_F(ClientTest, PartialWriteHoldsAbortUntilFlowResumes) {
  const obx_handle h = Connected(5);
  g_ports.ports[port_].write_limit = 2;
  Stack([&] { OBX_PutReq(h, false, nullptr); });
  EXPECT_EQ(State(h), OBX_CS_PARTIAL_SENT);
  Stack([&] { OBX_AbortReq(h, nullptr); });
  EXPECT_EQ(g_ports.ports[port_].tx.size(), 2u);
  Stack([&] { FlowResumes(port_); });
  auto out = Written();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], Pkt(0x02, {}, ConnId(5)));
  EXPECT_EQ(out[1], Pkt(0xFF, {}, ConnId(5)));
  EXPECT_EQ(State(h), OBX_CS_ABORT_REQ_SENT);
}

// The server refuses the ABORT of a running PUT: reported with its code,
// and the client is connected again for its next operation.
TEST_F(ClientTest, AbortRefusedByTheServerIsReportedAndEndsTheOperation) {
  const obx_handle h = Connected(5);
  Stack([&] { OBX_PutReq(h, false, nullptr); });
  Reply(Pkt(0x90, {}, {}));
  ASSERT_EQ(State(h), OBX_CS_PUT);
  Written();
  cl_events_.clear();
  Stack([&] { EXPECT_EQ(OBX_AbortReq(h, nullptr), OBX_SUCCESS); });
  EXPECT_EQ(Written(), (std::vector<Bytes>{Pkt(0xFF, {}, ConnId(5))}));
  EXPECT_EQ(State(h), OBX_CS_ABORT_REQ_SENT);
  Reply(Pkt(0xC3, {}, {}));
  ASSERT_EQ(cl_events_.size(), 1u);
  EXPECT_EQ(cl_events_[0].evt, OBX_ABORT_RSP_EVT);
  EXPECT_EQ(cl_events_[0].code, 0x43);
  EXPECT_EQ(State(h), OBX_CS_CONNECTED);
}

// A PUT answered with Unauthorized and a challenge: the profile is asked
// for the password and the PUT goes again with the digest of that nonce.
TEST_F(ClientTest, OperationChallengedIsRepeatedWithTheDigest) {
  const obx_handle h = Connected(5);
  Stack([&] { OBX_PutReq(h, true, nullptr); });
  Written();
  const Bytes nonce(16, 'q');
  Reply(Pkt(0xC1, {}, ByteHdr(0x4D, Cat({{0x00, 0x10}, nonce}))));
  ASSERT_EQ(cl_events_.size(), 1u);
  EXPECT_EQ(cl_events_[0].evt, OBX_PASSWORD_EVT);
  EXPECT_EQ(State(h), OBX_CS_OP_UNAUTH);
  Stack([&] { EXPECT_EQ(OBX_AuthResponse(h, reinterpret_cast<const uint8_t*>("pin"), 3, nullptr, 0, false), OBX_SUCCESS); });
  auto out = Written();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0], 0x82);
  uint8_t d[16];
  OBX_MD5(d, nonce.data(), reinterpret_cast<const uint8_t*>("pin"), 3);
  EXPECT_EQ(FindHdr(out[0], 3, 0x4E), ByteHdr(0x4E, Cat({{0x00, 0x10}, Bytes(d, d + 16)})));
  EXPECT_EQ(FindHdr(out[0], 3, 0xCB), ConnId(5));
  EXPECT_EQ(State(h), OBX_CS_PUT_REQ_SENT);
}

// A packet whose length field cannot be served closes the connection, and
// a data event already queued behind it completes nothing: the profile
// hears the close, never a response made of the bad packet's three bytes.
TEST_F(ClientTest, BadLengthDropsItsFragmentWithTheClose) {
  Open();
  Written();
  Stack([&] {
    Port& p = g_ports.ports[port_];
    for (uint8_t b : {0xA0, 0xFF, 0xFF}) p.rx.push_back(b);
    p.event_cb(PORT_EV_RXCHAR, port_);
    p.event_cb(PORT_EV_RXCHAR, port_);
    DrainMailbox();
  });
  EXPECT_EQ(g_ports.ports[port_].removed, 1);
  ASSERT_FALSE(cl_events_.empty());
  for (const Ev& e : cl_events_) EXPECT_EQ(e.evt, OBX_CLOSE_IND_EVT);
}

// The random source gives nothing for a while: the client's own challenge
// fails with an error instead of waiting for it without end.
TEST_F(ClientTest, ChallengeWithoutRandomBytesFails) {
  const obx_handle h = Open();
  Reply(Pkt(0xC1, {0x10, 0x00, 0x04, 0x00}, ByteHdr(0x4D, Cat({{0x00, 0x10}, Bytes(16, 'n')}))));
  Written();
  g_random_failures = 100;
  Stack([&] { EXPECT_EQ(OBX_AuthResponse(h, reinterpret_cast<const uint8_t*>("pin"), 3, nullptr, 0, true), OBX_NO_RESOURCES); });
  g_random_failures = 0;
  EXPECT_TRUE(Written().empty());
}

TEST_F(ClientTest, UnauthorizedWithoutChallengeClosesWithChallengeAsksPassword) {
  obx_handle h = Open();
  Reply(Pkt(0xC1, {0x10, 0x00, 0x04, 0x00}, {}));
  ASSERT_GE(cl_events_.size(), 1u);
  EXPECT_EQ(cl_events_[0].evt, OBX_CONNECT_RSP_EVT);
  EXPECT_EQ(cl_events_[0].code, 0x41);
  EXPECT_EQ(g_ports.ports[port_].removed, 1);
  cl_events_.clear();
  h = Open();
  Reply(Pkt(0xC1, {0x10, 0x00, 0x04, 0x00}, ByteHdr(0x4D, Cat({{0x00, 0x10}, Bytes(16, 'n')}))));
  ASSERT_EQ(cl_events_.size(), 1u);
  EXPECT_EQ(cl_events_[0].evt, OBX_PASSWORD_EVT);
  EXPECT_EQ(State(h), OBX_CS_UNAUTH);
  Written();
  Stack([&] { EXPECT_EQ(OBX_AuthResponse(h, reinterpret_cast<const uint8_t*>("pin"), 3, nullptr, 0, false), OBX_SUCCESS); });
  auto out = Written();
  ASSERT_EQ(out.size(), 1u);
  uint8_t d[16];
  const Bytes nonce(16, 'n');
  OBX_MD5(d, nonce.data(), reinterpret_cast<const uint8_t*>("pin"), 3);
  EXPECT_EQ(FindHdr(out[0], 7, 0x4E), ByteHdr(0x4E, Cat({{0x00, 0x10}, Bytes(d, d + 16)})));
  EXPECT_EQ(State(h), OBX_CS_CONNECT_REQ_SENT);
}

TEST_F(ClientTest, AuthResponseRefusals) {
  obx_handle h = Open();
  // A challenge asking a user id needs one; without a nonce nothing is sent.
  Reply(Pkt(0xC1, {0x10, 0x00, 0x04, 0x00}, ByteHdr(0x4D, Cat({{0x00, 0x10}, Bytes(16, 'n'), {0x01, 0x01, 0x01}}))));
  Written();
  Stack([&] { EXPECT_EQ(OBX_AuthResponse(h, reinterpret_cast<const uint8_t*>("pin"), 3, nullptr, 0, false), OBX_BAD_PARAMS); });
  EXPECT_TRUE(Written().empty());
  Stack([&] { EXPECT_EQ(OBX_AuthResponse(0x88, nullptr, 0, nullptr, 0, false), OBX_NO_RESOURCES); });
}

// With the authenticate-server flag the client challenges the server in its
// repeated CONNECT; the 0xA0 answer must carry a 16-byte digest of that
// nonce and the password, else the connection is reported with code 8 and
// a DISCONNECT follows.
enum class ServerDigest { kGood, kShort, kWrong, kMissing };
struct ServerDigestRow {
  const char* name;
  ServerDigest digest;
  uint8_t code;
};
class ServerDigestCheck : public ClientTest, public ::testing::WithParamInterface<ServerDigestRow> {};

TEST_P(ServerDigestCheck, ServerMustProveThePassword) {
  const ServerDigestRow& r = GetParam();
  const obx_handle h = Open();
  Reply(Pkt(0xC1, {0x10, 0x00, 0x04, 0x00}, ByteHdr(0x4D, Cat({{0x00, 0x10}, Bytes(16, 'n')}))));
  Written();
  Stack([&] { EXPECT_EQ(OBX_AuthResponse(h, reinterpret_cast<const uint8_t*>("pin"), 3, nullptr, 0, true), OBX_SUCCESS); });
  auto out = Written();
  ASSERT_EQ(out.size(), 1u);
  const Bytes ch = FindHdr(out[0], 7, 0x4D);
  ASSERT_EQ(ch.size(), 3u + 18u);  // the client's nonce item alone
  uint8_t d[16];
  OBX_MD5(d, ch.data() + 5, reinterpret_cast<const uint8_t*>("pin"), 3);
  Bytes digest(d, d + 16);
  if (r.digest == ServerDigest::kShort) digest.pop_back();
  if (r.digest == ServerDigest::kWrong) digest[0] ^= 1;
  const Bytes rsp = r.digest == ServerDigest::kMissing
                        ? Bytes{}
                        : ByteHdr(0x4E, Cat({{0x00, static_cast<uint8_t>(digest.size())}, digest}));
  cl_events_.clear();
  Reply(Pkt(0xA0, {0x10, 0x00, 0x04, 0x00}, rsp));
  ASSERT_FALSE(cl_events_.empty());
  EXPECT_EQ(cl_events_[0].evt, OBX_CONNECT_RSP_EVT);
  EXPECT_EQ(cl_events_[0].code, r.code);
  out = Written();
  if (r.code == 0x20) {
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(State(h), OBX_CS_CONNECTED);
  } else {
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][0], 0x81);
    EXPECT_EQ(State(h), OBX_CS_DISCNT_REQ_SENT);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ServerDigestCheck,
                         ::testing::Values(ServerDigestRow{"Good", ServerDigest::kGood, 0x20},
                                           ServerDigestRow{"FifteenBytes", ServerDigest::kShort, 0x08},
                                           ServerDigestRow{"WrongBytes", ServerDigest::kWrong, 0x08},
                                           ServerDigestRow{"NoAuthResponse", ServerDigest::kMissing, 0x08}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ClientTest, BadHandleAndIgnoredRequests) {
  Stack([&] { EXPECT_EQ(OBX_GetReq(0x85, true, nullptr), OBX_BAD_HANDLE); });
  const obx_handle h = Open();
  Written();
  Stack([&] { EXPECT_EQ(OBX_GetReq(h, true, nullptr), OBX_SUCCESS); });  // CONN_RS ignores GET
  EXPECT_TRUE(Written().empty());
}

struct ResponseFramingRow {
  const char* name;
  Bytes rsp;
  bool closes;
};

class ResponseFraming : public ClientTest, public ::testing::WithParamInterface<ResponseFramingRow> {};

TEST_P(ResponseFraming, BadResponsesCloseTheConnection) {
  Connected(0);
  Reply(GetParam().rsp);
  EXPECT_EQ(g_ports.ports[port_].removed, GetParam().closes ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ResponseFraming,
                         ::testing::Values(ResponseFramingRow{"NoFinalBit", {0x10, 0x00, 0x03}, true},
                                           ResponseFramingRow{"NotListed", {0xA7, 0x00, 0x03}, true},
                                           ResponseFramingRow{"Listed", {0xC4, 0x00, 0x03}, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ClientTest, NinthClientRefusedAndIdsSkipClientsIds) {
  obx_handle h[8];
  for (auto& x : h) x = Open();
  obx_handle extra = 0;
  Stack([&] { EXPECT_EQ(OBX_ConnectReq(kPeer, 7, 1024, ClCback, &extra, nullptr), OBX_NO_RESOURCES); });
  Stack([&] {
    obx_cl_get_cb(h[0])->conn_id = 3;
    EXPECT_EQ(obx_sr_get_next_conn_id(), 2u);
    EXPECT_EQ(obx_sr_get_next_conn_id(), 4u);
  });
}

// A client and a server of this engine back to back -------------------------

TEST_F(ClientTest, MutualAuthenticationAndMultiPacketPutAndGet) {
  obx_target t{16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  obx_sr_start_rec rec{};
  rec.p_target = &t;
  rec.p_cback = SrCback;
  rec.mtu = 600;
  rec.scn = 9;
  rec.authenticate = 1;
  obx_handle srv = 0;
  Stack([&] { ASSERT_EQ(OBX_StartServer(&rec, &srv), OBX_SUCCESS); });
  const uint16_t sport = g_ports.LastOpened();
  Bytes stored;
  sr_profile_ = [&](const Ev& e) {
    switch (e.evt) {
      case OBX_PASSWORD_EVT: OBX_Password(e.handle, reinterpret_cast<const uint8_t*>("s3cret"), 6, nullptr, 0); break;
      case OBX_PUT_REQ_EVT: {
        const Bytes b = FindHdr(e.pkt, 3, e.param.put.final ? 0x49 : 0x48);
        if (b.size() >= 3) stored.insert(stored.end(), b.begin() + 3, b.end());
        OBX_PutRsp(e.handle, e.param.put.final ? OBX_RSP_OK : OBX_RSP_CONTINUE, nullptr);
        break;
      }
      case OBX_GET_REQ_EVT: {
        obx_pkt* p = OBX_HdrInit(e.handle, 0);  // sized for the client's packet length
        uint16_t n = 0;
        OBX_AddBodyStart(p, &n);
        n = static_cast<uint16_t>(std::min<size_t>(n, stored.size()));
        OBX_AddBodyHdr(p, stored.data(), n, true);
        OBX_GetRsp(e.handle, OBX_RSP_OK, p);
        break;
      }
      default: break;
    }
  };
  obx_handle h = 0;
  cl_profile_ = [&](const Ev& e) {
    if (e.evt == OBX_PASSWORD_EVT) {
      OBX_AuthResponse(e.handle, reinterpret_cast<const uint8_t*>("s3cret"), 6, nullptr, 0, true);
    }
  };
  Stack([&] {
    g_ports.create_result = 0;
    obx_pkt* p = OBX_HdrInit(0, 0);
    OBX_AddTargetHdr(p, t.target, 16);
    // The port is wired before the CONNECT leaves: the server side connects first.
    EXPECT_EQ(OBX_ConnectReq(kPeer, 9, 700, ClCback, &h, p), OBX_SUCCESS);
  });
  const uint16_t cport = g_ports.LastOpened();
  g_ports.ports[cport].wired_to = sport;
  g_ports.ports[sport].wired_to = cport;
  Stack([&] {
    PeerConnects(sport, kPeer);
    // The CONNECT was written before the wiring: hand it over now.
    PeerSends(sport, g_ports.ports[cport].tx);
    for (int i = 0; i < 10; ++i) DrainMailbox();
  });
  ASSERT_FALSE(cl_events_.empty());
  EXPECT_EQ(cl_events_.back().evt, OBX_CONNECT_RSP_EVT);
  EXPECT_EQ(cl_events_.back().code, 0x20);
  // A PUT of 4000 bytes in packets the server's MTU allows, then a GET back.
  Bytes object(4000);
  for (size_t i = 0; i < object.size(); ++i) object[i] = static_cast<uint8_t>(i * 7);
  size_t sent = 0;
  cl_events_.clear();
  Stack([&] {
    while (sent < object.size()) {
      obx_pkt* p = OBX_HdrInit(h, 0);
      uint16_t n = 0;
      OBX_AddBodyStart(p, &n);
      n = static_cast<uint16_t>(std::min<size_t>(n, object.size() - sent));
      const bool last = sent + n == object.size();
      OBX_AddBodyHdr(p, object.data() + sent, n, last);
      sent += n;
      OBX_PutReq(h, last, p);
      DrainMailbox();
    }
  });
  EXPECT_EQ(stored, object);
  ASSERT_FALSE(cl_events_.empty());
  EXPECT_EQ(cl_events_.back().code, 0x20);
  EXPECT_GT(cl_events_.size(), 6u);  // many packets at a 600-byte MTU
  cl_events_.clear();
  Stack([&] {
    OBX_GetReq(h, true, nullptr);
    DrainMailbox();
  });
  ASSERT_EQ(cl_events_.size(), 1u);
  EXPECT_EQ(cl_events_[0].code, 0x20);
  const Bytes body = FindHdr(cl_events_[0].pkt, 3, 0x49);
  ASSERT_GT(body.size(), 3u + 600);  // as much as the client's 700-byte packet length allows
  EXPECT_LE(cl_events_[0].pkt.size(), 700u);
  EXPECT_EQ(Bytes(body.begin() + 3, body.end()), Bytes(object.begin(), object.begin() + static_cast<long>(body.size() - 3)));
}

}  // namespace
}  // namespace obx_test

namespace obx_test {
namespace {

TEST_F(ClientTest, ConnectTimeoutClosesAndCloseFreesTheHandle) {
  const obx_handle h = Open();
  ASSERT_FALSE(g_ports.running.empty());
  Stack([&] { ExpireTimer(&obx_cl_get_cb(h)->ll_cb.tle); });
  EXPECT_EQ(g_ports.ports[port_].removed, 1);
  ASSERT_GE(cl_events_.size(), 2u);
  EXPECT_EQ(cl_events_.front().evt, OBX_TIMEOUT_EVT);  // reported, then the port's closing arrives
  EXPECT_EQ(cl_events_.back().evt, OBX_CLOSE_IND_EVT);
  Stack([&] { EXPECT_EQ(obx_cl_get_cb(h), nullptr); });
}

TEST_F(ClientTest, DisconnectAnsweredClosesTheTransport) {
  const obx_handle h = Connected(5);
  Stack([&] { OBX_DisconnectReq(h, nullptr); });
  auto out = Written();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Pkt(0x81, {}, ConnId(5)));
  EXPECT_EQ(g_ports.running.back().secs, 5u);  // the DISCONNECT's short timer
  Reply(Pkt(0xA0, {}, {}));
  ASSERT_GE(cl_events_.size(), 2u);
  EXPECT_EQ(cl_events_[0].evt, OBX_DISCONNECT_RSP_EVT);
  EXPECT_EQ(cl_events_[0].code, 0x20);
  EXPECT_EQ(cl_events_[1].evt, OBX_CLOSE_IND_EVT);
  EXPECT_EQ(g_ports.ports[port_].removed, 1);
}

// A client bound to a channel first, then connected: the port opens to the
// stored channel only at the second step; the port handle is given only
// once the port is connected; a channel of 0 or a second create is refused.
TEST_F(ClientTest, TwoStepConnectionAndPortHandle) {
  obx_handle h = 0;
  const uint16_t psm = 0x1001;
  Stack([&] { EXPECT_EQ(OBX_AllocSession(nullptr, 0, &psm, ClCback, &h), OBX_NO_RESOURCES); });
  Stack([&] { EXPECT_EQ(obx_cl_get_cb(0x81), nullptr); });  // the block went back
  h = 0;
  Stack([&] { EXPECT_EQ(OBX_AllocSession(nullptr, 9, &psm, ClCback, &h), OBX_SUCCESS); });
  EXPECT_EQ(g_ports.LastOpened(), 0);
  uint16_t ph = 0;
  Stack([&] { EXPECT_EQ(OBX_GetPortHandle(h, &ph), OBX_NO_RESOURCES); });
  Stack([&] { EXPECT_EQ(OBX_CreateSession(kPeer, 1024, nullptr, 0, h, nullptr), OBX_SUCCESS); });
  port_ = g_ports.LastOpened();
  ASSERT_NE(port_, 0);
  EXPECT_EQ(g_ports.ports[port_].scn, 9);
  EXPECT_EQ(g_ports.ports[port_].mtu, 1025);
  auto out = Written();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Connect(1024));
  Stack([&] { EXPECT_EQ(OBX_CreateSession(kPeer, 1024, nullptr, 0, h, nullptr), OBX_NO_RESOURCES); });  // not NOT_CONN
  Stack([&] { EXPECT_EQ(OBX_GetPortHandle(h, &ph), OBX_NO_RESOURCES); });  // open, not connected
  Stack([&] { PeerConnects(port_, kPeer); });
  Stack([&] { EXPECT_EQ(OBX_GetPortHandle(h, &ph), OBX_SUCCESS); });
  EXPECT_EQ(ph, port_);
  Stack([&] { EXPECT_EQ(OBX_GetPortHandle(0x88, &ph), OBX_BAD_HANDLE); });
  Reply(Pkt(0xA0, {0x10, 0x00, 0x04, 0x00}, {}));
  ASSERT_FALSE(cl_events_.empty());
  EXPECT_EQ(cl_events_.back().evt, OBX_CONNECT_RSP_EVT);
  EXPECT_EQ(State(h), OBX_CS_CONNECTED);
}

TEST_F(ClientTest, PeerAddressAndPacketSizing) {
  const obx_handle h = Connected(0);
  Stack([&] {
    BD_ADDR a{};
    EXPECT_EQ(OBX_GetPeerAddr(h, a), port_);
    EXPECT_EQ(std::memcmp(a, kPeer, BD_ADDR_LEN), 0);
    EXPECT_EQ(OBX_HandleToMtu(h), 0x0400);  // the server's CONNECT field
    EXPECT_EQ(OBX_HandleToMtu(h | 0x40), 1024);
    obx_pkt* p = OBX_HdrInit(h, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->layer_specific, 1024 - 18);
    GKI_freebuf(p);
    EXPECT_EQ(OBX_HandleToMtu(0x8F), 255);
  });
}

}  // namespace
}  // namespace obx_test
