// zmlctl's HID host verbs on the HH subsystem.
#include "tools/zmlctl/zmlctl_hh.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "adaptation/btapp/btapp_hh.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "kernel/byte_stream.h"
#include "tools/zmlctl/zmlctl_dm.h"

namespace zmlctl {
namespace {

using Words = std::vector<std::string>;

// Where the device store lives unless ZMLCTL_HID_STORE names another file.
constexpr const char* kDefaultStore = "/data/misc/bthid/zmlctl-devices";
// Class of device that connect sends when no cod= word is given and the stored subclass does not
// mark a plain pointing device.
constexpr uint32_t kCodKeyboard = 0x002540;
constexpr uint32_t kCodPointing = 0x002580;
constexpr uint32_t kOutputReport = 2;

// A range test: it holds because the event ids from ZMLIF_HH_ENABLE_EVT to ZMLIF_HH_DEVS_EVT are
// taken as one run, so a new HH event must get an id inside it to be decoded here.
bool is_hh_event(uint16_t id) { return id >= ZMLIF_HH_ENABLE_EVT && id <= ZMLIF_HH_DEVS_EVT; }

// Every status without a case reads as "failed", which is why hh_event_text prints the number
// beside the text.
std::string status_text(uint16_t status) {
  switch (status) {
    case 0:
      return "ok";
    case 7:
      return "SDP failed";
    case 9:
      return "device table full";
    case 10:
      return "device type not supported";
    case 12:
      return "authentication failed";
    case 13:
      return "unknown handle";
    case BTAPP_HH_ST_NOT_OPENED:
      return "device not opened";
    case BTAPP_HH_ST_NODE_FAILED:
      return "HID node could not be opened";
    case BTAPP_HH_ST_TOO_MANY:
      return "too many devices connected";
    default:
      return "failed";
  }
}

// The leading part that the HH events other than the information and device list events are read
// by. ok tells whether the message was long enough to hold the address and the status.
struct ShortEvt {
  uint8_t addr[6] = {};
  uint16_t status = 0;
  bool ok = false;
};
// The address is bytes 0 to 5, bytes 6 to 9 are passed over, and the status is bytes 10 and 11,
// low byte first: 0D 00 gives 13, "unknown handle". An information event has other data at the
// status offset, so only the address may be used for it.
ShortEvt short_evt(const Msg& m) {
  ShortEvt e;
  zml::ByteReader r(m.params.data(), m.params.size());
  r.bytes(e.addr, 6);
  r.skip(4);
  e.status = r.le16();
  e.ok = r.ok();
  return e;
}

// Splits a KEY=VALUE word at its first equals sign. dscp fills hex_value and must not be empty;
// other keys fill value, limited to 0xFFFF. Key names are not checked here, and one-byte fields
// need a range check of their own in the caller.
bool parse_kv(const std::string& w, std::string* key, uint32_t* value, Bytes* hex_value) {
  const size_t eq = w.find('=');
  if (eq == std::string::npos) return false;
  *key = w.substr(0, eq);
  const std::string v = w.substr(eq + 1);
  if (*key == "dscp") return parse_hex({v}, 0, hex_value) && !hex_value->empty();
  return parse_number(v, 0xFFFF, value);
}

// Bytes as compact lower-case hexadecimal, as the descriptor is written elsewhere.
std::string compact_hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 0x0F];
  }
  return s;
}

// Returns the text unchanged, or nothing as soon as one character is no hexadecimal digit, so the
// caller's single test for empty text covers both missing and bad input.
std::string hex_digits_only(const std::string& s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
  return s;
}

}  // namespace

