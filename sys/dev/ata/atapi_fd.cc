// ATAPI removable-medium disks ("afd"): the medium sized by READ CAPACITY
// (or its 16-byte form, or the flexible-disk mode page), locked while open,
// and block requests as READ(10)/WRITE(10) packets.

#include "dev/ata/atapi_fd.h"

#include "dev/ata/ata.h"
#include "dev/ata/ata_disk.h"
#include "geom/geom_disk.h"
#include "sys/bio.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/param.h"
#include "sys/systm.h"

// Drives ATAPI removable disks and presents each one to the disk layer as "afd". Attach allocates
// a record, sizes the medium with afd_sense and creates the disk; every open sizes it again,
// because the medium may have been swapped. Block requests enter at afd_strategy, are turned into
// a packet command on the ATA queue, and return through afd_done, which completes the bio. The
// ATA_D_MEDIA_CHANGED flag ties these together: while it is set, I/O fails, and an open clears it.
MALLOC_DEFINE(M_AFD, "afd_driver", "ATAPI floppy driver");

namespace {
constexpr int kSenseTimeout = 30;

// The driver's own record hangs off the ivars, while the softc is the ata_device. record_of gives
// nullptr once the record has been taken away.
struct afd_disk *record_of(device_t dev) { return static_cast<struct afd_disk *>(device_get_ivars(dev)); }
struct ata_device *atadev_of(device_t dev) { return static_cast<struct ata_device *>(device_get_softc(dev)); }
struct ata_channel *channel_of(device_t dev) {
  return static_cast<struct ata_channel *>(device_get_softc(device_get_parent(dev)));
}
// Compares just the first 12 characters, so anything after the name in the model string does not
// matter.
bool clik(device_t dev) { return !strncmp(atadev_of(dev)->param.model(), "IOMEGA Clik!", 12); }
uint32_t be32(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint64_t be64(const uint8_t *p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }

int afd_test_ready(device_t dev) {
  uint8_t ccb[16] = {ATAPI_TEST_UNIT_READY};
  return ata_atapicmd(dev, ccb, nullptr, 0, 0, kSenseTimeout);
}

int afd_prevent_allow(device_t dev, int lock) {
  // These drives are not sent the lock command; the call simply reports success.
  if (clik(dev)) return 0;
  uint8_t ccb[16] = {ATAPI_PREVENT_ALLOW, 0, 0, 0, static_cast<uint8_t>(lock)};
  return ata_atapicmd(dev, ccb, nullptr, 0, 0, kSenseTimeout);
}

void afd_describe(device_t dev) {
  struct ata_channel *ch = channel_of(dev);
  struct ata_device *atadev = atadev_of(dev);
  struct afd_disk *fdp = record_of(dev);
  char size[32];
  afd_size_text(fdp->mediasize, size, sizeof size);
  device_printf(dev, "%s <%.40s %.8s> at ata%d-%s %s\n", size, atadev->param.model(), atadev->param.revision(),
                device_get_unit(ch->dev), atadev->unit == ATA_MASTER ? "master" : "slave",
                ata_mode2str(atadev->mode));
  uint64_t cylinder = static_cast<uint64_t>(fdp->sectorsize) * fdp->heads * fdp->sectors;
  // A nonzero cylinder size also proves that the sector size is nonzero, so this one test covers
  // both divisions below.
  if (bootverbose && cylinder != 0)
    device_printf(dev, "%ju sectors [%juC/%dH/%dS]\n", static_cast<uintmax_t>(fdp->mediasize / fdp->sectorsize),
                  static_cast<uintmax_t>(fdp->mediasize / cylinder),
                  fdp->heads, fdp->sectors);
}

int afd_open(struct disk *dp);
int afd_close(struct disk *dp);
void afd_strategy(struct bio *bp);
int afd_ioctl(struct disk *dp, u_long cmd, void *data, int fflag, struct thread *td);
void afd_done(struct ata_request *request);
}  // namespace

void afd_size_text(uint64_t mediasize, char *buf, size_t size) {
  // Exactly 5242880 bytes still prints as 5120KB; above that the size is cut to whole megabytes,
  // so 40387584 bytes show as 38MB.
  if (mediasize > 5242880)
    snprintf(buf, size, "%juMB", static_cast<uintmax_t>(mediasize / 1048576));
  else if (mediasize == 0)
    snprintf(buf, size, "(no media)");
  else
    snprintf(buf, size, "%juKB", static_cast<uintmax_t>(mediasize / 1024));
}

void afd_parse_capacity(struct afd_disk *fdp, const uint8_t reply[8]) {
  // The reply holds no geometry, so a nominal 16 heads and 63 sectors are reported.
  fdp->heads = 16;
  fdp->sectors = 63;
  fdp->sectorsize = be32(reply + 4);
  fdp->mediasize = static_cast<uint64_t>(be32(reply)) * fdp->sectorsize;
}

void afd_parse_capacity16(struct afd_disk *fdp, const uint8_t reply[12]) {
  fdp->heads = 16;
  fdp->sectors = 63;
  fdp->sectorsize = be32(reply + 8);
  fdp->mediasize = be64(reply) * fdp->sectorsize;
}

bool afd_parse_mode_page(struct afd_disk *fdp, const uint8_t page[40]) {
  // The first 8 bytes are the mode header and the page starts at byte 8. Only the low six bits
  // there are the page code; the upper two are masked off.
  if ((page[8] & 0x3f) != 0x05) return false;
  fdp->heads = page[12];
  fdp->sectors = page[13];
  fdp->sectorsize = static_cast<uint32_t>(page[14] << 8 | page[15]);
  uint32_t cylinders = static_cast<uint32_t>(page[16] << 8 | page[17]);
  // A zero medium type gives size 0, yet the page still counts as parsed. Otherwise 80 cylinders,
  // 2 heads, 18 sectors and 512 bytes give 1474560; the cast makes the product 64 bits wide.
  fdp->mediasize = page[2] == 0 ? 0 : static_cast<uint64_t>(cylinders) * fdp->heads * fdp->sectors * fdp->sectorsize;
  return true;
}

// Returns 0 once one of the methods has filled the record and 1 if none did. The size is zeroed
// first, so after a failure the old medium's size is gone.
int afd_sense(device_t dev) {
  struct afd_disk *fdp = record_of(dev);
  fdp->mediasize = 0;
  int error = 0;
  // Up to 21 tries with a tenth of a second between them give a drive about two seconds to become
  // ready.
  for (int tries = 0; tries < 21; tries++) {
    if ((error = afd_test_ready(dev)) == 0) break;
    (void)tsleep(&error, PRIBIO, "afdtur", hz / 10);
  }
  // Only a drive that is still busy ends the attempt; after other errors the size queries below
  // are tried anyway.
  if (error == EBUSY) return 1;

  if (clik(dev)) {
    fdp->heads = 1;
    fdp->sectors = 2;
    fdp->sectorsize = 512;
    fdp->mediasize = 40387584;
    (void)afd_test_ready(dev);
    return 0;
  }
  uint8_t capacity[8];
  uint8_t ccb[16] = {ATAPI_READ_CAPACITY};
  if (ata_atapicmd(dev, ccb, reinterpret_cast<caddr_t>(capacity), sizeof capacity, ATA_R_READ, kSenseTimeout) ==
      0) {
    afd_parse_capacity(fdp, capacity);
    (void)afd_test_ready(dev);
    return 0;
  }
  uint8_t capacity16[12];
  // 0x10 is the service action for the 16-byte capacity command. Only the first 12 bytes of its
  // reply are requested, an 8-byte block address and a 4-byte block size. The quiet flag is there
  // because many drives do not know the command.
  uint8_t ccb16[16] = {ATAPI_SERVICE_ACTION_IN, 0x10};
  ccb16[13] = sizeof capacity16;
  if (ata_atapicmd(dev, ccb16, reinterpret_cast<caddr_t>(capacity16), sizeof capacity16, ATA_R_READ | ATA_R_QUIET,
                   kSenseTimeout) == 0) {
    afd_parse_capacity16(fdp, capacity16);
    (void)afd_test_ready(dev);
    return 0;
  }
  uint8_t page[40];
  uint8_t mode[16] = {ATAPI_MODE_SENSE_BIG, 0, 0x05, 0, 0, 0, 0, 0, sizeof page};
  for (int tries = 0; tries < 5; tries++) {
    if (ata_atapicmd(dev, mode, reinterpret_cast<caddr_t>(page), sizeof page, ATA_R_READ, kSenseTimeout) == 0 &&
        afd_parse_mode_page(fdp, page))
      return 0;
  }
  return 1;
}

namespace {
int afd_probe(device_t dev) {
  uint16_t config = atadev_of(dev)->param.config();
  if ((config & ATA_PROTO_ATAPI) && (config & ATA_ATAPI_TYPE_MASK) == 0) return 0;
  return ENXIO;
}

int afd_attach(device_t dev) {
  struct ata_channel *ch = channel_of(dev);
  struct ata_device *atadev = atadev_of(dev);
  auto *fdp = static_cast<struct afd_disk *>(malloc(sizeof(struct afd_disk), M_AFD, M_NOWAIT | M_ZERO));
  if (fdp == nullptr) {
    device_printf(dev, "out of memory\n");
    return ENOMEM;
  }
  // afd_sense and afd_describe find the record through the ivars, so it must be hooked up before
  // them, and unhooked again before it is freed on failure.
  device_set_ivars(dev, fdp);
  ATA_SETMODE(device_get_parent(dev), dev);
  if (afd_sense(dev) != 0) {
    device_set_ivars(dev, nullptr);
    free(fdp, M_AFD);
    return ENXIO;
  }
  // Keeps afd_strategy refusing I/O with EIO until an open has sized the medium.
  atadev->flags |= ATA_D_MEDIA_CHANGED;
  afd_describe(dev);
  struct disk *dp = disk_alloc();
  dp->d_open = afd_open;
  dp->d_close = afd_close;
  dp->d_strategy = afd_strategy;
  dp->d_ioctl = afd_ioctl;
  dp->d_name = "afd";
  dp->d_drv1 = dev;
  dp->d_maxsize = ch->dma != nullptr ? ch->dma->max_iosize : 65536;
  dp->d_unit = device_get_unit(dev);
  fdp->disk = dp;
  // From here the disk layer can call the entry points, so the disk's fields and fdp->disk have to
  // be filled in beforehand.
  disk_create(dp, DISK_VERSION);
  return 0;
}

int afd_detach(device_t dev) {
  struct afd_disk *fdp = record_of(dev);
  if (fdp == nullptr) return ENXIO;
  device_set_ivars(dev, nullptr);
  disk_destroy(fdp->disk);
  ata_fail_requests(dev);
  free(fdp, M_AFD);
  return 0;
}

int afd_shutdown(device_t dev) {
  if (atadev_of(dev)->param.w[83] & ATA_SUPPORT_FLUSHCACHE) (void)ata_controlcmd(dev, ATA_FLUSHCACHE, 0, 0, 0);
  return 0;
}

int afd_reinit(device_t dev) {
  struct ata_channel *ch = channel_of(dev);
  struct ata_device *atadev = atadev_of(dev);
  int bit = atadev->unit == ATA_MASTER ? ATA_ATAPI_MASTER : ATA_ATAPI_SLAVE;
  if (!(ch->devices & bit)) {
    free(record_of(dev), M_AFD);
    device_set_ivars(dev, nullptr);
    return 1;
  }
  ATA_SETMODE(device_get_parent(dev), dev);
  return 0;
}

int afd_open(struct disk *dp) {
  auto dev = static_cast<device_t>(dp->d_drv1);
  struct afd_disk *fdp = record_of(dev);
  if (fdp == nullptr) return ENXIO;
  if (!device_is_attached(dev)) return EBUSY;
  struct ata_device *atadev = atadev_of(dev);
  (void)afd_test_ready(dev);
  (void)afd_prevent_allow(dev, 1);
  // A failed sense is only logged here, because it leaves mediasize at 0 and the test below then
  // returns ENXIO.
  if (afd_sense(dev) != 0) device_printf(dev, "sense media type failed\n");
  atadev->flags &= ~ATA_D_MEDIA_CHANGED;
  // A reply without a sector size sizes nothing.
  if (fdp->mediasize == 0 || fdp->sectorsize == 0) return ENXIO;
  dp->d_sectorsize = fdp->sectorsize;
  dp->d_mediasize = static_cast<off_t>(fdp->mediasize);
  dp->d_fwsectors = fdp->sectors;
  dp->d_fwheads = fdp->heads;
  return 0;
}

int afd_close(struct disk *dp) {
  (void)afd_prevent_allow(static_cast<device_t>(dp->d_drv1), 0);
  return 0;
}

void afd_strategy(struct bio *bp) {
  auto dev = static_cast<device_t>(bp->bio_disk->d_drv1);
  struct ata_device *atadev = atadev_of(dev);
  struct afd_disk *fdp = record_of(dev);
  if (bp->bio_bcount == 0) {
    bp->bio_resid = 0;
    biodone(bp);
    return;
  }
  if (atadev->flags & ATA_D_MEDIA_CHANGED) {
    biofinish(bp, nullptr, EIO);
    return;
  }
  // Guards the division that follows.
  if (fdp->sectorsize == 0) {
    biofinish(bp, nullptr, EIO);
    return;
  }
  uint32_t count = static_cast<uint32_t>(bp->bio_bcount) / fdp->sectorsize;
  uint32_t lba = static_cast<uint32_t>(bp->bio_pblkno);
  uint8_t ccb[16] = {};
  if (bp->bio_cmd == BIO_READ)
    ccb[0] = ATAPI_READ_BIG;
  else if (bp->bio_cmd == BIO_WRITE)
    ccb[0] = ATAPI_WRITE_BIG;
  else {
    device_printf(dev, "unknown BIO operation\n");
    biofinish(bp, nullptr, EIO);
    return;
  }
  // Packet fields are big-endian: the block address goes into bytes 2 to 5 and the sector count
  // into 7 and 8. A 64 KB request with 512-byte sectors has count 128, giving 0x00 and 0x80.
  ccb[2] = static_cast<uint8_t>(lba >> 24);
  ccb[3] = static_cast<uint8_t>(lba >> 16);
  ccb[4] = static_cast<uint8_t>(lba >> 8);
  ccb[5] = static_cast<uint8_t>(lba);
  ccb[7] = static_cast<uint8_t>(count >> 8);
  ccb[8] = static_cast<uint8_t>(count);
  struct ata_request *request = ata_alloc_request();
  if (request == nullptr) {
    biofinish(bp, nullptr, ENOMEM);
    return;
  }
  request->dev = dev;
  request->bio = bp;
  // The drive's identify data says whether it takes 12-byte or 16-byte packets; the bytes used
  // above fit in either.
  int ccbsize = (atadev->param.config() & ATA_PROTO_MASK) == ATA_PROTO_ATAPI_12 ? 12 : 16;
  memcpy(request->u.atapi.ccb, ccb, static_cast<size_t>(ccbsize));
  request->data = bp->bio_data;
  request->bytecount = (count & 0xffff) * fdp->sectorsize;
  // 0xfffe is the largest even number that fits in 16 bits, the width of the ATAPI byte count.
  request->transfersize = min(request->bytecount, 0xfffeu);
  request->timeout = bp->bio_cmd == BIO_WRITE ? 60 : 30;
  request->retries = 2;
  request->callback = afd_done;
  request->flags = ATA_R_ATAPI | (bp->bio_cmd == BIO_READ ? ATA_R_READ : ATA_R_WRITE) | ATA_R_ORDERED;
  if (atadev->mode >= ATA_DMA) request->flags |= ATA_R_DMA;
  ata_queue_request(request);
}

void afd_done(struct ata_request *request) {
  struct bio *bp = request->bio;
  if ((bp->bio_error = request->result) != 0) bp->bio_flags |= BIO_ERROR;
  // The residue must be worked out before biodone, after which the bio no longer belongs to the
  // driver. With 2048 of 4096 bytes moved, it is 2048.
  bp->bio_resid = bp->bio_bcount - static_cast<int32_t>(request->donecount);
  biodone(bp);
  ata_free_request(request);
}

int afd_ioctl(struct disk *dp, u_long cmd, void *data, int, struct thread *) {
  return ata_device_ioctl(static_cast<device_t>(dp->d_drv1), cmd, static_cast<caddr_t>(data));
}

const struct kobj_method_entry afd_methods[] = {
    KOBJMETHOD(device_probe, afd_probe),
    KOBJMETHOD(device_attach, afd_attach),
    KOBJMETHOD(device_detach, afd_detach),
    KOBJMETHOD(device_shutdown, afd_shutdown),
    KOBJMETHOD(ata_reinit, afd_reinit),
    KOBJMETHOD_END,
};
devclass_t afd_devclass;
}  // namespace

// The size is 0 because no softc of its own is wanted: the softc in use is the ata_device, and
// afd_attach allocates the record.
DEFINE_CLASS_0(afd, afd_driver, afd_methods, 0);
DRIVER_MODULE(afd, ata, afd_driver, afd_devclass, nullptr, nullptr);
