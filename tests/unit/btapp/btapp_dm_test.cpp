// The device-manager adapter without a running stack: every method handler
// refuses bodies that do not fit its layout before it reads or calls
// anything; the inquiry table's order; the device table's packing and
// limits; the name check; the did.conf reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_appl.h"
#include "adaptation/btapp/btapp_dm_db.h"
#include "adaptation/btapp/btapp_dm_dtun.h"
#include "adaptation/btapp/btapp_dm_int.h"
#include "adaptation/btapp/btapp_hciutils.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "app/dm/bta_dm_int.h"
#include "app/sys/bta_sys.h"
#include "app/sys/bta_sys_int.h"
#include "main/ksv_appl_cfg.h"
#include "main/ksv_main.h"
#include "main/trace.h"
#include "platform/log.h"
#include "stack/sdp/sdp_api.h"
#include "tests/support/pool_check.h"

namespace {

std::mutex g_log_mu;
std::vector<std::string> g_log;

void Sink(int, const char* tag, const char* text) {
  std::lock_guard<std::mutex> l(g_log_mu);
  g_log.push_back(std::string(tag != nullptr ? tag : "") + ": " + (text != nullptr ? text : ""));
}

struct BadBody {
  uint16_t id;
  std::vector<uint8_t> params;
  const char* why;
};

std::vector<BadBody> BadBodies() {
  std::vector<BadBody> out;
  for (uint16_t id = 1; id <= 22; ++id) {
    const tBTAPP_DM_LAYOUT& l = btapp_dm_layouts[id - 1];
    if (l.min_len > 0) out.push_back({id, std::vector<uint8_t>(l.min_len - 1, 0x41), "too short"});
    out.push_back({id, std::vector<uint8_t>(l.max_len + 1u, 0x41), "too long"});
    if (l.text_at >= 0) out.push_back({id, std::vector<uint8_t>(l.max_len, 0x41), "text without terminator"});
  }
  // PIN length beyond 16, and beyond the bytes sent.
  std::vector<uint8_t> pin(7 + 16, 0x30);
  pin[6] = 17;
  out.push_back({9, pin, "PIN length outside the parameters"});
  std::vector<uint8_t> pin2(7 + 4, 0x30);
  pin2[6] = 5;
  out.push_back({9, pin2, "PIN length outside the parameters"});
  return out;
}

TEST(BtappDmMethods, EveryMethodRefusesABodyOutsideItsLayout) {
  platform_log_set_sink(Sink);
  for (const BadBody& b : BadBodies()) {
    {
      std::lock_guard<std::mutex> l(g_log_mu);
      g_log.clear();
    }
    // Exactly the bytes received, on the heap, so that a read past them is
    // caught by the address sanitizer.
    const size_t n = 4 + b.params.size();
    std::unique_ptr<uint8_t[]> msg(new uint8_t[n]);
    msg[0] = static_cast<uint8_t>(b.id);
    msg[1] = 0;
    msg[2] = static_cast<uint8_t>(b.params.size());
    msg[3] = static_cast<uint8_t>(b.params.size() >> 8);
    if (!b.params.empty()) std::memcpy(msg.get() + 4, b.params.data(), b.params.size());
    ASSERT_NE(dtun_method_tbl.handlers[b.id - 1], nullptr) << b.id;
    // A handler that went on would post to the stack task, which does not
    // run here: only the refusal may happen.
    dtun_method_tbl.handlers[b.id - 1](msg.get());
    std::lock_guard<std::mutex> l(g_log_mu);
    bool refused = false;
    for (const std::string& line : g_log)
      if (line.find("refused") != std::string::npos && line.find(b.why) != std::string::npos) refused = true;
    EXPECT_TRUE(refused) << "method " << b.id << " with " << b.params.size() << " bytes (" << b.why << ")";
  }
  platform_log_set_sink(nullptr);
}

TEST(BtappDmMethods, LayoutsAcceptTheirExactForms) {
  struct Case {
    uint16_t id;
    std::vector<uint8_t> params;
  };
  std::vector<uint8_t> pin = {1, 2, 3, 4, 5, 6, 4, '1', '2', '3', '4'};
  std::vector<uint8_t> name = {'a', 'b', 0};
  std::vector<uint8_t> rec(22, 0);
  rec.insert(rec.end(), {'S', 'P', 0});
  const Case cases[] = {{1, {}}, {4, std::vector<uint8_t>(24)}, {7, std::vector<uint8_t>(8)}, {9, pin},
                        {13, name}, {15, std::vector<uint8_t>(23)}, {18, rec}, {20, std::vector<uint8_t>(4)}};
  for (const Case& c : cases) {
    std::vector<uint8_t> msg = {static_cast<uint8_t>(c.id), 0, static_cast<uint8_t>(c.params.size()), 0};
    msg.insert(msg.end(), c.params.begin(), c.params.end());
    zml::ByteReader r(nullptr, 0);
    EXPECT_TRUE(btapp_dm_params(msg.data(), &r)) << c.id;
    EXPECT_EQ(r.remaining(), c.params.size()) << c.id;
  }
}

class BtappDbTest : public ::testing::Test {
 protected:
  void SetUp() override { btui_init_device_db(); }
  static void Addr(uint8_t last, BD_ADDR out) {
    const BD_ADDR a = {0x00, 0x11, 0x22, 0x33, 0x44, last};
    std::memcpy(out, a, BD_ADDR_LEN);
  }
  // One inquiry result as the search handler adds it.
  static void Found(uint8_t last, int8_t rssi, bool limited) {
    const int i = btui_inq_db.rem_index;
    tBTUI_REM_DEVICE& e = btui_inq_db.remote_device[i];
    std::memset(&e, 0, sizeof(e));
    e.in_use = 1;
    Addr(last, e.bd_addr);
    e.rssi = rssi;
    e.rssi_offset = limited ? BTUI_LIMITED_BONUS : 0;
    btui_inq_db.rem_index++;
    btapp_dm_sort_inq_db(i);
  }
  static std::vector<int> Order() {
    std::vector<int> out;
    for (int i = 0; i < btui_inq_db.rem_index; ++i) out.push_back(btui_inq_db.remote_device[i].bd_addr[5]);
    return out;
  }
};

TEST_F(BtappDbTest, InquiryTableKeepsPriorityOrder) {
  Found(1, -60, false);
  Found(2, -40, true);  // priority -10
  Found(3, -50, false);
  EXPECT_EQ(Order(), (std::vector<int>{2, 3, 1}));
  // Unknown strength sinks below every known one; equal priorities keep
  // their arrival order.
  Found(4, BTUI_RSSI_UNKNOWN, false);
  Found(5, -50, false);
  EXPECT_EQ(Order(), (std::vector<int>{2, 3, 5, 1, 4}));
  // A device seen again moves by its new strength and is not added twice.
  BD_ADDR a;
  Addr(1, a);
  EXPECT_EQ(btapp_dm_chk_inq_db(a, -5), 1);
  EXPECT_EQ(Order(), (std::vector<int>{1, 2, 3, 5, 4}));
  Addr(9, a);
  EXPECT_EQ(btapp_dm_chk_inq_db(a, -20), 0);
}

TEST_F(BtappDbTest, DeviceTableStaysPackedAndRefusesATwentySixthDevice) {
  for (int i = 0; i < BTUI_MAX_DEVICES; ++i) {
    tBTUI_REM_DEVICE r{};
    Addr(static_cast<uint8_t>(i), r.bd_addr);
    std::snprintf(r.name, sizeof(r.name), "dev%d", i);
    ASSERT_EQ(btui_store_device(&r), 1) << i;
  }
  tBTUI_REM_DEVICE extra{};
  Addr(200, extra.bd_addr);
  const tBTUI_DEV_DB before = btui_device_db;
  EXPECT_EQ(btui_store_device(&extra), 0);
  EXPECT_EQ(std::memcmp(&before, &btui_device_db, sizeof(before)), 0);
  // Storing a known device again updates it in place.
  tBTUI_REM_DEVICE again{};
  Addr(3, again.bd_addr);
  std::strcpy(again.name, "renamed");
  EXPECT_EQ(btui_store_device(&again), 1);
  EXPECT_STREQ(btui_device_db.device[3].name, "renamed");

  btui_init_device_db();
  for (uint8_t i = 0; i < 3; ++i) {
    tBTUI_REM_DEVICE r{};
    Addr(i, r.bd_addr);
    btui_store_device(&r);
  }
  BD_ADDR first;
  Addr(0, first);
  btui_delete_device(first);
  EXPECT_EQ(btui_device_db.device[0].bd_addr[5], 1);
  EXPECT_EQ(btui_device_db.device[1].bd_addr[5], 2);
  EXPECT_EQ(btui_device_db.device[2].in_use, 0);
  EXPECT_EQ(btui_get_device_record(first), nullptr);
}

TEST_F(BtappDbTest, NamePrefersAliasThenDeviceTable) {
  BD_ADDR a;
  Addr(7, a);
  Found(7, -30, false);
  std::strcpy(btui_inq_db.remote_device[0].name, "from inquiry");
  EXPECT_STREQ(btui_get_dev_name(a), "from inquiry");
  tBTUI_REM_DEVICE* r = btui_alloc_device_record(a);
  ASSERT_NE(r, nullptr);
  std::strcpy(r->name, "stored");
  EXPECT_STREQ(btui_get_dev_name(a), "stored");
  std::strcpy(r->short_name, "alias");
  EXPECT_STREQ(btui_get_dev_name(a), "alias");
  BD_ADDR none;
  Addr(99, none);
  EXPECT_EQ(btui_get_dev_name(none), nullptr);
  EXPECT_STREQ(btui_device_db.local_device_name, "TZEL Bluetooth");
}

// The framework layer's own operations on the table (the module calls they
// make go nowhere here: no kernel runs).
TEST_F(BtappDbTest, AlwaysAuthorizingTrustsTheRequesterAndCreatesItsRecord) {
  BD_ADDR a;
  Addr(5, a);
  const uint8_t name[BD_NAME_LEN] = {'H', 'e', 'a', 'd', 's', 'e', 't'};
  btapp_dm_set_security_peer(a, name, 6);
  btapp_dm_authorize_resp(0);
  const tBTUI_REM_DEVICE* r = btui_get_device_record(a);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->is_trusted, 1);
  EXPECT_EQ(r->trusted_mask, 1u << 6);
  EXPECT_STREQ(r->name, "Headset");
  // Granting once, or refusing, leaves the table alone.
  BD_ADDR b;
  Addr(6, b);
  btapp_dm_set_security_peer(b, name, 6);
  btapp_dm_authorize_resp(1);
  btapp_dm_authorize_resp(2);
  EXPECT_EQ(btui_get_device_record(b), nullptr);
  // A second service adds its bit to the same record.
  btapp_dm_set_security_peer(a, name, 1);
  btapp_dm_authorize_resp(0);
  EXPECT_EQ(btui_get_device_record(a)->trusted_mask, (1u << 6) | (1u << 1));
  EXPECT_EQ(btui_device_db.device[1].in_use, 0);
}