const char HhVerbs::kHelp[] =
    "\n"
    "HID host verbs (subsystem HH, a connection of their own; the device store is\n"
    "ZMLCTL_HID_STORE or /data/misc/bthid/zmlctl-devices):\n"
    "  hid enable              enables the HID host (first, once per daemon start)\n"
    "  hid disable             disables it\n"
    "  hid add ADDR [dscp=HEX] [subclass=N] [attr=N] [app=N] [vid=N] [pid=N] [ver=N] [ctry=N]\n"
    "                          adds a device with its descriptor (missing fields from the store)\n"
    "  hid connect ADDR [cod=N]  connects (an unknown device is learnt by SDP first);\n"
    "                          waits for the open and the device information\n"
    "  hid disconnect ADDR     closes the connection; waits for the close\n"
    "  hid unplug ADDR         virtual cable unplug; waits for it\n"
    "  hid send ADDR HEX       sends an output report on the interrupt channel\n"
    "  hid set-report ADDR TYPE HEX  SET_REPORT of type 1 input, 2 output, 3 feature\n"
    "  hid wait open|close|unplug|info ADDR  waits for the device's event\n"
    "  hid list                the devices the daemon knows, connected or not, with\n"
    "                          those kept in the store\n";

// Building the object reads the store but opens no connection: client is called only when a verb
// needs the daemon. An empty ZMLCTL_HID_STORE counts as unset.
HhVerbs::HhVerbs(std::function<Client*()> client, int timeout_ms)
    : client_(std::move(client)), timeout_ms_(timeout_ms) {
  const char* env = std::getenv("ZMLCTL_HID_STORE");
  store_path_ = env != nullptr && env[0] != '\0' ? env : kDefaultStore;
  load();
}

// Reads one device per line, the address first and KEY=VALUE words after it, as save() writes
// them. A store that cannot be opened gives no lines and so an empty table.
void HhVerbs::load() {
  std::ifstream in(store_path_);
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string addr;
    uint8_t a[6];
    // A line that does not start with a valid address is skipped whole, whereas a bad word further
    // on costs only that word.
    if (!(ls >> addr) || !parse_addr(addr, a)) continue;
    HidDevice d;
    for (std::string w; ls >> w;) {
      std::string key;
      uint32_t v = 0;
      Bytes b;
      // The state is text, so it must be taken before parse_kv, which would refuse it as a number.
      if (w.rfind("state=", 0) == 0) {
        d.state = w.substr(6);
        continue;
      }
      if (!parse_kv(w, &key, &v, &b)) continue;
      if (key == "dscp") d.dscp = b;
      else if (key == "attr") d.attr_mask = static_cast<uint16_t>(v);
      else if (key == "subclass") d.sub_class = static_cast<uint8_t>(v);
      else if (key == "app") d.app_id = static_cast<uint8_t>(v);
      else if (key == "vid") d.vendor_id = static_cast<uint16_t>(v);
      else if (key == "pid") d.product_id = static_cast<uint16_t>(v);
      else if (key == "ver") d.version = static_cast<uint16_t>(v);
      else if (key == "ctry") d.ctry_code = static_cast<uint8_t>(v);
    }
    // The key is the address as addr_text writes it, the same form the verbs and events look up.
    // When an address occurs twice, the later line wins.
    devices_[addr_text(a)] = d;
  }
}

// Rewrites the whole store from devices_, so a device must be in the table to survive. The words
// must stay readable by load().
void HhVerbs::save() const {
  std::ofstream out(store_path_, std::ios::trunc);
  if (!out) return;  // no store here: the devices live for this run only
  char buf[160];
  for (const auto& [addr, d] : devices_) {
    std::snprintf(buf, sizeof(buf), "%s attr=0x%04x subclass=0x%02x app=%u vid=0x%04x pid=0x%04x ver=0x%04x ctry=0x%02x",
                  addr.c_str(), d.attr_mask, d.sub_class, d.app_id, d.vendor_id, d.product_id, d.version,
                  d.ctry_code);
    out << buf;
    // The descriptor is streamed separately because its length varies and buf is sized for the
    // short fields only. An empty one is left out, since parse_kv refuses dscp= without digits.
    if (!d.dscp.empty()) out << " dscp=" << compact_hex(d.dscp.data(), d.dscp.size());
    out << " state=" << d.state << "\n";
  }
}

// Registers for the HH subsystem once per object. A failed registration leaves registered_ false,
// so the next verb tries again.
bool HhVerbs::ensure_hh() {
  Client* c = client_();
  if (c == nullptr) return false;
  if (registered_) return true;
  registered_ = register_or_say(c, ZMLIF_SUB_HH, timeout_ms_, "HH (HID host)");
  return registered_;
}

