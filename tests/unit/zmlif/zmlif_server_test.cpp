// The framework-interface server, its data-socket wrapper and the tunnel in
// this process, with real sockets: the framework side is the framework
// client's protocol layer (and the zmlctl program where another user is
// needed). Each test process takes a network namespace of its own, since the
// control socket has one fixed abstract name.
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <dirent.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adaptation/zml-if/server/zml_ifs.h"
#include "adaptation/zml-if/server/zml_ifs_dtun.h"
#include "adaptation/zml-if/server/zml_ifs_int.h"
#include "adaptation/zml-if/server/zml_ifs_wrapper.h"
#include "platform/local_socket.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "tests/support/conn_flood.h"
#include "tools/zmlctl/zmlctl_proto.h"

extern char** environ;

namespace {

using zmlctl::Bytes;
using zmlctl::Client;
using zmlctl::Msg;

constexpr int kLimitMs = 5000;  // bound on every wait (not a timing check)

// A single-client and a multi-client subsystem for the tests; both have
// data ports or not as the cases need (AG has, FMTX has none).
constexpr uint16_t kSingle = ZMLIF_SUB_AG;
constexpr uint16_t kMulti = ZMLIF_SUB_FMTX;

struct Event {
  int handle;
  uint16_t id;
  Bytes params;     // ZML_IF_CtrlParamLen() bytes
  uint16_t head_len;  // the head's len field in front of the parameters (control messages)
};

struct DataEvent {
  int handle;
  const uint8_t* buf;
  Bytes data;
};

// What the callbacks saw, for waits with a deadline.
class Recorder {
 public:
  void ctrl(int handle, uint16_t id, uint8_t* params) {
    Event e{handle, id, {}, 0};
    const uint16_t n = ZML_IF_CtrlParamLen();
    e.params.assign(params, params + n);
    if (id < ZMLIF_DATA_CHAN_IND || id > ZMLIF_DISC_RX_BUF_PENDING)
      e.head_len = static_cast<uint16_t>(params[-4] | (params[-3] << 8));
    if (const auto f = on_ctrl.get()) f(e);
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  void data(int handle, uint8_t* buf, uint32_t len) {
    std::lock_guard<std::mutex> l(mu_);
    data_.push_back({handle, buf, Bytes(buf, buf + len)});
    cv_.notify_all();
  }
  // Waits until count events with the id were seen; returns them all.
  std::vector<Event> wait(uint16_t id, size_t count = 1) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::milliseconds(kLimitMs), [&] { return matching(id).size() >= count; });
    return matching(id);
  }
  std::vector<Event> events(uint16_t id) {
    std::lock_guard<std::mutex> l(mu_);
    return matching(id);
  }
  std::vector<DataEvent> wait_data(size_t count) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::milliseconds(kLimitMs), [&] { return data_.size() >= count; });
    return data_;
  }
  void clear() {
    std::lock_guard<std::mutex> l(mu_);
    events_.clear();
    data_.clear();
  }
  // A hook run in the callback's thread before the event is recorded; set
  // by the test thread while the server thread may be reading it.
  class Hook {
   public:
    Hook& operator=(std::function<void(const Event&)> f) {
      std::lock_guard<std::mutex> l(mu_);
      f_ = std::move(f);
      return *this;
    }
    std::function<void(const Event&)> get() const {
      std::lock_guard<std::mutex> l(mu_);
      return f_;
    }

   private:
    mutable std::mutex mu_;
    std::function<void(const Event&)> f_;
  };
  Hook on_ctrl;

 private:
  std::vector<Event> matching(uint16_t id) const {
    std::vector<Event> out;
    for (const Event& e : events_)
      if (e.id == id) out.push_back(e);
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<DataEvent> data_;
};

Recorder* g_rec = nullptr;
void CtrlCb(int handle, uint16_t id, uint8_t* params) { g_rec->ctrl(handle, id, params); }
void DataCb(int handle, uint8_t* buf, uint32_t len) { g_rec->data(handle, buf, len); }

uint16_t Le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t Le32(const Bytes& b, size_t at) { return Le16(b, at) | (uint32_t(Le16(b, at + 2)) << 16); }

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a network namespace";
    g_rec = &rec_;
    ASSERT_EQ(ZML_IF_ServerInit(), 0);
    // The first client waits for the server to listen.
    std::string error;
    auto probe = Client::connect(ZMLIF_CTRL_PORT, kLimitMs, &error);
    ASSERT_TRUE(probe) << error;
    ASSERT_EQ(ZML_IF_ServerState(), ZMLIF_STATE_RUNNING);
  }
  void TearDown() override {
    if (g_rec == nullptr) return;
    EXPECT_EQ(ZML_IF_ServerShutdown(), 0);
    EXPECT_EQ(ZML_IF_ServerState(), ZMLIF_STATE_STOPPED);
    g_rec = nullptr;
  }

  std::unique_ptr<Client> Connect() {
    std::string error;
    auto c = Client::connect(ZMLIF_CTRL_PORT, kLimitMs, &error);
    EXPECT_TRUE(c) << error;
    return c;
  }
  // Sends a registration request and returns the answer's status (-1: none).
  int Register(Client& c, uint16_t sub, Msg* answer = nullptr) {
    EXPECT_TRUE(c.send(ZMLIF_REGISTER_SUBSYS_REQ, sub, {}));
    Msg m;
    if (!c.recv(&m, kLimitMs) || m.id != ZMLIF_REGISTER_SUBSYS_RSP || m.params.size() != 2) return -1;
    if (answer) *answer = m;
    return Le16(m.params, 0);
  }
  // True when the daemon closed the connection (within the limit).
  static bool ClosedByServer(Client& c) {
    Msg m;
    while (c.recv(&m, kLimitMs)) {
    }
    return c.closed();
  }
  // A message on the connection and its arrival at the control callback:
  // everything sent before it has been handled.
  void Sync(Client& c, uint16_t sub) {
    const size_t before = rec_.events(ZMLIF_DISCONNECT_REQ).size();
    ASSERT_TRUE(c.send(ZMLIF_DISCONNECT_REQ, sub, {}));
    ASSERT_EQ(rec_.wait(ZMLIF_DISCONNECT_REQ, before + 1).size(), before + 1);
  }

  Recorder rec_;
};

TEST(ZmlifNames, MessageAndSubsystemAndTunnelNames) {
  const struct {
    uint16_t id;
    const char* name;
  } msgs[] = {
      {4097, "ZMLIF_REGISTER_SUBSYS_REQ"}, {4650, "ZMLIF_TOSSA_TXRX_STATUS_EVT"}, {4521, "ZMLIF_DM_CMD"},
      {4642, "ZMLIF_DM_EVT"},              {4496, "Unknown message id 4496"},     {4651, "Unknown message id 4651"},
      {4457, "Unknown message id 4457"},   {0, "Unknown message id 0"},
  };
  for (const auto& c : msgs) EXPECT_STREQ(dump_msg_id(c.id), c.name) << c.id;
  // The unknown-id text stays valid after the call.
  const char* kept = dump_msg_id(4639);
  EXPECT_STREQ(kept, "Unknown message id 4639");
  EXPECT_EQ(zmlif_msg_id_by_name("ZMLIF_DTUN_SIGNAL_EVT"), 4355);

  EXPECT_STREQ(sub2str[21], "TOSSA");
  EXPECT_STREQ(sub2str[17], "HCIUTILS");
  EXPECT_STREQ(sub2str[19], "DM");
  EXPECT_STREQ(zmlif_sub_name(23), "invalid");

  EXPECT_STREQ(dtun_id_name(54), "DTUN_SIG_DM_LINK_UP");
  EXPECT_STREQ(dtun_id_name(76), "DTUN_SIG_OP_STORE_VCARD");
  EXPECT_STREQ(dtun_id_name(36), "DTUN_METHOD_OP_STORE_VCARD");
  EXPECT_STREQ(dtun_id_name(37), "DTUN_METHOD_END");
  EXPECT_STREQ(dtun_id_name(79), "DTUN_ID_MAX");
  EXPECT_STREQ(dtun_id_name(80), "invalid id");
  EXPECT_EQ(get_index_by_id(1), 0);
  EXPECT_EQ(get_index_by_id(36), 35);
  EXPECT_EQ(get_index_by_id(39), 0);
  EXPECT_EQ(get_index_by_id(76), 37);
  EXPECT_EQ(get_index_by_id(37), -1);
  EXPECT_EQ(get_iface_by_id(76), 0);
  EXPECT_EQ(get_iface_by_id(77), -1);
}

TEST(ZmlifPorts, PortTableAndDynamicPorts) {
  EXPECT_EQ(wrp_getport(ZMLIF_SUB_AG, 3), 9010);
  EXPECT_EQ(wrp_getport(ZMLIF_SUB_SCO, 0), 9040);
  EXPECT_EQ(wrp_getport(ZMLIF_SUB_AVRC, 0), 9114);
  EXPECT_EQ(wrp_getport(ZMLIF_SUB_PR, 0), ZMLIF_PORT_NONE);

  for (int i = 0; i < ZMLIF_DYN_PORT_COUNT; ++i) ASSERT_EQ(wrp_alloc_dynamicport(ZMLIF_SUB_BTS, 7), 9049 + i);
  EXPECT_EQ(wrp_alloc_dynamicport(ZMLIF_SUB_BTS, 7), -1);  // the 65th
  wrp_free_dynamicport(ZMLIF_SUB_BTS, 9050);
  EXPECT_EQ(wrp_alloc_dynamicport(ZMLIF_SUB_BTS, 7), 9050);
  wrp_free_dynamicport(ZMLIF_SUB_BTS, 9200);  // outside the range: ignored
  EXPECT_EQ(wrp_alloc_dynamicport(ZMLIF_SUB_BTS, 7), -1);
  EXPECT_EQ(wrp_alloc_dynamicport(ZMLIF_SUB_AG, 7), -1);  // no dynamic ports there
  for (int p = 9049; p <= 9112; ++p) wrp_free_dynamicport(ZMLIF_SUB_BTS, p);
}

// The client's reading of what the daemon sends: fields by name, and
// messages shorter than their layout shown as bytes, never read past.
TEST(ZmlctlDescribe, FieldsByNameAndShortMessagesAsBytes) {
  const struct {
    Bytes raw;
    const char* text;
  } cases[] = {
      {{0x02, 0x10, 0x04, 0x00, 0x01, 0x00, 0x09, 0x00}, "ZMLIF_REGISTER_SUBSYS_RSP sub=CTRL len=4 status=9 (busy)"},
      {{0x04, 0x10, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00},
       "ZMLIF_UNREGISTER_SUBSYS_RSP sub=CTRL len=4 status=0 (detached)"},
      {{0x02, 0x10, 0x03, 0x00, 0x01, 0x00, 0x09}, "ZMLIF_REGISTER_SUBSYS_RSP sub=CTRL len=3 params=09"},
      {{0x22, 0x12, 0x0F, 0x00, 0x13, 0x00, 0x09, 0, 0, 0, 0x3F, 0, 0x0A, 0, 0x03, 0, 0x00, 0x05, 0x77},
       "ZMLIF_DM_EVT sub=DM len=15 length=9 cmd=0x003f sub_cmd=0x000a data_len=3 data=00 05 77 status=0x00"},
      {{0x22, 0x12, 0x0E, 0x00, 0x13, 0x00, 0x09, 0, 0, 0, 0x3F, 0, 0x0A, 0, 0x03, 0, 0x00, 0x05},
       "ZMLIF_DM_EVT sub=DM len=14 params=09 00 00 00 3f 00 0a 00 03 00 00 05"},
      {{0x03, 0x11, 0x08, 0x00, 0x01, 0x00, 54, 0, 2, 0, 0xAA, 0xBB},
       "ZMLIF_DTUN_SIGNAL_EVT sub=CTRL len=8 signal=DTUN_SIG_DM_LINK_UP (54) dlen=2 params=aa bb"},
      {{0x03, 0x11, 0x07, 0x00, 0x01, 0x00, 54, 0, 2, 0, 0xAA},
       "ZMLIF_DTUN_SIGNAL_EVT sub=CTRL len=7 signal=DTUN_SIG_DM_LINK_UP (54) dlen=2 (only 1 parameter bytes present)"},
      {{0x01, 0x12, 0x01, 0x00, 0x05}, "Unknown message id 4609 sub=(missing) len=1"},
  };
  for (const auto& c : cases) {
    // Fed one byte at a time, as a slow stream would bring it.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const int peer = sv[1];
    std::thread writer([&] {
      for (uint8_t b : c.raw) ASSERT_EQ(write(peer, &b, 1), 1);
    });
    auto client = zmlctl::Client::adopt(sv[0]);
    Msg m;
    ASSERT_TRUE(client->recv(&m, kLimitMs)) << c.text;
    writer.join();
    EXPECT_EQ(m.raw, c.raw);
    EXPECT_EQ(zmlctl::describe(m), c.text);
    close(peer);
  }
}

