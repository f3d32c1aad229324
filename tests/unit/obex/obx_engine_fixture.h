// Fixture of the OBEX engine tests: a fresh kernel, a task standing in for
// the stack task (the engine posts its port messages to that task's mailbox),
// the port double, and records of what the profile callbacks received.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "stack/obex/obx_int.h"
#include "tests/support/pool_check.h"
#include "tests/unit/obex/port_double.h"

namespace obx_test {

using Bytes = std::vector<uint8_t>;

struct Ev {
  obx_handle handle;
  uint8_t evt;
  uint8_t code;
  obx_evt_param param;
  Bytes pkt;
};

class EngineTest : public zml::test::KernelTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs fn as the stack task.
  void Stack(const std::function<void()>& fn) { task_->Run(fn); }

  static void SrCback(obx_handle h, obx_api_evt e, obx_evt_param p, obx_pkt* pkt);
  static void ClCback(obx_handle h, obx_api_evt e, uint8_t code, obx_evt_param p, obx_pkt* pkt);

  static EngineTest* self_;
  std::vector<Ev> sr_events_, cl_events_;
  // What the server profile does on each event (after it was recorded).
  std::function<void(const Ev&)> sr_profile_;
  std::function<void(const Ev&)> cl_profile_;
  std::unique_ptr<zml::test::KernelTask> task_;
};

// Packet builders.
Bytes Pkt(uint8_t code, const Bytes& fixed, const Bytes& headers);
Bytes Connect(uint16_t mtu, const Bytes& headers = {});
Bytes ConnId(uint32_t id);
Bytes ByteHdr(uint8_t id, const Bytes& value);
Bytes Cat(std::initializer_list<Bytes> parts);
// Finds the header with id in raw packet bytes (headers from `start`); empty when absent.
Bytes FindHdr(const Bytes& pkt, uint16_t start, uint8_t id);
// Splits a byte stream of whole packets into packets.
std::vector<Bytes> Packets(const Bytes& stream);

}  // namespace obx_test
