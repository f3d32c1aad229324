// Impairment of the ACL packets the chip passes to the daemon on one link:
// each packet is dropped, duplicated, delayed or has one byte of its L2CAP
// part corrupted, each at its own rate, drawn from a generator seeded from
// the command line so that a run can be repeated exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace zml::chipmodel {

struct AclImpairment {
  // Rates in parts per million of the link's ACL packets.
  uint32_t drop_ppm = 0;
  uint32_t dup_ppm = 0;
  uint32_t delay_ppm = 0;
  uint32_t corrupt_ppm = 0;
  uint32_t delay_ms = 50;
  uint32_t seed = 1;
  std::optional<uint16_t> handle;  // only this connection handle; every ACL link when unset

  // "drop=10,dup=0.5,delay=1:80,corrupt=2,seed=7,handle=0x2a": rates in
  // percent (decimals allowed), delay as percent:milliseconds.
  static std::optional<AclImpairment> parse(const std::string& spec);
  bool active() const { return drop_ppm || dup_ppm || delay_ppm || corrupt_ppm; }
};

enum class AclFate : uint8_t { kPass, kDrop, kDuplicate, kDelay, kCorrupt };

// Decides each packet's fate in arrival order; the same seed and the same
// packets give the same fates.
class AclImpairer {
 public:
  explicit AclImpairer(const AclImpairment& cfg) : cfg_(cfg), rng_(cfg.seed) {}
  // h4 is a whole H4 ACL packet (type byte first). A corrupted packet is
  // changed in place (one byte after the ACL header XORed with a non-zero
  // value), so the ACL header still names the link and its length.
  AclFate apply(std::vector<uint8_t>* h4);
  uint32_t dropped = 0, duplicated = 0, delayed = 0, corrupted = 0, passed = 0;

 private:
  uint32_t draw() { return static_cast<uint32_t>(rng_() % 1000000u); }
  AclImpairment cfg_;
  std::mt19937 rng_;
};

}  // namespace zml::chipmodel