TEST_F(BtappDbTest, TrustRenameAndSelectedRecordOperations) {
  BD_ADDR a;
  Addr(8, a);
  tBTUI_REM_DEVICE* r = btui_alloc_device_record(a);
  ASSERT_NE(r, nullptr);
  btapp_dm_set_trusted(0x40, r);
  btapp_dm_set_trusted(0x02, r);
  EXPECT_EQ(r->is_trusted, 1);
  EXPECT_EQ(r->trusted_mask, 0x42u);
  btapp_dm_set_not_trusted(r);
  EXPECT_EQ(r->is_trusted, 0);
  EXPECT_EQ(r->trusted_mask, 0x42u);
  // An alias longer than the field keeps its terminator inside it.
  const std::string long_alias(300, 'x');
  btapp_dm_rename_device(r, long_alias.c_str());
  EXPECT_EQ(std::strlen(r->short_name), sizeof(r->short_name) - 1);
  EXPECT_EQ(std::string(btui_get_dev_name(a)), std::string(sizeof(r->short_name) - 1, 'x'));
  btapp_dm_rename_device(r, "car");
  EXPECT_STREQ(btui_get_dev_name(a), "car");

  btui_cb.p_selected_rem_device = nullptr;
  EXPECT_EQ(btapp_dm_add_device(), 0);
  EXPECT_EQ(btapp_dm_stored_device_unbond(), 0);
  EXPECT_EQ(btapp_dm_delete_device(), 0);
  tBTUI_REM_DEVICE fresh{};
  Addr(9, fresh.bd_addr);
  fresh.link_key_present = 1;
  btui_cb.p_selected_rem_device = &fresh;
  EXPECT_EQ(btapp_dm_add_device(), 1);
  ASSERT_NE(btui_get_device_record(fresh.bd_addr), nullptr);
  btui_cb.p_selected_rem_device = btui_get_device_record(fresh.bd_addr);
  btapp_dm_stored_device_unbond();
  // The key is forgotten whatever the module answers; the record stays.
  ASSERT_NE(btui_get_device_record(fresh.bd_addr), nullptr);
  EXPECT_EQ(btui_get_device_record(fresh.bd_addr)->link_key_present, 0);
  btui_cb.p_selected_rem_device = nullptr;
}

