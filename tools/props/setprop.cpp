// setprop NAME VALUE: writes one property to the shared store.
#include <cstdio>

#include "platform/properties.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: setprop NAME VALUE\n");
    return 1;
  }
  if (property_set(argv[1], argv[2]) != 0) {
    std::fprintf(stderr, "setprop: failed to set property '%s' to '%s'\n", argv[1], argv[2]);
    return 1;
  }
  return 0;
}
