/*
 * Replaces the RFCOMM port API, the timer calls and the SDP and security registration with
 * versions that work on one global, port. Creating a connection enters a handle with its server
 * flag; a test then connects or disconnects a client through ClientConnects and ClientCloses.
 * Reads take octets from port.rx and writes collect in port.written, both for the connected handle
 * alone. The remaining calls are logged as text for tests to compare.
 */
#include "tests/unit/sap/sap_port_double.h"

#include <algorithm>
#include <cstring>

#include "stack/btu/btu.h"
#include "stack/rfcomm/port_api.h"
#include "stack/sap/sap_lower.h"

namespace sap_test {
PortDouble port;

int PortDouble::ServerPorts() const {
  int n = 0;
  for (const auto& [h, server] : ports) n += server ? 1 : 0;
  return n;
}

// Takes a server port other than the connected one. With a single server port a second call
// therefore returns 0 and leaves the connection as it was. No callback is raised here.
uint16_t PortDouble::ClientConnects() {
  for (const auto& [h, server] : ports) {
    if (server && h != connected) {
      connected = h;
      return h;
    }
  }
  return 0;
}

uint16_t PortDouble::ClientCloses() {
  // Saved before it is cleared, as it is both the result and last_closed. Octets not yet read are
  // lost with the connection. With no client connected, the result is 0.
  const uint16_t h = connected;
  connected = 0;
  last_closed = h;
  rx.clear();
  return h;
}
}  // namespace sap_test
using sap_test::port;

int RFCOMM_CreateConnection(uint16_t uuid, uint8_t scn, bool is_server, uint16_t mtu, const BD_ADDR,
                            uint16_t* p_handle, port_callback*) {
  port.calls.push_back("create " + std::to_string(uuid) + " scn " + std::to_string(scn) + (is_server ? " server" : "") +
                       " mtu " + std::to_string(mtu));
  *p_handle = 0;
  // The attempt is already logged, but on failure the caller's handle stays 0, no port is entered
  // and no handle number is used up.
  if (port.create_result != 0) return port.create_result;
  const uint16_t h = port.next_handle++;
  port.ports[h] = is_server;
  *p_handle = h;
  return 0;
}
int RFCOMM_RemoveConnection(uint16_t handle) {
  port.calls.push_back("remove connection " + std::to_string(handle));
  auto it = port.ports.find(handle);
  if (it == port.ports.end()) return PORT_NOT_OPENED;
  // ClientCloses does not touch the port table, so the iterator stays valid for the check below.
  if (port.connected == handle) port.ClientCloses();
  if (!it->second) port.ports.erase(it);  // a server port listens again
  return 0;
}
int RFCOMM_RemoveServer(uint16_t handle) {
  port.calls.push_back("remove server " + std::to_string(handle));
  auto it = port.ports.find(handle);
  if (it == port.ports.end()) return PORT_NOT_OPENED;
  if (port.connected == handle) port.ClientCloses();
  // Unlike RFCOMM_RemoveConnection, this forgets the port whatever its kind, and later calls with
  // the handle get PORT_NOT_OPENED.
  port.ports.erase(it);
  return 0;
}
int PORT_SetEventCallback(uint16_t handle, port_callback*) { return port.ports.count(handle) ? 0 : PORT_NOT_OPENED; }
int PORT_SetEventMask(uint16_t handle, uint32_t mask) {
  port.calls.push_back("mask " + std::to_string(mask));
  return port.ports.count(handle) ? 0 : PORT_NOT_OPENED;
}
int PORT_CheckConnection(uint16_t handle, BD_ADDR bd_addr, uint16_t* p_lcid) {
  // The test for 0 is needed because connected is 0 when there is no client; handle 0 would
  // otherwise match and pass as connected.
  if (handle == 0 || handle != port.connected) return PORT_LINE_ERR;
  std::memcpy(bd_addr, port.peer, BD_ADDR_LEN);
  if (p_lcid) *p_lcid = 0x40;
  return 0;
}
int PORT_ReadData(uint16_t handle, uint8_t* p_data, uint16_t max_len, uint16_t* p_len) {
  *p_len = 0;
  if (!port.ports.count(handle)) return PORT_NOT_OPENED;
  if (handle != port.connected) return 0;  // a listening port has nothing to read
  // A read may be partial: with ten octets waiting and room for four, four are returned and six
  // stay for the next call.
  const size_t n = std::min<size_t>(max_len, port.rx.size());
  for (size_t i = 0; i < n; ++i) {
    p_data[i] = port.rx.front();
    port.rx.pop_front();
  }
  *p_len = static_cast<uint16_t>(n);
  return 0;
}
int PORT_WriteData(uint16_t handle, const uint8_t* p_data, uint16_t max_len, uint16_t* p_len) {
  *p_len = 0;
  if (!port.ports.count(handle)) return PORT_NOT_OPENED;
  if (handle != port.connected) {
    port.calls.push_back("write to unconnected port " + std::to_string(handle));
    return PORT_CLOSED;
  }
  // A write is taken whole and kept as an entry of its own, so tests can see how the data was
  // split into writes.
  port.written.emplace_back(p_data, p_data + max_len);
  *p_len = max_len;
  return 0;
}

