// Bluetooth-socket verbs of the stack driver: L2CAP sockets of the socket
// module (a server on a PSM, a client to a peer's PSM, write, read, the bytes
// waiting, close) and its SDP records and discovery. Each socket-module
// callback is one event line.
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/jv/bta_jv_api.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

// The buffers and request arrays below are shared with the module's callbacks and have no lock, so
// every verb here runs on the stack task.
constexpr auto kStack = StackdrvRun::kStackTask;

// Buffers the module reads into and writes from, one a socket: they live
// until the request's event.
std::array<std::vector<uint8_t>, BTA_JV_MAX_L2C_CONN> rx_bufs, tx_bufs;

// Prints the events of every L2CAP socket, server or client; the handle tells them apart. Each
// case has to read the member of p that belongs to its event.
void l2c_cback(tBTA_JV_EVT event, tBTA_JV* p) {
  switch (event) {
    // The client's init event is read through the server's start member, so this case needs
    // status, handle and sec_id to be laid out alike in both.
    case BTA_JV_L2CAP_START_EVT:
    case BTA_JV_L2CAP_CL_INIT_EVT:
      StackdrvEvent(event == BTA_JV_L2CAP_START_EVT ? "jv-l2c-start" : "jv-l2c-init")
          .num("status", p->l2c_start.status)
          .num("handle", p->l2c_start.handle)
          .num("sec_id", p->l2c_start.sec_id)
          .emit();
      break;
    case BTA_JV_L2CAP_OPEN_EVT:
      StackdrvEvent("jv-l2c-open")
          .num("handle", p->l2c_open.handle)
          .num("mtu", p->l2c_open.tx_mtu)
          .addr("bdaddr", p->l2c_open.rem_bda)
          .emit();
      break;
    case BTA_JV_L2CAP_CLOSE_EVT:
      StackdrvEvent("jv-l2c-close")
          .num("status", p->l2c_close.status)
          .num("handle", p->l2c_close.handle)
          .num("async", p->l2c_close.async)
          .emit();
      break;
    // Only announces that bytes are waiting. They are fetched by jv-l2c-read or jv-l2c-receive.
    case BTA_JV_L2CAP_DATA_IND_EVT:
      StackdrvEvent("jv-l2c-data").num("handle", p->data_ind.handle).emit();
      break;
    case BTA_JV_L2CAP_CONG_EVT:
      StackdrvEvent("jv-l2c-cong").num("handle", p->l2c_cong.handle).num("cong", p->l2c_cong.cong).emit();
      break;
    case BTA_JV_L2CAP_READ_EVT:
    case BTA_JV_L2CAP_RECEIVE_EVT:
      // Both events are read through l2c_read. The bytes are printed only on success; after a
      // failure the field is empty, while count still shows the reported length.
      StackdrvEvent(event == BTA_JV_L2CAP_READ_EVT ? "jv-l2c-read" : "jv-l2c-receive")
          .num("status", p->l2c_read.status)
          .num("handle", p->l2c_read.handle)
          .num("count", p->l2c_read.len)
          .bytes("bytes", p->l2c_read.p_data, p->l2c_read.status == BTA_JV_SUCCESS ? p->l2c_read.len : 0)
          .emit();
      break;
    // Once this event is out, the handle's entry in tx_bufs may be replaced by another write.
    case BTA_JV_L2CAP_WRITE_EVT:
      StackdrvEvent("jv-l2c-written")
          .num("status", p->l2c_write.status)
          .num("handle", p->l2c_write.handle)
          .num("count", p->l2c_write.len)
          .num("cong", p->l2c_write.cong)
          .emit();
      break;
    // Other socket events are dropped without a line, unlike in dm_cback, which prints their
    // names.
    default:
      break;
  }
}

