// zmlctl's printing verbs (see zmlctl_pr.h). Requests go out in the bulk
// field format of the printing subsystem; events are read back through the
// bounded reader, a short event printed as such.
#include "tools/zmlctl/zmlctl_pr.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_bulk.h"
#include "adaptation/btapp/btapp_pr.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "kernel/byte_stream.h"
#include "tools/zmlctl/zmlctl_dm.h"

namespace zmlctl {

// Prints a file on a printer or lists what a printer offers, over one connection that is opened on
// first use and kept for later verbs. run() picks print() or caps(); each checks its words, calls
// ensure_pr() to connect, register and enable, sends one request and then reads events until the
// one that settles it or until none comes in time. Event fields are taken in wire order from a
// bounded reader, so its ok() has to be checked before a value is used. The capability printers
// share a single reader and must therefore run in the order of the data.
const char PrVerbs::kHelp[] =
    "Printing verbs (a connection of their own, registered as PR):\n"
    "  print ADDR FILE [--service bpp|bip|opp] [--password P] [--user U]\n"
    "                          print a file of this phone on a printer; the service is\n"
    "                          the first the printer offers, unless given; a printer that\n"
    "                          asks for a password is answered with P (and user id U);\n"
    "                          progress lines, then one line: printed, or failed with why\n"
    "  printer-caps ADDR       the services and formats a printer offers, with the\n"
    "                          attributes of a basic-printing printer\n";

namespace {

// What print asks for when no service is named, and what printer-caps asks for each time.
constexpr uint32_t kAllServices = BTA_PR_MASK_BPP | BTA_PR_MASK_BIP | BTA_PR_MASK_OPP;

// One service in its different forms: the word typed after --service, the bit used in requests and
// capabilities, the id carried by the connected event, and the text shown.
struct ServiceName {
  const char* word;
  uint32_t mask;
  uint8_t id;
  const char* text;
};
// The order here is also the order in which printer-caps names the services.
constexpr ServiceName kServices[] = {
    {"bpp", BTA_PR_MASK_BPP, BTA_PR_SVC_BPP, "basic printing"},
    {"bip", BTA_PR_MASK_BIP, BTA_PR_SVC_BIP, "basic imaging"},
    {"opp", BTA_PR_MASK_OPP, BTA_PR_SVC_OPP, "object push"},
};

const char* service_text(uint8_t id) {
  for (const auto& s : kServices)
    if (s.id == id) return s.text;
  return "an unknown service";
}

struct Ext {
  const char* ext;
  PrFormat f;
};
// Matched against a lower-cased path, so the entries must be in lower case. No entry is the ending
// of another, so their order does not matter.
constexpr Ext kExts[] = {
    {".jpg", {BTA_PR_IMAGE_FMT, "image/jpeg"}}, {".jpeg", {BTA_PR_IMAGE_FMT, "image/jpeg"}},
    {".txt", {BTA_PR_TEXT_FMT, "text/plain"}},  {".pdf", {BTA_PR_PDF_FMT, "application/pdf"}},
    {".vcf", {BTA_PR_VCARD_FMT, "text/x-vcard"}}, {".vcs", {BTA_PR_VCAL_FMT, "text/x-vcalendar"}},
    {".vnt", {BTA_PR_VNOTE_FMT, "text/x-vnote"}}, {".ps", {BTA_PR_POSTSCRIPT_FMT, "application/postscript"}},
    {".xhtml", {BTA_PR_XHTML_FMT, "application/vnd.pwg-xhtml-print+xml"}},
};

// The file's size and, from its first start-of-frame segment (JPEG, ITU-T
// T.81, B.2.2), its pixel size; left 0 when the file cannot be read here.
void jpeg_facts(const std::string& path, bip_img_desc* d) {
  // A file that cannot be opened leaves the descriptor untouched, and the print goes on without
  // these facts.
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return;
  // The search for the pixel size covers the first 64 KB. If the frame header lies beyond that,
  // the file size is still filled in and the pixels stay 0.
  Bytes head(65536);
  const size_t n = std::fread(head.data(), 1, head.size(), f);
  // The size is taken before the signature is checked, so it is set even for a file that turns out
  // not to be a JPEG.
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);
    if (size > 0) d->size = static_cast<uint32_t>(size);
  }
  std::fclose(f);
  zml::ByteReader r(head.data(), n);
  // A JPEG begins with the start-of-image marker FFD8, which has no length field; the segments
  // follow it.
  if (r.be16() != 0xFFD8) return;
  while (r.ok()) {
    const uint16_t marker = r.be16();
    const uint16_t len = r.be16();
    // The length counts its own two bytes, so a value below 2 is malformed and would make the
    // subtraction below go negative. A marker without a leading FF means the position is no longer
    // at a segment.
    if (!r.ok() || (marker & 0xFF00) != 0xFF00 || len < 2) return;
    // Taking the payload also moves r to the next marker: FF E0 00 10 has length 16, so 14 bytes
    // are stepped over.
    zml::ByteReader seg = r.sub(len - 2);
    // The range stops at FFC3 because FFC4 is a Huffman table, not a frame header.
    if (marker >= 0xFFC0 && marker <= 0xFFC3) {
      seg.u8();  // sample precision
      // Height comes before width in the frame header.
      const uint16_t height = seg.be16();
      const uint16_t width = seg.be16();
      // Both values are stored or neither, so a header cut short never leaves half a pixel size.
      if (seg.ok()) {
        d->width = width;
        d->height = height;
      }
      return;
    }
  }
}

}  // namespace

