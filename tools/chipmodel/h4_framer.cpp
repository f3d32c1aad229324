// The H4 framer of every byte stream the chip model reads (the daemon's
// line and the air's socket) and of the rig's HCI client. Bytes arrive in
// chunks of any size; the framer keeps what is not yet a whole packet and
// hands each whole one to its sink. A type byte it does not know or an ACL
// length past the largest it takes is passed over one byte at a time as
// line noise, so that the stream finds the next packet again instead of
// stopping there.
#include "tools/chipmodel/h4_framer.h"

#include "kernel/byte_stream.h"

namespace zml::chipmodel {

long H4Framer::packet_length(const uint8_t* p, size_t n) {
  ByteReader r(p, n);
  const uint8_t type = r.u8();
  if (!r.ok()) return 0;
  size_t header = 0;
  size_t payload = 0;
  switch (type) {
    case kH4Command:  // opcode u16, parameter length u8
      header = 3;
      r.le16();
      payload = r.u8();
      break;
    case kH4Acl:  // handle and flags u16, data length u16
      header = 4;
      r.le16();
      payload = r.le16();
      if (r.ok() && payload > kH4MaxAclPayload) return -1;
      break;
    case kH4Sco:  // handle and flags u16, data length u8
      header = 3;
      r.le16();
      payload = r.u8();
      break;
    case kH4Event:  // event code u8, parameter length u8
      header = 2;
      r.u8();
      payload = r.u8();
      break;
    default:
      return -1;
  }
  if (!r.ok()) return 0;  // header not complete yet
  return static_cast<long>(1 + header + payload);
}

void H4Framer::feed(const uint8_t* p, size_t n) {
  buf_.insert(buf_.end(), p, p + n);
  size_t start = 0;
  while (start < buf_.size()) {
    const long len = packet_length(buf_.data() + start, buf_.size() - start);
    if (len < 0) {
      ++start;
      ++discarded_;
      continue;
    }
    if (len == 0 || static_cast<size_t>(len) > buf_.size() - start) break;
    // The sink may feed other framers but never this one.
    sink_(buf_.data() + start, static_cast<size_t>(len));
    start += static_cast<size_t>(len);
  }
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(start));
}

size_t H4Framer::reset() {
  const size_t n = buf_.size();
  buf_.clear();
  return n;
}

}  // namespace zml::chipmodel
