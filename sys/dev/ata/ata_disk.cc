// ATA disks ("ad"): sizing from the IDENTIFY data, features and transfer
// mode, publication as a GEOM disk bound to its position (ad0 primary
// master .. ad3 secondary slave), block requests, cache flushes, crash
// dumps, and the router's boot list: a disk missing from it is refused,
// a failing one leaves it.

#include "dev/ata/ata_disk.h"

#include "dev/ata/ata.h"
#include "geom/geom_disk.h"
#include "platform/qrv_bootdev.h"
#include "platform/qrv_gpio_board.h"
#include "platform/qrv_re.h"
#include "sys/bio.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kerneldump.h"
#include "sys/libkern.h"
#include "sys/param.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_AD, "ad_driver", "ATA disk driver");

int ata_use_boot_mask = 1;

namespace {
struct ad_disk *record_of(device_t dev) { return static_cast<struct ad_disk *>(device_get_ivars(dev)); }
struct ata_device *atadev_of(device_t dev) { return static_cast<struct ata_device *>(device_get_softc(dev)); }
struct ata_channel *channel_of(device_t dev) {
  return static_cast<struct ata_channel *>(device_get_softc(device_get_parent(dev)));
}
int boot_position(int disk) {
  if (disk < 0 || disk > 3 || this_re == nullptr) return -1;
  return static_cast<int>(this_re->disk_bootdev[disk]);
}
bool flushes(const struct ata_device *atadev) { return atadev->param.w[83] & ATA_SUPPORT_FLUSHCACHE; }
bool re_type_17_18() { return qrv_re_type == 17 || qrv_re_type == 18; }

int ad_open(struct disk *dp);
int ad_close(struct disk *dp);
void ad_strategy(struct bio *bp);
int ad_ioctl(struct disk *dp, u_long cmd, void *data, int fflag, struct thread *td);
int ad_dump(void *arg, void *virtual_, vm_offset_t physical, off_t offset, size_t length);
void ad_done(struct ata_request *request);
}  // namespace

int ad_version(uint16_t version) {
  if (version == 0xffff) return 0;
  for (int bit = 15; bit >= 0; bit--)
    if (version & (1u << bit)) return bit;
  return 0;
}

int ad_position(device_t child) {
  if (strcmp(device_get_name(child) != nullptr ? device_get_name(child) : "", "ad") != 0) return -1;
  struct ad_disk *adp = record_of(child);
  return adp != nullptr ? adp->position : -1;
}

void ad_geometry(struct ad_disk *adp, struct ata_device *atadev) {
  const struct ata_params &p = atadev->param;
  if (p.w[53] & ATA_FLAG_54_58) {
    adp->heads = static_cast<uint8_t>(p.w[55]);
    adp->sectors = static_cast<uint8_t>(p.w[56]);
    adp->total_secs = static_cast<uint32_t>(p.w[57] | p.w[58] << 16);
  } else {
    adp->heads = static_cast<uint8_t>(p.heads());
    adp->sectors = static_cast<uint8_t>(p.sectors());
    adp->total_secs = static_cast<uint64_t>(p.cylinders()) * adp->heads * adp->sectors;
  }
  uint64_t lbasize = static_cast<uint32_t>(p.w[60] | p.w[61] << 16);
  if (ad_version(p.w[80]) == 0 || lbasize == 0) atadev->flags |= ATA_D_USE_CHS;
  if (p.cylinders() == 16383 || adp->total_secs < lbasize) adp->total_secs = lbasize;
  uint64_t lbasize48 = static_cast<uint64_t>(p.w[100]) | static_cast<uint64_t>(p.w[101]) << 16 |
                       static_cast<uint64_t>(p.w[102]) << 32 | static_cast<uint64_t>(p.w[103]) << 48;
  if ((p.w[83] & ATA_SUPPORT_ADDRESS48) && lbasize48 > 0x0fffffff) adp->total_secs = lbasize48;
}

int ad_timeout(uint32_t sectors) { return max(30, 10 + 5 * static_cast<int>(min(sectors, 10u))); }

