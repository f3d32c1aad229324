/*
 * Stands in for the L2CAP, security, timer and SDP calls made by the HID host, with one shared
 * record, lower, that holds both the scripted answers and the text of the calls. Security is
 * answered inside the request itself, while an SDP search only stores its callback for a test to
 * call later. Channel ids are counted up from next_lcid, and sent buffers are kept as hex and then
 * freed. Attribute lookups walk a tree of FakeAttr entries, of which the caller sees only the
 * embedded node.
 */
#include "tests/unit/hid/hidh_lower_double.h"

#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_sec.h"
#include "stack/btu/btu.h"
#include "stack/hid/hidh_int.h"

namespace hid_test {
Lower lower;
}  // namespace hid_test

using hid_test::Hex;
using hid_test::lower;

// Returning the PSM itself gives a non-zero value, which L2CAP callers take as success.
uint16_t L2CA_Register(uint16_t psm, const l2c_appl_callbacks*) { return psm; }
void L2CA_Deregister(uint16_t) {}
uint16_t L2CA_ConnectReq(uint16_t psm, const BD_ADDR) {
  lower.calls.push_back("ConnectReq " + std::to_string(psm));
  // Each request gets the next id, so two channels opened in a row can be told apart in the
  // record.
  return lower.next_lcid++;
}
BOOLEAN L2CA_ConnectRsp(const BD_ADDR, uint8_t, uint16_t lcid, uint16_t result, uint16_t) {
  char t[48];
  snprintf(t, sizeof(t), "ConnectRsp 0x%x result %u", lcid, result);
  lower.calls.push_back(t);
  return true;
}
BOOLEAN L2CA_ConfigReq(uint16_t lcid, l2c_cfg_info* p) {
  char t[48];
  snprintf(t, sizeof(t), "ConfigReq 0x%x mtu %u", lcid, p->mtu);
  lower.calls.push_back(t);
  return true;
}
BOOLEAN L2CA_ConfigRsp(uint16_t, l2c_cfg_info*) { return true; }
BOOLEAN L2CA_DisconnectReq(uint16_t lcid) {
  char t[32];
  snprintf(t, sizeof(t), "DisconnectReq 0x%x", lcid);
  lower.calls.push_back(t);
  return true;
}
BOOLEAN L2CA_DisconnectRsp(uint16_t) { return true; }
uint8_t L2CA_DataWrite(uint16_t cid, BT_HDR* p) {
  char t[16];
  snprintf(t, sizeof(t), "0x%x: ", cid);
  lower.sent.push_back(t + Hex(bt_hdr_payload(p), p->len));
  // The write takes the buffer over, so its payload is recorded first.
  GKI_freebuf(p);
  return L2CAP_DW_SUCCESS;
}
uint8_t btm_sec_mx_access_request(const BD_ADDR bda, uint16_t psm, BOOLEAN orig, uint32_t proto, uint32_t chan,
                                  tBTM_SEC_CALLBACK cb, void* ref) {
  char t[64];
  snprintf(t, sizeof(t), "SecReq psm %u orig %d proto %u chan %u", psm, orig, proto, chan);
  lower.calls.push_back(t);
  // The callback runs before this function returns, so the caller must have its state ready when
  // it asks.
  cb(bda, ref, lower.sec_result);
  return lower.sec_result;
}
BOOLEAN BTM_SetSecurityLevel(BOOLEAN, const char*, uint8_t, uint16_t, uint16_t, uint32_t, uint32_t) { return true; }
void BTM_SetOutService(const BD_ADDR, uint8_t, uint32_t) {}
uint8_t btm_get_acl_disc_reason_code() { return lower.acl_reason; }
// No timer runs by itself; the map shows which are pending. Starting one again replaces its time,
// and stopping one that is not running does nothing.
void btu_start_timer(timer_list_ent* p, uint16_t, uint32_t s) { lower.timers[p] = s; }
void btu_stop_timer(timer_list_ent* p) { lower.timers.erase(p); }
void DispHidFrame(BT_HDR*, BOOLEAN, BOOLEAN) {}
bool SDP_InitDiscoveryDb(sdp_discovery_db*, uint32_t, uint16_t, const bt_uuid_rec*, uint16_t, const uint16_t*) {
  return true;
}
bool SDP_ServiceSearchRequest(const BD_ADDR, sdp_discovery_db*, sdp_disc_cmpl_cb cb) {
  lower.sdp_cb = cb;
  return true;
}
sdp_disc_rec* SDP_FindServiceInDb(sdp_discovery_db*, uint16_t, sdp_disc_rec* start) {
  // There is at most one record, so a search continued from it finds nothing and ends.
  return (lower.record.present && start == nullptr) ? &lower.record.rec : nullptr;
}
sdp_disc_attr* SDP_FindAttributeInRec(sdp_discovery_db*, sdp_disc_rec*, uint16_t id) {
  auto it = lower.record.attrs.find(id);
  return it == lower.record.attrs.end() ? nullptr : &it->second->node;
}
namespace {
hid_test::FakeAttr* fake_of(const sdp_disc_attr* a) {
  // Valid only for nodes that sit inside a FakeAttr.
  return reinterpret_cast<hid_test::FakeAttr*>(const_cast<sdp_disc_attr*>(a));  // node is the first member
}
// The sequence holding a, and a's place in it.
hid_test::FakeAttr* parent_of(const hid_test::FakeAttr* a, size_t* index) {
  // Nodes hold no link to their parent, so the whole tree is searched. An attribute at the top
  // level has none and gives null, with *index left as it was.
  std::vector<hid_test::FakeAttr*> todo;
  for (auto& kv : lower.record.attrs) todo.push_back(kv.second);
  while (!todo.empty()) {
    hid_test::FakeAttr* p = todo.back();
    todo.pop_back();
    for (size_t i = 0; i < p->children.size(); ++i) {
      if (p->children[i] == a) {
        *index = i;
        return p;
      }
      todo.push_back(p->children[i]);
    }
  }
  return nullptr;
}
}  // namespace
sdp_disc_attr* SDP_FirstChild(sdp_discovery_db*, sdp_disc_attr* a) {
  hid_test::FakeAttr* f = fake_of(a);
  return f->children.empty() ? nullptr : &f->children[0]->node;
}
sdp_disc_attr* SDP_NextAttr(sdp_discovery_db*, sdp_disc_attr* a) {
  size_t i = 0;
  hid_test::FakeAttr* p = parent_of(fake_of(a), &i);
  // In a sequence of three, place 1 leads to place 2, and place 2 gives null.
  return (p && i + 1 < p->children.size()) ? &p->children[i + 1]->node : nullptr;
}
const uint8_t* SDP_AttrBytes(const sdp_disc_attr* a) {
  return reinterpret_cast<const uint8_t*>(fake_of(a)->bytes.data());
}
