// The test host adapter: answers each SCSI command from a host file.

#include "test_sim.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Answers SCSI commands from temporary host files so that tests can drive the CAM layer without
// hardware. The transport layer calls action, which logs the function code and either replies at
// once or parks a command block in held or pending_. A parked block is finished later through
// release_one or poll. Both routes, like the direct one, end in answer, which runs scsi_io to set
// data and status, freezes the device queue on failure and then calls xpt_done. The helpers here
// read big-endian fields of at most four bytes and build replies and sense data.
uint32_t be(const uint8_t *p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | p[i];
  return v;
}
uint64_t be64(const uint8_t *p) { return (static_cast<uint64_t>(be(p, 4)) << 32) | be(p + 4, 4); }
// Stores the low n bytes of v, most significant first, by filling from the end backwards:
// put_be(p, 512, 4) writes 00 00 02 00. Higher bytes of v are dropped.
void put_be(uint8_t *p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Sends at most what the initiator asked for and reports the shortfall in resid. A 36-byte reply
// to a 255-byte request copies 36 and leaves resid 219; a 5-byte request gets 5 bytes and resid 0.
void copy_out(struct ccb_scsiio *csio, const uint8_t *data, uint32_t len) {
  uint32_t n = std::min(len, csio->dxfer_len);
  if (n > 0) memcpy(csio->data_ptr, data, n);
  csio->resid = csio->dxfer_len - n;
}

// Ends a command with CHECK CONDITION and fixed-format sense. Byte 7 counts the 10 bytes that
// follow the first 8, which makes the 18 used below. This replaces the CAM status, so a
// CAM_REQ_CMP set earlier does not survive.
void set_sense(struct ccb_scsiio *csio, uint8_t key, uint8_t asc, uint8_t ascq) {
  csio->scsi_status = 0x02;
  memset(&csio->sense_data, 0, sizeof csio->sense_data);
  csio->sense_data.bytes[0] = 0x70;
  csio->sense_data.bytes[2] = key;
  csio->sense_data.bytes[7] = 10;
  csio->sense_data.bytes[12] = asc;
  csio->sense_data.bytes[13] = ascq;
  if ((csio->ccb_h.flags & CAM_DIS_AUTOSENSE) == 0) {
    // With a sense_len of 32, 18 bytes are valid and the residual is 14; a buffer of 18 or less
    // has none left over.
    csio->sense_resid = static_cast<uint8_t>(csio->sense_len > 18 ? csio->sense_len - 18 : 0);
    csio->ccb_h.status = CAM_SCSI_STATUS_ERROR | CAM_AUTOSNS_VALID;
  } else {
    csio->ccb_h.status = CAM_SCSI_STATUS_ERROR;
  }
}

}  // namespace

std::string cdb_text(const uint8_t *cdb, int len) {
  std::string s;
  // Room for a space, two hex digits and the terminating null.
  char b[4];
  for (int i = 0; i < len; i++) {
    snprintf(b, sizeof b, i == 0 ? "%02x" : " %02x", cdb[i]);
    s += b;
  }
  return s;
}

// The SIM keeps this object's address as its softc, and action and poll cast it back, so the
// object must stay where it was built for as long as the SIM exists.
test_sim::test_sim(const char *name, uint32_t unit, int max_target, int max_lun, int openings, int tagged)
    : max_target(max_target), max_lun(max_lun) {
  struct cam_devq *devq = cam_simq_alloc(static_cast<uint32_t>(openings));
  sim = cam_sim_alloc(action, poll, name, this, unit, openings, tagged, devq);
}

// The bus goes before the SIM it is registered on, and the host files go last, so a command that
// arrives during detach still finds its unit.
test_sim::~test_sim() {
  if (attached_) detach();
  cam_sim_free(sim, 1);
  for (auto &u : units_)
    if (u.second.fd >= 0) {
      close(u.second.fd);
      unlink(u.second.file.c_str());
    }
}

