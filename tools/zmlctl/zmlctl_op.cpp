// zmlctl's object-push verbs. They speak tunnel methods on the
// device-manager verbs' connection, so the signals the device-manager verbs
// do not know are handed here and printed as readable lines. The client is
// enabled by the first verb that needs it; an access request of the server
// is answered by the opp verb's policy while that verb runs, and only
// printed otherwise.
#include "tools/zmlctl/zmlctl_op.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zmlctl {
namespace {

// Turns object-push command words into tunnel requests, and the signals that come back into
// printed lines and exit codes. run() checks the words, has ensure_client() enable the client
// where a verb needs it, sends an M_ request through dm_ and waits for the S_ signal that settles
// it. handle(), hooked into dm_ by the constructor, prints the signals and keeps the state both
// share: whether the client is enabled, which way a transfer runs and how many access requests
// were answered. Payload fields sit at fixed offsets and are read by helpers that accept short
// data.
enum : uint16_t {
  M_OPC_ENABLE = 26, M_OPC_CLOSE = 27, M_OPS_CLOSE = 28, M_PUSH = 29, M_PULL = 30, M_EXCH = 31,
  M_GRANT = 32, M_OWNER = 33, M_FOLDER = 34, M_CREATE = 35, M_STORE = 36,
  S_OPC_ENABLE = 63, S_OPC_OPEN = 64, S_OPC_PROGRESS = 65, S_OPC_RECEIVED = 66, S_OPC_PUSHED = 67,
  S_OPC_CLOSE = 68, S_OPS_PROGRESS = 69, S_OPS_RECEIVED = 70, S_OPS_OPEN = 71, S_OPS_ACCESS = 72,
  S_OPS_CLOSE = 73, S_CREATED = 74, S_OWNER_NOT_SET = 75, S_STORED = 76,
};

// The length an object push gives for an object of unknown size (no
// Length header, IrOBEX 2.2.1).
constexpr uint32_t kUnknownSize = 0xFFFFFFFF;

// run() turns away a word missing from this list before it reaches any branch, so a new verb needs
// an entry here as well as a branch there.
constexpr const char* kVerbs[] = {"push", "pull-card", "exchange", "opp", "opp-close", "opp-folder", "opp-owner",
                                  "vcard-create", "vcard-store"};

// Reads a little-endian value, or 0 when fewer than four bytes remain at the offset, so a caller
// cannot tell a short payload from a real zero. The bytes 00 10 00 00 give 4096.
uint32_t le32(const Bytes& p, size_t at) {
  return at + 4 <= p.size() ? static_cast<uint32_t>(p[at] | p[at + 1] << 8 | p[at + 2] << 16 | p[at + 3] << 24)
                            : 0;
}
uint16_t le16(const Bytes& p, size_t at) {
  return at + 2 <= p.size() ? static_cast<uint16_t>(p[at] | p[at + 1] << 8) : 0;
}
// Takes a fixed-width text field: the copy ends at the first zero byte, after max bytes or at the
// payload's end, whichever comes first. An offset past the end gives an empty string.
std::string text(const Bytes& p, size_t at, size_t max) {
  std::string s;
  for (size_t i = at; i < p.size() && i < at + max && p[i] != 0; ++i) s.push_back(static_cast<char>(p[i]));
  return s;
}
// Appends the text and its closing zero to a copy of b, so the caller's buffer stays as it was.
Bytes with_text(Bytes b, const std::string& t) {
  b.insert(b.end(), t.begin(), t.end());
  b.push_back(0);
  return b;
}
// Makes a zero-filled field of exactly size bytes. At most size - 1 bytes are copied, which keeps
// a closing zero: a longer text is cut, and size must be at least 1.
Bytes field(const std::string& t, size_t size) {
  Bytes b(size, 0);
  std::memcpy(b.data(), t.data(), std::min(t.size(), size - 1));
  return b;
}
// Why an object-push operation failed, from its status.
const char* failure_text(uint8_t s) {
  // Status 0 means success and is handled by the callers. They turn an empty payload into status
  // 1, which ends in the default text.
  switch (s) {
    case 2: return "not found";
    case 3: return "no permission (the folder is missing or not writable)";
    default: return "the transfer did not complete";
  }
}

}  // namespace

