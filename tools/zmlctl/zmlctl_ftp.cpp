// zmlctl's file-transfer server verbs (FTPS subsystem).
#include "tools/zmlctl/zmlctl_ftp.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <regex>

#include <unistd.h>

#include "adaptation/btapp/btapp_ftc.h"
#include "adaptation/btapp/btapp_fts.h"
#include "adaptation/zml-if/server/zml_ifs_ids.h"
#include "tools/zmlctl/zmlctl_dm.h"

namespace zmlctl {
namespace {

// Runs the FTP server and client verbs over one connection that ensure() opens and registers at
// the first verb needing it. run() handles the server verbs and passes the client verbs to
// run_client(), which sends through request() and turns the answer's status into an exit code.
// Both sides feed incoming messages to handle(), which prints events, answers access and password
// requests, and gathers listing text in listing_. State must therefore be set before the request
// that uses it: credentials before connecting, an empty listing_ before ls.
const char* const kOperName[] = {"list", "put", "get", "delete file", "delete folder", "change folder",
                                 "create folder"};

// Reads a text field that ends at a zero byte, after max bytes or at the end of the message,
// whichever comes first, so an unterminated name is cut and not overrun.
std::string text_at(const Bytes& p, size_t off, size_t max) {
  std::string s;
  for (size_t i = off; i < p.size() && i < off + max && p[i] != 0; ++i) s += static_cast<char>(p[i]);
  return s;
}
// Reads low byte first; a field that isn't wholly present gives 0.
uint32_t le32_at(const Bytes& p, size_t off) {
  return p.size() < off + 4 ? 0 : uint32_t(p[off]) | uint32_t(p[off + 1]) << 8 | uint32_t(p[off + 2]) << 16 |
                                      uint32_t(p[off + 3]) << 24;
}

const char* status_text(int st) {
  static const char* const kText[] = {"ok", "failed", "no permission", "not found", "full", "busy", "aborted",
                                      "service unavailable"};
  // Codes outside the table read as "failed", so the lookup can't leave the array.
  return st >= 0 && st < 8 ? kText[st] : "failed";
}

// Packs strings one after another, each closed by a zero byte. An empty string still takes its
// zero, which keeps the position of the next one: {"a", ""} becomes 61 00 00.
Bytes texts(std::initializer_list<std::string> parts) {
  Bytes b;
  for (const std::string& t : parts) {
    b.insert(b.end(), t.begin(), t.end());
    b.push_back(0);
  }
  return b;
}

// Attribute values of a listing as their text (the XML escapes undone).
std::string unescape(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '&') {
      out += v[i];
      continue;
    }
    const size_t semi = v.find(';', i);
    // An ampersand with no semicolon after it starts no escape, so the rest of the text is copied
    // as it stands.
    if (semi == std::string::npos) {
      out += v.substr(i);
      break;
    }
    const std::string e = v.substr(i + 1, semi - i - 1);
    if (e == "amp") out += '&';
    else if (e == "lt") out += '<';
    else if (e == "gt") out += '>';
    else if (e == "quot") out += '"';
    else if (e == "apos") out += '\'';
    else if (e.size() > 1 && e[0] == '#') {
      // The number is hex after "#x" and decimal after "#". For example &#xE9; gives 0xE9, which
      // falls in the two-byte range and becomes C3 A9.
      const unsigned long cp = e[1] == 'x' ? std::stoul(e.substr(2), nullptr, 16) : std::stoul(e.substr(1));
      // UTF-8 of the code point.
      if (cp < 0x80) out += static_cast<char>(cp);
      else if (cp < 0x800) out += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
      else if (cp < 0x10000)
        out += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                static_cast<char>(0x80 | (cp & 0x3F))};
      else
        out += {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      // An unknown escape is kept whole, with its ampersand and semicolon, so that nothing of the
      // name is lost.
      out += v.substr(i, semi - i + 1);
    }
    // Leaves i on the semicolon; the loop's own step then moves past it.
    i = semi;
  }
  return out;
}

}  // namespace

