// Test support for the trace and configuration tests: a private property
// store per test (a temporary ZML_PROPERTY_DIR) and a capture of every log
// line written while a test runs.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace cfg_test {

struct LoggedLine {
  int prio;
  bool has_tag;
  std::string tag;
  std::string text;
};

// Every line handed to the platform log's sink while an instance lives.
class LogRecorder {
 public:
  LogRecorder();
  ~LogRecorder();
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<LoggedLine> Lines() const;
  // Lines whose text contains part (and whose tag is tag, when given).
  std::vector<LoggedLine> Matching(const std::string& part, const char* tag = nullptr) const;
  bool Contains(const std::string& part, const char* tag = nullptr) const { return !Matching(part, tag).empty(); }
  void Clear();

 private:
  static void Sink(int prio, const char* tag, const char* text);
  mutable std::mutex mu_;
  std::vector<LoggedLine> lines_;
};

// Fixture: a fresh, empty property store for each test, the log recorder,
// and the daemon configuration record and trace levels at their initial values.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static void SetProp(const std::string& name, const std::string& value);
  static std::string GetProp(const std::string& name);  // "" when unset

  LogRecorder log_;

 private:
  std::string dir_;
};

// Puts every trace level and protocol-trace switch back to its initial value.
void ResetTraceLevels();

}  // namespace cfg_test