TEST(BtappDmHelpers, CompressionBuffersAreOneOwnedBufferPerModule) {
  struct Case {
    uint8_t app_id;
    bool has_buffer;
  };
  const Case cases[] = {{6, true}, {7, true}, {8, true}, {10, true}, {0, false}, {9, false}, {11, false}};
  std::vector<uint8_t*> seen;
  for (const Case& c : cases) {
    uint8_t* p = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(bta_dm_co_get_compress_memory(c.app_id, &p, &size), c.has_buffer ? 1 : 0) << int(c.app_id);
    if (!c.has_buffer) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    EXPECT_EQ(size, BTAPP_COMPRESS_MEM_SIZE);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5A, size);  // the whole size is the module's (asan checks)
    EXPECT_EQ(std::find(seen.begin(), seen.end(), p), seen.end()) << int(c.app_id);
    seen.push_back(p);
  }
}

TEST(BtappDmHelpers, NameReadExceptionsByAddressBlock) {
  const BD_ADDR listed = {0x36, 0x00, 0x5B, 0x01, 0x02, 0x03};
  const BD_ADDR near = {0x36, 0x00, 0x5C, 0x01, 0x02, 0x03};
  EXPECT_EQ(btapp_dm_RNR_requestlist(listed), 1);
  EXPECT_EQ(btapp_dm_RNR_requestlist(near), 0);
}

// A relay message as the callbacks post it: header, then the record.
template <typename T>
std::vector<uint8_t> Relay(uint16_t event, uint16_t cback_event, const T& rec) {
  std::vector<uint8_t> m(BT_HDR_SIZE + sizeof(T));
  auto* h = reinterpret_cast<BT_HDR*>(m.data());
  h->event = event;
  h->len = sizeof(T);
  h->offset = 0;
  h->layer_specific = cback_event;
  std::memcpy(m.data() + BT_HDR_SIZE, &rec, sizeof(T));
  return m;
}