const char FtpsVerbs::kHelp[] =
    "File-transfer server verbs (a connection of their own, subsystem FTPS):\n"
    "  ftps enable             enable the FTP server (its root: service.tzel.bt.FTS_ROOT_FOLDER)\n"
    "  ftps disable            disable it\n"
    "  ftps close              drop the connected client\n"
    "  ftps serve [SECONDS]    print the server's events and answer its access requests (--agent\n"
    "                          auto grants, refuse refuses, otherwise asked on the terminal)\n"
    "File-transfer client verbs (the same connection; local paths are files of the phone's card\n"
    "folder, service.tzel.bt.FTS_ROOT_FOLDER: relative to it, or absolute inside it):\n"
    "  ftp connect ADDR [--password PW [--userid ID]]  connect to a peer's FTP server; PW answers its\n"
    "                          authentication (without it the password is asked on the terminal)\n"
    "  ls [DIR]                list the current folder (or DIR)\n"
    "  cd DIR                  change folder (.. the parent, / the root)\n"
    "  mkdir DIR               make a folder (the server then changes into it)\n"
    "  get NAME [LOCAL]        fetch NAME into LOCAL (default: NAME in the card folder)\n"
    "  put LOCAL [NAME]        send LOCAL (as NAME)\n"
    "  rm NAME                 remove a file or an empty folder\n"
    "  ftp disconnect          disconnect\n"
    "  A transfer that lasts more than a second prints a progress line each second.\n";

// Opens the connection once and keeps it for later verbs. If registration fails the client is
// dropped, so client_ isn't left set to an unregistered connection and the next verb starts over.
bool FtpsVerbs::ensure() {
  if (client_) return true;
  std::string error;
  client_ = Client::connect(port_, wait_ms_, &error);
  if (!client_) {
    std::fprintf(stderr, "zmlctl: %s\n", error.c_str());
    return false;
  }
  if (!register_or_say(client_.get(), ZMLIF_SUB_FTPS, timeout_ms_, "FTPS")) {
    client_.reset();
    return false;
  }
  return true;
}

// Handles whatever comes before the wanted message, so an access request is still answered during
// the wait. The time-out applies to each receive and not to the whole wait.
bool FtpsVerbs::wait_for(uint16_t id, Msg* out, int timeout_ms) {
  Msg m;
  while (client_->recv(&m, timeout_ms)) {
    if (m.id == id) {
      if (out) *out = m;
      // Wanted messages with ids from the server's enable event upwards are printed as events;
      // lower ids are handed back through out without printing.
      if (id >= ZMLIF_FTPS_ENABLE_EVT) handle(m);
      return true;
    }
    handle(m);
  }
  std::fprintf(stderr, "zmlctl: no %s: %s\n", dump_msg_id(id),
               client_->closed() ? "connection closed by the daemon" : "timed out");
  return false;
}