TEST(ZmlifLifecycle, ShutdownBeforeStartThenInitTwice) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a network namespace";
  EXPECT_EQ(ZML_IF_ServerShutdown(), 1);
  EXPECT_EQ(ZML_IF_ServerInit(), 0);
  EXPECT_EQ(ZML_IF_ServerInit(), ZMLIF_ALREADY_STARTED);
  std::string error;
  ASSERT_TRUE(Client::connect(ZMLIF_CTRL_PORT, kLimitMs, &error)) << error;
  EXPECT_EQ(ZML_IF_ServerShutdown(), 0);
  EXPECT_EQ(ZML_IF_ServerShutdown(), 1);
  // A stopped server starts again.
  EXPECT_EQ(ZML_IF_ServerInit(), 0);
  ASSERT_TRUE(Client::connect(ZMLIF_CTRL_PORT, kLimitMs, &error)) << error;
  EXPECT_EQ(ZML_IF_ServerShutdown(), 0);
}

// A shutdown (the daemon's SIGTERM, on the signal thread) and a module's
// start-up (the APPL task) at the same moment: each ends, and afterwards there
// is one running server that a client reaches and that stops at once, or none.
TEST(ZmlifLifecycle, InitAndShutdownAtTheSameTimeLeaveOneServerOrNone) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a network namespace";
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ZML_IF_ServerInit(), 0);
    std::mutex m;
    std::condition_variable cv;
    int ready = 0, done = 0;
    bool go = false;
    auto run = [&](const std::function<void()>& fn) {
      {
        std::unique_lock<std::mutex> lock(m);
        ++ready;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
      }
      fn();
      std::lock_guard<std::mutex> lock(m);
      ++done;
      cv.notify_all();
    };
    // Half the rounds let the server reach its loop first, half race its start.
    if (round % 2 == 0) {
      std::string error;
      ASSERT_TRUE(Client::connect(ZMLIF_CTRL_PORT, kLimitMs, &error)) << error;
    }
    std::thread stopper(run, [] { ZML_IF_ServerShutdown(); });
    std::thread starter(run, [] { ZML_IF_ServerInit(); });
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return ready == 2; });
      go = true;
      cv.notify_all();
      if (!cv.wait_for(lock, std::chrono::milliseconds(kLimitMs), [&] { return done == 2; })) {
        ADD_FAILURE() << "init and shutdown did not both end";
        std::_Exit(1);  // the threads cannot be joined
      }
    }
    stopper.join();
    starter.join();
    if (ZML_IF_ServerState() != ZMLIF_STATE_STOPPED) {
      std::string error;
      ASSERT_TRUE(Client::connect(ZMLIF_CTRL_PORT, kLimitMs, &error)) << error;
      ASSERT_EQ(ZML_IF_ServerShutdown(), 0);
    }
    ASSERT_EQ(ZML_IF_ServerState(), ZMLIF_STATE_STOPPED);
  }
}

TEST_F(ServerTest, RegistrationAnswersEachCaseWithEightBytesFromCtrl) {
  int handle = -1;
  ASSERT_EQ(ZML_IF_RegisterSubSystem(&handle, kSingle, nullptr, CtrlCb), 0);
  EXPECT_EQ(handle, kSingle);
  EXPECT_EQ(ZML_IF_RegisterSubSystem(&handle, kSingle, nullptr, CtrlCb), 1);  // already registered
  EXPECT_EQ(ZML_IF_RegisterSubSystem(&handle, 23, nullptr, CtrlCb), 0);       // invalid: nothing registered

  const struct {
    const char* what;
    uint16_t first_id;
    uint16_t sub;
    int status;
    bool kept;
  } cases[] = {
      {"invalid subsystem", ZMLIF_REGISTER_SUBSYS_REQ, 23, ZMLIF_REG_INVALID_SUBSYSTEM, false},
      {"first message not a registration", ZMLIF_CONNECT_REQ, kSingle, ZMLIF_REG_PROTOCOL_ERROR, false},
      {"known subsystem no adapter registered", ZMLIF_REGISTER_SUBSYS_REQ, ZMLIF_SUB_AV, ZMLIF_REG_NOT_REGISTERED,
       false},
      {"the NONE entry", ZMLIF_REGISTER_SUBSYS_REQ, ZMLIF_SUB_NONE, ZMLIF_REG_NOT_REGISTERED, false},
      {"accepted", ZMLIF_REGISTER_SUBSYS_REQ, kSingle, ZMLIF_REG_SUCCESS, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cl = Connect();
    ASSERT_TRUE(cl);
    ASSERT_TRUE(cl->send(c.first_id, c.sub, {}));
    Msg m;
    ASSERT_TRUE(cl->recv(&m, kLimitMs));
    EXPECT_EQ(m.raw, (Bytes{0x02, 0x10, 0x04, 0x00, 0x01, 0x00, uint8_t(c.status), 0x00}));
    if (c.kept) {
      Sync(*cl, kSingle);
    } else {
      EXPECT_TRUE(ClosedByServer(*cl));
    }
  }
}

TEST_F(ServerTest, SecondClientOfASingleClientSubsystemIsBusyAndTheFirstStays) {
  int handle = -1;
  ASSERT_EQ(ZML_IF_RegisterSubSystem(&handle, kSingle, nullptr, CtrlCb), 0);
  auto first = Connect();
  ASSERT_EQ(Register(*first, kSingle), ZMLIF_REG_SUCCESS);
  auto second = Connect();
  EXPECT_EQ(Register(*second, kSingle), ZMLIF_REG_BUSY);
  EXPECT_TRUE(ClosedByServer(*second));
  Sync(*first, kSingle);
  // The daemon's answers reach the first.
  ASSERT_EQ(ZML_IF_SendMsgNoParams(handle, kSingle, ZMLIF_CONNECT_IND), 0);
  Msg m;
  ASSERT_TRUE(first->recv(&m, kLimitMs));
  EXPECT_EQ(m.raw, (Bytes{0x07, 0x10, 0x02, 0x00, kSingle, 0x00}));
}

TEST_F(ServerTest, MultiClientSubsystemTakesTenAttachedBeforeTheirAnswerAndRefusesTheEleventh) {
  ASSERT_EQ(ZML_IF_RegisterSubSystemMultiClnt(kMulti, nullptr, CtrlCb), 0);
  // Each attach event sends a message to its client at once: it must arrive
  // before the registration answer.
  rec_.on_ctrl = [](const Event& e) {
    if (e.id == ZMLIF_SUBSYSTEM_ATTACHED) ZML_IF_SendMsgNoParams(e.handle, kMulti, ZMLIF_CONNECT_IND);
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < ZMLIF_MAX_CLIENTS; ++i) {
    clients.push_back(Connect());
    Client& c = *clients.back();
    ASSERT_TRUE(c.send(ZMLIF_REGISTER_SUBSYS_REQ, kMulti, {}));
    Msg m;
    ASSERT_TRUE(c.recv(&m, kLimitMs));
    EXPECT_EQ(m.id, ZMLIF_CONNECT_IND) << i;
    ASSERT_TRUE(c.recv(&m, kLimitMs));
    EXPECT_EQ(m.id, ZMLIF_REGISTER_SUBSYS_RSP);
    EXPECT_EQ(Le16(m.params, 0), ZMLIF_REG_SUCCESS);
  }
  const auto attached = rec_.events(ZMLIF_SUBSYSTEM_ATTACHED);
  ASSERT_EQ(attached.size(), size_t(ZMLIF_MAX_CLIENTS));
  // The handle is the client's socket, also in the record.
  for (const Event& e : attached) EXPECT_EQ(Le32(e.params, 0), uint32_t(e.handle));
  auto eleventh = Connect();
  EXPECT_EQ(Register(*eleventh, kMulti), ZMLIF_REG_BUSY);
  EXPECT_TRUE(ClosedByServer(*eleventh));
  // A slot freed by a peer close takes the next client.
  clients.front().reset();
  rec_.wait(ZMLIF_SUBSYSTEM_DETACHED);
  rec_.on_ctrl = nullptr;
  auto next = Connect();
  EXPECT_EQ(Register(*next, kMulti), ZMLIF_REG_SUCCESS);
}

TEST_F(ServerTest, OversizeMessageIsDeliveredCappedAndTheNextIsReadWhole) {
  int handle = -1;
  ASSERT_EQ(ZML_IF_RegisterSubSystem(&handle, kSingle, nullptr, CtrlCb), 0);
  auto c = Connect();
  ASSERT_EQ(Register(*c, kSingle), ZMLIF_REG_SUCCESS);
  Bytes big(3000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  Bytes stream = zmlctl::build_msg(ZMLIF_CONNECT_REQ, kSingle, big);
  const Bytes small = zmlctl::build_msg(ZMLIF_CONNECT_RSP, kSingle, {0xAA, 0xBB, 0xCC});
  stream.insert(stream.end(), small.begin(), small.end());
  // The same stream whole and in pieces that end anywhere, inside a head
  // too: the server gathers each message whatever the pieces.
  for (size_t piece : {stream.size(), size_t(1), size_t(7), size_t(1000)}) {
    SCOPED_TRACE(piece);
    rec_.clear();
    for (size_t at = 0; at < stream.size(); at += piece) {
      const size_t n = std::min(piece, stream.size() - at);
      ASSERT_TRUE(c->send_raw(Bytes(stream.begin() + at, stream.begin() + at + n)));
    }
    const auto first = rec_.wait(ZMLIF_CONNECT_REQ);
    const auto second = rec_.wait(ZMLIF_CONNECT_RSP);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].head_len, ZMLIF_RX_MAX_LEN);
    EXPECT_EQ(first[0].params, Bytes(big.begin(), big.begin() + ZMLIF_RX_MAX_LEN - 2));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].params, (Bytes{0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(second[0].head_len, 5);
    // Nothing of the excess became a message of its own.
    Sync(*c, kSingle);
    EXPECT_EQ(rec_.events(ZMLIF_CONNECT_REQ).size(), 1u);
  }
  EXPECT_TRUE(rec_.events(ZMLIF_SUBSYSTEM_DETACHED).empty());
}

TEST_F(ServerTest, PeerCloseGivesExactlyOneDetachAndTheSubsystemTakesANewClient) {
  int handle = -1;
  ASSERT_EQ(ZML_IF_RegisterSubSystem(&handle, kSingle, nullptr, CtrlCb), 0);
  auto c = Connect();
  ASSERT_EQ(Register(*c, kSingle), ZMLIF_REG_SUCCESS);
  c.reset();
  ASSERT_EQ(rec_.wait(ZMLIF_SUBSYSTEM_DETACHED).size(), 1u);
  auto again = Connect();
  ASSERT_EQ(Register(*again, kSingle), ZMLIF_REG_SUCCESS);
  Sync(*again, kSingle);
  EXPECT_EQ(rec_.events(ZMLIF_SUBSYSTEM_DETACHED).size(), 1u);
  // The server sends to the new client now.
  ASSERT_EQ(ZML_IF_SendMsgNoParams(handle, kSingle, ZMLIF_CONNECT_IND), 0);
  Msg m;
  ASSERT_TRUE(again->recv(&m, kLimitMs));
  EXPECT_EQ(m.id, ZMLIF_CONNECT_IND);
}

TEST_F(ServerTest, UnregistrationOfAnotherSubsystemIsRefusedAndOfItsOwnDetaches) {
  int handle = -1;
  ASSERT_EQ(ZML_IF_RegisterSubSystem(&handle, kSingle, nullptr, CtrlCb), 0);
  auto c = Connect();
  ASSERT_EQ(Register(*c, kSingle), ZMLIF_REG_SUCCESS);
  ASSERT_TRUE(c->send(ZMLIF_UNREGISTER_SUBSYS_REQ, ZMLIF_SUB_DM, {}));
  Msg m;
  ASSERT_TRUE(c->recv(&m, kLimitMs));
  EXPECT_EQ(m.raw, (Bytes{0x04, 0x10, 0x04, 0x00, 0x01, 0x00, ZMLIF_UNREG_NOT_ATTACHED, 0x00}));
  Sync(*c, kSingle);
  ASSERT_TRUE(c->send(ZMLIF_UNREGISTER_SUBSYS_REQ, kSingle, {}));
  ASSERT_TRUE(c->recv(&m, kLimitMs));
  EXPECT_EQ(m.raw, (Bytes{0x04, 0x10, 0x04, 0x00, 0x01, 0x00, ZMLIF_REG_SUCCESS, 0x00}));
  EXPECT_TRUE(ClosedByServer(*c));
  EXPECT_EQ(rec_.wait(ZMLIF_SUBSYSTEM_DETACHED).size(), 1u);
}

TEST_F(ServerTest, SendsAreWholeMessagesAndOversizeSendsAreRefused) {
  int handle = -1;
  ASSERT_EQ(ZML_IF_RegisterSubSystem(&handle, kSingle, nullptr, CtrlCb), 0);
  auto c = Connect();
  ASSERT_EQ(Register(*c, kSingle), ZMLIF_REG_SUCCESS);
  const uint8_t addr[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(ZMLIF_AG_ConnectInd(handle, addr, 0x0102), 0);
  Msg m;
  ASSERT_TRUE(c->recv(&m, kLimitMs));
  EXPECT_EQ(m.raw, (Bytes{0x07, 0x10, 0x0A, 0x00, 0x03, 0x00, 1, 2, 3, 4, 5, 6, 0x02, 0x01}));
  Bytes most(ZMLIF_TX_MAX_PARAMS, 0x5A);
  EXPECT_EQ(ZML_IF_CtrlSend(handle, kSingle, ZMLIF_CONNECT_RSP, most.data(), ZMLIF_TX_MAX_PARAMS + 1), 1);
  EXPECT_EQ(ZML_IF_CtrlSend(handle, kSingle, ZMLIF_CONNECT_RSP, most.data(), ZMLIF_TX_MAX_PARAMS), 0);
  ASSERT_TRUE(c->recv(&m, kLimitMs));
  EXPECT_EQ(m.id, ZMLIF_CONNECT_RSP);
  EXPECT_EQ(m.params, most);
  // Messages from several threads never interleave.
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([handle, t] {
      Bytes p(1500, static_cast<uint8_t>(t));
      for (int i = 0; i < 20; ++i) ZML_IF_CtrlSend(handle, kSingle, ZMLIF_CONNECT_RSP, p.data(), 1500);
    });
  }
  for (int i = 0; i < 80; ++i) {
    ASSERT_TRUE(c->recv(&m, kLimitMs)) << i;
    ASSERT_EQ(m.params.size(), 1500u);
    EXPECT_EQ(m.params, Bytes(1500, m.params[0]));
  }
  for (auto& s : senders) s.join();
}

TEST_F(ServerTest, ASenderInAnotherThreadIsNotHeldUpWhileTheServerThreadIsBusy) {
  int ag = -1, spp = -1;
  ASSERT_EQ(ZML_IF_RegisterSubSystem(&ag, kSingle, nullptr, CtrlCb), 0);
  ASSERT_EQ(ZML_IF_RegisterSubSystem(&spp, ZMLIF_SUB_SPP, nullptr, CtrlCb), 0);
  auto a = Connect();
  ASSERT_EQ(Register(*a, kSingle), ZMLIF_REG_SUCCESS);
  auto b = Connect();
  ASSERT_EQ(Register(*b, ZMLIF_SUB_SPP), ZMLIF_REG_SUCCESS);
  // A callback in the server thread that stays until the other thread's
  // message has gone out (or the limit passed).
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, sent = false, waited_out = false;
  rec_.on_ctrl = [&](const Event& e) {
    if (e.id != ZMLIF_CONNECT_REQ) return;
    std::unique_lock<std::mutex> l(m);
    entered = true;
    cv.notify_all();
    waited_out = !cv.wait_for(l, std::chrono::milliseconds(kLimitMs), [&] { return sent; });
  };
  ASSERT_TRUE(a->send(ZMLIF_CONNECT_REQ, kSingle, {}));
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::milliseconds(kLimitMs), [&] { return entered; }));
  }
  EXPECT_EQ(ZML_IF_SendMsgNoParams(spp, ZMLIF_SUB_SPP, ZMLIF_CONNECT_IND), 0);
  {
    std::lock_guard<std::mutex> l(m);
    sent = true;
    cv.notify_all();
  }
  Msg msg;
  ASSERT_TRUE(b->recv(&msg, kLimitMs));
  EXPECT_EQ(msg.id, ZMLIF_CONNECT_IND);
  rec_.wait(ZMLIF_CONNECT_REQ);
  rec_.on_ctrl = nullptr;
  EXPECT_FALSE(waited_out);
}

