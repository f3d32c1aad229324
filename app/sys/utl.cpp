// Address, string, number and class-of-device helpers of the application and
// adaptation layers.
#include "app/sys/utl.h"

#include "kernel/gki.h"
#include "stack/btm/btm_dev.h"

// These helpers work on buffers the caller owns and allocate nothing. The text functions scan
// zero-terminated strings, and only utl_str2int accepts a null pointer. utl_set_device_class
// reaches beyond its arguments: it reads the current class from the device manager, edits the
// fields and writes the result back.
const BD_ADDR bd_addr_any = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const BD_ADDR bd_addr_null = {0, 0, 0, 0, 0, 0};

int bdcmpany(const BD_ADDR a) { return bdcmp(a, bd_addr_any); }

void bdsetany(BD_ADDR a) { bdcpy(a, bd_addr_any); }

int16_t utl_str2int(const char* p_s) {
  constexpr int32_t kMax = 32767;
  if (p_s == nullptr) return -1;
  while (*p_s == ' ') ++p_s;
  if (*p_s == '\0') return -1;
  int32_t val = 0;
  for (; *p_s != '\0'; ++p_s) {
    if (*p_s < '0' || *p_s > '9') return -1;
    val = val * 10 + (*p_s - '0');
    // Checking after each digit keeps val at or below 32767 before the next multiplication, so
    // long input cannot overflow: "32768" gives -1.
    if (val > kMax) return -1;
  }
  return static_cast<int16_t>(val);
}

int utl_strucmp(const char* p_t, const char* p_s) {
  for (; *p_t != '\0'; ++p_t, ++p_s) {
    if (*p_s == '\0') return 1;
    char c = *p_s;
    // Only p_s is raised to capitals, so a lower-case letter in p_t never matches.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    if (c != *p_t) return -1;
  }
  return 0;
}

uint8_t utl_itoa(uint16_t i, char* p_s) {
  char digits[5];
  uint8_t n = 0;
  // Digits come out lowest first, 120 as 0, 2, 1, and are reversed below; testing at the end lets
  // 0 yield "0". The caller's buffer needs six bytes for 65535.
  do {
    digits[n++] = static_cast<char>('0' + i % 10);
    i = static_cast<uint16_t>(i / 10);
  } while (i != 0);
  for (uint8_t k = 0; k < n; ++k) p_s[k] = digits[n - 1 - k];
  p_s[n] = '\0';
  return n;
}

// An empty string passes.
BOOLEAN utl_isintstr(const char* p_s) {
  for (; *p_s != '\0'; ++p_s) {
    if (!((*p_s >= '0' && *p_s <= '9') || *p_s == ';')) return FALSE;
  }
  return TRUE;
}

BOOLEAN utl_isdialstr(const char* p_s) {
  for (; *p_s != '\0'; ++p_s) {
    const char c = *p_s;
    const bool ok = (c >= '0' && c <= '9') || c == '*' || c == '#' || c == '+' || c == ';' || c == 'A' ||
                    c == 'B' || c == 'C';
    if (!ok) return FALSE;
  }
  return TRUE;
}

BOOLEAN utl_set_device_class(tUTL_COD* p_cod, uint8_t cmd) {
  constexpr uint16_t kServiceMask = 0xFFE0;  // bits 5..15
  const uint8_t* p_cur = BTM_ReadDeviceClass();
  // Service bits span two bytes, the second shared with the major class: 5A 42 0C splits into
  // service 0x5A40, major 2 and minor 0x0C.
  uint16_t service = static_cast<uint16_t>((p_cur[0] << 8) | (p_cur[1] & 0xE0));
  uint8_t major = static_cast<uint8_t>(p_cur[1] & 0x1F);
  uint8_t minor = static_cast<uint8_t>(p_cur[2] & 0xFC);

  switch (cmd) {
    case BTA_UTL_SET_COD_MAJOR_MINOR:
      minor = static_cast<uint8_t>(p_cod->minor & 0xFC);
      major = static_cast<uint8_t>(p_cod->major & 0x1F);
      break;
    case BTA_UTL_SET_COD_SERVICE_CLASS:
      // This masks the caller's own record, so its low five service bits are cleared there too.
      p_cod->service &= kServiceMask;
      service |= p_cod->service;
      break;
    case BTA_UTL_CLR_COD_SERVICE_CLASS:
      p_cod->service &= kServiceMask;
      service &= static_cast<uint16_t>(~p_cod->service);
      break;
    case BTA_UTL_SET_COD_ALL:
      minor = static_cast<uint8_t>(p_cod->minor & 0xFC);
      major = static_cast<uint8_t>(p_cod->major & 0x1F);
      p_cod->service &= kServiceMask;
      service |= p_cod->service;
      break;
    case BTA_UTL_INIT_COD:
      minor = static_cast<uint8_t>(p_cod->minor & 0xFC);
      major = static_cast<uint8_t>(p_cod->major & 0x1F);
      service = static_cast<uint16_t>(p_cod->service & kServiceMask);
      break;
    default:
      // Leaving here skips the write, so an unknown command changes nothing.
      return FALSE;
  }

  const DEV_CLASS dev_class = {static_cast<uint8_t>(service >> 8),
                               static_cast<uint8_t>((service & 0xE0) | major), minor};
  return BTM_SetDeviceClass(dev_class) == 0 ? TRUE : FALSE;
}

void utl_freebuf(void** p) {
  // The pointer p itself must not be null; only *p may be.
  if (*p != nullptr) {
    GKI_freebuf(*p);
    *p = nullptr;
  }
}