bool Logged(const std::string& part) {
  std::lock_guard<std::mutex> l(g_log_mu);
  for (const std::string& line : g_log)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

class BtappDmEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_log_set_sink(Sink);
    std::lock_guard<std::mutex> l(g_log_mu);
    g_log.clear();
  }
  void TearDown() override { platform_log_set_sink(nullptr); }
};

TEST_F(BtappDmEventsTest, UnknownCallbackIndexIsLoggedAndTheMessageGiven) {
  BT_HDR h{BTAPP_DM_SEARCH_EVT, 0, 0, 600};
  EXPECT_TRUE(BTAPP_DmHandleEvents(&h));
  EXPECT_TRUE(Logged("unknown callback() idx: x258")) << "layer 600";
  BT_HDR other{0x0203, 0, 0, 0};
  EXPECT_TRUE(BTAPP_DmHandleEvents(&other));
  EXPECT_TRUE(Logged("unknown event: x203"));
}

TEST_F(BtappDmEventsTest, LinkUpWithoutABufferIsLostQuietly) {
  // No kernel runs here: no pool buffer can be had.
  tBTA_DM_SEC d{};
  const BD_ADDR a = {1, 2, 3, 4, 5, 6};
  std::memcpy(d.link_up.bd_addr, a, BD_ADDR_LEN);
  btui_security_cback(BTA_DM_LINK_UP_EVT, &d);
  EXPECT_TRUE(Logged("relay of event 5 lost: no buffer"));
}

// A peer's name holding a line end or an escape reaches the log with each
// control character as '.': the inquiry result's EIR name (for a known
// device) and the device table's store line. The name itself is kept as
// the peer sent it.
TEST_F(BtappDmEventsTest, PeerNamesReachTheLogWithoutControlCharacters) {
  btui_init_device_db();
  const BD_ADDR peer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x43};
  const char kName[] = "Car\nkit\x1b[2J\x7f!";
  tBTUI_REM_DEVICE* known = btui_alloc_device_record(peer);
  ASSERT_NE(known, nullptr);
  appl_trace_level = BT_TRACE_LEVEL_DEBUG;

  tBTA_DM_INQ_RES r{};
  std::memcpy(r.bd_addr, peer, BD_ADDR_LEN);
  std::vector<uint8_t> eir(240, 0);
  eir[0] = static_cast<uint8_t>(1 + std::strlen(kName));  // length of the element
  eir[1] = 0x09;                                           // complete local name
  std::memcpy(eir.data() + 2, kName, std::strlen(kName));
  std::vector<uint8_t> body(BT_HDR_SIZE + sizeof(r) + 1 + eir.size());
  auto* h = reinterpret_cast<BT_HDR*>(body.data());
  h->event = BTAPP_DM_SEARCH_EVT;
  h->len = static_cast<uint16_t>(body.size() - BT_HDR_SIZE);
  h->layer_specific = BTA_DM_INQ_RES_EVT;
  std::memcpy(body.data() + BT_HDR_SIZE, &r, sizeof(r));
  body[BT_HDR_SIZE + sizeof(r)] = 1;  // an EIR copy follows
  std::memcpy(body.data() + BT_HDR_SIZE + sizeof(r) + 1, eir.data(), eir.size());
  btapp_dm_search_handle_events(h);
  EXPECT_STREQ(btui_get_device_record(peer)->name, kName);

  tBTUI_REM_DEVICE rec = *btui_get_device_record(peer);
  EXPECT_EQ(btui_store_device(&rec), 1);
  appl_trace_level = BT_TRACE_LEVEL_INITIAL;

  EXPECT_TRUE(Logged("EIR remote name = Car.kit.[2J.!"));
  EXPECT_TRUE(Logged("store device Car.kit.[2J.!, services"));
  std::lock_guard<std::mutex> l(g_log_mu);
  for (const std::string& line : g_log) {
    for (const char c : line) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << line;
  }
}

// The texts of a peer's Device ID record reach the log cut to their field
// (a text that fills it has no terminator) and with control characters as '.'.
TEST_F(BtappDmEventsTest, PeerDeviceIdTextsReachTheLogWithoutControlCharacters) {
  sdp_di_get_record rec{};
  rec.spec_id = 0x0103;
  std::strcpy(rec.rec.service_description, "Phone\r\nINJECT\x1b[0m");
  std::memset(rec.rec.client_executable_url, 'u', sizeof(rec.rec.client_executable_url));  // no terminator
  std::strcpy(rec.rec.documentation_url, "\x7f");
  btapp_dm_log_di_record(1, rec);
  EXPECT_TRUE(Logged("service_description = [Phone..INJECT.[0m]"));
  EXPECT_TRUE(Logged("client_executable_url = [" + std::string(SDP_MAX_ATTR_LEN, 'u') + "]"));
  EXPECT_TRUE(Logged("documentation_url = [.]"));
  std::lock_guard<std::mutex> l(g_log_mu);
  for (const std::string& line : g_log) {
    for (const char c : line) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << line;
  }
}

