// "camcheck", a hosted program that drives the SCSI disks and the access
// method's devices from user space, started as init on a board with two
// disks: it finds da0's and da1's pass-through devices through /dev/xpt0
// (and none for a da7); refuses to open pass0 read-only or without
// blocking; sends INQUIRY through /dev/pass0 and reads the vendor back with
// its own private words kept, sees a read past the end fail in the block's
// status while the ioctl succeeds, and has a transport-only function
// refused there; writes 4096 bytes ('0' + i % 61 at offset i) through
// /dev/da0 and reads them back; walks the whole device table one result a
// call, resuming from the position each call gives back; and finds both
// disks in kern.disks. It halts the machine when everything reads as it
// should, and otherwise exits with the code of the step that failed (the
// kernel then panics, naming the code).

#include "cam/cam_ccb_user.h"
#include "imgact_hosted.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "usys.h"

namespace {

constexpr int32_t kRead = 3, kWrite = 4, kOpen = 5, kClose = 6, kIoctl = 54, kSysctl = 202;
constexpr int32_t kReadOnly = 0, kReadWrite = 2;
constexpr int32_t kHalt = 0x8;
constexpr int32_t kNonblock = 0x4;
constexpr int32_t kEperm = 1, kEnoent = 2, kEnodev = 19, kEinval = 22;
constexpr int kDiskOpenFailed = 40, kDiskWriteFailed = 41, kDiskReadBack = 42, kXptOpenFailed = 43,
              kNoPassthru = 44, kPassthruForMissing = 45, kReadOnlyPassOpened = 46, kPassOpenFailed = 47,
              kInquiryFailed = 48, kBadInquiry = 49, kMatchFailed = 50, kBadMatchTree = 51, kNoDiskList = 52,
              kBadDiskList = 53, kRebootFailed = 54, kNonblockingPassOpened = 55, kFailureNotInBlock = 56,
              kTransportCodeTaken = 57;
constexpr uint32_t kDiskBytes = 4096, kBufSize = 4096;
constexpr uint32_t kPrivate = 0x5a5aa5a5;

int32_t open_path(uint32_t *sp, const char *path, int32_t flags) {
  return usys::call(kOpen, {usys::stack_string(sp, path), flags, 0});
}

char disk_byte(uint32_t i) { return static_cast<char>('0' + i % 61); }

// The pattern written through the first disk's node and read back whole.
void disk_check(uint32_t *sp, uint32_t buf) {
  for (uint32_t i = 0; i < kDiskBytes; i++) {
    char c = disk_byte(i);
    user_store(buf + i, &c, 1);
  }
  int32_t fd = open_path(sp, "/dev/da0", kReadWrite);
  if (fd < 0) usys::exit(kDiskOpenFailed);
  if (usys::call(kWrite, {fd, static_cast<int32_t>(buf), int32_t(kDiskBytes)}) != int32_t(kDiskBytes))
    usys::exit(kDiskWriteFailed);
  usys::call(kClose, {fd});
  for (uint32_t i = 0; i < kDiskBytes; i++) user_store(buf + i, "?", 1);
  fd = open_path(sp, "/dev/da0", kReadOnly);
  if (fd < 0) usys::exit(kDiskOpenFailed);
  if (usys::call(kRead, {fd, static_cast<int32_t>(buf), int32_t(kDiskBytes)}) != int32_t(kDiskBytes))
    usys::exit(kDiskReadBack);
  usys::call(kClose, {fd});
  for (uint32_t i = 0; i < kDiskBytes; i++) {
    char c;
    user_load(buf + i, &c, 1);
    if (c != disk_byte(i)) usys::exit(kDiskReadBack);
  }
}

// One control block through an ioctl: copied to the user block at ub, sent,
// and read back into *u; the call's result.
int32_t send(int32_t fd, uint32_t cmd, uint32_t ub, struct ccb_user *u) {
  user_store(ub, u, sizeof *u);
  int32_t r = usys::call(kIoctl, {fd, static_cast<int32_t>(cmd), static_cast<int32_t>(ub)});
  user_load(ub, u, sizeof *u);
  return r;
}

struct ccb_user block(uint32_t func, uint32_t bus, uint32_t target, uint32_t lun) {
  struct ccb_user u;
  memset(&u, 0, sizeof u);
  u.ccb_h.func_code = func;
  u.ccb_h.path_id = bus;
  u.ccb_h.target_id = target;
  u.ccb_h.target_lun = lun;
  u.ccb_h.priority = 1;
  u.ccb_h.periph_priv[0] = kPrivate;
  return u;
}

// The pass-through device beside a disk: its unit, or -(errno).
int32_t passthru(int32_t xpt, uint32_t ub, uint32_t unit) {
  struct ccb_user u = block(XPT_GDEVLIST, 0, 0, 0);
  memcpy(u.body.cgdl.periph_name, "da", 3);
  u.body.cgdl.unit_number = unit;
  int32_t r = send(xpt, CAMGETPASSTHRU, ub, &u);
  if (r < 0) return r;
  if (strcmp(u.body.cgdl.periph_name, "pass") != 0) return -1000;
  return static_cast<int32_t>(u.body.cgdl.unit_number);
}

void passthru_check(uint32_t *sp, int32_t xpt, uint32_t ub) {
  if (passthru(xpt, ub, 0) != 0 || passthru(xpt, ub, 1) != 1) usys::exit(kNoPassthru);
  if (passthru(xpt, ub, 7) != -kEnoent) usys::exit(kPassthruForMissing);
  int32_t fd = open_path(sp, "/dev/pass0", kReadOnly);
  if (fd != -kEperm) usys::exit(kReadOnlyPassOpened);
  fd = open_path(sp, "/dev/pass0", kReadWrite | kNonblock);
  if (fd != -kEinval) usys::exit(kNonblockingPassOpened);
}

// INQUIRY of 36 bytes through pass0 into buf.
void inquiry_check(uint32_t *sp, uint32_t ub, uint32_t buf) {
  int32_t fd = open_path(sp, "/dev/pass0", kReadWrite);
  if (fd < 0) usys::exit(kPassOpenFailed);
  struct ccb_user u = block(XPT_SCSI_IO, 0, 0, 0);
  u.ccb_h.flags = CAM_DIR_IN;
  u.ccb_h.timeout = 5000;
  u.ccb_h.periph_priv[1] = ~kPrivate;
  u.body.csio.data_ptr = buf;
  u.body.csio.dxfer_len = 36;
  u.body.csio.cdb_len = 6;
  u.body.csio.sense_len = SSD_FULL_SIZE;
  const uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
  memcpy(u.body.csio.cdb, cdb, sizeof cdb);
  if (send(fd, CAMIOCOMMAND, ub, &u) != 0) usys::exit(kInquiryFailed);
  if ((u.ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP || u.body.csio.resid != 0) usys::exit(kInquiryFailed);
  if (u.ccb_h.periph_priv[0] != kPrivate || u.ccb_h.periph_priv[1] != ~kPrivate) usys::exit(kBadInquiry);
  char data[36];
  user_load(buf, data, sizeof data);
  if ((data[0] & 0x1f) != 0 || memcmp(data + 8, "HALVERN ", 8) != 0) usys::exit(kBadInquiry);

  // READ(10) of one block past the end, without error recovery: the ioctl
  // succeeds and the block carries the check condition.
  u = block(XPT_SCSI_IO, 0, 0, 0);
  u.ccb_h.flags = CAM_DIR_IN;
  u.ccb_h.timeout = 5000;
  u.body.csio.data_ptr = buf;
  u.body.csio.dxfer_len = 512;
  u.body.csio.cdb_len = 10;
  u.body.csio.sense_len = SSD_FULL_SIZE;
  const uint8_t past_end[10] = {0x28, 0, 0, 0x01, 0x86, 0xa0, 0, 0, 1, 0};  // block 100,000
  memcpy(u.body.csio.cdb, past_end, sizeof past_end);
  if (send(fd, CAMIOCOMMAND, ub, &u) != 0) usys::exit(kFailureNotInBlock);
  if ((u.ccb_h.status & CAM_STATUS_MASK) != CAM_SCSI_STATUS_ERROR || u.body.csio.scsi_status != 0x02)
    usys::exit(kFailureNotInBlock);

  // A device-table match belongs to the transport device.
  u = block(XPT_DEV_MATCH, CAM_XPT_PATH_ID, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD);
  if (send(fd, CAMIOCOMMAND, ub, &u) != -kEnodev) usys::exit(kTransportCodeTaken);
  usys::call(kClose, {fd});
}

// The device table, one 276-byte result a call: every call but the last
// says there is more, and the walk meets both buses with their disks and
// pass-through devices, and the transport's own bus.
void match_check(int32_t xpt, uint32_t ub, uint32_t buf) {
  struct ccb_user u = block(XPT_DEV_MATCH, CAM_XPT_PATH_ID, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD);
  u.body.cdm.match_buf_len = sizeof(struct dev_match_result);
  u.body.cdm.matches = buf;
  const char *const want[] = {"bus umass-sim0", "periph da0",   "periph pass0", "bus umass-sim1",
                              "periph da1",     "periph pass1", "bus xpt0"};
  uint32_t seen = 0;
  for (int calls = 0;; calls++) {
    if (calls > 64 || send(xpt, CAMIOCOMMAND, ub, &u) != 0) usys::exit(kMatchFailed);
    if ((u.ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP) usys::exit(kMatchFailed);
    if (u.body.cdm.num_matches != 1) usys::exit(kBadMatchTree);
    struct dev_match_result r;
    user_load(buf, &r, sizeof r);
    char name[48] = {};
    if (r.type == DEV_MATCH_BUS) {
      memcpy(name, "bus ", 4);
      strncpy(name + 4, r.result.bus_result.dev_name, DEV_IDLEN);
      size_t n = strlen(name);
      name[n] = static_cast<char>('0' + r.result.bus_result.unit_number);
    } else if (r.type == DEV_MATCH_PERIPH) {
      memcpy(name, "periph ", 7);
      strncpy(name + 7, r.result.periph_result.periph_name, DEV_IDLEN);
      size_t n = strlen(name);
      name[n] = static_cast<char>('0' + r.result.periph_result.unit_number);
    }
    for (size_t i = 0; i < sizeof want / sizeof want[0]; i++)
      if (strcmp(name, want[i]) == 0) seen |= 1u << i;
    if (u.body.cdm.status == CAM_DEV_MATCH_LAST) break;
    if (u.body.cdm.status != CAM_DEV_MATCH_MORE) usys::exit(kBadMatchTree);
  }
  if (seen != (1u << (sizeof want / sizeof want[0])) - 1) usys::exit(kBadMatchTree);
}

// kern.disks through its name: both disks are listed.
void disk_list_check(uint32_t *sp, uint32_t buf) {
  const char name[] = "kern.disks";
  *sp -= 64;
  uint32_t oid = *sp, lenp = *sp + 40, mib = *sp + 44;
  user_store32(mib, 0);
  user_store32(mib + 4, 3);
  uint32_t text = static_cast<uint32_t>(usys::stack_string(sp, name));
  user_store32(lenp, 40);
  if (usys::call(kSysctl, {static_cast<int32_t>(mib), 2, static_cast<int32_t>(oid), static_cast<int32_t>(lenp),
                           static_cast<int32_t>(text), int32_t(sizeof name - 1)}) != 0)
    usys::exit(kNoDiskList);
  int32_t words = static_cast<int32_t>(user_load32(lenp) / 4);
  user_store32(lenp, kBufSize);
  if (usys::call(kSysctl, {static_cast<int32_t>(oid), words, static_cast<int32_t>(buf), static_cast<int32_t>(lenp), 0,
                           0}) != 0)
    usys::exit(kNoDiskList);
  uint32_t n = user_load32(lenp);
  if (n == 0 || n >= kBufSize) usys::exit(kBadDiskList);
  char list[64] = {};
  user_load(buf, list, n < sizeof list - 1 ? n : sizeof list - 1);
  if (strstr(list, "da0") == nullptr || strstr(list, "da1") == nullptr) usys::exit(kBadDiskList);
}

void camcheck_main() {
  uint32_t sp = (user_esp() - 64) & ~15u;
  sp -= kBufSize;
  uint32_t buf = sp;
  sp -= CAM_USER_CCB_SIZE;
  uint32_t ub = sp;
  int32_t xpt = open_path(&sp, "/dev/xpt0", kReadWrite);
  if (xpt < 0) usys::exit(kXptOpenFailed);
  passthru_check(&sp, xpt, ub);
  inquiry_check(&sp, ub, buf);
  disk_check(&sp, buf);  // after the failed command: the disk's queue runs on
  match_check(xpt, ub, buf);
  usys::call(kClose, {xpt});
  disk_list_check(&sp, buf);
  usys::call(usys::kReboot, {kHalt});
  usys::exit(kRebootFailed);
}

void register_camcheck(void *) { hosted_program_register("camcheck", camcheck_main); }
SYSINIT(hosted_camcheck, SI_SUB_EXEC, SI_ORDER_ANY, register_camcheck, nullptr);

}  // namespace
