// The power and wake lines are recorded, never driven: the host running the
// test keeps its own rfkill switches as they are.
#include <string>

#include "tests/unit/transport/transport_doubles.h"
#include "transport/upio.h"

void UPIO_Set(uint8_t type, uint8_t pio, uint8_t state) {
  transport_test::Note("UPIO_Set " + std::to_string(type) + " " + std::to_string(pio) + " " + std::to_string(state));
}

// The serial port here is the real driver: nothing scripted to reset.
void transport_test::SerialReset() {}
