// The ACL impairment of the chip model: the --acl-impair text (and the
// control socket's "impair" line) read into rates in parts per million, and
// each packet's fate drawn from them. One draw decides between drop,
// duplicate, delay and corruption, so the rates share one whole and a
// description whose rates add up to more is refused; the generator is the
// model's own and seeded, so that a run that failed can be repeated packet
// for packet.
#include "tools/chipmodel/acl_impair.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "kernel/byte_stream.h"
#include "tools/common/tool_text.h"

namespace zml::chipmodel {
namespace {

bool parse_percent(const std::string& s, uint32_t* ppm) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (errno || *end || !(v >= 0.0) || v > 100.0) return false;
  *ppm = static_cast<uint32_t>(std::lround(v * 10000.0));
  return true;
}

bool parse_uint(const std::string& s, uint32_t max, uint32_t* out) { return tools::read_number(s, 0, max, out, 0); }

}  // namespace

std::optional<AclImpairment> AclImpairment::parse(const std::string& spec) {
  AclImpairment c;
  size_t pos = 0;
  while (pos <= spec.size()) {
    size_t comma = spec.find(',', pos);
    if (comma == std::string::npos) comma = spec.size();
    const std::string item = spec.substr(pos, comma - pos);
    pos = comma + 1;
    if (item.empty()) {
      if (comma == spec.size()) break;
      return std::nullopt;
    }
    const size_t eq = item.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const std::string key = item.substr(0, eq), val = item.substr(eq + 1);
    bool ok = false;
    uint32_t n = 0;
    if (key == "drop") ok = parse_percent(val, &c.drop_ppm);
    else if (key == "dup") ok = parse_percent(val, &c.dup_ppm);
    else if (key == "corrupt") ok = parse_percent(val, &c.corrupt_ppm);
    else if (key == "seed") ok = parse_uint(val, 0xFFFFFFFFu, &c.seed);
    else if (key == "handle") {
      ok = parse_uint(val, 0x0EFF, &n);
      if (ok) c.handle = static_cast<uint16_t>(n);
    } else if (key == "delay") {
      const size_t colon = val.find(':');
      ok = parse_percent(val.substr(0, colon), &c.delay_ppm);
      if (ok && colon != std::string::npos) ok = parse_uint(val.substr(colon + 1), 60000, &c.delay_ms);
    }
    if (!ok) return std::nullopt;
    if (comma == spec.size()) break;
  }
  if (uint64_t{c.drop_ppm} + c.dup_ppm + c.delay_ppm + c.corrupt_ppm > 1000000) return std::nullopt;
  return c;
}

AclFate AclImpairer::apply(std::vector<uint8_t>* h4) {
  ByteReader r(h4->data(), h4->size());
  r.u8();
  const uint16_t handle = static_cast<uint16_t>(r.le16() & 0x0FFF);
  r.le16();
  if (!r.ok() || (cfg_.handle && *cfg_.handle != handle)) {
    ++passed;
    return AclFate::kPass;
  }
  // One draw decides the fate; a corruption takes two more (where, how).
  uint32_t x = draw();
  if (x < cfg_.drop_ppm) {
    ++dropped;
    return AclFate::kDrop;
  }
  x -= cfg_.drop_ppm;
  if (x < cfg_.dup_ppm) {
    ++duplicated;
    return AclFate::kDuplicate;
  }
  x -= cfg_.dup_ppm;
  if (x < cfg_.delay_ppm) {
    ++delayed;
    return AclFate::kDelay;
  }
  x -= cfg_.delay_ppm;
  if (x < cfg_.corrupt_ppm) {
    constexpr size_t kHeader = 5;  // type byte and ACL header
    const size_t body = h4->size() > kHeader ? h4->size() - kHeader : 0;
    const uint32_t where = draw(), how = draw();
    if (body == 0) {
      ++passed;
      return AclFate::kPass;
    }
    (*h4)[kHeader + where % body] ^= static_cast<uint8_t>(1 + how % 255);
    ++corrupted;
    return AclFate::kCorrupt;
  }
  ++passed;
  return AclFate::kPass;
}

}  // namespace zml::chipmodel