void ad_init(device_t dev, int runtime) {
  struct ata_device *atadev = atadev_of(dev);
  struct ad_disk *adp = record_of(dev);
  const struct ata_params &p = atadev->param;
  ATA_SETMODE(device_get_parent(dev), dev);
  if (p.w[82] & ATA_SUPPORT_LOOKAHEAD) (void)ata_controlcmd(dev, ATA_SETFEATURES, ATA_SF_ENAB_RCACHE, 0, 0);
  if (!strncmp(p.model(), "HTS548020M9AT00", 40) && strlen(p.model()) == 15) {
    printf("ad%d: found %.40s, disabling write cache \n", adp->position, p.model());
    ata_wc = 0;
  }
  if (p.w[82] & ATA_SUPPORT_WRITECACHE)
    (void)ata_controlcmd(dev, ATA_SETFEATURES, ata_wc ? ATA_SF_ENAB_WCACHE : ATA_SF_DIS_WCACHE, 0, 0);
  if (ad_version(p.w[80]) == 0) {
    atadev->max_iosize = DEV_BSIZE;
  } else {
    int secsperint = max(1, min(static_cast<int>(p.w[47]), 16));
    if (ata_controlcmd(dev, ATA_SET_MULTI, 0, 0, static_cast<uint16_t>(secsperint)) == 0)
      atadev->max_iosize = secsperint * DEV_BSIZE;
  }
  if (runtime) return;
  if (p.w[83] & ATA_SUPPORT_APM) {
    if (ata_controlcmd(dev, ATA_SETFEATURES, ATA_SF_ENAB_APM, 0, 0xc0) != 0)
      device_printf(dev, "Changing APM level failed\n");
    if (ata_controlcmd(dev, ATA_STANDBY_CMD, 0, 0, 120) != 0) device_printf(dev, "Standby command failed\n");
  } else {
    device_printf(dev, "Device does not support APM\n");
  }
}

void ad_split_model(const char *model, char *vendor, size_t vsize, const char **product) {
  const char *sep = strchr(model, ' ');
  if (sep == nullptr) sep = strchr(model, '-');
  if (sep != nullptr) {
    size_t n = static_cast<size_t>(sep - model);
    snprintf(vendor, vsize, "%.*s ", static_cast<int>(n), model);
    *product = sep + 1;
  } else {
    snprintf(vendor, vsize, "%s", !strncmp(model, "ST", 2) ? "Seagate " : "");
    *product = model;
  }
}

void ad_describe(device_t dev) {
  struct ata_channel *ch = channel_of(dev);
  struct ata_device *atadev = atadev_of(dev);
  struct ad_disk *adp = record_of(dev);
  char model[41], vendor[48];
  memcpy(model, atadev->param.model(), 40);
  model[40] = 0;
  const char *product;
  ad_split_model(model, vendor, sizeof vendor, &product);
  if (re_type_17_18() && device_get_unit(ch->dev) == 1 && !strcmp(product, "CHH")) atadev->flags |= ATA_D_SLOW_WRITE;
  printf("ad%d: %juMB <%s%s %.8s> at ata%d-%s %s%s\n", device_get_unit(dev),
         static_cast<uintmax_t>(adp->total_secs / 2048), vendor, product, atadev->param.revision(),
         device_get_unit(ch->dev), atadev->unit == ATA_MASTER ? "master" : "slave",
         (adp->flags & AD_F_TAG_ENABLED) ? "tagged " : "", ata_mode2str(atadev->mode));
  if (bootverbose)
    printf("ad%d: %ju sectors [%juC/%dH/%dS] %d sectors/interrupt %d depth queue\n", device_get_unit(dev),
           static_cast<uintmax_t>(adp->total_secs),
           static_cast<uintmax_t>(adp->heads * adp->sectors != 0 ? adp->total_secs / (adp->heads * adp->sectors) : 0),
           adp->heads, adp->sectors, atadev->max_iosize / DEV_BSIZE, adp->num_tags + 1);
}

