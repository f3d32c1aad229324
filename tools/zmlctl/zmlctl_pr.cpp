// zmlctl's printing verbs (see zmlctl_pr.h). Requests go out in the bulk
// field format of the printing subsystem; events are read back through the
// bounded reader, a short event printed as such.
#include "tools/zmlctl/zmlctl_pr.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "adaptation/btapp/btapp_bulk.h"
#include "adaptation/btapp/btapp_pr.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "kernel/byte_stream.h"
#include "tools/zmlctl/zmlctl_dm.h"

namespace zmlctl {

const char PrVerbs::kHelp[] =
    "Printing verbs (a connection of their own, registered as PR):\n"
    "  print ADDR FILE [--service bpp|bip|opp]  print a file of this phone on a printer;\n"
    "                          the service is the first the printer offers, unless given;\n"
    "                          progress lines, then one line: printed, or failed with why\n"
    "  printer-caps ADDR       the services and formats a printer offers\n";

namespace {

constexpr uint32_t kAllServices = BTA_PR_MASK_BPP | BTA_PR_MASK_BIP | BTA_PR_MASK_OPP;

struct ServiceName {
  const char* word;
  uint32_t mask;
  uint8_t id;
  const char* text;
};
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
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return;
  Bytes head(65536);
  const size_t n = std::fread(head.data(), 1, head.size(), f);
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);
    if (size > 0) d->size = static_cast<uint32_t>(size);
  }
  std::fclose(f);
  zml::ByteReader r(head.data(), n);
  if (r.be16() != 0xFFD8) return;
  while (r.ok()) {
    const uint16_t marker = r.be16();
    const uint16_t len = r.be16();
    if (!r.ok() || (marker & 0xFF00) != 0xFF00 || len < 2) return;
    zml::ByteReader seg = r.sub(len - 2);
    if (marker >= 0xFFC0 && marker <= 0xFFC3) {
      seg.u8();  // sample precision
      const uint16_t height = seg.be16();
      const uint16_t width = seg.be16();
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
  for (char c : path) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const Ext& e : kExts) {
    const size_t n = std::strlen(e.ext);
    if (lower.size() > n && lower.compare(lower.size() - n, n, e.ext) == 0) return e.f;
  }
  return {BTA_PR_OTHER_FMT, "application/octet-stream"};
}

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
    if (!client_->send(ZMLIF_REGISTER_SUBSYS_REQ, ZMLIF_SUB_PR, {})) return false;
    Msg m;
    if (!client_->recv(&m, timeout_ms_) || m.id != ZMLIF_REGISTER_SUBSYS_RSP || m.params.size() < 2 ||
        m.params[0] != 0 || m.params[1] != 0) {
      std::fprintf(stderr, "zmlctl: the daemon did not register the printing client\n");
      client_.reset();
      return false;
    }
  }
  if (!send(ZMLIF_PR_ENABLE, {})) return false;
  Msg m;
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
  const size_t n = w.size();
  if ((n != 3 && n != 5) || !parse_addr(w[1], addr) || (n == 5 && w[3] != "--service")) {
    std::fprintf(stderr, "zmlctl: usage: print ADDR FILE [--service bpp|bip|opp]\n");
    return 2;
  }
  if (n == 5) {
    mask = 0;
    for (const auto& s : kServices)
      if (w[4] == s.word) mask = s.mask;
    if (mask == 0) {
      std::fprintf(stderr, "zmlctl: usage: print ADDR FILE [--service bpp|bip|opp]\n");
      return 2;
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
    std::snprintf(bi.desc.encoding, sizeof(bi.desc.encoding), "JPEG");
    jpeg_facts(real, &bi.desc);
    q.bi = bi;
  }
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
        if (r.ok()) std::printf(s == 0 ? "Document sent\n" : "Document not sent (error %u)\n", s);
        break;
      }
      case ZMLIF_PR_AUTH_EVT:
        // No password to give: the printer's challenge is answered empty.
        std::printf("The printer asks for a password; none given\n");
        send(ZMLIF_PR_AUTH_RSP, Bytes(8, 0));
        break;
      case ZMLIF_PR_CLOSE_EVT: {
        const uint8_t s = r.u8();
        if (!r.ok()) break;
        if (s == BTA_PR_OK) {
          std::printf("Printed %s\n", real.c_str());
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

int PrVerbs::caps(const std::vector<std::string>& w) {
  uint8_t addr[6];
  if (w.size() != 2 || !parse_addr(w[1], addr)) {
    std::fprintf(stderr, "zmlctl: usage: printer-caps ADDR\n");
    return 2;
  }
  if (!ensure_pr()) return 1;
  Bytes params(14);
  zml::ByteWriter wr(params.data(), params.size());
  wr.le32(6);
  wr.bytes(addr, 6);
  wr.le32(kAllServices);
  if (!send(ZMLIF_PR_GET_CAPS, params)) return 1;
  Msg m;
  while (client_->recv(&m, timeout_ms_)) {
    if (m.id != ZMLIF_PR_GETCAPS_EVT) continue;
    zml::ByteReader r(m.params.data(), m.params.size());
    const uint32_t services = r.le32(), bp_formats = r.le32(), op_formats = r.le32();
    const uint16_t bi_features = r.le16();
    r.skip(btapp_bulk::kEvtRecordSize - 14);
    if (!r.ok()) {
      std::fprintf(stderr, "zmlctl: a capabilities event too short to read\n");
      return 1;
    }
    std::printf("Printer %s\n", addr_text(addr).c_str());
    std::string names;
    for (const auto& s : kServices)
      if (services & s.mask) names += std::string(names.empty() ? "" : ", ") + s.text;
    std::printf("  Services: %s\n", names.empty() ? "none" : names.c_str());
    if (services & BTA_PR_MASK_OPP) std::printf("  Object push formats: 0x%X\n", op_formats);
    if (services & BTA_PR_MASK_BPP) std::printf("  Printing formats: 0x%X\n", bp_formats);
    if (services & BTA_PR_MASK_BIP) {
      std::printf("  Imaging features: 0x%X\n", bi_features);
      // The imaging capability record follows when the printer gave one.
      if (r.remaining() >= btapp_bulk::kBipCapsSize) {
        bip_img_desc pref{};
        btapp_bulk::ReadImgDesc(r, &pref);
        if (r.ok() && pref.encoding[0]) std::printf("  Preferred image format: %s\n", pref.encoding);
      }
    }
    std::fflush(stdout);
    return services != 0 ? 0 : 1;
  }
  std::fprintf(stderr, "zmlctl: no capabilities from the daemon\n");
  return 1;
}

int PrVerbs::run(const std::vector<std::string>& w) {
  if (w.empty()) return -1;
  if (w[0] == "print") return print(w);
  if (w[0] == "printer-caps") return caps(w);
  return -1;
}

}  // namespace zmlctl
