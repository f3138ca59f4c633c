// The bus-master DMA engine of a channel: descriptor tables in the
// SFF-8038i format built through the platform's bus-DMA service, loads
// that refuse what the engine cannot move, and a work area for chips that
// keep command structures in memory.

#include "dev/ata/ata.h"

#include "sys/errno.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_ATADMA, "ata_dma", "ATA driver DMA");

namespace {
// At 8 bytes an entry, 256 segments take 2048 bytes, so a full list fits the 4096-byte table.
constexpr u_int kMaxSegments = 256;
constexpr u_int kTableSize = 4096;
constexpr u_int kWorkSize = 8192;
constexpr uint32_t kEndOfTable = 0x80000000;

struct ata_channel *channel_of(device_t dev) { return static_cast<struct ata_channel *>(device_get_softc(dev)); }


// A descriptor-table entry: address, byte count with the end bit.
struct ata_dma_prdentry {
  uint32_t addr;
  uint32_t count;
};
static_assert(sizeof(struct ata_dma_prdentry) == 8);

// Runs as the callback of the data-map load in ata_dmaload and turns the segment list into table
// entries. A callback has no return value, so the outcome goes back through args; on an error the
// table stays untouched.
void ata_dmasetprd(void *xsc, bus_dma_segment_t *segs, int nsegs, int error) {
  auto *args = static_cast<struct ata_dmasetprd_args *>(xsc);
  if ((args->error = error)) return;
  auto *prd = static_cast<struct ata_dma_prdentry *>(args->table);
  for (int i = 0; i < nsegs; i++) {
    prd[i].addr = segs[i].ds_addr;
    prd[i].count = segs[i].ds_len;
  }
  // The end bit goes on the last entry alone: segments of 4096 and 512 bytes give counts 0x1000
  // and 0x80000200. With zero segments the index would be -1, hence the test.
  if (nsegs > 0) prd[nsegs - 1].count |= kEndOfTable;
  args->nsegs = nsegs;
}

// Stores the bus address of a single-segment load, or 0 on failure. ata_dmaalloc treats 0 as an
// error, and ata_dmafree takes it to mean that nothing is loaded.
void ata_dmaaddr(void *arg, bus_dma_segment_t *segs, int nsegs, int error) {
  auto *addr = static_cast<uint64_t *>(arg);
  *addr = error == 0 && nsegs > 0 ? segs[0].ds_addr : 0;
}

// Also cleans up after a partly completed ata_dmaalloc, so each handle is tested before release
// and cleared afterwards; a second call finds nothing to do. Maps go before their tags, and
// dmatag, the parent of the other three, goes last.
void ata_dmafree(device_t dev) {
  struct ata_channel *ch = channel_of(dev);
  struct ata_dma_engine *dma = ch->dma;
  if (dma->work_bus != 0) {
    bus_dmamap_unload(dma->work_tag, dma->work_map);
    bus_dmamem_free(dma->work_tag, dma->work, dma->work_map);
    dma->work_bus = 0;
    dma->work = nullptr;
  }
  if (dma->work_tag != nullptr) (void)bus_dma_tag_destroy(dma->work_tag);
  dma->work_tag = nullptr;
  if (dma->sg_bus != 0) {
    bus_dmamap_unload(dma->sg_tag, dma->sg_map);
    bus_dmamem_free(dma->sg_tag, dma->sg, dma->sg_map);
    dma->sg_bus = 0;
    dma->sg = nullptr;
  }
  if (dma->data_map != nullptr) (void)bus_dmamap_destroy(dma->data_tag, dma->data_map);
  dma->data_map = nullptr;
  if (dma->sg_tag != nullptr) (void)bus_dma_tag_destroy(dma->sg_tag);
  dma->sg_tag = nullptr;
  if (dma->data_tag != nullptr) (void)bus_dma_tag_destroy(dma->data_tag);
  dma->data_tag = nullptr;
  if (dma->dmatag != nullptr) (void)bus_dma_tag_destroy(dma->dmatag);
  dma->dmatag = nullptr;
}

// Builds everything in one && chain, so the first failure stops the rest. The tags take their
// limits from the engine record as it stands now; a later change of segsize or boundary does not
// reach them. After a failure ch->dma is null, which largest_transfer reads as no DMA.
void ata_dmaalloc(device_t dev) {
  struct ata_channel *ch = channel_of(dev);
  struct ata_dma_engine *dma = ch->dma;
  bool ok =
      bus_dma_tag_create(nullptr, dma->alignment, 0, BUS_SPACE_MAXADDR_32BIT, BUS_SPACE_MAXADDR, nullptr, nullptr,
                         dma->max_iosize, kMaxSegments, dma->segsize, 0, nullptr, nullptr, &dma->dmatag) == 0 &&
      bus_dma_tag_create(dma->dmatag, kTableSize, kTableSize, BUS_SPACE_MAXADDR_32BIT, BUS_SPACE_MAXADDR, nullptr,
                         nullptr, kTableSize, 1, kTableSize, 0, nullptr, nullptr, &dma->sg_tag) == 0 &&
      bus_dma_tag_create(dma->dmatag, dma->alignment, dma->boundary, BUS_SPACE_MAXADDR_32BIT, BUS_SPACE_MAXADDR,
                         nullptr, nullptr, dma->max_iosize, kMaxSegments, dma->segsize, 0, nullptr, nullptr,
                         &dma->data_tag) == 0 &&
      bus_dmamem_alloc(dma->sg_tag, &dma->sg, DMA_ZERO_FILL, &dma->sg_map) == 0 &&
      bus_dmamap_load(dma->sg_tag, dma->sg_map, dma->sg, kTableSize, ata_dmaaddr, &dma->sg_bus, 0) == 0 &&
      dma->sg_bus != 0 && bus_dmamap_create(dma->data_tag, 0, &dma->data_map) == 0 &&
      bus_dma_tag_create(dma->dmatag, kTableSize, 64 * 1024, BUS_SPACE_MAXADDR_32BIT, BUS_SPACE_MAXADDR, nullptr,
                         nullptr, kWorkSize, 1, kWorkSize, 0, nullptr, nullptr, &dma->work_tag) == 0 &&
      bus_dmamem_alloc(dma->work_tag, &dma->work, DMA_ZERO_FILL, &dma->work_map) == 0 &&
      bus_dmamap_load(dma->work_tag, dma->work_map, dma->work, kWorkSize, ata_dmaaddr, &dma->work_bus, 0) == 0 &&
      dma->work_bus != 0;
  if (ok) return;
  device_printf(dev, "WARNING - DMA allocation failed, disabling DMA\n");
  ata_dmafree(dev);
  free(dma, M_ATADMA);
  ch->dma = nullptr;
}
}  // namespace