// Bytes sent on the socket that its peer has not read yet.
int Unread(int fd) {
  int n = -1;
  return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// Waits until the server has read everything sent on the socket.
bool WaitUntilRead(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
  while (Unread(fd) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// True when the daemon has closed the socket already (a look, no wait).
bool ClosedNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char b;
  return recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// A client that sends one more byte of its stream every 1.5 s until it is
// stopped or the daemon closes the socket.
class Trickle {
 public:
  Trickle(int fd, Bytes rest) : thread_([this, fd, rest] {
      std::unique_lock<std::mutex> l(mu_);
      for (uint8_t b : rest) {
        if (cv_.wait_for(l, std::chrono::milliseconds(1500), [this] { return stop_; })) return;
        if (send(fd, &b, 1, MSG_NOSIGNAL) != 1) return;
      }
    }) {}
  ~Trickle() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// No client holds the server up: one that stops inside a message, one that
// brings its message a byte at a time, one that never sends its
// registration, one that never reads what it asked for. Another client is
// registered and answered meanwhile, a call that takes the server's lock
// from another thread returns, and the first is cut off once its deadline
// has passed.
TEST_F(ServerTest, OneClientThatStallsHoldsUpNeitherOtherClientsNorOtherThreads) {
  int ag = -1, spp = -1;
  ASSERT_EQ(ZML_IF_RegisterSubSystem(&ag, kSingle, nullptr, CtrlCb), 0);
  ASSERT_EQ(ZML_IF_RegisterSubSystem(&spp, ZMLIF_SUB_SPP, nullptr, CtrlCb), 0);
  // A message that claims 8 parameter bytes.
  const Bytes msg = zmlctl::build_msg(ZMLIF_CONNECT_REQ, kSingle, Bytes(8, 0x5A));
  const Bytes reg = zmlctl::build_msg(ZMLIF_REGISTER_SUBSYS_REQ, kSingle, {});
  const struct {
    const char* what;
    bool attached;        // the first registers before it stalls
    Bytes at_once;        // sent at once, the rest of `whole` a byte at a time
    Bytes whole;
    bool floods_unread;   // sends requests and never reads their answers
    bool others_first;    // the second is served while the first is still connected
  } cases[] = {
      {"attached client stops inside a message", true, Bytes(msg.begin(), msg.begin() + 7), msg, false, true},
      {"new connection brings its registration a byte every 1.5 s", false, Bytes(reg.begin(), reg.begin() + 3), reg,
       false, true},
      {"new connection sends nothing", false, {}, {}, false, true},
      // The server queues its answers up to the bound, then cuts it off.
      {"attached client never reads the answers it asks for", true, {}, {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rec_.clear();
    auto first = Connect();
    ASSERT_TRUE(first);
    if (c.attached) {
      ASSERT_EQ(Register(*first, kSingle), ZMLIF_REG_SUCCESS);
    }
    std::unique_ptr<Trickle> trickle;
    if (!c.at_once.empty()) {
      ASSERT_TRUE(first->send_raw(c.at_once));
      ASSERT_TRUE(WaitUntilRead(first->fd()));  // the server has begun the message
      trickle = std::make_unique<Trickle>(first->fd(), Bytes(c.whole.begin() + c.at_once.size(), c.whole.end()));
    }
    std::thread flooder;
    if (c.floods_unread) {
      // Unregistration requests for a subsystem it is not attached to: each
      // is answered and the connection kept. They go on until the daemon
      // closes the socket (or far more answers than the bound were asked
      // for, or the limit passed).
      const Bytes one = zmlctl::build_msg(ZMLIF_UNREGISTER_SUBSYS_REQ, ZMLIF_SUB_DM, {});
      Bytes many;
      for (int i = 0; i < 1000; ++i) many.insert(many.end(), one.begin(), one.end());
      flooder = std::thread([fd = first->fd(), many] {
        const size_t most = 8 * size_t(ZMLIF_CTRLQ_MAX);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * kLimitMs);
        size_t at = 0, total = 0;
        while (total < most && std::chrono::steady_clock::now() < deadline) {
          pollfd p{fd, POLLOUT, 0};
          if (poll(&p, 1, 100) < 0 || (p.revents & (POLLERR | POLLHUP))) return;
          if (!(p.revents & POLLOUT)) continue;
          const ssize_t n = send(fd, many.data() + at, many.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          if (n <= 0) return;
          at = (at + size_t(n)) % many.size();
          total += size_t(n);
        }
      });
    }

    // Another thread takes the server's lock while the first is stalled.
    if (!c.floods_unread) {
      std::mutex m;
      std::condition_variable cv;
      bool returned = false;
      std::thread caller([&] {
        ZML_IF_SetupRxFlow(12345, 1);  // no such channel: only the lock is taken
        std::lock_guard<std::mutex> l(m);
        returned = true;
        cv.notify_all();
      });
      {
        std::unique_lock<std::mutex> l(m);
        EXPECT_TRUE(cv.wait_for(l, std::chrono::milliseconds(kLimitMs), [&] { return returned; }));
      }
      if (!returned) first.reset();  // the server may read again: the caller can end
      caller.join();
      ASSERT_TRUE(first);
      if (c.others_first) {
        EXPECT_FALSE(ClosedNow(first->fd()));
      }
    }

    const auto t0 = std::chrono::steady_clock::now();
    auto second = Connect();
    ASSERT_TRUE(second);
    EXPECT_EQ(Register(*second, ZMLIF_SUB_SPP), ZMLIF_REG_SUCCESS);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // The point is the order, not the time: the second's answer came while
    // the first still held its unfinished message.
    if (c.others_first) {
      EXPECT_FALSE(ClosedNow(first->fd())) << "answered after " << took.count() << " ms";
    }
    Sync(*second, ZMLIF_SUB_SPP);

    // Cut off without a byte read by the first (reading would drain its
    // queue and keep it below the bound).
    if (c.attached) {
      const auto detached = rec_.wait(ZMLIF_SUBSYSTEM_DETACHED);
      ASSERT_EQ(detached.size(), 1u);
      EXPECT_EQ(detached[0].handle, kSingle);
    }
    EXPECT_TRUE(ClosedByServer(*first));
    if (!c.attached) {
      EXPECT_TRUE(rec_.events(ZMLIF_SUBSYSTEM_DETACHED).empty());
    }
    trickle.reset();
    if (flooder.joinable()) flooder.join();
    first.reset();
    second.reset();
    rec_.wait(ZMLIF_SUBSYSTEM_DETACHED, c.attached ? 2 : 1);  // the second's slot is free again
  }
  // The single-client subsystem takes a client again and hears it whole.
  auto again = Connect();
  ASSERT_EQ(Register(*again, kSingle), ZMLIF_REG_SUCCESS);
  Sync(*again, kSingle);
}

// The framework's side of a data channel.
int ConnectData(int port) {
  char name[64];
  std::snprintf(name, sizeof(name), "tzel.bt.zmlif.%d", port);
  return socket_local_client(name, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
}

// What the log received while a tally was on: its size and the lines that
// hold a given text (kept up to a bound, the size counted always).
class LogTally {
 public:
  LogTally() {
    std::lock_guard<std::mutex> l(mu_);
    bytes_ = 0;
    lines_.clear();
    platform_log_set_sink(&Sink);
  }
  ~LogTally() { platform_log_set_sink(nullptr); }
  size_t bytes() const {
    std::lock_guard<std::mutex> l(mu_);
    return bytes_;
  }
  size_t count(const std::string& part) const {
    std::lock_guard<std::mutex> l(mu_);
    return static_cast<size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& x) { return x.find(part) != x.npos; }));
  }
  std::string lines() const {
    std::lock_guard<std::mutex> l(mu_);
    std::string out;
    for (size_t i = 0; i < lines_.size() && i < 40; ++i) out += lines_[i] + "\n";
    return out;
  }
  bool wait_for(const std::string& part, int limit_ms) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(limit_ms), [&] {
      return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& x) { return x.find(part) != x.npos; });
    });
  }

 private:
  static void Sink(int, const char* tag, const char* text) {
    std::lock_guard<std::mutex> l(mu_);
    // As a threadtime line: date, time, pid, tid, priority, tag, text.
    bytes_ += 33 + std::strlen(tag) + 2 + std::strlen(text) + 1;
    if (lines_.size() < 100000) lines_.emplace_back(text);
    cv_.notify_all();
  }
  static inline std::mutex mu_;
  static inline std::condition_variable cv_;
  static inline size_t bytes_ = 0;
  static inline std::vector<std::string> lines_;
};

