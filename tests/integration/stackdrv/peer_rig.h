// The fixture of the rig tests of one phone against the independent peer:
// an air, a phone running the stack driver, the peer on the same air with
// its control socket, both up with their addresses known; at the end, the
// check that neither reported a sanitizer finding. Needs ZML_PEER_BINARY
// (empty when the peer was not built: the test skips).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tools/sandbox/rig.h"
#include "tools/sandbox/stackdrv_client.h"

namespace zml::rig {

class PeerRigTest : public ::testing::Test {
 protected:
  static constexpr int kPeerUpMs = 30000;  // bound on a bring-up (not a timing check)

  void SetUp() override {
    const std::string why = rig_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    if (std::string(ZML_PEER_BINARY).empty())
      GTEST_SKIP() << "zml-peer not built: the bluez-source package's tarball is missing (tools/packages.txt)";
    std::string error;
    air_ = Air::start(&error);
    ASSERT_TRUE(air_) << error;
    phone_ = Phone::start(*air_, "p", {}, &error);
    ASSERT_TRUE(phone_) << error;
    drv_ = StackDriver::start(*phone_, ZML_STACKDRV_BINARY, {"-hb", "0"}, kPeerUpMs, &error);
    ASSERT_TRUE(drv_) << error;
    proc_ = PeerProcess::start(*air_, ZML_PEER_BINARY, "x", &error);
    ASSERT_TRUE(proc_) << error;
    peer_ = StackDriver::connect_socket(proc_->control_path(), kPeerUpMs, &error);
    ASSERT_TRUE(peer_) << error << "\n" << proc_->log();
    std::string line = peer_->lines().front();
    ASSERT_TRUE(event_field(line, "up") == "1" || peer_->wait("^ready bdaddr=", kPeerUpMs, &line)) << proc_->log();
    peer_addr_ = event_field(line, "bdaddr");
    ASSERT_TRUE(drv_->wait_up(kPeerUpMs, &phone_addr_)) << phone_->program_log();
  }
  void TearDown() override {
    if (proc_) {
      peer_.reset();
      const std::string log = proc_->log();
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    }
    drv_.reset();
    if (phone_) {
      phone_->stop_program(10);
      const std::string log = phone_->program_log();
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
      EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    }
  }
  // Every line the peer printed so far, for failure messages.
  std::string PeerLines() {
    std::string all;
    for (const auto& l : peer_->lines()) all += l + "\n";
    return all;
  }

  std::unique_ptr<Air> air_;
  std::unique_ptr<Phone> phone_;
  std::unique_ptr<StackDriver> drv_;
  std::unique_ptr<PeerProcess> proc_;
  std::unique_ptr<StackDriver> peer_;
  std::string peer_addr_, phone_addr_;
};

}  // namespace zml::rig
