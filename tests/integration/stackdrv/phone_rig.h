// The fixture the two-phone rig tests share: one air per test, phones on it
// each running the stack driver, the page that links two of them, and the
// check at the end that no phone's program reported a sanitizer finding.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/integration/stackdrv/rig_checks.h"
#include "tools/sandbox/rig.h"
#include "tools/sandbox/stackdrv_client.h"

namespace zml::rig {

// Bounds on waits (not timing checks): the bring-up of one phone, one
// answer to a command, one page.
constexpr int kRigUpMs = 30000;
constexpr int kRigLineMs = 10000;
constexpr int kRigLinkMs = 20000;

// Base is ::testing::Test or a ::testing::TestWithParam<Row>.
template <class Base = ::testing::Test>
class PhoneRigTest : public Base {
 protected:
  void SetUp() override {
    const std::string why = rig_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    air_ = Air::start(&error);
    ASSERT_TRUE(air_) << error;
  }
  void TearDown() override {
    drivers_.clear();
    for (auto& p : phones_) {
      p->stop_program(10);
      const std::string log = p->program_log();
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
      EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    }
  }

  // Runs on each phone before its driver starts (files, properties).
  virtual void Prepare(Phone&) {}

  // Starts a phone on the air running the stack driver with args (after the
  // driver's own "-hb 0"); waits until its stack is up and gives its address.
  StackDriver* StartPhone(const std::string& name, std::string* bdaddr, const PhoneOptions& options = {},
                          const std::vector<std::string>& args = {}) {
    std::string error;
    auto phone = Phone::start(*air_, name, options, &error);
    EXPECT_TRUE(phone) << error;
    if (!phone) return nullptr;
    Prepare(*phone);
    std::vector<std::string> argv{"-hb", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto drv = StackDriver::start(*phone, ZML_STACKDRV_BINARY, argv, kRigUpMs, &error);
    EXPECT_TRUE(drv) << error;
    phones_.push_back(std::move(phone));
    if (!drv) return nullptr;
    drivers_.push_back(std::move(drv));
    StackDriver* d = drivers_.back().get();
    EXPECT_TRUE(d->wait_up(kRigUpMs, bdaddr)) << phones_.back()->program_log();
    return d;
  }

  // The phone whose driver is d.
  Phone& PhoneOf(const StackDriver* d) {
    for (size_t i = 0; i < drivers_.size(); ++i)
      if (drivers_[i].get() == d) return *phones_[i];
    ADD_FAILURE() << "no phone runs this driver";
    return *phones_.front();
  }

  // B connectable, A pages B and B's security manager accepts; both report
  // the link up (their "acl-up" lines in up_a and up_b when given).
  void Link(StackDriver* a, StackDriver* b, const std::string& addr_a, const std::string& addr_b,
            std::string* up_a = nullptr, std::string* up_b = nullptr) {
    constexpr uint8_t kConnRequest = 0x04;
    Phone& pa = PhoneOf(a);
    Phone& pb = PhoneOf(b);
    ASSERT_TRUE(MakeConnectable(b, pb, kRigLineMs, kRigLinkMs));
    ASSERT_TRUE(a->command("acl-watch", "^acl-watch links=", kRigLineMs));
    ASSERT_TRUE(b->command("acl-watch", "^acl-watch links=", kRigLineMs));
    ASSERT_TRUE(a->command("acl-connect " + addr_b, "^acl-connect ", kRigLineMs));
    ASSERT_TRUE(WaitCapture(pb, kRigLinkMs, [](const auto& recs) { return FindEvent(recs, 0, kConnRequest) >= 0; }));
    ASSERT_TRUE(a->wait("^acl-up bdaddr=" + addr_b + " ", kRigLinkMs, up_a)) << pa.program_log();
    ASSERT_TRUE(b->wait("^acl-up bdaddr=" + addr_a + " ", kRigLinkMs, up_b)) << pb.program_log();
  }

  std::unique_ptr<Air> air_;
  std::vector<std::unique_ptr<Phone>> phones_;
  std::vector<std::unique_ptr<StackDriver>> drivers_;
};

}  // namespace zml::rig
