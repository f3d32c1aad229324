// The fixture of the rig tests against the independent peer: the two-phone
// fixture's air, phones running the stack driver and end checks, plus peers
// (zml-peer, a host this project did not write) joined to the same air and
// driven over their control sockets. A test skips with the reason when the
// peer was not built. At the end each peer's log must hold no sanitizer
// report, as each phone's program log must.
//
// The target defines ZML_PEER_BINARY (empty when the peer is not built)
// beside ZML_STACKDRV_BINARY.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {

// Base is ::testing::Test or a ::testing::TestWithParam<Row>.
template <class Base = ::testing::Test>
class PhonePeerRigTest : public PhoneRigTest<Base> {
 protected:
  void SetUp() override {
    PhoneRigTest<Base>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    if (std::string(ZML_PEER_BINARY).empty())
      GTEST_SKIP() << "zml-peer not built: the bluez-source package's tarball is missing (tools/packages.txt)";
  }
  void TearDown() override {
    StopPeers();
    PhoneRigTest<Base>::TearDown();
  }

  // A peer joined to the air and ready (its greeting says up, else its
  // ready line came); its control connection, its address in *addr.
  StackDriver* StartPeer(const std::string& name, std::string* addr) {
    std::string error;
    auto proc = PeerProcess::start(*this->air_, ZML_PEER_BINARY, name, &error);
    EXPECT_TRUE(proc) << error;
    if (!proc) return nullptr;
    auto ctl = StackDriver::connect_socket(proc->control_path(), kRigUpMs, &error);
    EXPECT_TRUE(ctl) << error << "\n" << proc->log();
    if (!ctl) return nullptr;
    std::string line = ctl->lines().front();
    const bool up = event_field(line, "up") == "1" || ctl->wait("^ready bdaddr=", kRigUpMs, &line);
    EXPECT_TRUE(up) << proc->log();
    if (!up) return nullptr;
    if (addr) *addr = event_field(line, "bdaddr");
    peers_.emplace_back(std::move(proc), std::move(ctl));
    return peers_.back().second.get();
  }

  // The peer process whose control connection is ctl.
  PeerProcess& PeerOf(const StackDriver* ctl) {
    for (auto& [proc, c] : peers_)
      if (c.get() == ctl) return *proc;
    ADD_FAILURE() << "no peer has this control connection";
    return *peers_.front().first;
  }
  std::string PeerLog(const StackDriver* ctl) { return PeerOf(ctl).log(); }

  // Closes every peer's control connection (the peer ends with it); a
  // sanitizer report in a peer's log fails the test.
  void StopPeers() {
    for (auto& [proc, ctl] : peers_) {
      ctl.reset();
      const std::string log = proc->log();
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
      EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    }
    peers_.clear();
  }

  std::vector<std::pair<std::unique_ptr<PeerProcess>, std::unique_ptr<StackDriver>>> peers_;
};

}  // namespace zml::rig
