// OBEX engine start-up and packet buffers sized by the negotiated packet
// lengths. The stack task's port-event and timer entry points stay in their
// least form until the client and server machines fill them in.
#include "stack/obex/obx_int.h"

#include "stack/obex/obx_trace.h"

void OBX_Init() { OBEX_TRACE_DEBUG("OBX_Init"); }
void obx_cl_proc_evt(void* p_data) { OBEX_TRACE_DEBUG("obx_cl_proc_evt %p", p_data); }
void obx_sr_proc_evt(void* p_data) { OBEX_TRACE_DEBUG("obx_sr_proc_evt %p", p_data); }
void obx_cl_timeout(timer_list_ent* p_tle) { OBEX_TRACE_DEBUG("obx_cl_timeout %p", static_cast<void*>(p_tle)); }
void obx_sr_timeout(timer_list_ent* p_tle) { OBEX_TRACE_DEBUG("obx_sr_timeout %p", static_cast<void*>(p_tle)); }

namespace {
constexpr uint16_t kRxMtuFlag = 0x40;
}

uint16_t OBX_HandleToMtu(obx_handle handle) {
  const obx_handle h = handle & ~kRxMtuFlag;
  // No client or session block matches yet: the minimum packet length.
  OBEX_TRACE_DEBUG("OBX_HandleToMtu handle: 0x%x, rx:%x, mtu:%d", h, handle & kRxMtuFlag, OBX_MIN_MTU);
  return OBX_MIN_MTU;
}

obx_pkt* OBX_HdrInit(obx_handle handle, uint16_t pkt_size) {
  const uint16_t mtu = OBX_HandleToMtu(handle);
  const uint16_t req = static_cast<uint16_t>(pkt_size - 8);  // below 8: the full MTU
  const uint32_t size = uint32_t(req < mtu ? req : mtu) + OBX_PKT_HEADROOM;
  obx_pkt* p_pkt = nullptr;
  if (size >= OBX_LRG_POOL_THRESHOLD) {
    p_pkt = static_cast<obx_pkt*>(GKI_getpoolbuf(GKI_POOL_ID_4));
    if (!p_pkt) {
      OBEX_TRACE_ERROR("Out of Large buffers. Trying pkt_size:%u", size);
      p_pkt = static_cast<obx_pkt*>(GKI_getbuf(OBX_LRG_POOL_THRESHOLD));
    }
  } else {
    p_pkt = static_cast<obx_pkt*>(GKI_getbuf(size));
  }
  if (!p_pkt) {
    OBEX_TRACE_ERROR("OBX_HdrInit: No buffers for size (%u)", size);
    return nullptr;
  }
  const uint16_t buf = static_cast<uint16_t>(GKI_get_buf_size(p_pkt) - BT_HDR_SIZE);
  const uint16_t usable = buf < mtu ? buf : mtu;
  p_pkt->event = 0;
  p_pkt->len = 0;
  p_pkt->offset = OBX_HDR_OFFSET;
  p_pkt->layer_specific = static_cast<uint16_t>(usable - OBX_HDR_OFFSET);
  return p_pkt;
}
