// The termios speed of a UART rate in bits per second, B0 when the rate has
// none; shared by the chip model's end of the line and the rig's test host.
#pragma once

#include <termios.h>

#include <cstdint>

namespace zml::chipmodel {

inline speed_t speed_for_rate(uint32_t rate) {
  switch (rate) {
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 9600: return B9600;
    case 19200: return B19200;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 3000000: return B3000000;
    case 4000000: return B4000000;
    default: return B0;
  }
}

}  // namespace zml::chipmodel