// SDP: the lengths array and the record requests' attribute arrays live
// until their events.
std::array<uint16_t, 64> sdp_lengths;
// The arguments of one create or update request as the parallel arrays the module takes: entry i
// of each vector describes the same attribute.
struct RecordRequest {
  std::vector<uint16_t> ids;
  std::vector<std::vector<uint8_t>> values;
  // Points into the buffers held by values, so values must not be changed or copied elsewhere
  // while these are in use. Moving the whole structure keeps them valid.
  std::vector<uint8_t*> value_ptrs;
  std::vector<int32_t> sizes;
};
// The single request in flight. A new jv-sdp-create or jv-sdp-update replaces it, so wait for the
// event of the one before.
RecordRequest record_req;
// The same for jv-sdp-add: the value has to stay unchanged until jv-sdp-added.
std::vector<uint8_t> attr_value;

// Receives the events that belong to no single socket: enabling, discovery and the local records.
// It is installed by jv-enable.
void dm_cback(tBTA_JV_EVT event, tBTA_JV* p) {
  switch (event) {
    case BTA_JV_DISCOVERY_COMP_EVT:
      StackdrvEvent("jv-sdp-discovered").num("status", p->disc_comp.status).emit();
      return;
    case BTA_JV_SERVICES_LEN_EVT: {
      std::string lengths;
      // Stops at the size of the array although the count printed below is the full one: with 70
      // elements the line has count=70 and 64 lengths.
      for (int32_t i = 0; i < p->len.num_services && i < int32_t(sdp_lengths.size()); ++i)
        lengths += (i ? "," : "") + std::to_string(sdp_lengths[size_t(i)]);
      // The count is signed, so it is printed as text to keep a minus sign. An empty list is shown
      // as "-", so the field always has a value.
      StackdrvEvent("jv-sdp-lengths")
          .word("count", std::to_string(p->len.num_services))
          .word("lengths", lengths.empty() ? "-" : lengths)
          .emit();
      return;
    }
    case BTA_JV_SERVICE_SEL_EVT:
      StackdrvEvent("jv-sdp-selected").addr("bdaddr", p->serv_sel.bd_addr).num("len", p->serv_sel.service_len).emit();
      return;
    case BTA_JV_CREATE_RECORD_EVT:
    case BTA_JV_UPDATE_RECORD_EVT:
    case BTA_JV_ADD_ATTR_EVT:
    case BTA_JV_DELETE_ATTR_EVT: {
      // Indexed by the distance from the create event, so the four event codes must follow each
      // other in this order. BTA_JV_ADD_ATTR_EVT, for example, is the first plus 2 and gives
      // "jv-sdp-added".
      static constexpr const char* kWords[] = {"jv-sdp-created", "jv-sdp-updated", "jv-sdp-added", "jv-sdp-attr-deleted"};
      // All four events are read through create_rec, which needs status and handle at the same
      // place in each of their structures.
      StackdrvEvent(kWords[event - BTA_JV_CREATE_RECORD_EVT])
          .num("status", p->create_rec.status)
          .num("id", p->create_rec.handle)
          .emit();
      return;
    }
    case BTA_JV_CANCEL_DISCVRY_EVT:
      StackdrvEvent("jv-sdp-cancelled").num("status", p->status).emit();
      return;
    default:
      // Events without a case of their own are printed by name; the answer to jv-enable arrives
      // this way.
      StackdrvEvent("jv-event").word("event", bta_jv_evt_name(event)).emit();
      return;
  }
}