// Everything sent to the daemon passes through here, so no request goes out before the
// registration that ensure_hh makes. True means the message was handed to the connection, not that
// the daemon accepted it.
bool HhVerbs::send(uint16_t id, const Bytes& params) {
  if (!ensure_hh()) return false;
  if (!client_()->send(id, ZMLIF_SUB_HH, params)) {
    std::fprintf(stderr, "zmlctl: connection to the daemon lost\n");
    return false;
  }
  return true;
}

// Each message goes through handle() before done() sees it, so the line is printed and devices_ is
// updated by the time a verb looks at the result. Messages that do not match are still handled,
// not kept for a later wait.
bool HhVerbs::wait(const std::function<bool(const Msg&)>& done, int timeout_ms, Msg* out) {
  Client* c = client_();
  if (c == nullptr) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The time left is worked out anew on each pass, so unrelated events cannot stretch the wait:
    // with 5000 ms allowed and an event after 3000 ms, the next recv gets about 2000 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    Msg m;
    if (!c->recv(&m, static_cast<int>(left.count()))) {
      if (c->closed()) std::fprintf(stderr, "zmlctl: connection closed by the daemon\n");
      return false;
    }
    handle(m);
    if (done(m)) {
      if (out) *out = m;
      return true;
    }
  }
}

std::string hh_event_text(const Msg& m) {
  if (!is_hh_event(m.id) || m.id == ZMLIF_HH_DEVS_EVT) return "";  // the list prints those
  char buf[200];
  // The information event has a layout of its own: after the address come attributes, subclass,
  // application, vendor, product, version, country and a descriptor length that says how many
  // bytes follow.
  if (m.id == ZMLIF_HH_HID_INFO_EVT) {
    zml::ByteReader r(m.params.data(), m.params.size());
    uint8_t a[6];
    r.bytes(a, 6);
    const uint16_t attr = r.le16();
    const uint8_t sub = r.u8(), app = r.u8();
    const uint16_t vid = r.le16(), pid = r.le16(), ver = r.le16();
    const uint8_t ctry = r.u8();
    const uint16_t dl = r.le16();
    const uint8_t* d = r.view(dl);
    // One check after the last read covers all fields, and it must come before d is used, as the
    // length is taken from the message itself.
    if (!r.ok()) return "[HID] device information (malformed)";
    std::snprintf(buf, sizeof(buf),
                  "[HID] Device %s attr=0x%04x subclass=0x%02x app=%u vendor=0x%04x product=0x%04x version=0x%04x "
                  "country=0x%02x descriptor=",
                  addr_text(a).c_str(), attr, sub, app, vid, pid, ver, ctry);
    // The descriptor is appended outside buf, so its length is not bound by the 200 bytes; an
    // absent one prints as "-".
    return buf + (dl ? compact_hex(d, dl) : std::string("-"));
  }
  const ShortEvt e = short_evt(m);
  if (!e.ok) return std::string("[HID] ") + dump_msg_id(m.id) + " (malformed)";
  const std::string addr = addr_text(e.addr);
  const std::string st = std::to_string(e.status) + " (" + status_text(e.status) + ")";
  switch (m.id) {
    case ZMLIF_HH_ENABLE_EVT:
      return "[HID] Enabled status=" + st;
    case ZMLIF_HH_DISABLE_EVT:
      return "[HID] Disabled status=" + st;
    case ZMLIF_HH_OPEN_EVT:
      // A failed open prints its reason, for example status 9 ends the line with "status=9 (device
      // table full)".
      return e.status == 0 ? "[HID] Connected " + addr : "[HID] Connect " + addr + " failed status=" + st;
    case ZMLIF_HH_CLOSE_EVT:
      return "[HID] Disconnected " + addr + " status=" + st;
    case ZMLIF_HH_VUP_EVT:
      return "[HID] Unplugged " + addr + " status=" + st;
    default:
      return "";
  }
}

