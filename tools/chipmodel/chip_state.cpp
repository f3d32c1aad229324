// What the emulated chip answers itself. The maker's vendor commands are one
// table of rows (opcode, name, shortest parameters, handler), so that the
// length check runs before any handler and the log names each command. The
// link-mode commands (sniff, hold, park, role switch and discovery, link
// policy, sniff subrating), which the air underneath does not carry, are
// answered with the events a controller sends for them; for that the state
// follows the air's connection events and the host's connection commands to
// know each link's handle, peer and role.
#include "tools/chipmodel/chip_state.h"

#include <cstdio>

#include "kernel/byte_stream.h"
#include "tools/common/tool_text.h"

namespace zml::chipmodel {
namespace {

constexpr uint32_t kRates[] = {300,    600,    1200,    2400,    9600,    19200,   57600,   115200,
                               230400, 460800, 921600,  1000000, 1500000, 2000000, 3000000, 4000000};

}  // namespace

bool is_supported_rate(uint32_t rate) {
  for (uint32_t r : kRates)
    if (r == rate) return true;
  return false;
}

// One row per vendor command: opcode, name, shortest parameter list, handler.
struct VendorHandlers {
  using Fn = uint8_t (*)(ChipState&, ByteReader&, ByteWriter&, VendorResult&);
  struct Row {
    uint16_t opcode;
    const char* name;
    size_t min_len;
    Fn fn;
  };

  static uint8_t ok(ChipState&, ByteReader&, ByteWriter&, VendorResult&) { return kStatusSuccess; }

  static void keep(std::vector<uint8_t>& dst, ByteReader& r) {
    const size_t n = r.remaining();
    const uint8_t* p = r.view(n);
    dst.assign(p, p + n);
  }