// The common sink for incoming messages. It may itself send, for access and password requests, and
// may block on the terminal while the user answers.
void FtpsVerbs::handle(const Msg& m) {
  const Bytes& p = m.params;
  switch (m.id) {
    case ZMLIF_FTPS_ENABLE_EVT:
      std::printf(p.empty() || p[0] == 0 ? "FTP server enabled\n" : "FTP server could not be enabled\n");
      break;
    case ZMLIF_FTPS_DISABLE_EVT:
      std::printf("FTP server disabled\n");
      break;
    case ZMLIF_FTPS_OPEN_EVT:
      std::printf("[FTPS] Connected %s\n", p.size() >= 6 ? addr_text(p.data()).c_str() : "?");
      break;
    case ZMLIF_FTPS_CLOSE_EVT:
      std::printf("[FTPS] Disconnected\n");
      break;
    case ZMLIF_FTPS_FILE_TRANSFER_IN_PRGS_CMPL_EVT: {
      const uint32_t size = le32_at(p, 0), done = le32_at(p, 4);
      // A size of 0xFFFFFFFF means the total isn't known, so no percentage can be given.
      if (size == 0xFFFFFFFF)
        std::printf("[FTPS] Progress %u bytes\n", done);
      else
        std::printf("[FTPS] Progress %u/%u bytes (%u%%)\n", done, size,
                    size ? static_cast<unsigned>(uint64_t(done) * 100 / size) : 100u);
      break;
    }
    case ZMLIF_FTPS_OPER_PUT_CMPL_EVT:
    case ZMLIF_FTPS_OPER_GET_CMPL_EVT:
    case ZMLIF_FTPS_OPER_DEL_CMPL_EVT: {
      const char* what = m.id == ZMLIF_FTPS_OPER_PUT_CMPL_EVT   ? "Put"
                         : m.id == ZMLIF_FTPS_OPER_GET_CMPL_EVT ? "Get"
                                                                : "Delete";
      // The status byte follows a name field of fixed length; a message too short to hold it
      // counts as failed.
      const bool ok = p.size() > BTAPP_FTS_CMPL_NAME_LEN && p[BTAPP_FTS_CMPL_NAME_LEN] == 0;
      std::printf("[FTPS] %s %s: %s\n", what, ok ? "complete" : "failed",
                  text_at(p, 0, BTAPP_FTS_CMPL_NAME_LEN).c_str());
      break;
    }
    case ZMLIF_FTPS_ACCESS_EVT: {
      // A request that doesn't reach at least one byte into the name is reported and gets no
      // answer.
      if (p.size() < BTAPP_FTS_ACC_NAME + 1u) {
        std::printf("[FTPS] short access request\n");
        break;
      }
      const uint8_t oper = p[BTAPP_FTS_ACC_OPER];
      const std::string path = text_at(p, BTAPP_FTS_ACC_NAME, p.size());
      const std::string dev = text_at(p, BTAPP_FTS_ACC_DEV_NAME, BTAPP_FTS_ACC_DEV_NAME_LEN);
      const uint32_t size = le32_at(p, BTAPP_FTS_ACC_SIZE);
      std::string question = std::string("Allow ") + (oper < 7 ? kOperName[oper] : "?") + " of " + path + " by " +
                             addr_text(p.data() + BTAPP_FTS_ACC_ADDR) + (dev.empty() ? "" : " " + dev);
      if (size != 0xFFFFFFFF) question += " (" + std::to_string(size) + " bytes)";
      bool grant;
      if (agent_ == "auto" || agent_ == "refuse") {
        grant = agent_ == "auto";
        std::printf("[FTPS] %s: %s\n", question.c_str(), grant ? "yes" : "no");
      } else {
        std::printf("%s (yes/no): ", question.c_str());
        std::fflush(stdout);
        std::string answer;
        // Anything but "yes" or "y" refuses, and so does the end of the input.
        grant = std::getline(std::cin, answer) && (answer == "yes" || answer == "y");
      }
      // The answer repeats the request with the access byte set.
      Bytes rsp(BTAPP_FTS_ACC_NAME + path.size() + 1, 0);
      rsp[BTAPP_FTS_ACC_OPER] = oper;
      rsp[BTAPP_FTS_ACC_ACCESS] = grant ? 1 : 0;
      // The buffer is one byte longer than the path and starts as zeros, so the name stays
      // terminated after this copy.
      for (size_t i = 0; i < path.size(); ++i) rsp[BTAPP_FTS_ACC_NAME + i] = static_cast<uint8_t>(path[i]);
      client_->send(ZMLIF_FTPS_ACCESS_RSP, ZMLIF_SUB_FTPS, rsp);
      break;
    }
    case ZMLIF_FTC_PROGRESS_EVT: {
      const uint32_t size = le32_at(p, 0), done = le32_at(p, 4);
      // Zero is treated like an unknown size here, which also keeps the division below from
      // dividing by zero.
      if (size == 0xFFFFFFFF || size == 0)
        std::printf("Progress %u bytes\n", done);
      else
        std::printf("Progress %u/%u bytes (%u%%)\n", done, size, static_cast<unsigned>(uint64_t(done) * 100 / size));
      progress_shown_ = true;
      break;
    }
    case ZMLIF_FTC_LIST_EVT:
      // A listing comes in pieces. The first two bytes are the status and the last-piece mark that
      // request() tests, so the text starts at byte 2; a piece with no text adds nothing.
      if (p.size() > 2) listing_.append(reinterpret_cast<const char*>(p.data()) + 2, p.size() - 2);
      break;
    case ZMLIF_FTC_AUTH_EVT:
      answer_auth(m);
      break;
    case ZMLIF_FTC_ENABLE_EVT:
    case ZMLIF_FTC_OPEN_EVT:
    case ZMLIF_FTC_PUT_EVT:
    case ZMLIF_FTC_GET_EVT:
    case ZMLIF_FTC_CHDIR_EVT:
    case ZMLIF_FTC_MKDIR_EVT:
    case ZMLIF_FTC_REMOVE_EVT:
      break;  // the verb that waits for it prints it
    case ZMLIF_FTC_CLOSE_EVT:
      std::printf("[FTP] Disconnected (%s)\n", status_text(p.empty() ? 1 : p[0]));
      break;
    default:
      std::printf("< %s\n", describe(m).c_str());
      break;
  }
  std::fflush(stdout);
}