PrFormat pr_format_of(const std::string& path) {
  std::string lower;
  // Only the letters A to Z are changed, so the result does not depend on the locale and other
  // bytes pass through.
  for (char c : path) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const Ext& e : kExts) {
    const size_t n = std::strlen(e.ext);
    // The length test keeps the subtraction from wrapping, and asks for at least one character
    // before the extension. For /a/photo.JPG the length is 12 and n is 4, so the comparison starts
    // at 8 and finds .jpg.
    if (lower.size() > n && lower.compare(lower.size() - n, n, e.ext) == 0) return e.f;
  }
  return {BTA_PR_OTHER_FMT, "application/octet-stream"};
}

// Two of the codes share one text, and unlisted ones get a general text; print() shows the number
// beside it, which tells them apart.
const char* pr_status_text(uint8_t status) {
  switch (status) {
    case BTA_PR_OK:
      return "done";
    case BTA_PR_FAIL:
      return "failed";
    case BTA_PR_NO_DOC:
      return "document not found";
    case BTA_PR_UNAUTHORIZED:
    case BTA_PR_UNAUTH:
      return "not authorized";
    case BTA_PR_NO_START:
      return "could not start";
    case BTA_PR_NO_SERVICE:
      return "no suitable service";
    case BTA_PR_FORBIDDEN:
      return "refused by the printer";
    default:
      return "unknown status";
  }
}

// Prints the reason itself, so a caller that gets false can return without a message of its own.
bool PrVerbs::send(uint16_t id, const Bytes& params) {
  if (!client_->send(id, ZMLIF_SUB_PR, params)) {
    std::fprintf(stderr, "zmlctl: connection closed by the daemon\n");
    return false;
  }
  return true;
}

bool PrVerbs::ensure_pr() {
  if (client_ && enabled_) return true;
  if (!client_) {
    std::string error;
    client_ = Client::connect(port_, wait_ms_, &error);
    if (!client_) {
      std::fprintf(stderr, "zmlctl: %s\n", error.c_str());
      return false;
    }
    // A failed registration drops the connection, so the next verb starts again from connecting.
    if (!register_or_say(client_.get(), ZMLIF_SUB_PR, timeout_ms_, "printing")) {
      client_.reset();
      return false;
    }
  }
  if (!send(ZMLIF_PR_ENABLE, {})) return false;
  Msg m;
  // The wait starts anew with each message, and events other than the enabled one are dropped. If
  // it runs out, the connection is kept and the next verb repeats just the enable request.
  while (client_->recv(&m, timeout_ms_))
    if (m.id == ZMLIF_PR_ENABLE_EVT) {
      enabled_ = true;
      return true;
    }
  std::fprintf(stderr, "zmlctl: the printing client was not enabled\n");
  return false;
}

