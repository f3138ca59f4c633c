// Conversion of user control blocks (the i386 layout every target keeps)
// to the kernel's record and back.

#include "cam/cam_ccb_user.h"

#include <cstddef>

#include "sys/errno.h"
#include "sys/systm.h"

namespace {

// User addresses live in the kernel record's pointer fields until the
// buffers are mapped.
template <class T>
T *user_ptr(uint32_t addr) {
  // Widening through uintptr_t extends the 32-bit address with zeros. The result is only a number
  // in pointer form and must not be dereferenced here.
  return reinterpret_cast<T *>(static_cast<uintptr_t>(addr));
}

}  // namespace

// Returns 0, EINVAL or the error from copyin. On an error the record may be half filled and its
// flags not yet stored, so the caller must not use it. Status and path are not set here.
int cam_ccb_from_user(const struct ccb_user *u, union ccb *k) {
  struct ccb_hdr *h = &k->ccb_h;
  // Worked on as a local copy, because the SCSI case clears a bit before the flags are stored at
  // the end.
  uint32_t flags = u->ccb_h.flags;
  h->pinfo.priority = u->ccb_h.priority;
  h->retry_count = u->ccb_h.retry_count;
  h->func_code = u->ccb_h.func_code;
  h->path_id = u->ccb_h.path_id;
  h->target_id = u->ccb_h.target_id;
  h->target_lun = u->ccb_h.target_lun;
  h->timeout = u->ccb_h.timeout;
  switch (u->ccb_h.func_code) {
    case XPT_SCSI_IO:
    case XPT_CONT_TARGET_IO: {
      // Only addresses the kernel checks and maps: no physical data, no
      // sense data held elsewhere.
      if ((flags & (CAM_DATA_PHYS | CAM_SENSE_PTR | CAM_SENSE_PHYS)) != 0) return EINVAL;
      const struct ccb_scsiio_user &uc = u->body.csio;
      struct ccb_scsiio *kc = &k->csio;
      kc->data_ptr = user_ptr<uint8_t>(uc.data_ptr);
      kc->dxfer_len = uc.dxfer_len;
      // A larger request is cut down instead of refused: 96 becomes 32, the size of the kernel's
      // sense buffer.
      kc->sense_len = uc.sense_len > SSD_FULL_SIZE ? SSD_FULL_SIZE : uc.sense_len;
      kc->cdb_len = uc.cdb_len;
      kc->sglist_cnt = 0;
      kc->tag_action = uc.tag_action;
      kc->tag_id = uc.tag_id;
      kc->init_id = uc.init_id;
      kc->msg_ptr = nullptr;
      kc->msg_len = 0;
      // Must stay ahead of both copies below, since each writes cdb_len bytes into a 16-byte
      // array.
      if (uc.cdb_len > IOCDBLEN) return EINVAL;
      // Clears the tail of short commands: after a 6-byte command the other 10 bytes are zero, not
      // left over from earlier use.
      memset(kc->cdb_io.cdb_bytes, 0, IOCDBLEN);
      if ((flags & CAM_CDB_POINTER) != 0) {
        // Held by pointer: taken in here, at most the 16 bytes a block holds.
        uint32_t addr;
        // With the flag set, the first four bytes of the user's command field are an address.
        // memcpy reads them without relying on alignment.
        memcpy(&addr, uc.cdb, sizeof addr);
        int error = copyin(user_ptr<const void>(addr), kc->cdb_io.cdb_bytes, uc.cdb_len);
        if (error != 0) return error;
        // The command is now inline; with the bit left on, later code would take the command bytes
        // for a pointer.
        flags &= ~CAM_CDB_POINTER;
      } else {
        memcpy(kc->cdb_io.cdb_bytes, uc.cdb, uc.cdb_len);
      }
      break;
    }
    case XPT_DEV_MATCH: {
      if ((flags & CAM_DATA_PHYS) != 0) return EINVAL;
      const struct ccb_dev_match_user &um = u->body.cdm;
      struct ccb_dev_match *km = &k->cdm;
      km->num_patterns = um.num_patterns;
      km->pattern_buf_len = um.pattern_buf_len;
      km->patterns = user_ptr<struct dev_match_pattern>(um.patterns);
      km->match_buf_len = um.match_buf_len;
      km->matches = user_ptr<struct dev_match_result>(um.matches);
      // A result count, so the user's value is not taken over.
      km->num_matches = 0;
      km->pos.position_type = um.position_type;
      for (int i = 0; i < 4; i++) km->pos.generations[i] = um.generations[i];
      for (int i = 0; i < 5; i++) km->pos.cookie[i] = um.cookie[i];
      break;
    }
    case XPT_GDEVLIST: {
      const struct ccb_getdevlist_user &ul = u->body.cgdl;
      memcpy(k->cgdl.periph_name, ul.periph_name, DEV_IDLEN);
      // The user's name may fill all 16 bytes, so the last is forced to NUL before anything treats
      // it as a string.
      k->cgdl.periph_name[DEV_IDLEN - 1] = '\0';
      k->cgdl.unit_number = ul.unit_number;
      k->cgdl.generation = ul.generation;
      k->cgdl.index = ul.index;
      k->cgdl.status = ul.status;
      break;
    }
    case XPT_SCAN_BUS:
    case XPT_SCAN_LUN:
      k->crcn.flags = u->body.scan_flags;
      break;
    // Other functions pass with their header fields only; nothing from the user's body reaches the
    // kernel record.
    default:
      break;
  }
  h->flags = flags;
  return 0;
}