// Runs from handle() while request() waits for the connect to finish. The reply is sent in all
// cases, with empty strings if there is nothing to give, so the exchange goes on.
void FtpsVerbs::answer_auth(const Msg& m) {
  const bool want_uid = !m.params.empty() && m.params[0] != 0;
  // Works on copies: what is typed on the terminal isn't stored in the members, and a further
  // request asks again.
  std::string pw = password_, uid = userid_;
  if (!have_password_) {
    if (isatty(0)) {
      std::printf("Password for the FTP server: ");
      std::fflush(stdout);
      std::getline(std::cin, pw);
      if (want_uid) {
        std::printf("User id: ");
        std::fflush(stdout);
        std::getline(std::cin, uid);
      }
    } else {
      std::printf("[FTP] The server asks for a password; none given (--password)\n");
    }
  }
  client_->send(ZMLIF_FTC_AUTH_RSP, ZMLIF_SUB_FTPS, texts({pw, uid}));
}

// Sends one request and waits for its answer event. Gives -1 when nothing usable came, with the
// reason already printed, otherwise the event's first byte, where 0 is success and an empty event
// also counts as 0.
int FtpsVerbs::request(uint16_t id, const Bytes& params, uint16_t answer, Msg* out) {
  if (!client_->send(id, ZMLIF_SUB_FTPS, params)) {
    std::fprintf(stderr, "zmlctl: connection closed by the daemon\n");
    return -1;
  }
  // Each message that arrives restarts the wait: a long transfer reports
  // progress each second.
  Msg m;
  while (client_->recv(&m, timeout_ms_)) {
    // Must come before the tests below, as it appends the listing piece that may be the last.
    handle(m);
    // A disconnection ends the wait for any other answer, since that answer may no longer come.
    // The result is then a failure, and out holds the close event so that the caller can tell the
    // two apart.
    if (m.id == answer || (m.id == ZMLIF_FTC_CLOSE_EVT && answer != ZMLIF_FTC_CLOSE_EVT)) {
      if (out) *out = m;
      if (m.id != answer) return BTA_FTC_FAIL;
      // Status 0 with a second byte of 0 means more pieces follow, so the wait goes on. A piece
      // starting 0, 1 ends the listing with success, and a non-zero status ends it at once.
      if (answer == ZMLIF_FTC_LIST_EVT && m.params.size() >= 2 && m.params[0] == 0 && m.params[1] == 0) continue;
      return m.params.empty() ? 0 : m.params[0];
    }
  }
  std::fprintf(stderr, "zmlctl: no %s: %s\n", dump_msg_id(answer),
               client_->closed() ? "connection closed by the daemon" : "timed out");
  return -1;
}

// Picks entries out of the XML with patterns and without a full parser, in the order they appear.
// The patterns are static so that they are compiled once.
void FtpsVerbs::print_listing(const std::string& xml) {
  static const std::regex kEntry("<(folder|file)\\b([^>]*)>");
  static const std::regex kName("\\bname=\"([^\"]*)\"");
  static const std::regex kSize("\\bsize=\"([^\"]*)\"");
  int n = 0;
  for (std::sregex_iterator it(xml.begin(), xml.end(), kEntry), end; it != end; ++it) {
    // The attribute text needs a named string: nm and sz keep iterators into it and are read
    // further down.
    const std::string kind = (*it)[1], attrs = (*it)[2];
    std::smatch nm, sz;
    // Entries without a name are neither printed nor counted. This also drops a plain
    // <folder-listing> tag, which kEntry matches because a word boundary lies before the hyphen.
    if (!std::regex_search(attrs, nm, kName)) continue;
    const std::string size = std::regex_search(attrs, sz, kSize) ? sz[1].str() : "";
    if (kind == "folder")
      std::printf("%12s  %s/\n", "-", unescape(nm[1]).c_str());
    else
      std::printf("%12s  %s\n", size.empty() ? "?" : size.c_str(), unescape(nm[1]).c_str());
    ++n;
  }
  std::printf("%d entries\n", n);
}