TEST_F(BtappDmEventsTest, BondingResultBeforeTheLinkUpWaitsForIt) {
  const BD_ADDR peer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
  {
    std::lock_guard<std::recursive_mutex> lock(btapp_dm_mutex);
    std::memset(&btapp_dm_cb, 0, sizeof(btapp_dm_cb));
    btapp_dm_cb.bonding_in_progress = 1;
    std::memcpy(btapp_dm_cb.bond_bda, peer, BD_ADDR_LEN);
  }
  tBTA_DM_AUTH_CMPL ok{};
  std::memcpy(ok.bd_addr, peer, BD_ADDR_LEN);
  ok.success = 1;
  ok.key_present = 1;
  ok.key_type = 5;
  std::vector<uint8_t> m = Relay(BTAPP_DM_SEC_EVT, BTA_DM_AUTH_CMPL_EVT, ok);
  BTAPP_DmHandleEvents(reinterpret_cast<BT_HDR*>(m.data()));
  // Saved whole (signal 48, 25 bytes, status 0, key present, type 5, address).
  EXPECT_EQ(btapp_dm_cb.auth_deferred, 1);
  EXPECT_EQ(btapp_dm_cb.bonding_in_progress, 1);
  const uint8_t head[] = {48, 0, 25, 0, 0, 1, 5, 0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
  EXPECT_EQ(std::memcmp(btapp_dm_cb.saved_sig, head, sizeof(head)), 0);

  tBTA_DM_LINK_UP up{};
  std::memcpy(up.bd_addr, peer, BD_ADDR_LEN);
  m = Relay(BTAPP_DM_SEC_EVT, BTA_DM_LINK_UP_EVT, up);
  BTAPP_DmHandleEvents(reinterpret_cast<BT_HDR*>(m.data()));
  EXPECT_EQ(btapp_dm_cb.auth_deferred, 0);
  EXPECT_EQ(btapp_dm_cb.bonding_in_progress, 0);
  EXPECT_EQ(btapp_dm_cb.link_up[0].in_use, 1);

  // The link up first, the result after it: sent at once.
  {
    std::lock_guard<std::recursive_mutex> lock(btapp_dm_mutex);
    btapp_dm_cb.bonding_in_progress = 1;
  }
  m = Relay(BTAPP_DM_SEC_EVT, BTA_DM_AUTH_CMPL_EVT, ok);
  BTAPP_DmHandleEvents(reinterpret_cast<BT_HDR*>(m.data()));
  EXPECT_EQ(btapp_dm_cb.auth_deferred, 0);
  EXPECT_EQ(btapp_dm_cb.bonding_in_progress, 0);
  tBTA_DM_LINK_DOWN down{};
  std::memcpy(down.bd_addr, peer, BD_ADDR_LEN);
  m = Relay(BTAPP_DM_SEC_EVT, BTA_DM_LINK_DOWN_EVT, down);
  BTAPP_DmHandleEvents(reinterpret_cast<BT_HDR*>(m.data()));
  EXPECT_EQ(btapp_dm_cb.link_up[0].in_use, 0);
}

// The framework's bond removal by class code: keyboards and pointing
// devices are forgotten by the HID host adapter, and only a pointing device
// (never bonded in the stack) skips the stack's removal.
struct RemovalCase {
  uint16_t class_code;
  bool hid_host_told;
  bool stack_asked;
};
class BtappDmRemovalTest : public BtappDmEventsTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(BtappDmRemovalTest, ReachesTheHidHostAdapterForHidClasses) {
  const RemovalCase& c = GetParam();
  appl_trace_level = BT_TRACE_LEVEL_DEBUG;
  // Method 8: tunnel head, address, class code (little-endian).
  const uint8_t msg[] = {8, 0, 8, 0, 0x00, 0xAA, 0x01, 0x01, 0x00, 0x42, static_cast<uint8_t>(c.class_code),
                         static_cast<uint8_t>(c.class_code >> 8)};
  btapp_dm_RemoveBonding(msg);
  appl_trace_level = BT_TRACE_LEVEL_INITIAL;
  EXPECT_EQ(Logged("btapp_hh_remove_device: bda = 00:aa:01:01:00:42"), c.hid_host_told);
  // No kernel runs here: the stack's removal is asked for and finds no buffer.
  EXPECT_EQ(Logged("btapp_dm_in_btu: no buffer"), c.stack_asked);
}

INSTANTIATE_TEST_SUITE_P(ClassCodes, BtappDmRemovalTest,
                         ::testing::Values(RemovalCase{0x0540, true, true},   // keyboard
                                           RemovalCase{0x05C0, true, true},   // keyboard and pointing device
                                           RemovalCase{0x0580, true, false},  // pointing device
                                           RemovalCase{0x0500, false, true},  // other peripheral
                                           RemovalCase{0x020C, false, true},  // phone
                                           RemovalCase{0x0000, false, true}),
                         [](const ::testing::TestParamInfo<RemovalCase>& i) {
                           char name[16];
                           std::snprintf(name, sizeof(name), "Class%04X", i.param.class_code);
                           return std::string(name);
                         });

// The shutdown waits for one disabled report: the adapter's own (before the
// module came up) and the module's later one must not signal twice, while
// a disable of a later enable cycle signals again.
TEST_F(BtappDmEventsTest, DisabledIsReportedExactlyOncePerDisable) {
  ASSERT_EQ(ksv_create_semaphore(&ksv_appl_cb.shutdown_semaphore), 0);
  bBtaDisabled = FALSE;
  btapp_dm_bt_enabled = false;
  btapp_dm_disable_reported = false;
  // Disabled before the module reported itself enabled: the adapter reports.
  btapp_dm_disable_bt();
  EXPECT_TRUE(bBtaDisabled);
  EXPECT_EQ(ksv_wait_semaphore(&ksv_appl_cb.shutdown_semaphore, 5000), 0);
  // The module's own report of the same disable: only logged.
  bBtaDisabled = FALSE;
  btui_security_cback(BTA_DM_DISABLE_EVT, nullptr);
  EXPECT_FALSE(bBtaDisabled);
  EXPECT_EQ(ksv_wait_semaphore(&ksv_appl_cb.shutdown_semaphore, 100), ETIMEDOUT);
  EXPECT_TRUE(Logged("disabled report after the adapter's own: ignored"));
  // The next disable, reported by the module: signalled.
  btui_security_cback(BTA_DM_DISABLE_EVT, nullptr);
  EXPECT_TRUE(bBtaDisabled);
  EXPECT_EQ(ksv_wait_semaphore(&ksv_appl_cb.shutdown_semaphore, 5000), 0);
  EXPECT_FALSE(Logged("Stopping DTUN [DM] Interface")) << "not stopping: the tunnel stays";
  // While the daemon terminates, the disable also stops the tunnel.
  bZmldTerminateInProgress = TRUE;
  btui_security_cback(BTA_DM_DISABLE_EVT, nullptr);
  bZmldTerminateInProgress = FALSE;
  EXPECT_TRUE(Logged("Stopping DTUN [DM] Interface"));
  EXPECT_EQ(ksv_wait_semaphore(&ksv_appl_cb.shutdown_semaphore, 5000), 0);
  ksv_destroy_semaphore(&ksv_appl_cb.shutdown_semaphore);
}

// A record names the framework's channel of a listening socket; with no
// such socket nothing is published and no handle signalled.
TEST_F(BtappDmEventsTest, RecordForAChannelWithoutAListeningSocketIsNotPublished) {
  appl_trace_level = BT_TRACE_LEVEL_DEBUG;
  std::vector<uint8_t> msg = {18, 0, 0, 0, 5, 0, 1, 0, 0, 0};  // channel 5, expected handle 1
  const uint8_t uuid[16] = {0, 0, 0x11, 0x01, 0, 0, 0x10, 0, 0x80, 0, 0, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
  msg.insert(msg.end(), uuid, uuid + 16);
  for (char ch : std::string("Serial")) msg.push_back(static_cast<uint8_t>(ch));
  msg.push_back(0);
  msg[2] = static_cast<uint8_t>(msg.size() - 4);
  btapp_dm_AddSDPRecord(msg.data());
  appl_trace_level = BT_TRACE_LEVEL_INITIAL;
  EXPECT_TRUE(Logged("rc chan lookup failed"));
  EXPECT_TRUE(Logged("local scn -1"));
  EXPECT_FALSE(Logged("btapp_dm_in_btu")) << "nothing was asked of the stack";
}

// A request that only the framework can answer, with no client holding the
// tunnel: the stack is given its negative answer at once (the message its
// task would run is in its mailbox when the handler returns), the refusal
// is said once, and the signals that could not go out are quiet drops.
struct UndeliveredCase {
  const char* what;
  std::function<std::vector<uint8_t>(const BD_ADDR)> relay;  // the relayed event
  uint16_t reply_event;
  std::function<uint8_t(const uint8_t*)> verdict;  // from the reply message
  uint8_t refused;                                 // the verdict that refuses
};

void PrintTo(const UndeliveredCase& c, std::ostream* os) { *os << c.what; }

const BD_ADDR kAsker = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};

const UndeliveredCase kUndelivered[] = {
    {"authorization request",
     [](const BD_ADDR a) {
       tBTA_DM_AUTHORIZE r{};
       std::memcpy(r.bd_addr, a, BD_ADDR_LEN);
       std::strcpy(reinterpret_cast<char*>(r.bd_name), "Laptop");
       r.service = 5;
       return Relay(BTAPP_DM_SEC_EVT, BTA_DM_AUTHORIZE_EVT, r);
     },
     BTA_DM_API_AUTH_REPLY_EVT,
     [](const uint8_t* m) {
       const auto* r = reinterpret_cast<const tBTA_DM_API_AUTH_REPLY*>(m);
       EXPECT_EQ(r->service, 5) << "the service asked for";
       return r->response;
     },
     BTA_DM_AUTH_FAIL},
    {"PIN request",
     [](const BD_ADDR a) {
       tBTA_DM_PIN_REQ r{};
       std::memcpy(r.bd_addr, a, BD_ADDR_LEN);
       std::strcpy(reinterpret_cast<char*>(r.bd_name), "Headset");
       return Relay(BTAPP_DM_SEC_EVT, BTA_DM_PIN_REQ_EVT, r);
     },
     BTA_DM_API_PIN_REPLY_EVT,
     [](const uint8_t* m) { return reinterpret_cast<const tBTA_DM_API_PIN_REPLY*>(m)->accept; }, 0},
    // The device being bonded: its request is sent at once, not after the
    // one-second timer.
    {"confirmation request",
     [](const BD_ADDR a) {
       {
         std::lock_guard<std::recursive_mutex> lock(btapp_dm_mutex);
         btapp_dm_cb.bonding_in_progress = 1;
         std::memcpy(btapp_dm_cb.bond_bda, a, BD_ADDR_LEN);
         btapp_dm_cb.cfm_pending = 1;
         std::memcpy(btapp_dm_cb.cfm_bda, a, BD_ADDR_LEN);
       }
       tBTA_DM_SP_CFM_REQ r{};
       std::memcpy(r.bd_addr, a, BD_ADDR_LEN);
       return Relay(BTAPP_DM_SEC_EVT, BTA_DM_SP_CFM_REQ_EVT, r);
     },
     BTA_DM_API_CONFIRM_EVT,
     [](const uint8_t* m) { return reinterpret_cast<const tBTA_DM_API_CONFIRM*>(m)->accept; }, 0},
};

class BtappDmUndeliveredTest : public zml::test::KernelTest,
                               public ::testing::WithParamInterface<UndeliveredCase> {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    std::lock_guard<std::recursive_mutex> lock(btapp_dm_mutex);
    std::memset(&btapp_dm_cb, 0, sizeof(btapp_dm_cb));
  }
  void TearDown() override {
    std::lock_guard<std::recursive_mutex> lock(btapp_dm_mutex);
    std::memset(&btapp_dm_cb, 0, sizeof(btapp_dm_cb));
    KernelTest::TearDown();
  }
};

