// Where the secrets lie, per command opcode and event code, from the Host
// Controller Interface (Core v2.1 + EDR, Vol 2, Part E, 7.1, 7.3, 7.7;
// the extended OOB data and AMP key fields from Core v4.1, Vol 2, Part E).
#include "decoders/hci_secrets.h"

#include <cstring>

#include "kernel/byte_stream.h"

namespace {

using SecretLayout = HciSecretLayout;
using SecretWhere = HciSecretWhere;
using SecretRow = HciSecretRow;

constexpr uint8_t kAddrLen = 6;
constexpr uint8_t kLinkKeyLen = 16;
constexpr uint8_t kPinLen = 16;
constexpr uint8_t kPasskeyLen = 4;
constexpr uint8_t kOobHashRandLen = 32;      // C and R, 16 bytes each
constexpr uint8_t kOobExtHashRandLen = 64;   // C192, R192, C256, R256

constexpr SecretRow kSecrets[] = {
    {SecretWhere::kCommand, 0x040B, SecretLayout::kFixed, kAddrLen, kLinkKeyLen, "Link Key Request Reply"},
    // After the address and the PIN length.
    {SecretWhere::kCommand, 0x040D, SecretLayout::kFixed, kAddrLen + 1, kPinLen, "PIN Code Request Reply"},
    {SecretWhere::kCommand, 0x042E, SecretLayout::kFixed, kAddrLen, kPasskeyLen, "User Passkey Request Reply"},
    {SecretWhere::kCommand, 0x0430, SecretLayout::kFixed, kAddrLen, kOobHashRandLen, "Remote OOB Data Request Reply"},
    {SecretWhere::kCommand, 0x0445, SecretLayout::kFixed, kAddrLen, kOobExtHashRandLen,
     "Remote OOB Extended Data Request Reply"},
    {SecretWhere::kCommand, 0x0C11, SecretLayout::kRepeatedKeys, 0, 0, "Write Stored Link Key"},
    {SecretWhere::kCommand, 0x0435, SecretLayout::kAmpKey, 0, 0, "Create Physical Link"},
    {SecretWhere::kCommand, 0x0436, SecretLayout::kAmpKey, 0, 0, "Accept Physical Link"},
    {SecretWhere::kEvent, 0x18, SecretLayout::kFixed, kAddrLen, kLinkKeyLen, "Link Key Notification"},
    {SecretWhere::kEvent, 0x15, SecretLayout::kRepeatedKeys, 0, 0, "Return Link Keys"},
    {SecretWhere::kEvent, 0x3B, SecretLayout::kFixed, kAddrLen, kPasskeyLen, "User Passkey Notification"},
    // The numeric value to compare.
    {SecretWhere::kEvent, 0x33, SecretLayout::kFixed, kAddrLen, kPasskeyLen, "User Confirmation Request"},
    // Status, then C and R.
    {SecretWhere::kCommandComplete, 0x0C57, SecretLayout::kFixed, 1, kOobHashRandLen, "Read Local OOB Data"},
    {SecretWhere::kCommandComplete, 0x0C7D, SecretLayout::kFixed, 1, kOobExtHashRandLen,
     "Read Local OOB Extended Data"},
};

// Command Complete (event 0x0E): number of packets (1), opcode (2), then the
// return parameters, status first.
constexpr uint8_t kEvtCommandComplete = 0x0E;
constexpr uint8_t kCmdCompleteHdrLen = 3;

// Zeroes the bytes [off, off + n) of params that are present.
size_t blank_range(uint8_t* params, size_t params_len, size_t off, size_t n) {
  if (off >= params_len) return 0;
  if (n > params_len - off) n = params_len - off;
  std::memset(params + off, 0, n);
  return n;
}

size_t blank_row(const SecretRow& row, uint8_t* params, size_t params_len) {
  switch (row.layout) {
    case SecretLayout::kFixed:
      return blank_range(params, params_len, row.offset, row.len);
    case SecretLayout::kRepeatedKeys: {
      zml::ByteReader r(params, params_len);
      const uint8_t count = r.u8();
      size_t zeroed = 0;
      // Entries follow the count byte; a count larger than the packet holds
      // is followed only as far as the bytes go.
      for (size_t i = 0; i < count && r.ok(); ++i) {
        if (!r.skip(kAddrLen)) break;
        zeroed += blank_range(params, params_len, params_len - r.remaining(), kLinkKeyLen);
        if (!r.skip(kLinkKeyLen)) break;
      }
      return zeroed;
    }
    case SecretLayout::kAmpKey: {
      zml::ByteReader r(params, params_len);
      r.skip(1);  // physical link handle
      const uint8_t key_len = r.u8();
      r.skip(1);  // key type
      if (!r.ok()) return 0;
      return blank_range(params, params_len, 3, key_len);
    }
  }
  return 0;
}

const SecretRow* find_row(SecretWhere where, uint16_t code) {
  for (const SecretRow& row : kSecrets)
    if (row.where == where && row.code == code) return &row;
  return nullptr;
}

}  // namespace

std::span<const HciSecretRow> hci_secret_rows() { return kSecrets; }

size_t hci_blank_secrets(uint8_t h4_type, uint8_t* pkt, size_t len) {
  if (pkt == nullptr) return 0;
  zml::ByteReader r(pkt, len);
  if (h4_type == HCI_SECRET_PKT_COMMAND) {
    const uint16_t opcode = r.le16();
    r.skip(1);  // parameter length
    if (!r.ok()) return 0;
    const SecretRow* row = find_row(SecretWhere::kCommand, opcode);
    if (row == nullptr) return 0;
    return blank_row(*row, pkt + (len - r.remaining()), r.remaining());
  }
  if (h4_type == HCI_SECRET_PKT_EVENT) {
    const uint8_t code = r.u8();
    r.skip(1);  // parameter length
    if (!r.ok()) return 0;
    uint8_t* params = pkt + (len - r.remaining());
    if (code == kEvtCommandComplete) {
      zml::ByteReader cc(params, r.remaining());
      cc.skip(1);  // number of command packets
      const uint16_t opcode = cc.le16();
      if (!cc.ok()) return 0;
      const SecretRow* row = find_row(SecretWhere::kCommandComplete, opcode);
      if (row == nullptr) return 0;
      return blank_row(*row, params + kCmdCompleteHdrLen, cc.remaining());
    }
    const SecretRow* row = find_row(SecretWhere::kEvent, code);
    if (row == nullptr) return 0;
    return blank_row(*row, params, r.remaining());
  }
  return 0;
}

size_t hci_blank_secrets_copy(uint8_t h4_type, const uint8_t* src, size_t len, uint8_t* dst) {
  if (src == nullptr || dst == nullptr) return 0;
  if (len != 0) std::memmove(dst, src, len);
  return hci_blank_secrets(h4_type, dst, len);
}