int32_t test_sim::attach(uint32_t bus_id) {
  int32_t r = xpt_bus_register(sim, bus_id);
  // Only a registration that succeeded is undone by the destructor.
  attached_ = r == 0;
  return r;
}

void test_sim::detach() {
  // Cleared so that the destructor does not deregister the bus a second time.
  attached_ = false;
  (void)xpt_bus_deregister(sim->path_id);
}

// The reference stays valid while other units come and go, because a map does not move its
// elements; it dies with remove_unit for this address. Tests use it to change the type, serial or
// script after creation.
sim_unit &test_sim::add_unit(int target, int lun, uint64_t blocks, uint32_t block_size) {
  sim_unit &u = units_[{target, lun}];
  char path[] = "/tmp/cam_unit_XXXXXX";
  u.fd = mkstemp(path);
  u.file = path;
  u.blocks = blocks;
  u.block_size = block_size;
  if (ftruncate(u.fd, static_cast<off_t>(blocks * block_size)) != 0) {
    // A sparse file that large may not be possible; reads past what the
    // file holds give zeros.
  }
  return u;
}

// Later commands to this address get a selection timeout if the target has no other unit, or the
// unsupported-unit replies if it has one. Removing an absent unit does nothing.
void test_sim::remove_unit(int target, int lun) {
  auto it = units_.find({target, lun});
  if (it == units_.end()) return;
  close(it->second.fd);
  unlink(it->second.file.c_str());
  units_.erase(it);
}

sim_unit *test_sim::unit(int target, int lun) {
  auto it = units_.find({target, lun});
  return it == units_.end() ? nullptr : &it->second;
}

void test_sim::action(struct cam_sim *s, union ccb *ccb) {
  auto *t = static_cast<test_sim *>(cam_sim_softc(s));
  // Logged before any decision, so held, polled and refused requests are recorded too.
  t->funcs.push_back(ccb->ccb_h.func_code);
  switch (ccb->ccb_h.func_code) {
    case XPT_PATH_INQ: {
      struct ccb_pathinq *cpi = &ccb->cpi;
      cpi->version_num = 1;
      cpi->hba_inquiry = t->hba_inquiry;
      cpi->target_sprt = 0;
      cpi->hba_misc = t->hba_misc;
      cpi->hba_eng_cnt = 0;
      cpi->max_target = static_cast<uint32_t>(t->max_target);
      cpi->max_lun = static_cast<uint32_t>(t->max_lun);
      cpi->initiator_id = t->initiator_id;
      strncpy(cpi->sim_vid, "Halvern", SIM_IDLEN);
      strncpy(cpi->hba_vid, "Test", HBA_IDLEN);
      strncpy(cpi->dev_name, cam_sim_name(s), DEV_IDLEN);
      cpi->unit_number = cam_sim_unit(s);
      cpi->bus_id = cam_sim_bus(s);
      cpi->base_transfer_speed = t->base_speed;
      cpi->ccb_h.status = CAM_REQ_CMP;
      xpt_done(ccb);
      return;
    }
    case XPT_GET_TRAN_SETTINGS: {
      // The caller's choice of current or user settings is saved before flags is overwritten, then
      // merged back over the stored flags. Both choices are served from the same stored settings.
      uint32_t flags = ccb->cts.flags;
      ccb->cts.valid = t->current_settings.valid;
      ccb->cts.flags = (t->current_settings.flags & ~(CCB_TRANS_CURRENT_SETTINGS | CCB_TRANS_USER_SETTINGS)) |
                       (flags & (CCB_TRANS_CURRENT_SETTINGS | CCB_TRANS_USER_SETTINGS));
      ccb->cts.sync_period = t->current_settings.sync_period;
      ccb->cts.sync_offset = t->current_settings.sync_offset;
      ccb->cts.bus_width = t->current_settings.bus_width;
      ccb->ccb_h.status = t->fail_trans_settings ? CAM_REQ_INVALID : CAM_REQ_CMP;
      xpt_done(ccb);
      return;
    }
    case XPT_SET_TRAN_SETTINGS:
      // Valid bits accumulate, and only the fields marked valid are copied, so a request that sets
      // just the bus width keeps an earlier sync rate and offset.
      t->current_settings.valid |= ccb->cts.valid;
      if (ccb->cts.valid & CCB_TRANS_SYNC_RATE_VALID) t->current_settings.sync_period = ccb->cts.sync_period;
      if (ccb->cts.valid & CCB_TRANS_SYNC_OFFSET_VALID) t->current_settings.sync_offset = ccb->cts.sync_offset;
      if (ccb->cts.valid & CCB_TRANS_BUS_WIDTH_VALID) t->current_settings.bus_width = ccb->cts.bus_width;
      t->current_settings.flags = ccb->cts.flags;
      ccb->ccb_h.status = CAM_REQ_CMP;
      xpt_done(ccb);
      return;
    case XPT_CALC_GEOMETRY:
      cam_calc_geometry(&ccb->ccg, t->extended_geometry);
      xpt_done(ccb);
      return;
    case XPT_RESET_BUS:
      ccb->ccb_h.status = CAM_REQ_CMP;
      xpt_done(ccb);
      return;
    case XPT_SCSI_IO:
    case XPT_RESET_DEV:
      // Holding is tested first, so with both hold and polled set the block waits for the test and
      // not for poll. Path inquiries, settings and bus resets are never delayed.
      if (t->hold) {
        t->held.push_back(ccb);
        return;
      }
      if (t->polled) {
        t->pending_.push_back(ccb);
        return;
      }
      t->answer(ccb);
      return;
    default:
      ccb->ccb_h.status = CAM_REQ_INVALID;
      xpt_done(ccb);
      return;
  }
}

