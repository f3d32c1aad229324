// Scripted serial port and power lines for the H4 and HCI-task tests.
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "kernel/gki.h"
#include "tests/unit/transport/transport_doubles.h"
#include "transport/upio.h"
#include "transport/userial.h"

namespace {
// Plays the serial driver for the transport tests: a test queues input bytes, the code under test
// takes them through USERIAL_Read, and its writes are kept for the test to inspect. One mutex
// guards this shared state, so the test and the kernel tasks may run on different threads.
// Queueing bytes posts no event; the reader has to be woken separately.
std::mutex g_mu;
std::deque<uint8_t> g_rx;
std::vector<std::vector<uint8_t>> g_writes;
std::vector<uint8_t> g_writers;
bool g_fail_open = false;
bool g_open = false;
int g_closes = 0;
}  // namespace

namespace transport_test {
void SerialFeed(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_rx.insert(g_rx.end(), bytes.begin(), bytes.end());
}
std::vector<std::vector<uint8_t>> SerialWrites() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_writes;
}
std::vector<uint8_t> SerialWriters() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_writers;
}
size_t SerialPending() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_rx.size();
}
void SerialReset() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_rx.clear();
  g_writes.clear();
  g_writers.clear();
  g_fail_open = false;
  g_open = false;
  g_closes = 0;
}
bool SerialOpenFails(bool fail) {
  std::lock_guard<std::mutex> lk(g_mu);
  bool prev = g_fail_open;
  g_fail_open = fail;
  return prev;
}
int SerialCloseCount() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_closes;
}
bool SerialIsOpenNow() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_open;
}
}  // namespace transport_test

char userial_dev[USERIAL_DEV_MAX + 1] = "/dev/ttyHS0";

void USERIAL_Open(uint8_t, const tUSERIAL_OPEN_CFG*, tUSERIAL_CBACK) {
  std::lock_guard<std::mutex> lk(g_mu);
  // A failed open also clears the flag, so failure shows only through USERIAL_IsOpen.
  g_open = !g_fail_open;
}
BOOLEAN USERIAL_IsOpen() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_open;
}
uint16_t USERIAL_Read(uint8_t, uint8_t* p, uint16_t len) {
  std::lock_guard<std::mutex> lk(g_mu);
  uint16_t n = 0;
  // Never waits: with 5 bytes queued and len 3 it returns 3, then 2, then 0.
  while (n < len && !g_rx.empty()) {
    p[n++] = g_rx.front();
    g_rx.pop_front();
  }
  return n;
}
uint16_t USERIAL_Write(uint8_t, const uint8_t* p, uint16_t len) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_writes.emplace_back(p, p + len);
  // Pushed under the same lock as the bytes, so index i in both vectors is the same write.
  g_writers.push_back(GKI_get_taskid());
  return len;
}
void USERIAL_Close(uint8_t) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_open = false;
  // Counts each call, even when the port was not open.
  ++g_closes;
}
void UPIO_Set(uint8_t type, uint8_t pio, uint8_t state) {
  // to_string promotes uint8_t to int, so 4 is logged as the digit "4".
  std::string s = "UPIO_Set " + std::to_string(type) + " " + std::to_string(pio) + " " + std::to_string(state);
  // Recorded beside the sleep-mode calls so their order shows.
  transport_test::Note(s);
}
