// Bluetooth-socket verbs of the stack driver: L2CAP sockets of the socket
// module (a server on a PSM, a client to a peer's PSM, write, read, the bytes
// waiting, close). Each socket-module callback is one event line.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "app/jv/bta_jv_api.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

constexpr auto kStack = StackdrvRun::kStackTask;

// Buffers the module reads into and writes from, one a socket: they live
// until the request's event.
std::array<std::vector<uint8_t>, BTA_JV_MAX_L2C_CONN> rx_bufs, tx_bufs;

void l2c_cback(tBTA_JV_EVT event, tBTA_JV* p) {
  switch (event) {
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
    case BTA_JV_L2CAP_DATA_IND_EVT:
      StackdrvEvent("jv-l2c-data").num("handle", p->data_ind.handle).emit();
      break;
    case BTA_JV_L2CAP_CONG_EVT:
      StackdrvEvent("jv-l2c-cong").num("handle", p->l2c_cong.handle).num("cong", p->l2c_cong.cong).emit();
      break;
    case BTA_JV_L2CAP_READ_EVT:
    case BTA_JV_L2CAP_RECEIVE_EVT:
      StackdrvEvent(event == BTA_JV_L2CAP_READ_EVT ? "jv-l2c-read" : "jv-l2c-receive")
          .num("status", p->l2c_read.status)
          .num("handle", p->l2c_read.handle)
          .num("count", p->l2c_read.len)
          .bytes("bytes", p->l2c_read.p_data, p->l2c_read.status == BTA_JV_SUCCESS ? p->l2c_read.len : 0)
          .emit();
      break;
    case BTA_JV_L2CAP_WRITE_EVT:
      StackdrvEvent("jv-l2c-written")
          .num("status", p->l2c_write.status)
          .num("handle", p->l2c_write.handle)
          .num("count", p->l2c_write.len)
          .num("cong", p->l2c_write.cong)
          .emit();
      break;
    default:
      break;
  }
}

void dm_cback(tBTA_JV_EVT event, tBTA_JV*) { StackdrvEvent("jv-event").word("event", bta_jv_evt_name(event)).emit(); }

void verb_enable(const StackdrvArgs& a) {
  if (BTA_JvIsEnable()) {
    StackdrvEvent("jv-event").word("event", "enabled").emit();
    return;
  }
  if (BTA_JvEnable(dm_cback) != BTA_JV_SUCCESS) stackdrv_error(a.verb(), "failed");
}

// jv-l2c-listen PSM MTU [SEC]
void verb_listen(const StackdrvArgs& a) {
  uint32_t psm = 0, mtu = 0, sec = 0;
  if (!a.number(0, 1, 0xFFFF, &psm) || !a.number(1, 48, 0xFFFF, &mtu)) return;
  if (a.count() > 2 && !a.number(2, 0, 0xFFFF, &sec)) return;
  if (BTA_JvL2capStartServer(uint16_t(sec), 0, uint16_t(psm), uint16_t(mtu), l2c_cback) != BTA_JV_SUCCESS)
    stackdrv_error(a.verb(), "failed");
}

// jv-l2c-connect ADDR PSM MTU [SEC]
void verb_connect(const StackdrvArgs& a) {
  BD_ADDR bda;
  uint32_t psm = 0, mtu = 0, sec = 0;
  if (!a.addr(0, bda) || !a.number(1, 1, 0xFFFF, &psm) || !a.number(2, 48, 0xFFFF, &mtu)) return;
  if (a.count() > 3 && !a.number(3, 0, 0xFFFF, &sec)) return;
  if (BTA_JvL2capConnect(uint16_t(sec), 0, uint16_t(psm), uint16_t(mtu), bda, l2c_cback) != BTA_JV_SUCCESS)
    stackdrv_error(a.verb(), "failed");
}

bool handle_arg(const StackdrvArgs& a, uint32_t* h) { return a.number(0, 0, BTA_JV_MAX_L2C_CONN - 1, h); }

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
  if (!handle_arg(a, &h) || !a.number(1, 1, 0xFFFF, &count)) return;
  if (a.count() > 2 && !a.number(2, 0, 255, &start)) return;
  std::vector<uint8_t> data(count);
  for (uint32_t i = 0; i < count; ++i) data[i] = uint8_t(start + i);
  write(a, h, std::move(data));
}

void read(const StackdrvArgs& a, bool receive) {
  uint32_t h = 0, max = 1024;
  if (!handle_arg(a, &h)) return;
  if (a.count() > 1 && !a.number(1, 1, 0xFFFF, &max)) return;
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
  if (BTA_JvL2capReady(h, &n) != BTA_JV_SUCCESS) {
    stackdrv_error(a.verb(), "bad-handle");
    return;
  }
  StackdrvEvent("jv-l2c-ready").num("handle", h).num("count", n).emit();
}

void verb_close(const StackdrvArgs& a) {
  uint32_t h = 0;
  if (!handle_arg(a, &h)) return;
  if (BTA_JvL2capClose(h) != BTA_JV_SUCCESS) stackdrv_error(a.verb(), "bad-handle");
}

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
};

}  // namespace

const StackdrvVerbTable stackdrv_jv_verbs = stackdrv_table("Bluetooth sockets", jv_verbs);
