// Fuzz target of the SDP client: any sequence of response PDUs with any
// element nesting, to either query style, into a discovery database of any
// size; afterwards every lookup walks what was stored.
//
// Input:
//   byte 0  bit 0: service search attribute (1) or service search then
//           attribute requests (0); bits 1-7: database size (120 + 24 x value);
//   then    records: two bytes n (big-endian) and n bytes of one response PDU.
//
// Every node stored must lie inside the database, the callback must come
// exactly once when the channel ends, and every pool buffer must come back.
#include <cstring>
#include <vector>

#include "tests/fuzz/hci/fuzz_guard.h"
#include "tests/fuzz/sdp/sdp_fuzz_common.h"

namespace {

hci_fuzz::PoolCounts pools;
int calls;
void Done(uint16_t) { ++calls; }

void CheckNode(const std::vector<uint8_t>& mem, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  if (b < mem.data() + SDP_DISC_DB_HDR_LEN || b + n > mem.data() + mem.size()) hci_fuzz::Fail("node outside database");
}

void WalkAttrs(std::vector<uint8_t>& mem, sdp_discovery_db* db, sdp_disc_attr* a, int depth) {
  for (; a; a = SDP_NextAttr(db, a)) {
    CheckNode(mem, a, SDP_DISC_ATTR_HDR_SIZE + 4);
    uint8_t t = SDP_DISC_ATTR_TYPE(a->len_type);
    uint16_t len = SDP_DISC_ATTR_LEN(a->len_type);
    if (t == TEXT_STR_DESC_TYPE || t == URL_DESC_TYPE) {
      CheckNode(mem, SDP_AttrBytes(a), len);
      hci_fuzz::Touch(SDP_AttrBytes(a), len);
    }
    if (depth > 8) hci_fuzz::Fail("nesting deeper than stored");
    WalkAttrs(mem, db, SDP_FirstChild(db, a), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sdp_fuzz::Init();
  pools.Snapshot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  sdp_fuzz::ResetSdp();
  bool search_attr = data[0] & 1;
  std::vector<uint8_t> mem(SDP_DISC_DB_HDR_LEN + 24u * (data[0] >> 1) + 4);
  auto* db = reinterpret_cast<sdp_discovery_db*>(mem.data());
  bt_uuid_rec uuids[2] = {};
  uuids[0].len = 2;
  uuids[0].uu.uuid16 = 0x1101;
  uuids[1].len = 16;
  uint16_t attrs[2] = {0x0001, 0x0004};
  if (!SDP_InitDiscoveryDb(db, static_cast<uint32_t>(mem.size()), 2, uuids, 2, attrs)) return 0;
  BD_ADDR peer = {1, 2, 3, 4, 5, 6};
  calls = 0;
  bool started = search_attr ? SDP_ServiceSearchAttributeRequest(peer, db, Done) : SDP_ServiceSearchRequest(peer, db, Done);
  if (!started) hci_fuzz::Fail("query not started");
  uint16_t cid = sdp_fuzz::lower.next_cid - 1;
  sdp_fuzz::lower.reg->connect_cfm(cid, 0);
  l2c_cfg_info cfg{};
  sdp_fuzz::lower.reg->config_ind(cid, &cfg);
  l2c_cfg_info ok{};
  sdp_fuzz::lower.reg->config_cfm(cid, &ok);

  size_t at = 1;
  while (at + 2 <= size && sdpu_find_ccb_by_cid(cid)) {
    size_t n = (data[at] << 8) | data[at + 1];
    at += 2;
    n = std::min(n, size - at);
    sdp_fuzz::Deliver(cid, data + at, n);
    at += n;
    sdp_fuzz::lower.written.clear();
    // A disconnect asked for is confirmed before the next response.
    std::vector<uint16_t> cids;
    cids.swap(sdp_fuzz::lower.disc_reqs);
    for (uint16_t c : cids)
      if (sdpu_find_ccb_by_cid(c)) sdp_fuzz::lower.reg->disconnect_cfm(c, 0);
  }
  bool open = sdpu_find_ccb_by_cid(cid) != nullptr;
  if (open) sdp_fuzz::lower.reg->disconnect_ind(cid, FALSE);
  if (calls != 1) hci_fuzz::Fail("callback not called exactly once");

  for (auto* r = SDP_FirstRecord(db); r; r = SDP_NextRecord(db, r)) {
    CheckNode(mem, r, SDP_DISC_REC_SIZE);
    WalkAttrs(mem, db, SDP_FirstAttr(db, r), 0);
    sdp_protocol_elem pe;
    uint16_t version;
    SDP_FindProtocolListElemInRec(db, r, UUID_PROTOCOL_RFCOMM, &pe);
    SDP_FindAddProtoListsElemInRec(db, r, UUID_PROTOCOL_L2CAP, &pe);
    SDP_FindProfileVersionInRec(db, r, 0x1101, &version);
  }
  SDP_FindServiceInDb(db, 0x1101, nullptr);
  SDP_FindServiceUUIDInDb(db, &uuids[1], nullptr);
  SDP_GetNumDiRecords(db);
  sdp_di_get_record di;
  SDP_GetDiRecord(1, &di, db);
  sdp_fuzz::EndAll();
  pools.CheckAllReturned();
  return 0;
}