const char OpVerbs::kHelp[] =
    "Object-push verbs:\n"
    "  push ADDR FILE          push a file to the peer's object push server\n"
    "  pull-card ADDR          pull the peer's business card into the exchange folder\n"
    "  exchange ADDR           push the owner card, then pull the peer's\n"
    "  opp accept|reject [SECONDS [REQUESTS]]  answer the server's access requests for SECONDS\n"
    "                          (default 60), or until REQUESTS were answered\n"
    "  opp-close               close the client's and the server's connections\n"
    "  opp-folder DIR          set the exchange folder (an existing folder of the phone)\n"
    "  opp-owner FILE          set the owner card (in the exchange folder, or absolute)\n"
    "  vcard-create KEY PATH   build the vCard of a contact into PATH\n"
    "  vcard-store PATH [MODE] store the cards of a file (MODE 0 keep, 1 beside, 2 replace)\n";

OpVerbs::OpVerbs(DmVerbs* dm, int timeout_ms) : dm_(dm), timeout_ms_(timeout_ms) {
  // The callback holds this object's address, so the object must stay alive and in place for as
  // long as dm_ may deliver signals.
  dm_->on_other_signal = [this](uint16_t id, const Bytes& p) { handle(id, p); };
}

void OpVerbs::handle(uint16_t id, const Bytes& p) {
  switch (id) {
    case S_OPC_ENABLE: client_enabled_ = true; std::printf("Object push client enabled\n"); break;
    case S_OPC_OPEN: std::printf("Object push connected\n"); break;
    case S_OPC_PROGRESS:
      // The total is the first word and the count so far the second. With an unknown total the
      // marker itself would otherwise be printed as a size of 4294967295.
      if (le32(p, 0) == kUnknownSize)
        std::printf("%s %u bytes\n", client_pulling_ ? "Received" : "Sent", le32(p, 4));
      else
        std::printf("%s %u of %u bytes\n", client_pulling_ ? "Received" : "Sent", le32(p, 4), le32(p, 0));
      break;
    case S_OPC_RECEIVED: {
      const uint8_t st = p.empty() ? 1 : p[0];
      if (st == 0)
        std::printf("Received %s (ok)\n", text(p, 1, 513).c_str());
      else
        std::printf("Receiving %s failed: %s\n", text(p, 1, 513).c_str(), failure_text(st));
      break;
    }
    case S_OPC_PUSHED: {
      // From here on the progress lines of an exchange say Received instead of Sent; after a plain
      // push exchanging_ is false and the wording stays.
      client_pulling_ = exchanging_;  // an exchange pulls after its push
      const uint8_t st = p.empty() ? 1 : p[0];
      if (st == 0)
        std::printf("Pushed %s (ok)\n", text(p, 1, 513).c_str());
      else
        std::printf("Pushing %s failed: %s\n", text(p, 1, 513).c_str(), failure_text(st));
      break;
    }
    case S_OPC_CLOSE: {
      const uint8_t st = p.empty() ? 1 : p[0];
      if (st == 0)
        std::printf("Object push closed (ok)\n");
      else
        std::printf("Object push closed: failed: %s\n", failure_text(st));
      break;
    }
    case S_OPS_PROGRESS:
      if (le32(p, 0) == kUnknownSize)
        std::printf("Received %u bytes\n", le32(p, 4));
      else
        std::printf("Received %u of %u bytes\n", le32(p, 4), le32(p, 0));
      break;
    case S_OPS_RECEIVED:
      std::printf("Object received: format %u %s\n", p.empty() ? 0 : p[0], text(p, 1, 513).c_str());
      break;
    case S_OPS_OPEN: std::printf("Object push server connected\n"); break;
    case S_OPS_CLOSE: std::printf("Object push server closed\n"); break;
    case S_OPS_ACCESS: {
      // The record is 785 bytes: name 0 to 247, address text 248 to 265, operation 266, format
      // 267, path 268 to 780 and size 781 to 784. A shorter one is neither printed nor answered.
      if (p.size() < 785) break;
      const uint8_t oper = p[266];
      const std::string path = text(p, 268, 513);
      const uint32_t size = le32(p, 781);
      const std::string size_text = size == kUnknownSize ? "size unknown" : "size " + std::to_string(size);
      std::printf("Access request: %s format %u %s %s from %s %s\n", oper == 1 ? "push" : "pull", p[267],
                  path.c_str(), size_text.c_str(), text(p, 248, 18).c_str(), text(p, 0, 248).c_str());
      if (!access_policy_.empty()) {
        // On the wire 0 grants and 1 refuses. The reply repeats the operation and the path of the
        // request, followed by the closing zero of the path.
        const uint8_t access = access_policy_ == "accept" ? 0 : 1;
        std::printf("%s\n", access == 0 ? "Accepted" : "Rejected");
        dm_->method(M_GRANT, with_text({oper, access}, path));
        ++answered_;
      }
      break;
    }
    case S_CREATED:
      std::printf("vCard %s %s\n", !p.empty() && p[0] ? "created" : "not created", text(p, 1, 513).c_str());
      break;
    case S_OWNER_NOT_SET: std::printf("Owner vCard not set: %s\n", text(p, 0, 513).c_str()); break;
    case S_STORED:
      // Status 0 is the failure here, unlike in the transfer signals above. The path starts at 2,
      // the name at 515 (2 + 513) and the id at 545 (515 + 30).
      if (le16(p, 0) == 0)
        // The daemon's answer names no cause: these are the ones it has.
        std::printf("vCard not stored: %s: the file is missing or holds no vCard, lies outside the exchange "
                    "folder, or the contacts database cannot be opened (the daemon's log names which)\n",
                    text(p, 2, 513).c_str());
      else
        std::printf("vCard stored: status %u name \"%s\" id %u %s\n", le16(p, 0), text(p, 515, 30).c_str(),
                    le16(p, 545), text(p, 2, 513).c_str());
      break;
    default: break;
  }
  // Flushed after each signal, so that progress shows at once even when the output goes to a pipe.
  std::fflush(stdout);
}