// A local process of a user who may not connect loops connections for
// 10 s: each is refused, the log grows by a few lines only (the user's
// first refusal, then a count per interval), and 20 allowed clients of one
// single-client subsystem register one after the other meanwhile, each
// closing just before the next registers, while a client attached before
// the flood is heard all through it.
TEST_F(ServerTest, FloodOfRefusedPeersIsLoggedBoundedAndAllowedClientsAreServedMeanwhile) {
  int handle = -1, spp = -1;
  ASSERT_EQ(ZML_IF_RegisterSubSystem(&handle, kSingle, nullptr, CtrlCb), 0);
  ASSERT_EQ(ZML_IF_RegisterSubSystem(&spp, ZMLIF_SUB_SPP, nullptr, CtrlCb), 0);
  ASSERT_EQ(property_set(ZMLIF_PROP_PEERS, ZMLIF_PEERS_DEFAULT), 0);
  // A client attached before the flood, heard all through it, with a data
  // listener waiting (every pass of the server looks at it).
  auto held = Connect();
  ASSERT_EQ(Register(*held, ZMLIF_SUB_SPP), ZMLIF_REG_SUCCESS);
  ASSERT_EQ(ZML_IF_SetupListener(spp, ZMLIF_SUB_SPP, 0), 0);
  {
    // Every connection before the tally has been taken (they are taken in
    // order): the set-up's probe is not counted below.
    auto first = Connect();
    ASSERT_EQ(Register(*first, kSingle), ZMLIF_REG_SUCCESS);
  }
  ASSERT_EQ(rec_.wait(ZMLIF_SUBSYSTEM_DETACHED).size(), 1u);
  const uint64_t refused_before = ZML_IF_RefusedConnections();
  LogTally log;
  zml::test::ConnFlood flood(ZMLIF_CTRL_PORT, 2000, 10000);
  ASSERT_TRUE(flood.started());
  // The flood is on before the first allowed client.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
  while (ZML_IF_RefusedConnections() == refused_before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GT(ZML_IF_RefusedConnections(), refused_before);

  int registered = 0;
  for (int i = 0; i < 20; ++i) {
    auto c = Connect();
    if (c && Register(*c, kSingle) == ZMLIF_REG_SUCCESS) ++registered;
    Sync(*held, ZMLIF_SUB_SPP);
  }
  EXPECT_TRUE(flood.running()) << "the clients registered while the flood went on";
  EXPECT_EQ(registered, 20);

  const int64_t made = flood.wait(10000 + 2 * kLimitMs);
  ASSERT_GE(made, 0);
  // Every connection it made was refused (the last ones may still be in
  // the backlog when it ends).
  const auto refused_all = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
  while (ZML_IF_RefusedConnections() - refused_before < static_cast<uint64_t>(made) &&
         std::chrono::steady_clock::now() < refused_all)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(ZML_IF_RefusedConnections() - refused_before, static_cast<uint64_t>(made));
  EXPECT_GT(made, 20) << "a flood, not a few connections";
  // The count of the interval is said when the interval is over, also when
  // no refusal follows.
  EXPECT_TRUE(log.wait_for("more connections refused in the last", ZMLIF_REFUSAL_LOG_INTERVAL_MS + kLimitMs))
      << log.lines();
  EXPECT_LT(log.bytes(), 100u * 1024) << made << " connections refused\n" << log.lines();
  // In full: the first of each interval (the flood lasts about one).
  EXPECT_GE(log.count("refused peer uid 2000"), 1u);
  EXPECT_LE(log.count("refused peer uid 2000"), 2u) << log.lines();
  // Only the clients let in are said to have connected.
  EXPECT_EQ(log.count("Client connected"), 20u);
}

// The descriptor of this process's listening socket on a port.
int ListeningFd(int port) {
  char want[64];
  const int n = std::snprintf(want, sizeof(want), "tzel.bt.zmlif.%d", port);
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int found = -1;
  while (dirent* e = readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == dirfd(d)) continue;
    int listening = 0;
    socklen_t ll = sizeof(listening);
    sockaddr_un a{};
    socklen_t al = sizeof(a);
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ll) != 0 || !listening) continue;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al) != 0 || a.sun_family != AF_UNIX) continue;
    if (al == offsetof(sockaddr_un, sun_path) + 1 + n && a.sun_path[0] == '\0' &&
        std::memcmp(a.sun_path + 1, want, n) == 0)
      found = fd;
  }
  closedir(d);
  return found;
}

// The server thread's id (the thread named "zmlif").
pid_t ServerThread() {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  pid_t tid = -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::FILE* f = std::fopen((std::string("/proc/self/task/") + e->d_name + "/comm").c_str(), "r");
    if (f == nullptr) continue;
    char comm[32] = {};
    if (std::fgets(comm, sizeof(comm), f) != nullptr && std::string(comm) == "zmlif\n") tid = std::atoi(e->d_name);
    std::fclose(f);
  }
  closedir(d);
  return tid;
}

// The system call the thread is waiting in (-1 when it runs or is unknown).
long WaitingIn(pid_t tid) {
  std::FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/syscall").c_str(), "r");
  if (f == nullptr) return -1;
  long nr = -1;
  if (std::fscanf(f, "%ld", &nr) != 1) nr = -1;
  std::fclose(f);
  return nr;
}

