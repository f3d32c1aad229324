// Fixture of the security tests: the device-manager fixture with the
// application's security callbacks registered, each writing one line to a
// log (never a PIN, passkey, numeric value or key: only their lengths or
// whether they were given), and helpers that read the opcodes the stack
// sent.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_int.h"
#include "stack/btm/btm_sec.h"
#include "stack/btm/btm_sec_int.h"
#include "stack/btu/btu.h"
#include "tests/unit/btm/btm_fixture.h"

namespace btm_test {

inline std::vector<std::string>& SecLog() {
  static std::vector<std::string> log;
  return log;
}
inline void Note(const std::string& s) { SecLog().push_back(s); }

struct SecAnswers {
  uint8_t authorize = BTM_SUCCESS;
  uint8_t sp = BTM_SUCCESS;  // result of the simple-pairing callback
  bool link_key_available = false;
  uint8_t link_key[16] = {};
  uint8_t io_cap = BTM_IO_CAP_IO;  // IO capability the application answers with
};
inline SecAnswers& Answers() {
  static SecAnswers a;
  return a;
}

inline uint8_t CbAuthorize(const BD_ADDR, const DEV_CLASS, const char*, const char* service, uint8_t id, BOOLEAN orig) {
  Note("authorize " + std::string(service ? service : "-") + " id " + std::to_string(id) + " orig " +
       std::to_string(orig));
  return Answers().authorize;
}
inline uint8_t CbPin(const BD_ADDR, const DEV_CLASS, const char* name) {
  Note("pin request name " + std::string(name));
  return 0;
}
inline uint8_t CbLinkKey(const BD_ADDR, const DEV_CLASS, const char*, const LINK_KEY, uint8_t type) {
  Note("new link key type " + std::to_string(type));
  return 0;
}
inline uint8_t CbLinkKeyReq(const BD_ADDR, LINK_KEY key) {
  Note("link key request");
  if (!Answers().link_key_available) return 1;
  std::memcpy(key, Answers().link_key, 16);
  return 0;
}
inline uint8_t CbAuthComplete(const BD_ADDR, const DEV_CLASS, const char*, int result) {
  Note("auth complete " + std::to_string(result));
  return 0;
}
inline uint8_t CbAbort(const BD_ADDR, const DEV_CLASS, const char*) {
  Note("abort");
  return 0;
}
inline void CbBondCancel(uint8_t result) { Note("bond cancel " + std::to_string(result)); }
inline uint8_t CbSp(uint8_t event, tBTM_SP_EVT_DATA* p) {
  switch (event) {
    case BTM_SP_IO_REQ_EVT:
      Note("sp io request auth " + std::to_string(p->io_req.auth_req) + " orig " + std::to_string(p->io_req.is_orig));
      p->io_req.io_cap = Answers().io_cap;
      break;
    case BTM_SP_IO_RSP_EVT:
      Note("sp io response cap " + std::to_string(p->io_rsp.io_cap) + " auth " + std::to_string(p->io_rsp.auth_req));
      break;
    case BTM_SP_CFM_REQ_EVT:
      Note("sp confirm just_works " + std::to_string(p->cfm_req.just_works));
      break;
    case BTM_SP_KEY_NOTIF_EVT:
      Note("sp passkey notification");
      break;
    case BTM_SP_KEY_REQ_EVT:
      Note("sp passkey request");
      break;
    case BTM_SP_KEYPRESS_EVT:
      Note("sp keypress " + std::to_string(p->key_press.notif_type));
      break;
    case BTM_SP_COMPLT_EVT:
      Note("sp complete " + std::to_string(p->complt.status));
      break;
    case BTM_SP_UPGRADE_EVT:
      Note("sp upgrade");
      break;
  }
  return Answers().sp;
}

inline const tBTM_APPL_INFO kAllCallbacks = {CbAuthorize, CbPin,   CbLinkKey,    CbLinkKeyReq,
                                             CbAuthComplete, CbAbort, CbBondCancel, CbSp};

// Result of an access request as the callback saw it.
inline void CbAccess(const BD_ADDR, void*, uint8_t result) { Note("access " + std::to_string(result)); }

class SecTest : public BtmTest {
 protected:
  void SetUp() override {
    BtmTest::SetUp();
    SecLog().clear();
    Answers() = SecAnswers{};
    Btu([] {
      btm_cb.security_mode = BTM_SEC_MODE_SP;
      btm_cb.devcb.loc_io_caps = BTM_IO_CAP_IO;
      BTM_SecRegister(&kAllCallbacks);
    });
  }
  void TearDown() override {
    Btu([] {
      // Queued multiplexer requests go back to the pool.
      while (void* e = GKI_dequeue(&btm_cb.sec.sec_pending_q)) GKI_freebuf(e);
      btu_stop_timer(&btm_cb.sec.pairing_tle);
      btu_stop_timer(&btm_cb.sec.sec_collision_tle);
    });
    BtmTest::TearDown();
  }
  // The opcodes (hex, as "0411") of what the stack sent since the last call.
  std::vector<std::string> Ops(zml::test::SourceLoc where = zml::test::SourceLoc::current()) {
    std::vector<std::string> out;
    for (const std::string& s : Sent(where)) out.push_back(s.substr(2, 2) + s.substr(0, 2));
    return out;
  }
  std::vector<std::string> TakeLog() {
    std::vector<std::string> out;
    out.swap(SecLog());
    return out;
  }
};

// An address in HCI order (reversed), as hex, for building events.
inline std::string HciAddr(const BD_ADDR a) {
  char buf[13];
  std::snprintf(buf, sizeof(buf), "%02x%02x%02x%02x%02x%02x", a[5], a[4], a[3], a[2], a[1], a[0]);
  return buf;
}

}  // namespace btm_test