bool OpVerbs::ensure_client() {
  // The flag is set by handle() when the enabled signal arrives, not by this method. If the wait
  // below runs out it stays false, and the next verb that needs the client asks again.
  if (client_enabled_) return true;
  if (!dm_->method(M_OPC_ENABLE, {})) return false;
  if (!dm_->wait([](uint16_t id, const Bytes&) { return id == S_OPC_ENABLE; }, timeout_ms_)) {
    std::fprintf(stderr, "zmlctl: the object push client did not report enabled\n");
    return false;
  }
  return true;
}

std::vector<std::string> OpVerbs::verbs() { return std::vector<std::string>(std::begin(kVerbs), std::end(kVerbs)); }

int OpVerbs::run(const std::vector<std::string>& w) {
  // The caller must pass at least one word, since the first is read unchecked.
  const std::string& v = w[0];
  if (std::find(std::begin(kVerbs), std::end(kVerbs), v) == std::end(kVerbs)) return -1;
  const size_t n = w.size();
  auto usage = [](const char* u) {
    std::fprintf(stderr, "zmlctl: usage: %s\n", u);
    return 2;
  };
  // Transfers wait long: a 2 MB object takes a while over the air.
  const int transfer_ms = std::max(timeout_ms_, 120000);
  uint8_t a[6] = {};
  if (v == "push" || v == "pull-card" || v == "exchange") {
    if ((v == "push" && n != 3) || (v != "push" && n != 2) || !parse_addr(w[1], a))
      return usage(v == "push" ? "push ADDR FILE" : (v + " ADDR").c_str());
    // Comes after the word checks, so a mistyped command sends nothing to the daemon.
    if (!ensure_client()) return 1;
    Bytes addr(a, a + 6);
    int result = -1;
    bool pushed = false;
    // Both flags are set before the request goes out, so that the first progress line already has
    // the right direction.
    client_pulling_ = v == "pull-card";
    exchanging_ = v == "exchange";
    if (v == "push") {
      if (!dm_->method(M_PUSH, with_text(addr, w[2]))) return 1;
      // A result of -1 means no outcome yet. A close that arrives before the pushed signal ends
      // the wait with -1 still in place, which gives exit code 1 without waiting out the full
      // time.
      if (!dm_->wait([&](uint16_t id, const Bytes& p) {
            if (id == S_OPC_PUSHED) result = p.empty() ? 1 : p[0];
            return id == S_OPC_PUSHED || (id == S_OPC_CLOSE && result < 0);
          }, transfer_ms))
        return 1;
      return result == 0 ? 0 : 1;
    }
    if (!dm_->method(v == "pull-card" ? M_PULL : M_EXCH, addr)) return 1;
    // The pushed signal is only noted, because an exchange goes on to its pull. The received card
    // ends the wait, as does a missing owner card or a close before any card came; the last two
    // leave result at -1.
    if (!dm_->wait([&](uint16_t id, const Bytes& p) {
          if (id == S_OPC_PUSHED) pushed = !p.empty() && p[0] == 0;
          if (id == S_OPC_RECEIVED) result = p.empty() ? 1 : p[0];
          return id == S_OPC_RECEIVED || id == S_OWNER_NOT_SET || (id == S_OPC_CLOSE && result < 0);
        }, transfer_ms))
      return 1;
    // An exchange needs both halves: a push with status 2 followed by a card received with status
    // 0 still exits with 1.
    return result == 0 && (v == "pull-card" || pushed) ? 0 : 1;
  }
  if (v == "opp") {
    uint32_t secs = 60, count = 0;
    if (n < 2 || n > 4 || (w[1] != "accept" && w[1] != "reject") || (n >= 3 && !parse_number(w[2], 86400, &secs)) ||
        (n == 4 && !parse_number(w[3], 100000, &count)))
      return usage("opp accept|reject [SECONDS [REQUESTS]]");
    access_policy_ = w[1];
    answered_ = 0;
    if (!ensure_client()) return 1;  // the tunnel's registration comes with it
    // The test looks at the counter kept by handle(), not at the signal. A count of 0 sets no
    // limit, so the wait lasts the full time; running out of time is a normal end, hence the
    // ignored result. At the maximum of 86400 seconds the product is 86400000, which fits an int.
    dm_->wait([&](uint16_t, const Bytes&) { return count != 0 && answered_ >= count; },
              static_cast<int>(secs * 1000));
    // With the policy empty again, handle() prints later requests without answering them.
    access_policy_.clear();
    return 0;
  }
  if (v == "opp-close") {
    // The server's close is requested only if the client's request was sent. The verb does not
    // wait for the close signals.
    return dm_->method(M_OPC_CLOSE, {}) && dm_->method(M_OPS_CLOSE, {}) ? 0 : 1;
  }
  if (v == "opp-folder" || v == "opp-owner") {
    if (n != 2) return usage((v + (v == "opp-folder" ? " DIR" : " FILE")).c_str());
    struct stat st {};
    // The check looks at the path phone_path() gives, while the daemon is sent the name as typed.
    if (v == "opp-folder" && (stat(phone_path(w[1]).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
      // The daemon takes any name: a folder that is not there fails each transfer later.
      std::fprintf(stderr, "zmlctl: opp-folder failed: %s is not a folder of the phone%s\n", w[1].c_str(),
                   std::getenv("ZMLCTL_PHONE_ROOT") ? "" : " (beside a sandboxed daemon set ZMLCTL_PHONE_ROOT)");
      return 1;
    }
    return dm_->method(v == "opp-folder" ? M_FOLDER : M_OWNER, with_text({}, w[1])) ? 0 : 1;
  }
  if (v == "vcard-create") {
    if (n != 3 || w[1].size() > 49 || w[2].size() > 512) return usage("vcard-create KEY PATH");
    // The request is two fixed fields, 50 + 513 = 563 bytes. The length limits of 49 and 512 above
    // leave room for each closing zero, so field() cuts nothing.
    Bytes b = field(w[1], 50);
    const Bytes f = field(w[2], 513);
    b.insert(b.end(), f.begin(), f.end());
    if (!dm_->method(M_CREATE, b)) return 1;
    uint8_t ok = 0;
    if (!dm_->wait([&](uint16_t id, const Bytes& p) {
          if (id == S_CREATED) ok = p.empty() ? 0 : p[0];
          return id == S_CREATED;
        }, timeout_ms_))
      return 1;
    return ok ? 0 : 1;
  }
  if (v == "vcard-store") {
    uint32_t mode = 0;
    if (n < 2 || n > 3 || w[1].size() > 512 || (n == 3 && !parse_number(w[2], 2, &mode)))
      return usage("vcard-store PATH [MODE]");
    Bytes b = field(w[1], 513);
    b.push_back(static_cast<uint8_t>(mode));
    if (!dm_->method(M_STORE, b)) return 1;
    uint16_t status = 0;
    // The first stored signal decides the exit code; those that follow are printed but do not
    // change it.
    if (!dm_->wait([&](uint16_t id, const Bytes& p) {
          if (id == S_STORED) status = le16(p, 0);
          return id == S_STORED;
        }, timeout_ms_))
      return 1;
    // Further pieces of a file of several cards follow within a moment.
    dm_->wait([](uint16_t, const Bytes&) { return false; }, 500);
    return status != 0 ? 0 : 1;
  }
  // Reached only by a word that is in kVerbs but has no branch above.
  return -1;
}

}  // namespace zmlctl
