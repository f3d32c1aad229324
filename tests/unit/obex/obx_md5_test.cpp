// MD5 against the RFC 1321 test suite and against the system's md5sum on
// random inputs; the OBEX digest of nonce, ':' and password.
#include <gtest/gtest.h>

#include <sys/random.h>

#include <cstdio>
#include <string>
#include <vector>

#include "stack/obex/obx_api.h"
#include "tests/support/hex.h"

namespace {

std::string Hex(const uint8_t* d, size_t n) { return zml::test::HexString(d, n); }

// Digests the whole input in one update, as the reference for the piecewise and keyed digests
// below. The final call takes the output first and the context second.
std::string Md5(const std::string& in) {
  obx_md5_ctx c;
  obx_md5_init(&c);
  obx_md5_update(&c, reinterpret_cast<const uint8_t*>(in.data()), in.size());
  uint8_t d[16];
  obx_md5_final(d, &c);
  return Hex(d, 16);
}

TEST(ObxMd5, Rfc1321Suite) {
  const std::pair<const char*, const char*> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [in, want] : suite) EXPECT_EQ(Md5(in), want) << '"' << in << '"';
}

// md5sum is an independent implementation: random inputs of lengths around
// the 64-byte block and padding boundaries must agree.
TEST(ObxMd5, AgreesWithSystemMd5OnRandomInputs) {
  // Padding adds at least 9 bytes: one marker byte and an 8-byte length. So 55 bytes just fill one
  // block (55 + 9 = 64) and 56 need a second; 119 and 120 do the same one block later.
  const size_t lengths[] = {1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 4097};
  for (size_t len : lengths) {
    std::string in(len, '\0');
    ASSERT_EQ(getrandom(in.data(), len, 0), static_cast<ssize_t>(len));
    // mkstemp writes the chosen name into this array, so it cannot be a string literal.
    char path[] = "/tmp/obx_md5_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, in.data(), len), static_cast<ssize_t>(len));
    close(fd);
    const std::string cmd = std::string("md5sum ") + path;
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char out[64] = {};
    ASSERT_NE(fgets(out, sizeof out, f), nullptr);
    pclose(f);
    unlink(path);
    // md5sum prints 32 hex digits before the file name, and only those are compared.
    EXPECT_EQ(Md5(in), std::string(out, 32)) << "length " << len;
    // Fed in pieces the digest is the same.
    obx_md5_ctx c;
    obx_md5_init(&c);
    // Seven does not divide 64, so pieces straddle the block boundary and the context has to carry
    // a partly filled block. The last piece may be shorter: 55 bytes are seven pieces of 7 and one
    // of 6.
    for (size_t i = 0; i < len; i += 7) {
      obx_md5_update(&c, reinterpret_cast<const uint8_t*>(in.data()) + i, std::min<size_t>(7, len - i));
    }
    uint8_t d[16];
    obx_md5_final(d, &c);
    EXPECT_EQ(Hex(d, 16), std::string(out, 32)) << "pieces, length " << len;
  }
}

TEST(ObxMd5, DigestOfNonceColonPassword) {
  // The nonce consists of printable digits, so the expected digest can be built from an ordinary
  // string.
  const uint8_t nonce[16] = {'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '1', '2', '3', '4'};
  uint8_t d[16];
  OBX_MD5(d, nonce, reinterpret_cast<const uint8_t*>("secret"), 6);
  EXPECT_EQ(Hex(d, 16), Md5("0000000000001234:secret"));
  OBX_MD5(d, nonce, nullptr, 0);
  EXPECT_EQ(Hex(d, 16), Md5("0000000000001234:"));
  // A password longer than 16 bytes is digested whole.
  const std::string longpw(40, 'p');
  OBX_MD5(d, nonce, reinterpret_cast<const uint8_t*>(longpw.data()), 40);
  EXPECT_EQ(Hex(d, 16), Md5("0000000000001234:" + longpw));
  EXPECT_TRUE(OBX_VerifyResponse(nonce, reinterpret_cast<const uint8_t*>(longpw.data()), 40, d));
  // A single changed bit in the last byte must be enough, so the comparison has to cover the
  // digest to its end.
  d[15] ^= 1;
  EXPECT_FALSE(OBX_VerifyResponse(nonce, reinterpret_cast<const uint8_t*>(longpw.data()), 40, d));
  // The digest handed in is the right one for an empty password, so the refusal comes from the
  // empty password itself.
  OBX_MD5(d, nonce, nullptr, 0);
  EXPECT_FALSE(OBX_VerifyResponse(nonce, nullptr, 0, d));  // an empty password never verifies
}

}  // namespace
