// Gives each test process that compiles this file in its own empty property
// store, so the properties a test sets never reach the machine's store and
// the values others set never reach the test.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

struct PrivatePropertyStore {
  std::string dir;
  PrivatePropertyStore() {
    char tmpl[] = "/tmp/zml-test-props-XXXXXX";
    if (mkdtemp(tmpl)) {
      dir = tmpl;
      setenv("ZML_PROPERTY_DIR", dir.c_str(), 1);
    }
  }
  ~PrivatePropertyStore() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

PrivatePropertyStore g_store;

}  // namespace
