// The receive side of the data-gateway adapter's data channels: what the
// data-socket wrapper read becomes RFCOMM-ready pool buffers. The wrapper
// reads into the dedicated buffer the adapter handed it (a pool buffer with
// headroom), or, when it has none, into its own shared buffer, which is
// copied: a buffer queued for RFCOMM never points into the wrapper's memory.
#pragma once

#include <cstdint>
#include <cstring>

#include "adaptation/btapp/btapp_dg.h"
#include "kernel/gki.h"
#include "main/trace.h"

inline uint8_t* btapp_dg_rx_area(BT_HDR* p) { return reinterpret_cast<uint8_t*>(p + 1) + BTAPP_DG_RX_OFFSET; }
inline BT_HDR* btapp_dg_rx_hdr(uint8_t* area) {
  return reinterpret_cast<BT_HDR*>(area - BTAPP_DG_RX_OFFSET - sizeof(BT_HDR));
}

// Hands each message to put(): the dedicated buffer itself when the bytes
// are in it (*p_area is then cleared: the wrapper needs a new one), or
// copies cut to the channel's frame size (mtu, at most the buffer's room);
// bytes for which no pool buffer is free are dropped with a log. Returns the
// number of messages handed on.
template <typename Put>
int btapp_dg_take_rx(uint8_t** p_area, uint8_t* buf, uint32_t len, uint16_t mtu, Put put) {
  if (*p_area != nullptr && buf == *p_area && len <= BTAPP_DG_RX_ROOM) {
    BT_HDR* p = btapp_dg_rx_hdr(*p_area);
    *p_area = nullptr;
    p->event = 0;
    p->layer_specific = 0;
    p->offset = BTAPP_DG_RX_OFFSET;
    p->len = static_cast<uint16_t>(len);
    put(p);
    return 1;
  }
  const uint16_t chunk = (mtu == 0 || mtu > BTAPP_DG_RX_ROOM) ? BTAPP_DG_RX_ROOM : mtu;
  int n = 0;
  while (len > 0) {
    const uint16_t take = static_cast<uint16_t>(len < chunk ? len : chunk);
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(BTAPP_DG_RX_POOL));
    if (p == nullptr) {
      APPL_TRACE_ERROR("BTAPP_DG: out of buffers, %u received bytes dropped", static_cast<unsigned>(len));
      break;
    }
    std::memset(p, 0, sizeof(*p));
    p->offset = BTAPP_DG_RX_OFFSET;
    p->len = take;
    std::memcpy(btapp_dg_rx_area(p), buf, take);
    put(p);
    buf += take;
    len -= take;
    ++n;
  }
  return n;
}