// ATTR=HEX words from i on: the attribute ids and their data elements.
bool record_words(const StackdrvArgs& a, size_t from, RecordRequest* r) {
  // Collected in a local request and moved out at the end, so a malformed word leaves the caller's
  // request, and the pointers into it, untouched.
  RecordRequest req;
  for (size_t i = from; i < a.count(); ++i) {
    const std::string& w = a.at(i);
    // Splits at the first '=', so everything after it belongs to the value.
    const size_t eq = w.find('=');
    uint32_t id = 0;
    char* end = nullptr;
    if (eq == std::string::npos) {
      stackdrv_error(a.verb(), "bad-argument");
      return false;
    }
    const std::string id_text = w.substr(0, eq);
    // Base 0 takes the usual C prefixes: 0x100, 256 and 0400 are all the same id.
    id = uint32_t(std::strtoul(id_text.c_str(), &end, 0));
    // Refuses an empty id, trailing characters as in "0x100z", and ids that do not fit the 16 bits
    // of an SDP attribute id.
    if (id_text.empty() || end == nullptr || *end != '\0' || id > 0xFFFF) {
      stackdrv_error(a.verb(), "bad-argument");
      return false;
    }
    // Wraps the text after '=' as a one-word argument list, so that the common hex parser can read
    // it under the same verb name.
    StackdrvArgs value(a.verb(), {w.substr(eq + 1)});
    std::vector<uint8_t> bytes;
    if (!value.hex(0, 1024, &bytes)) return false;
    req.ids.push_back(uint16_t(id));
    req.values.push_back(std::move(bytes));
  }
  // The pointers are taken in a second pass, when values is complete. Moving req into *r hands
  // over the same heap buffers, so they stay correct.
  for (auto& v : req.values) {
    req.value_ptrs.push_back(v.data());
    req.sizes.push_back(int32_t(v.size()));
  }
  *r = std::move(req);
  return true;
}

// jv-sdp-create ATTR=HEX...
void verb_sdp_create(const StackdrvArgs& a) {
  // On success nothing is printed here; the new record's id comes with jv-sdp-created. The arrays
  // passed below belong to record_req because they must last until then.
  if (!record_words(a, 0, &record_req)) return;
  if (BTA_JvCreateRecord(record_req.ids.data(), record_req.value_ptrs.data(), record_req.sizes.data(),
                         int32_t(record_req.ids.size())) != BTA_JV_SUCCESS)
    stackdrv_error(a.verb(), "failed");
}

// jv-sdp-update ID ATTR=HEX...
void verb_sdp_update(const StackdrvArgs& a) {
  uint32_t id = 0;
  // The id is read first, so a bad one leaves record_req alone. The attribute words start at index
  // 1, after it.
  if (!a.number(0, 0, 0xFFFFFFFF, &id) || !record_words(a, 1, &record_req)) return;
  if (BTA_JvUpdateRecord(id, record_req.ids.data(), record_req.value_ptrs.data(), record_req.sizes.data(),
                         int32_t(record_req.ids.size())) != BTA_JV_SUCCESS)
    stackdrv_error(a.verb(), "failed");
}

// jv-sdp-add ID ATTR HEX
void verb_sdp_add(const StackdrvArgs& a) {
  uint32_t id = 0, attr = 0;
  // Parsed straight into the static attr_value, since the module uses the bytes until its event. A
  // jv-sdp-add should therefore not be issued while another is pending.
  if (!a.number(0, 0, 0xFFFFFFFF, &id) || !a.number(1, 0, 0xFFFF, &attr) || !a.hex(2, 1024, &attr_value)) return;
  if (BTA_JvAddAttribute(id, uint16_t(attr), attr_value.data(), int32_t(attr_value.size())) != BTA_JV_SUCCESS)
    stackdrv_error(a.verb(), "failed");
}

// jv-sdp-del-attr ID ATTR
void verb_sdp_del_attr(const StackdrvArgs& a) {
  // Needs no lasting buffer, as both arguments go by value. The outcome is the jv-sdp-attr-deleted
  // line.
  uint32_t id = 0, attr = 0;
  if (!a.number(0, 0, 0xFFFFFFFF, &id) || !a.number(1, 0, 0xFFFF, &attr)) return;
  if (BTA_JvDeleteAttribute(id, uint16_t(attr)) != BTA_JV_SUCCESS) stackdrv_error(a.verb(), "failed");
}

// jv-sdp-delete ID: no event of its own; jv-sdp-read shows it gone.
void verb_sdp_delete(const StackdrvArgs& a) {
  uint32_t id = 0;
  if (!a.number(0, 0, 0xFFFFFFFF, &id)) return;
  if (BTA_JvDeleteRecord(id) != BTA_JV_SUCCESS) stackdrv_error(a.verb(), "failed");
}

