// The audio-gateway adapter between the framework's AG and SCO subsystems
// (their control callbacks, called as the server thread calls them), the
// gateway's callback and the APPL task (a real kernel task that hands each
// relay to the adapter's handler), over recording stand-ins of the
// framework-interface server and the application layer: connections the
// framework asks for and those the adapter opens itself, the device record
// kept for the peer, audio after a role switch, and the tunnel signals of
// the second hands-free.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_ag.h"
#include "adaptation/btapp/btapp_appl.h"
#include "adaptation/btapp/btapp_dm_db.h"
#include "adaptation/zml-if/server/zml_ifs_ids.h"
#include "app/dm/bta_dm_api.h"
#include "kernel/gki.h"
#include "stack/btm/btm_acl.h"
#include "tests/support/pool_check.h"
#include "tests/unit/btapp_ag/btapp_ag_doubles.h"

namespace {

using btapp_ag_test::Calls;
using btapp_ag_test::D;
using btapp_ag_test::kAgChdl;
using btapp_ag_test::kScoChdl;
using zml::test::KernelTask;
using zml::test::KernelTest;

constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
constexpr BD_ADDR kOther = {0x00, 0xAA, 0x01, 0x03, 0x00, 0x42};
constexpr uint16_t kHandle = 1;

std::vector<uint8_t> Reversed(const BD_ADDR a) { return {a[5], a[4], a[3], a[2], a[1], a[0]}; }

class BtappAgTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    btapp_ag_test::Reset();
    appl_ = std::make_unique<KernelTask>(APPL_TASK, "APPL");
    ASSERT_TRUE(appl_->created());
    btui_init_device_db();
    btapp_ag_enable();
    ASSERT_NE(D().ag_ctrl, nullptr);
    ASSERT_NE(D().sco_ctrl, nullptr);
    ASSERT_NE(D().ag_cback, nullptr);
    tBTA_AG d{};
    Cback(BTA_AG_ENABLE_EVT, d);
    d.reg.hdr.handle = kHandle;
    Cback(BTA_AG_REGISTER_EVT, d);
    Calls();
  }
  void TearDown() override {
    // Whatever is still queued for the framework is freed with the binding.
    btapp_ag_on_skt_disconnect();
    Relayed();
    appl_.reset();
    KernelTest::TearDown();
  }

  void Cback(uint8_t event, tBTA_AG d) { D().ag_cback(event, &d); }
  void Ctrl(uint16_t id, std::vector<uint8_t> params) {
    D().param_len = static_cast<uint16_t>(params.size());
    D().ag_ctrl(kAgChdl, id, params.data());
  }
  void ScoCtrl(uint16_t id, std::vector<uint8_t> params) {
    D().param_len = static_cast<uint16_t>(params.size());
    D().sco_ctrl(kScoChdl, id, params.data());
  }
  // The framework's listen request for a channel.
  void Listen(uint16_t chan) {
    Ctrl(ZMLIF_LISTEN_REQ, {0, 0, 0, 0, 0, 0, static_cast<uint8_t>(chan), static_cast<uint8_t>(chan >> 8)});
  }
  // The framework's connect request (address least significant byte first).
  void ConnectReq(const BD_ADDR a, uint16_t chan) {
    std::vector<uint8_t> p = Reversed(a);
    p.push_back(static_cast<uint8_t>(chan));
    p.push_back(static_cast<uint8_t>(chan >> 8));
    Ctrl(ZMLIF_CONNECT_REQ, p);
  }
  // The gateway's open event, relayed and handled in the APPL task.
  void Open(const BD_ADDR a, uint8_t service_id, uint8_t status = 0) {
    tBTA_AG d{};
    d.open.hdr.handle = kHandle;
    std::memcpy(d.open.bd_addr, a, BD_ADDR_LEN);
    d.open.service_id = service_id;
    d.open.status = status;
    Cback(BTA_AG_OPEN_EVT, d);
    Relayed();
  }
  void Event(uint8_t event) {
    tBTA_AG d{};
    d.hdr.handle = kHandle;
    Cback(event, d);
    Relayed();
  }
  // An AT line from the peer as the call-out relays it.
  void FromPeer(const std::string& text) {
    appl_->Run([&] {
      auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + 5 + text.size())));
      ASSERT_NE(p, nullptr);
      p->event = BTAPP_AG_EVT;
      p->layer_specific = BTAPP_AG_TX_DATA_EVT;
      p->offset = 0;
      p->len = static_cast<uint16_t>(5 + text.size());
      auto* b = reinterpret_cast<uint8_t*>(p + 1);
      b[0] = kHandle;
      b[1] = 0;
      b[2] = 0xFF;
      b[3] = static_cast<uint8_t>(text.size());
      b[4] = static_cast<uint8_t>(text.size() >> 8);
      std::memcpy(b + 5, text.data(), text.size());
      if (BTAPP_AgHandleEvents(p)) GKI_freebuf(p);
    });
  }
  void Relayed() {
    appl_->Run([] {
      while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) {
        EXPECT_EQ(p->event, BTAPP_AG_EVT);
        if (BTAPP_AgHandleEvents(p)) GKI_freebuf(p);
      }
    });
  }
  // A device in the device table.
  tBTUI_REM_DEVICE* Stored(const BD_ADDR a, const char* name) {
    tBTUI_REM_DEVICE rec{};
    rec.in_use = 1;
    std::memcpy(rec.bd_addr, a, BD_ADDR_LEN);
    std::strncpy(rec.name, name, sizeof(rec.name) - 1);
    EXPECT_EQ(btui_store_device(&rec), 1);
    return btui_get_device_record(a);
  }
  // The framework connected to kPeer's hands-free on channel 30, data up.
  void Connected() {
    Listen(30);
    ConnectReq(kPeer, 30);
    Open(kPeer, BTA_HFP_SERVICE_ID);
    Ctrl(ZMLIF_DATA_CHAN_IND, {30, 0, 0x21, 0, 0, 0});
    Calls();
  }

  std::unique_ptr<KernelTask> appl_;
};