// A listener that was ready when the server thread looked and has nothing
// to accept when it gets there (here another taker was first): the server
// goes on, the lock the stack task takes is free, and the listener serves
// the next connection.
TEST_F(ServerTest, ListenerWithNothingLeftToAcceptNeverHoldsTheServersLock) {
  int ag = -1, spp = -1;
  ASSERT_EQ(ZML_IF_RegisterSubSystem(&ag, kSingle, DataCb, CtrlCb), 0);
  ASSERT_EQ(ZML_IF_RegisterSubSystem(&spp, ZMLIF_SUB_SPP, nullptr, CtrlCb), 0);
  // A client already attached, whose messages must go on being handled.
  auto other = Connect();
  ASSERT_EQ(Register(*other, ZMLIF_SUB_SPP), ZMLIF_REG_SUCCESS);
  const pid_t server = ServerThread();
  ASSERT_GT(server, 0);
  const struct {
    const char* what;
    bool data;  // the subsystem's data listener, else the control listener
  } cases[] = {{"control listener", false}, {"data listener", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rec_.clear();
    const int port = c.data ? wrp_getport(kSingle, 0) : ZMLIF_CTRL_PORT;
    if (c.data) {
      ASSERT_EQ(ZML_IF_SetupListener(ag, kSingle, 0), 0);
    }
    const int lfd = ListeningFd(port);
    ASSERT_GE(lfd, 0);
    int client = -1;
    {
      // The server thread wakes for the connection and waits for the lock.
      std::lock_guard<std::recursive_mutex> hold(activeset_mutex);
      client = c.data ? ConnectData(port) : socket_local_client("tzel.bt.zmlif.9000", ANDROID_SOCKET_NAMESPACE_ABSTRACT,
                                                                 SOCK_STREAM);
      ASSERT_GE(client, 0);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
      while (WaitingIn(server) != SYS_futex && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(WaitingIn(server), SYS_futex);
      // Another taker empties the backlog (when the server has not already).
      pollfd p{lfd, POLLIN, 0};
      if (poll(&p, 1, 0) == 1) {
        const int stolen = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (stolen >= 0) close(stolen);
      }
    }
    // A call that takes the lock, as the stack task's calls into the
    // server do, returns.
    std::mutex m;
    std::condition_variable cv;
    bool returned = false;
    std::thread caller([&] {
      ZML_IF_SetupRxFlow(12345, 1);  // no such channel: only the lock is taken
      std::lock_guard<std::mutex> l(m);
      returned = true;
      cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> l(m);
      EXPECT_TRUE(cv.wait_for(l, std::chrono::milliseconds(kLimitMs), [&] { return returned; }));
    }
    // The server thread itself goes on: the attached client is heard.
    if (returned) Sync(*other, ZMLIF_SUB_SPP);
    // The listener takes the next connection (which also ends a server
    // that waits in an accept, so that the test can end).
    const int next = c.data ? ConnectData(port) : -1;
    auto again = c.data ? nullptr : Connect();
    caller.join();
    if (c.data) {
      ASSERT_GE(next, 0);
      EXPECT_EQ(rec_.wait(ZMLIF_DATA_CHAN_IND).size(), 1u);
      close(next);
      rec_.wait(ZMLIF_DATA_CH_DISC_IND);
    } else {
      ASSERT_TRUE(again);
      EXPECT_EQ(Register(*again, kSingle), ZMLIF_REG_SUCCESS);
      again.reset();
      rec_.wait(ZMLIF_SUBSYSTEM_DETACHED);
    }
    close(client);
  }
}

// Messages for a client that is not there (none attached, or it has left)
// are dropped and counted without a log line each; the next client of the
// subsystem hears once how many were dropped, and then gets what is sent.
// A client that stops reading its control socket while the daemon sends it
// a burst far past what the socket holds, from another thread (the stack
// task) or from a callback in the server thread. Every send returns at
// once (the burst ends while the reader is still stopped), other clients
// are served meanwhile, and the stopped client then gets every message
// whole and in order; a burst past the queue's bound cuts it off instead
// (one line), after a prefix of its messages in order, and only it.
struct StoppedReaderCase {
  const char* what;
  bool from_server_thread;
  bool past_bound;
  // Then unregisters before it reads: the answer comes after the burst,
  // then the end; or, when it does not read within the client time-out, the
  // socket closes without the rest (one line).
  enum { kStays, kUnregisters, kUnregistersAndNeverReads } leaves;
};

void PrintTo(const StoppedReaderCase& c, std::ostream* os) { *os << c.what; }

class StoppedReaderTest : public ServerTest, public ::testing::WithParamInterface<StoppedReaderCase> {};

// A message of the burst: its number, then a pattern of it.
Bytes BurstParams(uint32_t seq) {
  Bytes p(1000);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(seq * 31 + i);
  p[0] = static_cast<uint8_t>(seq);
  p[1] = static_cast<uint8_t>(seq >> 8);
  p[2] = static_cast<uint8_t>(seq >> 16);
  p[3] = static_cast<uint8_t>(seq >> 24);
  return p;
}

TEST_P(StoppedReaderTest, SendsNeverWaitOtherClientsAreServedAndTheStreamStaysWholeAndInOrder) {
  const StoppedReaderCase& tc = GetParam();
  ASSERT_EQ(ZML_IF_RegisterSubSystemMultiClnt(kMulti, nullptr, CtrlCb), 0);
  auto stopped = Connect();
  ASSERT_EQ(Register(*stopped, kMulti), ZMLIF_REG_SUCCESS);
  auto other = Connect();
  ASSERT_EQ(Register(*other, kMulti), ZMLIF_REG_SUCCESS);
  const auto attached = rec_.wait(ZMLIF_SUBSYSTEM_ATTACHED, 2);
  ASSERT_EQ(attached.size(), 2u);
  const int a = attached[0].handle;
  const int b = attached[1].handle;

  // The burst: until half the bound is queued behind the full socket, or
  // until a send fails past the bound (each kept to a count far above
  // either).
  std::vector<int> results;
  uint32_t queued_most = 0;
  const auto burst = [&] {
    for (uint32_t seq = 0; seq < 4 * ZMLIF_CTRLQ_MAX / 1000; ++seq) {
      const Bytes p = BurstParams(seq);
      results.push_back(ZML_IF_CtrlSend(a, kMulti, ZMLIF_CONNECT_IND, p.data(), uint16_t(p.size())));
      queued_most = std::max(queued_most, zml_if_ctrl_queued(a));
      if (tc.past_bound ? results.back() != 0 : queued_most >= ZMLIF_CTRLQ_MAX / 2) return;
    }
  };
  LogTally log;
  if (tc.from_server_thread) {
    rec_.on_ctrl = [&](const Event& e) {
      if (e.id == ZMLIF_CONNECT_REQ && e.handle == a) burst();
    };
    ASSERT_TRUE(stopped->send(ZMLIF_CONNECT_REQ, kMulti, {}));
    ASSERT_EQ(rec_.wait(ZMLIF_CONNECT_REQ).size(), 1u);  // the callback has returned
    rec_.on_ctrl = nullptr;
  } else {
    burst();
  }
  ASSERT_FALSE(results.empty());
  const size_t sent = tc.past_bound ? results.size() - 1 : results.size();
  EXPECT_EQ(std::count(results.begin(), results.begin() + sent, 0), std::ptrdiff_t(sent));
  if (tc.past_bound) {
    EXPECT_EQ(results.back(), 1);
    // Gone for later sends, quietly (before any new connection may take
    // its number).
    EXPECT_EQ(ZML_IF_SendMsgNoParams(a, kMulti, ZMLIF_CONNECT_IND), 1);
  } else {
    EXPECT_GE(queued_most, ZMLIF_CTRLQ_MAX / 2);
  }

  // Served meanwhile: the other client's request and an answer to it, and
  // a new client's registration.
  Sync(*other, kMulti);
  ASSERT_EQ(ZML_IF_SendMsgNoParams(b, kMulti, ZMLIF_CONNECT_RSP), 0);
  Msg m;
  ASSERT_TRUE(other->recv(&m, kLimitMs));
  EXPECT_EQ(m.id, ZMLIF_CONNECT_RSP);
  auto third = Connect();
  EXPECT_EQ(Register(*third, kMulti), ZMLIF_REG_SUCCESS);

  if (tc.past_bound) {
    // Cut off once, with one line.
    ASSERT_EQ(rec_.wait(ZMLIF_SUBSYSTEM_DETACHED).size(), 1u);
    EXPECT_EQ(rec_.events(ZMLIF_SUBSYSTEM_DETACHED)[0].handle, a);
    EXPECT_EQ(log.count("does not read what is sent to it"), 1u) << log.lines();
    // What reached its socket is a prefix of the burst, whole and in order,
    // and then the end.
    uint32_t seq = 0;
    while (stopped->recv(&m, kLimitMs)) {
      ASSERT_EQ(m.id, ZMLIF_CONNECT_IND);
      ASSERT_EQ(m.params, BurstParams(seq)) << seq;
      ++seq;
    }
    EXPECT_TRUE(stopped->closed());
    EXPECT_LT(seq, sent);
  } else {
    // One more behind the burst: a message from another thread, or the
    // answer to the client's unregistration (handled while it still reads
    // nothing).
    const Bytes last = {0xEE};
    if (tc.leaves != StoppedReaderCase::kStays) {
      ASSERT_TRUE(stopped->send(ZMLIF_UNREGISTER_SUBSYS_REQ, kMulti, {}));
      ASSERT_EQ(rec_.wait(ZMLIF_SUBSYSTEM_DETACHED).size(), 1u);
      EXPECT_EQ(ZML_IF_SendMsgNoParams(a, kMulti, ZMLIF_CONNECT_IND), 1);  // no client any more
    } else {
      ASSERT_EQ(ZML_IF_CtrlSend(a, kMulti, ZMLIF_CONNECT_RSP, last.data(), 1), 0);
    }
    if (tc.leaves == StoppedReaderCase::kUnregistersAndNeverReads) {
      // Its socket closes at the client time-out, after a prefix.
      EXPECT_TRUE(log.wait_for("control bytes it did not read", 2 * kLimitMs)) << log.lines();
      uint32_t seq = 0;
      while (stopped->recv(&m, kLimitMs)) {
        ASSERT_EQ(m.id, ZMLIF_CONNECT_IND);
        ASSERT_EQ(m.params, BurstParams(seq)) << seq;
        ++seq;
      }
      EXPECT_TRUE(stopped->closed());
      EXPECT_LT(seq, sent);
      EXPECT_EQ(log.count("control bytes it did not read"), 1u) << log.lines();
    } else {
      for (uint32_t seq = 0; seq < sent; ++seq) {
        ASSERT_TRUE(stopped->recv(&m, kLimitMs)) << seq;
        ASSERT_EQ(m.id, ZMLIF_CONNECT_IND);
        ASSERT_EQ(m.params, BurstParams(seq)) << seq;
      }
      ASSERT_TRUE(stopped->recv(&m, kLimitMs));
      if (tc.leaves == StoppedReaderCase::kUnregisters) {
        EXPECT_EQ(m.raw, (Bytes{0x04, 0x10, 0x04, 0x00, 0x01, 0x00, ZMLIF_REG_SUCCESS, 0x00}));
        EXPECT_TRUE(ClosedByServer(*stopped));
      } else {
        EXPECT_EQ(m.id, ZMLIF_CONNECT_RSP);
        EXPECT_EQ(m.params, last);
        EXPECT_EQ(zml_if_ctrl_queued(a), 0u);
        EXPECT_TRUE(rec_.events(ZMLIF_SUBSYSTEM_DETACHED).empty());
      }
    }
    EXPECT_EQ(log.count("does not read"), 0u) << log.lines();
  }
  // The other client is still attached and heard.
  ASSERT_EQ(ZML_IF_SendMsgNoParams(b, kMulti, ZMLIF_CONNECT_IND), 0);
  ASSERT_TRUE(other->recv(&m, kLimitMs));
  EXPECT_EQ(m.id, ZMLIF_CONNECT_IND);
  Sync(*other, kMulti);
}

std::string StoppedReaderName(const ::testing::TestParamInfo<StoppedReaderCase>& i) {
  static const char* const kLeaves[] = {"", "ThenUnregisters", "ThenUnregistersAndNeverReads"};
  return std::string(i.param.from_server_thread ? "ServerThread" : "OtherThread") +
         (i.param.past_bound ? "PastTheBound" : "BelowTheBound") + kLeaves[i.param.leaves];
}

INSTANTIATE_TEST_SUITE_P(
    Senders, StoppedReaderTest,
    ::testing::Values(
        StoppedReaderCase{"another thread, below the bound", false, false, StoppedReaderCase::kStays},
        StoppedReaderCase{"server thread callback, below the bound", true, false, StoppedReaderCase::kStays},
        StoppedReaderCase{"another thread, below the bound, then unregisters", false, false,
                          StoppedReaderCase::kUnregisters},
        StoppedReaderCase{"another thread, below the bound, then unregisters and never reads", false, false,
                          StoppedReaderCase::kUnregistersAndNeverReads},
        StoppedReaderCase{"another thread, past the bound", false, true, StoppedReaderCase::kStays},
        StoppedReaderCase{"server thread callback, past the bound", true, true, StoppedReaderCase::kStays}),
    StoppedReaderName);

TEST_F(ServerTest, SendsToAnAbsentClientAreCountedQuietly) {
  int ag = -1;
  ASSERT_EQ(ZML_IF_RegisterSubSystem(&ag, kSingle, nullptr, CtrlCb), 0);
  ASSERT_EQ(ZML_IF_RegisterSubSystemMultiClnt(kMulti, nullptr, CtrlCb), 0);
  // A multi-client subsystem's client that has left: its handle is stale.
  int stale = -1;
  {
    auto gone = Connect();
    ASSERT_EQ(Register(*gone, kMulti), ZMLIF_REG_SUCCESS);
    const auto attached = rec_.wait(ZMLIF_SUBSYSTEM_ATTACHED);
    ASSERT_EQ(attached.size(), 1u);
    stale = attached[0].handle;
  }
  ASSERT_EQ(rec_.wait(ZMLIF_SUBSYSTEM_DETACHED).size(), 1u);
  const struct {
    const char* what;
    int handle;
    uint16_t sub;
    const char* reported;  // the line its next client gets
  } cases[] = {
      {"single-client subsystem with no client", ag, kSingle, "40 messages for AG were dropped"},
      {"multi-client subsystem's client that has left", stale, kMulti, "40 messages for FMTX were dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rec_.clear();
    const uint64_t before = ZML_IF_AbsentClientDrops();
    {
      LogTally log;
      const Bytes p = {1, 2, 3, 4};
      for (int i = 0; i < 40; ++i) EXPECT_EQ(ZML_IF_CtrlSend(c.handle, c.sub, ZMLIF_CONNECT_IND, p.data(), 4), 1);
      EXPECT_EQ(log.bytes(), 0u) << log.lines();
    }
    EXPECT_EQ(ZML_IF_AbsentClientDrops() - before, 40u);
    LogTally log;
    auto next = Connect();
    ASSERT_EQ(Register(*next, c.sub), ZMLIF_REG_SUCCESS);
    EXPECT_EQ(log.count(c.reported), 1u) << log.lines();
    const int to = c.sub == kMulti ? rec_.wait(ZMLIF_SUBSYSTEM_ATTACHED).back().handle : c.handle;
    ASSERT_EQ(ZML_IF_CtrlSend(to, c.sub, ZMLIF_CONNECT_IND, nullptr, 0), 0);
    Msg m;
    ASSERT_TRUE(next->recv(&m, kLimitMs));
    EXPECT_EQ(m.id, ZMLIF_CONNECT_IND);
    // Its end is logged before the next row's quiet sends.
    next.reset();
    ASSERT_EQ(rec_.wait(ZMLIF_SUBSYSTEM_DETACHED).size(), 1u);
  }
}

TEST_F(ServerTest, ListenersOfOneSubsystemYieldOneChannelAndAZeroByteReadReportsItsEnd) {
  int handle = -1;
  ASSERT_EQ(ZML_IF_RegisterSubSystem(&handle, kSingle, DataCb, CtrlCb), 0);
  ASSERT_EQ(ZML_IF_SetupListener(handle, kSingle, 3), 0);
  ASSERT_EQ(ZML_IF_SetupListener(handle, kSingle, 4), 0);
  const int fd = ConnectData(9010);
  ASSERT_GE(fd, 0);
  const auto ind = rec_.wait(ZMLIF_DATA_CHAN_IND);
  ASSERT_EQ(ind.size(), 1u);
  ASSERT_EQ(ind[0].params.size(), 6u);
  EXPECT_EQ(Le16(ind[0].params, 0), 3);
  const int dh = static_cast<int>(Le32(ind[0].params, 2));
  EXPECT_EQ(ind[0].handle, kSingle);
  // Both listeners are gone once the server's pass that accepted is done.
  auto ctrl = Connect();
  ASSERT_EQ(Register(*ctrl, kSingle), ZMLIF_REG_SUCCESS);
  Sync(*ctrl, kSingle);
  EXPECT_LT(ConnectData(9011), 0);

  ASSERT_EQ(send(fd, "abc", 3, 0), 3);
  const auto got = rec_.wait_data(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].handle, dh);
  EXPECT_EQ(got[0].data, (Bytes{'a', 'b', 'c'}));
  ASSERT_EQ(ZML_IF_SendData(dh, "xyz", 3), 0);
  char back[3];
  ASSERT_EQ(recv(fd, back, 3, MSG_WAITALL), 3);
  EXPECT_EQ(std::memcmp(back, "xyz", 3), 0);

  close(fd);
  const auto disc = rec_.wait(ZMLIF_DATA_CH_DISC_IND);
  ASSERT_EQ(disc.size(), 1u);
  EXPECT_EQ(Le16(disc[0].params, 0), 3);
  EXPECT_EQ(static_cast<int>(Le32(disc[0].params, 2)), dh);
  EXPECT_EQ(ZML_IF_SendData(dh, "x", 1), 1);  // the handle no longer resolves
  EXPECT_EQ(ZML_IF_SetupRxFlow(dh, 1), 1);
}

TEST_F(ServerTest, FortyFirstSocketBlockOfASubsystemFailsWhileOthersStillGetOne) {
  int handle = -1;
  ASSERT_EQ(ZML_IF_RegisterSubSystem(&handle, kSingle, DataCb, CtrlCb), 0);
  for (int i = 0; i < ZMLIF_WSOCK_PER_SUB; ++i) ASSERT_EQ(ZML_IF_SetupListener(handle, kSingle, i), 0) << i;
  EXPECT_EQ(ZML_IF_SetupListener(handle, kSingle, ZMLIF_WSOCK_PER_SUB), 1);
  EXPECT_EQ(ZML_IF_SetupListener(handle, ZMLIF_SUB_SPP, 0), 0);
  // A cancelled listener frees its block. Its name is free once the
  // server's select, which holds the closed socket until it returns, has
  // been round once more.
  EXPECT_EQ(ZML_IF_CancelListener(handle, kSingle, 7), 0);
  auto ctrl = Connect();
  ASSERT_EQ(Register(*ctrl, kSingle), ZMLIF_REG_SUCCESS);
  Sync(*ctrl, kSingle);
  EXPECT_LT(ConnectData(9007 + 7), 0);
  EXPECT_EQ(ZML_IF_SetupListener(handle, kSingle, ZMLIF_WSOCK_PER_SUB), 0);
}

TEST_F(ServerTest, DedicatedBufferTakesOneReadAndAPendingOneIsHandedBackOnDisconnect) {
  int handle = -1;
  ASSERT_EQ(ZML_IF_RegisterSubSystem(&handle, kSingle, DataCb, CtrlCb), 0);
  ASSERT_EQ(ZML_IF_SetupListener(handle, kSingle, 0), 0);
  const int fd = ConnectData(9007);
  ASSERT_GE(fd, 0);
  const auto ind = rec_.wait(ZMLIF_DATA_CHAN_IND);
  ASSERT_EQ(ind.size(), 1u);
  const int dh = static_cast<int>(Le32(ind[0].params, 2));
  uint8_t mine[4];
  ASSERT_EQ(ZML_IF_SetupRxBuf(dh, mine, sizeof(mine)), 0);
  ASSERT_EQ(send(fd, "123456", 6, 0), 6);
  auto got = rec_.wait_data(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].buf, mine);  // the first read fills the dedicated buffer
  EXPECT_EQ(got[0].data, (Bytes{'1', '2', '3', '4'}));
  EXPECT_EQ(got[1].data, (Bytes{'5', '6'}));  // the buffer stays until another is handed in

  uint8_t next[8];
  ASSERT_EQ(ZML_IF_SetupRxBuf(dh, next, sizeof(next)), 0);
  ASSERT_EQ(ZML_IF_DisconnectDatapath(dh), 0);
  const auto pending = rec_.wait(ZMLIF_DISC_RX_BUF_PENDING);
  ASSERT_EQ(pending.size(), 1u);
  tZMLIF_RX_BUF_PENDING_EVT evt;
  ASSERT_EQ(pending[0].params.size(), sizeof(evt));
  std::memcpy(&evt, pending[0].params.data(), sizeof(evt));
  EXPECT_EQ(evt.buf, next);
  EXPECT_EQ(evt.size, sizeof(next));
  EXPECT_EQ(static_cast<int>(evt.handle), dh);
  EXPECT_EQ(ZML_IF_DisconnectDatapath(dh), 1);  // already gone
  char b;
  EXPECT_EQ(recv(fd, &b, 1, 0), 0);
  close(fd);
}

TEST_F(ServerTest, ReceiveFlowOffStopsDeliveryUntilItIsOnAgain) {
  int handle = -1;
  ASSERT_EQ(ZML_IF_RegisterSubSystem(&handle, kSingle, DataCb, CtrlCb), 0);
  ASSERT_EQ(ZML_IF_SetupListener(handle, kSingle, 1), 0);
  const int fd = ConnectData(9008);
  ASSERT_GE(fd, 0);
  const auto ind = rec_.wait(ZMLIF_DATA_CHAN_IND);
  ASSERT_EQ(ind.size(), 1u);
  const int dh = static_cast<int>(Le32(ind[0].params, 2));
  ASSERT_EQ(ZML_IF_SetupRxFlow(dh, 0), 0);
  ASSERT_EQ(send(fd, "q", 1, 0), 1);
  // A control round trip through the server thread: the data was not read.
  auto c = Connect();
  ASSERT_EQ(Register(*c, kSingle), ZMLIF_REG_SUCCESS);
  Sync(*c, kSingle);
  EXPECT_TRUE(rec_.wait_data(0).empty());
  ASSERT_EQ(ZML_IF_SetupRxFlow(dh, 1), 0);
  ASSERT_EQ(ZML_IF_SetupRxFlow(dh, 1), 0);  // twice: still read once
  const auto got = rec_.wait_data(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, Bytes{'q'});
  close(fd);
  rec_.wait(ZMLIF_DATA_CH_DISC_IND);
}

TEST_F(ServerTest, ExternalDescriptorIsReadAndWrittenPlainAndConnectOutRaisesNoIndication) {
  int handle = -1;
  ASSERT_EQ(ZML_IF_RegisterSubSystem(&handle, ZMLIF_SUB_SPP, DataCb, CtrlCb), 0);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(ZML_IF_AttachExtFd(handle, -1, ZMLIF_SUB_SPP, 0), 1);
  ASSERT_EQ(ZML_IF_AttachExtFd(handle, pair[0], ZMLIF_SUB_SPP, 2), 0);
  const auto ind = rec_.wait(ZMLIF_DATA_CHAN_IND);
  ASSERT_EQ(ind.size(), 1u);
  EXPECT_EQ(Le16(ind[0].params, 0), 2);
  EXPECT_EQ(static_cast<int>(Le32(ind[0].params, 2)), pair[0]);
  ASSERT_EQ(write(pair[1], "AT\r", 3), 3);
  const auto got = rec_.wait_data(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, (Bytes{'A', 'T', '\r'}));
  ASSERT_EQ(ZML_IF_SendData(pair[0], "OK", 2), 0);
  char b[2];
  ASSERT_EQ(read(pair[1], b, 2), 2);
  ASSERT_EQ(ZML_IF_DisconnectDatapath(pair[0]), 0);
  close(pair[1]);

  // The daemon connects out to a framework listener: a channel without an
  // indication.
  const int ls = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(ls, 0);
  ASSERT_GE(socket_local_server_bind(ls, "tzel.bt.zmlif.9002", ANDROID_SOCKET_NAMESPACE_ABSTRACT), 0);
  ASSERT_EQ(listen(ls, 1), 0);
  int dh = -1;
  ASSERT_EQ(ZML_IF_ConnectDatapath(handle, &dh, ZMLIF_SUB_SPP, 0), 0);
  const int peer = accept(ls, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(send(peer, "hi", 2, 0), 2);
  const auto got2 = rec_.wait_data(2);
  ASSERT_EQ(got2.size(), 2u);
  EXPECT_EQ(got2[1].handle, dh);
  EXPECT_EQ(rec_.events(ZMLIF_DATA_CHAN_IND).size(), 1u);
  close(peer);
  close(ls);
  EXPECT_EQ(ZML_IF_ConnectDatapath(handle, &dh, ZMLIF_SUB_SPP, 9), 1);  // nobody listens
}

// Tunnel method handlers: which were called.
std::mutex g_calls_mu;
std::vector<std::pair<uint16_t, Bytes>> g_calls;
template <int kIndex>
void Method(const uint8_t* msg) {
  std::lock_guard<std::mutex> l(g_calls_mu);
  const uint16_t len = static_cast<uint16_t>(msg[2] | (msg[3] << 8));
  g_calls.push_back({static_cast<uint16_t>(msg[0] | (msg[1] << 8)), Bytes(msg + 4, msg + 4 + len)});
  static_assert(kIndex >= 0);
}

template <size_t... I>
tDTUN_METHOD_TBL MakeTable(std::index_sequence<I...>) {
  return tDTUN_METHOD_TBL{{Method<I>...}};
}
const tDTUN_METHOD_TBL kTable = MakeTable(std::make_index_sequence<DTUN_METHOD_COUNT>{});

// The data-channel writer's ready callback, as a producer would see it.
struct ReadyLog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> handles;
  bool wait_for(int dh) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(kLimitMs),
                       [&] { return std::find(handles.begin(), handles.end(), dh) != handles.end(); });
  }
};
ReadyLog* g_ready = nullptr;
void ReadyCb(int dh) {
  if (g_ready == nullptr) return;
  std::lock_guard<std::mutex> lock(g_ready->m);
  g_ready->handles.push_back(dh);
  g_ready->cv.notify_all();
}