// jv-sdp-read ID: the record's attributes as the SDP server holds them (the
// sequence starts at the offset the read returns).
void verb_sdp_read(const StackdrvArgs& a) {
  uint32_t id = 0;
  if (!a.number(0, 0, 0xFFFFFFFF, &id)) return;
  std::vector<uint8_t> buf(1024);
  // Holds the buffer's size going in and the length of the record coming out.
  int32_t len = int32_t(buf.size());
  const int32_t r = BTA_JvReadRecord(id, buf.data(), &len);
  // A result of 0 or more is the offset of the sequence in buf; a negative one is an error and
  // prints no bytes. With r = 3 and len = 50, the bytes from buf[3] to buf[52] are shown.
  StackdrvEvent("jv-sdp-record")
      .num("id", id)
      .word("result", std::to_string(r))
      .bytes("bytes", r >= 0 ? buf.data() + r : buf.data(), r >= 0 && len > 0 ? size_t(len) : 0)
      .emit();
}

// jv-sdp-discover ADDR [UUID16|-] [ATTR...]
void verb_sdp_discover(const StackdrvArgs& a) {
  BD_ADDR bda;
  if (!a.addr(0, bda)) return;
  bt_uuid_rec uuid{};
  uint16_t num_uuid = 0;
  // "-" holds the UUID's place so that attributes can be given without one. num_uuid then stays 0,
  // and the zeroed uuid is passed with a count of none.
  if (a.count() > 1 && a.at(1) != "-") {
    uint32_t u = 0;
    if (!a.number(1, 1, 0xFFFF, &u)) return;
    uuid.len = 2;
    uuid.uu.uuid16 = uint16_t(u);
    num_uuid = 1;
  }
  std::vector<uint16_t> attrs;
  // Attributes begin at the third word. Without any, the count passed is 0.
  for (size_t i = 2; i < a.count(); ++i) {
    uint32_t id = 0;
    if (!a.number(i, 0, 0xFFFF, &id)) return;
    attrs.push_back(uint16_t(id));
  }
  // Only a refusal to start is reported here. The end of the discovery, good or bad, comes as
  // jv-sdp-discovered, and the lengths, select and result verbs work on what it found.
  if (BTA_JvStartDiscovery(bda, num_uuid, &uuid, uint16_t(attrs.size()), attrs.data()) != BTA_JV_SUCCESS)
    stackdrv_error(a.verb(), "refused");
}

// A successful cancel prints nothing by itself; dm_cback prints jv-sdp-cancelled.
void verb_sdp_cancel(const StackdrvArgs& a) {
  if (BTA_JvCancelDiscovery() != BTA_JV_SUCCESS) stackdrv_error(a.verb(), "failed");
}

// jv-sdp-lengths [HDR]: the element lengths of the last discovery's raw data.
void verb_sdp_lengths(const StackdrvArgs& a) {
  uint32_t hdr = 0;
  if (a.count() > 0 && !a.number(0, 0, 1, &hdr)) return;
  // Cleared first so that no length from an earlier call can show up in the line. The array is
  // static because dm_cback reads it when the event arrives.
  sdp_lengths.fill(0);
  if (BTA_JvGetServicesLength(hdr ? TRUE : FALSE, sdp_lengths.data(), uint16_t(sdp_lengths.size())) != BTA_JV_SUCCESS)
    stackdrv_error(a.verb(), "failed");
}

// jv-sdp-select UUID16
void verb_sdp_select(const StackdrvArgs& a) {
  uint32_t u = 0;
  if (!a.number(0, 1, 0xFFFF, &u)) return;
  // Makes the record current for jv-sdp-result, and jv-sdp-selected tells its length. Run it
  // before asking for the result.
  if (BTA_JvServiceSelect(uint16_t(u)) != BTA_JV_SUCCESS) stackdrv_error(a.verb(), "failed");
}