namespace {
int ad_probe(device_t dev) {
  struct ata_device *atadev = atadev_of(dev);
  uint16_t config = atadev->param.config();
  if (!(config & ATA_PROTO_ATAPI) || config == ATA_CFA_MAGIC1 || config == ATA_CFA_MAGIC2) return 0;
  return ENXIO;
}

int ad_attach(device_t dev) {
  struct ata_channel *ch = channel_of(dev);
  struct ata_device *atadev = atadev_of(dev);
  if (record_of(dev) != nullptr) {
    device_printf(dev, "device already attached\n");
    return EEXIST;
  }
  auto *adp = static_cast<struct ad_disk *>(malloc(sizeof(struct ad_disk), M_AD, M_NOWAIT | M_ZERO));
  if (adp == nullptr) {
    device_printf(dev, "out of memory\n");
    return ENOMEM;
  }
  adp->position = 2 * device_get_unit(ch->dev) + (atadev->unit == ATA_SLAVE ? 1 : 0);
  const char *grandparent = device_get_name(device_get_parent(ch->dev));
  if (grandparent != nullptr && !strcmp(grandparent, "pccard")) {
    adp->position = 3;
    (void)device_set_unit(dev, 3);
  }
  if (!(this_re != nullptr && re_has(RE_F_HD_ONLY) && adp->position == 0)) hard_disk_only_config = 0;

  int bootpos = boot_position(adp->position);
  if (bootpos >= 0 && !pavrin_is_in_bootmask(bootpos)) {
    if (ata_use_boot_mask) {
      printf("ad%d: not attached, missing in Boot List\n", adp->position);
      free(adp, M_AD);
      return ENOMEM;
    }
    printf("ad%d: missing in Boot List, restoring Boot List to default\n", adp->position);
    qrv_set_bootdevs(0);
  }
  device_set_ivars(dev, adp);
  ad_geometry(adp, atadev);
  ad_init(dev, 0);
  if (re_type_17_18() && device_get_unit(ch->dev) == 1) {
    atadev->mode = ATA_PIO4;
    ATA_SETMODE(device_get_parent(dev), dev);
  }
  ad_describe(dev);

  struct disk *dp = disk_alloc();
  dp->d_open = ad_open;
  dp->d_close = ad_close;
  dp->d_strategy = ad_strategy;
  dp->d_ioctl = ad_ioctl;
  dp->d_dump = ad_dump;
  dp->d_name = "ad";
  dp->d_drv1 = dev;
  dp->d_maxsize = ch->dma != nullptr ? ch->dma->max_iosize : 65536;
  dp->d_sectorsize = DEV_BSIZE;
  dp->d_mediasize = static_cast<off_t>(DEV_BSIZE) * static_cast<off_t>(adp->total_secs);
  dp->d_fwsectors = adp->sectors;
  dp->d_fwheads = adp->heads;
  dp->d_unit = device_get_unit(dev);
  adp->disk = dp;
  disk_create(dp, DISK_VERSION);
  (void)device_add_child(dev, "subdisk", device_get_unit(dev));
  (void)bus_generic_attach(dev);
  return 0;
}

int ad_detach(device_t dev) {
  struct ad_disk *adp = record_of(dev);
  if (adp == nullptr) return ENXIO;
  device_set_ivars(dev, nullptr);
  device_t *children;
  int n;
  if (device_get_children(dev, &children, &n) == 0) {
    for (int i = 0; i < n; i++) (void)device_delete_child(dev, children[i]);
    free(children, M_TEMP);
  }
  disk_destroy(adp->disk);
  ata_fail_requests(dev);
  free(adp, M_AD);
  return 0;
}

void flush(device_t dev) {
  if (flushes(atadev_of(dev)) && ata_controlcmd(dev, ATA_FLUSHCACHE, 0, 0, 0) != 0)
    device_printf(dev, "flushing cache on shutdown failed\n");
}

int ad_shutdown(device_t dev) {
  flush(dev);
  return 0;
}

int ad_reinit(device_t dev) {
  struct ata_channel *ch = channel_of(dev);
  struct ata_device *atadev = atadev_of(dev);
  int bit = atadev->unit == ATA_MASTER ? ATA_ATA_MASTER : ATA_ATA_SLAVE;
  if (!(ch->devices & bit)) return 1;
  ad_init(dev, 1);
  return 0;
}

int ad_open(struct disk *dp) {
  auto dev = static_cast<device_t>(dp->d_drv1);
  if (ad_set_led != nullptr) ad_set_led(device_get_unit(dev), 1);
  return 0;
}

int ad_close(struct disk *dp) {
  auto dev = static_cast<device_t>(dp->d_drv1);
  if (flushes(atadev_of(dev)) && ata_controlcmd(dev, ATA_FLUSHCACHE, 0, 0, 0) != 0)
    device_printf(dev, "flushing cache on close failed\n");
  if (ad_set_led != nullptr) ad_set_led(device_get_unit(dev), 1);
  return 0;
}

void ad_strategy(struct bio *bp) {
  auto dev = static_cast<device_t>(bp->bio_disk->d_drv1);
  struct ata_device *atadev = atadev_of(dev);
  struct ata_request *request = ata_alloc_request();
  if (request == nullptr) {
    device_printf(dev, "FAILURE - out of memory in start\n");
    biofinish(bp, nullptr, ENOMEM);
    return;
  }
  request->dev = dev;
  request->bio = bp;
  request->callback = ad_done;
  request->timeout = ad_timeout(static_cast<uint32_t>(bp->bio_bcount) / DEV_BSIZE);
  request->retries = 3;
  request->data = bp->bio_data;
  request->bytecount = static_cast<uint32_t>(bp->bio_bcount);
  request->u.ata.lba = static_cast<uint64_t>(bp->bio_pblkno);
  request->u.ata.count = static_cast<uint16_t>(request->bytecount / DEV_BSIZE);
  request->transfersize = min(request->bytecount, static_cast<uint32_t>(atadev->max_iosize));
  bool dma = atadev->mode >= ATA_DMA;
  switch (bp->bio_cmd) {
    case BIO_READ:
      request->flags = ATA_R_READ;
      if (dma) {
        request->u.ata.command = ATA_READ_DMA;
        request->flags |= ATA_R_DMA;
      } else {
        request->u.ata.command = request->transfersize > DEV_BSIZE ? ATA_READ_MUL : ATA_READ;
      }
      break;
    case BIO_WRITE:
      request->flags = ATA_R_WRITE;
      if (dma) {
        request->u.ata.command = ATA_WRITE_DMA;
        request->flags |= ATA_R_DMA;
      } else {
        request->u.ata.command = request->transfersize > DEV_BSIZE ? ATA_WRITE_MUL : ATA_WRITE;
      }
      break;
    default:
      device_printf(dev, "FAILURE - unknown BIO operation\n");
      ata_free_request(request);
      biofinish(bp, nullptr, EIO);
      return;
  }
  request->flags |= ATA_R_ORDERED;
  ata_queue_request(request);
}

void ad_done(struct ata_request *request) {
  struct bio *bp = request->bio;
  bp->bio_error = request->result;
  if (bp->bio_error != 0) {
    // A device deleted while its request was out has no record left.
    if (struct ad_disk *adp = request->dev != nullptr ? record_of(request->dev) : nullptr; adp != nullptr) {
      int pos = boot_position(adp->position);
      if (pos >= 0) pavrin_remove_from_bootmask(pos);
    }
    bp->bio_flags |= BIO_ERROR;
  }
  bp->bio_resid = bp->bio_bcount - static_cast<int32_t>(request->donecount);
  biodone(bp);
  ata_free_request(request);
}

int ad_ioctl(struct disk *dp, u_long cmd, void *data, int, struct thread *) {
  if (cmd == 0xc038616aUL) return ENOTTY;
  auto dev = static_cast<device_t>(dp->d_drv1);
  device_busy(dev);
  int error = ata_device_ioctl(dev, cmd, static_cast<caddr_t>(data));
  device_unbusy(dev);
  for (device_t d = dev; d != nullptr; d = device_get_parent(d)) wakeup(d);
  return error;
}

int ad_dump(void *arg, void *virtual_, vm_offset_t, off_t offset, size_t length) {
  auto *dp = static_cast<struct disk *>(arg);
  auto dev = static_cast<device_t>(dp->d_drv1);
  if (length == 0) return flushes(atadev_of(dev)) ? ata_controlcmd(dev, ATA_FLUSHCACHE, 0, 0, 0) : 0;
  struct bio bp = {};
  bp.bio_disk = dp;
  bp.bio_cmd = BIO_WRITE;
  bp.bio_pblkno = offset / DEV_BSIZE;
  bp.bio_bcount = static_cast<int32_t>(length);
  bp.bio_data = static_cast<char *>(virtual_);
  ad_strategy(&bp);
  return bp.bio_error;
}

const struct kobj_method_entry ad_methods[] = {
    KOBJMETHOD(device_probe, ad_probe),
    KOBJMETHOD(device_attach, ad_attach),
    KOBJMETHOD(device_detach, ad_detach),
    KOBJMETHOD(device_shutdown, ad_shutdown),
    KOBJMETHOD(ata_reinit, ad_reinit),
    KOBJMETHOD_END,
};
devclass_t ad_devclass;
}  // namespace

extern "C" void ad_controlcmd_done(struct ata_request *request) {
  if (request->result != 0) device_printf(request->dev, "Failed to issue command %s\n", ata_cmd2str(request));
  ata_free_request(request);
}

DEFINE_CLASS_0(ad, ad_driver, ad_methods, 0);
DRIVER_MODULE(ad, ata, ad_driver, ad_devclass, nullptr, nullptr);