void ata_dmainit(device_t dev) {
  struct ata_channel *ch = channel_of(dev);
  auto *dma = static_cast<struct ata_dma_engine *>(malloc(sizeof(struct ata_dma_engine), M_ATADMA, M_NOWAIT | M_ZERO));
  // The M_NOWAIT allocation can fail, and the channel then has a null engine. M_ZERO matters to
  // ata_dmafree, which reads zero handles as not allocated.
  if ((ch->dma = dma) == nullptr) return;
  dma->alloc = ata_dmaalloc;
  dma->free = ata_dmafree;
  dma->setprd = ata_dmasetprd;
  dma->load = ata_dmaload;
  dma->unload = ata_dmaunload;
  dma->alignment = 2;
  dma->boundary = 65536;
  dma->segsize = 65536;
  dma->max_iosize = 65536;
}

// Checks, maps and syncs one transfer. Only one can be loaded at a time, so ata_dmaunload has to
// end it before the next. addr is the descriptor table to fill; entries, if not null, receives the
// number of entries used.
int ata_dmaload(device_t dev, caddr_t data, int32_t count, int dir, void *addr, int *entries) {
  struct ata_channel *ch = channel_of(dev);
  struct ata_dma_engine *dma = ch->dma;
  if (dma->flags & ATA_DMA_LOADED) {
    device_printf(dev, "FAILURE - already active DMA on this device\n");
    return EIO;
  }
  if (count == 0) {
    device_printf(dev, "FAILURE - zero length DMA transfer attempted\n");
    return EIO;
  }
  // The mask needs a power-of-two alignment: with 2 it is 1, so an odd address or a count of 511
  // is refused.
  if ((reinterpret_cast<uintptr_t>(data) & (dma->alignment - 1)) ||
      (static_cast<u_int>(count) & (dma->alignment - 1))) {
    device_printf(dev, "FAILURE - non aligned DMA transfer attempted\n");
    return EIO;
  }
  // The unsigned cast also catches negative counts: -2 becomes 0xfffffffe, far above 65536.
  if (static_cast<u_int>(count) > dma->max_iosize) {
    device_printf(dev, "FAILURE - oversized DMA transfer attempt %d > %d\n", count, dma->max_iosize);
    return EIO;
  }
  struct ata_dmasetprd_args cba = {addr, 0, 0};
  if (int error = bus_dmamap_load(dma->data_tag, dma->data_map, data, static_cast<bus_size_t>(count), dma->setprd,
                                  &cba, DMA_NOWAIT))
    return error;
  if (cba.error) return cba.error;
  if (entries != nullptr) *entries = cba.nsegs;
  // The syncs come after the callback has filled the table; earlier ones could leave the engine
  // reading stale entries. A nonzero dir means that the device writes to memory.
  bus_dmamap_sync(dma->sg_tag, dma->sg_map, DMA_SYNC_PRE_WRITE);
  bus_dmamap_sync(dma->data_tag, dma->data_map, dir ? DMA_SYNC_PRE_READ : DMA_SYNC_PRE_WRITE);
  dma->cur_iosize = static_cast<u_int>(count);
  dma->flags = ATA_DMA_LOADED | (dir ? ATA_DMA_READ : 0);
  return 0;
}

int ata_dmaunload(device_t dev) {
  struct ata_channel *ch = channel_of(dev);
  struct ata_dma_engine *dma = ch->dma;
  // Does nothing when no transfer is loaded. The POST syncs must precede the unload, since read
  // data may sit in a bounce buffer until then.
  if (dma->flags & ATA_DMA_LOADED) {
    bus_dmamap_sync(dma->sg_tag, dma->sg_map, DMA_SYNC_POST_WRITE);
    bus_dmamap_sync(dma->data_tag, dma->data_map,
                    (dma->flags & ATA_DMA_READ) ? DMA_SYNC_POST_READ : DMA_SYNC_POST_WRITE);
    bus_dmamap_unload(dma->data_tag, dma->data_map);
    dma->cur_iosize = 0;
    dma->flags &= ~ATA_DMA_LOADED;
  }
  return 0;
}