int PrVerbs::print(const std::vector<std::string>& w) {
  uint8_t addr[6];
  uint32_t mask = kAllServices;
  std::optional<std::string> password, user;
  const auto usage = [] {
    std::fprintf(stderr, "zmlctl: usage: print ADDR FILE [--service bpp|bip|opp] [--password P] [--user U]\n");
    return 2;
  };
  if (w.size() < 3 || !parse_addr(w[1], addr)) return usage();
  // Options come in pairs of name and value, so a name without a value is a usage error. When an
  // option is repeated, the last one counts.
  for (size_t i = 3; i < w.size(); i += 2) {
    if (i + 1 >= w.size()) return usage();
    const std::string& v = w[i + 1];
    if (w[i] == "--service") {
      // Cleared first, so that a word matching no service leaves 0 and is caught below.
      mask = 0;
      for (const auto& s : kServices)
        if (v == s.word) mask = s.mask;
      if (mask == 0) return usage();
    } else if (w[i] == "--password") {
      // The printer keeps at most 16 bytes of a password (OBEX digest input).
      if (v.size() > 16) {
        std::fprintf(stderr, "zmlctl: a password has at most 16 characters\n");
        return 2;
      }
      password = v;
    } else if (w[i] == "--user") {
      if (v.size() > 30) {
        std::fprintf(stderr, "zmlctl: a user id has at most 30 characters\n");
        return 2;
      }
      user = v;
    } else {
      return usage();
    }
  }
  // The daemon opens the file by its path in its own file tree, which need
  // not be this one (a phone's files are its own mounts): the path goes as
  // given, made absolute, and a missing file is the daemon's to report.
  std::string real = w[2];
  if (real.empty() || real[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
      std::fprintf(stderr, "zmlctl: no working folder for %s\n", w[2].c_str());
      return 1;
    }
    real = std::string(cwd) + "/" + real;
  }
  // Connecting waits until the words are checked and the path is made absolute, so a usage error
  // never reaches the daemon.
  if (!ensure_pr()) return 1;
  const PrFormat f = pr_format_of(real);
  btapp_bulk::PrintRequest q;
  std::memcpy(q.bd_addr, addr, 6);
  q.services = mask;
  q.format = f.format;
  // No MIME type: the daemon names the type of a known format itself, and a
  // MIME type would hold the print to basic printing alone.
  q.path = real;
  if (f.format == BTA_PR_IMAGE_FMT) {
    // The image descriptor imaging needs; size and pixels when this side can
    // read the file (a phone's files may be mounted for the daemon only).
    bta_pr_bi_params bi{};
    // JPEG is the one encoding kExts gives the image format to, so the name can be fixed. The
    // zero-filled descriptor means that facts jpeg_facts() cannot find are sent as 0.
    std::snprintf(bi.desc.encoding, sizeof(bi.desc.encoding), "JPEG");
    jpeg_facts(real, &bi.desc);
    q.bi = bi;
  }
  // Sized for the largest request the interface takes and cut to the written length afterwards.
  // The writer's ok() turns false when the request does not fit, which is reported as a path that
  // is too long.
  Bytes params(ZMLIF_TX_MAX_PARAMS);
  zml::ByteWriter wr(params.data(), params.size());
  btapp_bulk::WritePrintRequest(wr, q);
  if (!wr.ok()) {
    std::fprintf(stderr, "zmlctl: the file name is too long\n");
    return 1;
  }
  params.resize(wr.written());
  std::printf("Printing %s (%s) on %s\n", real.c_str(), f.mime, addr_text(addr).c_str());
  std::fflush(stdout);
  if (!send(ZMLIF_PR_PRINT, params)) return 1;
  Msg m;
  // The timeout is counted from the last message, not from the start: a long job goes on while
  // events keep arriving. The loop is left by the close event's return, by silence or by a lost
  // connection.
  while (client_->recv(&m, timeout_ms_)) {
    zml::ByteReader r(m.params.data(), m.params.size());
    switch (m.id) {
      case ZMLIF_PR_OPEN_EVT: {
        const uint8_t id = r.u8();
        if (r.ok()) std::printf("Connected by %s\n", service_text(id));
        break;
      }
      case ZMLIF_PR_PROGRESS_EVT: {
        const uint32_t size = r.le32();
        const uint32_t bytes = r.le32();
        if (!r.ok()) break;
        if (size == 0xFFFFFFFFu)
          std::printf("Progress %u bytes\n", bytes);
        else
          std::printf("Progress %u of %u bytes\n", bytes, size);
        break;
      }
      case ZMLIF_PR_JOB_STATUS_EVT: {
        const uint16_t job = r.le16(), printer = r.le16(), reason = r.le16();
        if (r.ok()) std::printf("Job state %u, printer state %u, reason %u\n", job, printer, reason);
        break;
      }
      case ZMLIF_PR_BP_DOC_CMPL_EVT: {
        const uint8_t s = r.u8();
        // The first format has no conversion; printf ignores the extra argument, so one call
        // serves both texts.
        if (r.ok()) std::printf(s == 0 ? "Document sent\n" : "Document not sent (error %u)\n", s);
        break;
      }
      case ZMLIF_PR_AUTH_EVT: {
        btapp_bulk::AuthRecord a;
        std::string realm;
        // A request that cannot be read is still answered below, since the answer needs nothing
        // from the record.
        if (!btapp_bulk::ReadAuthRecord(r, &a, &realm)) {
          std::printf("The printer asks for a password (a request too short to read)\n");
        } else {
          const std::string text = btapp_bulk::AuthRealmText(a, realm);
          std::printf("The printer asks for a password%s%s%s%s\n", text.empty() ? "" : " for \"",
                      text.c_str(), text.empty() ? "" : "\"", a.userid_required ? " and a user id" : "");
        }
        // The answer: the password given (never printed). Without one the
        // print cannot go on: it is stopped, and its close event ends it.
        if (!password) {
          std::printf("No password given: the print is stopped\n");
          send(ZMLIF_PR_ABORT, {});
          // Leaves the switch and not the loop, so the close event that follows the abort still
          // decides the exit code.
          break;
        }
        Bytes params(ZMLIF_TX_MAX_PARAMS);
        zml::ByteWriter aw(params.data(), params.size());
        btapp_bulk::AppendStructString(aw, password->c_str());
        // A null pointer marks a user id that was not given, as opposed to an empty one.
        btapp_bulk::AppendStructString(aw, user ? user->c_str() : nullptr);
        params.resize(aw.written());
        send(ZMLIF_PR_AUTH_RSP, params);
        break;
      }
      case ZMLIF_PR_CLOSE_EVT: {
        const uint8_t s = r.u8();
        // A close event without its status byte is passed over and the loop keeps waiting.
        if (!r.ok()) break;
        if (s == BTA_PR_OK) {
          std::printf("Printed %s\n", real.c_str());
          // The return skips the flush at the loop's end, so it is done here.
          std::fflush(stdout);
          return 0;
        }
        std::printf("Print failed: status %u (%s)\n", s, pr_status_text(s));
        std::fflush(stdout);
        return 1;
      }
      default:
        break;
    }
    std::fflush(stdout);
  }
  // Nothing came for a whole wait: stop the job, so that nothing is left
  // running, and wait for the daemon's closing event of the abort.
  const bool closed = client_->closed();
  // Stays -1 unless a close event brings a status, which is at least 0. Even a status of 0 here is
  // reported as a failure, because it answers the abort and not a finished print.
  int status = -1;
  if (!closed && send(ZMLIF_PR_ABORT, {}))
    while (client_->recv(&m, timeout_ms_))
      if (m.id == ZMLIF_PR_CLOSE_EVT && !m.params.empty()) {
        status = m.params[0];
        break;
      }
  if (closed)
    std::printf("Print failed: connection closed by the daemon\n");
  else if (status >= 0)
    std::printf("Print failed: no answer from the printer (aborted, status %d)\n", status);
  else
    std::printf("Print failed: no answer from the printer, nor from the daemon\n");
  std::fflush(stdout);
  return 1;
}

