// What the emulated controller keeps for the maker's vendor-specific commands
// (OGF 0x3F) that the radio underneath does not know: the UART rate and clock
// source, a written device address, the sleep-mode and audio-path settings, a
// RAM that the patch download writes and RAM peek reads, and the restart that
// launching a patch causes. Every vendor command is answered with Command
// Complete (Core v2.1, Vol 2, Part E, 7.7.14); a command the model does not
// know gets status 0x01 (Unknown HCI Command), parameters that are too short
// or out of range get 0x12 (Invalid HCI Command Parameters).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zml::chipmodel {

constexpr uint8_t kStatusSuccess = 0x00;
constexpr uint8_t kStatusUnknownCommand = 0x01;
constexpr uint8_t kStatusInvalidParameters = 0x12;

constexpr uint16_t kOpReset = 0x0C03;
constexpr uint16_t kOpChangeLocalName = 0x0C13;
constexpr uint16_t kOpReadLocalName = 0x0C14;
constexpr uint16_t kOpReadLocalVersion = 0x1001;
constexpr uint16_t kOgfVendor = 0x3F;

constexpr uint32_t kDefaultRate = 115200;
// Bytes of patch RAM the model keeps; writes beyond it are refused.
constexpr size_t kRamLimit = 1u << 20;

// Link Policy commands the air's controllers lack (Core v2.1, Vol 2, Part E, 7.2).
constexpr uint16_t kOpHoldMode = 0x0801;
constexpr uint16_t kOpSniffMode = 0x0803;
constexpr uint16_t kOpExitSniffMode = 0x0804;
constexpr uint16_t kOpParkState = 0x0805;
constexpr uint16_t kOpExitParkState = 0x0806;
constexpr uint16_t kOpSwitchRole = 0x080B;
constexpr uint16_t kOpReadLinkPolicy = 0x080C;
constexpr uint16_t kOpWriteLinkPolicy = 0x080D;
constexpr uint16_t kOpSniffSubrating = 0x0811;
constexpr uint16_t kOpRoleDiscovery = 0x0809;
constexpr uint16_t kOpCreateConnection = 0x0405;
constexpr uint16_t kOpAcceptConnection = 0x0409;
constexpr uint16_t kOpRejectConnection = 0x040A;
constexpr uint16_t kOpReadLocalFeatures = 0x1003;
constexpr uint16_t kOpReadLocalExtFeatures = 0x1004;

constexpr uint8_t kStatusUnknownConnection = 0x02;
constexpr uint8_t kStatusConnectionExists = 0x0B;
constexpr uint8_t kStatusCommandDisallowed = 0x0C;

inline bool is_vendor_opcode(uint16_t opcode) { return (opcode >> 10) == kOgfVendor; }
// The UART rates the controller can switch to.
bool is_supported_rate(uint32_t rate);

struct VendorResult {
  bool known = false;                // the opcode is in the model's table
  std::vector<uint8_t> params;       // return parameters, status first
  std::optional<uint32_t> new_rate;  // switch the UART after the answer went out
  bool restart = false;              // the patch was launched: restart after the answer
  std::string note;                  // what the command did, for the model's log
};

// Events the model sends for a command it answers itself: some at once, some
// after a while (the end of a hold period).
struct LocalAnswer {
  std::vector<std::vector<uint8_t>> now;  // H4 packets, type byte first
  std::vector<std::pair<unsigned, std::vector<uint8_t>>> later;  // (milliseconds, packet)
};

class ChipState {
 public:
  ChipState();

  VendorResult handle_vendor(uint16_t opcode, const uint8_t* params, size_t len);
  // A launched patch restarts the controller: back at the default rate, out
  // of download mode, the written address gone.
  void restart();
  // Power off (the phone's rfkill switch): everything the controller was
  // told is gone, its links too, and its UART is back at the power-on rate.
  void power_off(uint32_t power_on_rate);

  uint32_t rate() const { return rate_; }
  void set_rate(uint32_t rate) { rate_ = rate; }

  // Settings of the model (command line).
  std::array<uint8_t, 8> features{};  // the maker's feature bytes
  std::string config_version_text = "chipmodel";

  // What the controller was told.
  std::optional<std::array<uint8_t, 6>> written_bdaddr;  // HCI byte order
  uint8_t uart_clock = 0;                  // 0 never set
  std::vector<uint8_t> sleep_params;       // last sleep-mode parameters
  bool download_mode = false;
  unsigned launches = 0;
  size_t ram_bytes_written = 0;
  std::array<uint8_t, 5> sco_pcm{};        // SCO PCM routing parameters
  std::array<uint8_t, 5> pcm_config{};     // PCM data format
  std::vector<uint8_t> i2s_config;
  std::vector<uint8_t> wbs_codec;
  uint8_t pcm_mute = 0;
  uint8_t audio_loopback = 0;
  std::vector<uint8_t> acl_priority;
  std::vector<uint8_t> local_features_written;

  uint8_t ram_read(uint32_t addr) const;

  // Power modes, role switch and link policy of ACL links, which the air's
  // controllers do not carry out: answered here with Command Status and then
  // Mode Change or Role Change, or with Command Complete. False when the
  // opcode is not one of them.
  bool handle_link_command(uint16_t opcode, const uint8_t* params, size_t len, LocalAnswer* out);
  // An Accept or Reject Connection Request answers one Connection Request
  // (Core v2.1, Vol 2, Part E, 7.1.8 and 7.1.9): one for an address whose
  // request is already answered (or that never asked) is refused here with
  // Command Status 0x0B (ACL Connection Already Exists) when a link to it is
  // up, else 0x02 (Unknown Connection Identifier), where the air would make
  // a second link to the same device. False when the command goes on to the
  // air (or is not one of the two).
  bool handle_connection_reply(uint16_t opcode, const uint8_t* params, size_t len, LocalAnswer* out);
  // Keeps track of the ACL links from the events the air sends up.
  void air_event(const uint8_t* packet, size_t len);
  // Notes what a command the host sends on to the air means for the links
  // (the role a paging or accepting side takes).
  void host_command(uint16_t opcode, const uint8_t* params, size_t len);
  // Sets the feature bits of the link modes the model answers in a Read
  // Local Supported Features (or Read Local Extended Features, page 0)
  // answer from the air, a whole H4 event; other packets stay as they are.
  // A legacy chip also reports no Secure Simple Pairing (byte 6 bit 3), as a
  // controller before Core v2.1 does, so its host never enables it.
  static void add_link_mode_features(std::vector<uint8_t>* packet, bool legacy = false);
  size_t acl_links() const { return links_.size(); }

 private:
  friend struct VendorHandlers;
  uint32_t rate_ = kDefaultRate;
  std::map<uint32_t, uint8_t> ram_;
  struct Link {
    std::array<uint8_t, 6> bdaddr;  // HCI byte order
    uint8_t mode = 0;               // 0 active, 1 hold, 2 sniff, 3 park
    uint8_t role = 1;               // 0 master, 1 slave
    uint16_t policy = 0;
  };
  std::map<uint16_t, Link> links_;  // by connection handle
  // The role each side takes once the link it asked for is up, by address
  // (HCI order): master for the side that paged, as asked for an accepted one.
  std::map<std::array<uint8_t, 6>, uint8_t> pending_role_;
  // Addresses (HCI order) whose Connection Request the host has not yet
  // answered.
  std::set<std::array<uint8_t, 6>> requested_;
  std::array<uint8_t, 256> rf_registers_{};
};

}  // namespace zml::chipmodel
