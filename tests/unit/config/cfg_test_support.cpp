/*
 * Gives each test a private property directory and an in-memory copy of the log. A recorder
 * publishes itself in a global pointer and installs a static sink, which locks that recorder and
 * appends each line it receives. Readers take copies under the same mutex, so lines may arrive
 * while a test inspects them. SetUp points the property store at a new directory before it resets
 * configuration and trace levels, and TearDown removes the directory. There is one global pointer,
 * so only one recorder can be live at a time.
 */
#include "tests/unit/config/cfg_test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "main/ksv_appl_cfg.h"
#include "main/trace.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "stack/a2d/a2d_trace.h"
#include "stack/avdt/avdt_trace.h"
#include "stack/avrc/avrc_trace.h"
#include "stack/bip/bip_trace.h"
#include "stack/bnep/bnep_trace.h"
#include "stack/bpp/bpp_trace.h"
#include "stack/btm/btm_trace.h"
#include "stack/btu/btu_trace.h"
#include "stack/dun/dun_trace.h"
#include "stack/gap/gap_trace.h"
#include "stack/goep/goep_trace.h"
#include "stack/l2cap/l2c_trace.h"
#include "stack/obex/obx_trace.h"
#include "stack/pan/pan_trace.h"
#include "stack/rfcomm/rfc_trace.h"
#include "stack/sdp/sdp_trace.h"

namespace cfg_test {

namespace {
std::atomic<LogRecorder*> g_recorder{nullptr};
}

LogRecorder::LogRecorder() {
  g_recorder = this;
  platform_log_set_sink(&LogRecorder::Sink);
}

LogRecorder::~LogRecorder() {
  // The sink goes first, so later lines find no sink before the recorder's members are destroyed.
  platform_log_set_sink(nullptr);
  g_recorder = nullptr;
}

void LogRecorder::Sink(int prio, const char* tag, const char* text) {
  LogRecorder* self = g_recorder.load();
  if (self == nullptr) return;
  std::lock_guard<std::mutex> lk(self->mu_);
  // A null tag is stored as an empty string with has_tag false, which keeps it distinct from a tag
  // that is really empty.
  self->lines_.push_back({prio, tag != nullptr, tag ? tag : "", text ? text : ""});
}

std::vector<LoggedLine> LogRecorder::Lines() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lines_;
}

std::vector<LoggedLine> LogRecorder::Matching(const std::string& part, const char* tag) const {
  std::vector<LoggedLine> out;
  for (const auto& l : Lines())
    if (l.text.find(part) != std::string::npos && (tag == nullptr || l.tag == tag)) out.push_back(l);
  return out;
}

void LogRecorder::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  lines_.clear();
}

void ConfigTest::SetUp() {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/zml-cfg-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  setenv("ZML_PROPERTY_DIR", dir_.c_str(), 1);
  ksv_appl_cfg_reset();
  ResetTraceLevels();
  // Comes last so that lines written by the resets above do not count as the test's own.
  log_.Clear();
}

void ConfigTest::TearDown() {
  unsetenv("ZML_PROPERTY_DIR");
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing out of TearDown.
  std::filesystem::remove_all(dir_, ec);
  ResetTraceLevels();
}

void ConfigTest::SetProp(const std::string& name, const std::string& value) {
  ASSERT_EQ(property_set(name.c_str(), value.c_str()), 0) << name << "=" << value;
}

std::string ConfigTest::GetProp(const std::string& name) {
  char value[PROPERTY_VALUE_MAX] = {};
  property_get(name.c_str(), value, nullptr);
  return value;
}

void ResetTraceLevels() {
  for (auto* level : {&appl_trace_level, &btu_trace_level, &l2cap_trace_level, &rfcomm_trace_level,
                      &obx_trace_level, &avdt_trace_level, &avrc_trace_level, &a2d_trace_level, &bip_trace_level,
                      &bnep_trace_level, &bpp_trace_level, &btm_trace_level, &dun_trace_level, &gap_trace_level,
                      &goep_trace_level, &pan_trace_level, &sdp_trace_level})
    level->store(BT_TRACE_LEVEL_INITIAL);
  ksv_target_mode = KSV_TARGET_MODE_DEFAULT;
  ksv_proto_trace_mask = KSV_PROTO_TRACE_MASK_ALL;
}

}  // namespace cfg_test