// Byte i of a test stream.
uint8_t StreamByte(uint64_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 9)); }

// A data channel whose reader does not read: a socket the framework
// connected to a data listener, an external socket, and a tty whose user
// (the slave side) is idle. The daemon's sends never wait: the channel
// queues up to its high mark, where the producer is told to hold; sends
// past the bound are refused, not waited on; once the reader reads again
// every accepted byte arrives in order and the producer is called back at
// the low mark.
enum class ChanKind { kListenerSocket, kExternalSocket, kTty };
class DataWriterTest : public ServerTest, public ::testing::WithParamInterface<ChanKind> {
 protected:
  // The channel's handle and the descriptor its reader reads; -1 on failure.
  void Open(int* dh, int* reader) {
    *dh = *reader = -1;
    if (!registered_) {
      ASSERT_EQ(ZML_IF_RegisterSubSystem(&handle_, kSingle, DataCb, CtrlCb), 0);
    }
    registered_ = true;
    const int handle = handle_;
    switch (GetParam()) {
      case ChanKind::kListenerSocket: {
        ASSERT_EQ(ZML_IF_SetupListener(handle, kSingle, 2), 0);
        *reader = ConnectData(9009);
        ASSERT_GE(*reader, 0);
        const auto ind = rec_.wait(ZMLIF_DATA_CHAN_IND);
        ASSERT_EQ(ind.size(), 1u);
        *dh = static_cast<int>(Le32(ind[0].params, 2));
        break;
      }
      case ChanKind::kExternalSocket: {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        ASSERT_EQ(ZML_IF_AttachExtFd(handle, pair[0], kSingle, 2), 0);
        *dh = pair[0];
        *reader = pair[1];
        break;
      }
      case ChanKind::kTty: {
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios t{};
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
        ASSERT_EQ(ZML_IF_AttachExtFd(handle, master, kSingle, 2), 0);
        char name[64];
        ASSERT_EQ(ptsname_r(master, name, sizeof(name)), 0);
        tty_name_ = name;
        *dh = master;
        *reader = slave;
        break;
      }
    }
  }
  // For a tty channel, a descriptor of its tty side of the daemon's own (as
  // the BtPort backend holds one); -1 for the other kinds.
  int TtySide() const {
    if (GetParam() != ChanKind::kTty) return -1;
    const int fd = open(tty_name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << tty_name_ << ": " << std::strerror(errno);
    return fd;
  }
  int handle_ = -1;
  bool registered_ = false;
  std::string tty_name_;
};

TEST_P(DataWriterTest, AReaderThatStopsHoldsOnlyItsChannelAndGetsEveryByteInOrderWhenItReadsAgain) {
  int dh = -1, reader = -1;
  ASSERT_NO_FATAL_FAILURE(Open(&dh, &reader));
  ReadyLog ready;
  g_ready = &ready;
  ZML_IF_SetTxReadyCb(kSingle, ReadyCb);
  constexpr uint32_t kChunk = 1000;
  uint64_t sent = 0;
  uint8_t chunk[kChunk];
  auto fill = [&] {
    for (uint32_t i = 0; i < kChunk; ++i) chunk[i] = StreamByte(sent + i);
  };
  // Up to the high mark: every send is taken at once.
  while (!ZML_IF_DataTxFull(dh)) {
    ASSERT_LT(sent, uint64_t{64} << 20) << "the queue never filled";
    fill();
    ASSERT_EQ(ZML_IF_SendData(dh, chunk, kChunk), 0) << sent;
    sent += kChunk;
  }
  EXPECT_GE(ZML_IF_DataTxQueued(dh), ZMLIF_TXQ_HIGH);
  // A producer that goes on: taken up to the bound, then refused; never held.
  int refused = 0;
  for (int i = 0; i < 400 && refused < 3; ++i) {
    fill();
    if (ZML_IF_SendData(dh, chunk, kChunk) == 0)
      sent += kChunk;
    else
      ++refused;
  }
  EXPECT_EQ(refused, 3);
  EXPECT_LE(ZML_IF_DataTxQueued(dh), ZMLIF_TXQ_MAX);
  // Another channel of the server is served meanwhile: a control round trip.
  auto ctrl = Connect();
  ASSERT_EQ(Register(*ctrl, kSingle), ZMLIF_REG_SUCCESS);
  Sync(*ctrl, kSingle);
  {
    std::lock_guard<std::mutex> lock(ready.m);
    EXPECT_TRUE(ready.handles.empty());  // still full: nobody was called back
  }

  // The reader reads again: each accepted byte once, in order.
  std::vector<uint8_t> got;
  got.reserve(sent);
  uint8_t buf[8192];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4 * kLimitMs);
  while (got.size() < sent && std::chrono::steady_clock::now() < until) {
    pollfd pfd{reader, POLLIN, 0};
    if (poll(&pfd, 1, kLimitMs) <= 0) continue;
    const ssize_t n = read(reader, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    got.insert(got.end(), buf, buf + n);
  }
  ASSERT_EQ(got.size(), sent);
  for (uint64_t i = 0; i < sent; ++i) ASSERT_EQ(got[i], StreamByte(i)) << "byte " << i;
  EXPECT_TRUE(ready.wait_for(dh));
  EXPECT_FALSE(ZML_IF_DataTxFull(dh));
  EXPECT_EQ(ZML_IF_DataTxQueued(dh), 0u);
  ZML_IF_SetTxReadyCb(kSingle, nullptr);
  g_ready = nullptr;
  ASSERT_EQ(ZML_IF_DisconnectDatapath(dh), 0);
  close(reader);
}

// Bytes queued for a channel that closes go with it: a later channel given
// the same descriptor number gets none of them, only its own.
TEST_P(DataWriterTest, BytesQueuedForAClosedChannelNeverReachTheNextChannelOnItsNumber) {
  int dh = -1, reader = -1;
  ASSERT_NO_FATAL_FAILURE(Open(&dh, &reader));
  const std::vector<uint8_t> old(ZMLIF_TXQ_HIGH, 'o');
  while (ZML_IF_DataTxQueued(dh) == 0) ASSERT_EQ(ZML_IF_SendData(dh, old.data(), old.size()), 0);
  ASSERT_EQ(ZML_IF_DisconnectDatapath(dh), 0);
  close(reader);
  rec_.clear();
  int dh2 = -1, reader2 = -1;
  ASSERT_NO_FATAL_FAILURE(Open(&dh2, &reader2));
  // Usually the same number; the check holds either way.
  ASSERT_EQ(ZML_IF_SendData(dh2, "new", 3), 0);
  char b[16];
  pollfd pfd{reader2, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, kLimitMs), 1);
  ASSERT_EQ(read(reader2, b, sizeof(b)), 3) << "dh " << dh << " dh2 " << dh2;
  EXPECT_EQ(std::memcmp(b, "new", 3), 0);
  ASSERT_EQ(ZML_IF_DisconnectDatapath(dh2), 0);
  close(reader2);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DataWriterTest,
                         ::testing::Values(ChanKind::kListenerSocket, ChanKind::kExternalSocket, ChanKind::kTty),
                         [](const auto& info) {
                           switch (info.param) {
                             case ChanKind::kListenerSocket: return std::string("ListenerSocket");
                             case ChanKind::kExternalSocket: return std::string("ExternalSocket");
                             default: return std::string("Tty");
                           }
                         });