// jv-sdp-result: the selected service's bytes.
void verb_sdp_result(const StackdrvArgs&) {
  std::vector<uint8_t> buf(2048);
  const int32_t n = BTA_JvServiceResult(buf.data(), uint32_t(buf.size()));
  // The answer is the return value, so the line is printed here and not by a callback. A negative
  // count is shown as it is, with no bytes.
  StackdrvEvent("jv-sdp-result").word("count", std::to_string(n)).bytes("bytes", buf.data(), n > 0 ? size_t(n) : 0).emit();
}

// jv-sdp-results [HDR]: the elements of the last discovery, one buffer each.
void verb_sdp_results(const StackdrvArgs& a) {
  uint32_t hdr = 0;
  if (a.count() > 0 && !a.number(0, 0, 1, &hdr)) return;
  // At most 16 elements of up to 1024 bytes each are asked for.
  constexpr uint16_t kMax = 16;
  std::array<std::vector<uint8_t>, kMax> bufs;
  std::array<uint8_t*, kMax> ptrs{};
  std::array<uint16_t, kMax> caps{};
  // ptrs and caps describe the same buffers by index. bufs is not resized after this loop, so the
  // pointers hold for the call below.
  for (size_t i = 0; i < kMax; ++i) {
    bufs[i].assign(1024, 0);
    ptrs[i] = bufs[i].data();
    caps[i] = uint16_t(bufs[i].size());
  }
  // The count comes back directly and the copied elements are not printed, so the buffers can be
  // local.
  const int32_t n = BTA_JvGetServicesResult(hdr ? TRUE : FALSE, ptrs.data(), caps.data(), kMax);
  StackdrvEvent("jv-sdp-results").word("count", std::to_string(n)).emit();
}

void verb_enable(const StackdrvArgs& a) {
  // An enabled module is not enabled again, so the line is printed here to give a waiting test its
  // answer either way.
  if (BTA_JvIsEnable()) {
    StackdrvEvent("jv-event").word("event", "enabled").emit();
    return;
  }
  // Installs dm_cback, on which the jv-sdp verbs depend for their events.
  if (BTA_JvEnable(dm_cback) != BTA_JV_SUCCESS) stackdrv_error(a.verb(), "failed");
}

// jv-l2c-listen PSM MTU [SEC]
void verb_listen(const StackdrvArgs& a) {
  uint32_t psm = 0, mtu = 0, sec = 0;
  // 48 is the smallest MTU that L2CAP allows on an ordinary link. The limit of 0xFFFF keeps the
  // 16-bit casts below from cutting anything off.
  if (!a.number(0, 1, 0xFFFF, &psm) || !a.number(1, 48, 0xFFFF, &mtu)) return;
  if (a.count() > 2 && !a.number(2, 0, 0xFFFF, &sec)) return;
  // The server's handle arrives with jv-l2c-start, and jv-l2c-open follows when a peer connects.
  if (BTA_JvL2capStartServer(uint16_t(sec), 0, uint16_t(psm), uint16_t(mtu), l2c_cback) != BTA_JV_SUCCESS)
    stackdrv_error(a.verb(), "failed");
}

// jv-l2c-connect ADDR PSM MTU [SEC]
void verb_connect(const StackdrvArgs& a) {
  BD_ADDR bda;
  uint32_t psm = 0, mtu = 0, sec = 0;
  if (!a.addr(0, bda) || !a.number(1, 1, 0xFFFF, &psm) || !a.number(2, 48, 0xFFFF, &mtu)) return;
  if (a.count() > 3 && !a.number(3, 0, 0xFFFF, &sec)) return;
  // Uses the same callback as the server, so after jv-l2c-open the write, read and close verbs
  // work alike for both sides.
  if (BTA_JvL2capConnect(uint16_t(sec), 0, uint16_t(psm), uint16_t(mtu), bda, l2c_cback) != BTA_JV_SUCCESS)
    stackdrv_error(a.verb(), "failed");
}

// The handle indexes rx_bufs and tx_bufs directly, so this range check has to come before either
// is touched.
bool handle_arg(const StackdrvArgs& a, uint32_t* h) { return a.number(0, 0, BTA_JV_MAX_L2C_CONN - 1, h); }