// Prints a message and carries its effect into devices_ and the store. Both wait() and
// on_message() come here, so the table follows events whether or not a verb is waiting for them.
void HhVerbs::handle(const Msg& m) {
  if (!is_hh_event(m.id)) {
    std::printf("< %s\n", describe(m).c_str());
    std::fflush(stdout);
    return;
  }
  if (m.id == ZMLIF_HH_DEVS_EVT) return;  // the list verb takes them
  std::printf("%s\n", hh_event_text(m).c_str());
  std::fflush(stdout);
  zml::ByteReader r(m.params.data(), m.params.size());
  uint8_t a[6];
  // Enable and disable events concern the host and not a device, so they must not reach the table.
  if (!r.bytes(a, 6) || m.id == ZMLIF_HH_ENABLE_EVT || m.id == ZMLIF_HH_DISABLE_EVT) return;
  const std::string addr = addr_text(a);
  if (m.id == ZMLIF_HH_HID_INFO_EVT) {
    // Creates the entry when the address is new, so a device learnt during connect can later be
    // given back by add.
    HidDevice& d = devices_[addr];
    d.attr_mask = r.le16();
    d.sub_class = r.u8();
    d.app_id = r.u8();
    d.vendor_id = r.le16();
    d.product_id = r.le16();
    d.version = r.le16();
    d.ctry_code = r.u8();
    const uint16_t dl = r.le16();
    const uint8_t* p = r.view(dl);
    // Only a complete event with a descriptor replaces the stored one; an empty descriptor leaves
    // the earlier bytes in place.
    if (r.ok() && dl > 0) d.dscp.assign(p, p + dl);
    d.state = "connected";
    save();
    return;
  }
  const ShortEvt e = short_evt(m);
  auto it = devices_.find(addr);
  if (it == devices_.end()) {
    // An unknown address enters the table only through a successful open. Failed opens, closes and
    // unplugs of unknown devices leave no entry behind.
    if (m.id != ZMLIF_HH_OPEN_EVT || e.status != 0) return;
    it = devices_.emplace(addr, HidDevice{}).first;
  }
  if (m.id == ZMLIF_HH_OPEN_EVT && e.status == 0) it->second.state = "connected";
  else if (m.id == ZMLIF_HH_CLOSE_EVT && e.status != BTAPP_HH_ST_NOT_OPENED) it->second.state = "disconnected";
  else if (m.id == ZMLIF_HH_VUP_EVT) it->second.state = "unplugged";
  save();
}

// True means the message was an HH event, even a device list event, for which handle() prints
// nothing.
bool HhVerbs::on_message(const Msg& m) {
  if (!is_hh_event(m.id)) return false;
  handle(m);
  return true;
}

