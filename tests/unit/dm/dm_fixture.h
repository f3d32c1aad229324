// Fixture of the device-management tests: the real kernel and the real
// system manager (message routing and the application timer list on the
// kernel's tick) in a stack task, the layers below as stand-ins
// (dm_doubles.h), and records of what reached the two upper-layer callbacks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "app/dm/bta_dm_api.h"
#include "app/dm/bta_dm_int.h"
#include "app/sys/bta_sys.h"
#include "tests/support/pool_check.h"
#include "tests/unit/dm/dm_doubles.h"

namespace dm_test {

struct SecEvt {
  uint8_t event;
  bool has_data;
  tBTA_DM_SEC data;
};
struct SearchEvt {
  uint8_t event;
  tBTA_DM_SEARCH data;
};
struct HwMsg {
  uint16_t event;
  uint16_t module;
};

std::vector<SecEvt>& SecEvents();
std::vector<SearchEvt>& SearchEvents();
void SecCback(uint8_t event, tBTA_DM_SEC* p_data);
void SearchCback(uint8_t event, tBTA_DM_SEARCH* p_data);
std::vector<uint8_t> SecEventCodes();
std::vector<uint8_t> SearchEventCodes();

class DmTest : public zml::test::KernelTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs fn in the stack task, then routes every message it posted.
  void InTask(const std::function<void()>& fn);
  // Routes the messages waiting in the stack task's application mailbox;
  // hardware messages (module id 0) are recorded in hw_ instead.
  void Pump();
  // Serves the mailbox and the application timer list in the stack task,
  // moving the kernel's tick on, until pred holds or the deadline (in kernel
  // time) passes; true when pred held.
  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline);
  // Enable request and stack up, with SecCback as the upper layer.
  void StackUp();
  // A connection-up (or -down) report of the device manager for peer.
  void LinkReport(uint8_t event, const uint8_t* peer, uint8_t new_role = 0, uint8_t hci_status = 0);
  uint32_t Ticks();
  // The milliseconds left on an entry of the application timer list (the
  // sum of the deltas up to it), -1 when it is not in the list.
  int32_t RemainingMs(const timer_list_ent* p_tle);
  // The same, for a caller already in the stack task (a RunUntil predicate).
  static int32_t RemainingMsInTask(const timer_list_ent* p_tle);

  std::unique_ptr<zml::test::KernelTask> task_;
  std::vector<HwMsg> hw_;

 private:
  void RouteMailbox();
};

inline constexpr uint8_t kPeerA[6] = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
inline constexpr uint8_t kPeerB[6] = {0x00, 0xAA, 0x01, 0x03, 0x00, 0x42};

}  // namespace dm_test