// Keeps the data in the handle's own buffer, because the module reads it after this function has
// returned. A second write on the handle replaces that buffer, so wait for jv-l2c-written first.
void write(const StackdrvArgs& a, uint32_t h, std::vector<uint8_t> data) {
  tx_bufs[h] = std::move(data);
  if (BTA_JvL2capWrite(h, h, tx_bufs[h].data(), uint16_t(tx_bufs[h].size())) != BTA_JV_SUCCESS)
    stackdrv_error(a.verb(), "bad-handle");
}

void verb_write(const StackdrvArgs& a) {
  uint32_t h = 0;
  std::vector<uint8_t> data;
  if (!handle_arg(a, &h) || !a.hex(1, 4096, &data)) return;
  write(a, h, std::move(data));
}

// COUNT bytes of (START + i) & 0xFF in one SDU.
void verb_write_pattern(const StackdrvArgs& a) {
  uint32_t h = 0, count = 0, start = 0;
  // The upper limit is the largest length that write can pass on in 16 bits.
  if (!handle_arg(a, &h) || !a.number(1, 1, 0xFFFF, &count)) return;
  if (a.count() > 2 && !a.number(2, 0, 255, &start)) return;
  std::vector<uint8_t> data(count);
  // The cast wraps at 256: START 250 and COUNT 8 give 250 to 255, then 0 and 1.
  for (uint32_t i = 0; i < count; ++i) data[i] = uint8_t(start + i);
  write(a, h, std::move(data));
}

// Shared by jv-l2c-read and jv-l2c-receive, which differ only in the module call. The bytes are
// printed by l2c_cback, not here.
void read(const StackdrvArgs& a, bool receive) {
  uint32_t h = 0, max = 1024;
  if (!handle_arg(a, &h)) return;
  if (a.count() > 1 && !a.number(1, 1, 0xFFFF, &max)) return;
  // Sized before the request, since the module fills it later. Another read on the same handle
  // would clear or move the buffer, so each has to wait for its event.
  rx_bufs[h].assign(max, 0);
  const tBTA_JV_STATUS st = receive ? BTA_JvL2capReceive(h, h, rx_bufs[h].data(), uint16_t(max))
                                    : BTA_JvL2capRead(h, h, rx_bufs[h].data(), uint16_t(max));
  if (st != BTA_JV_SUCCESS) stackdrv_error(a.verb(), "bad-handle");
}

void verb_read(const StackdrvArgs& a) { read(a, false); }
void verb_receive(const StackdrvArgs& a) { read(a, true); }

void verb_ready(const StackdrvArgs& a) {
  uint32_t h = 0, n = 0;
  if (!handle_arg(a, &h)) return;
  // The count is returned at once through n, so there is no event to wait for. It is also a way to
  // check for data without consuming it.
  if (BTA_JvL2capReady(h, &n) != BTA_JV_SUCCESS) {
    stackdrv_error(a.verb(), "bad-handle");
    return;
  }
  StackdrvEvent("jv-l2c-ready").num("handle", h).num("count", n).emit();
}

void verb_close(const StackdrvArgs& a) {
  uint32_t h = 0;
  if (!handle_arg(a, &h)) return;
  // Success is silent here and is followed by jv-l2c-close from the callback.
  if (BTA_JvL2capClose(h) != BTA_JV_SUCCESS) stackdrv_error(a.verb(), "bad-handle");
}

