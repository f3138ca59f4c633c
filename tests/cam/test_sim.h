#pragma once
// A host adapter for tests, built only on the calls a SIM driver makes:
// its targets are host files that answer the SCSI commands the access
// method and its peripherals send, and a test scripts CAM and SCSI
// statuses, sense data, selection timeouts, held or polled completion and
// removal.

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cam/cam.h"
#include "cam/cam_ccb.h"
#include "cam/cam_sim.h"
#include "cam/cam_xpt.h"

// One scripted answer: the next command of a unit gets it instead of its
// normal reply. A SCSI status of 0x02 carries fixed-format sense.
struct sim_answer {
  uint32_t cam_status = CAM_REQ_CMP;
  uint8_t scsi_status = 0;
  uint8_t key = 0, asc = 0, ascq = 0;
  int only_opcode = -1;  // applies to the next command with this opcode only
};

struct sim_unit {
  std::string file;  // backing host file
  int fd = -1;
  uint32_t block_size = 512;
  uint64_t blocks = 0;
  uint8_t type = 0;  // direct access
  bool removable = false;
  uint8_t version = 5;  // ANSI version
  bool cmdque = false;
  std::string vendor = "HALVERN", product = "TESTDISK", revision = "1.0";
  std::string serial;
  bool no_6byte = false;  // ILLEGAL REQUEST on READ(6)/WRITE(6)
  std::deque<sim_answer> script;
  std::vector<std::string> cdbs;  // every command, as hex bytes
};

class test_sim {
 public:
  test_sim(const char *name, uint32_t unit, int max_target, int max_lun, int openings = 4, int tagged = 0);
  ~test_sim();

  // Registers the bus; the status of xpt_bus_register.
  int32_t attach(uint32_t bus_id = 0);
  // Deregisters the bus, as a removed adapter does.
  void detach();

  // A unit backed by a new sparse host file of `blocks` blocks.
  sim_unit &add_unit(int target, int lun, uint64_t blocks, uint32_t block_size = 512);
  void remove_unit(int target, int lun);
  sim_unit *unit(int target, int lun);

  // Completes a held or pending block with its normal answer.
  void answer(union ccb *ccb);
  // Completes the first held block.
  void release_one();

  struct cam_sim *sim = nullptr;
  path_id_t path_id() const { return sim->path_id; }

  // What path inquiry reports.
  uint8_t hba_inquiry = 0, hba_misc = 0;
  uint32_t initiator_id = 7, base_speed = 1000;
  int max_target, max_lun;
  bool extended_geometry = true;
  // Holding: SCSI I/O and device resets are kept in `held` until the test
  // completes them. Polled: they are answered only from the poll routine,
  // or never when `never_complete` is set.
  bool hold = false, polled = false, never_complete = false;
  bool freeze_on_error = true;
  std::vector<union ccb *> held;
  int polls = 0;
  std::vector<uint32_t> funcs;  // every function code the SIM was given
  std::vector<std::string> io_log;  // "target:lun opcode" of every SCSI command
  struct ccb_trans_settings current_settings {};
  bool fail_trans_settings = false;

 private:
  static void action(struct cam_sim *sim, union ccb *ccb);
  static void poll(struct cam_sim *sim);
  void scsi_io(union ccb *ccb);
  std::map<std::pair<int, int>, sim_unit> units_;
  std::deque<union ccb *> pending_;
  bool attached_ = false;
};

// The hex text of a command block ("08 00 00 64 08 00").
std::string cdb_text(const uint8_t *cdb, int len);