namespace {

// A text of the printer, as it may be shown on a terminal.
std::string shown(const std::optional<std::string>& t) { return btapp_bulk::PrintableText(t); }

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + btapp_bulk::PrintableText(i.data(), i.size());
  return out;
}

// The names of the values whose bit (value + 3) a mask holds.
std::string mask_names(uint16_t mask, std::initializer_list<const char*> names) {
  std::string out;
  // Values count from 1, so the first name belongs to bit 4. A sides mask of 0x30 has bits 4 and 5
  // set and gives one-sided, two-sided-long-edge.
  uint8_t v = 1;
  for (const char* n : names) {
    if (mask & (1u << (v + 3))) out += std::string(out.empty() ? "" : ", ") + n;
    ++v;
  }
  return out.empty() ? "none" : out;
}

const char* enum_name(uint16_t v, std::initializer_list<const char*> names) {
  // The list is 1-based: state 2 gives processing, while 0 or a value past the end gives unknown.
  // The list itself ends with the call, but the pointer returned is to a string literal and stays
  // valid.
  return v >= 1 && v <= names.size() ? names.begin()[v - 1] : "unknown";
}

// Media types by value (Basic Printing Profile 1.2, MediaType).
constexpr const char* kMediaTypes[] = {
    "stationery", "stationery-coated", "stationery-inkjet", "stationery-preprinted", "stationery-letterhead",
    "stationery-prepunched", "stationery-fine", "stationery-heavyweight", "stationery-lightweight", "transparency",
    "envelope", "envelope-plain", "envelope-window", "continuous", "continuous-long", "continuous-short",
    "tab-stock", "pre-cut-tabs", "full-cut-tabs", "multi-part-form", "labels", "multi-layer", "screen",
    "screen-paged", "photographic", "photographic-glossy", "photographic-high-gloss", "photographic-semi-gloss",
    "photographic-satin", "photographic-matte", "photographic-film", "back-print-film", "cardstock", "roll"};