// Optional arguments are those between the two counts of an entry, and handlers test count() for
// them alone. The fourth text names the line to wait for, which mostly comes from a callback; it
// is empty for jv-sdp-delete, which has none.
constexpr StackdrvVerb jv_verbs[] = {
    {"jv-enable", "", "enables the socket module", "jv-event event=BTA_JV_ENABLE_EVT|enabled", 0, 0, kStack,
     verb_enable},
    {"jv-l2c-listen", "PSM MTU [SEC]", "an L2CAP socket server on the PSM with the receive MTU",
     "jv-l2c-start status=N handle=N sec_id=N; jv-l2c-open handle=N mtu=N bdaddr=ADDR", 2, 3, kStack, verb_listen},
    {"jv-l2c-connect", "ADDR PSM MTU [SEC]", "an L2CAP socket to the peer's PSM",
     "jv-l2c-init status=N handle=N sec_id=N; jv-l2c-open handle=N mtu=N bdaddr=ADDR", 3, 4, kStack, verb_connect},
    {"jv-l2c-write", "HANDLE HEX", "writes the bytes as one SDU", "jv-l2c-written status=N handle=N count=N cong=N",
     2, 2, kStack, verb_write},
    {"jv-l2c-write-pattern", "HANDLE COUNT [START]", "writes COUNT bytes of (START + i) & 0xFF as one SDU",
     "jv-l2c-written status=N handle=N count=N cong=N", 2, 3, kStack, verb_write_pattern},
    {"jv-l2c-read", "HANDLE [MAX]", "reads up to MAX (default 1024) received bytes",
     "jv-l2c-read status=N handle=N count=N bytes=HEX", 1, 2, kStack, verb_read},
    {"jv-l2c-receive", "HANDLE [MAX]", "reads up to MAX received bytes and drops the rest",
     "jv-l2c-receive status=N handle=N count=N bytes=HEX", 1, 2, kStack, verb_receive},
    {"jv-l2c-ready", "HANDLE", "the received bytes waiting", "jv-l2c-ready handle=N count=N", 1, 1, kStack,
     verb_ready},
    {"jv-l2c-close", "HANDLE", "closes the socket", "jv-l2c-close status=N handle=N async=0", 1, 1, kStack,
     verb_close},
    {"jv-sdp-create", "ATTR=HEX...", "a local record: each attribute id with its data elements",
     "jv-sdp-created status=N id=N", 1, 255, kStack, verb_sdp_create},
    {"jv-sdp-update", "ID ATTR=HEX...", "adds or replaces attributes of a record", "jv-sdp-updated status=N id=N", 2,
     255, kStack, verb_sdp_update},
    {"jv-sdp-add", "ID ATTR HEX", "adds one attribute (one data element)", "jv-sdp-added status=N id=N", 3, 3, kStack,
     verb_sdp_add},
    {"jv-sdp-del-attr", "ID ATTR", "deletes an attribute of a record", "jv-sdp-attr-deleted status=N id=N", 2, 2,
     kStack, verb_sdp_del_attr},
    {"jv-sdp-delete", "ID", "deletes a record (no event)", "", 1, 1, kStack, verb_sdp_delete},
    {"jv-sdp-read", "ID", "reads a record back", "jv-sdp-record id=N result=N bytes=HEX", 1, 1, kStack,
     verb_sdp_read},
    {"jv-sdp-discover", "ADDR [UUID16|-] [ATTR...]", "SDP discovery of the peer's records",
     "jv-sdp-discovered status=N", 1, 15, kStack, verb_sdp_discover},
    {"jv-sdp-cancel", "", "cancels the discovery", "jv-sdp-cancelled status=N", 0, 0, kStack, verb_sdp_cancel},
    {"jv-sdp-lengths", "[HDR]", "element lengths of the discovered raw data", "jv-sdp-lengths count=N lengths=L,L",
     0, 1, kStack, verb_sdp_lengths},
    {"jv-sdp-select", "UUID16", "selects the first discovered record of the UUID",
     "jv-sdp-selected bdaddr=ADDR len=N", 1, 1, kStack, verb_sdp_select},
    {"jv-sdp-result", "", "the selected record's bytes", "jv-sdp-result count=N bytes=HEX", 0, 0, kStack,
     verb_sdp_result},
    {"jv-sdp-results", "[HDR]", "copies the discovered elements out", "jv-sdp-results count=N", 0, 1, kStack,
     verb_sdp_results},
};

}  // namespace

const StackdrvVerbTable stackdrv_jv_verbs = stackdrv_table("Bluetooth sockets", jv_verbs);
