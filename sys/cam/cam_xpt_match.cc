// Device-table matches: a walk of the bus, target, device and peripheral
// tree (or of the peripheral drivers' lists) that copies out the records
// matching the caller's patterns, and stops when the caller's buffer is
// full with a position to resume from. The position names elements by
// their addresses in the tree (path id, target id, logical unit, driver and
// unit) and the generations of the lists it passed; a resumed walk looks
// each one up again, so a position that names nothing live, whether stale
// or made up, only ends the walk with "list changed".

#include "cam/cam_periph.h"
#include "cam/cam_sim.h"
#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "cam/scsi/scsi_all.h"
#include "sys/systm.h"

namespace {

// Matcher answers.
enum : uint32_t {
  // The low nibble holds flags and the high nibble holds one action. STOP and DESCEND must not be
  // combined: 0x10 | 0x20 is 0x30, which reads as ERROR. The matchers therefore add an action only
  // while the action part is still NONE.
  DM_RET_COPY = 0x01,
  DM_RET_FLAG_MASK = 0x0f,
  DM_RET_NONE = 0x00,
  DM_RET_STOP = 0x10,
  DM_RET_DESCEND = 0x20,
  DM_RET_ERROR = 0x30,
  DM_RET_ACTION_MASK = 0xf0,
};

uint32_t num_patterns(struct ccb_dev_match *cdm) { return cdm->num_patterns; }

// Patterns are alternatives, and having none matches everything. With the patterns "bus with path
// 0" and "any device", bus 0 gives 0x21, copied and walked, and bus 1 gives 0x20, walked but not
// copied. With the bus pattern alone the answers are 0x11 and 0x10, so neither bus is walked.
uint32_t xptbusmatch(struct ccb_dev_match *cdm, struct cam_eb *bus) {
  if (bus == nullptr) return DM_RET_ERROR;
  if (num_patterns(cdm) == 0) return DM_RET_DESCEND | DM_RET_COPY;
  uint32_t retval = DM_RET_NONE;
  for (uint32_t i = 0; i < cdm->num_patterns; i++) {
    const struct dev_match_pattern &p = cdm->patterns[i];
    if (p.type != DEV_MATCH_BUS) {
      // A device or peripheral pattern may match something below a bus that does not match itself,
      // so its presence is reason enough to descend.
      if ((retval & DM_RET_ACTION_MASK) == DM_RET_NONE) retval |= DM_RET_DESCEND;
      continue;
    }
    const struct bus_match_pattern &cur = p.pattern.bus_pattern;
    if (cur.flags != BUS_MATCH_ANY) {
      if ((cur.flags & BUS_MATCH_PATH) != 0 && cur.path_id != bus->path_id) continue;
      if ((cur.flags & BUS_MATCH_BUS_ID) != 0 && cur.bus_id != bus->sim->bus_id) continue;
      if ((cur.flags & BUS_MATCH_UNIT) != 0 && cur.unit_number != bus->sim->unit_number) continue;
      if ((cur.flags & BUS_MATCH_NAME) != 0 && strncmp(cur.dev_name, bus->sim->sim_name, DEV_IDLEN) != 0) continue;
    }
    retval |= DM_RET_COPY;
    if ((retval & DM_RET_ACTION_MASK) == DM_RET_DESCEND) return retval;
  }
  if ((retval & DM_RET_ACTION_MASK) == DM_RET_NONE) retval |= DM_RET_STOP;
  return retval;
}

// Works like xptbusmatch one level down: bus patterns are ignored, and a peripheral pattern makes
// the walk descend. Since patterns are alternatives, a device pattern does not narrow which
// peripherals are reported; a peripheral pattern is tried under every device the walk reaches.
uint32_t xptdevicematch(struct ccb_dev_match *cdm, struct cam_ed *device) {
  if (device == nullptr) return DM_RET_ERROR;
  if (num_patterns(cdm) == 0) return DM_RET_DESCEND | DM_RET_COPY;
  uint32_t retval = DM_RET_NONE;
  for (uint32_t i = 0; i < cdm->num_patterns; i++) {
    const struct dev_match_pattern &p = cdm->patterns[i];
    if (p.type == DEV_MATCH_BUS) continue;
    if (p.type == DEV_MATCH_PERIPH) {
      if ((retval & DM_RET_ACTION_MASK) == DM_RET_NONE) retval |= DM_RET_DESCEND;
      continue;
    }
    const struct device_match_pattern &cur = p.pattern.device_pattern;
    if (cur.flags != DEV_MATCH_ANY) {
      if ((cur.flags & DEV_MATCH_PATH) != 0 && cur.path_id != device->target->bus->path_id) continue;
      if ((cur.flags & DEV_MATCH_TARGET) != 0 && cur.target_id != device->target->target_id) continue;
      if ((cur.flags & DEV_MATCH_LUN) != 0 && cur.target_lun != device->lun_id) continue;
      if ((cur.flags & DEV_MATCH_INQUIRY) != 0) {
        // The pattern's strings, bounded by their fields whatever the
        // caller put there.
        char vendor[9], product[17], revision[5];
        // Each array is one byte longer than its field, so a product of 16 characters with no
        // terminator still ends inside its copy.
        memcpy(vendor, cur.inq_pat.vendor, 8);
        vendor[8] = '\0';
        memcpy(product, cur.inq_pat.product, 16);
        product[16] = '\0';
        memcpy(revision, cur.inq_pat.revision, 4);
        revision[4] = '\0';
        struct scsi_inquiry_pattern pat = {cur.inq_pat.type, cur.inq_pat.media_type, vendor, product, revision};
        if (scsi_static_inquiry_match(reinterpret_cast<const uint8_t *>(&device->inq_data),
                                      reinterpret_cast<const uint8_t *>(&pat)) != 0)
          continue;
      }
    }
    retval |= DM_RET_COPY;
    if ((retval & DM_RET_ACTION_MASK) == DM_RET_DESCEND) return retval;
  }
  if ((retval & DM_RET_ACTION_MASK) == DM_RET_NONE) retval |= DM_RET_STOP;
  return retval;
}

// Peripherals are leaves, so each answer except the one for null carries STOP. That does not end
// the walk: the callers look only at the error action and the copy flag. The first matching
// pattern settles the answer.
uint32_t xptperiphmatch(struct ccb_dev_match *cdm, struct cam_periph *periph) {
  if (periph == nullptr) return DM_RET_ERROR;
  if (num_patterns(cdm) == 0) return DM_RET_STOP | DM_RET_COPY;
  for (uint32_t i = 0; i < cdm->num_patterns; i++) {
    const struct dev_match_pattern &p = cdm->patterns[i];
    if (p.type != DEV_MATCH_PERIPH) continue;
    const struct periph_match_pattern &cur = p.pattern.periph_pattern;
    if (cur.flags != PERIPH_MATCH_ANY) {
      if ((cur.flags & PERIPH_MATCH_PATH) != 0 && cur.path_id != periph->path->bus->path_id) continue;
      if ((cur.flags & PERIPH_MATCH_TARGET) != 0 && cur.target_id != xpt_path_target_id(periph->path)) continue;
      if ((cur.flags & PERIPH_MATCH_LUN) != 0 && cur.target_lun != xpt_path_lun_id(periph->path)) continue;
      if ((cur.flags & PERIPH_MATCH_UNIT) != 0 && cur.unit_number != periph->unit_number) continue;
      if ((cur.flags & PERIPH_MATCH_NAME) != 0 && strncmp(cur.periph_name, periph->periph_name, DEV_IDLEN) != 0)
        continue;
    }
    return DM_RET_STOP | DM_RET_COPY;
  }
  return DM_RET_STOP;
}

// The -1 for an unknown name becomes 0xffffffff when save_pos stores it as unsigned, and
// resume_tree then refuses it as an index beyond the driver table.
int periph_driver_index(const char *name) {
  for (int i = 0; i < nperiph_drivers; i++)
    if (strcmp(periph_drivers[i]->driver_name, name) == 0) return i;
  return -1;
}

// Whether the match buffer holds one more result.
bool room_for_one(struct ccb_dev_match *cdm) {
  // The test counts the record about to be added. If a record took 100 bytes, a 250-byte buffer
  // would accept two, since 200 fits and 300 does not; a buffer shorter than one record accepts
  // none.
  return (cdm->num_matches + 1) * sizeof(struct dev_match_result) <= cdm->match_buf_len;
}

// Records the element that did not fit, so the next call begins by copying it. The generation
// stored for each level belongs to the list the element is on, which its parent keeps: the bus's
// generation guards its targets, the target's guards its devices. A non-null argument needs all
// those before it to be non-null, and kind must name the same levels, because resume_tree trusts
// those bits to tell how deep to look.
void save_pos(struct ccb_dev_match *cdm, uint32_t kind, struct cam_eb *bus, struct cam_et *target,
              struct cam_ed *device, struct cam_periph *periph) {
  cdm->pos = {};
  cdm->pos.position_type = CAM_DEV_POS_EDT | kind;
  cdm->pos.generations[CAM_BUS_GENERATION] = bus_generation;
  cdm->pos.cookie[CAM_POS_BUS] = bus->path_id;
  if (target != nullptr) {
    cdm->pos.cookie[CAM_POS_TARGET] = target->target_id;
    cdm->pos.generations[CAM_TARGET_GENERATION] = bus->generation;
  }
  if (device != nullptr) {
    cdm->pos.cookie[CAM_POS_DEVICE] = device->lun_id;
    cdm->pos.generations[CAM_DEV_GENERATION] = target->generation;
  }
  if (periph != nullptr) {
    cdm->pos.cookie[CAM_POS_PERIPH] = periph->unit_number;
    cdm->pos.cookie[CAM_POS_PDRV] = static_cast<uint32_t>(periph_driver_index(periph->periph_name));
    cdm->pos.generations[CAM_PERIPH_GENERATION] = device->generation;
  }
  cdm->status = CAM_DEV_MATCH_MORE;
}

// Counts the slot as filled at once, so room_for_one must have answered true before the call.
struct dev_match_result *next_result(struct ccb_dev_match *cdm) { return &cdm->matches[cdm->num_matches++]; }

void copy_periph(struct ccb_dev_match *cdm, struct cam_periph *periph) {
  struct dev_match_result *m = next_result(cdm);
  m->type = DEV_MATCH_PERIPH;
  struct periph_match_result &pr = m->result.periph_result;
  // strlcpy leaves the bytes after the terminator untouched, so clearing the field first keeps old
  // buffer contents out of the result.
  memset(pr.periph_name, 0, sizeof pr.periph_name);
  strlcpy(pr.periph_name, periph->periph_name, DEV_IDLEN);
  pr.unit_number = periph->unit_number;
  pr.path_id = periph->path->bus->path_id;
  pr.target_id = xpt_path_target_id(periph->path);
  pr.target_lun = xpt_path_lun_id(periph->path);
}

// The elements a resumed walk starts at, looked up from the handles; null
// once the walk has passed them.
struct resume_at {
  struct cam_eb *bus = nullptr;
  struct cam_et *target = nullptr;
  struct cam_ed *device = nullptr;
  struct cam_periph *periph = nullptr;
};

// A tree walk: the match, where a resumed walk starts, and the elements
// above the one being matched (for the position when the buffer fills).
struct edt_walk {
  struct ccb_dev_match *cdm;
  resume_at r;
  struct cam_eb *bus = nullptr;
  struct cam_et *target = nullptr;
  struct cam_ed *device = nullptr;
};

// Whether the matcher's answer ends the walk in error.
bool walk_error(struct ccb_dev_match *cdm, uint32_t retval) {
  if ((retval & DM_RET_ACTION_MASK) != DM_RET_ERROR) return false;
  cdm->status = CAM_DEV_MATCH_ERROR;
  return true;
}

// An answer of 0 ends the whole walk, not just this list, because each enclosing callback returns
// the answer of the traversal it started. An answer of 1 moves on to the next peripheral.
int edt_periph(struct cam_periph *periph, void *arg) {
  auto *w = static_cast<edt_walk *>(arg);
  struct ccb_dev_match *cdm = w->cdm;
  uint32_t retval = xptperiphmatch(cdm, periph);
  if (walk_error(cdm, retval)) return 0;
  if ((retval & DM_RET_COPY) != 0) {
    if (!room_for_one(cdm)) {
      save_pos(cdm, CAM_DEV_POS_BUS | CAM_DEV_POS_TARGET | CAM_DEV_POS_DEVICE | CAM_DEV_POS_PERIPH, w->bus, w->target,
               w->device, periph);
      return 0;
    }
    copy_periph(cdm, periph);
  }
  return 1;
}

int edt_device(struct cam_ed *device, void *arg) {
  auto *w = static_cast<edt_walk *>(arg);
  struct ccb_dev_match *cdm = w->cdm;
  w->device = device;
  uint32_t retval;
  struct cam_periph *start = nullptr;
  // When the device matches the saved one but no peripheral was saved, the device's own record was
  // what did not fit, so it takes the other branch and is matched and copied now.
  if (device == w->r.device && w->r.periph != nullptr) {
    // The device was copied before the walk stopped under it.
    retval = DM_RET_DESCEND;
    start = w->r.periph;
  } else {
    retval = xptdevicematch(cdm, device);
  }
  // The resume point serves once. Left set, edt_target would pass this device as the starting
  // element for the next target's list, where it does not belong.
  w->r.device = nullptr;
  w->r.periph = nullptr;
  if (walk_error(cdm, retval)) return 0;
  if ((retval & DM_RET_COPY) != 0) {
    if (!room_for_one(cdm)) {
      save_pos(cdm, CAM_DEV_POS_BUS | CAM_DEV_POS_TARGET | CAM_DEV_POS_DEVICE, w->bus, w->target, device, nullptr);
      return 0;
    }
    struct dev_match_result *m = next_result(cdm);
    m->type = DEV_MATCH_DEVICE;
    struct device_match_result &dr = m->result.device_result;
    dr.path_id = w->bus->path_id;
    dr.target_id = w->target->target_id;
    dr.target_lun = device->lun_id;
    memcpy(dr.inq_data, &device->inq_data, sizeof dr.inq_data);
    dr.flags = (device->flags & CAM_DEV_UNCONFIGURED) != 0 ? DEV_RESULT_UNCONFIGURED : 0;
  }
  if ((retval & DM_RET_ACTION_MASK) == DM_RET_DESCEND) return xptperiphtraverse(device, start, edt_periph, w);
  return 1;
}

// Targets have no pattern and no record of their own, so this only notes the target for save_pos
// and goes on to its devices. The saved device is the starting point for the resumed target; for
// later targets it is null, which starts at the first.
int edt_target(struct cam_et *target, void *arg) {
  auto *w = static_cast<edt_walk *>(arg);
  w->target = target;
  return xptdevicetraverse(target, w->r.device, edt_device, w);
}

int edt_bus(struct cam_eb *bus, void *arg) {
  auto *w = static_cast<edt_walk *>(arg);
  struct ccb_dev_match *cdm = w->cdm;
  w->bus = bus;
  uint32_t retval;
  struct cam_et *start = nullptr;
  // A saved target means the bus was already dealt with, so it is not matched again and its record
  // is not copied twice. After a stop under target 2 of a bus, the walk goes straight back to
  // target 2.
  if (bus == w->r.bus && w->r.target != nullptr) {
    retval = DM_RET_DESCEND;
    start = w->r.target;
  } else {
    retval = xptbusmatch(cdm, bus);
  }
  // The saved target lives on in start. The saved device and peripheral stay set here, because
  // edt_device still has to use them further down.
  w->r.bus = nullptr;
  w->r.target = nullptr;
  if (walk_error(cdm, retval)) return 0;
  if ((retval & DM_RET_COPY) != 0) {
    if (!room_for_one(cdm)) {
      save_pos(cdm, CAM_DEV_POS_BUS, bus, nullptr, nullptr, nullptr);
      return 0;
    }
    struct dev_match_result *m = next_result(cdm);
    m->type = DEV_MATCH_BUS;
    struct bus_match_result &br = m->result.bus_result;
    br.path_id = bus->path_id;
    memset(br.dev_name, 0, sizeof br.dev_name);
    strlcpy(br.dev_name, bus->sim->sim_name, DEV_IDLEN);
    br.unit_number = bus->sim->unit_number;
    br.bus_id = bus->sim->bus_id;
  }
  if ((retval & DM_RET_ACTION_MASK) == DM_RET_DESCEND) return xpttargettraverse(bus, start, edt_target, w);
  return 1;
}

// Looks the saved position up in the live tree; false when anything it
// names is gone or changed.
bool resume_tree(struct ccb_dev_match *cdm, resume_at &r) {
  const struct ccb_dm_cookie &pos = cdm->pos;
  uint32_t kind = pos.position_type & ~CAM_DEV_POS_TYPEMASK;
  if (pos.generations[CAM_BUS_GENERATION] != bus_generation) return false;
  if ((kind & CAM_DEV_POS_BUS) == 0) return false;
  for (struct cam_eb *bus : iterate(xpt_busses))
    if (bus->path_id == pos.cookie[CAM_POS_BUS]) r.bus = bus;
  if (r.bus == nullptr) return false;
  // A position that names only a bus is complete: the bus record was what did not fit. Deeper bits
  // without the target bit form no position that save_pos writes, so they are refused.
  if ((kind & CAM_DEV_POS_TARGET) == 0) return kind == CAM_DEV_POS_BUS;
  if (pos.generations[CAM_TARGET_GENERATION] != r.bus->generation) return false;
  for (struct cam_et *t : iterate(r.bus->et_entries))
    if (t->target_id == pos.cookie[CAM_POS_TARGET]) r.target = t;
  // A target alone is refused too, since a walk stops only at a bus, a device or a peripheral.
  if (r.target == nullptr || (kind & CAM_DEV_POS_DEVICE) == 0) return false;
  if (pos.generations[CAM_DEV_GENERATION] != r.target->generation) return false;
  for (struct cam_ed *d : iterate(r.target->ed_entries))
    if (d->lun_id == pos.cookie[CAM_POS_DEVICE]) r.device = d;
  if (r.device == nullptr) return false;
  if ((kind & CAM_DEV_POS_PERIPH) == 0) return true;
  if (pos.generations[CAM_PERIPH_GENERATION] != r.device->generation) return false;
  uint32_t drv = pos.cookie[CAM_POS_PDRV];
  // The index comes from the caller's position, so it is checked before it selects an entry of
  // periph_drivers below.
  if (drv >= static_cast<uint32_t>(nperiph_drivers)) return false;
  for (struct cam_periph *p = r.device->periphs.first(); p != nullptr; p = p->periph_links.sle_next)
    if (p->unit_number == pos.cookie[CAM_POS_PERIPH] && strcmp(p->periph_name, periph_drivers[drv]->driver_name) == 0)
      r.periph = p;
  return r.periph != nullptr;
}

void xptedtmatch(struct ccb_dev_match *cdm) {
  edt_walk w{cdm, {}};
  if ((cdm->pos.position_type & CAM_DEV_POS_TYPEMASK) == CAM_DEV_POS_EDT && !resume_tree(cdm, w.r)) {
    cdm->status = CAM_DEV_MATCH_LIST_CHANGED;
    return;
  }
  // An answer of 0 means a callback stopped the walk and has already set the status to MORE or
  // ERROR, which must not be overwritten.
  if (xptbustraverse(w.r.bus, edt_bus, &w) != 0) cdm->status = CAM_DEV_MATCH_LAST;
}

// A walk of the drivers' peripheral lists: where a resumed walk starts,
// and the driver being walked.
struct pdrv_walk {
  struct ccb_dev_match *cdm;
  struct periph_driver **start_pdrv;
  struct cam_periph *start_periph;
  struct periph_driver **pdrv;
};

int pdrv_periph(struct cam_periph *periph, void *arg) {
  auto *w = static_cast<pdrv_walk *>(arg);
  struct ccb_dev_match *cdm = w->cdm;
  uint32_t retval = xptperiphmatch(cdm, periph);
  if (walk_error(cdm, retval)) return 0;
  if ((retval & DM_RET_COPY) == 0) return 1;
  if (!room_for_one(cdm)) {
    cdm->pos = {};
    cdm->pos.position_type = CAM_DEV_POS_PDRV | CAM_DEV_POS_PDPTR | CAM_DEV_POS_PERIPH;
    cdm->pos.cookie[CAM_POS_PDRV] = static_cast<uint32_t>(w->pdrv - periph_drivers);
    cdm->pos.cookie[CAM_POS_PERIPH] = periph->unit_number;
    // Here the slot holds the generation of the driver's list, while a tree walk stores the
    // device's generation in it. The position type tells the next call which one to compare.
    cdm->pos.generations[CAM_PERIPH_GENERATION] = (*w->pdrv)->generation;
    cdm->status = CAM_DEV_MATCH_MORE;
    return 0;
  }
  copy_periph(cdm, periph);
  return 1;
}

int pdrv_driver(struct periph_driver **pdrv, void *arg) {
  auto *w = static_cast<pdrv_walk *>(arg);
  w->pdrv = pdrv;
  // Only the driver named by the position starts partway. After a stop at unit 3 of driver 1,
  // driver 1 goes on from unit 3 and driver 2 starts at the head of its list.
  struct cam_periph *start = pdrv == w->start_pdrv ? w->start_periph : nullptr;
  return xptpdperiphtraverse(pdrv, start, pdrv_periph, w);
}

void xptperiphlistmatch(struct ccb_dev_match *cdm) {
  int start_drv = 0;
  struct cam_periph *start_periph = nullptr;
  if ((cdm->pos.position_type & CAM_DEV_POS_TYPEMASK) == CAM_DEV_POS_PDRV) {
    uint32_t drv = cdm->pos.cookie[CAM_POS_PDRV];
    if (drv >= static_cast<uint32_t>(nperiph_drivers) ||
        cdm->pos.generations[CAM_PERIPH_GENERATION] != periph_drivers[drv]->generation) {
      cdm->status = CAM_DEV_MATCH_LIST_CHANGED;
      return;
    }
    for (struct cam_periph *p : iterate(periph_drivers[drv]->units))
      if (p->unit_number == cdm->pos.cookie[CAM_POS_PERIPH]) start_periph = p;
    if (start_periph == nullptr) {
      cdm->status = CAM_DEV_MATCH_LIST_CHANGED;
      return;
    }
    start_drv = static_cast<int>(drv);
  }
  pdrv_walk w{cdm, &periph_drivers[start_drv], start_periph, nullptr};
  if (xptpdrvtraverse(start_periph != nullptr ? w.start_pdrv : nullptr, pdrv_driver, &w) == 0) return;
  cdm->status = CAM_DEV_MATCH_LAST;
}

}  // namespace