// A channel the peer closed while its reader was slow: the bytes still
// queued for it, and those its descriptor holds unread, reach the reader
// first, then the reader sees the end; a reader that never reads again
// holds the descriptor only for the drain time. A tty's hang-up discards
// what its program has not read, so its drain also watches the tty side.
class PeerCloseDrainTest : public DataWriterTest {
 protected:
  // Fills the channel past what the descriptor takes; the bytes accepted.
  uint64_t Fill(int dh) {
    uint64_t sent = 0;
    uint8_t chunk[1000];
    while (ZML_IF_DataTxQueued(dh) < ZMLIF_TXQ_LOW) {
      for (uint32_t i = 0; i < sizeof(chunk); ++i) chunk[i] = StreamByte(sent + i);
      EXPECT_EQ(ZML_IF_SendData(dh, chunk, sizeof(chunk)), 0) << sent;
      sent += sizeof(chunk);
      if (sent > (uint64_t{64} << 20)) break;
    }
    return sent;
  }
  // Everything the reader gets until the end of the channel.
  std::vector<uint8_t> ReadToEnd(int reader) {
    std::vector<uint8_t> got;
    uint8_t buf[8192];
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4 * kLimitMs);
    while (std::chrono::steady_clock::now() < until) {
      pollfd pfd{reader, POLLIN, 0};
      if (poll(&pfd, 1, kLimitMs) <= 0) continue;
      const ssize_t n = read(reader, buf, sizeof(buf));
      if (n <= 0) return got;
      got.insert(got.end(), buf, buf + n);
    }
    ADD_FAILURE() << "the channel did not end";
    return got;
  }
};

TEST_P(PeerCloseDrainTest, QueuedBytesReachTheReaderBeforeTheEnd) {
  int dh = -1, reader = -1;
  ASSERT_NO_FATAL_FAILURE(Open(&dh, &reader));
  const uint64_t sent = Fill(dh);
  ASSERT_GT(ZML_IF_DataTxQueued(dh), 0u);
  ASSERT_EQ(ZML_IF_DrainDatapath(dh, TtySide()), 0);
  EXPECT_EQ(ZML_IF_SendData(dh, "x", 1), 1);  // closed for its producers
  EXPECT_EQ(ZML_IF_DisconnectDatapath(dh), 1);
  const std::vector<uint8_t> got = ReadToEnd(reader);
  ASSERT_EQ(got.size(), sent);
  for (uint64_t i = 0; i < sent; ++i) ASSERT_EQ(got[i], StreamByte(i)) << "byte " << i;
  close(reader);
}

TEST_P(PeerCloseDrainTest, AReaderThatNeverReadsAgainLosesTheChannelAtTheDrainTime) {
  int dh = -1, reader = -1;
  ASSERT_NO_FATAL_FAILURE(Open(&dh, &reader));
  wrp_tx_set_drain_ms(100);
  const uint64_t sent = Fill(dh);
  ASSERT_EQ(ZML_IF_DrainDatapath(dh, TtySide()), 0);
  // The descriptor closes although nobody reads: the reader sees the hang-up.
  pollfd pfd{reader, POLLRDHUP, 0};
  const int rc = poll(&pfd, 1, kLimitMs);
  wrp_tx_set_drain_ms(ZMLIF_TX_DRAIN_MS);
  ASSERT_EQ(rc, 1);
  EXPECT_NE(pfd.revents & (POLLHUP | POLLRDHUP), 0);
  EXPECT_LT(ReadToEnd(reader).size(), sent);
  close(reader);
}

// Nothing queued: every byte was written into the descriptor, where the
// reader has not read it yet when the peer closes.
TEST_P(PeerCloseDrainTest, BytesTheDescriptorHoldsUnreadReachTheReaderBeforeTheEnd) {
  int dh = -1, reader = -1;
  ASSERT_NO_FATAL_FAILURE(Open(&dh, &reader));
  uint8_t chunk[3000];
  for (uint32_t i = 0; i < sizeof(chunk); ++i) chunk[i] = StreamByte(i);
  ASSERT_EQ(ZML_IF_SendData(dh, chunk, sizeof(chunk)), 0);
  ASSERT_EQ(ZML_IF_DataTxQueued(dh), 0u);
  ASSERT_EQ(ZML_IF_DrainDatapath(dh, TtySide()), 0);
  const std::vector<uint8_t> got = ReadToEnd(reader);
  ASSERT_EQ(got.size(), sizeof(chunk));
  for (uint32_t i = 0; i < sizeof(chunk); ++i) ASSERT_EQ(got[i], chunk[i]) << "byte " << i;
  close(reader);
}

