// The one path from an OBEX profile callback to a module message. The
// callback hands over a packet (or none) that nobody else will free: it is
// either carried by the posted message or freed here, on every refusal.
#pragma once

#include <cstring>

#include "kernel/gki.h"
#include "stack/obex/obx_api.h"

// Posts the message of one OBEX callback event:
//  - take false (the module has no message for this event or handle): the
//    packet is freed, nothing is posted;
//  - no pool buffer of sizeof(Msg): the packet is freed, nothing is posted;
//  - otherwise the buffer is zeroed, fill(*msg) writes it (the packet's
//    pointer among its fields; it runs only when the message goes out) and
//    post(msg) sends it.
// Returns whether a message was posted.
template <typename Msg, typename Fill>
bool obx_post_cback_msg(bool take, obx_pkt* p_pkt, void (*post)(void* p_msg), Fill&& fill) {
  auto* m = take ? static_cast<Msg*>(GKI_getbuf(sizeof(Msg))) : nullptr;
  if (m == nullptr) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return false;
  }
  std::memset(m, 0, sizeof(Msg));
  fill(*m);
  post(m);
  return true;
}

// The message the profile modules post for an OBEX event, whose fields are
// the module's event, the OBEX handle, event and response code (0 for a
// server's events, which carry none), the event's parameters and the packet;
// evt 0 means the module has no message for the event.
template <typename Msg>
bool obx_post_evt_msg(void (*post)(void* p_msg), uint16_t evt, obx_handle handle, obx_api_evt event,
                      uint8_t rsp_code, const obx_evt_param& param, obx_pkt* p_pkt) {
  return obx_post_cback_msg<Msg>(evt != 0, p_pkt, post, [&](Msg& m) {
    m.hdr.event = evt;
    m.handle = handle;
    m.obx_event = static_cast<decltype(m.obx_event)>(event);
    m.rsp_code = rsp_code;
    m.param = param;
    m.p_pkt = p_pkt;
  });
}