const char* media_type(uint32_t v) {
  // The table is in value order starting at 1, so 11 gives envelope; an entry inserted in the
  // middle would rename those after it.
  return v >= 1 && v <= std::size(kMediaTypes) ? kMediaTypes[v - 1] : "unknown";
}

// The imaging capability record and its formats; false when it runs short.
bool print_bi_caps(zml::ByteReader& r) {
  // The fixed record gets a reader of its own, which leaves r at the first image format whatever
  // part of the record is read.
  zml::ByteReader rec = r.sub(btapp_bulk::kBipCapsSize);
  bip_img_desc pref{};
  btapp_bulk::ReadImgDesc(rec, &pref);
  rec.skip(8 + 5);  // the two format pointers, the five filter and element bytes
  const uint8_t n_img = rec.u8(), n_att = rec.u8();
  // Both readers are checked: r fails when the event is shorter than the record, rec when the
  // fields overrun it.
  if (!r.ok() || !rec.ok()) return false;
  if (pref.encoding[0])
    std::printf("  Preferred image format: %s\n", btapp_bulk::PrintableText(pref.encoding, sizeof(pref.encoding)).c_str());
  for (uint8_t i = 0; i < n_img; ++i) {
    bip_img_desc d{};
    btapp_bulk::ReadImgDesc(r, &d);
    // Checked for each format before it is printed, so the lines already shown are whole even when
    // the list breaks off.
    if (!r.ok()) return false;
    std::printf("  Image format: %s %ux%u\n", btapp_bulk::PrintableText(d.encoding, sizeof(d.encoding)).c_str(),
                d.width, d.height);
  }
  // The attachment formats are not shown, but they have to be stepped over because the
  // basic-printing attributes may follow in the same reader.
  return r.skip(size_t{n_att} * btapp_bulk::kBipAttFmtSize);
}

