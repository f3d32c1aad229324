// Fuzz target of the secret blanking and the capture writer: one HCI packet
// of any type and content, cut to any length, handed to the blanking helper
// and to the HCI trace gate of its type with a capture file open.
//
// Input: byte 0 picks the packet type (command, ACL, SCO, event) and the
// direction; the rest is the packet after its H4 type byte, exactly as long
// as the buffer holding it.
//
// Checks: blanking only ever turns bytes into zeros, blanks the secret
// fields of the pairing commands and events as far as the packet holds
// them, and leaves nothing to blank a second time; the capture then holds
// the file header and exactly one record whose lengths follow the packet's
// own length field, cut at what the buffer held, whose bytes are the
// blanked packet. The buffer's bytes past the packet are poisoned while the
// gate runs, and the pools must be back to their free counts.
#include <fcntl.h>
#include <sanitizer/asan_interface.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "decoders/btsnoopdisp.h"
#include "decoders/btsnoopdisp_int.h"
#include "decoders/hci_secrets.h"
#include "decoders/ksv_disp.h"
#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "tests/fuzz/hci/fuzz_guard.h"

namespace {

std::string g_path;
hci_fuzz::PoolCounts g_pools;

constexpr uint8_t kCommand = 1, kAcl = 2, kSco = 3, kEvent = 4;

using Bytes = std::vector<uint8_t>;

// [off, off + n) of the packet, as far as len reaches, must be zero.
void ExpectZero(const Bytes& b, size_t off, size_t n, const char* what) {
  for (size_t i = off; i < off + n && i < b.size(); ++i)
    if (b[i] != 0) hci_fuzz::Fail(what);
}

// The secret fields of the pairing packets of Core v2.1 + EDR, Vol 2,
// Part E, by their offsets in the whole packet.
void ExpectSecretsBlanked(uint8_t type, const Bytes& b) {
  if (type == kCommand && b.size() >= 3) {
    const uint16_t opcode = static_cast<uint16_t>(b[0] | b[1] << 8);
    if (opcode == 0x040B) ExpectZero(b, 3 + 6, 16, "link key left in Link Key Request Reply");
    if (opcode == 0x040D) ExpectZero(b, 3 + 7, 16, "PIN left in PIN Code Request Reply");
    if (opcode == 0x042E) ExpectZero(b, 3 + 6, 4, "passkey left in User Passkey Request Reply");
    if (opcode == 0x0430) ExpectZero(b, 3 + 6, 32, "OOB data left in Remote OOB Data Request Reply");
    if (opcode == 0x0C11 && b.size() >= 4)
      for (size_t i = 0, at = 4 + 6; i < b[3] && at < b.size(); ++i, at += 22)
        ExpectZero(b, at, 16, "link key left in Write Stored Link Key");
  }
  if (type == kEvent && b.size() >= 2) {
    const uint8_t code = b[0];
    if (code == 0x18) ExpectZero(b, 2 + 6, 16, "link key left in Link Key Notification");
    if (code == 0x33) ExpectZero(b, 2 + 6, 4, "numeric value left in User Confirmation Request");
    if (code == 0x3B) ExpectZero(b, 2 + 6, 4, "passkey left in User Passkey Notification");
    if (code == 0x15 && b.size() >= 3)
      for (size_t i = 0, at = 3 + 6; i < b[2] && at < b.size(); ++i, at += 22)
        ExpectZero(b, at, 16, "link key left in Return Link Keys");
    if (code == 0x0E && b.size() >= 5 && b[3] == 0x57 && b[4] == 0x0C)
      ExpectZero(b, 2 + 3 + 1, 32, "OOB data left in Read Local OOB Data answer");
  }
}

Bytes Blanked(uint8_t type, const Bytes& pkt) {
  // Exactly sized heap copies: a read or write past the packet is caught.
  std::vector<uint8_t> src(pkt), dst(pkt.size());
  const size_t zeroed = hci_blank_secrets_copy(type, src.data(), src.size(), dst.data());
  if (src != pkt) hci_fuzz::Fail("blanking a copy changed its source");
  size_t changed = 0;
  for (size_t i = 0; i < pkt.size(); ++i) {
    if (dst[i] == pkt[i]) continue;
    if (dst[i] != 0) hci_fuzz::Fail("blanking wrote a byte other than zero");
    ++changed;
  }
  if (zeroed < changed || zeroed > pkt.size()) hci_fuzz::Fail("blanking miscounted the bytes it zeroed");
  Bytes again(dst);
  hci_blank_secrets(type, again.data(), again.size());
  if (again != dst) hci_fuzz::Fail("blanking twice differs from blanking once");
  ExpectSecretsBlanked(type, dst);
  return dst;
}

// Packet bytes after the type byte that the packet's own length field gives.
uint32_t ClaimedLength(uint8_t type, const Bytes& b) {
  switch (type) {
    case kCommand: return b.size() >= 3 ? 3u + b[2] : b.size();
    case kAcl: return b.size() >= 4 ? 4u + (b[2] | b[3] << 8) : b.size();
    case kSco: return b.size() >= 3 ? 3u + b[2] : b.size();
    default: return b.size() >= 2 ? 2u + b[1] : b.size();
  }
}

Bytes ReadFile() {
  Bytes out;
  const int fd = open(g_path.c_str(), O_RDONLY);
  if (fd < 0) hci_fuzz::Fail("capture file gone");
  uint8_t buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  close(fd);
  return out;
}

void CheckCapture(uint8_t type, uint8_t dir, const Bytes& pkt, const Bytes& blanked) {
  const Bytes file = ReadFile();
  zml::ByteReader r(file.data(), file.size());
  r.skip(BTSNOOP_FILE_HDR_LEN);
  const uint32_t orig_len = r.be32();
  const uint32_t incl_len = r.be32();
  const uint32_t flags = r.be32();
  r.skip(4 + 8);  // drops, timestamp
  const uint8_t rec_type = r.u8();
  if (!r.ok()) hci_fuzz::Fail("capture record missing");
  const uint32_t claimed = ClaimedLength(type, pkt);
  const uint32_t held = std::min<uint32_t>(claimed, static_cast<uint32_t>(pkt.size()));
  if (orig_len != 1 + claimed || incl_len != 1 + held) hci_fuzz::Fail("capture record lengths wrong");
  if (rec_type != type) hci_fuzz::Fail("capture record type wrong");
  const bool cmd_evt = type == kCommand || type == kEvent;
  const uint32_t want_flags = (cmd_evt ? BTSNOOP_FLAG_CMD_EVT : 0) |
                              ((type == kEvent || (!cmd_evt && dir)) ? BTSNOOP_FLAG_RCVD : 0);
  if (flags != want_flags) hci_fuzz::Fail("capture record flags wrong");
  if (r.remaining() != incl_len - 1) hci_fuzz::Fail("capture holds more or less than one record");
  const uint8_t* data = r.view(incl_len - 1);
  if (!std::equal(data, data + (incl_len - 1), blanked.begin())) hci_fuzz::Fail("capture record is not the blanked packet");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hci_fuzz::GuardInit();
  GKI_init();
  char tmpl[] = "/tmp/zml-hci-capture-fuzz-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) __builtin_trap();
  close(fd);
  g_path = tmpl;
  ksv_target_mode = KSV_TARGET_MODE_TRACE;
  ksv_proto_trace_mask = 0xFFFFFFFF;
  g_pools.Snapshot();
  atexit([] { unlink(g_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 + 1024) return 0;
  const uint8_t type = static_cast<uint8_t>(1 + (data[0] & 0x03));
  const uint8_t dir = (data[0] >> 2) & 1;
  const Bytes pkt(data + 1, data + size);
  const Bytes blanked = Blanked(type, pkt);

  if (!btsnoop_open_path(g_path.c_str())) hci_fuzz::Fail("capture did not open");
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint32_t>(BT_HDR_SIZE + std::max<size_t>(pkt.size(), 1))));
  if (!p) hci_fuzz::Fail("no buffer");
  p->event = 0;
  p->offset = 0;
  p->layer_specific = 0;
  p->len = static_cast<uint16_t>(pkt.size());
  if (!pkt.empty()) std::memcpy(bt_hdr_payload(p), pkt.data(), pkt.size());
  uint8_t* end = bt_hdr_payload(p) + p->len;
  uint8_t* buf_end = reinterpret_cast<uint8_t*>(p) + GKI_get_buf_size(p);
  ASAN_POISON_MEMORY_REGION(end, static_cast<size_t>(buf_end - end));
  switch (type) {
    case kCommand: DispHciCmd(p); break;
    case kAcl: DispHciAclData(p, dir); break;
    case kSco: DispHciScoData(p, dir); break;
    default: DispHciEvt(p); break;
  }
  ASAN_UNPOISON_MEMORY_REGION(end, static_cast<size_t>(buf_end - end));
  if (!std::equal(pkt.begin(), pkt.end(), bt_hdr_payload(p))) hci_fuzz::Fail("a trace gate changed the packet");
  GKI_freebuf(p);
  DispBtSnoopClose();
  CheckCapture(type, dir, pkt, blanked);
  g_pools.CheckAllReturned();
  return 0;
}
