// Each test process works on its own empty property store, so what a test
// sets never reaches the machine's store.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

struct PrivatePropertyStore {
  std::string dir;
  PrivatePropertyStore() {
    char tmpl[] = "/tmp/zml-decoders-props-XXXXXX";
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