TEST_P(BtappDmUndeliveredTest, IsRefusedAtOnceAndSaidOnce) {
  const UndeliveredCase& c = GetParam();
  zml::test::KernelTask stack(BTU_TASK, "BTU");
  ASSERT_TRUE(stack.created());
  const uint8_t saved_task = bta_sys_cb.task_id;
  bta_sys_cb.task_id = BTU_TASK;
  const uint64_t drops = ZML_IF_AbsentClientDrops();
  zml::test::LogCapture log;
  std::vector<uint8_t> m = c.relay(kAsker);
  BTAPP_DmHandleEvents(reinterpret_cast<BT_HDR*>(m.data()));
  bta_sys_cb.task_id = saved_task;

  std::vector<std::vector<uint8_t>> replies;
  stack.Run([&] {
    while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(p_bta_sys_cfg->mbox))) {
      const auto* b = reinterpret_cast<const uint8_t*>(p);
      replies.emplace_back(b, b + GKI_get_buf_size(p));
      GKI_freebuf(p);
    }
  });
  ASSERT_EQ(replies.size(), 1u) << "one answer to the stack";
  const auto* hdr = reinterpret_cast<const BT_HDR*>(replies[0].data());
  EXPECT_EQ(hdr->event, c.reply_event);
  // Every reply record starts with the header and the address.
  EXPECT_EQ(std::memcmp(replies[0].data() + sizeof(BT_HDR), kAsker, BD_ADDR_LEN), 0);
  EXPECT_EQ(c.verdict(replies[0].data()), c.refused);

  EXPECT_EQ(log.Matching("refused: no framework client").size(), 1u);
  EXPECT_TRUE(log.Contains(std::string(c.what) + " from 00:aa:01:02:00:42 refused"));
  EXPECT_FALSE(log.Contains("result ")) << "no failure line for the drop";
  EXPECT_FALSE(log.Contains("failed :"));
  EXPECT_GT(ZML_IF_AbsentClientDrops(), drops);
}

