/*
 * Runs each engine test inside a fresh kernel and turns the engine's callbacks into plain records
 * a test can compare. SetUp creates the stack task before initialising the engine on it, and takes
 * the pool snapshot last, so the engine's own start-up buffers are not counted. The static
 * callbacks reach the running test through self_, copy the packet's bytes, free the buffer, record
 * the event and then call the test's profile hook. The free functions build packets and headers
 * byte by byte and take written streams apart again.
 */
#include "tests/unit/obex/obx_engine_fixture.h"

#include <cstring>

namespace obx_test {

EngineTest* EngineTest::self_ = nullptr;

void EngineTest::SetUp() {
  KernelTest::SetUp();
  g_ports.Reset();
  self_ = this;
  task_ = std::make_unique<zml::test::KernelTask>(BTU_TASK, "BTU");
  Stack([] { OBX_Init(); });
  pools_.Snapshot();
}

void EngineTest::TearDown() {
  Stack([] {
    // Release every block the test left, so the pool check sees only leaks.
    for (uint8_t i = 0; i < OBX_NUM_CLIENTS; ++i) {
      if (obx_cb.client[i].ll_cb.handle) obx_cl_free_cb(&obx_cb.client[i]);
    }
    // A server handle is its index plus one, so slot 0 is released with handle 1.
    for (uint8_t s = 0; s < OBX_NUM_SERVERS; ++s) {
      if (obx_cb.server[s].scn) obx_sr_free_cb(static_cast<obx_handle>(s + 1));
    }
    DrainMailbox();
  });
  task_.reset();
  self_ = nullptr;
  KernelTest::TearDown();
}

void EngineTest::SrCback(obx_handle h, obx_api_evt e, obx_evt_param p, obx_pkt* pkt) {
  // The packet is copied and freed before the hook runs, so a hook that calls back into the engine
  // works on the record and never on the buffer.
  Ev ev{h, e, 0, p, {}};
  if (pkt) {
    ev.pkt.assign(obx_pkt_start(pkt), obx_pkt_start(pkt) + pkt->len);
    GKI_freebuf(pkt);
  }
  self_->sr_events_.push_back(ev);
  if (self_->sr_profile_) self_->sr_profile_(ev);
}

void EngineTest::ClCback(obx_handle h, obx_api_evt e, uint8_t code, obx_evt_param p, obx_pkt* pkt) {
  Ev ev{h, e, code, p, {}};
  if (pkt) {
    ev.pkt.assign(obx_pkt_start(pkt), obx_pkt_start(pkt) + pkt->len);
    GKI_freebuf(pkt);
  }
  self_->cl_events_.push_back(ev);
  if (self_->cl_profile_) self_->cl_profile_(ev);
}

Bytes Pkt(uint8_t code, const Bytes& fixed, const Bytes& headers) {
  // The length counts its own three framing bytes: Pkt(0x82, {}, {}) gives 82 00 03.
  const size_t len = 3 + fixed.size() + headers.size();
  Bytes b = {code, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  b.insert(b.end(), fixed.begin(), fixed.end());
  b.insert(b.end(), headers.begin(), headers.end());
  return b;
}

Bytes Connect(uint16_t mtu, const Bytes& headers) {
  return Pkt(0x80, {0x10, 0x00, static_cast<uint8_t>(mtu >> 8), static_cast<uint8_t>(mtu)}, headers);
}

Bytes ConnId(uint32_t id) {
  return {0xCB, static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id)};
}

Bytes ByteHdr(uint8_t id, const Bytes& value) {
  const size_t len = value.size() + 3;
  Bytes b = {id, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

Bytes FindHdr(const Bytes& pkt, uint16_t start, uint8_t id) {
  size_t s = start;
  while (s < pkt.size()) {
    const uint8_t hid = pkt[s];
    size_t h;
    // The top two bits of the id fix the header's size: 2 bytes, 5 bytes, or a length field that
    // includes the framing.
    switch (hid & 0xC0) {
      case 0x80: h = 2; break;
      case 0xC0: h = 5; break;
      default:
        if (s + 3 > pkt.size()) return {};
        h = (size_t(pkt[s + 1]) << 8) | pkt[s + 2];
        break;
    }
    // A length below 2 would stall the walk, and one past the end would read outside the packet.
    if (h < 2 || s + h > pkt.size()) return {};
    if (hid == id) return Bytes(pkt.begin() + static_cast<long>(s), pkt.begin() + static_cast<long>(s + h));
    s += h;
  }
  return {};
}

std::vector<Bytes> Packets(const Bytes& stream) {
  std::vector<Bytes> out;
  size_t s = 0;
  while (s + 3 <= stream.size()) {
    const size_t l = (size_t(stream[s + 1]) << 8) | stream[s + 2];
    if (l < 3 || s + l > stream.size()) break;
    out.emplace_back(stream.begin() + static_cast<long>(s), stream.begin() + static_cast<long>(s + l));
    s += l;
  }
  return out;
}

}  // namespace obx_test