// The printer attributes of a basic-printing printer, every field of the
// record, its texts and its lists; false when they run short.
bool print_bp_attrs(zml::ByteReader& r) {
  // Everything is read before the first line is printed, so an event that ends early prints none
  // of these attributes.
  btapp_bulk::BpAttrRecord a;
  if (!btapp_bulk::ReadBpAttrRecord(r, &a)) return false;
  std::optional<std::string> sizes[btapp_bulk::kBpMedia];
  // All the size slots are read, even those with no medium loaded, because the name and the
  // location come after them.
  for (auto& t : sizes) t = btapp_bulk::ExtractBulkString(r);
  const std::optional<std::string> name = btapp_bulk::ExtractBulkString(r);
  const std::optional<std::string> location = btapp_bulk::ExtractBulkString(r);
  std::vector<std::string> lists[3];
  for (int i = 0; i < 3; ++i)
    if (a.has_list[i] && !btapp_bulk::ReadAttrList(r, &lists[i])) return false;
  if (!r.ok()) return false;
  // Attributes the printer did not give are a complete answer, so this returns true; false is kept
  // for data that ends early.
  if (a.status != 0) {
    std::printf("  Printer attributes: not given (status 0x%04X)\n", a.op_status);
    return true;
  }
  std::printf("  Name: %s\n", shown(name).c_str());
  std::printf("  Location: %s\n", shown(location).c_str());
  std::printf("  State: %s, reason: %s\n", enum_name(a.state, {"idle", "processing", "stopped"}),
              enum_name(a.state_reason,
                        {"none", "attention-required", "media-jam", "paused", "door-open", "media-low",
                         "media-empty", "output-area-almost-full", "output-area-full", "marker-supply-low",
                         "marker-supply-empty", "marker-failure"}));
  std::printf("  Queued jobs: %u\n", a.queued_jobs);
  std::printf("  Max copies: %u, max number-up: %u\n", a.max_copies, a.number_up);
  std::printf("  Text page: %u x %u characters\n", a.text_width, a.text_height);
  std::printf("  Colour: %s\n", a.color ? "yes" : "no");
  std::printf("  Enhanced layout: %s\n", a.enhanced ? "yes" : "no");
  std::printf("  Sides: %s\n", mask_names(a.sides, {"one-sided", "two-sided-long-edge", "two-sided-short-edge"}).c_str());
  std::printf("  Orientations: %s\n",
              mask_names(a.orientations, {"portrait", "landscape", "reverse-landscape", "reverse-portrait"}).c_str());
  std::printf("  Print quality: %s\n", mask_names(a.quality, {"draft", "normal", "high"}).c_str());
  std::string types;
  for (uint32_t v = 1; v <= 64; ++v)
    if (a.media_types[(v - 1) / 32] & (1u << ((v - 1) % 32))) types += (types.empty() ? "" : ", ") + std::string(media_type(v));
  std::printf("  Media types: %s\n", types.empty() ? "none" : types.c_str());
  std::printf("  Document formats: %s\n", lists[0].empty() ? "none" : joined(lists[0]).c_str());
  std::printf("  Media sizes: %s\n", lists[1].empty() ? "none" : joined(lists[1]).c_str());
  std::printf("  Image formats: %s\n", lists[2].empty() ? "none" : joined(lists[2]).c_str());
  // The count comes from the event, so it is limited to the number of slots that were read.
  const uint32_t loaded = a.num_media < btapp_bulk::kBpMedia ? a.num_media : btapp_bulk::kBpMedia;
  for (uint32_t i = 0; i < loaded; ++i)
    std::printf("  Loaded medium %u: %s, %s\n", i + 1, shown(sizes[i]).c_str(), media_type(a.media_type[i]));
  std::string rep;
  for (uint8_t b : a.char_rep) {
    // Two hex digits and the closing zero; the leading zero is kept, so byte 0x0a shows as 0a.
    char hex[3];
    std::snprintf(hex, sizeof(hex), "%02x", b);
    rep += hex;
  }
  std::printf("  Character repertoires: %s\n", rep.c_str());
  std::printf("  IEEE 1284 id: %s\n", a.id1284[0] ? btapp_bulk::PrintableText(a.id1284, sizeof(a.id1284)).c_str() : "none");
  return true;
}

}  // namespace

