// Fuzz target for what SCSI devices tell the access method: sense data
// through the sense interpretation, inquiry data through the quirk match
// and the inquiry summary, and device-table match patterns from user space
// through the pattern matchers, on a tree of one bus with one device.
//
// Input: 32 bytes of sense data, then up to 256 bytes of inquiry data, then
// any number of 56-byte match patterns; byte 0 of the sense also picks the
// sense flags. Checked: the action's code is one of the six actions, its
// errno is one the interpretation gives, and a recovered error never asks
// for a retry; the quirk match always finds an entry; a match never writes
// past its result buffer and ends with a defined status.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cam/cam_ccb.h"
#include "cam/cam_ccb_user.h"
#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "cam/scsi/scsi_all.h"
#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "support/kernel_threads.h"
#include "sys/errno.h"
#include "sys/sbuf.h"

namespace {

fuzz::input_log input_log("scsi_sense_fuzz");

[[noreturn]] void die(const char *what) { input_log.fail(what); }

constexpr int known_errnos[] = {0, EIO, EINVAL, ENXIO, EBUSY, EACCES, ENOSPC};

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  union ccb ccb = {};
  size_t n = size < SSD_FULL_SIZE ? size : SSD_FULL_SIZE;
  memcpy(ccb.csio.sense_data.bytes, data, n);
  uint32_t sense_flags = n > 0 ? data[0] & 0x0f : 0;
  struct scsi_inquiry_data inq = {};
  if (size > SSD_FULL_SIZE) {
    size_t m = size - SSD_FULL_SIZE < sizeof inq ? size - SSD_FULL_SIZE : sizeof inq;
    memcpy(&inq, data + SSD_FULL_SIZE, m);
  }
  scsi_sense_action a = scsi_error_action(&ccb.csio, &inq, sense_flags);
  if ((a & SS_MASK) > SS_REQSENSE) die("unknown action");
  bool known = false;
  for (int e : known_errnos) known |= static_cast<int>(a & SS_ERRMASK) == e;
  if (!known) die("unknown errno");
  int ec, key, asc, ascq;
  scsi_extract_sense(ccb.csio.sense_data.bytes, &ec, &key, &asc, &ascq);
  if (ec != 0x71 && key == SSD_KEY_RECOVERED_ERROR && (a & SS_MASK) != SS_NOP) die("recovered error retried");

  char text[512];
  struct sbuf sb;
  sbuf_new(&sb, text, sizeof text, 0);
  ccb.ccb_h.flags = n > 1 ? data[1] & CAM_CDB_POINTER : 0;
  if (ccb.ccb_h.flags == 0 && scsi_sense_sbuf(&ccb.csio, &sb, 1) != 0) die("sense text refused");
  sbuf_finish(&sb);
  ccb.ccb_h.func_code = XPT_SCSI_IO;
  ccb.ccb_h.status = n > 2 ? data[2] : 0;
  ccb.csio.scsi_status = n > 3 ? data[3] : 0;
  if (ccb.ccb_h.flags == 0 && cam_error_string(&ccb, text, sizeof text, CAM_ESF_ALL, CAM_EPF_ALL) == nullptr)
    die("no error report");

  // The input as a user control block: converted in and back out.
  struct ccb_user u = {};
  memcpy(&u, data, size < sizeof u ? size : sizeof u);
  // A command held by pointer is copied from user memory, which this
  // harness has none of.
  u.ccb_h.flags &= ~CAM_CDB_POINTER;
  union ccb k = {};
  int cerr = cam_ccb_from_user(&u, &k);
  if (cerr == 0) {
    if ((k.ccb_h.flags & (CAM_DATA_PHYS | CAM_SENSE_PTR | CAM_SENSE_PHYS)) != 0 &&
        (k.ccb_h.func_code == XPT_SCSI_IO || k.ccb_h.func_code == XPT_CONT_TARGET_IO))
      die("physical or pointer sense accepted");
    if ((k.ccb_h.func_code == XPT_SCSI_IO || k.ccb_h.func_code == XPT_CONT_TARGET_IO) &&
        k.csio.cdb_len > IOCDBLEN)
      die("command longer than its field");
    cam_ccb_to_user(&k, &u);
  } else if (cerr != EINVAL) {
    die("unexpected conversion error");
  }

