// Pieces of the capture writer that its tests reach directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

inline constexpr const char* BTSNOOP_DIR = "/mnt/sdcard/";
inline constexpr size_t BTSNOOP_PATH_MAX = 64;
inline constexpr const char* BTSNOOP_CAPTURE_PROPERTY = "service.tzel.bt.hci_capture";

// btsnoop layout (all integers big-endian).
inline constexpr size_t BTSNOOP_FILE_HDR_LEN = 16;
inline constexpr size_t BTSNOOP_REC_HDR_LEN = 24;
inline constexpr uint32_t BTSNOOP_VERSION = 1;
inline constexpr uint32_t BTSNOOP_DATALINK_H4 = 1002;
// Microseconds from midnight of 1 January of year 0 to 1 January 1970.
inline constexpr uint64_t BTSNOOP_EPOCH_DELTA_US = 0x00DCDDB30F2F8000ULL;
// Record flags: bit 0 received, bit 1 command or event.
inline constexpr uint32_t BTSNOOP_FLAG_RCVD = 0x01;
inline constexpr uint32_t BTSNOOP_FLAG_CMD_EVT = 0x02;

// The capture path for a time of opening: "/mnt/sdcard/" and the local time
// as "%04d-%02d-%02d-%02d-%02d-%02d.cfa", or "no_time.cfa" when now is null
// (the clock could not be read).
void btsnoop_build_path(char (&path)[BTSNOOP_PATH_MAX], const time_t* now);

// Opens the capture at path (what DispBtSnoopOpen does after building the
// name). Returns 1 or 0 as DispBtSnoopOpen.
int btsnoop_open_path(const char* path);