void btu_start_timer(timer_list_ent* p_tle, uint16_t, uint32_t timeout_sec) {
  // There is room for one timer; starting another entry replaces the one remembered.
  port.timer = p_tle;
  port.timer_secs = timeout_sec;
}
void btu_stop_timer(timer_list_ent* p_tle) {
  // Stopping an entry that is not the remembered one must leave the running timer alone.
  if (port.timer == p_tle) port.timer = nullptr;
}

bool SDP_AddAttribute(uint32_t handle, uint16_t attr_id, uint8_t attr_type, uint32_t attr_len, const uint8_t* p_val) {
  // The value is logged by its length, so it needs no terminating zero.
  port.sdp.push_back("attr " + std::to_string(handle) + " " + std::to_string(attr_id) + " type " +
                     std::to_string(attr_type) + " " + std::string(reinterpret_cast<const char*>(p_val), attr_len));
  return true;
}
bool SDP_AddServiceClassIdList(uint32_t, uint16_t num, const uint16_t* p) {
  std::string s = "classes";
  for (uint16_t i = 0; i < num; ++i) s += " " + std::to_string(p[i]);
  port.sdp.push_back(s);
  return true;
}
bool SDP_AddProtocolList(uint32_t, uint16_t num, const sdp_protocol_elem* p) {
  std::string s = "protocols";
  for (uint16_t i = 0; i < num; ++i) {
    s += " " + std::to_string(p[i].protocol_uuid);
    // Parameters follow their protocol after colons, in decimal: protocol 3 with the parameter 5
    // is logged as 3:5.
    for (uint16_t k = 0; k < p[i].num_params; ++k) s += ":" + std::to_string(p[i].params[k]);
  }
  port.sdp.push_back(s);
  return true;
}
bool SDP_AddProfileDescriptorList(uint32_t, uint16_t uuid, uint16_t version) {
  port.sdp.push_back("profile " + std::to_string(uuid) + " " + std::to_string(version));
  return true;
}
bool SDP_AddUuidSequence(uint32_t, uint16_t attr_id, uint16_t num, const uint16_t* p) {
  std::string s = "uuids " + std::to_string(attr_id);
  for (uint16_t i = 0; i < num; ++i) s += " " + std::to_string(p[i]);
  port.sdp.push_back(s);
  return true;
}
BOOLEAN BTM_SetSecurityLevel(BOOLEAN is_originator, const char*, uint8_t service_id, uint16_t sec_level, uint16_t psm,
                             uint32_t mx_proto_id, uint32_t mx_chan_id) {
  // Logged in the same list as the SDP calls, so their relative order can be checked. The text
  // argument is left out, and security_ok lets a test make the registration fail.
  port.sdp.push_back("security orig " + std::to_string(is_originator) + " service " + std::to_string(service_id) +
                     " level " + std::to_string(sec_level) + " psm " + std::to_string(psm) + " proto " +
                     std::to_string(mx_proto_id) + " scn " + std::to_string(mx_chan_id));
  return port.security_ok;
}
