// A small scripted HCI host for the rig's tests and tools: sends commands over
// a UART (a pseudo-terminal) or a tunnel socket and waits for the packets that
// come back, framed as H4.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tools/chipmodel/h4_framer.h"

namespace zml::rig {

class HciClient {
 public:
  // Takes the descriptor; closes it on destruction.
  explicit HciClient(int fd, bool is_tty);
  ~HciClient();
  HciClient(const HciClient&) = delete;
  HciClient& operator=(const HciClient&) = delete;

  // Opens a tty raw at the rate (8N1, RTS/CTS), as the daemon does.
  static std::unique_ptr<HciClient> open_uart(const std::string& path, uint32_t rate, std::string* error);
  // A connected tunnel socket: writes the rate prefix (u32 little-endian) first.
  static std::unique_ptr<HciClient> open_tunnel(int fd, uint32_t rate, std::string* error);

  bool set_rate(uint32_t rate);  // tty only
  bool send_raw(const std::vector<uint8_t>& bytes);
  bool send_command(uint16_t opcode, const std::vector<uint8_t>& params);
  // Next whole packet (type byte first); false when none came within timeout_ms.
  bool read_packet(std::vector<uint8_t>* packet, int timeout_ms);
  // Sends the command and waits for its Command Complete or Command Status;
  // packets that come meanwhile are kept for wait_event. Returns the event
  // (type byte first) or false on time-out.
  bool command(uint16_t opcode, const std::vector<uint8_t>& params, std::vector<uint8_t>* answer,
               int timeout_ms);
  // Waits for an event with the code (looking first at kept packets).
  bool wait_event(uint8_t code, std::vector<uint8_t>* event, int timeout_ms);
  int fd() const { return fd_; }

 private:
  int fd_;
  bool is_tty_;
  chipmodel::H4Framer framer_;
  std::deque<std::vector<uint8_t>> ready_;  // framed, not yet read
  std::deque<std::vector<uint8_t>> kept_;   // read while waiting for something else
};

// Return parameters of a Command Complete event (after credits and opcode),
// or empty when the packet is none.
std::vector<uint8_t> command_complete_return(const std::vector<uint8_t>& event, uint16_t* opcode = nullptr);

// Formats bytes as "01 03 0c 00".
std::string hex_bytes(const std::vector<uint8_t>& b);

}  // namespace zml::rig