int FtpsVerbs::run_client(const std::vector<std::string>& w) {
  const std::string& v = w[0];
  auto usage = [](const char* u) {
    std::fprintf(stderr, "zmlctl: usage: %s\n", u);
    return 2;
  };
  // A negative status prints nothing here, because request() has already said why.
  auto done = [](const char* what, int st) {
    if (st < 0) return 1;
    std::printf("%s: %s\n", what, status_text(st));
    return st == 0 ? 0 : 1;
  };
  if (v == "ftp") {
    if (w.size() >= 3 && w[1] == "connect") {
      uint8_t addr[6];
      if (!parse_addr(w[2], addr)) return usage("ftp connect ADDR [--password PW [--userid ID]]");
      // Credentials belong to one connect: without this reset, a connect without options would
      // answer with the password of the previous one.
      have_password_ = false;
      password_.clear();
      userid_.clear();
      // Options are read as name and value pairs, so a name without a value is a usage error.
      // Nothing is sent until they have all been checked.
      for (size_t i = 3; i < w.size(); i += 2) {
        if (i + 1 >= w.size()) return usage("ftp connect ADDR [--password PW [--userid ID]]");
        if (w[i] == "--password") {
          password_ = w[i + 1];
          have_password_ = true;
        } else if (w[i] == "--userid") {
          userid_ = w[i + 1];
        } else {
          return usage("ftp connect ADDR [--password PW [--userid ID]]");
        }
      }
      if (!ensure()) return 1;
      // The client side is enabled before each connect, and the open request is not sent unless
      // that succeeded.
      const int en = request(ZMLIF_FTC_ENABLE, {}, ZMLIF_FTC_ENABLE_EVT);
      if (en != 0) {
        std::printf("FTP client could not be enabled\n");
        return 1;
      }
      Msg m;
      const int st = request(ZMLIF_FTC_OPEN, Bytes(addr, addr + 6), ZMLIF_FTC_OPEN_EVT, &m);
      if (st < 0) return 1;
      // The id shows which event ended the wait: a close event in place of the open event means
      // that the connection did not come about.
      if (m.id != ZMLIF_FTC_OPEN_EVT) {
        std::printf("FTP connect to %s failed\n", w[2].c_str());
        return 1;
      }
      std::printf("FTP connected to %s\n", w[2].c_str());
      return 0;
    }
    if (w.size() == 2 && w[1] == "disconnect") {
      if (!ensure()) return 1;
      // Here the close event is the answer itself. Its status is printed by handle() and doesn't
      // change the exit code.
      const int st = request(ZMLIF_FTC_CLOSE, {}, ZMLIF_FTC_CLOSE_EVT);
      return st < 0 ? 1 : 0;
    }
    return usage("ftp connect ADDR [--password PW [--userid ID]] | ftp disconnect");
  }
  if (!ensure()) return 1;
  if (v == "ls") {
    if (w.size() > 2) return usage("ls [DIR]");
    // handle() appends to this text, so entries of an earlier ls would be printed again if it
    // weren't emptied.
    listing_.clear();
    // An empty name asks for the current folder.
    const int st = request(ZMLIF_FTC_LIST, texts({w.size() > 1 ? w[1] : ""}), ZMLIF_FTC_LIST_EVT);
    if (st < 0) return 1;
    if (st != 0) return done("ls", st);
    print_listing(listing_);
    return 0;
  }
  if (v == "cd") {
    if (w.size() != 2) return usage("cd DIR");
    Bytes p;
    // The first byte chooses the parent folder, and a name follows it. ".." is sent as 1, 0 and
    // "/" as 0 with an empty name, while "Music" becomes 00 4D 75 73 69 63 00.
    if (w[1] == "..") p = Bytes{1, 0};
    else if (w[1] == "/") p = Bytes{0, 0};
    else {
      p = texts({w[1]});
      p.insert(p.begin(), 0);
    }
    return done("cd", request(ZMLIF_FTC_CHDIR, p, ZMLIF_FTC_CHDIR_EVT));
  }
  if (v == "mkdir") {
    if (w.size() != 2) return usage("mkdir DIR");
    return done("mkdir", request(ZMLIF_FTC_MKDIR, texts({w[1]}), ZMLIF_FTC_MKDIR_EVT));
  }
  if (v == "rm") {
    if (w.size() != 2) return usage("rm NAME");
    return done("rm", request(ZMLIF_FTC_REMOVE, texts({w[1]}), ZMLIF_FTC_REMOVE_EVT));
  }
  if (v == "get" || v == "put") {
    if (w.size() < 2 || w.size() > 3) return usage(v == "get" ? "get NAME [LOCAL]" : "put LOCAL [NAME]");
    progress_shown_ = false;
    const auto start = std::chrono::steady_clock::now();
    // The second string is always present and is empty when the other name wasn't given, so the
    // message keeps its two-string form.
    const int st = v == "get" ? request(ZMLIF_FTC_GET, texts({w[1], w.size() > 2 ? w[2] : ""}), ZMLIF_FTC_GET_EVT)
                              : request(ZMLIF_FTC_PUT, texts({w[1], w.size() > 2 ? w[2] : ""}), ZMLIF_FTC_PUT_EVT);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (st == 0) std::printf("%s %s: ok (%.1f s)\n", v.c_str(), w[1].c_str(), s);
    else if (st > 0) std::printf("%s %s: %s\n", v.c_str(), w[1].c_str(), status_text(st));
    return st == 0 ? 0 : 1;
  }
  return -1;
}