void test_sim::poll(struct cam_sim *s) {
  auto *t = static_cast<test_sim *>(cam_sim_softc(s));
  // Counted even when nothing will complete, so a test can tell that polling took place.
  t->polls++;
  if (t->never_complete) return;
  while (!t->pending_.empty()) {
    union ccb *ccb = t->pending_.front();
    // The block leaves the queue before it is answered, because after xpt_done it belongs to its
    // owner again and new commands may be queued.
    t->pending_.pop_front();
    t->answer(ccb);
  }
}

// Takes blocks in arrival order. A test that calls answer directly on a held block must remove it
// from held itself, or this would complete it again.
void test_sim::release_one() {
  if (held.empty()) return;
  union ccb *ccb = held.front();
  held.erase(held.begin());
  answer(ccb);
}

void test_sim::answer(union ccb *ccb) {
  if (ccb->ccb_h.func_code == XPT_SCSI_IO)
    scsi_io(ccb);
  else
    ccb->ccb_h.status = CAM_REQ_CMP;
  // As adapters do, a failed command leaves its device frozen for the
  // peripheral's recovery to release.
  if ((ccb->ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP && freeze_on_error) {
    (void)xpt_freeze_devq(ccb->ccb_h.path, 1);
    // The flag tells the completion side that a freeze is owed a release, so it goes with the
    // freeze above and must be set before xpt_done.
    ccb->ccb_h.status |= CAM_DEV_QFRZN;
  }
  xpt_done(ccb);
}

// Sets status, data and residual but does not complete the block; answer does that on return, so
// every path here may simply return.
void test_sim::scsi_io(union ccb *ccb) {
  struct ccb_scsiio *csio = &ccb->csio;
  const uint8_t *cdb =
      (ccb->ccb_h.flags & CAM_CDB_POINTER) != 0 ? csio->cdb_io.cdb_ptr : csio->cdb_io.cdb_bytes;
  csio->resid = 0;
  csio->scsi_status = 0;
  int t = static_cast<int>(ccb->ccb_h.target_id), l = static_cast<int>(ccb->ccb_h.target_lun);
  // Logged before the unit lookup, so probes of absent targets appear here although no unit
  // records them in cdbs.
  io_log.push_back(std::to_string(t) + ":" + std::to_string(l) + " " + cdb_text(cdb, 1));
  sim_unit *u = unit(t, l);
  if (u == nullptr) {
    bool target_there = false;
    for (auto &e : units_)
      if (e.first.first == t) target_there = true;
    if (!target_there) {
      ccb->ccb_h.status = CAM_SEL_TIMEOUT;
      return;
    }
    // A target without this unit answers an inquiry with "not supported"
    // and refuses anything else.
    ccb->ccb_h.status = CAM_REQ_CMP;
    if (cdb[0] == 0x12 && (cdb[1] & 0x01) == 0) {
      // 0x7f combines qualifier 3 and type 0x1f, meaning that no device can be present at this
      // unit; the other 35 bytes are zero.
      uint8_t inq[36] = {0x7f};
      copy_out(csio, inq, 36);
      return;
    }
    set_sense(csio, 0x05, 0x25, 0x00);
    return;
  }
  u->cdbs.push_back(cdb_text(cdb, csio->cdb_len));
  // The first entry that fits is used, not simply the first entry. With a script of one answer for
  // 0x28 and then one for any opcode, a TEST UNIT READY takes the second and the first stays for a
  // later read.
  for (auto it = u->script.begin(); it != u->script.end(); ++it) {
    if (it->only_opcode >= 0 && it->only_opcode != cdb[0]) continue;
    // Copied because erase destroys the entry.
    sim_answer a = *it;
    u->script.erase(it);
    if (a.scsi_status == 0x02) {
      set_sense(csio, a.key, a.asc, a.ascq);
    } else if (a.scsi_status != 0) {
      csio->scsi_status = a.scsi_status;
      ccb->ccb_h.status = CAM_SCSI_STATUS_ERROR;
    } else {
      // No data moves for a scripted answer, so a default sim_answer reports success and leaves
      // the buffer untouched.
      ccb->ccb_h.status = a.cam_status;
    }
    return;
  }
  ccb->ccb_h.status = CAM_REQ_CMP;
  // Starts zeroed, so reply fields not set below read as zero.
  uint8_t buf[256] = {};
  uint64_t lba = 0;
  uint32_t count = 0;
  bool write = false;
  switch (cdb[0]) {
    case 0x00:  // TEST UNIT READY
    case 0x1B:  // START STOP UNIT
    case 0x1E:  // PREVENT ALLOW MEDIUM REMOVAL
    case 0x35:  // SYNCHRONIZE CACHE(10)
    case 0x91:  // SYNCHRONIZE CACHE(16)
      return;
    case 0x03:  // REQUEST SENSE
      buf[0] = 0x70;
      buf[7] = 10;
      copy_out(csio, buf, 18);
      return;
    case 0x12:  // INQUIRY
      if ((cdb[1] & 0x01) != 0) {
        // The serial number page is the only vital product data page, and only when the unit has a
        // serial.
        if (cdb[2] != 0x80 || u->serial.empty()) {
          set_sense(csio, 0x05, 0x24, 0x00);
          return;
        }
        buf[0] = u->type;
        buf[1] = 0x80;
        buf[3] = static_cast<uint8_t>(u->serial.size());
        memcpy(buf + 4, u->serial.data(), u->serial.size());
        copy_out(csio, buf, 4 + static_cast<uint32_t>(u->serial.size()));
        return;
      }
      buf[0] = u->type;
      buf[1] = u->removable ? 0x80 : 0;
      buf[2] = u->version;
      buf[3] = 0x02;
      // Additional length: the 36-byte reply less its first 5 bytes.
      buf[4] = 31;
      buf[7] = u->cmdque ? 0x02 : 0;
      // The text fields are padded with spaces and have no terminator; longer strings are cut to
      // 8, 16 and 4 bytes.
      memset(buf + 8, ' ', 28);
      memcpy(buf + 8, u->vendor.data(), std::min<size_t>(8, u->vendor.size()));
      memcpy(buf + 16, u->product.data(), std::min<size_t>(16, u->product.size()));
      memcpy(buf + 32, u->revision.data(), std::min<size_t>(4, u->revision.size()));
      copy_out(csio, buf, 36);
      return;
    case 0x1A:  // MODE SENSE(6): the control page
      // The length byte does not count itself: 3 more header bytes and a 12-byte page make 15 of
      // the 16 sent.
      buf[0] = 3 + 12;
      buf[4] = 0x0A;
      buf[5] = 10;
      copy_out(csio, buf, 16);
      return;
    case 0x5A:  // MODE SENSE(10)
      // Here the length field has two bytes and excludes both: 6 more header bytes and the 12-byte
      // page make 18 of 20.
      buf[1] = 6 + 12;
      buf[8] = 0x0A;
      buf[9] = 10;
      copy_out(csio, buf, 20);
      return;
    case 0x25:  // READ CAPACITY(10)
      // Reports the last block address, not the count. An address too large for 32 bits becomes
      // 0xffffffff, which sends the initiator to READ CAPACITY(16).
      put_be(buf, u->blocks - 1 > 0xffffffffu ? 0xffffffffu : u->blocks - 1, 4);
      put_be(buf + 4, u->block_size, 4);
      copy_out(csio, buf, 8);
      return;
    case 0x9E:  // READ CAPACITY(16)
      put_be(buf, u->blocks - 1, 8);
      put_be(buf + 8, u->block_size, 4);
      copy_out(csio, buf, 32);
      return;
    case 0x0A:
      write = true;
      [[fallthrough]];
    case 0x08:
      if (u->no_6byte) {
        set_sense(csio, 0x05, 0x20, 0x00);
        return;
      }
      // The address has 21 bits, so the top three bits of byte 1 are masked off. For 08 00 00 64
      // 08 00 this gives block 100 and count 8. A count of 0 means 256 in the 6-byte form only.
      lba = be(cdb + 1, 3) & 0x1fffff;
      count = cdb[4] == 0 ? 256 : cdb[4];
      break;
    case 0x2A:
      write = true;
      [[fallthrough]];
    case 0x28:
      lba = be(cdb + 2, 4);
      count = be(cdb + 7, 2);
      break;
    case 0xAA:
      write = true;
      [[fallthrough]];
    case 0xA8:
      lba = be(cdb + 2, 4);
      count = be(cdb + 6, 4);
      break;
    case 0x8A:
      write = true;
      [[fallthrough]];
    case 0x88:
      lba = be64(cdb + 2);
      count = be(cdb + 10, 4);
      break;
    default:
      set_sense(csio, 0x05, 0x20, 0x00);
      return;
  }
  // A transfer may end exactly at the last block: 8 blocks from 100 fit a unit of 108 blocks but
  // not one of 107.
  if (lba + count > u->blocks) {
    set_sense(csio, 0x05, 0x21, 0x00);
    return;
  }
  // The shorter of the command's length and the caller's buffer is moved, so the buffer is not
  // overrun.
  size_t len = std::min<size_t>(static_cast<size_t>(count) * u->block_size, csio->dxfer_len);
  off_t off = static_cast<off_t>(lba * u->block_size);
  ssize_t n = write ? pwrite(u->fd, csio->data_ptr, len, off) : pread(u->fd, csio->data_ptr, len, off);
  if (n < 0) {
    set_sense(csio, 0x03, 0x11, 0x00);
    return;
  }
  // The host file can be shorter than the unit claims; the unread tail is cleared so that stale
  // buffer contents do not pass for disk data.
  if (!write && static_cast<size_t>(n) < len) memset(csio->data_ptr + n, 0, len - static_cast<size_t>(n));
  csio->resid = csio->dxfer_len - static_cast<uint32_t>(len);
}
