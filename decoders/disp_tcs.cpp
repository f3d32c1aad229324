// TCS Binary message decoder (TCS Binary 1.0, 7: message types and
// information elements): a header line, then each information element with
// its fields. An element that runs past the message is shown as far as the
// message goes and the walk reports the bad length. Link keys of
// configuration data print their label only.
#include <cstdio>

#include "decoders/disp_line.h"
#include "decoders/disp_up.h"
#include "decoders/ksv_disp.h"
#include "decoders/rpc_disp.h"

namespace {

using disp_up::CodeName;
using disp_up::NameOf;

constexpr CodeName tcs_msg_names[] = {
    {0x00, "ALERTING"},       {0x01, "CALL_PROCEED"},   {0x02, "CONNECT"},      {0x03, "CONNECT_ACK"},
    {0x04, "PROGRESS"},       {0x05, "SETUP"},          {0x06, "SETUP_ACK"},    {0x07, "DISCONNECT"},
    {0x08, "RELEASE"},        {0x09, "REL_COMPLETE"},   {0x0A, "INFORMATION"},  {0x10, "START_DTMF"},
    {0x11, "START_DTMF_ACK"}, {0x12, "START_DTMF_REJ"}, {0x13, "STOP_DTMF"},    {0x14, "STOP_DTMF_ACK"},
    {0x20, "INFO_SUG"},       {0x21, "INFO_ACPT"},      {0x22, "LISTEN_REQ"},   {0x23, "LISTEN_ACPT"},
    {0x24, "LISTEN_SUG"},     {0x25, "LISTEN_REJ"},     {0x26, "ACCESS_REQ"},   {0x27, "ACCESS_ACPT"},
    {0x28, "ACCESS_REJ"},     {0x40, "CL_INFO"},
};

// Single-byte-value elements: identifier, name, value label.
struct OneByteIe {
  uint8_t id;
  const char* name;
  const char* label;
};
constexpr OneByteIe tcs_one_byte_ies[] = {
    {0xC0, "Call Class", "Class Value"},       {0xC1, "Cause", "Cause Value"},
    {0xC2, "Progress Indication", "Progress Value"}, {0xC3, "Signal", "Signal Value"},
    {0xC4, "Keypad Facility", "Keypad Char"},  {0xC5, "SCO Handle", "Handle Value"},
};

// Expected bearer capability contents by link type (any other: 255).
constexpr uint8_t tcs_bearer_len[] = {1, 23, 0, 1};

constexpr char kUnknownIe[] = "???? Unknown ???? ";

void Rows(const char* label, const uint8_t* p, size_t n) { disp::rows_line(label, p, n, disp::RowLabel::kZero); }

// Shows up to n bytes at the reader; false when fewer were there.
bool RowsField(zml::ByteReader& r, const char* label, size_t n) {
  const size_t avail = r.remaining() < n ? r.remaining() : n;
  Rows(label, r.view(avail), avail);
  if (avail < n) r.fail();
  return avail == n;
}

bool U8Field(zml::ByteReader& r, const char* label) {
  uint8_t v = r.u8();
  if (!r.ok()) return false;
  disp::field(label, "%u (0x%02x)", v, v);
  return true;
}

bool U16Field(zml::ByteReader& r, const char* label) {
  uint16_t v = r.be16();
  if (!r.ok()) return false;
  disp::field(label, "%u (0x%04x)", v, v);
  return true;
}

void IeLine(const char* name, uint8_t id) { disp::field("IE", "%s (0x%02x)", name, id); }

// One element after its identifier; false when it ran past the message.
bool TcsElement(zml::ByteReader& r, uint8_t id) {
  for (const OneByteIe& ie : tcs_one_byte_ies) {
    if (ie.id == id) {
      IeLine(ie.name, id);
      return U8Field(r, ie.label);
    }
  }
  switch (id) {
    case 0x00:
      IeLine("Clock Offset", id);
      return U16Field(r, "Offset Value");
    case 0x03:
      IeLine("Destination CID", id);
      return U16Field(r, "CID Value");
    case 0xA1:
      IeLine("Send Complete", id);
      return true;
    default:
      break;
  }
  // Unknown elements by their identifier's class (TCS Binary 7.4): from
  // 0xC0 double octet (one value byte), from 0x80 single octet (none), below
  // 0x80 variable (a length byte and that many bytes).
  const bool variable = id == 0x01 || id == 0x02 || (id >= 0x04 && id <= 0x07) || id < 0x80;
  if (!variable) {
    IeLine(kUnknownIe, id);
    return id < 0xC0 || RowsField(r, "Contents", 1);
  }
  const uint8_t len = r.u8();
  if (!r.ok()) return false;
  switch (id) {
    case 0x01: {
      disp::field("IE", "%s (0x%02x) Len: %d", "Configuration Data", id, len);
      const bool fits = r.remaining() >= len;
      zml::ByteReader body = r.sub(fits ? len : r.remaining());
      char label[32];
      for (int entry = 1; body.remaining() > 0; ++entry) {
        std::snprintf(label, sizeof label, "Entry %d Number", entry);
        if (!RowsField(body, label, 2)) break;
        std::snprintf(label, sizeof label, "Entry %d Address", entry);
        if (!RowsField(body, label, 6)) break;
        std::snprintf(label, sizeof label, "Entry %d Key", entry);
        if (!body.skip(16)) break;
        disp::label_only(label);
      }
      return fits;
    }
    case 0x02: {
      disp::field("IE", "%s (0x%02x) Len: %d", "Bearer Capability", id, len);
      if (len == 0) return true;
      if (!U8Field(r, "Link Type")) return false;
      // The link type byte was just read; look at it again for the check.
      const uint8_t type = r.cursor()[-1];
      const int expected = type < sizeof tcs_bearer_len ? tcs_bearer_len[type] : 255;
      if (len - 1 != expected) {
        disp::line("TCS - warning - bearer cap type: %d exp len: %d  actual: %d", type, expected, len - 1);
      }
      return RowsField(r, "Contents", static_cast<size_t>(len - 1));
    }
    case 0x04:
      disp::field("IE", "%s (0x%02x)  Len: %d", "Calling Number", id, len);
      if (len < 2) return RowsField(r, "Type/Plan", len);
      return U8Field(r, "Type/Plan") && U8Field(r, "Presentation") && RowsField(r, "Number", len - 2u);
    case 0x05:
      disp::field("IE", "%s (0x%02x)  Len: %d", "Called Number", id, len);
      if (len < 1) return true;
      return U8Field(r, "Type/Plan") && RowsField(r, "Number", len - 1u);
    case 0x06:
      disp::field("IE", "%s (0x%02x)  Len: %d", "Audio Control", id, len);
      return RowsField(r, "Control", len);
    case 0x07:
      disp::field("IE", "%s (0x%02x)  Len: %d", "Company Specific", id, len);
      if (len < 2) return RowsField(r, "ID 1", len);
      if (!U8Field(r, "ID 1") || !U8Field(r, "ID 2")) return false;
      return len <= 2 || RowsField(r, "Contents", len - 2u);
    default:
      break;
  }
  disp::field("IE", "%s (0x%02x)  Len: %d", kUnknownIe, id, len);
  return RowsField(r, "Contents", len);
}

}  // namespace

void RPC_DispTcsMsg(BT_HDR* p_buf, BOOLEAN is_rcvd) {
  if ((ScrProtocolTraceFlag & DISP_TRACE_TCS) == 0) return;
  zml::ByteReader r = disp_up::PayloadReader(p_buf);
  const int len = static_cast<int>(r.remaining());
  BTDISP_LOCK_LOG();
  const uint8_t type = r.u8();
  disp::line(is_rcvd ? "TCS RECV Msg  Name: %s (0x%02x)  Len: %d" : "TCS SENT Msg  Name: %s (0x%02x)  Len: %d",
             NameOf(tcs_msg_names, type, "?? Unknown ??"), type, len);
  bool whole = r.ok();
  while (whole && r.remaining() > 0) {
    const uint8_t id = r.u8();
    whole = TcsElement(r, id);
  }
  if (!whole) disp::line("TCS - warning - bad len");
  BTDISP_UNLOCK_LOG();
}
