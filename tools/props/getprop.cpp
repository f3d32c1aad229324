// getprop [NAME [DEFAULT]]: prints the value of NAME (or DEFAULT when it is
// unset); without a name lists every property as "[name]: [value]".
#include <cstdio>

#include "platform/properties.h"

namespace {
void print_one(const char* key, const char* value, void*) { std::printf("[%s]: [%s]\n", key, value); }
}  // namespace

int main(int argc, char** argv) {
  if (argc > 3) {
    std::fprintf(stderr, "usage: getprop [NAME [DEFAULT]]\n");
    return 1;
  }
  if (argc == 1) {
    return property_list(print_one, nullptr) < 0 ? 1 : 0;
  }
  char value[PROPERTY_VALUE_MAX];
  property_get(argv[1], value, argc == 3 ? argv[2] : "");
  std::printf("%s\n", value);
  return 0;
}