  static uint8_t write_bdaddr(ChipState& s, ByteReader& r, ByteWriter&, VendorResult& v) {
    std::array<uint8_t, 6> a{};
    r.bytes(a.data(), a.size());
    s.written_bdaddr = a;
    char b[24];
    std::snprintf(b, sizeof(b), "%02X:%02X:%02X:%02X:%02X:%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
    v.note = std::string("address ") + b;
    return kStatusSuccess;
  }

  static uint8_t super_peek_poke(ChipState& s, ByteReader& r, ByteWriter& w, VendorResult& v) {
    const uint8_t sub = r.u8();
    switch (sub) {
      case 1: {  // RF register peek: register u8
        const uint8_t reg = r.u8();
        if (!r.ok()) return kStatusInvalidParameters;
        w.u8(sub);
        w.u8(s.rf_registers_[reg]);
        return kStatusSuccess;
      }
      case 2: {  // RF register poke: register u8, value u8
        const uint8_t reg = r.u8();
        const uint8_t val = r.u8();
        if (!r.ok()) return kStatusInvalidParameters;
        s.rf_registers_[reg] = val;
        w.u8(sub);
        return kStatusSuccess;
      }
      case 4: {  // memory peek: address u32
        const uint32_t addr = r.le32();
        if (!r.ok()) return kStatusInvalidParameters;
        w.u8(sub);
        uint32_t val = 0;
        for (int i = 0; i < 4; ++i) val |= uint32_t(s.ram_read(addr + i)) << (8 * i);
        w.le32(val);
        return kStatusSuccess;
      }
      case 5: {  // memory poke: address u32, value u32
        const uint32_t addr = r.le32();
        const uint32_t val = r.le32();
        if (!r.ok()) return kStatusInvalidParameters;
        if (!store(s, addr, nullptr, 4, val)) return kStatusInvalidParameters;
        char b[48];
        std::snprintf(b, sizeof(b), "poke 0x%08x = 0x%08x", addr, val);
        v.note = b;
        w.u8(sub);
        return kStatusSuccess;
      }
      default:
        return kStatusInvalidParameters;
    }
  }

  // Stores n bytes at addr (from p, or from the little-endian word when p is null).
  static bool store(ChipState& s, uint32_t addr, const uint8_t* p, size_t n, uint32_t word = 0) {
    if (s.ram_.size() + n > kRamLimit) return false;
    for (size_t i = 0; i < n; ++i)
      s.ram_[addr + static_cast<uint32_t>(i)] = p ? p[i] : uint8_t(word >> (8 * i));
    s.ram_bytes_written += n;
    return true;
  }

  static uint8_t write_local_features(ChipState& s, ByteReader& r, ByteWriter&, VendorResult&) {
    keep(s.local_features_written, r);
    return kStatusSuccess;
  }

  static uint8_t update_baud(ChipState&, ByteReader& r, ByteWriter&, VendorResult& v) {
    r.le16();  // encoded rate, unused: the explicit rate follows
    const uint32_t rate = r.le32();
    if (!r.ok() || !is_supported_rate(rate)) return kStatusInvalidParameters;
    v.new_rate = rate;
    v.note = "rate " + std::to_string(rate);
    return kStatusSuccess;
  }

  static uint8_t write_sco_pcm(ChipState& s, ByteReader& r, ByteWriter&, VendorResult&) {
    r.bytes(s.sco_pcm.data(), s.sco_pcm.size());
    return kStatusSuccess;
  }

  static uint8_t read_sco_pcm(ChipState& s, ByteReader&, ByteWriter& w, VendorResult&) {
    w.bytes(s.sco_pcm.data(), s.sco_pcm.size());
    return kStatusSuccess;
  }

  static uint8_t write_pcm_config(ChipState& s, ByteReader& r, ByteWriter&, VendorResult&) {
    r.bytes(s.pcm_config.data(), s.pcm_config.size());
    return kStatusSuccess;
  }

  static uint8_t audio_loopback(ChipState& s, ByteReader& r, ByteWriter&, VendorResult&) {
    s.audio_loopback = r.u8();
    return kStatusSuccess;
  }

  static uint8_t sleep_mode(ChipState& s, ByteReader& r, ByteWriter&, VendorResult& v) {
    keep(s.sleep_params, r);
    v.note = "sleep mode " + std::to_string(s.sleep_params.empty() ? 0 : s.sleep_params[0]);
    return kStatusSuccess;
  }

  static uint8_t minidriver(ChipState& s, ByteReader&, ByteWriter&, VendorResult&) {
    s.download_mode = true;
    return kStatusSuccess;
  }

  static uint8_t uart_clock(ChipState& s, ByteReader& r, ByteWriter&, VendorResult&) {
    const uint8_t c = r.u8();
    if (c != 1 && c != 2) return kStatusInvalidParameters;
    s.uart_clock = c;
    return kStatusSuccess;
  }

  static uint8_t write_ram(ChipState& s, ByteReader& r, ByteWriter&, VendorResult& v) {
    const uint32_t addr = r.le32();
    const size_t n = r.remaining();
    const uint8_t* p = r.view(n);
    if (!store(s, addr, p, n)) return kStatusInvalidParameters;
    char b[48];
    std::snprintf(b, sizeof(b), "%zu bytes at 0x%08x", n, addr);
    v.note = b;
    return kStatusSuccess;
  }

  static uint8_t read_ram(ChipState& s, ByteReader& r, ByteWriter& w, VendorResult&) {
    const uint32_t addr = r.le32();
    const uint8_t n = r.u8();
    if (!r.ok() || n > 250) return kStatusInvalidParameters;
    for (uint8_t i = 0; i < n; ++i) w.u8(s.ram_read(addr + i));
    return kStatusSuccess;
  }

  static uint8_t launch_ram(ChipState& s, ByteReader& r, ByteWriter&, VendorResult& v) {
    r.le32();  // launch address
    ++s.launches;
    v.restart = true;
    v.note = "launch";
    return kStatusSuccess;
  }

  static uint8_t acl_priority(ChipState& s, ByteReader& r, ByteWriter&, VendorResult&) {
    keep(s.acl_priority, r);
    return kStatusSuccess;
  }

  static uint8_t pcm_mute(ChipState& s, ByteReader& r, ByteWriter&, VendorResult&) {
    s.pcm_mute = r.u8();
    return kStatusSuccess;
  }

  static uint8_t i2s_config(ChipState& s, ByteReader& r, ByteWriter&, VendorResult&) {
    keep(s.i2s_config, r);
    return kStatusSuccess;
  }

  static uint8_t read_features(ChipState& s, ByteReader&, ByteWriter& w, VendorResult&) {
    w.bytes(s.features.data(), s.features.size());
    return kStatusSuccess;
  }

  static uint8_t config_version(ChipState& s, ByteReader&, ByteWriter& w, VendorResult&) {
    const std::string& t = s.config_version_text;
    w.bytes(t.data(), t.size() > 200 ? 200 : t.size());
    w.u8(0);
    return kStatusSuccess;
  }

  static uint8_t wbs_codec(ChipState& s, ByteReader& r, ByteWriter&, VendorResult&) {
    keep(s.wbs_codec, r);
    return kStatusSuccess;
  }

  static constexpr Row kRows[] = {
      {0xFC01, "write device address", 6, write_bdaddr},
      {0xFC0A, "super peek/poke", 2, super_peek_poke},
      {0xFC0B, "write local features", 8, write_local_features},
      {0xFC14, "set TX carrier frequency", 5, ok},
      {0xFC16, "set encryption key size", 2, ok},
      {0xFC18, "update UART baud rate", 6, update_baud},
      {0xFC1C, "write SCO PCM parameters", 5, write_sco_pcm},
      {0xFC1D, "read SCO PCM parameters", 0, read_sco_pcm},
      {0xFC1E, "write PCM data format", 5, write_pcm_config},
      {0xFC24, "audio loopback", 1, audio_loopback},
      {0xFC27, "write sleep mode", 1, sleep_mode},
      {0xFC2E, "download minidriver", 0, minidriver},
      {0xFC3C, "write RF reprogramming table", 1, ok},
      {0xFC43, "write RF attenuation table", 2, ok},
      {0xFC45, "write UART clock setting", 1, uart_clock},
      {0xFC4C, "write RAM", 4, write_ram},
      {0xFC4D, "read RAM", 5, read_ram},
      {0xFC4E, "launch RAM", 4, launch_ram},
      {0xFC51, "transmit test", 0, ok},
      {0xFC52, "receive test", 0, ok},
      {0xFC57, "set ACL priority", 2, acl_priority},
      {0xFC5E, "set PCM mute", 1, pcm_mute},
      {0xFC6D, "write I2S/PCM configuration", 1, i2s_config},
      {0xFC6E, "read maker features", 0, read_features},
      {0xFC79, "read configuration version", 0, config_version},
      {0xFC7E, "set wide-band speech codec", 1, wbs_codec},
  };
};

ChipState::ChipState() = default;

uint8_t ChipState::ram_read(uint32_t addr) const {
  auto it = ram_.find(addr);
  return it == ram_.end() ? 0 : it->second;
}

void ChipState::restart() {
  rate_ = kDefaultRate;
  download_mode = false;
  written_bdaddr.reset();
  sleep_params.clear();
}

void ChipState::power_off(uint32_t power_on_rate) {
  restart();
  rate_ = power_on_rate;
  uart_clock = 0;
  ram_.clear();
  ram_bytes_written = 0;
  links_.clear();
  pending_role_.clear();
  requested_.clear();
}

VendorResult ChipState::handle_vendor(uint16_t opcode, const uint8_t* params, size_t len) {
  VendorResult v;
  uint8_t buf[256];
  ByteWriter w(buf, sizeof(buf));
  uint8_t* status = w.reserve(1);
  *status = kStatusUnknownCommand;
  for (const auto& row : VendorHandlers::kRows) {
    if (row.opcode != opcode) continue;
    v.known = true;
    std::string desc = row.name;
    if (len < row.min_len) {
      *status = kStatusInvalidParameters;
      v.note = desc + ": parameters too short";
      break;
    }
    ByteReader r(params, len);
    *status = row.fn(*this, r, w, v);
    v.note = desc + (v.note.empty() ? "" : ": " + v.note) + " [" + tools::hex_bytes(params, len) + "]";
    if (*status != kStatusSuccess) {  // only the status goes back with a refusal
      v.new_rate.reset();
      v.restart = false;
    }
    break;
  }
  v.params.assign(buf, buf + 1 + (*status == kStatusSuccess ? w.written() - 1 : 0));
  return v;
}

namespace {

constexpr uint8_t kEvtConnectionComplete = 0x03;
constexpr uint8_t kEvtConnectionRequest = 0x04;
constexpr uint8_t kEvtDisconnectionComplete = 0x05;
constexpr uint8_t kEvtCommandComplete = 0x0E;
constexpr uint8_t kEvtCommandStatus = 0x0F;
constexpr uint8_t kEvtRoleChange = 0x12;
constexpr uint8_t kEvtModeChange = 0x14;
constexpr uint8_t kEvtSniffSubrating = 0x2E;
constexpr uint8_t kRoleMaster = 0x00;
constexpr uint8_t kRoleSlave = 0x01;
constexpr uint8_t kLinkTypeAcl = 0x01;
constexpr uint16_t kHandleMask = 0x0FFF;

std::vector<uint8_t> event(uint8_t code, const std::vector<uint8_t>& params) {
  std::vector<uint8_t> e = {0x04, code, static_cast<uint8_t>(params.size())};
  e.insert(e.end(), params.begin(), params.end());
  return e;
}

std::vector<uint8_t> command_status(uint8_t status, uint16_t opcode) {
  return event(kEvtCommandStatus, {status, 0x01, uint8_t(opcode), uint8_t(opcode >> 8)});
}

std::vector<uint8_t> command_complete(uint16_t opcode, const std::vector<uint8_t>& ret) {
  std::vector<uint8_t> p = {0x01, uint8_t(opcode), uint8_t(opcode >> 8)};
  p.insert(p.end(), ret.begin(), ret.end());
  return event(kEvtCommandComplete, p);
}

// Mode Change: status, handle u16, current mode, interval u16 (Core v2.1, Vol 2, Part E, 7.7.20).
std::vector<uint8_t> mode_change(uint16_t handle, uint8_t mode, uint16_t interval) {
  return event(kEvtModeChange, {0x00, uint8_t(handle), uint8_t(handle >> 8), mode, uint8_t(interval),
                                uint8_t(interval >> 8)});
}

}  // namespace

void ChipState::air_event(const uint8_t* packet, size_t len) {
  ByteReader r(packet, len);
  if (r.u8() != 0x04) return;
  const uint8_t code = r.u8();
  ByteReader p = r.sub(r.u8());
  if (code == kEvtConnectionComplete) {
    // status, handle u16, address (6), link type, encryption
    const uint8_t status = p.u8();
    const uint16_t handle = p.le16() & kHandleMask;
    Link l;
    p.bytes(l.bdaddr.data(), l.bdaddr.size());
    const uint8_t type = p.u8();
    if (p.ok()) requested_.erase(l.bdaddr);  // a request not answered in time ends here too
    if (p.ok() && type == kLinkTypeAcl) {
      const auto pending = pending_role_.find(l.bdaddr);
      if (pending != pending_role_.end()) {
        l.role = pending->second;
        pending_role_.erase(pending);
      }
      if (status == 0) links_[handle] = l;
    }
  } else if (code == kEvtConnectionRequest) {
    // address (6), class of device (3), link type
    std::array<uint8_t, 6> a{};
    p.bytes(a.data(), a.size());
    if (p.ok()) requested_.insert(a);
  } else if (code == kEvtRoleChange) {
    // status, address (6), new role: a switch the air itself carried out
    const uint8_t status = p.u8();
    std::array<uint8_t, 6> a{};
    p.bytes(a.data(), a.size());
    const uint8_t role = p.u8();
    if (p.ok() && status == 0 && role <= kRoleSlave)
      for (auto& [h, l] : links_)
        if (l.bdaddr == a) l.role = role;
  } else if (code == kEvtDisconnectionComplete) {
    // status, handle u16, reason
    const uint8_t status = p.u8();
    const uint16_t handle = p.le16() & kHandleMask;
    if (p.ok() && status == 0) links_.erase(handle);
  }
}

void ChipState::host_command(uint16_t opcode, const uint8_t* params, size_t len) {
  ByteReader r(params, len);
  std::array<uint8_t, 6> a{};
  if (opcode == kOpReset) requested_.clear();
  if (opcode == kOpCreateConnection) {  // address first: the paging side is master
    if (r.bytes(a.data(), a.size())) pending_role_[a] = kRoleMaster;
  } else if (opcode == kOpAcceptConnection) {  // address, role (0: become master, 1: remain slave)
    r.bytes(a.data(), a.size());
    const uint8_t role = r.u8();
    if (r.ok()) pending_role_[a] = role == kRoleMaster ? kRoleMaster : kRoleSlave;
  }
}

bool ChipState::handle_connection_reply(uint16_t opcode, const uint8_t* params, size_t len, LocalAnswer* out) {
  if (opcode != kOpAcceptConnection && opcode != kOpRejectConnection) return false;
  ByteReader r(params, len);
  std::array<uint8_t, 6> a{};
  if (!r.bytes(a.data(), a.size())) return false;  // the air answers a malformed one
  if (requested_.erase(a) > 0) return false;
  bool linked = false;
  for (const auto& [h, l] : links_)
    if (l.bdaddr == a) linked = true;
  out->now.push_back(command_status(linked ? kStatusConnectionExists : kStatusUnknownConnection, opcode));
  return true;
}

void ChipState::add_link_mode_features(std::vector<uint8_t>* packet, bool legacy) {
  // LMP features page 0 (Core v2.1, Vol 2, Part C, 3.3): byte 0 bit 5 role
  // switch, bit 6 hold mode, bit 7 sniff mode; byte 1 bit 0 park state;
  // byte 5 bit 1 sniff subrating; the AFH bits below.
  ByteReader r(packet->data(), packet->size());
  if (r.u8() != 0x04 || r.u8() != kEvtCommandComplete) return;
  ByteReader ev = r.sub(r.u8());
  ev.u8();  // command credits
  const uint16_t opcode = ev.le16();
  const uint8_t status = ev.u8();
  if (opcode == kOpReadLocalExtFeatures) {
    const uint8_t page = ev.u8();
    ev.u8();  // maximum page number
    if (page != 0) return;
  } else if (opcode != kOpReadLocalFeatures) {
    return;
  }
  const size_t at = packet->size() - r.remaining() - ev.remaining();
  if (!ev.has(8) || status != kStatusSuccess) return;
  uint8_t* f = packet->data() + at;
  f[0] |= 0xE0;
  f[1] |= 0x01;
  f[5] |= 0x02;
  // AFH capable and classification, slave (byte 4 bits 3, 4) and master
  // (byte 5 bits 3, 4): the chip answers Set AFH Host Channel Classification.
  f[4] |= 0x18;
  f[5] |= 0x18;
  if (legacy) f[6] &= static_cast<uint8_t>(~0x08);
}

bool ChipState::handle_link_command(uint16_t opcode, const uint8_t* params, size_t len, LocalAnswer* out) {
  ByteReader r(params, len);
  auto status_only = [&](uint8_t st) { out->now.push_back(command_status(st, opcode)); };
  auto find = [&](uint16_t handle) -> Link* {
    auto it = links_.find(handle & kHandleMask);
    return it == links_.end() ? nullptr : &it->second;
  };
  switch (opcode) {
    case kOpSniffMode: {  // handle, max interval, min interval, attempt, timeout
      const uint16_t h = r.le16(), max = r.le16(), min = r.le16();
      r.le16();
      r.le16();
      Link* l = find(h);
      if (!r.ok() || min == 0 || min > max) return status_only(kStatusInvalidParameters), true;
      if (!l) return status_only(kStatusUnknownConnection), true;
      if (l->mode != 0) return status_only(kStatusCommandDisallowed), true;
      l->mode = 2;
      status_only(kStatusSuccess);
      out->now.push_back(mode_change(h, 2, max));
      return true;
    }
    case kOpHoldMode:  // handle, max interval, min interval
    case kOpParkState: {  // handle, beacon max, beacon min
      const uint16_t h = r.le16(), max = r.le16(), min = r.le16();
      Link* l = find(h);
      if (!r.ok() || min == 0 || min > max) return status_only(kStatusInvalidParameters), true;
      if (!l) return status_only(kStatusUnknownConnection), true;
      if (l->mode != 0) return status_only(kStatusCommandDisallowed), true;
      status_only(kStatusSuccess);
      if (opcode == kOpHoldMode) {
        // The link comes back by itself at the end of the hold period (slots of 0.625 ms).
        out->now.push_back(mode_change(h, 1, max));
        out->later.emplace_back(unsigned(max) * 625 / 1000 + 1, mode_change(h, 0, 0));
      } else {
        l->mode = 3;
        out->now.push_back(mode_change(h, 3, max));
      }
      return true;
    }
    case kOpExitSniffMode:
    case kOpExitParkState: {  // handle
      const uint16_t h = r.le16();
      Link* l = find(h);
      if (!r.ok()) return status_only(kStatusInvalidParameters), true;
      if (!l) return status_only(kStatusUnknownConnection), true;
      if (l->mode != (opcode == kOpExitSniffMode ? 2 : 3)) return status_only(kStatusCommandDisallowed), true;
      l->mode = 0;
      status_only(kStatusSuccess);
      out->now.push_back(mode_change(h, 0, 0));
      return true;
    }
    case kOpSwitchRole: {  // address (6), role
      std::array<uint8_t, 6> a{};
      r.bytes(a.data(), a.size());
      const uint8_t role = r.u8();
      if (!r.ok() || role > 1) return status_only(kStatusInvalidParameters), true;
      Link* link = nullptr;
      for (auto& [h, l] : links_)
        if (l.bdaddr == a) link = &l;
      if (!link) return status_only(kStatusUnknownConnection), true;
      // The role asked is the new role of this side; asking for the role it
      // has already completes at once with that role.
      link->role = role;
      status_only(kStatusSuccess);
      // Role Change: status, address (6), new role (Core v2.1, Vol 2, Part E, 7.7.18).
      std::vector<uint8_t> p = {0x00};
      p.insert(p.end(), a.begin(), a.end());
      p.push_back(role);
      out->now.push_back(event(kEvtRoleChange, p));
      return true;
    }
    case kOpRoleDiscovery: {  // handle -> status, handle, current role (Core v2.1, Vol 2, Part E, 7.2.7)
      const uint16_t h = r.le16();
      Link* l = find(h);
      const uint8_t st = !r.ok() ? kStatusInvalidParameters : !l ? kStatusUnknownConnection : kStatusSuccess;
      out->now.push_back(command_complete(opcode, {st, uint8_t(h), uint8_t(h >> 8), l ? l->role : uint8_t(0)}));
      return true;
    }
    case kOpReadLinkPolicy:    // handle -> status, handle, policy
    case kOpWriteLinkPolicy:   // handle, policy -> status, handle
    case kOpSniffSubrating: {  // handle, max latency, min remote timeout, min local timeout -> status, handle
      const uint16_t h = r.le16();
      uint16_t policy = 0;
      if (opcode == kOpWriteLinkPolicy) policy = r.le16();
      uint16_t max_latency = 0, remote_timeout = 0, local_timeout = 0;
      if (opcode == kOpSniffSubrating) {
        max_latency = r.le16();
        remote_timeout = r.le16();
        local_timeout = r.le16();
      }
      Link* l = find(h);
      uint8_t st = !r.ok() ? kStatusInvalidParameters : !l ? kStatusUnknownConnection : kStatusSuccess;
      if (st == kStatusSuccess && opcode == kOpWriteLinkPolicy) l->policy = policy;
      std::vector<uint8_t> ret = {st, uint8_t(h), uint8_t(h >> 8)};
      if (opcode == kOpReadLinkPolicy) {
        const uint16_t p = l ? l->policy : 0;
        ret.push_back(uint8_t(p));
        ret.push_back(uint8_t(p >> 8));
      }
      out->now.push_back(command_complete(opcode, ret));
      if (opcode == kOpSniffSubrating && st == kStatusSuccess) {
        // Sniff Subrating event (Core v2.1, Vol 2, Part E, 7.7.37): status,
        // handle, max transmit and receive latency, min remote and local
        // timeout; the parameters asked for are the ones taken.
        out->now.push_back(event(kEvtSniffSubrating,
                                 {0x00, uint8_t(h), uint8_t(h >> 8), uint8_t(max_latency), uint8_t(max_latency >> 8),
                                  uint8_t(max_latency), uint8_t(max_latency >> 8), uint8_t(remote_timeout),
                                  uint8_t(remote_timeout >> 8), uint8_t(local_timeout), uint8_t(local_timeout >> 8)}));
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace zml::chipmodel