int PrVerbs::caps(const std::vector<std::string>& w) {
  uint8_t addr[6];
  if (w.size() != 2 || !parse_addr(w[1], addr)) {
    std::fprintf(stderr, "zmlctl: usage: printer-caps ADDR\n");
    return 2;
  }
  if (!ensure_pr()) return 1;
  // Fourteen bytes: the address length 6 as four bytes, the six address bytes, and the service
  // mask as four.
  Bytes params(14);
  zml::ByteWriter wr(params.data(), params.size());
  wr.le32(6);
  wr.bytes(addr, 6);
  wr.le32(kAllServices);
  if (!send(ZMLIF_PR_GET_CAPS, params)) return 1;
  Msg m;
  while (client_->recv(&m, timeout_ms_)) {
    // Other events may arrive on the same connection; they are passed over, and each one restarts
    // the wait.
    if (m.id != ZMLIF_PR_GETCAPS_EVT) continue;
    zml::ByteReader r(m.params.data(), m.params.size());
    btapp_bulk::CapsRecord c;
    if (!btapp_bulk::ReadCapsRecord(r, &c)) {
      std::fprintf(stderr, "zmlctl: a capabilities event too short to read\n");
      return 1;
    }
    std::printf("Printer %s\n", addr_text(addr).c_str());
    std::string names;
    for (const auto& s : kServices)
      if (c.services & s.mask) names += std::string(names.empty() ? "" : ", ") + s.text;
    std::printf("  Services: %s\n", names.empty() ? "none" : names.c_str());
    // The format and feature masks are shown as raw hex, each only for a service the printer
    // offers.
    if (c.services & BTA_PR_MASK_OPP) std::printf("  Object push formats: 0x%X\n", c.op_formats);
    if (c.services & BTA_PR_MASK_BPP) std::printf("  Printing formats: 0x%X\n", c.bp_formats);
    if (c.services & BTA_PR_MASK_BIP) std::printf("  Imaging features: 0x%X\n", c.bi_features);
    bool whole = true;
    // The imaging part comes first in the data. If it ends early the position of the next part is
    // unknown, so the basic-printing part is then not tried.
    if (c.has_bi) whole = print_bi_caps(r);
    if (whole && c.has_bp) whole = print_bp_attrs(r);
    if (!whole) std::printf("  (the rest of the capabilities ran past the event's end)\n");
    std::fflush(stdout);
    // Success needs at least one service and a complete event, so a printer that offers none of
    // them gives exit code 1.
    return c.services != 0 && whole ? 0 : 1;
  }
  std::fprintf(stderr, "zmlctl: no capabilities from the daemon\n");
  return 1;
}

int PrVerbs::run(const std::vector<std::string>& w) {
  // As in the last line, -1 says that the words are not a printing verb, and it keeps w[0] from
  // being read in an empty list.
  if (w.empty()) return -1;
  if (w[0] == "print") return print(w);
  if (w[0] == "printer-caps") return caps(w);
  return -1;
}

}  // namespace zmlctl