// Verbs that take no address as their third word (enable, disable, list, wait) are dealt with
// first; the rest share the address test that follows them. A new verb must go on the right side
// of that test.
int HhVerbs::run(const Words& w) {
  if (w.empty() || w[0] != "hid") return -1;
  auto usage = [](const char* what) {
    std::fprintf(stderr, "zmlctl: usage: %s (zmlctl --help lists the verbs)\n", what);
    return 2;
  };
  if (w.size() < 2) return usage("hid VERB ...");
  const std::string& v = w[1];
  const size_t n = w.size();
  uint8_t addr[6] = {};
  const bool has_addr = n >= 3 && parse_addr(w[2], addr);
  const std::string addr_s = has_addr ? addr_text(addr) : "";
  // Builds a test for wait(): the given event id and, when the command named an address, that
  // address too. With enable and disable addr_s is empty, so the id alone decides. Both values are
  // captured by copy, so the test stays valid after event_for returns.
  auto event_for = [&](uint16_t id) {
    return [id, addr_s](const Msg& m) {
      if (m.id != id) return false;
      const ShortEvt e = short_evt(m);
      return addr_s.empty() || addr_text(e.addr) == addr_s;
    };
  };
  auto addr_params = [&]() { return Bytes(addr, addr + 6); };

  if (v == "enable" || v == "disable") {
    if (n != 2) return usage(("hid " + v).c_str());
    const bool en = v == "enable";
    if (!send(en ? ZMLIF_HH_ENABLE : ZMLIF_HH_DISABLE, {})) return 1;
    Msg m;
    if (!wait(event_for(en ? ZMLIF_HH_ENABLE_EVT : ZMLIF_HH_DISABLE_EVT), timeout_ms_, &m)) {
      std::fprintf(stderr, "zmlctl: no answer to hid %s\n", v.c_str());
      return 1;
    }
    return short_evt(m).status == 0 ? 0 : 1;
  }
  if (v == "list") {
    if (n != 2) return usage("hid list");
    // The daemon says which devices it knows and which are open, whoever
    // listened when it learnt them; the store adds what this side kept of
    // the others.
    if (!send(ZMLIF_HH_GET_DEVS, {})) return 1;
    std::set<std::string> listed;  // the addresses the daemon gave
    // Works as the done() test of wait() but also merges each entry into devices_, so it returns
    // false for entries that are taken and not yet the last.
    auto take = [&](const Msg& m) {
      if (m.id != ZMLIF_HH_DEVS_EVT) return false;
      zml::ByteReader r(m.params.data(), m.params.size());
      const uint8_t index = r.u8(), total = r.u8(), state = r.u8();
      uint8_t a[6];
      r.bytes(a, 6);
      HidDevice got;
      got.attr_mask = r.le16();
      got.sub_class = r.u8();
      got.app_id = r.u8();
      got.vendor_id = r.le16();
      got.product_id = r.le16();
      got.version = r.le16();
      got.ctry_code = r.u8();
      const uint16_t dl = r.le16();
      const uint8_t* dscp = r.view(dl);
      if (!r.ok()) return false;
      // A total of zero is the daemon's answer when it has no devices; the other fields then
      // describe nothing and are not stored.
      if (total == 0) return true;
      const std::string addr = addr_text(a);
      const bool open = state == BTAPP_HH_DEV_OPEN;
      listed.insert(addr);
      const auto it = devices_.find(addr);
      // All-zero vendor and product with no descriptor means the entry does not describe the
      // device, so what the store holds for it is kept.
      const bool described = got.vendor_id != 0 || got.product_id != 0 || dl > 0;
      if (it == devices_.end()) {
        got.state = open ? "connected" : "added";
        if (dl > 0) got.dscp.assign(dscp, dscp + dl);
        devices_[addr] = got;
      } else if (open) {
        // For an open device the daemon's values replace the stored ones. For one that is known
        // but not open, only a stale "connected" state is corrected.
        HidDevice& d = it->second;
        d.state = "connected";
        d.attr_mask = got.attr_mask;
        d.sub_class = got.sub_class;
        d.app_id = got.app_id;
        if (described) {
          d.vendor_id = got.vendor_id;
          d.product_id = got.product_id;
          d.version = got.version;
          d.ctry_code = got.ctry_code;
        }
        if (dl > 0) d.dscp.assign(dscp, dscp + dl);
      } else if (it->second.state == "connected") {
        it->second.state = "disconnected";
      }
      // The entry whose index reaches the total ends the wait: with three devices, index 2 keeps
      // waiting and index 3 finishes.
      return index >= total;
    };
    if (!wait(take, timeout_ms_)) {
      std::fprintf(stderr, "zmlctl: the daemon did not list its HID devices\n");
      return 1;
    }
    // What this side saw connected and the daemon does not hold open is not
    // connected any more.
    for (auto& [a, d] : devices_)
      if (d.state == "connected" && listed.count(a) == 0) d.state = "disconnected";
    save();
    if (devices_.empty()) std::printf("No HID devices known\n");
    for (const auto& [a, d] : devices_)
      std::printf("Device %s %s subclass=0x%02x app=%u vendor=0x%04x product=0x%04x descriptor %zu bytes\n",
                  a.c_str(), d.state.c_str(), d.sub_class, d.app_id, d.vendor_id, d.product_id, d.dscp.size());
    std::fflush(stdout);
    return 0;
  }
  if (v == "wait") {
    static const std::map<std::string, uint16_t> kEvents = {{"open", ZMLIF_HH_OPEN_EVT},
                                                            {"close", ZMLIF_HH_CLOSE_EVT},
                                                            {"unplug", ZMLIF_HH_VUP_EVT},
                                                            {"info", ZMLIF_HH_HID_INFO_EVT}};
    uint8_t a[6];
    // The word count is tested before w[2] is read, and the end iterator it gives otherwise stops
    // the next condition before w[3] is touched.
    const auto ev = n == 4 ? kEvents.find(w[2]) : kEvents.end();
    if (ev == kEvents.end() || !parse_addr(w[3], a)) return usage("hid wait open|close|unplug|info ADDR");
    if (!ensure_hh()) return 1;
    const std::string want = addr_text(a);
    const uint16_t id = ev->second;
    // The size is checked first because addr_text reads six bytes straight from the parameters.
    // The status is not looked at, so a failed open also ends "wait open".
    auto done = [id, want](const Msg& m) {
      if (m.id != id || m.params.size() < 6) return false;
      return addr_text(m.params.data()) == want;
    };
    if (!wait(done, timeout_ms_)) {
      std::fprintf(stderr, "zmlctl: no %s event of %s\n", w[2].c_str(), want.c_str());
      return 1;
    }
    return 0;
  }
  if (!has_addr) return usage(("hid " + v + " ADDR ...").c_str());

  if (v == "add") {
    HidDevice d;
    // Starts from the stored device, so words on the command line override single fields and the
    // others keep their stored values.
    if (auto it = devices_.find(addr_s); it != devices_.end()) d = it->second;
    for (size_t i = 3; i < n; ++i) {
      std::string key;
      uint32_t val = 0;
      Bytes b;
      if (!parse_kv(w[i], &key, &val, &b)) return usage("hid add ADDR [KEY=VALUE...]");
      // A one-byte key with too large a value matches no branch and ends in the usage error:
      // subclass=256 passes parse_kv but fails its 0xFF test.
      if (key == "dscp") d.dscp = b;
      else if (key == "attr") d.attr_mask = static_cast<uint16_t>(val);
      else if (key == "subclass" && val <= 0xFF) d.sub_class = static_cast<uint8_t>(val);
      else if (key == "app" && val <= 0xFF) d.app_id = static_cast<uint8_t>(val);
      else if (key == "vid") d.vendor_id = static_cast<uint16_t>(val);
      else if (key == "pid") d.product_id = static_cast<uint16_t>(val);
      else if (key == "ver") d.version = static_cast<uint16_t>(val);
      else if (key == "ctry" && val <= 0xFF) d.ctry_code = static_cast<uint8_t>(val);
      else return usage("hid add ADDR [dscp=HEX] [subclass=N] [attr=N] [app=N] [vid=N] [pid=N] [ver=N] [ctry=N]");
    }
    if (d.dscp.empty()) {
      std::fprintf(stderr, "zmlctl: no descriptor known for %s (give dscp=HEX, or connect once)\n", addr_s.c_str());
      return 1;
    }
    if (d.dscp.size() > ZMLIF_TX_MAX_PARAMS - BTAPP_HH_INFO_FIXED_LEN - 6) {
      std::fprintf(stderr, "zmlctl: a descriptor of %zu bytes does not fit a message\n", d.dscp.size());
      return 2;
    }
    Bytes p = addr_params();
    // BTAPP_HH_INFO_FIXED_LEN counts the six address bytes already in p, hence the subtraction.
    // The writes below must keep the field order in which handle() reads an information event.
    p.resize(6 + BTAPP_HH_INFO_FIXED_LEN - 6 + d.dscp.size());
    zml::ByteWriter wr(p.data() + 6, p.size() - 6);
    wr.le16(d.attr_mask);
    wr.u8(d.sub_class);
    wr.u8(d.app_id);
    wr.le16(d.vendor_id);
    wr.le16(d.product_id);
    wr.le16(d.version);
    wr.u8(d.ctry_code);
    wr.le16(static_cast<uint16_t>(d.dscp.size()));
    wr.bytes(d.dscp.data(), d.dscp.size());
    if (!send(ZMLIF_HH_HID_INFO, p)) return 1;
    // Stored only after the send went through, so a lost connection leaves table and store as they
    // were. The verb waits for no answer.
    devices_[addr_s] = d;
    save();
    std::printf("Added %s subclass=0x%02x descriptor %zu bytes\n", addr_s.c_str(), d.sub_class, d.dscp.size());
    std::fflush(stdout);
    return 0;
  }
  if (v == "connect") {
    // The top two bits of the subclass choose the default: 0x80 alone gives the pointing class,
    // while 0x40, 0xC0 and an unknown device give the keyboard class. A cod= word replaces either.
    uint32_t cod = kCodKeyboard;
    if (auto it = devices_.find(addr_s); it != devices_.end() && (it->second.sub_class & 0xC0) == 0x80)
      cod = kCodPointing;
    if (n == 4) {
      if (w[3].rfind("cod=", 0) != 0 || !parse_number(w[3].substr(4), 0xFFFFFF, &cod))
        return usage("hid connect ADDR [cod=N]");
    } else if (n != 3) {
      return usage("hid connect ADDR [cod=N]");
    }
    Bytes p = addr_params();
    // Four bytes, low byte first: 0x002580 goes out as 80 25 00 00.
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(cod >> (8 * i)));
    if (!send(ZMLIF_HH_OPEN, p)) return 1;
    Msg m;
    if (!wait(event_for(ZMLIF_HH_OPEN_EVT), timeout_ms_, &m)) {
      std::fprintf(stderr, "zmlctl: no answer to hid connect %s\n", addr_s.c_str());
      return 1;
    }
    // The reason was already printed by handle() while waiting, so only the exit code is left to
    // give.
    if (short_evt(m).status != 0) return 1;
    if (!wait(event_for(ZMLIF_HH_HID_INFO_EVT), timeout_ms_)) {
      std::fprintf(stderr, "zmlctl: no device information from %s\n", addr_s.c_str());
      return 1;
    }
    return 0;
  }
  if (v == "disconnect" || v == "unplug") {
    if (n != 3) return usage(("hid " + v + " ADDR").c_str());
    const bool unplug = v == "unplug";
    if (!send(unplug ? ZMLIF_HH_VUP : ZMLIF_HH_CLOSE, addr_params())) return 1;
    Msg m;
    // A device that is not open is answered with a close event of its own status.
    auto done = [&](const Msg& x) {
      return event_for(ZMLIF_HH_CLOSE_EVT)(x) || (unplug && event_for(ZMLIF_HH_VUP_EVT)(x));
    };
    if (!wait(done, timeout_ms_, &m)) {
      std::fprintf(stderr, "zmlctl: no answer to hid %s %s\n", v.c_str(), addr_s.c_str());
      return 1;
    }
    // A close event with its own status, such as "device not opened", therefore makes the verb
    // return 1.
    return short_evt(m).status == 0 ? 0 : 1;
  }
  if (v == "send" || v == "set-report") {
    const bool set = v == "set-report";
    uint32_t type = kOutputReport;
    // Position of the report text: set-report has the type word before it. The count test must
    // come first below, as it guards the read of w[3]; type 0 is refused separately because the
    // number check bounds only the top.
    const size_t text_at = set ? 4 : 3;
    if (n != text_at + 1 || (set && (!parse_number(w[3], 3, &type) || type == 0)))
      return usage(set ? "hid set-report ADDR TYPE HEX" : "hid send ADDR HEX");
    const std::string text = hex_digits_only(w[text_at]);
    if (text.empty() || text.size() > 2 * BTAPP_HH_MAX_RPT)
      return usage("the report is 1 to 400 hexadecimal digits");
    // After the address come the type, three zero bytes, the report as text and a closing zero.
    // "hid send ADDR 01ff" gives 02 00 00 00, then the characters 0, 1, f, f, then 00; the digits
    // are not turned into bytes here.
    Bytes p = addr_params();
    p.push_back(static_cast<uint8_t>(type));
    p.insert(p.end(), 3, 0);
    p.insert(p.end(), text.begin(), text.end());
    p.push_back(0);
    if (!send(set ? ZMLIF_HH_SET_RPT : ZMLIF_HH_SEND_DATA, p)) return 1;
    std::printf("Sent %s %s\n", set ? "SET_REPORT" : "output report", text.c_str());
    std::fflush(stdout);
    return 0;
  }
  return usage(("unknown verb hid " + v).c_str());
}

}  // namespace zmlctl