// Writes back results only. Flags, buffer addresses and lengths in the user's block are left as
// the user set them, so a cleared CAM_CDB_POINTER or a mapped kernel address never shows up there.
void cam_ccb_to_user(const union ccb *k, struct ccb_user *u) {
  u->ccb_h.status = k->ccb_h.status;
  u->ccb_h.retry_count = k->ccb_h.retry_count;
  u->ccb_h.path_id = k->ccb_h.path_id;
  u->ccb_h.target_id = k->ccb_h.target_id;
  u->ccb_h.target_lun = k->ccb_h.target_lun;
  switch (k->ccb_h.func_code) {
    case XPT_SCSI_IO:
    case XPT_CONT_TARGET_IO: {
      struct ccb_scsiio_user &uc = u->body.csio;
      uc.scsi_status = k->csio.scsi_status;
      uc.sense_resid = k->csio.sense_resid;
      uc.resid = k->csio.resid;
      // Copies the full 32 bytes whatever sense_len was.
      memcpy(uc.sense_data, k->csio.sense_data.bytes, SSD_FULL_SIZE);
      break;
    }
    case XPT_DEV_MATCH: {
      struct ccb_dev_match_user &um = u->body.cdm;
      um.status = k->cdm.status;
      um.num_matches = k->cdm.num_matches;
      // The position goes back with the results, so the user can submit the same block again to
      // resume the walk.
      um.position_type = k->cdm.pos.position_type;
      for (int i = 0; i < 4; i++) um.generations[i] = k->cdm.pos.generations[i];
      for (int i = 0; i < 5; i++) um.cookie[i] = k->cdm.pos.cookie[i];
      break;
    }
    case XPT_GDEVLIST: {
      struct ccb_getdevlist_user &ul = u->body.cgdl;
      memcpy(ul.periph_name, k->cgdl.periph_name, DEV_IDLEN);
      ul.unit_number = k->cgdl.unit_number;
      ul.generation = k->cgdl.generation;
      ul.index = k->cgdl.index;
      ul.status = k->cgdl.status;
      break;
    }
    // The copy starts after the kernel header, so its pointers and list links stay behind.
    case XPT_PATH_INQ:
      // The path inquiry body has no pointers: its layout is the user's.
      memcpy(u->body.bytes, &k->cpi.version_num, sizeof(struct ccb_pathinq) - offsetof(struct ccb_pathinq, version_num));
      break;
    // For other functions, only the header fields above reach the user.
    default:
      break;
  }
}