std::string KindName(ChanKind k) {
  switch (k) {
    case ChanKind::kListenerSocket: return "ListenerSocket";
    case ChanKind::kExternalSocket: return "ExternalSocket";
    default: return "Tty";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PeerCloseDrainTest,
                         ::testing::Values(ChanKind::kListenerSocket, ChanKind::kExternalSocket, ChanKind::kTty),
                         [](const auto& info) { return KindName(info.param); });

// A tty's program that never reads what the tty holds (nothing is queued):
// the channel still ends at the drain time, the tty hung up.
class TtyHeldDrainTest : public PeerCloseDrainTest {};

TEST_P(TtyHeldDrainTest, AProgramThatNeverReadsWhatTheTtyHoldsLosesTheChannelAtTheDrainTime) {
  int dh = -1, reader = -1;
  ASSERT_NO_FATAL_FAILURE(Open(&dh, &reader));
  wrp_tx_set_drain_ms(100);
  ASSERT_EQ(ZML_IF_SendData(dh, "unread", 6), 0);
  ASSERT_EQ(ZML_IF_DataTxQueued(dh), 0u);
  ASSERT_EQ(ZML_IF_DrainDatapath(dh, TtySide()), 0);
  pollfd pfd{reader, POLLRDHUP, 0};
  const int rc = poll(&pfd, 1, kLimitMs);
  wrp_tx_set_drain_ms(ZMLIF_TX_DRAIN_MS);
  ASSERT_EQ(rc, 1);
  EXPECT_NE(pfd.revents & POLLHUP, 0);
  EXPECT_TRUE(ReadToEnd(reader).empty());
  close(reader);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TtyHeldDrainTest, ::testing::Values(ChanKind::kTty),
                         [](const auto& info) { return KindName(info.param); });

TEST_F(ServerTest, TunnelCallsOnlyTableMethodsAndSendsOnlySignalIds) {
  dtun_server_register_interface(0, &kTable);
  dtun_server_start();
  dtun_server_start();  // once only
  auto c = Connect();
  ASSERT_EQ(Register(*c, ZMLIF_SUB_DTUN), ZMLIF_REG_SUCCESS);
  {
    std::lock_guard<std::mutex> l(g_calls_mu);
    g_calls.clear();
  }
  for (uint16_t id : {0, 37, 39, 80, 0xFFFF}) ASSERT_TRUE(c->send(ZMLIF_DTUN_METHOD_CALL, ZMLIF_SUB_DTUN, zmlctl::dtun_msg(id, {1})));
  // A method whose len runs past the message, and one with no tunnel head.
  ASSERT_TRUE(c->send(ZMLIF_DTUN_METHOD_CALL, ZMLIF_SUB_DTUN, {0x01, 0x00, 0x10, 0x00, 0xAA}));
  ASSERT_TRUE(c->send(ZMLIF_DTUN_METHOD_CALL, ZMLIF_SUB_DTUN, {0x01}));
  ASSERT_TRUE(c->send(ZMLIF_DTUN_METHOD_CALL, ZMLIF_SUB_DTUN, zmlctl::dtun_msg(1, {0x11})));
  ASSERT_TRUE(c->send(ZMLIF_DTUN_METHOD_CALL, ZMLIF_SUB_DTUN, zmlctl::dtun_msg(36, {0x22, 0x33})));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> l(g_calls_mu);
      if (g_calls.size() >= 2 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard<std::mutex> l(g_calls_mu);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0], (std::pair<uint16_t, Bytes>{1, {0x11}}));
    EXPECT_EQ(g_calls[1], (std::pair<uint16_t, Bytes>{36, {0x22, 0x33}}));
  }

  // Signals: method ids and ids past the range are not sent; a 12-byte
  // signal goes out whole after them.
  for (uint16_t id : {0, 1, 36, 37, 38, 77, 80}) dtun_server_send_signal_id(id);
  const Bytes params = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const Bytes sig = zmlctl::dtun_msg(DTUN_SIG_DM_LINK_UP, params);
  dtun_server_send_signal(sig.data());
  Msg m;
  ASSERT_TRUE(c->recv(&m, kLimitMs));
  EXPECT_EQ(m.raw, (Bytes{0x03, 0x11, 18, 0x00, 0x01, 0x00, 54, 0x00, 12, 0x00, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  dtun_server_send_signal_id(76);
  ASSERT_TRUE(c->recv(&m, kLimitMs));
  EXPECT_EQ(m.raw, (Bytes{0x03, 0x11, 6, 0x00, 0x01, 0x00, 76, 0x00, 0x00, 0x00}));
}

// zmlctl run as another user, in this process's network namespace.
int RunZmlctlAs(const char* uid, const std::vector<std::string>& args, std::string* out) {
  const std::string path = "/tmp/zmlif-zmlctl-" + std::to_string(getpid()) + ".out";
  std::vector<std::string> words = {"setpriv", "--reuid", uid, "--regid", uid, "--clear-groups", ZMLCTL_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "setpriv", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  FILE* f = std::fopen(path.c_str(), "r");
  out->clear();
  if (f) {
    char b[512];
    size_t n;
    while ((n = std::fread(b, 1, sizeof(b), f)) > 0) out->append(b, n);
    std::fclose(f);
  }
  unlink(path.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ServerTest, OnlyAllowedPeersAreServed) {
  int handle = -1;
  ASSERT_EQ(ZML_IF_RegisterSubSystem(&handle, ZMLIF_SUB_DM, nullptr, CtrlCb), 0);
  const struct {
    const char* uid;
    const char* setting;  // nullptr: the default
    bool allowed;
  } cases[] = {
      {"1000", nullptr, true},        // the system server
      {"1002", nullptr, true},        // the Bluetooth framework's group
      {"2000", nullptr, false},       // anyone else
      {"2000", "uid:2000", true},     // named by the setting
      {"2001", "gid:2001", true},
      {"1000", "uid:2000", false},    // the setting replaces the default
      {"2000", "uid:20000", false},
      {"2000", "uid:2000x,gid:x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uid) + " " + (c.setting ? c.setting : "(default)"));
    ASSERT_EQ(property_set(ZMLIF_PROP_PEERS, c.setting ? c.setting : ZMLIF_PEERS_DEFAULT), 0);
    std::string out;
    const int rc = RunZmlctlAs(c.uid, {"--timeout", "5000", "register", "dm"}, &out);
    if (c.allowed) {
      EXPECT_EQ(rc, 0) << out;
      EXPECT_NE(out.find("< ZMLIF_REGISTER_SUBSYS_RSP sub=CTRL len=4 status=0 (accepted)"), std::string::npos) << out;
      rec_.wait(ZMLIF_SUBSYSTEM_DETACHED, 1);  // zmlctl ended: the slot is free again
      rec_.clear();
    } else {
      EXPECT_EQ(rc, 1) << out;
      EXPECT_NE(out.find("connection closed by the daemon"), std::string::npos) << out;
      EXPECT_EQ(out.find("< "), std::string::npos) << out;
    }
  }
  property_set(ZMLIF_PROP_PEERS, ZMLIF_PEERS_DEFAULT);
}

TEST(ZmlctlUsage, EachVerbsUsageNamesThatVerb) {
  if (geteuid() != 0) GTEST_SKIP() << "runs zmlctl through setpriv";
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"register"}, "zmlctl: register SUB ("},
      {{"unregister"}, "zmlctl: unregister SUB ("},
      {{"unregister", "dm", "dtun"}, "zmlctl: unregister SUB ("},
      {{"listen", "now"}, "zmlctl: listen ("},
      {{"expect-closed", "now"}, "zmlctl: expect-closed ("},
      {{"recv", "x"}, "zmlctl: recv [N] ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    std::string out;
    EXPECT_EQ(RunZmlctlAs("0", c.args, &out), 2) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
}

TEST_F(ServerTest, ZmlctlSaysAtOnceThatOneConnectionCarriesOneSubsystem) {
  int handle = -1;
  ASSERT_EQ(ZML_IF_RegisterSubSystem(&handle, kSingle, nullptr, CtrlCb), 0);
  ASSERT_EQ(ZML_IF_RegisterSubSystem(&handle, ZMLIF_SUB_SPP, nullptr, CtrlCb), 0);
  std::string out;
  // The answer's wait is long: a second registration sent to the daemon
  // would show as that wait running out.
  const int rc = RunZmlctlAs("0", {"--timeout", "60000", "register", "ag", ";", "register", "spp"}, &out);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("registered as AG already; one connection carries one subsystem"), std::string::npos) << out;
  EXPECT_EQ(out.find("> ZMLIF_REGISTER_SUBSYS_REQ sub=SPP"), std::string::npos) << out;
  // Nothing of the refused verb reached the daemon before zmlctl's
  // connection ended (a second registration would reach AG's callback).
  EXPECT_EQ(rec_.wait(ZMLIF_SUBSYSTEM_DETACHED).size(), 1u);
  EXPECT_TRUE(rec_.events(ZMLIF_REGISTER_SUBSYS_REQ).empty());
}

// zmlctl at a terminal: a pseudo-terminal in this network namespace.
class Terminal {
 public:
  Terminal() {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execl(ZMLCTL_BINARY, "zmlctl", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool started() const { return pid_ > 0; }
  void type(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(write(master_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // Waits until the output so far holds the text.
  bool wait_for(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    while (out_.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char b[4096];
      const ssize_t n = read(master_, b, sizeof(b));
      if (n <= 0) return false;
      out_.append(b, static_cast<size_t>(n));
    }
    return true;
  }
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) ++n;
    return n;
  }
  const std::string& output() const { return out_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string out_;
};

TEST_F(ServerTest, InteractiveZmlctlPrintsWhatTheDaemonSendsUnpromptedAsItComes) {
  int handle = -1;
  ASSERT_EQ(ZML_IF_RegisterSubSystem(&handle, kSingle, nullptr, CtrlCb), 0);
  Terminal t;
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.wait_for("zmlctl> ")) << t.output();
  t.type("register ag");
  ASSERT_TRUE(t.wait_for("status=0 (accepted)")) << t.output();
  ASSERT_TRUE(t.wait_for("zmlctl> ")) << t.output();
  // Unprompted: printed with no verb typed.
  ASSERT_EQ(ZML_IF_SendMsgNoParams(handle, kSingle, ZMLIF_CONNECT_IND), 0);
  EXPECT_TRUE(t.wait_for("< ZMLIF_CONNECT_IND sub=AG")) << t.output();
  t.type("history");
  ASSERT_TRUE(t.wait_for("1  register ag")) << t.output();
  ASSERT_TRUE(t.wait_for("zmlctl> ")) << t.output();
  // One prompt per line typed and one after the message: none while idle.
  EXPECT_LE(t.count("zmlctl> "), 4u) << t.output();
  // The daemon's close is shown as it comes too.
  ZML_IF_ServerShutdown();
  EXPECT_TRUE(t.wait_for("connection closed by the daemon")) << t.output();
  ASSERT_EQ(ZML_IF_ServerInit(), 0);  // for the fixture's shutdown
  std::string error;
  ASSERT_TRUE(Client::connect(ZMLIF_CTRL_PORT, kLimitMs, &error)) << error;
}

}  // namespace

// A data port that the daemon connects out for a client of a multi-client
// subsystem reaches only that client's program: a listener of another user
// on the port's name (a name any local program may take) is refused, the
// client's own is taken.
// The adapter's connect out to a client's listener that never accepts (its
// backlog full), made from a control callback in the server thread as the
// socket bridge makes it: it fails at once, and the server thread goes on
// serving (another client registers).
TEST_F(ServerTest, ConnectOutToAListenerThatNeverAcceptsFailsAtOnceInTheServerThread) {
  ASSERT_EQ(ZML_IF_RegisterSubSystemMultiClnt(ZMLIF_SUB_BTS, DataCb, CtrlCb), 0);
  auto c = Connect();
  ASSERT_EQ(Register(*c, ZMLIF_SUB_BTS), ZMLIF_REG_SUCCESS);
  const char kName[] = "tzel.bt.zmlif.9049";
  const int ls = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  ASSERT_GE(socket_local_server_bind(ls, kName, ANDROID_SOCKET_NAMESPACE_ABSTRACT), 0);
  ASSERT_EQ(listen(ls, 0), 0);
  std::vector<int> waiting;  // connections it never accepts, until the backlog is full
  for (int i = 0; i < 16; ++i) {
    const int f = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(f, 0);
    if (socket_local_client_connect(f, kName, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM) < 0) {
      close(f);
      break;
    }
    waiting.push_back(f);
  }
  ASSERT_FALSE(waiting.empty());
  ASSERT_LT(waiting.size(), 16u);

  std::atomic<int> result{-1};
  rec_.on_ctrl = [&](const Event& e) {
    if (e.id != ZMLIF_CONNECT_REQ) return;
    int dh = -1;
    result = ZML_IF_ConnectDatapath(e.handle, &dh, ZMLIF_SUB_BTS, 0);
  };
  ASSERT_TRUE(c->send(ZMLIF_CONNECT_REQ, ZMLIF_SUB_BTS, {}));
  const bool returned = rec_.wait(ZMLIF_CONNECT_REQ).size() == 1;
  // A connect that waits is let go (the listener accepts), so the test ends.
  for (int i = 0; !returned && i < 16 && rec_.events(ZMLIF_CONNECT_REQ).empty(); ++i) {
    const int s = accept4(ls, nullptr, nullptr, SOCK_NONBLOCK);
    if (s >= 0) waiting.push_back(s);
    rec_.wait(ZMLIF_CONNECT_REQ);
  }
  rec_.on_ctrl = nullptr;
  EXPECT_TRUE(returned) << "the connect waited for the listener to accept";
  EXPECT_EQ(result, 1);
  auto other = Connect();
  EXPECT_EQ(Register(*other, ZMLIF_SUB_BTS), ZMLIF_REG_SUCCESS);
  for (int f : waiting) close(f);
  close(ls);
}

TEST_F(ServerTest, MultiClientConnectOutReachesOnlyTheAskingClientsListener) {
  ASSERT_EQ(ZML_IF_RegisterSubSystemMultiClnt(ZMLIF_SUB_BTS, DataCb, CtrlCb), 0);
  auto c = Connect();
  ASSERT_EQ(Register(*c, ZMLIF_SUB_BTS), ZMLIF_REG_SUCCESS);
  const auto attached = rec_.wait(ZMLIF_SUBSYSTEM_ATTACHED);
  ASSERT_EQ(attached.size(), 1u);
  const int handle = attached[0].handle;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const char kName[] = "tzel.bt.zmlif.9049";
  std::memcpy(sa.sun_path + 1, kName, sizeof(kName) - 1);
  const socklen_t sa_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof(kName) - 1);

  // Another user's program listens on the port's name first.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setresgid(1000, 1000, 1000) != 0 || setresuid(1000, 1000, 1000) != 0) _exit(3);
    const int ls = socket(AF_UNIX, SOCK_STREAM, 0);
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&sa), sa_len) != 0 || listen(ls, 1) != 0) _exit(4);
    if (write(ready[1], "r", 1) != 1) _exit(5);
    pollfd pf{ls, POLLIN, 0};
    if (poll(&pf, 1, 5000) <= 0) _exit(6);
    const int s = accept(ls, nullptr, nullptr);
    // The daemon closes what it connected without a byte.
    pollfd ps{s, POLLIN, 0};
    char b;
    _exit(s >= 0 && poll(&ps, 1, 5000) == 1 && read(s, &b, 1) == 0 ? 0 : 7);
  }
  close(ready[1]);
  char r;
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  close(ready[0]);
  int dh = -1;
  EXPECT_EQ(ZML_IF_ConnectDatapath(handle, &dh, ZMLIF_SUB_BTS, 0), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The client's own listener is taken; its bytes are read once the adapter
  // turns the flow on.
  const int ls = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(ls, 0);
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&sa), sa_len), 0);
  ASSERT_EQ(listen(ls, 1), 0);
  ASSERT_EQ(ZML_IF_ConnectDatapath(handle, &dh, ZMLIF_SUB_BTS, 0), 0);
  const int peer = accept(ls, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(send(peer, "hi", 2, 0), 2);
  ASSERT_EQ(ZML_IF_SetupRxFlow(dh, 1), 0);
  const auto got = rec_.wait_data(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].handle, dh);
  close(peer);
  close(ls);
}
