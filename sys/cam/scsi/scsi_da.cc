// The direct-access disk "da": every direct-access, optical or reduced
// block device the scans find becomes a GEOM disk, sized by READ CAPACITY,
// read and written with the smallest command the device takes, with a
// periodic ordered tag against starvation, its cache flushed at close,
// dump end and shutdown, and polled writes for crash dumps.

#include "cam/cam_periph.h"
#include "cam/cam_sim.h"
#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "cam/scsi/scsi_all.h"
#include "geom/geom_disk.h"
#include "platform/qrv_bootdev.h"
#include "platform/qrv_re.h"
#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/param.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/taskqueue.h"

// The boot list is honoured while set; modules may clear it.
int scsi_use_boot_mask = 1;

namespace {

// dastart and dadone drive these states. PROBE sends READ CAPACITY(10), PROBE2 repeats the
// question with 16 bytes when the first answer is saturated, and NORMAL serves the bio queue. A
// probe ends in NORMAL whether or not the size could be read.
enum da_state { DA_STATE_PROBE, DA_STATE_PROBE2, DA_STATE_NORMAL };

// PACK_INVALID makes dastrategy and dadump refuse work until the next open clears it. PACK_LOCKED
// records that the medium is locked in, so daprevent does not send the same request twice.
// SCTX_INIT tells dacleanup that there is a sysctl context to free.
enum : uint32_t {
  DA_FLAG_PACK_INVALID = 0x001,
  DA_FLAG_PACK_LOCKED = 0x004,
  DA_FLAG_PACK_REMOVABLE = 0x008,
  DA_FLAG_TAGGED_QUEUING = 0x010,
  DA_FLAG_NEED_OTAG = 0x020,
  DA_FLAG_WENT_IDLE = 0x040,
  DA_FLAG_RETRY_UA = 0x080,
  DA_FLAG_OPEN = 0x100,
  DA_FLAG_SCTX_INIT = 0x200,
};

enum : uint32_t { DA_Q_NO_SYNC_CACHE = 0x1, DA_Q_NO_6_BYTE = 0x2, DA_Q_NO_PREVENT = 0x4 };

// Kept in periph_priv[0].field of each command to tell dadone who owns it. The type sits in the
// low four bits and RETRY_UA is a flag above them: a buffer command marked for retry holds 0x13,
// and masking with 0x0f gives back 3.
enum : uint32_t {
  DA_CCB_PROBE = 1,
  DA_CCB_PROBE2 = 2,
  DA_CCB_BUFFER_IO = 3,
  DA_CCB_WAITING = 4,
  DA_CCB_DUMP = 5,
  DA_CCB_TYPE_MASK = 0x0f,
  DA_CCB_RETRY_UA = 0x10,
};

// Filled by dasetgeom and copied into the GEOM disk by daopen. The sectors field is a count, one
// more than the last block address the device reports.
struct disk_params {
  uint8_t heads;
  uint32_t cylinders;
  uint8_t secs_per_track;
  uint32_t secsize;
  uint64_t sectors;
};

// One per disk, allocated zeroed by daregister and freed by dacleanup. Between daoninvalidate and
// dacleanup it is off softc_list but still valid, because commands and opens may still refer to
// it.
struct da_softc {
  struct bio_queue_head bio_queue;
  da_state state;
  uint32_t flags;
  uint32_t quirks;
  // The shortest command length handed to scsi_read_write: 6, 10, 12 or 16. It comes from the
  // inquiry data, quirks and tunable, and can change later through the sysctl or cmd6workaround.
  int minimum_cmd_size;
  int ordered_tag_count;
  int outstanding_cmds;
  struct disk_params params;
  struct disk *disk;
  // Buffer commands now at the adapter, in the order sent. dastart adds them and dadone removes
  // them; daasync walks the list after a reset to mark each one for a unit-attention retry.
  ccb_hdr_tailq_xpt pending_ccbs;
  // Space that daerror lends to cam_periph_error for the original command while a recovery command
  // takes its place.
  union ccb saved_ccb;
  struct task sysctl_task;
  sysctl_ctx_list sysctl_ctx;
  struct sysctl_oid *sysctl_tree;
  tailq_entry<da_softc> links;
  struct cam_periph *periph;
};
using da_softc_list = tailq<da_softc, &da_softc::links>;
// An empty tail queue whose last pointer refers to its own head, so the list is usable before any
// code has run. The ordered-tag timer and the shutdown handler walk it.
da_softc_list softc_list = {{nullptr, &softc_list.tqh_first}};

// The pattern must stay the first member: cam_quirkmatch steps through the table by entry size and
// hands the match function the address of each entry as if it were the pattern.
struct da_quirk_entry {
  struct scsi_inquiry_pattern inq_pat;
  uint32_t quirks;
};

constexpr uint8_t R = SIP_MEDIA_REMOVABLE, F = SIP_MEDIA_FIXED;
// The first matching row wins and later rows are not merged into it, so a device needing two
// quirks must have both in one row, and a specific pattern must stand before a wildcard that also
// covers it.
const struct da_quirk_entry da_quirk_table[] = {
    {{T_DIRECT, R, "FUJITSU", "M2513A", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_OPTICAL, R, "FUJITSU", "M2513A", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, F, "FUJITSU", "M2954*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, F, "MICROP", "2217*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, F, "MICROP", "2112*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, F, "NEC", "D3847*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, F, "QUANTUM", "MAVERICK 540S", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, F, "QUANTUM", "LPS525S", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, F, "QUANTUM", "LPS540S", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, F, "QUANTUM", "VIKING 4*", "*"}, DA_Q_NO_6_BYTE},
    {{T_DIRECT, F, "QUANTUM", "VIKING 2*", "*"}, DA_Q_NO_6_BYTE},
    {{T_DIRECT, F, "CONNER", "CP3500*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, F, "COMPAQ", "RAID*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, R, "EXATEL", "i-BEAD10*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, R, "Generic*", "USB Flash Disk*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, R, "CREATIVE", "NOMAD_MUVO", "*"}, DA_Q_NO_SYNC_CACHE | DA_Q_NO_PREVENT},
    {{T_DIRECT, R, "JUNGSOFT", "NEXDISK*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, R, "FreeDik*", "Mini Data Drive", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, R, "SigmaTel", "MSCN", "*"}, DA_Q_NO_SYNC_CACHE | DA_Q_NO_PREVENT},
    {{T_DIRECT, R, "NEUROS", "dig. audio comp.", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, R, "SEAGRAND", "NP-900*", "*"}, DA_Q_NO_SYNC_CACHE | DA_Q_NO_PREVENT},
    {{T_DIRECT, R, "iRiver", "iFP*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, R, "FL", "Nex*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, R, "ACTIONS*", "USB DISK*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, R, "TEAC", "FD-05*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, R, "Kingston", "DataTraveler II+", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, R, "Motorola", "Motorola Phone", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, R, "GENERIC", "USB DISK DEVICE", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, R, "USB2.0*", "(FS) FLASH DISK*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, R, "USB-DISK", "FreeDik-FlashUsb", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, R, "Kingston", "DataTraveler 2.0", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, R, "CREATIVE", "MuVo Slim", "*"}, DA_Q_NO_SYNC_CACHE | DA_Q_NO_PREVENT},
    {{T_DIRECT, R, "Generic*", "MUSIC DISK", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, R, "SanDisk", "Micro Cruzer", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, R, "TOSHIBA", "TransMemory", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, R, "*", "USB DISK*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, R, "Generic*", "STORAGE DEVICE*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, R, "CAMERA*", "4MP-9J6*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{T_DIRECT, R, "iriver", "H10*", "*"}, DA_Q_NO_SYNC_CACHE},
};
// Adding or removing a row means changing this number too, or the build stops.
static_assert(sizeof da_quirk_table / sizeof da_quirk_table[0] == 39);

int da_retry_count = 4;
// In seconds. It is read anew for each command and each timer run, so a change by sysctl applies
// from the next one on; 60 gives a 60000 ms command timeout and a 15 second ordered-tag interval.
int da_default_timeout = 60;
TUNABLE_INT("kern.cam.da.retry_count", &da_retry_count);
TUNABLE_INT("kern.cam.da.default_timeout", &da_default_timeout);
struct callout dasendorderedtag_ch;

// Bounds the unit number before it is used as an index into the board's disk_bootdev table.
constexpr int kBootPositions = 4;
constexpr int kLockPriority = 76;

int daopen(struct disk *dp);
int daclose(struct disk *dp);
void dastrategy(struct bio *bp);
int dadump(void *arg, void *virtual_, vm_offset_t physical, off_t offset, size_t length);
periph_init_t dainit;
void daasync(void *callback_arg, uint32_t code, struct cam_path *path, void *arg);
periph_ctor_t daregister;
periph_oninv_t daoninvalidate;
periph_dtor_t dacleanup;
periph_start_t dastart;
void dadone(struct cam_periph *periph, union ccb *done_ccb);
int daerror(union ccb *ccb, uint32_t cam_flags, uint32_t sense_flags);
void dasendorderedtag(void *arg);
void dashutdown(void *arg, int howto);

// Rounds up to a command length that exists: 0 or a negative value gives 6, 7 gives 10, 11 gives
// 12, and 13 or anything larger gives 16.
int normalise_cmd_size(int value) {
  if (value <= 6) return 6;
  if (value <= 10) return 10;
  if (value <= 12) return 12;
  return 16;
}


// --- Disk routines --------------------------------------------------------------------

// Reads the capacity and sets the disk's parameters, synchronously.
int dagetcapacity(struct cam_periph *periph);

// Takes the address of the last block, not a count: 2097151 becomes 2097152 sectors. The adapter
// then chooses heads, sectors per track and cylinders through XPT_CALC_GEOMETRY.
void dasetgeom(struct cam_periph *periph, uint32_t block_len, uint64_t maxsector) {
  auto *softc = static_cast<da_softc *>(periph->softc);
  struct disk_params *dp = &softc->params;
  dp->secsize = block_len;
  dp->sectors = maxsector + 1;
  // A stack block is enough because the geometry is read back as soon as xpt_action returns.
  union ccb ccg;
  xpt_setup_ccb(&ccg.ccb_h, periph->path, 1);
  ccg.ccb_h.func_code = XPT_CALC_GEOMETRY;
  ccg.ccg.block_size = dp->secsize;
  ccg.ccg.volume_size = dp->sectors;
  ccg.ccg.heads = 0;
  ccg.ccg.secs_per_track = 0;
  ccg.ccg.cylinders = 0;
  xpt_action(&ccg);
  dp->heads = ccg.ccg.heads;
  dp->secs_per_track = ccg.ccg.secs_per_track;
  dp->cylinders = ccg.ccg.cylinders;
}

// Action 1 keeps the medium in the drive and 0 lets it go. The caller holds the periph lock, and a
// request for the state already recorded sends nothing.
void daprevent(struct cam_periph *periph, int action) {
  auto *softc = static_cast<da_softc *>(periph->softc);
  if ((action == 1 && (softc->flags & DA_FLAG_PACK_LOCKED) != 0) ||
      (action == 0 && (softc->flags & DA_FLAG_PACK_LOCKED) == 0))
    return;
  union ccb *ccb = cam_periph_getccb(periph, 1);
  scsi_prevent(&ccb->csio, 1, dadone, MSG_SIMPLE_Q_TAG, static_cast<uint8_t>(action), SSD_FULL_SIZE, 5000);
  // With this type dadone only wakes the sleeper and leaves the block alone, so the release at the
  // end of this function is the only one.
  ccb->ccb_h.periph_priv[0].field = DA_CCB_WAITING;
  int error = cam_periph_runccb(ccb, daerror, 0, SF_RETRY_UA, nullptr);
  // The flag follows what the device accepted. After a failed lock it stays clear, so the matching
  // unlock at close is skipped and a later open tries again.
  if (error == 0) {
    if (action == 1)
      softc->flags |= DA_FLAG_PACK_LOCKED;
    else
      softc->flags &= ~DA_FLAG_PACK_LOCKED;
  }
  xpt_release_ccb(ccb);
}

// Reports a failed flush without returning an error. An illegal-request sense is passed over in
// silence, since a drive that lacks the command answers that way; other sense data is printed in
// full, and other failures as raw status values.
void print_sync_failure(union ccb *ccb) {
  if ((ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_SCSI_STATUS_ERROR &&
      (ccb->ccb_h.status & CAM_AUTOSNS_VALID) != 0) {
    int ec, key, asc, ascq;
    scsi_extract_sense(ccb->csio.sense_data.bytes, &ec, &key, &asc, &ascq);
    if (key != SSD_KEY_ILLEGAL_REQUEST) scsi_sense_print(&ccb->csio);
  } else if ((ccb->ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP) {
    xpt_print_path(ccb->ccb_h.path);
    printf("Synchronize cache failed, status == 0x%x, scsi status == 0x%x\n", ccb->ccb_h.status,
           ccb->csio.scsi_status);
  }
}

int daopen(struct disk *dp) {
  auto *periph = static_cast<struct cam_periph *>(dp->d_drv1);
  if (periph == nullptr) return ENXIO;
  // PCATCH lets a signal end the wait. The lock is held from daregister until the probe finishes,
  // so an early open sleeps here.
  int error = cam_periph_lock(periph, kLockPriority | PCATCH);
  if (error != 0) return error;
  // This reference belongs to the open disk and is dropped in daclose, or below when the capacity
  // cannot be read. It keeps the periph from being freed under an open disk.
  if (cam_periph_acquire(periph) != CAM_REQ_CMP) {
    cam_periph_unlock(periph);
    return ENXIO;
  }
  auto *softc = static_cast<da_softc *>(periph->softc);
  softc->flags |= DA_FLAG_OPEN;
  // Cleared before the size is read, so a disk whose pack was invalidated, for example by a medium
  // change, can be used again after a fresh open.
  softc->flags &= ~DA_FLAG_PACK_INVALID;
  error = dagetcapacity(periph);
  if (error == 0) {
    // The size is read at each open and copied here, so a new medium shows its own size. The
    // product is computed in 64 bits because sectors is 64 bits wide.
    softc->disk->d_sectorsize = softc->params.secsize;
    softc->disk->d_mediasize = static_cast<off_t>(softc->params.secsize * softc->params.sectors);
    softc->disk->d_fwsectors = softc->params.secs_per_track;
    softc->disk->d_fwheads = softc->params.heads;
    if ((softc->flags & DA_FLAG_PACK_REMOVABLE) != 0 && (softc->quirks & DA_Q_NO_PREVENT) == 0) daprevent(periph, 1);
  } else {
    // Undoes the flag and the reference taken above, since GEOM does not close a disk whose open
    // failed.
    softc->flags &= ~DA_FLAG_OPEN;
    cam_periph_release(periph);
  }
  cam_periph_unlock(periph);
  return error;
}

int daclose(struct disk *dp) {
  auto *periph = static_cast<struct cam_periph *>(dp->d_drv1);
  if (periph == nullptr) return ENXIO;
  if (cam_periph_lock(periph, kLockPriority) != 0) return 0;
  auto *softc = static_cast<da_softc *>(periph->softc);
  // An invalid pack gets no flush and no unlock command, as the medium that was opened may be
  // gone.
  if ((softc->quirks & DA_Q_NO_SYNC_CACHE) == 0 && (softc->flags & DA_FLAG_PACK_INVALID) == 0) {
    union ccb *ccb = cam_periph_getccb(periph, 1);
    // Start 0 with count 0 covers the whole medium. The time limit is five minutes, 300000 ms,
    // since a large cache can take long to write out. A failure is printed but does not fail the
    // close.
    scsi_synchronize_cache(&ccb->csio, 1, dadone, MSG_SIMPLE_Q_TAG, 0, 0, SSD_FULL_SIZE, 5 * 60 * 1000);
    ccb->ccb_h.periph_priv[0].field = DA_CCB_WAITING;
    (void)cam_periph_runccb(ccb, nullptr, 0, SF_RETRY_UA, nullptr);
    print_sync_failure(ccb);
    xpt_release_ccb(ccb);
  }
  if ((softc->flags & DA_FLAG_PACK_REMOVABLE) != 0 && (softc->quirks & DA_Q_NO_PREVENT) == 0 &&
      (softc->flags & DA_FLAG_PACK_INVALID) == 0)
    daprevent(periph, 0);
  softc->flags &= ~DA_FLAG_OPEN;
  // Unlock comes before release: dropping the last reference may free the periph, and its lock
  // must not be touched after that.
  cam_periph_unlock(periph);
  cam_periph_release(periph);
  return 0;
}

// Only queues the request and asks for a command block; dastart builds the command when the block
// is granted, and dadone finishes the bio.
void dastrategy(struct bio *bp) {
  auto *periph = static_cast<struct cam_periph *>(bp->bio_disk->d_drv1);
  auto *softc = periph != nullptr ? static_cast<da_softc *>(periph->softc) : nullptr;
  if (softc == nullptr || (softc->flags & DA_FLAG_PACK_INVALID) != 0) {
    bp->bio_error = ENXIO;
    bp->bio_flags |= BIO_ERROR;
    // The residual equals the full length, telling the caller that nothing was transferred.
    bp->bio_resid = bp->bio_bcount;
    biodone(bp);
    return;
  }
  // Inserted in disk order rather than arrival order, to shorten seeks. dastart takes from the
  // head.
  bioq_disksort(&softc->bio_queue, bp);
  xpt_schedule(periph, 1);
}

// Called once per piece of the dump with a length, then with length 0 to mark the end, which
// flushes the cache. Completion is polled, so it does not depend on interrupts or sleeping.
int dadump(void *arg, void *virtual_, vm_offset_t, off_t offset, size_t length) {
  auto *dp = static_cast<struct disk *>(arg);
  auto *periph = static_cast<struct cam_periph *>(dp->d_drv1);
  if (periph == nullptr) return ENXIO;
  auto *softc = static_cast<da_softc *>(periph->softc);
  if ((softc->flags & DA_FLAG_PACK_INVALID) != 0) return ENXIO;
  union ccb ccb;
  if (length > 0) {
    xpt_setup_ccb(&ccb.ccb_h, periph->path, 1);
    // The block lives on this stack, so dadone must neither release it nor wake anybody; the DUMP
    // type makes it return at once.
    ccb.ccb_h.periph_priv[0].field = DA_CCB_DUMP;
    uint32_t secsize = softc->params.secsize;
    // Offset and length arrive in bytes and go out in sectors: with 512-byte sectors, offset
    // 1048576 is block 2048 and 65536 bytes are 128 blocks. The ordered tag keeps the pieces in
    // sequence on the device.
    scsi_read_write(&ccb.csio, 1, dadone, MSG_ORDERED_Q_TAG, 0, 0, softc->minimum_cmd_size,
                    static_cast<uint64_t>(offset) / secsize, static_cast<uint32_t>(length / secsize),
                    static_cast<uint8_t *>(virtual_), static_cast<uint32_t>(length), SSD_FULL_SIZE,
                    static_cast<uint32_t>(da_default_timeout * 500));
    xpt_polled_action(&ccb);
    if ((ccb.ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP) {
      printf("Aborting dump due to I/O error.\n");
      printf("status == 0x%x, scsi status == 0x%x\n", ccb.ccb_h.status, ccb.csio.scsi_status);
      return EIO;
    }
    return 0;
  }
  // The end of the dump: flush the cache.
  if ((softc->quirks & DA_Q_NO_SYNC_CACHE) == 0) {
    xpt_setup_ccb(&ccb.ccb_h, periph->path, 1);
    ccb.ccb_h.periph_priv[0].field = DA_CCB_DUMP;
    scsi_synchronize_cache(&ccb.csio, 1, dadone, MSG_SIMPLE_Q_TAG, 0, 0, SSD_FULL_SIZE, 5 * 60 * 1000);
    xpt_polled_action(&ccb);
    print_sync_failure(&ccb);
    // A failed command can leave the device queue frozen, and nothing else would thaw it for this
    // polled block.
    if ((ccb.ccb_h.status & CAM_DEV_QFRZN) != 0) (void)cam_release_devq(ccb.ccb_h.path, 0, 0, 0, 0);
  }
  return 0;
}

// --- Peripheral routines --------------------------------------------------------------

int dacmdsizesysctl(SYSCTL_HANDLER_ARGS) {
  // Works on a copy, so the driver never sees the raw number a user wrote. A plain read leaves
  // early because newptr is null; writing 7 stores 10.
  int *p = static_cast<int *>(arg1);
  int value = *p;
  int error = sysctl_handle_int(oidp, &value, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  *p = normalise_cmd_size(value);
  return 0;
}

}  // namespace

SYSCTL_DECL(_kern_cam);
// The parent node under which dasysctlinit hangs one numbered child per disk.
SYSCTL_NODE(_kern_cam, OID_AUTO, da, CTLFLAG_RD, 0, "CAM Direct Access Disk driver");
SYSCTL_INT(_kern_cam_da, OID_AUTO, retry_count, CTLFLAG_RW, &da_retry_count, 0, "Normal I/O retry count");
SYSCTL_INT(_kern_cam_da, OID_AUTO, default_timeout, CTLFLAG_RW, &da_default_timeout, 0,
           "Normal I/O timeout (in seconds)");

namespace {

// Runs from taskqueue_thread, queued by dadone once the disk is announced. dacleanup drains the
// task before it frees the softc used here.
void dasysctlinit(void *context, int) {
  auto *periph = static_cast<struct cam_periph *>(context);
  auto *softc = static_cast<da_softc *>(periph->softc);
  char tmpstr[16], tmpstr2[16];
  snprintf(tmpstr, sizeof tmpstr, "CAM DA unit %d", periph->unit_number);
  snprintf(tmpstr2, sizeof tmpstr2, "%d", periph->unit_number);
  sysctl_ctx_init(&softc->sysctl_ctx);
  // Set before the tree is built, so that dacleanup also frees the context when the node below
  // cannot be added.
  softc->flags |= DA_FLAG_SCTX_INIT;
  softc->sysctl_tree = SYSCTL_ADD_NODE(&softc->sysctl_ctx, SYSCTL_STATIC_CHILDREN(_kern_cam_da), OID_AUTO, tmpstr2,
                                       CTLFLAG_RD, 0, tmpstr);
  if (softc->sysctl_tree == nullptr) {
    printf("dasysctlinit: unable to allocate sysctl tree\n");
    return;
  }
  SYSCTL_ADD_PROC(&softc->sysctl_ctx, SYSCTL_CHILDREN(softc->sysctl_tree), OID_AUTO, "minimum_cmd_size",
                  CTLTYPE_INT | CTLFLAG_RW, &softc->minimum_cmd_size, 0, dacmdsizesysctl, "I", "Minimum CDB size");
}

// The board's boot list: a disk it leaves out is reported, or, when the
// list is not enforced, the board's default list comes back.
void da_check_bootlist(struct cam_periph *periph) {
  // Boards without a record or without the disk option have no list to check.
  if (this_re == nullptr || !this_re->disk_opt) return;
  int unit = static_cast<int>(periph->unit_number);
  // A unit past the board's table has no boot position to check.
  if (unit >= kBootPositions) return;
  if (pavrin_is_in_bootmask(static_cast<int>(this_re->disk_bootdev[unit]))) return;
  if (scsi_use_boot_mask) {
    printf("da%d: missing in Boot List\n", unit);
  } else {
    printf("da%d: missing in Boot List, restoringBoot List to default\n", unit);
    // Reached only while scsi_use_boot_mask is 0; while the list is enforced the disk is merely
    // reported. In both cases registration goes on.
    qrv_set_bootdevs(0);
  }
}

// Called through cam_periph_alloc for a new device. It fails only before anything is set up, so
// its error returns have nothing to undo. On success the periph stays locked with the capacity
// probe under way.
cam_status daregister(struct cam_periph *periph, void *arg) {
  auto *cgd = static_cast<struct ccb_getdev *>(arg);
  if (periph == nullptr) {
    printf("daregister: periph was NULL!!\n");
    return CAM_REQ_CMP_ERR;
  }
  if (cgd == nullptr) {
    printf("daregister: no getdev CCB, can't register device\n");
    return CAM_REQ_CMP_ERR;
  }
  da_check_bootlist(periph);
  // M_NOWAIT can return null, hence the check. M_ZERO gives the flags, counters and geometry their
  // starting values.
  auto *softc = static_cast<da_softc *>(malloc(sizeof(da_softc), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (softc == nullptr) {
    printf("daregister: Unable to probe new device. Unable to allocate softc\n");
    return CAM_REQ_CMP_ERR;
  }
  const auto *inq = reinterpret_cast<const struct scsi_inquiry_data *>(cgd->inq_data);
  softc->periph = periph;
  softc->pending_ccbs.init();
  softc->state = DA_STATE_PROBE;
  bioq_init(&softc->bio_queue);
  if (SID_IS_REMOVABLE(inq)) softc->flags |= DA_FLAG_PACK_REMOVABLE;
  if ((inq->flags & SID_CmdQue) != 0) softc->flags |= DA_FLAG_TAGGED_QUEUING;
  // Must precede the schedule at the end, as dastart, dadone and daerror all reach the softc
  // through the periph.
  periph->softc = softc;
  const uint8_t *match = cam_quirkmatch(cgd->inq_data, reinterpret_cast<const uint8_t *>(da_quirk_table),
                                        sizeof da_quirk_table / sizeof da_quirk_table[0], sizeof(da_quirk_table[0]),
                                        scsi_inquiry_match);
  softc->quirks = match != nullptr ? reinterpret_cast<const da_quirk_entry *>(match)->quirks : 0;
  // Asks the adapter about its own limits. One that cannot pass 6-byte commands gives every disk
  // behind it the same quirk as a table row would.
  union ccb cpi;
  xpt_setup_ccb(&cpi.ccb_h, periph->path, 1);
  cpi.ccb_h.func_code = XPT_PATH_INQ;
  xpt_action(&cpi);
  if ((cpi.cpi.hba_misc & PIM_NO_6_BYTE) != 0) softc->quirks |= DA_Q_NO_6_BYTE;
  // Without a quirk a direct-access disk starts at 6, while a reduced block device starts at 10
  // even when no table row matches it.
  softc->minimum_cmd_size = (softc->quirks & DA_Q_NO_6_BYTE) != 0 || SID_TYPE(inq) == T_RBC ? 10 : 6;
  char tunable[64];
  // For unit 0 the name is kern.cam.da.0.minimum_cmd_size. A loader value overrides the quirks
  // chosen above; when it is absent the computed value stays.
  snprintf(tunable, sizeof tunable, "kern.cam.da.%d.minimum_cmd_size", periph->unit_number);
  (void)getenv_int(tunable, &softc->minimum_cmd_size);
  softc->minimum_cmd_size = normalise_cmd_size(softc->minimum_cmd_size);
  // Initialised even though it may never be queued, because dacleanup drains it in any case.
  TASK_INIT(&softc->sysctl_task, 0, dasysctlinit, periph);
  softc_list.insert_head(softc);
  softc->disk = disk_alloc();
  softc->disk->d_open = daopen;
  softc->disk->d_close = daclose;
  softc->disk->d_strategy = dastrategy;
  softc->disk->d_dump = dadump;
  softc->disk->d_name = "da";
  softc->disk->d_drv1 = periph;
  softc->disk->d_maxsize = DFLTPHYS;
  softc->disk->d_unit = static_cast<int>(periph->unit_number);
  softc->disk->d_flags = DISKFLAG_NEEDSGIANT;
  // Comes after every disk field is set: from here on GEOM may call daopen.
  disk_create(softc->disk, DISK_VERSION);
  (void)xpt_register_async(AC_SENT_BDR | AC_BUS_RESET | AC_LOST_DEVICE, daasync, periph, periph->path);
  // Opens wait until the capacity is known.
  (void)cam_periph_lock(periph, kLockPriority);
  // Starts the probe. dastart will be called with a command block in state PROBE, and the lock
  // taken above is released at the probe's end by dadone, or by dastart if its buffer cannot be
  // allocated.
  xpt_schedule(periph, 5);
  return CAM_REQ_CMP;
}

// The device is gone but references may remain, so this only stops new work; memory is freed later
// in dacleanup. Registering an event mask of 0 cancels the async callback.
void daoninvalidate(struct cam_periph *periph) {
  auto *softc = static_cast<da_softc *>(periph->softc);
  (void)xpt_register_async(0, daasync, periph, periph->path);
  // Set before the flush so that dastrategy refuses later requests instead of adding them to a
  // queue that has just been emptied.
  softc->flags |= DA_FLAG_PACK_INVALID;
  bioq_flush(&softc->bio_queue, nullptr, ENXIO);
  // Keeps the ordered-tag timer and the shutdown flush away from a disk that no longer answers.
  softc_list.remove(softc);
  disk_gone(softc->disk);
  xpt_print_path(periph->path);
  printf("lost device\n");
}

void dacleanup(struct cam_periph *periph) {
  auto *softc = static_cast<da_softc *>(periph->softc);
  // The controls' task must not run on a freed disk.
  if (taskqueue_thread != nullptr) taskqueue_drain(taskqueue_thread, &softc->sysctl_task);
  xpt_print_path(periph->path);
  printf("removing device entry\n");
  if ((softc->flags & DA_FLAG_SCTX_INIT) != 0 && sysctl_ctx_free(&softc->sysctl_ctx) != 0) {
    xpt_print_path(periph->path);
    printf("can't remove sysctl context\n");
  }
  disk_destroy(softc->disk);
  // Last, since the disk pointer and the sysctl context used above both live in it.
  free(softc, M_DEVBUF);
}

// Serves two registrations. The one from dainit has a null callback argument and hears only of
// found devices; the one from daregister carries the periph and hears of resets and loss of its
// own device.
void daasync(void *callback_arg, uint32_t code, struct cam_path *path, void *arg) {
  auto *periph = static_cast<struct cam_periph *>(callback_arg);
  switch (code) {
    case AC_FOUND_DEVICE: {
      auto *cgd = static_cast<struct ccb_getdev *>(arg);
      if (cgd == nullptr) return;
      // The low five bits of the first inquiry byte are the device type. CD-ROM drives, tapes and
      // other types are left for other drivers.
      uint8_t type = cgd->inq_data[0] & 0x1f;
      if (type != T_DIRECT && type != T_OPTICAL && type != T_RBC) return;
      cam_status status = cam_periph_alloc(daregister, daoninvalidate, dacleanup, dastart, "da", CAM_PERIPH_BIO,
                                           cgd->ccb_h.path, daasync, AC_FOUND_DEVICE, cgd);
      // CAM_REQ_INPROG means the attach is still going on, not that it failed.
      if (status != CAM_REQ_CMP && status != CAM_REQ_INPROG)
        printf("daasync: Unable to attach to new device due to status 0x%x\n", status);
      return;
    }
    case AC_SENT_BDR:
    case AC_BUS_RESET: {
      auto *softc = static_cast<da_softc *>(periph->softc);
      // Every command at the adapter may meet the unit attention.
      softc->flags |= DA_FLAG_RETRY_UA;
      // The softc flag covers the next command dastart builds, and this loop covers those already
      // sent. Or-ing the flag in leaves each command's type readable.
      for (struct ccb_hdr *h : iterate(softc->pending_ccbs)) h->periph_priv[0].field |= DA_CCB_RETRY_UA;
      cam_periph_async(periph, code, path, arg);
      return;
    }
    default:
      if (periph != nullptr) cam_periph_async(periph, code, path, arg);
      return;
  }
}

// Called with a free command block after xpt_schedule. The block must be sent, handed to a waiter
// or released on every path, or it is lost to the device.
void dastart(struct cam_periph *periph, union ccb *start_ccb) {
  auto *softc = static_cast<da_softc *>(periph->softc);
  switch (softc->state) {
    case DA_STATE_NORMAL: {
      // A lower number is more urgent. Somebody sleeping in cam_periph_getccb, such as daopen or
      // daclose, gets the block before the bio queue does; the sleeper looks for it on ccb_list.
      if (periph->immediate_priority <= periph->pinfo.priority) {
        start_ccb->ccb_h.periph_priv[0].field = DA_CCB_WAITING;
        periph->ccb_list.insert_head(&start_ccb->ccb_h);
        periph->immediate_priority = CAM_PRIORITY_NONE;
        wakeup(&periph->ccb_list);
        return;
      }
      struct bio *bp = bioq_first(&softc->bio_queue);
      if (bp == nullptr) {
        xpt_release_ccb(start_ccb);
        return;
      }
      bioq_remove(&softc->bio_queue, bp);
      uint8_t tag_code = MSG_SIMPLE_Q_TAG;
      // Set by the timer and used up by one command. The ordered tag makes the drive finish
      // everything sent earlier before this command, so that no old request is passed over for
      // ever.
      if ((softc->flags & DA_FLAG_NEED_OTAG) != 0) {
        softc->flags &= ~DA_FLAG_NEED_OTAG;
        softc->ordered_tag_count++;
        tag_code = MSG_ORDERED_Q_TAG;
      }
      // The byte count becomes a block count: 65536 bytes with 512-byte sectors are 128 blocks.
      // scsi_read_write picks a command no shorter than minimum_cmd_size.
      scsi_read_write(&start_ccb->csio, static_cast<uint32_t>(da_retry_count), dadone, tag_code,
                      bp->bio_cmd == BIO_READ, 0, softc->minimum_cmd_size, static_cast<uint64_t>(bp->bio_pblkno),
                      static_cast<uint32_t>(bp->bio_bcount) / softc->params.secsize,
                      reinterpret_cast<uint8_t *>(bp->bio_data), static_cast<uint32_t>(bp->bio_bcount), SSD_FULL_SIZE,
                      static_cast<uint32_t>(da_default_timeout * 1000));
      start_ccb->ccb_h.periph_priv[0].field = DA_CCB_BUFFER_IO;
      if ((softc->flags & DA_FLAG_RETRY_UA) != 0) {
        softc->flags &= ~DA_FLAG_RETRY_UA;
        start_ccb->ccb_h.periph_priv[0].field |= DA_CCB_RETRY_UA;
      }
      // The list, the counter and the bio pointer must be in place before xpt_action, because the
      // command may complete, and dadone use all three, before that call returns.
      softc->pending_ccbs.insert_tail(&start_ccb->ccb_h);
      softc->outstanding_cmds++;
      start_ccb->ccb_h.periph_priv[1].ptr = bp;
      xpt_action(start_ccb);
      // Each grant serves one bio, so another block is asked for while requests remain.
      if (bioq_first(&softc->bio_queue) != nullptr) xpt_schedule(periph, 1);
      return;
    }
    case DA_STATE_PROBE:
    case DA_STATE_PROBE2: {
      bool sixteen = softc->state == DA_STATE_PROBE2;
      // 8 bytes hold a 4-byte last address and a 4-byte block length; 12 hold an 8-byte address
      // and the length. The buffer travels in the command's data_ptr and dadone frees it.
      auto *rcap = static_cast<uint8_t *>(malloc(sixteen ? 12 : 8, M_TEMP, M_NOWAIT | M_ZERO));
      if (rcap == nullptr) {
        printf("dastart: Couldn't malloc read_capacity data\n");
        // As a capacity that cannot be read: the disk is left out, and
        // unlocked, or every open would wait for the probe for ever.
        xpt_release_ccb(start_ccb);
        printf("fatal error, failed to attach to device\n");
        // The lock released here is the one daregister took. Moving to NORMAL first keeps a later
        // grant from starting the probe again.
        softc->state = DA_STATE_NORMAL;
        cam_periph_invalidate(periph);
        cam_periph_unlock(periph);
        return;
      }
      if (sixteen) {
        scsi_read_capacity_16(&start_ccb->csio, 4, dadone, MSG_SIMPLE_Q_TAG, 0, rcap, SSD_FULL_SIZE, 60000);
        start_ccb->ccb_h.periph_priv[0].field = DA_CCB_PROBE2;
      } else {
        scsi_read_capacity(&start_ccb->csio, 4, dadone, MSG_SIMPLE_Q_TAG, rcap, SSD_FULL_SIZE, 5000);
        start_ccb->ccb_h.periph_priv[0].field = DA_CCB_PROBE;
      }
      xpt_action(start_ccb);
      return;
    }
  }
}

// Reads a big-endian number of n bytes, at most 8: 00 00 02 00 gives 512.
uint64_t be(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | p[i];
  return v;
}

// Completion for every command of this driver, sorted by the type in periph_priv[0].field. Buffer
// commands reach the release at the bottom, probes release their own block, and waiting and dump
// commands leave theirs to the code that issued them.
void dadone(struct cam_periph *periph, union ccb *done_ccb) {
  auto *softc = static_cast<da_softc *>(periph->softc);
  struct ccb_scsiio *csio = &done_ccb->csio;
  switch (done_ccb->ccb_h.periph_priv[0].field & DA_CCB_TYPE_MASK) {
    case DA_CCB_BUFFER_IO: {
      auto *bp = static_cast<struct bio *>(done_ccb->ccb_h.periph_priv[1].ptr);
      if ((done_ccb->ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP) {
        uint32_t sf = (done_ccb->ccb_h.periph_priv[0].field & DA_CCB_RETRY_UA) != 0 ? SF_RETRY_UA : 0;
        int error = daerror(done_ccb, CAM_RETRY_SELTO, sf);
        // The command has been sent again and will come back here. The bio, the pending entry and
        // the block must stay as they are.
        if (error == -1) return;
        if (error != 0) {
          // ENXIO means the device or its medium is gone, so new requests are refused until the
          // next open. For other errors the queued requests still fail, but later ones are
          // accepted.
          if (error == ENXIO) {
            xpt_print_path(periph->path);
            printf("Invalidating pack\n");
            softc->flags |= DA_FLAG_PACK_INVALID;
          }
          // The rest of the queue would meet the same fate.
          bioq_flush(&softc->bio_queue, nullptr, EIO);
          bp->bio_error = error;
          bp->bio_resid = bp->bio_bcount;
          bp->bio_flags |= BIO_ERROR;
        } else {
          // Recovery judged the command good. Bytes left untransferred still mark the bio as
          // failed, with the residual telling how many.
          bp->bio_resid = static_cast<int32_t>(csio->resid);
          bp->bio_error = 0;
          if (bp->bio_resid != 0) bp->bio_flags |= BIO_ERROR;
        }
        // A failed command can come back with the device queue frozen; without this release no
        // further command would reach the disk.
        if ((done_ccb->ccb_h.status & CAM_DEV_QFRZN) != 0) (void)cam_release_devq(done_ccb->ccb_h.path, 0, 0, 0, 0);
      } else {
        if ((done_ccb->ccb_h.status & CAM_DEV_QFRZN) != 0) panic("REQ_CMP with QFRZN");
        bp->bio_resid = static_cast<int32_t>(csio->resid);
        if (csio->resid > 0) bp->bio_flags |= BIO_ERROR;
      }
      softc->pending_ccbs.remove(&done_ccb->ccb_h);
      // Tells the timer that the queue ran dry, which proves that no old command is being starved.
      if (--softc->outstanding_cmds == 0) softc->flags |= DA_FLAG_WENT_IDLE;
      biodone(bp);
      break;
    }
    case DA_CCB_PROBE:
    case DA_CCB_PROBE2: {
      uint8_t *rcap = csio->data_ptr;
      bool sixteen = (done_ccb->ccb_h.periph_priv[0].field & DA_CCB_TYPE_MASK) == DA_CCB_PROBE2;
      char announce_buf[80];
      announce_buf[0] = '\0';
      if ((done_ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_CMP) {
        // The 10-byte answer has the last address in bytes 0-3 and the block length in 4-7; the
        // 16-byte answer has them in 0-7 and 8-11.
        uint32_t block_size = static_cast<uint32_t>(sixteen ? be(rcap + 8, 4) : be(rcap + 4, 4));
        uint64_t maxsector = sixteen ? be(rcap, 8) : be(rcap, 4);
        // All ones is the saturated value. A last address of 0xfffffffe still fits and gives
        // 4294967295 sectors without a second probe.
        if (!sixteen && maxsector == 0xffffffffu) {
          // Too large for the 10-byte answer: ask again with 16 bytes.
          free(rcap, M_TEMP);
          // This block goes back before another is scheduled for PROBE2. The periph lock is kept,
          // so opens go on waiting through the second probe.
          xpt_release_ccb(done_ccb);
          softc->state = DA_STATE_PROBE2;
          xpt_schedule(periph, 5);
          return;
        }
        dasetgeom(periph, block_size, maxsector);
        struct disk_params *dp = &softc->params;
        // For example, 2097152 sectors of 512 bytes are announced as 1024MB.
        snprintf(announce_buf, sizeof announce_buf, "%juMB (%ju %u byte sectors: %dH %dS/T %dC)",
                 static_cast<uintmax_t>(dp->sectors * dp->secsize / (1024 * 1024)), static_cast<uintmax_t>(dp->sectors),
                 dp->secsize, dp->heads, dp->secs_per_track, dp->cylinders);
      } else {
        // Not printed here, because a drive without a medium is an ordinary find; the branches
        // below decide what to report.
        int error = daerror(done_ccb, CAM_RETRY_SELTO, SF_RETRY_UA | SF_NO_PRINT);
        if (error == -1) return;
        if ((done_ccb->ccb_h.status & CAM_DEV_QFRZN) != 0) (void)cam_release_devq(done_ccb->ccb_h.path, 0, 0, 0, 0);
        int ec = 0, key = 0, asc = 0, ascq = 0;
        bool have_sense = (done_ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_SCSI_STATUS_ERROR &&
                          (done_ccb->ccb_h.status & CAM_AUTOSNS_VALID) != 0;
        if (have_sense) scsi_extract_sense(csio->sense_data.bytes, &ec, &key, &asc, &ascq);
        // Sense data with error code 0x70 and any additional code but 0x25 leaves the disk
        // attached. Everything else, including a failure without sense data, invalidates the
        // periph.
        if (have_sense && ec == 0x70 && asc != 0x25) {
          // No medium, say: the disk attaches and is sized at open.
          const char *key_desc, *asc_desc;
          scsi_sense_desc(key, asc, ascq, &periph->path->device->inq_data, &key_desc, &asc_desc);
          snprintf(announce_buf, sizeof announce_buf, "Attempt to query device size failed: %s, %s", key_desc,
                   asc_desc);
        } else {
          if (have_sense) {
            scsi_sense_print(&done_ccb->csio);
          } else {
            xpt_print_path(periph->path);
            printf("got CAM status %#x\n", done_ccb->ccb_h.status);
          }
          xpt_print_path(periph->path);
          printf("fatal error, failed to attach to device\n");
          cam_periph_invalidate(periph);
        }
      }
      free(rcap, M_TEMP);
      // Filled both when the size was read and when only the medium was unavailable. It stays
      // empty after a fatal failure, so such a disk is neither announced nor given sysctl
      // controls.
      if (announce_buf[0] != '\0') {
        xpt_announce_periph(periph, announce_buf);
        (void)taskqueue_enqueue(taskqueue_thread, &softc->sysctl_task);
      }
      // The state changes before the unlock, since a waiting daopen asks for a block at once and
      // dastart must then take the NORMAL path. Returning here avoids a second release of the
      // block.
      softc->state = DA_STATE_NORMAL;
      xpt_release_ccb(done_ccb);
      cam_periph_unlock(periph);
      return;
    }
    case DA_CCB_WAITING:
      // The address cam_periph_runccb sleeps on. The sleeper still reads the status and releases
      // the block itself.
      wakeup(&done_ccb->ccb_h.cbfcnp);
      return;
    case DA_CCB_DUMP:
      return;
  }
  xpt_release_ccb(done_ccb);
}

// A device that refuses 6-byte commands gets the 10-byte form from now on.
int cmd6workaround(union ccb *ccb) {
  auto *softc = static_cast<da_softc *>(xpt_path_periph(ccb->ccb_h.path)->softc);
  uint8_t *cdb = ccb->csio.cdb_io.cdb_bytes;
  // Only a command stored inside the block can be rewritten, and only 0x08 and 0x0A have the
  // layout converted below. A command already converted no longer matches, so a second refusal
  // cannot loop.
  if ((ccb->ccb_h.flags & CAM_CDB_POINTER) != 0 || (cdb[0] != 0x08 && cdb[0] != 0x0A)) return 0;
  xpt_print_path(ccb->ccb_h.path);
  printf("READ(6)/WRITE(6) not supported, increasing minimum_cmd_size to 10.\n");
  softc->minimum_cmd_size = 10;
  uint8_t cmd6[6];
  // Saved first, as the new command is built in the same bytes.
  memcpy(cmd6, cdb, 6);
  memset(cdb, 0, IOCDBLEN);
  cdb[0] = cmd6[0] == 0x08 ? 0x28 : 0x2A;
  cdb[2] = 0;
  // A 6-byte command has a 21-bit address whose top five bits share byte 1 with other bits. 08 01
  // 23 45 10 00 becomes 28 00 00 01 23 45 00 00 10 00: block 0x12345, 16 blocks.
  cdb[3] = cmd6[1] & 0x1f;
  cdb[4] = cmd6[2];
  cdb[5] = cmd6[3];
  cdb[7] = 0;
  cdb[8] = cmd6[4];
  cdb[9] = cmd6[5];
  ccb->csio.cdb_len = 10;
  ccb->ccb_h.status = CAM_REQUEUE_REQ;
  bool frozen = (ccb->ccb_h.status & CAM_DEV_QFRZN) != 0;
  ccb->ccb_h.status = CAM_REQ_INPROG;
  xpt_action(ccb);
  (void)frozen;
  (void)cam_release_devq(ccb->ccb_h.path, 0, 0, 0, 0);
  return -1;
}

// Returns -1 when the command was reissued, 0 when it may count as done, or an errno. It is called
// directly by dadone and passed to cam_periph_runccb for commands that are waited for.
int daerror(union ccb *ccb, uint32_t cam_flags, uint32_t sense_flags) {
  auto *periph = xpt_path_periph(ccb->ccb_h.path);
  auto *softc = static_cast<da_softc *>(periph->softc);
  uint32_t status = ccb->ccb_h.status & CAM_STATUS_MASK;
  // The refusal of a 6-byte command can come from the adapter, as an invalid request, or from the
  // device, as illegal-request sense. Both try the longer form before ordinary recovery.
  if (status == CAM_REQ_INVALID) {
    if (cmd6workaround(ccb) == -1) return -1;
  } else if (status == CAM_SCSI_STATUS_ERROR && ccb->csio.scsi_status == SCSI_STATUS_CHECK_COND &&
             (ccb->ccb_h.status & CAM_AUTOSNS_VALID) != 0 && (ccb->ccb_h.flags & CAM_SENSE_PTR) == 0) {
    int ec, key, asc, ascq;
    scsi_extract_sense(ccb->csio.sense_data.bytes, &ec, &key, &asc, &ascq);
    if (key == SSD_KEY_ILLEGAL_REQUEST && cmd6workaround(ccb) == -1) return -1;
  }
  // Unit attentions are retried for every command that gets here, whatever flags the caller
  // passed.
  return cam_periph_error(ccb, cam_flags, sense_flags | SF_RETRY_UA, &softc->saved_ccb);
}

// Sleeps until the device answers, so it serves daopen, which holds the periph lock; the probe
// asks the same through dastart and dadone.
int dagetcapacity(struct cam_periph *periph) {
  union ccb *ccb = cam_periph_getccb(periph, 1);
  // Twelve bytes are enough for either answer, so the 16-byte request reuses the buffer as well as
  // the command block.
  uint8_t rcap[12] = {};
  scsi_read_capacity(&ccb->csio, 4, dadone, MSG_SIMPLE_Q_TAG, rcap, SSD_FULL_SIZE, 60000);
  ccb->ccb_h.periph_priv[0].field = DA_CCB_WAITING;
  ccb->ccb_h.cbfcnp = dadone;
  int error = cam_periph_runccb(ccb, daerror, CAM_RETRY_SELTO, SF_RETRY_UA, nullptr);
  uint32_t block_len = static_cast<uint32_t>(be(rcap + 4, 4));
  uint64_t maxsector = be(rcap, 4);
  if (error == 0 && maxsector == 0xffffffffu) {
    scsi_read_capacity_16(&ccb->csio, 4, dadone, MSG_SIMPLE_Q_TAG, 0, rcap, SSD_FULL_SIZE, 60000);
    ccb->ccb_h.periph_priv[0].field = DA_CCB_WAITING;
    error = cam_periph_runccb(ccb, daerror, CAM_RETRY_SELTO, SF_RETRY_UA, nullptr);
    block_len = static_cast<uint32_t>(be(rcap + 8, 4));
    maxsector = be(rcap, 8);
  }
  // After a failure the old parameters stay and the caller gets the error; the zeros in the buffer
  // are never taken for a size.
  if (error == 0) dasetgeom(periph, block_len, maxsector);
  xpt_release_ccb(ccb);
  return error;
}

// Runs four times per command timeout, every 15 seconds for 60. On a disk that stays busy, one run
// requests an ordered tag, the next sees it counted and only resets the count, and the third
// requests again. That is about one each 30 seconds, well inside the timeout.
void dasendorderedtag(void *) {
  for (da_softc *softc : iterate(softc_list)) {
    if (softc->ordered_tag_count == 0 && (softc->flags & DA_FLAG_WENT_IDLE) == 0)
      softc->flags |= DA_FLAG_NEED_OTAG;
    // Idleness counts for one interval only: once commands are outstanding again, the next run may
    // ask for an ordered tag.
    if (softc->outstanding_cmds > 0) softc->flags &= ~DA_FLAG_WENT_IDLE;
    softc->ordered_tag_count = 0;
  }
  callout_reset(&dasendorderedtag_ch, (da_default_timeout * hz) / 4, dasendorderedtag, nullptr);
}

// Flushes disks still open at shutdown; closed ones were flushed by daclose. Each command is
// polled to its end before the next disk, with a limit of an hour.
void dashutdown(void *, int) {
  for (da_softc *softc : iterate(softc_list)) {
    if ((softc->flags & DA_FLAG_OPEN) == 0 || (softc->quirks & DA_Q_NO_SYNC_CACHE) != 0) continue;
    union ccb ccb;
    xpt_setup_ccb(&ccb.ccb_h, softc->periph->path, 1);
    ccb.ccb_h.periph_priv[0].field = DA_CCB_DUMP;
    scsi_synchronize_cache(&ccb.csio, 1, dadone, MSG_SIMPLE_Q_TAG, 0, 0, SSD_FULL_SIZE, 60 * 60 * 1000);
    xpt_polled_action(&ccb);
    print_sync_failure(&ccb);
    if ((ccb.ccb_h.status & CAM_DEV_QFRZN) != 0) (void)cam_release_devq(ccb.ccb_h.path, 0, 0, 0, 0);
  }
}

// The driver's entry point, called through dadriver. Without the async registration no disk could
// ever attach, so on failure the timer and the shutdown handler are not set up either.
void dainit(void) {
  cam_status status = xpt_register_async(AC_FOUND_DEVICE, daasync, nullptr, nullptr);
  if (status != CAM_REQ_CMP) {
    printf("da: Failed to attach master async callback due to status 0x%x!\n", status);
    return;
  }
  callout_init(&dasendorderedtag_ch, 0);
  callout_reset(&dasendorderedtag_ch, (da_default_timeout * hz) / 4, dasendorderedtag, nullptr);
  // Tied to the event after file systems are synced, so the last writes are already in the drives'
  // caches when dashutdown flushes them.
  if (EVENTHANDLER_REGISTER(shutdown_post_sync, dashutdown, nullptr, 10000) == nullptr)
    printf("dainit: shutdown event registration failed!\n");
}

}  // namespace

// Gives the peripheral layer the start routine and the name "da", the same name daasync passes to
// cam_periph_alloc; the two must agree for units to be found under this driver.
struct periph_driver dadriver = {dainit, "da", {}, 0};
PERIPHDRIVER_DECLARE(da, dadriver);