// Gives -1 for words that belong to neither group, so that the caller can try other verbs.
int FtpsVerbs::run(const std::vector<std::string>& w) {
  if (w.empty()) return -1;
  if (w[0] == "ftp" || w[0] == "ls" || w[0] == "cd" || w[0] == "mkdir" || w[0] == "get" || w[0] == "put" ||
      w[0] == "rm")
    return run_client(w);
  if (w[0] != "ftps") return -1;
  if (w.size() < 2) {
    std::fprintf(stderr, "zmlctl: ftps enable|disable|close|serve [SECONDS]\n");
    return 2;
  }
  if (!ensure()) return 1;
  const std::string& v = w[1];
  if (v == "enable" || v == "disable") {
    const bool en = v == "enable";
    if (!client_->send(en ? ZMLIF_FTPS_ENABLE : ZMLIF_FTPS_DISABLE, ZMLIF_SUB_FTPS, {})) return 1;
    Msg m;
    if (!wait_for(en ? ZMLIF_FTPS_ENABLE_EVT : ZMLIF_FTPS_DISABLE_EVT, &m, timeout_ms_)) return 1;
    // For enable the event's first byte must be 0 or absent; for disable the arrival of the event
    // is enough.
    return (!en || m.params.empty() || m.params[0] == 0) ? 0 : 1;
  }
  // Doesn't wait for the client to go; the disconnect event is printed by a later read.
  if (v == "close") return client_->send(ZMLIF_FTPS_CLOSE, ZMLIF_SUB_FTPS, {}) ? 0 : 1;
  if (v == "serve") {
    // Without a number it serves for one hour; the longest period accepted is 86400 s, one day.
    uint32_t secs = 3600;
    if (w.size() > 2 && !parse_number(w[2], 86400, &secs)) {
      std::fprintf(stderr, "zmlctl: ftps serve [SECONDS]\n");
      return 2;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    while (std::chrono::steady_clock::now() < end) {
      Msg m;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // Waits in slices of about a second at most, so the end time is checked regularly. The added
      // 1 ms keeps the last slice above zero: with 250 ms left it waits 251. A slice without a
      // message is normal, and the loop goes on unless the connection has closed.
      if (client_->recv(&m, static_cast<int>(left.count() > 1000 ? 1000 : left.count() + 1))) {
        handle(m);
      } else if (client_->closed()) {
        std::printf("connection closed by the daemon\n");
        return 1;
      }
    }
    return 0;
  }
  std::fprintf(stderr, "zmlctl: ftps enable|disable|close|serve [SECONDS]\n");
  return 2;
}

}  // namespace zmlctl