void xpt_dev_match(union ccb *start_ccb) {
  struct ccb_dev_match *cdm = &start_ccb->cdm;
  // Each call, resumed or not, fills the buffer from its start, so the caller has to use the
  // earlier results before asking for more.
  cdm->num_matches = 0;
  // The stated patterns must fit the buffer that holds them.
  if (static_cast<uint64_t>(cdm->num_patterns) * sizeof(struct dev_match_pattern) > cdm->pattern_buf_len) {
    // The product is taken in 64 bits, so a huge count cannot wrap and pass: 0x10000000 patterns
    // of 16 bytes would come to 0 in 32 bits.
    cdm->status = CAM_DEV_MATCH_SIZE_ERROR;
    start_ccb->ccb_h.status = CAM_REQ_CMP;
    return;
  }
  switch (cdm->pos.position_type & CAM_DEV_POS_TYPEMASK) {
    case CAM_DEV_POS_EDT:
      xptedtmatch(cdm);
      break;
    case CAM_DEV_POS_PDRV:
      xptperiphlistmatch(cdm);
      break;
    case 0: {
      // The drivers' lists hold only peripherals, so they serve when no pattern names a bus or a
      // device. An empty pattern list asks for everything and needs the tree. A resumed call skips
      // this choice, as its position type already names the walk.
      bool tree = cdm->num_patterns == 0;
      for (uint32_t i = 0; i < cdm->num_patterns; i++)
        if (cdm->patterns[i].type == DEV_MATCH_BUS || cdm->patterns[i].type == DEV_MATCH_DEVICE) tree = true;
      if (tree)
        xptedtmatch(cdm);
      else
        xptperiphlistmatch(cdm);
      break;
    }
    default:
      cdm->status = CAM_DEV_MATCH_ERROR;
      break;
  }
  // Only a match error fails the control block. A full buffer, a changed list or a size error
  // completes normally, and the caller must read the match's own status to tell them apart.
  start_ccb->ccb_h.status = cdm->status == CAM_DEV_MATCH_ERROR ? CAM_REQ_CMP_ERR : CAM_REQ_CMP;
}