INSTANTIATE_TEST_SUITE_P(NoTunnelClient, BtappDmUndeliveredTest, ::testing::ValuesIn(kUndelivered),
                         [](const ::testing::TestParamInfo<UndeliveredCase>& i) {
                           std::string n = i.param.what;
                           for (char& ch : n)
                             if (ch == ' ') ch = '_';
                           return n;
                         });

TEST(BtappNameCheck, CutsAtTheFirstBadSequence) {
  struct Case {
    std::string in;
    int limit;
    std::string out;
  };
  const Case cases[] = {
      {"ab\xC3\x28", 126, "ab"},                 // lead byte without its follower
      {"ab\xE2", 126, "ab"},                     // sequence cut by the end
      {"x\x80y", 126, "x"},                      // follower where a sequence starts
      {"caf\xC3\xA9 ok", 126, "caf\xC3\xA9 ok"},  // valid two-byte sequence
      {"\xF0\x9F\x98\x80!", 126, "\xF0\x9F\x98\x80!"},
      {"ab\xF8\x80\x80\x80\x80", 126, "ab"},    // five-byte lead
      {"abc\xC3\xA9", 4, "abc"},                 // runs past the limit
      {"plain", 3, "plain"},                     // nothing past the limit is touched
  };
  for (const Case& c : cases) {
    std::vector<char> buf(c.in.begin(), c.in.end());
    buf.push_back(0);
    zml_util_rname_simple_check(buf.data(), c.limit);
    EXPECT_EQ(std::string(buf.data()), c.out) << c.in;
  }
}

class DidConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A file of this test's own: ctest runs the cases of this suite side by
    // side, and one case must not read the file another just wrote.
    path_ = ::testing::TempDir() + "/did-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
            std::to_string(getpid()) + ".conf";
    btapp_did_conf_path = path_.c_str();
  }
  void TearDown() override {
    btapp_did_conf_path = "/etc/bluetooth/did.conf";
    std::remove(path_.c_str());
  }
  void Write(const std::string& text) {
    FILE* f = std::fopen(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  static std::string Value(const char* key) {
    for (const tBTAPP_CONF_PAIR& p : did_conf_pairs)
      if (std::strcmp(p.key, key) == 0) return p.value;
    return "?";
  }
  static void Clear() {
    for (tBTAPP_CONF_PAIR& p : did_conf_pairs) p.value[0] = '\0';
  }
  std::string path_;
};

TEST_F(DidConfTest, ReadsTheWantedSectionOnly) {
  Write("# comment\n[DID]\nrecordNumber = 1\nvendorId = 0x1D # maker\nproductId=0x1200\n"
        "version = \"0x0100\"\nprimaryRecord = TRUE\n\n[DID]\nrecordNumber = 2\nvendorId = 0x2E\n");
  Clear();
  ASSERT_EQ(zml_cfg_parse_conf_file(1), 1);
  EXPECT_EQ(Value("recordNumber"), "1");
  EXPECT_EQ(Value("vendorId"), "0x1D");
  EXPECT_EQ(Value("productId"), "0x1200");
  EXPECT_EQ(Value("version"), "0x0100");
  EXPECT_EQ(Value("primaryRecord"), "TRUE");
  EXPECT_EQ(std::string(did_conf_pairs[0].value), "1");
  Clear();
  ASSERT_EQ(zml_cfg_parse_conf_file(2), 1);
  EXPECT_EQ(Value("recordNumber"), "2");
  EXPECT_EQ(Value("vendorId"), "0x2E");
  EXPECT_EQ(Value("productId"), "");
  Clear();
  EXPECT_EQ(zml_cfg_parse_conf_file(3), 0);
}

TEST_F(DidConfTest, RefusesAKeyOutsideTheList) {
  Write("[DID]\nrecordNumber = 1\nvendorID = 0x1D\n");
  Clear();
  EXPECT_EQ(zml_cfg_parse_conf_file(1), 0);
  btapp_did_conf_path = "/nonexistent/did.conf";
  EXPECT_EQ(zml_cfg_parse_conf_file(1), 0);
}

}  // namespace

namespace {

TEST(BtappHciMirror, FiltersMatchByTypeAndOpcodeAndAreKeptOnce) {
  btapp_hciutils_add_filter(2, 0xFFFF);  // every event
  EXPECT_TRUE(btapp_is_filter_registered(2, 0x18));
  EXPECT_TRUE(btapp_is_filter_registered(2, 0x0E));
  EXPECT_FALSE(btapp_is_filter_registered(1, 0x0C03));  // no command
  btapp_hciutils_add_filter(2, 0xFFFF);
  EXPECT_EQ(btapp_hciutils_filter_count(), 1u);
  btapp_hciutils_add_filter(1, 0x040D);
  EXPECT_TRUE(btapp_is_filter_registered(1, 0x040D));
  EXPECT_FALSE(btapp_is_filter_registered(1, 0x040E));
  btapp_hciutils_remove_filter(2, 0xFFFF);
  btapp_hciutils_remove_filter(1, 0x040D);
  EXPECT_EQ(btapp_hciutils_filter_count(), 0u);
  EXPECT_FALSE(btapp_is_filter_registered(2, 0x18));
}

TEST(BtappHciMirror, NotificationIsAlways263BytesWithZerosAfterTheData) {
  uint8_t out[BTAPP_HCIUTILS_NOTIFY_LEN];
  std::memset(out, 0xAA, sizeof(out));
  const uint8_t data[3] = {1, 2, 3};
  btapp_hciutils_create_zml_params(out, 2, 0x0E, data, 3);
  const uint8_t head[] = {2, 0, 0, 0, 0x0E, 0, 3, 1, 2, 3};
  EXPECT_EQ(std::memcmp(out, head, sizeof(head)), 0);
  for (size_t i = sizeof(head); i < sizeof(out); ++i) ASSERT_EQ(out[i], 0) << i;
}

}  // namespace