// ---------------------------------------------------------------- the framework's connections

// What the framework hears of its outgoing attempt, by what the gateway
// opens: only the asked address on a channel of the asked service confirms;
// another address or channel is refused and taken as incoming when a
// listener of that service is free.
TEST_F(BtappAgTest, OutgoingAttemptIsConfirmedOnlyForTheAskedPeerAndChannel) {
  const struct {
    const char* what;
    const uint8_t* opened;
    uint16_t chan;
    uint8_t service;
    std::string framework;  // the framework's messages after the open
  } rows[] = {
      {"asked peer, HFP channel 30", kPeer, 30, BTA_HFP_SERVICE_ID,
       "SetupListener chdl=11 sub=3 port=30\nConnectRsp chdl=11 status=0 value=0\n"},
      {"asked peer, HSP channel 8", kPeer, 8, BTA_HSP_SERVICE_ID,
       "SetupListener chdl=11 sub=3 port=8\nConnectRsp chdl=11 status=0 value=0\n"},
      {"HFP on channel 12 is cancelled", kPeer, 12, BTA_HFP_SERVICE_ID,
       "ConnectRsp chdl=11 status=3 value=0\nConnectInd chdl=11 00:AA:01:02:00:42 chan=31\n"},
      {"another peer is refused, then incoming", kOther, 30, BTA_HFP_SERVICE_ID,
       "ConnectRsp chdl=11 status=3 value=0\nConnectInd chdl=11 00:AA:01:03:00:42 chan=31\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    btapp_ag_on_skt_disconnect();
    btapp_ag_enable();
    tBTA_AG d{};
    d.reg.hdr.handle = kHandle;
    Cback(BTA_AG_REGISTER_EVT, d);
    Listen(31);  // the framework's HFP listener
    ConnectReq(kPeer, r.chan);
    Calls();
    Open(r.opened, r.service);
    std::string framework;
    for (const std::string& c : D().calls)
      if (c.rfind("SetupListener", 0) == 0 || c.rfind("Connect", 0) == 0) framework += c + "\n";
    EXPECT_EQ(framework, r.framework);
    Calls();
  }
}

// The peer's lines before the framework's data channel is up wait, in
// order, and go out when it comes; then straight through.
TEST_F(BtappAgTest, PeerLinesBeforeTheDataChannelAreDeliveredInOrder) {
  Listen(30);
  ConnectReq(kPeer, 30);
  Open(kPeer, BTA_HFP_SERVICE_ID);
  Calls();
  FromPeer("AT+BRSF=127\r");
  FromPeer("AT+CIND=?\r");
  EXPECT_EQ(Calls().find("SendData"), std::string::npos);
  Ctrl(ZMLIF_DATA_CHAN_IND, {30, 0, 0x21, 0, 0, 0});
  EXPECT_EQ(Calls(), "SendData dhdl=0x21 \"AT+BRSF=127\r\"\nSendData dhdl=0x21 \"AT+CIND=?\r\"\n");
  FromPeer("AT+CIND?\r");
  EXPECT_EQ(Calls(), "SendData dhdl=0x21 \"AT+CIND?\r\"\n");
}

// A unit that sends more before the framework takes the connection than
// the adapter keeps for it: at the high mark the unit's flow goes off, past
// the bound a line is dropped, and the lines kept reach the framework in
// order once its data channel is up; then the unit may send again.
TEST_F(BtappAgTest, PeerLinesBeforeTheDataChannelAreBoundedAndThePeerIsFlowedOff) {
  Listen(30);
  ConnectReq(kPeer, 30);
  Open(kPeer, BTA_HFP_SERVICE_ID);
  Calls();
  auto line = [](int i) {
    char head[16];
    std::snprintf(head, sizeof(head), "AT+X%03d=", i);
    return std::string(head) + std::string(199 - std::strlen(head), 'v') + "\r";
  };
  constexpr uint32_t kLine = 200;
  constexpr int kSent = BTAPP_AG_PENDING_MAX / kLine + 10;
  constexpr int kKept = BTAPP_AG_PENDING_MAX / kLine;
  constexpr int kOffAfter = (BTAPP_AG_PENDING_HIGH + kLine - 1) / kLine;
  std::string before_off;
  for (int i = 0; i < kSent; ++i) {
    FromPeer(line(i));
    if (i + 1 == kOffAfter - 1) before_off = Calls();
  }
  EXPECT_EQ(before_off, "");
  EXPECT_EQ(Calls(), "FlowPeer handle=1 off\n");
  Ctrl(ZMLIF_DATA_CHAN_IND, {30, 0, 0x21, 0, 0, 0});
  std::vector<std::string> calls;
  std::istringstream in(Calls());
  for (std::string l; std::getline(in, l);) calls.push_back(l);
  ASSERT_EQ(calls.size(), static_cast<size_t>(kKept + 1));
  for (int i = 0; i < kKept; ++i) {
    char head[32];
    std::snprintf(head, sizeof(head), "SendData dhdl=0x21 \"AT+X%03d=", i);
    EXPECT_EQ(calls[i].rfind(head, 0), 0u) << i << ": " << calls[i].substr(0, 40);
  }
  EXPECT_EQ(calls.back(), "FlowPeer handle=1 on");
}

// An audio-off request while SCO is being set up: SCO is closed as soon as
// it opens and the framework never hears it was up.
TEST_F(BtappAgTest, AudioOffDuringSetUpClosesTheLinkAsItOpens) {
  Connected();
  std::vector<uint8_t> on = Reversed(kPeer);
  on.insert(on.end(), {30, 0});
  ScoCtrl(ZMLIF_CONNECT_REQ, on);
  EXPECT_NE(Calls().find("BTA_AgAudioOpen 1"), std::string::npos);
  D().sco_opening = true;
  ScoCtrl(ZMLIF_DISCONNECT_REQ, {});
  Calls();
  Event(BTA_AG_AUDIO_OPEN_EVT);
  const std::string calls = Calls();
  EXPECT_NE(calls.find("BTA_AgAudioClose 1"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("id=4102"), std::string::npos) << calls;
}

// The framework's text on the bound data channel reaches the gateway's
// call-in for that connection in chunks cut after line feeds; text on
// another data handle goes to no connection (handle 0xFFFF).
TEST_F(BtappAgTest, FrameworkTextIsPassedOnInChunksForItsConnection) {
  Connected();
  std::string text;
  while (text.size() < 4000) text += "\r\n+CIEV: 1,1\r\n";
  D().ag_data(0x21, reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  std::string joined;
  int chunks = 0;
  for (const std::string& c : D().calls) {
    ASSERT_EQ(c.rfind("ci_rx_write 1 \"", 0), 0u) << c;
    const std::string chunk = c.substr(15, c.size() - 16);
    EXPECT_LE(chunk.size(), BTAPP_AG_RX_CHUNK);
    EXPECT_EQ(chunk.back(), '\n');
    joined += chunk;
    ++chunks;
  }
  EXPECT_EQ(chunks, 3);
  EXPECT_EQ(joined, text);
  Calls();
  std::string ring = "\r\nRING\r\n";
  D().ag_data(0x22, reinterpret_cast<uint8_t*>(ring.data()), static_cast<uint32_t>(ring.size()));
  EXPECT_EQ(Calls(), "ci_rx_write 65535 \"\r\nRING\r\n\"\n");
}

// A close, whoever asked for it: the framework hears it, then the data
// channel is taken down. The stand-ins of the server's data-path calls
// record a call made with the module's lock held (a server callback meanwhile
// would deadlock), so this and the opens above also hold the lock order.
TEST_F(BtappAgTest, ClosedConnectionsDataChannelGoesAfterTheFrameworkHearsTheClose) {
  const struct {
    const char* what;
    bool framework_asked;
    std::string calls;
  } rows[] = {
      {"the peer closed", false, "DisconnectInd chdl=11 chan=30\nDisconnectDatapath 0x21\n"},
      {"the framework asked", true, "DisconnectRsp chdl=11 chan=30\nDisconnectDatapath 0x21\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Connected();
    if (r.framework_asked) {
      Ctrl(ZMLIF_DISCONNECT_REQ, {});
      EXPECT_NE(Calls().find("BTA_AgClose 1"), std::string::npos);
    }
    Event(BTA_AG_CLOSE_EVT);
    std::string framework;
    for (const std::string& c : D().calls)
      if (c.rfind("Disconnect", 0) == 0) framework += c + "\n";
    EXPECT_EQ(framework, r.calls);
    Calls();
    btapp_ag_on_skt_disconnect();
    Calls();
  }
}

TEST_F(BtappAgTest, AThirdListenRequestIsRefused) {
  Listen(30);
  Listen(8);
  Calls();
  Listen(31);
  EXPECT_EQ(Calls(), "");  // no visibility change: nothing was stored
  EXPECT_TRUE(get_free_listener());
}

// ---------------------------------------------------------------- connections the adapter opens

// The adapter opens a connection to a device record on its one application
// record: only when that record is registered, not open and not held by a
// framework attempt. The open then reaches the framework's listener.
TEST_F(BtappAgTest, ConnectDeviceUsesTheApplicationRecordOnlyWhenItIsFree) {
  tBTUI_REM_DEVICE* dev = Stored(kOther, "Car kit");
  ASSERT_NE(dev, nullptr);
  Listen(31);
  Calls();
  EXPECT_EQ(btapp_ag_connect_device(nullptr, FALSE), FALSE);
  EXPECT_EQ(btapp_ag_connect_device(dev, FALSE), TRUE);
  EXPECT_EQ(Calls(), "BTA_AgOpen 1 00:AA:01:03:00:42 sec=0x36 services=0x60\n");
  BD_ADDR def;
  EXPECT_EQ(btapp_ag_get_default_headset(def), FALSE);
  // The open is taken as incoming: the framework's HFP listener gets it.
  Open(kOther, BTA_HFP_SERVICE_ID);
  EXPECT_NE(Calls().find("ConnectInd chdl=11 00:AA:01:03:00:42 chan=31"), std::string::npos);
  EXPECT_TRUE(btapp_ag_service_connected(kOther, BTA_HFP_SERVICE_ID));
  // Open: refused.
  EXPECT_EQ(btapp_ag_connect_device(dev, FALSE), FALSE);
  EXPECT_EQ(Calls(), "");
  Event(BTA_AG_CLOSE_EVT);
  Calls();
  // Held by the framework's own attempt: refused.
  ConnectReq(kPeer, 30);
  Calls();
  EXPECT_EQ(btapp_ag_connect_device(dev, TRUE), FALSE);
  EXPECT_EQ(Calls(), "");
  EXPECT_EQ(btapp_ag_get_default_headset(def), FALSE) << "a refused connect changes nothing";
}

TEST_F(BtappAgTest, ConnectDeviceBeforeRegistrationIsRefused) {
  btapp_ag_enable();  // the registration not yet answered
  Calls();
  tBTUI_REM_DEVICE* dev = Stored(kOther, "Car kit");
  EXPECT_EQ(btapp_ag_connect_device(dev, FALSE), FALSE);
  EXPECT_EQ(Calls().find("BTA_AgOpen"), std::string::npos);
}

// With the flag the device also becomes the default headset; its record is
// stored (a device not yet in the table is added).
TEST_F(BtappAgTest, DefaultHeadsetIsKeptAndItsRecordStored) {
  tBTUI_REM_DEVICE fresh{};
  std::memcpy(fresh.bd_addr, kOther, BD_ADDR_LEN);
  std::strcpy(fresh.name, "Headset");
  EXPECT_EQ(btui_get_device_record(kOther), nullptr);
  EXPECT_EQ(btapp_ag_connect_device(&fresh, TRUE), TRUE);
  BD_ADDR def{};
  ASSERT_EQ(btapp_ag_get_default_headset(def), TRUE);
  EXPECT_EQ(std::memcmp(def, kOther, BD_ADDR_LEN), 0);
  const tBTUI_REM_DEVICE* rec = btui_get_device_record(kOther);
  ASSERT_NE(rec, nullptr);
  EXPECT_STREQ(rec->name, "Headset");
  // Another default replaces it.
  tBTUI_REM_DEVICE* peer = Stored(kPeer, "Phone B");
  btapp_ag_set_device_default_headset(peer);
  ASSERT_EQ(btapp_ag_get_default_headset(def), TRUE);
  EXPECT_EQ(std::memcmp(def, kPeer, BD_ADDR_LEN), 0);
}

// Trusted for audio: trusted, the headset and hands-free services in its
// trusted mask (others kept), stored, and registered again with the
// security database (with its key when known); the open connection's copy
// follows.
TEST_F(BtappAgTest, AudioAuthorizedDeviceIsTrustedStoredAndRegistered) {
  tBTUI_REM_DEVICE* dev = Stored(kPeer, "Phone B");
  dev->trusted_mask = 0x00100000;
  dev->link_key_present = 1;
  dev->key_type = 4;
  Connected();
  tBTUI_REM_DEVICE copy{};
  ASSERT_EQ(btapp_ag_get_peer_device(&copy), TRUE);
  EXPECT_EQ(copy.is_trusted, 0);
  btapp_ag_set_audio_device_authorized(dev);
  EXPECT_EQ(Calls(), "BTA_DmAddDevice 00:AA:01:02:00:42 key=1 mask=0x100060 trusted=1 type=4\n");
  const tBTUI_REM_DEVICE* rec = btui_get_device_record(kPeer);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->is_trusted, 1);
  EXPECT_EQ(rec->trusted_mask, 0x00100060u);
  ASSERT_EQ(btapp_ag_get_peer_device(&copy), TRUE);
  EXPECT_EQ(copy.is_trusted, 1);
  EXPECT_EQ(copy.trusted_mask, 0x00100060u);
}

// The peer's device record is kept at each successful open: the table's
// record when the peer is known, else the address alone; a failed open
// keeps what was there.
TEST_F(BtappAgTest, PeerDeviceRecordIsKeptAtEachOpen) {
  tBTUI_REM_DEVICE got{};
  EXPECT_EQ(btapp_ag_get_peer_device(&got), FALSE);
  Stored(kPeer, "Phone B");
  Connected();
  ASSERT_EQ(btapp_ag_get_peer_device(&got), TRUE);
  EXPECT_STREQ(got.name, "Phone B");
  EXPECT_EQ(std::memcmp(got.bd_addr, kPeer, BD_ADDR_LEN), 0);
  Event(BTA_AG_CLOSE_EVT);
  ConnectReq(kOther, 30);
  Open(kOther, BTA_HFP_SERVICE_ID, 1);  // page time-out
  ASSERT_EQ(btapp_ag_get_peer_device(&got), TRUE);
  EXPECT_STREQ(got.name, "Phone B");
  ConnectReq(kOther, 30);
  Open(kOther, BTA_HFP_SERVICE_ID);
  ASSERT_EQ(btapp_ag_get_peer_device(&got), TRUE);
  EXPECT_EQ(std::memcmp(got.bd_addr, kOther, BD_ADDR_LEN), 0);
  EXPECT_STREQ(got.name, "") << "not in the table: the address only";
  EXPECT_EQ(got.in_use, 0);
}

// A completed role switch opens audio on the bound connection of that peer
// only, and not while its audio is already up.
TEST_F(BtappAgTest, RoleSwitchWithTheBoundPeerOpensAudio) {
  tBTM_ROLE_SWITCH_CMPL ev{};
  std::memcpy(ev.remote_bd_addr, kPeer, BD_ADDR_LEN);
  btapp_ag_on_btm_role_switch_complete(&ev);
  EXPECT_EQ(Calls(), "") << "nothing bound";
  Connected();
  std::memcpy(ev.remote_bd_addr, kOther, BD_ADDR_LEN);
  btapp_ag_on_btm_role_switch_complete(&ev);
  EXPECT_EQ(Calls(), "") << "another peer";
  std::memcpy(ev.remote_bd_addr, kPeer, BD_ADDR_LEN);
  btapp_ag_on_btm_role_switch_complete(&ev);
  EXPECT_EQ(Calls(), "BTA_AgAudioOpen 1\n");
  Event(BTA_AG_AUDIO_OPEN_EVT);
  Calls();
  btapp_ag_on_btm_role_switch_complete(&ev);
  EXPECT_EQ(Calls(), "") << "audio already up";
  btapp_ag_on_btm_role_switch_complete(nullptr);
}

// ---------------------------------------------------------------- second hands-free

// The tunnel messages of the second hands-free's signals, as the framework
// reads them: id, len, parameters.
TEST_F(BtappAgTest, SecondHandsFreeSignalsCarryTheirLayouts) {
  btapp_ag_dualhf_notify_app(kPeer, 1);
  btapp_ag_dualhf_notify_slc_up(kOther);
  ASSERT_EQ(D().signals.size(), 2u);
  EXPECT_EQ(D().signals[0], std::vector<uint8_t>({61, 0, 7, 0, 0x00, 0xAA, 0x01, 0x02, 0x00, 0x42, 1}));
  EXPECT_EQ(D().signals[1],
            std::vector<uint8_t>({62, 0, 10, 0, 0x00, 0xAA, 0x01, 0x03, 0x00, 0x42, 0, 0, 0, 0}));
}

// The responder, fed the bound connection's lines, tells the framework of
// that unit (its address comes from the binding).
TEST_F(BtappAgTest, ResponderSignalsNameTheBoundUnit) {
  Connected();
  btapp_at_set_sender([](uint16_t, const char*, uint16_t) {});
  tBTAPP_AT_CB cb{};
  cb.handle = kHandle;
  cb.direction = 1;
  const std::string chld = "AT+CHLD=?\r";
  btapp_at_parse(&cb, chld.data(), static_cast<uint16_t>(chld.size()));
  const std::string answer = "ATA\r";
  cb = {};
  cb.handle = kHandle;
  cb.direction = 1;
  btapp_at_parse(&cb, answer.data(), static_cast<uint16_t>(answer.size()));
  btapp_at_set_sender(nullptr);
  ASSERT_EQ(D().signals.size(), 2u);
  EXPECT_EQ(D().signals[0],
            std::vector<uint8_t>({62, 0, 10, 0, 0x00, 0xAA, 0x01, 0x02, 0x00, 0x42, 0, 0, 0, 0}));
  EXPECT_EQ(D().signals[1], std::vector<uint8_t>({61, 0, 7, 0, 0x00, 0xAA, 0x01, 0x02, 0x00, 0x42, 0}));
}

TEST_F(BtappAgTest, CoredumpLogsSixBytes) {
  zml::test::LogCapture log;
  coredump(kPeer);
  EXPECT_TRUE(log.Contains("coredump: 00 aa 01 02 00 42", "ZML-BTAPP_AG"));
  coredump(nullptr);
}

}  // namespace
