// zmlctl's device-manager verbs over the method/signal tunnel.
#include "tools/zmlctl/zmlctl_dm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include "adaptation/zml-if/server/zml_ifs.h"
#include "decoders/disp_hci_names.h"
#include "adaptation/zml-if/server/zml_ifs_ids.h"
#include "kernel/byte_stream.h"
#include "platform/properties.h"

namespace zmlctl {
namespace {

using Words = std::vector<std::string>;

// How long past its time a discoverability time-out keeps trying to reach
// a daemon whose device-manager subsystem another client holds.
constexpr int kDiscTimerRetrySec = 600;

// The ids that method() puts at the head of a tunnel call. The numbers are written out because the
// daemon reads the same ones: inserting or renumbering an entry changes which call is made. A gap
// is a number no verb here sends.
enum : uint16_t {
  M_GET_LOCAL_INFO = 1,
  M_START_DISCOVERY = 2,
  M_CANCEL_DISCOVERY = 3,
  M_GET_SCN = 4,
  M_GET_ALL_SERVICES = 6,
  M_CREATE_BONDING = 7,
  M_REMOVE_BONDING = 8,
  M_PIN_REPLY = 9,
  M_PIN_NEG_REPLY = 10,
  M_AUTHORIZE_RSP = 11,
  M_SET_MODE = 12,
  M_SET_NAME = 13,
  M_RESOLVE_NAME = 14,
  M_SSP_CONFIRM_REPLY = 16,
  M_DISC_RMT_DEV = 17,
  M_ADD_SDP_REC = 18,
  M_DEL_SDP_REC = 19,
  M_SET_TESTMODE = 20,
  M_FETCH_DI = 21,
};
// The ids that arrive in the first two bytes of a tunnel signal and that handle() and the verbs'
// predicates compare with. Zero must stay unused: pump() passes it to a predicate to say that a
// prompt was answered and no signal came.
enum : uint16_t {
  S_LOCAL_INFO = 39,
  S_DISCOVERY_STARTED = 40,
  S_DISCOVERY_COMPLETE = 41,
  S_DEVICE_FOUND = 42,
  S_RMT_NAME = 43,
  S_RMT_SERVICE_CHANNEL = 44,
  S_RMT_SERVICES = 45,
  S_PIN_REQ = 46,
  S_AUTHORIZE_REQ = 47,
  S_AUTH_COMP = 48,
  S_IO_CAP_REQ = 49,
  S_IO_CAP_RSP = 50,
  S_LINK_DOWN = 51,
  S_SSP_CFM_REQ = 52,
  S_SSP_KEY_NOTIF = 53,
  S_LINK_UP = 54,
  S_SDP_REC_HANDLE = 55,
  S_TESTMODE_STATE = 56,
  S_DI_INFO = 57,
  S_DI_REC = 58,
};

// One row serves two purposes: id is the bit number in the mask that answers a service query and
// also the service number of an authorization request. rfcomm decides whether the services verb
// asks for a channel as well.
struct ServiceName {
  uint8_t id;
  uint16_t uuid;
  const char* name;
  bool rfcomm;
};
// Since an id is used as a shift count on a 32-bit mask, it must stay below 32. A mask of
// 0x00000042 has bits 1 and 6 set and so lists Serial Port and Handsfree.
constexpr ServiceName kServices[] = {
    {0, 0x1200, "PnP Information", false},    {1, 0x1101, "Serial Port", true},
    {2, 0x1103, "Dial-up Networking", true},  {3, 0x1111, "Fax", true},
    {4, 0x1102, "LAN Access", true},          {5, 0x1108, "Headset", true},
    {6, 0x111E, "Handsfree", true},           {7, 0x1105, "OBEX Object Push", true},
    {8, 0x1106, "OBEX File Transfer", true},  {9, 0x1109, "Cordless Telephony", false},
    {10, 0x1110, "Intercom", false},          {11, 0x1104, "IrMC Sync", true},
    {12, 0x1118, "Direct Printing", true},    {13, 0x111B, "Imaging Responder", true},
    {14, 0x1115, "PAN User", false},          {15, 0x1116, "Network Access Point", false},
    {16, 0x1117, "Group Network", false},     {17, 0x112D, "SIM Access", true},
    {18, 0x110B, "Audio Sink", false},        {19, 0x110E, "A/V Remote Control", false},
    {20, 0x1124, "Human Interface Device", false}, {21, 0x1304, "Video Source", false},
    {22, 0x112F, "Phonebook Access Server", true}, {23, 0x1112, "Headset Audio Gateway", true},
    {24, 0x111F, "Handsfree Audio Gateway", true}, {25, 0x1132, "Message Access Server", true},
    {26, 0x1400, "Health Device", false},     {27, 0x112E, "Phonebook Access Client", false},
};

// run() looks here first and returns -1 for a word that is not listed, so a verb needs an entry
// here as well as its branch in run(). The same table feeds completions() and verbs().
const char* const kVerbs[] = {"power", "name", "discoverable", "connectable", "scan", "devices", "info",
                              "services", "did", "pair", "cancel-pair", "remove", "trust", "agent",
                              "add-record", "remove-record", "trace", "disconnect", "mirror"};

constexpr uint16_t kHciutilsSub = ZMLIF_SUB_HCIUTILS;
constexpr uint16_t kMirrorEnable = ZMLIF_HCIUTILS_ENABLE, kMirrorDisable = ZMLIF_HCIUTILS_DISABLE,
                   kMirrorAddFilter = ZMLIF_HCIUTILS_ADD_FILTER, kMirrorRemoveFilter = ZMLIF_HCIUTILS_REMOVE_FILTER;
constexpr uint16_t kMirrorNotify = ZMLIF_HCIUTILS_NOTIFY_EVT;

// An HCI command's or event's name from the decoders' one table of them,
// written as words ("HCI_Link_Key_Notification": "Link Key Notification").
std::string hci_words(const char* name) {
  // Caught before the string is built, because constructing a std::string from a null pointer is
  // undefined.
  if (name == nullptr) return "Unknown";
  std::string s = name;
  if (s.rfind("HCI_", 0) == 0) s.erase(0, 4);
  std::replace(s.begin(), s.end(), '_', ' ');
  return s;
}

// Reads least significant byte first: 34 12 gives 0x1234. A field that reaches past the end reads
// as 0, so a short message yields zeros and not an out-of-bounds read.
uint16_t le16(const Bytes& p, size_t at) { return at + 2 <= p.size() ? static_cast<uint16_t>(p[at] | p[at + 1] << 8) : 0; }
// As le16, for four bytes. A missing field cannot be told from a real zero, which is why handle()
// overwrites a known device class in its prompt cases only when the value read is not zero.
uint32_t le32(const Bytes& p, size_t at) {
  return at + 4 <= p.size() ? static_cast<uint32_t>(p[at] | p[at + 1] << 8 | p[at + 2] << 16 | p[at + 3] << 24) : 0;
}
// Ends at a NUL, at the end of the message or after max bytes, whichever comes first, so the
// sender need not terminate a field. A start beyond the end gives an empty text.
std::string text_at(const Bytes& p, size_t at, size_t max) {
  std::string s;
  for (size_t i = at; i < p.size() && i < at + max && p[i] != 0; ++i) s.push_back(static_cast<char>(p[i]));
  return s;
}
Bytes addr_bytes(const uint8_t a[6]) { return Bytes(a, a + 6); }

constexpr uint16_t kAvEventSignal = 60;  // DTUN_SIG_AM_AV_EVENT, for the AV verbs

// An id outside the table still gives a text, so the result can go straight into a %s.
const char* service_name(uint8_t id) {
  for (const ServiceName& s : kServices)
    if (s.id == id) return s.name;
  return "unknown service";
}

// How long a question waits for its typed answer when no verb's deadline
// comes first: the pairing's own time-out at the daemon ends it earlier.
constexpr int kPromptMs = 60000;

// Set by SIGINT or SIGTERM while an agent stays: the agent ends its wait.
volatile sig_atomic_t g_stop_agent = 0;
// Only sets a flag, as little else is allowed in a signal handler. pump() tests the flag on each
// turn and does the refusing and returning there.
extern "C" void stop_agent(int) { g_stop_agent = 1; }

// The handlers of a staying agent, the previous ones back at its end. The
// handlers interrupt poll (no SA_RESTART).
struct StopOnSignal {
  struct sigaction old_int {}, old_term {};
  StopOnSignal() {
    // Cleared before the handlers are installed, so that a signal that comes right after the
    // installation is kept and not wiped.
    g_stop_agent = 0;
    struct sigaction sa {};
    sa.sa_handler = stop_agent;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
  }
  // The old handlers go back first and the flag is cleared last: a signal that lands in between
  // would otherwise leave it set, and the pump() of the next verb would stop at once.
  ~StopOnSignal() {
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    g_stop_agent = 0;
  }
};

// The bonds seen by earlier sessions are kept in the phone's settings store,
// one setting per device: PREFIX and the address's 12 hexadecimal digits.
constexpr const char* kBondPrefix = "zmlctl.bond.";

// The daemon's process id and start time: the bonds of another instance are
// gone (the daemon keeps its bonds in memory only).
std::string daemon_instance(int pid) {
  // An empty result means that no instance is known, and load_store() and store_device() then both
  // leave the settings store alone.
  if (pid <= 0) return "";
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(f, stat);
  // The last ')' is searched for, not the first, because the command name may itself hold blanks
  // and parentheses and would shift the count of fields.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream in(stat.substr(close + 1));
  std::string field;
  // Field 22 (start time); fields 3 onwards follow the command's ')'.
  for (int i = 3; i <= 22 && (in >> field); ++i) {
  }
  // Process 412 with start time 9731 gives "412:9731". The start time tells apart two daemons that
  // got the same process id one after the other.
  return std::to_string(pid) + ":" + field;
}

// The values are HCI error codes. A code not listed reads just "failure", so the pairing result
// prints the number beside the text.
const char* reason_text(uint8_t st) {
  switch (st) {
    case 0: return "success";
    case 4: return "page timeout";
    case 5: return "authentication failure";
    case 6: return "PIN or key missing";
    case 8: return "connection timeout";
    case 0x13: return "remote user terminated connection";
    case 0x16: return "connection terminated by local host";
    case 0x18: return "pairing not allowed";
    default: return "failure";
  }
}

}  // namespace

const char DmVerbs::kHelp[] =
    "Device-manager verbs (ADDR: AA:BB:CC:DD:EE:FF):\n"
    "  power on|off            switch the framework side on (local address) or off (the\n"
    "                          links this zmlctl saw come up are closed first)\n"
    "  name NAME               set the local name\n"
    "  discoverable on|off [SECONDS]  discoverable (and connectable); SECONDS: limited, and off\n"
    "                          again after that time (the verb returns at once; a helper\n"
    "                          process keeps the time, also after zmlctl ended)\n"
    "  connectable on|off      connectable without being discoverable, or neither\n"
    "  scan on|off             search for devices (printed as found, strongest first in 'devices')\n"
    "  devices                 devices found or paired in this session\n"
    "  info ADDR               what is known of a device, with its name read again\n"
    "  services ADDR           services of a device by name, with the RFCOMM channel\n"
    "  did ADDR                device-identification records of a device\n"
    "  pair ADDR               pair, answering prompts (or by the --agent policy)\n"
    "  cancel-pair ADDR        refuse the pending PIN request of a device\n"
    "  trust ADDR              grant and trust the pending authorization of a device\n"
    "  agent [SECONDS]         answer pairing prompts until a pairing completes\n"
    "  agent stay [SECONDS]    answer pairing and authorization requests until the time is up\n"
    "                          (none: until interrupted), printing each answer\n"
    "  remove ADDR [CLASS]     forget a bond; CLASS: the device class code (0x0540 keyboard,\n"
    "                          0x05C0 keyboard with pointer, 0x0580 pointer), else the one seen\n"
    "  add-record UUID CHANNEL NAME   publish a service record (UUID 0xNNNN or 128-bit) for\n"
    "                          the socket listening on CHANNEL (one is opened when none listens)\n"
    "  remove-record HANDLE    withdraw a published record\n"
    "  disconnect ADDR         disconnect a device\n"
    "  trace LAYER LEVEL       set a stack layer's trace level (numbers)\n"
    "  mirror on OPCODE        print HCI commands and events with this opcode or event\n"
    "                          code (0xFFFF: all) as they pass, secrets zeroed; mirror off\n"
    "Options for prompts: --agent ask|auto|refuse (default ask: a line of standard input\n"
    "answers; its end, the verb's deadline or 60 s without an answer refuse), --pin PIN.\n";

// This upper-case form is the key of devices_ and the entry of order_ and links_, all compared as
// plain strings, so an address must pass through here before it is looked up. It takes 17
// characters and a NUL, and reads six bytes without a length check of its own.
std::string addr_text(const uint8_t* a) {
  char s[18];
  std::snprintf(s, sizeof(s), "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return s;
}

// Exactly six conversions must succeed: a seventh means that something followed the address.
// "1:02:03:04:05:06x" has the right 17 characters, but its x fills tail and it is rejected. Lower
// case is accepted, and out is written only on success.
bool parse_addr(const std::string& s, uint8_t out[6]) {
  unsigned v[6];
  char tail;
  if (s.size() != 17 || std::sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
    return false;
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(v[i]);
  return true;
}

// The major class is bits 8 to 12. For 0x5A020C the shift gives 0x5A02 and the mask 2, hence
// "Phone"; a number past the table's end gives "Uncategorized".
std::string cod_text(uint32_t cod) {
  static const char* const major[] = {"Miscellaneous", "Computer", "Phone", "Network", "Audio/Video", "Peripheral",
                                      "Imaging", "Wearable", "Toy", "Health"};
  const unsigned m = (cod >> 8) & 0x1F;
  return m < sizeof(major) / sizeof(major[0]) ? major[m] : "Uncategorized";
}

// A time still running when the object ends goes to a helper process, so the device does not stay
// discoverable because zmlctl has ended. With no time running this does nothing.
DmVerbs::~DmVerbs() { hand_over_discoverable_timer(); }

// Fills devices_ with the bonds that earlier sessions recorded for this same daemon. It needs the
// connection, for the daemon's process id, and ensure_dtun() calls it once, right after the
// registration.
void DmVerbs::load_store() {
  Client* c = client_();
  instance_ = c ? daemon_instance(c->peer_pid()) : "";
  if (instance_.empty()) return;
  // The callback is a lambda without captures, so that it converts to a plain function pointer;
  // the object reaches it through the cookie.
  struct Seen {
    DmVerbs* self;
  } seen{this};
  property_list(
      [](const char* key, const char* value, void* cookie) {
        DmVerbs* self = static_cast<Seen*>(cookie)->self;
        const std::string k = key;
        if (k.compare(0, std::strlen(kBondPrefix), kBondPrefix) != 0 || k.size() != std::strlen(kBondPrefix) + 12) return;
        // INSTANCE CLASS NAME...: the bonds of another daemon instance are gone.
        std::istringstream in(value);
        std::string inst, cls, name;
        uint32_t cod = 0;
        // A setting that does not parse, or that names another daemon instance, is passed over and
        // left in the store. The limit of 0xFFFFFF matches the 24 bits store_device() writes.
        if (!(in >> inst >> cls) || inst != self->instance_ || !parse_number(cls, 0xFFFFFF, &cod)) return;
        std::getline(in, name);
        if (!name.empty() && name[0] == ' ') name.erase(0, 1);
        std::string at;
        // Puts the colons back that the key leaves out: "0A1B2C3D4E5F" becomes
        // "0A:1B:2C:3D:4E:5F", the form parse_addr() takes.
        for (size_t i = 0; i < 12; i += 2) at += (at.empty() ? "" : ":") + k.substr(std::strlen(kBondPrefix) + i, 2);
        uint8_t a[6];
        if (!parse_addr(at, a)) return;
        DmDevice& d = self->devices_[addr_text(a)];
        d.bonded = true;
        // Only gaps are filled: a class or name this session already learned from the device is
        // newer than the stored one.
        if (d.cod == 0) d.cod = cod;
        if (d.name.empty()) d.name = name;
      },
      &seen);
}

// Writes the device's present state, so callers change devices_ first and call this afterwards.
// Its bonded flag decides which of the two values below is written.
void DmVerbs::store_device(const std::string& at) {
  uint8_t a[6];
  if (instance_.empty() || !parse_addr(at, a)) return;
  char key[PROPERTY_KEY_MAX];
  std::snprintf(key, sizeof(key), "%s%02X%02X%02X%02X%02X%02X", kBondPrefix, a[0], a[1], a[2], a[3], a[4], a[5]);
  const DmDevice& d = devices_[at];
  if (!d.bonded) {
    property_set(key, "");
    return;
  }
  char value[PROPERTY_VALUE_MAX];
  // The blank at the end parts the class from the name, and load_store() strips it again. A full
  // value looks like "412:9731 0x5A020C My Phone".
  std::snprintf(value, sizeof(value), "%s 0x%06X ", instance_.c_str(), d.cod & 0xFFFFFF);
  // The name as far as it fits, control characters as blanks.
  std::string v = value;
  for (char ch : d.name) {
    if (v.size() + 1 >= sizeof(value)) break;
    // Without the cast, bytes from 0x80 up would be negative where char is signed, compare below
    // 0x20 and turn UTF-8 names into blanks.
    v.push_back(static_cast<unsigned char>(ch) < 0x20 ? ' ' : ch);
  }
  property_set(key, v.c_str());
}

// A default time point stands for no timer running. The time is only looked at when this is
// called, so the switch-off comes at the first call after it has passed.
void DmVerbs::tick() {
  if (disc_until_ == std::chrono::steady_clock::time_point{} || std::chrono::steady_clock::now() < disc_until_) return;
  // Cleared before the call, so the switch-off is tried once and a failed send is not repeated at
  // each tick. Mode 1 leaves the device connectable.
  disc_until_ = {};
  if (method(M_SET_MODE, {1})) std::printf("Discoverable off\n");
  std::fflush(stdout);
}

void DmVerbs::hand_over_discoverable_timer() {
  if (disc_until_ == std::chrono::steady_clock::time_point{}) return;
  const auto due = disc_until_;
  // Forgotten before the fork, so neither process holds a running timer afterwards and the time
  // cannot be handed over twice.
  disc_until_ = {};
  const pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "zmlctl: no helper for the time-out (%s); discoverable until switched off\n", std::strerror(errno));
    return;
  }
  if (pid > 0) return;
  // The helper: detached from the terminal and from zmlctl's output (a
  // reader of that output sees its end when zmlctl ends), it holds no
  // connection while it waits, so other clients may use the daemon.
  setsid();
  // Descriptors 0 to 2 are pointed at /dev/null and not just closed; a later open would otherwise
  // get one of these numbers and receive what is printed.
  const int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
  }
  // Drops what was inherited, the daemon connection included, and also the extra /dev/null
  // descriptor. It must follow the dup2 calls, which still need that one.
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  std::this_thread::sleep_until(due);
  // The device-manager subsystem takes one client at a time: while another
  // zmlctl holds it, try again until it is free (bounded).
  const auto give_up = due + std::chrono::seconds(kDiscTimerRetrySec);
  const std::string port = std::to_string(port_);
  while (std::chrono::steady_clock::now() < give_up) {
    {
      // A daemon that is gone ends the helper.
      std::string error;
      // This connection is only a probe: the temporary ends with the statement, so it is gone
      // before the child started below makes its own.
      if (!Client::connect(port_, 0, &error)) _exit(1);
    }
    // A child runs the ordinary verb in a fresh process. As "discoverable off" is given no time,
    // the child arms no timer and hands nothing over itself.
    const pid_t c = fork();
    if (c == 0) {
      execl("/proc/self/exe", "zmlctl", "--port", port.c_str(), "discoverable", "off", static_cast<char*>(nullptr));
      _exit(127);
    }
    int st = 0;
    if (c > 0 && waitpid(c, &st, 0) == c && WIFEXITED(st) && WEXITSTATUS(st) == 0) _exit(0);
    // 127 is the child's own code for a failed exec, which another try would not cure. Other
    // failures, such as a subsystem in use, go round again after 200 ms.
    if (c > 0 && WIFEXITED(st) && WEXITSTATUS(st) == 127) _exit(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  _exit(1);
}

// Only forgets the time and sends nothing: the caller sets the mode that is to hold from now on.
void DmVerbs::cancel_discoverable_timer() { disc_until_ = {}; }

// Every tunnel call passes through here. The registration happens at the first need, and the
// stored bonds are loaded exactly when it succeeds, so a verb that reads the bonds without a call
// must call this first.
bool DmVerbs::ensure_dtun() {
  Client* c = client_();
  if (c == nullptr) return false;
  if (registered_) return true;
  registered_ = register_or_say(c, ZMLIF_SUB_DTUN, timeout_ms_, "tunnel");
  if (registered_) load_store();
  return registered_;
}

int DmVerbs::remote_channel(const uint8_t addr[6], const Uuid& uuid) {
  // {unused, kind (0 16-bit, 2 128-bit), UUID (16 bytes: a short form in its
  // first two, least significant first), address}.
  Bytes q;
  // Both forms fill two bytes of head and 16 of UUID, so the address begins at offset 18 either
  // way and the query is 24 bytes. 0x1101 becomes 00 00 01 11, then 14 zeros.
  if (uuid.short16 != 0) {
    q = {0, 0, static_cast<uint8_t>(uuid.short16), static_cast<uint8_t>(uuid.short16 >> 8)};
    q.resize(18, 0);
  } else {
    q = {0, 2};
    q.insert(q.end(), uuid.be, uuid.be + 16);
  }
  q.insert(q.end(), addr, addr + 6);
  int scn = -1;
  // While this is set handle() prints no line of its own for the answer. The guard below clears it
  // on each way out, a failed send included.
  in_services_ = true;
  struct Clear {
    bool* f;
    ~Clear() { *f = false; }
  } clear{&in_services_};
  if (!method(M_GET_SCN, q)) return -1;
  wait([&](uint16_t id, const Bytes& p) {
    if (id != S_RMT_SERVICE_CHANNEL) return false;
    // The channel comes raised by 3: a byte of 8 means channel 5, and 3 or less means none. The
    // caller thus sees a positive channel, 0 for none, or -1 when the query was not sent or not
    // answered in time.
    scn = !p.empty() && p[0] > 3 ? p[0] - 3 : 0;
    return true;
  }, std::max(timeout_ms_, 20000));
  return scn;
}

// True means only that the call was sent. Results come later as signals, so a verb that needs one
// follows with wait() and a predicate that picks it out.
bool DmVerbs::method(uint16_t id, const Bytes& params) {
  if (!ensure_dtun()) return false;
  if (!client_()->send(ZMLIF_DTUN_METHOD_CALL, ZMLIF_SUB_DTUN, dtun_msg(id, params))) {
    std::fprintf(stderr, "zmlctl: connection to the daemon lost\n");
    return false;
  }
  return true;
}

bool DmVerbs::wait(const std::function<bool(uint16_t, const Bytes&)>& done, int timeout_ms) {
  return pump(done, Clock::now() + std::chrono::milliseconds(timeout_ms), false, nullptr);
}

// The loop behind each wait. done is asked after each signal and each settled prompt, and true is
// returned once it held. settle returns as soon as no prompt is open. others collects messages
// that are not tunnel signals; when it is null they are dropped. Time-out, interruption or a
// closed connection end the loop too.
bool DmVerbs::pump(const Done& done, Clock::time_point end, bool settle, std::vector<Msg>* others) {
  Client* c = client_();
  if (c == nullptr) return false;
  bool reached = false;  // done() held; a prompt still waiting is settled first
  for (;;) {
    // Typed input is taken before anything else in the turn, so a line already buffered is used at
    // once; poll would not report it again.
    if (prompt_.sig) {
      std::string line;
      switch (Input::get().take(&line)) {
        case Input::kLine: answer(line); break;
        case Input::kEof: refuse_unanswered("no answer (end of input)"); break;
        case Input::kNone: break;
      }
      // An answer is news to the waiter too (id 0: no signal).
      if (!prompt_.sig && !reached && done(0, Bytes{})) reached = true;
    }
    if ((reached || settle) && !prompt_.sig) return true;
    if (g_stop_agent) {
      if (prompt_.sig) refuse_unanswered("no answer (interrupted)");
      return reached;
    }
    const auto now = Clock::now();
    // An open question has its own limit, and the earlier of the two counts. With 90 s left for
    // the verb, a question is refused after 60 s and the loop goes on for the remaining time.
    const auto until = prompt_.sig ? std::min(end, prompt_.until) : end;
    if (now >= until) {
      if (prompt_.sig) {
        refuse_unanswered("no answer in time");
        if (!reached && done(0, Bytes{})) reached = true;
        if (now < end) continue;
      }
      return reached;
    }
    Msg m;
    // Tried before poll on each turn, so messages that have come in are worked off first and the
    // loop sleeps only when there are none.
    if (c->recv(&m, 0)) {
      if (m.id != ZMLIF_DTUN_SIGNAL_EVT || m.params.size() < 4) {
        if (others) others->push_back(std::move(m));
        continue;
      }
      const uint16_t id = le16(m.params, 0);
      const Bytes p(m.params.begin() + 4, m.params.end());
      // The mirror's HCI lines that came before this signal are printed
      // before it (the two sockets keep no order between them).
      drain_mirror();
      // State is updated before done is asked, and predicates build on that: the one of power off
      // just tests links_, from which handle() has already removed the link that went down.
      handle(id, p);
      // Not asked again once it held: most predicates store the answer they accept, and a later
      // signal could overwrite it while a prompt is still being settled.
      if (!reached && done(id, p)) reached = true;
      continue;
    }
    // Looked at only when recv has nothing left, so messages that came before the close are still
    // handled. An open prompt is withdrawn without a reply, as there is nobody left to send it to.
    if (c->closed()) {
      if (prompt_.sig) withdraw_prompt(prompt_.at, "the daemon closed the connection");
      std::fprintf(stderr, "zmlctl: connection closed by the daemon\n");
      return false;
    }
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {c->fd(), POLLIN, 0};
    // Standard input is watched only while a question is open, so other typed lines are left
    // alone. At its end it is left out, because poll would report it on every turn and the loop
    // would spin.
    const int in_at = prompt_.sig && !Input::get().at_eof() ? static_cast<int>(n) : -1;
    if (in_at >= 0) fds[n++] = {0, POLLIN, 0};
    const int mirror_at = mirror_ ? static_cast<int>(n) : -1;
    if (mirror_at >= 0) fds[n++] = {mirror_->fd(), POLLIN, 0};
    // The conversion cuts off fractions, so one is added: with 0.4 ms left a wait of 0 would make
    // the loop spin until the time is reached.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    // Sleeping at most 200 ms keeps the idle hook running during long waits, and keeps the value
    // within an int even when the end is the largest time point there is.
    const int pr = poll(fds, n, static_cast<int>(std::min<long long>(left, 200)));
    // An interrupted poll is no error: the next turn finds the flag that the signal handler set.
    if (pr < 0 && errno != EINTR) return false;
    if (pr <= 0) {
      if (pr == 0) run_idle_hook();
      continue;
    }
    if (in_at >= 0 && fds[in_at].revents) Input::get().fill();
    if (mirror_at >= 0 && fds[mirror_at].revents) drain_mirror();
  }
}

void DmVerbs::drain_mirror() {
  if (!mirror_) return;
  Msg m;
  // recv reads the socket only with whole milliseconds left: a few each.
  while (mirror_->recv(&m, 5)) on_message(m);
}

// Takes a message outside a wait of this class and returns whether it was one of its kinds.
// drain_mirror() sends the mirror's messages through here too.
bool DmVerbs::on_message(const Msg& m) {
  // The head is 7 bytes: type at 0, code at 4, data length at 6; the data follow.
  if (m.id == kMirrorNotify && m.params.size() >= 7) {
    const uint32_t type = le32(m.params, 0);
    const uint16_t code = le16(m.params, 4);
    // The stated length is cut to what arrived: a message of 12 bytes that claims 10 bytes of data
    // prints the 5 that are there.
    const size_t len = std::min<size_t>(m.params[6], m.params.size() - 7);
    if (type == 1)
      std::printf("HCI command 0x%04X %s:", code, hci_words(hcidisp::command_name(code)).c_str());
    else
      std::printf("HCI event 0x%02X %s:", code, hci_words(hcidisp::event_name(static_cast<uint8_t>(code))).c_str());
    for (size_t i = 0; i < len; ++i) std::printf(" %02x", m.params[7 + i]);
    std::printf("\n");
    std::fflush(stdout);
    return true;
  }
  if (m.id != ZMLIF_DTUN_SIGNAL_EVT || m.params.size() < 4) return false;
  handle(le16(m.params, 0), Bytes(m.params.begin() + 4, m.params.end()));
  if (prompt_.sig) {
    // A prompt outside a device-manager verb (at the shell's prompt, or
    // while another verb waits): answered here, the messages read meanwhile
    // kept for whoever waits on the connection.
    std::vector<Msg> others;
    // No signal is awaited, so the predicate never holds and settle ends the loop when the prompt
    // is gone. The end is fixed by the first question; another that comes meanwhile gets no time
    // beyond it.
    pump([](uint16_t, const Bytes&) { return false; }, prompt_.until, true, &others);
    if (Client* c = client_()) c->unread(std::move(others));
  }
  return true;
}

void DmVerbs::ask(uint16_t sig, const uint8_t addr[6], uint8_t service, const std::string& question) {
  // A question still open is refused first: one prompt at a time.
  if (prompt_.sig) refuse_unanswered("no answer (another request came)");
  // A sig other than 0 is what marks a prompt as open throughout the class. It is set after the
  // refusal above, because answering clears the whole prompt.
  prompt_.sig = sig;
  std::memcpy(prompt_.addr, addr, 6);
  prompt_.at = addr_text(addr);
  prompt_.service = service;
  prompt_.until = Clock::now() + std::chrono::milliseconds(kPromptMs);
  std::printf("%s", question.c_str());
  std::fflush(stdout);
}

void DmVerbs::answer(const std::string& line) {
  // Copied and cleared before the reply, so the prompt is closed even if the send fails and one
  // line answers one request only.
  const Prompt p = prompt_;
  prompt_ = Prompt{};
  switch (p.sig) {
    case S_PIN_REQ:
      reply_pin(p.addr, line);
      break;
    case S_SSP_CFM_REQ: {
      // Anything but these two words refuses, so a typing error never accepts a pairing.
      const bool yes = line == "yes" || line == "y";
      Bytes b = addr_bytes(p.addr);
      b.push_back(yes ? 1 : 0);
      method(M_SSP_CONFIRM_REPLY, b);
      if (!yes) std::printf("Pairing with %s refused\n", p.at.c_str());
      break;
    }
    case S_AUTHORIZE_REQ: {
      // 0 grants and trusts, 1 grants this request, 2 refuses; reply_authorization() uses the same
      // numbers to pick its text.
      const uint8_t rsp = line == "always" ? 0 : (line == "yes" || line == "y") ? 1 : 2;
      reply_authorization(p.addr, p.service, rsp, "");
      break;
    }
    default:
      break;
  }
  std::fflush(stdout);
}

// Goes through answer(), so the daemon gets an explicit refusal and is not left waiting for its
// own time-out.
void DmVerbs::refuse_unanswered(const char* why) {
  if (!prompt_.sig) return;
  std::printf("\n%s: refused\n", why);
  answer("");
}

// Closes a prompt without a reply, for a request that has ended by itself. The address is compared
// so that news of one device does not close the question of another.
void DmVerbs::withdraw_prompt(const std::string& addr, const char* why) {
  if (!prompt_.sig || prompt_.at != addr) return;
  prompt_ = Prompt{};
  std::printf("\nPrompt withdrawn: %s\n", why);
  std::fflush(stdout);
}

// A PIN has 1 to 16 bytes; any other length becomes a negative reply. The refusal is noted in
// pin_refused_, which the pair verb watches, and the note is made before the send so that it
// stands even if that fails.
void DmVerbs::reply_pin(const uint8_t addr[6], const std::string& pin) {
  if (pin.empty() || pin.size() > 16) {
    std::printf("PIN refused\n");
    pin_refused_ = addr_text(addr);
    method(M_PIN_NEG_REPLY, addr_bytes(addr));
    return;
  }
  Bytes b = addr_bytes(addr);
  b.push_back(static_cast<uint8_t>(pin.size()));
  b.insert(b.end(), pin.begin(), pin.end());
  method(M_PIN_REPLY, b);
}

// The number is sent as given; only the text printed for it is limited to the three known answers.
// The how text says which policy answered when nobody was asked.
void DmVerbs::reply_authorization(const uint8_t addr[6], uint8_t service, uint8_t rsp, const char* how) {
  Bytes b = addr_bytes(addr);
  b.push_back(service);
  b.push_back(rsp);
  method(M_AUTHORIZE_RSP, b);
  static const char* const kAnswers[] = {"granted and trusted", "granted", "refused"};
  std::printf("Authorization of service %u (%s) for %s: %s%s\n", service, service_name(service),
              addr_text(addr).c_str(), kAnswers[rsp < 3 ? rsp : 2], how);
}

// Handles each signal whether or not a verb waits for it: it updates devices_, order_ and links_,
// prints, and answers or asks what the daemon wants to know. Verbs therefore only add what is
// special to them.
void DmVerbs::handle(uint16_t id, const Bytes& p) {
  const std::string addr = p.size() >= 6 ? addr_text(p.data()) : "?";
  switch (id) {
    case S_LOCAL_INFO:
      local_addr_ = addr;
      // power on prints the address once the controller has reported it.
      if (!in_power_on_) std::printf("Controller %s\n", addr.c_str());
      break;
    case S_DISCOVERY_STARTED:
      std::printf("Discovery started\n");
      break;
    case S_DISCOVERY_COMPLETE:
      std::printf("Discovery complete\n");
      break;
    case S_RMT_NAME: {
      DmDevice& d = devices_[addr];
      const std::string name = text_at(p, 6, 248);
      const bool listed = std::find(order_.begin(), order_.end(), addr) != order_.end();
      if (listed && !name.empty() && name != d.name) std::printf("[CHG] Device %s Name: %s\n", addr.c_str(), name.c_str());
      const bool changed = d.bonded && !name.empty() && name != d.name;
      // An empty name does not erase the known name of a bonded device, for which it may have come
      // from the store; without a bond it replaces the old one.
      if (!name.empty() || !d.bonded) d.name = name;
      if (changed) store_device(addr);
      break;
    }
    case S_DEVICE_FOUND: {
      // Worked out before devices_[addr] below, which creates a missing entry. A device loaded
      // from the store is in devices_ but not in order_, so its first discovery still counts as
      // fresh.
      const bool fresh = devices_.find(addr) == devices_.end() ||
                         std::find(order_.begin(), order_.end(), addr) == order_.end();
      DmDevice& d = devices_[addr];
      // The strength is signed: FFC4 read as 16 bits is -60.
      d.rssi = static_cast<int16_t>(le16(p, 6));
      d.cod = le32(p, 8);
      if (fresh) order_.push_back(addr);
      std::printf("[NEW] Device %s %s class 0x%06X (%s) rssi %d\n", addr.c_str(),
                  d.name.empty() ? "(no name)" : d.name.c_str(), d.cod, cod_text(d.cod).c_str(), d.rssi);
      break;
    }
    case S_PIN_REQ: {
      uint8_t a[6];
      std::memcpy(a, p.data(), 6);
      DmDevice& d = devices_[addr];
      if (le32(p, 6)) d.cod = le32(p, 6);
      std::printf("PIN request from %s %s\n", addr.c_str(), d.name.c_str());
      if (agent_ == "auto") {
        std::printf("PIN sent (--pin)\n");
        reply_pin(a, pin_);
      } else if (agent_ == "refuse") {
        reply_pin(a, "");
      } else {
        ask(S_PIN_REQ, a, 0, "Enter PIN code (empty refuses): ");
      }
      break;
    }
    case S_SSP_CFM_REQ: {
      uint8_t a[6];
      std::memcpy(a, p.data(), 6);
      // The payload holds the address at 0, the class at 6, the passkey at 10 and the just-works
      // flag at 14. With the flag set, the question shows no number to compare.
      const uint32_t value = le32(p, 10);
      const bool just_works = le16(p, 14) != 0;
      DmDevice& d = devices_[addr];
      if (le32(p, 6)) d.cod = le32(p, 6);
      char q[160];
      if (just_works)
        std::snprintf(q, sizeof(q), "Pair with %s %s? (yes/no): ", addr.c_str(), d.name.c_str());
      else
        std::snprintf(q, sizeof(q), "Confirm passkey %06u with %s %s (yes/no): ", value, addr.c_str(), d.name.c_str());
      if (agent_ == "auto" || agent_ == "refuse") {
        const bool yes = agent_ == "auto";
        std::printf("%s%s\n", q, yes ? "yes" : "no");
        Bytes b = addr_bytes(a);
        b.push_back(yes ? 1 : 0);
        method(M_SSP_CONFIRM_REPLY, b);
      } else {
        ask(S_SSP_CFM_REQ, a, 0, q);
      }
      break;
    }
    case S_SSP_KEY_NOTIF:
      std::printf("Passkey for %s: %06u\n", addr.c_str(), le32(p, 10));
      break;
    case S_AUTHORIZE_REQ: {
      uint8_t a[6];
      std::memcpy(a, p.data(), 6);
      // The name field takes 248 bytes after the 6 of the address, so the service number is at 254
      // and the class starts at 255.
      const uint8_t service = p.size() > 254 ? p[254] : 0;
      if (le32(p, 255)) devices_[addr].cod = le32(p, 255);
      char q[200];
      std::snprintf(q, sizeof(q), "Authorize service %u (%s) for %s %s? (yes/no/always): ", service,
                    service_name(service), addr.c_str(), text_at(p, 6, 248).c_str());
      // The automatic policy answers 1, which grants this request without marking the device as
      // trusted.
      if (agent_ == "auto")
        reply_authorization(a, service, 1, " (--agent auto)");
      else if (agent_ == "refuse")
        reply_authorization(a, service, 2, " (--agent refuse)");
      else
        ask(S_AUTHORIZE_REQ, a, service, q);
      break;
    }
    case S_AUTH_COMP: {
      // An empty message counts as a failure. In this signal the status comes first and the
      // address only at offset 3, so addr from the top of the function does not apply and a is
      // used.
      const uint8_t st = p.empty() ? 0xFF : p[0];
      const std::string a = p.size() >= 9 ? addr_text(p.data() + 3) : "?";
      withdraw_prompt(a, ("the pairing with " + a + " ended").c_str());
      if (st == 0) {
        devices_[a].bonded = true;
        store_device(a);
        std::printf("Paired with %s (key type %u)\n", a.c_str(), p.size() > 2 ? p[2] : 0);
      } else {
        std::printf("Pairing with %s failed: %s (0x%02X)\n", a.c_str(), reason_text(st), st);
      }
      break;
    }
    case S_LINK_UP:
      // Entered once however often the signal comes, so power off sends one disconnect per device
      // and a single link-down empties the entry.
      if (std::find(links_.begin(), links_.end(), addr) == links_.end()) links_.push_back(addr);
      std::printf("Connected %s\n", addr.c_str());
      break;
    case S_LINK_DOWN:
      links_.erase(std::remove(links_.begin(), links_.end(), addr), links_.end());
      withdraw_prompt(addr, ("the link to " + addr + " went down").c_str());
      std::printf("Disconnected %s: %s\n", addr.c_str(), p.size() > 6 ? reason_text(p[6]) : "");
      break;
    case S_RMT_SERVICE_CHANNEL:
      if (in_services_) break;  // the verb prints its table
      if (!p.empty() && p[0] > 3)
        std::printf("Service channel %u\n", p[0] - 3);
      else
        std::printf("No service channel\n");
      break;
    case S_RMT_SERVICES:
      if (in_services_) break;
      if (p.size() >= 2 && p[1])
        std::printf("Services: busy\n");
      else
        std::printf("Services 0x%08X%s\n", le32(p, 2), !p.empty() && p[0] ? "" : " (query failed)");
      break;
    case S_IO_CAP_REQ:
    case S_IO_CAP_RSP:
      break;
    case S_SDP_REC_HANDLE:
      std::printf("Record handle 0x%08X\n", le32(p, 4));
      break;
    case S_TESTMODE_STATE:
      std::printf("Test mode %s\n", le32(p, 0) ? "on" : "off");
      break;
    case S_DI_INFO:
      std::printf("%s: %u identification record(s)%s\n", addr.c_str(), le16(p, 6), le16(p, 8) ? " (query failed)" : "");
      break;
    case S_DI_REC:
      if (le16(p, 2) == 0)
        std::printf("  record %u%s: vendor 0x%04X (source %u) product 0x%04X version 0x%04X %s\n", le16(p, 0),
                    le32(p, 4) ? " primary" : "", le16(p, 10), le16(p, 12), le16(p, 14), le16(p, 16),
                    text_at(p, 146, 128).c_str());
      else
        std::printf("  record %u: not read\n", le16(p, 0));
      break;
    default:
      // AV events here, other profiles' signals to their verbs.
      if (id == kAvEventSignal) {
        if (on_av_signal) on_av_signal(id, p);
      } else if (on_other_signal) {
        on_other_signal(id, p);
      }
      break;
  }
  std::fflush(stdout);
}

std::vector<std::string> DmVerbs::completions() const {
  std::vector<std::string> out(std::begin(kVerbs), std::end(kVerbs));
  for (const auto& [addr, d] : devices_) out.push_back(addr);
  return out;
}

std::vector<std::string> DmVerbs::verbs() { return std::vector<std::string>(std::begin(kVerbs), std::end(kVerbs)); }

std::vector<std::string> DmVerbs::addresses() const {
  std::vector<std::string> out;
  // Signals too short to hold an address are filed under "?"; the length test keeps that key out.
  for (const auto& [addr, d] : devices_)
    if (addr.size() == 17) out.push_back(addr);
  if (!local_addr_.empty()) out.push_back(local_addr_);
  return out;
}

// Needs at least one word. Returns -1 when the verb is not one of these, so that the caller can
// try others, 0 for success, 1 for a failure and 2 for wrong usage.
int DmVerbs::run(const Words& w) {
  const std::string& v = w[0];
  if (std::find(std::begin(kVerbs), std::end(kVerbs), v) == std::end(kVerbs)) return -1;
  const size_t n = w.size();
  auto usage = [](const char* u) {
    std::fprintf(stderr, "zmlctl: usage: %s\n", u);
    return 2;
  };
  auto refused = [](const std::string& why) {
    std::fprintf(stderr, "zmlctl: %s\n", why.c_str());
    return 1;
  };
  uint8_t a[6] = {};
  const bool needs_addr = v == "info" || v == "services" || v == "did" || v == "pair" || v == "cancel-pair" ||
                          v == "remove" || v == "trust" || v == "disconnect";
  // remove takes the device's class code after the address (see below).
  const size_t addr_words = v == "remove" && n == 3 ? 3 : 2;
  if (needs_addr && (n != addr_words || !parse_addr(w[1], a)))
    return usage(v == "remove" ? "remove ADDR [CLASS]" : (v + " ADDR").c_str());
  // Rebuilt from the parsed bytes, so an address typed in lower case matches the keys and the
  // addresses in signals.
  const std::string at = needs_addr ? addr_text(a) : "";

  if (v == "power") {
    if (n != 2 || (w[1] != "on" && w[1] != "off")) return usage("power on|off");
    const bool on = w[1] == "on";
    if (property_set("service.tzel.bt.activation", on ? "1" : "0") != 0) return refused("cannot write the activation property");
    // A time still running would later send mode 1 and make a device that was just switched off
    // connectable again.
    cancel_discoverable_timer();
    if (!method(M_SET_MODE, {0})) return 1;
    if (!on) {
      // Switching off stops the profiles in the daemon; the links this
      // session saw come up are closed here, as the framework does before
      // it reports Bluetooth off, and their ends awaited.
      const std::vector<std::string> open = links_;
      for (const std::string& l : open) {
        uint8_t la[6];
        if (parse_addr(l, la)) method(M_DISC_RMT_DEV, addr_bytes(la));
      }
      // With no link there is nothing to wait for, and no signal might ever come. The predicate
      // ignores which signal arrived and looks at links_, so several links may end in any order.
      if (!links_.empty() && !wait([this](uint16_t, const Bytes&) { return links_.empty(); }, std::max(timeout_ms_, 20000)))
        return refused("a link did not go down");
      std::printf("Powered off\n");
      return 0;
    }
    // The daemon answers with the address it knows, all zero until the
    // controller has come up and reported its own: ask again until it has,
    // so a framework that switches on while the daemon is still bringing up
    // the controller learns the real address.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    // Keeps handle() from printing each of the repeated answers, the all-zero ones included; the
    // address is printed once after the loop.
    in_power_on_ = true;
    struct Clear {
      bool* f;
      ~Clear() { *f = false; }
    } clear{&in_power_on_};
    for (;;) {
      // Recomputed on each turn, so the time-out bounds the whole series of questions and not each
      // one.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return refused("no local address from the daemon");
      if (!method(M_GET_LOCAL_INFO, {})) return 1;
      Bytes got;
      if (!wait(
              [&got](uint16_t id, const Bytes& p) {
                if (id != S_LOCAL_INFO) return false;
                got = p;
                return true;
              },
              static_cast<int>(left.count())))
        return refused("no local address from the daemon");
      if (got.size() >= 6 && std::any_of(got.begin(), got.begin() + 6, [](uint8_t b) { return b != 0; })) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("Controller %s\n", local_addr_.c_str());
    std::printf("Powered on\n");
    return 0;
  }
  if (v == "name") {
    if (n < 2) return usage("name NAME");
    std::string name = w[1];
    for (size_t i = 2; i < n; ++i) name += " " + w[i];
    // The limit counts bytes, not characters, and does not include the NUL appended below.
    if (name.size() > 248) return refused("a name has at most 248 bytes");
    Bytes b(name.begin(), name.end());
    b.push_back(0);
    return method(M_SET_NAME, b) ? 0 : 1;
  }
  if (v == "discoverable" || v == "connectable") {
    if (n < 2 || (w[1] != "on" && w[1] != "off") || (n > 2 && v == "connectable") || n > 3)
      return usage(v == "discoverable" ? "discoverable on|off [SECONDS]" : "connectable on|off");
    const bool on = w[1] == "on";
    uint32_t secs = 0;
    if (n == 3 && (!parse_number(w[2], 3600, &secs) || secs == 0)) return usage("discoverable on SECONDS (1 to 3600)");
    // 0 is neither, 1 connectable, 2 discoverable, 3 limited discoverable. Switching discoverable
    // off thus gives 1, not 0: paired devices can still connect.
    const uint8_t mode = v == "connectable" ? (on ? 1 : 0) : (on ? (secs ? 3 : 2) : 1);
    // A new mode replaces a timed one still running.
    cancel_discoverable_timer();
    if (!method(M_SET_MODE, {mode})) return 1;
    if (secs) {
      // Limited discoverable for the time given, then connectable only: the
      // framework's time-out. The verb returns at once; zmlctl ends the
      // discoverability while it runs, a helper process after it ended.
      disc_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
      std::printf("Discoverable for %u s\n", secs);
      return 0;
    }
    std::printf("%s %s\n", v == "discoverable" ? "Discoverable" : "Connectable", on ? "on" : "off");
    return 0;
  }
  if (v == "scan") {
    if (n != 2 || (w[1] != "on" && w[1] != "off")) return usage("scan on|off");
    if (w[1] == "off") return method(M_CANCEL_DISCOVERY, {}) ? 0 : 1;
    if (!method(M_START_DISCOVERY, {})) return 1;
    // An inquiry lasts 12.8 s; allow it and the name requests after it.
    if (!wait([](uint16_t id, const Bytes&) { return id == S_DISCOVERY_COMPLETE; }, std::max(timeout_ms_, 30000)))
      return refused("the discovery did not complete");
    return 0;
  }
  if (v == "devices") {
    if (!ensure_dtun()) return 1;  // the daemon's bonds come with the registration
    // Found devices come first, in the order of their discovery. The second loop adds the bonded
    // ones missing there, so a device is printed once.
    for (const std::string& addr : order_) {
      const DmDevice& d = devices_[addr];
      std::printf("Device %s %s (%s, rssi %d)%s\n", addr.c_str(), d.name.empty() ? "(no name)" : d.name.c_str(),
                  cod_text(d.cod).c_str(), d.rssi, d.bonded ? " paired" : "");
    }
    for (const auto& [addr, d] : devices_)
      if (d.bonded && std::find(order_.begin(), order_.end(), addr) == order_.end())
        std::printf("Device %s %s (%s) paired\n", addr.c_str(), d.name.empty() ? "(no name)" : d.name.c_str(),
                    cod_text(d.cod).c_str());
    return 0;
  }
  if (v == "info") {
    if (!method(M_RESOLVE_NAME, addr_bytes(a))) return 1;
    // The address is compared because names of other devices can arrive meanwhile, for instance
    // from a discovery.
    const bool got = wait([&](uint16_t id, const Bytes& p) { return id == S_RMT_NAME && p.size() >= 6 && addr_text(p.data()) == at; },
                          timeout_ms_);
    // Printed even when no answer came, so what was known before is still shown; only the return
    // value tells the difference.
    const DmDevice& d = devices_[at];
    std::printf("Device %s\n  Name: %s\n  Class: 0x%06X (%s)\n  Paired: %s\n", at.c_str(),
                d.name.empty() ? "(unknown)" : d.name.c_str(), d.cod, cod_text(d.cod).c_str(), d.bonded ? "yes" : "no");
    return got ? 0 : refused("the device did not answer the name request");
  }
  if (v == "services") {
    in_services_ = true;
    struct Clear {
      bool* f;
      ~Clear() { *f = false; }
    } clear{&in_services_};
    if (!method(M_GET_ALL_SERVICES, addr_bytes(a))) return 1;
    Bytes res;
    if (!wait([&](uint16_t id, const Bytes& p) {
          if (id != S_RMT_SERVICES) return false;
          res = p;
          return true;
        }, std::max(timeout_ms_, 20000)))
      return refused("no answer to the service query");
    if (res.size() >= 2 && res[1]) return refused("another discovery is running; try again");
    if (res.empty() || !res[0]) return refused("the service query failed");
    const uint32_t mask = le32(res, 2);
    std::printf("Services of %s:\n", at.c_str());
    for (const ServiceName& s : kServices) {
      if (!(mask & (1u << s.id))) continue;
      if (!s.rfcomm) {
        std::printf("  %-28s 0x%04X\n", s.name, s.uuid);
        continue;
      }
      Bytes q = {0, 0, static_cast<uint8_t>(s.uuid), static_cast<uint8_t>(s.uuid >> 8)};
      q.resize(18, 0);
      q.insert(q.end(), a, a + 6);
      int scn = -1;
      // One query at a time: the predicate takes the first channel answer that comes, so a second
      // query under way could be credited to the wrong service. Without an answer the service is
      // listed without a channel.
      if (method(M_GET_SCN, q))
        wait([&](uint16_t id, const Bytes& p) {
          if (id != S_RMT_SERVICE_CHANNEL) return false;
          scn = !p.empty() && p[0] > 3 ? p[0] - 3 : 0;
          return true;
        }, std::max(timeout_ms_, 20000));
      if (scn > 0)
        std::printf("  %-28s 0x%04X  channel %d\n", s.name, s.uuid, scn);
      else
        std::printf("  %-28s 0x%04X\n", s.name, s.uuid);
    }
    return 0;
  }
  if (v == "did") {
    if (!method(M_FETCH_DI, addr_bytes(a))) return 1;
    uint16_t count = 0, seen = 0;
    bool info = false;
    // Records are counted even if they come before the announcement of their number. With two
    // announced, the wait ends at the second; with none, it ends at the announcement and the verb
    // fails below.
    if (!wait([&](uint16_t id, const Bytes& p) {
          if (id == S_DI_INFO) {
            info = true;
            count = le16(p, 6);
          }
          if (id == S_DI_REC) ++seen;
          return info && seen >= count;
        }, std::max(timeout_ms_, 20000)))
      return refused("no identification answer");
    return count > 0 ? 0 : refused("the device has no identification record");
  }
  if (v == "pair") {
    Bytes b = addr_bytes(a);
    b.push_back(0);
    b.push_back(0);
    if (!method(M_CREATE_BONDING, b)) return 1;
    // Removes the note of an earlier refusal, which would end this wait at once. Signals are
    // handled only inside the wait, so nothing of this pairing is lost.
    pin_refused_.clear();
    uint8_t status = 0xFF;
    bool link_down = false;
    // The pairing ends with its result, with this zmlctl's own refusal of
    // the PIN (the daemon sends no result for it), or with the link to the
    // peer going down before a result.
    if (!wait([&](uint16_t id, const Bytes& p) {
          // Tested before the id, since the typed refusal reaches the predicate as id 0 with no
          // payload.
          if (pin_refused_ == at) return true;
          if (id == S_LINK_DOWN && p.size() >= 6 && addr_text(p.data()) == at) return link_down = true;
          if (id != S_AUTH_COMP || p.size() < 9 || addr_text(p.data() + 3) != at) return false;
          status = p[0];
          return true;
        }, std::max(timeout_ms_, 60000)))
      return refused(pin_refused_ == at ? "pairing with " + at + " failed: PIN refused here" : "no pairing result");
    if (status == 0) return 0;
    if (pin_refused_ == at) return refused("pairing with " + at + " failed: PIN refused here");
    if (link_down) return refused("pairing with " + at + " failed: the link went down before a result");
    // handle() has already printed the reason that came with the result.
    return 1;
  }
  // Stands before the plain agent verb, which would try to read "stay" as a number of seconds.
  if (v == "agent" && n >= 2 && w[1] == "stay") {
    // Stays until its time is up (none: until interrupted or the daemon
    // closes), answering pairing and authorization requests; each answer
    // is printed.
    uint32_t secs = 0;
    if (n > 3 || (n == 3 && (!parse_number(w[2], 24 * 3600, &secs) || secs == 0))) return usage("agent stay [SECONDS]");
    if (!ensure_dtun()) return 1;
    if (secs)
      std::printf("Agent waiting for pairing and authorization requests for %u s\n", secs);
    else
      std::printf("Agent waiting for pairing and authorization requests until interrupted\n");
    std::fflush(stdout);
    // Holds the signal handlers for this block only, so at the other verbs an interrupt keeps its
    // usual effect.
    StopOnSignal stop;
    const auto end = secs ? Clock::now() + std::chrono::seconds(secs) : Clock::time_point::max();
    pump([](uint16_t, const Bytes&) { return false; }, end, false, nullptr);
    Client* c = client_();
    // pump() returns false here for whatever reason it ended, since the predicate never holds; the
    // state of the connection tells a lost daemon from an orderly end.
    if (c && c->closed()) return 1;
    std::printf("Agent stopped\n");
    return 0;
  }
  if (v == "agent") {
    uint32_t secs = 60;
    if (n > 2 || (n == 2 && !parse_number(w[1], 3600, &secs))) return usage("agent [SECONDS]|agent stay [SECONDS]");
    if (!ensure_dtun()) return 1;
    std::printf("Agent waiting for pairing requests\n");
    std::fflush(stdout);
    uint8_t status = 0xFF;
    // The first pairing result of whatever device ends the wait, failed ones included. The largest
    // time, 3600 s, is 3,600,000 ms and fits an int.
    if (!wait([&](uint16_t id, const Bytes& p) {
          if (id != S_AUTH_COMP || p.empty()) return false;
          status = p[0];
          return true;
        }, static_cast<int>(secs * 1000)))
      return refused("no pairing within the time given");
    return status == 0 ? 0 : 1;
  }
  if (v == "cancel-pair") return method(M_PIN_NEG_REPLY, addr_bytes(a)) ? 0 : 1;
  if (v == "remove") {
    // The class code (major and minor device class, as 0x0540 for a
    // keyboard) tells the daemon which adapters know the device: given, or
    // from the class of device this session saw.
    uint32_t cls = devices_.count(at) ? devices_[at].cod & 0x1FFC : 0;
    // A class given replaces the seen one. The limit equals the mask applied to the latter, bits 2
    // to 12: a seen class of 0x002540 is cut to 0x0540.
    if (n == 3 && !parse_number(w[2], 0x1FFC, &cls)) return usage("remove ADDR [CLASS]");
    // The daemon answers a removal with nothing: one of a device no session
    // saw bonded with this daemon would do nothing and say so. A class given
    // names a device of the HID host adapter, which bonds on its own.
    if (n == 2) {
      // Bonds of earlier sessions are in devices_ only after the registration, so testing the flag
      // before it would refuse them.
      if (!ensure_dtun()) return 1;
      if (!devices_[at].bonded)
        return refused(at + " is not paired with this daemon; nothing removed (give its CLASS to remove a HID device)");
    }
    Bytes b = addr_bytes(a);
    b.push_back(static_cast<uint8_t>(cls));
    b.push_back(static_cast<uint8_t>(cls >> 8));
    if (!method(M_REMOVE_BONDING, b)) return 1;
    // The flag is cleared first because store_device() goes by it.
    devices_[at].bonded = false;
    store_device(at);
    std::printf("Removed %s\n", at.c_str());
    return 0;
  }
  if (v == "trust") {
    // Only a request asked and not yet answered can be granted.
    if (prompt_.sig != S_AUTHORIZE_REQ || prompt_.at != at)
      return refused("no authorization request of " + at + " is pending; nothing trusted");
    // As in answer(), the prompt is copied and closed before the reply, so a line typed later
    // cannot answer the same request again.
    const Prompt pr = prompt_;
    prompt_ = Prompt{};
    reply_authorization(pr.addr, pr.service, 0, "");
    return 0;
  }
  if (v == "disconnect") {
    // The daemon answers with the link's end, or with nothing when there
    // was no link.
    if (!method(M_DISC_RMT_DEV, addr_bytes(a))) return 1;
    if (!wait([&](uint16_t id, const Bytes& p) { return id == S_LINK_DOWN && p.size() >= 6 && addr_text(p.data()) == at; },
              timeout_ms_))
      return refused("no link to " + at + " went down (was one up?)");
    return 0;
  }
  if (v == "add-record") {
    Uuid uuid;
    uint32_t chan = 0;
    if (n < 4 || !parse_uuid(w[1], &uuid) || !parse_number(w[2], 0xFFFF, &chan) || chan == 0)
      return usage("add-record UUID CHANNEL NAME");
    std::string name = w[3];
    for (size_t i = 4; i < n; ++i) name += " " + w[i];
    if (name.size() > 248) return refused("a record name has at most 248 bytes");
    // The framework channel of the listening socket, then the expected handle.
    Bytes b = {static_cast<uint8_t>(chan), static_cast<uint8_t>(chan >> 8), 1, 0, 0, 0};
    b.insert(b.end(), uuid.be, uuid.be + 16);  // the 128-bit form, most significant byte first
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    // The answer brings the record's handle, which handle() prints; it is the number that
    // remove-record takes.
    if (!method(M_ADD_SDP_REC, b)) return 1;
    return wait([](uint16_t id, const Bytes&) { return id == S_SDP_REC_HANDLE; }, timeout_ms_) ? 0
                                                                                               : refused("the record was not published");
  }
  if (v == "remove-record") {
    uint32_t h = 0;
    if (n != 2 || !parse_number(w[1], 0xFFFFFFFF, &h)) return usage("remove-record HANDLE");
    return method(M_DEL_SDP_REC, {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16),
                                  static_cast<uint8_t>(h >> 24)})
               ? 0
               : 1;
  }
  if (v == "mirror") {
    uint32_t opcode = 0;
    if (n < 2 || (w[1] == "on" && (n != 3 || !parse_number(w[2], 0xFFFF, &opcode))) || (w[1] == "off" && n != 2) ||
        (w[1] != "on" && w[1] != "off"))
      return usage("mirror on OPCODE|0xFFFF, mirror off");
    if (w[1] == "off") {
      if (!mirror_) return refused("the mirror is not on");
      // The mirror is disabled before its filter goes, and the removal sends the same filter bytes
      // that switching on stored. The connection stays open and registered, so a later "on" uses
      // it again.
      const bool ok = mirror_->send(kMirrorDisable, kHciutilsSub, {}) &&
                      mirror_->send(kMirrorRemoveFilter, kHciutilsSub, mirror_filter_);
      return ok ? 0 : 1;
    }
    if (!mirror_) {
      // A connection of its own: one subsystem per connection.
      std::string error;
      auto c = Client::connect(port_, timeout_ms_, &error);
      if (!c) return refused(error);
      if (!register_or_say(c.get(), kHciutilsSub, timeout_ms_, "mirror")) return 1;
      // Kept only after the registration succeeded; on a failure the local pointer closes the
      // connection and the next "on" starts anew.
      mirror_ = std::move(c);
    }
    Client* c = mirror_.get();
    // Commands and events with this opcode (or event code); 0xFFFF: all.
    mirror_filter_ = {3, 0, 0, 0, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)};
    // The filter is in place before the mirror is enabled, so the selection already holds when
    // messages begin to come.
    if (!c->send(kMirrorAddFilter, kHciutilsSub, mirror_filter_) || !c->send(kMirrorEnable, kHciutilsSub, {})) return 1;
    std::printf("Mirror on 0x%04X\n", opcode);
    return 0;
  }
  if (v == "trace") {
    uint32_t layer = 0, level = 0;
    if (n != 3 || !parse_number(w[1], 0xFF, &layer) || !parse_number(w[2], 0xFF, &level)) return usage("trace LAYER LEVEL");
    // Trace levels travel in the test-mode call, marked by FFFF in the upper half. Layer 5 at
    // level 3 gives 0xFFFF0503, sent as 03 05 FF FF.
    const uint32_t m = 0xFFFF0000u | layer << 8 | level;
    return method(M_SET_TESTMODE, {static_cast<uint8_t>(m), static_cast<uint8_t>(m >> 8), static_cast<uint8_t>(m >> 16),
                                   static_cast<uint8_t>(m >> 24)})
               ? 0
               : 1;
  }
  return -1;
}

}  // namespace zmlctl