  struct cam_ed dev = {};
  dev.inq_data = inq;
  xpt_find_quirk(&dev);
  if (dev.quirk == nullptr) die("no quirk entry");
  scsi_print_inquiry(&inq);
  uint8_t vis[48];
  cam_strvis(vis, reinterpret_cast<const uint8_t *>(inq.product), sizeof inq.product, sizeof vis);
  if (strlen(reinterpret_cast<char *>(vis)) >= sizeof vis) die("unterminated string");

  // Patterns after the inquiry data, matched against the live tree.
  size_t off = SSD_FULL_SIZE + sizeof inq;
  std::vector<struct dev_match_pattern> pats;
  while (off + sizeof(struct dev_match_pattern) <= size && pats.size() < 8) {
    struct dev_match_pattern p;
    memcpy(&p, data + off, sizeof p);
    pats.push_back(p);
    off += sizeof p;
  }
  struct cam_path *path = nullptr;
  if (xpt_create_path(&path, nullptr, CAM_XPT_PATH_ID, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD) != CAM_REQ_CMP) return;
  std::vector<struct dev_match_result> results(3);
  union ccb m = {};
  xpt_setup_ccb(&m.ccb_h, path, 1);
  m.ccb_h.func_code = XPT_DEV_MATCH;
  m.cdm.num_patterns = static_cast<uint32_t>(pats.size());
  m.cdm.pattern_buf_len = static_cast<uint32_t>(pats.size() * sizeof(struct dev_match_pattern));
  m.cdm.patterns = pats.data();
  m.cdm.match_buf_len = 2 * sizeof(struct dev_match_result);
  m.cdm.matches = results.data();
  // A position from the input: checked, never followed.
  if (size >= 40) memcpy(&m.cdm.pos, data + size - sizeof m.cdm.pos, sizeof m.cdm.pos);
  for (int round = 0; round < 4; round++) {
    xpt_action(&m);
    if (m.cdm.num_matches > 2) die("results past the buffer");
    if (m.cdm.status > CAM_DEV_MATCH_ERROR) die("undefined match status");
    if (m.cdm.status != CAM_DEV_MATCH_MORE) break;
  }
  xpt_free_path(path);
}

}  // namespace

extern "C" int __wrap_halvern_printf(const char *, ...) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = [] {
    // The transport's software interrupt runs on a kernel thread.
    kernel_threads_start();
    periphdriver_register(&xpt_driver);
    xpt_init(nullptr);
    return true;
  }();
  (void)started;
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
int main(int argc, char **argv) {
  // scsi_sense_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 2000);
  uint32_t x = fuzz::kSeed;
  auto next = [&x] { return fuzz::next(x); };
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> s(1 + next() % 640);
    for (auto &b : s) b = static_cast<uint8_t>(next() >> 8);
    // Mostly well-formed fixed-format sense with codes the tables hold.
    if (s.size() > 13 && i % 2 == 0) {
      s[0] = static_cast<uint8_t>(0x70 | (s[0] & 0x81));
      s[7] = static_cast<uint8_t>(6 + s[7] % 8);
      s[12] = static_cast<uint8_t>(s[12] % 0x40);
      s[13] = static_cast<uint8_t>(s[13] % 0x10);
    }
    // Now and then a function code the conversion knows, at offset 44.
    if (s.size() >= 48 && i % 3 != 0) {
      uint32_t codes[] = {XPT_SCSI_IO, XPT_DEV_MATCH, XPT_GDEVLIST, XPT_SCAN_BUS};
      uint32_t code = codes[next() % 4];
      memcpy(s.data() + 44, &code, 4);
    }
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("scsi_sense_fuzz: %u random inputs\n", rounds);
  return 0;
}
#endif
