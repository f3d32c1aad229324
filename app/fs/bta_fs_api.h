// File-system contract of the application layer: the call-outs a module
// uses (implemented by the platform adaptation) and the call-ins through
// which their asynchronous answers are posted back to the stack task, with
// the event id the caller chose, so that they reach the caller's own handler.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

// Status values of the answers (bta_fs_co_status).
using tBTA_FS_CO_STATUS = uint16_t;
inline constexpr tBTA_FS_CO_STATUS BTA_FS_CO_OK = 0;
inline constexpr tBTA_FS_CO_STATUS BTA_FS_CO_FAIL = 1;
inline constexpr tBTA_FS_CO_STATUS BTA_FS_CO_EACCES = 2;
inline constexpr tBTA_FS_CO_STATUS BTA_FS_CO_ENOTEMPTY = 3;
inline constexpr tBTA_FS_CO_STATUS BTA_FS_CO_EOF = 4;
inline constexpr tBTA_FS_CO_STATUS BTA_FS_CO_EODIR = 5;

// Open flags (bta_fs_co_oflags); the call-out converts them to the system's
// and ignores every other bit.
inline constexpr int BTA_FS_O_RDONLY = 0x0000;
inline constexpr int BTA_FS_O_WRONLY = 0x0001;
inline constexpr int BTA_FS_O_RDWR = 0x0002;  // takes precedence over BTA_FS_O_WRONLY
inline constexpr int BTA_FS_O_CREAT = 0x0100;
inline constexpr int BTA_FS_O_EXCL = 0x0200;  // with BTA_FS_O_CREAT
inline constexpr int BTA_FS_O_TRUNC = 0x1000;

// Access modes of bta_fs_co_access (bta_fs_acc_mode).
inline constexpr int BTA_FS_ACC_EXIST = 0x00;
inline constexpr int BTA_FS_ACC_READ = 0x04;
inline constexpr int BTA_FS_ACC_RDWR = 0x06;

inline constexpr int BTA_FS_SEEK_SET = 0;
inline constexpr int BTA_FS_INVALID_FD = -1;

// Directory entry filled by bta_fs_co_getdirentry (bta_fs_dirent).
inline constexpr uint8_t BTA_FS_A_RDONLY = 0x01;
inline constexpr uint8_t BTA_FS_A_DIR = 0x02;
// The caller owns the record and passes it to every call of one listing.
struct tBTA_FS_DIRENT {
  void* p_handle;     // open folder stream, written only by the call-out; null before and after
  uint32_t filesize;  // low 32 bits of the size; 0 for the first entry
  char crtime[20];    // modification time "yyyymmddThhmmssZ" in UTC, or empty
  char* p_name;       // caller's buffer of bta_fs_cfg.max_file_len + 1 bytes
  uint8_t mode;       // BTA_FS_A_*
};

// Shared configuration (bta_fs_cfg): paths are folder, separator, name and
// refused when longer than max_path_len.
struct tBTA_FS_CFG {
  uint16_t max_file_len;  // 256
  uint16_t max_path_len;  // 294
  char path_separator;    // '/'
};
extern const tBTA_FS_CFG* const p_bta_fs_cfg;

// Answer messages (bta_fs_ci_msg); the header's event is the caller's.
struct tBTA_FS_CI_OPEN_EVT {
  BT_HDR hdr;
  uint16_t status;
  uint32_t file_size;
  int32_t fd;
  uint32_t reserved;  // always 0
};
struct tBTA_FS_CI_READ_EVT {
  BT_HDR hdr;
  uint16_t status;
  int32_t fd;
  uint16_t num_read;
};
struct tBTA_FS_CI_WRITE_EVT {
  BT_HDR hdr;
  uint16_t status;
  int32_t fd;
};
struct tBTA_FS_CI_GETDIR_EVT {
  BT_HDR hdr;
  uint16_t status;
};

// A directory-entry answer asked for with this event goes to the
// file-transfer server's directory-entry event.
inline constexpr uint16_t BTA_FS_CI_DIRENTRY_DEFAULT_EVT = 0xFFFF;
inline constexpr uint16_t BTA_FTS_CI_DIRENTRY_EVT = 0x0807;

// Call-ins: each takes a buffer and posts the answer; with no buffer nothing
// is posted. Any thread, also from inside the call-out.
void bta_fs_ci_open(int32_t fd, uint16_t status, uint32_t file_size, uint16_t evt);
void bta_fs_ci_read(int32_t fd, uint16_t num_bytes_read, uint16_t status, uint16_t evt);
void bta_fs_ci_write(int32_t fd, uint16_t status, uint16_t evt);
void bta_fs_ci_direntry(uint16_t status, uint16_t evt);

// Call-outs, called in the stack task.
void bta_fs_co_open(const char* p_path, int oflags, uint32_t size, uint16_t evt, uint8_t app_id);
void bta_fs_co_read(int32_t fd, uint8_t* p_buf, uint16_t nbytes, uint16_t evt, uint8_t ssn, uint8_t app_id);
void bta_fs_co_write(int32_t fd, const uint8_t* p_buf, uint16_t nbytes, uint16_t evt, uint8_t ssn,
                     uint8_t app_id);
void bta_fs_co_getdirentry(const char* p_path, BOOLEAN first_item, tBTA_FS_DIRENT* p_entry, uint16_t evt,
                           uint8_t app_id);
tBTA_FS_CO_STATUS bta_fs_co_close(int32_t fd, uint8_t app_id);
void bta_fs_co_seek(int32_t fd, int32_t offset, int16_t origin, uint8_t app_id);
tBTA_FS_CO_STATUS bta_fs_co_access(const char* p_path, int mode, BOOLEAN* p_is_dir, uint8_t app_id);
tBTA_FS_CO_STATUS bta_fs_co_mkdir(const char* p_path, uint8_t app_id);
tBTA_FS_CO_STATUS bta_fs_co_rmdir(const char* p_path, uint8_t app_id);
tBTA_FS_CO_STATUS bta_fs_co_unlink(const char* p_path, uint8_t app_id);
void bta_fs_co_setdir(const char* p_path, uint8_t app_id);

// Call-outs of the family that this platform does not provide: each logs
// that it is not implemented and does nothing.
void bta_fs_co_sess_ssn(int32_t fd, uint8_t ssn, uint8_t app_id);
void bta_fs_co_suspend(uint32_t ssn, uint8_t app_id);
void bta_fs_co_session_info(const BD_ADDR bd_addr, uint8_t app_id);
void bta_fs_co_resume_op(uint32_t offset, uint16_t evt, uint8_t app_id);
void bta_fs_co_copy(const char* p_src_path, const char* p_dest_path, uint8_t perms, uint16_t evt, uint8_t app_id);
void bta_fs_co_rename(const char* p_src_path, const char* p_dest_path, uint8_t perms, uint16_t evt,
                      uint8_t app_id);
void bta_fs_co_set_perms(const char* p_src_path, uint8_t perms, uint16_t evt, uint8_t app_id);
void bta_fs_co_resume(uint16_t evt, uint8_t app_id);
