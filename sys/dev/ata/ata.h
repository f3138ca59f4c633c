#pragma once
// The ATA layer: channels (one cable or SATA port with a master and a slave
// position), the devices on them, the requests that travel to them and the
// taskfile protocol that runs those requests on the hardware.

#include "sys/buf.h"
#include "sys/bus.h"
#include "machine/bus_dma.h"
#include "sys/callout.h"
#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/rman.h"
#include "sys/sema.h"
#include "sys/taskqueue.h"
#include "sys/types.h"

#include <cstdint>

struct bio;

// Register map indexes.
inline constexpr int ATA_DATA = 0;
inline constexpr int ATA_FEATURE = 1;
inline constexpr int ATA_COUNT = 2;
inline constexpr int ATA_SECTOR = 3;
inline constexpr int ATA_CYL_LSB = 4;
inline constexpr int ATA_CYL_MSB = 5;
inline constexpr int ATA_DRIVE = 6;
inline constexpr int ATA_COMMAND = 7;
inline constexpr int ATA_ERROR = 8;
inline constexpr int ATA_IREASON = 9;
inline constexpr int ATA_STATUS = 10;
inline constexpr int ATA_ALTSTAT = 11;
inline constexpr int ATA_CONTROL = 12;
inline constexpr int ATA_SSTATUS = 13;
inline constexpr int ATA_SERROR = 14;
inline constexpr int ATA_SCONTROL = 15;
inline constexpr int ATA_SACTIVE = 16;
inline constexpr int ATA_BMCMD_PORT = 17;
inline constexpr int ATA_BMDEVSPEC_0 = 18;
inline constexpr int ATA_BMSTAT_PORT = 19;
inline constexpr int ATA_BMDEVSPEC_1 = 20;
inline constexpr int ATA_BMDTP_PORT = 21;
inline constexpr int ATA_IDX_ADDR = 22;
inline constexpr int ATA_IDX_DATA = 23;
inline constexpr int ATA_MAX_RES = 24;

// Status, error, control and drive/head bits.
inline constexpr int ATA_S_ERROR = 0x01;
inline constexpr int ATA_S_INDEX = 0x02;
inline constexpr int ATA_S_CORR = 0x04;
inline constexpr int ATA_S_DRQ = 0x08;
inline constexpr int ATA_S_DSC = 0x10;
inline constexpr int ATA_S_DWF = 0x20;
inline constexpr int ATA_S_READY = 0x40;
inline constexpr int ATA_S_BUSY = 0x80;
inline constexpr int ATA_E_ILI = 0x01;
inline constexpr int ATA_E_ABORT = 0x04;
inline constexpr int ATA_E_ICRC = 0x80;
inline constexpr int ATA_SK_MASK = 0xf0;
inline constexpr int ATA_A_IDS = 0x02;
inline constexpr int ATA_A_RESET = 0x04;
inline constexpr int ATA_A_4BIT = 0x08;
inline constexpr int ATA_A_HOB = 0x80;
inline constexpr int ATA_D_IBM = 0xa0;
inline constexpr int ATA_D_LBA = 0x40;
inline constexpr int ATA_I_CMD = 0x01;
inline constexpr int ATA_I_IN = 0x02;

// ATAPI transfer phases: (status & DRQ) | (reason & 3).
inline constexpr int ATAPI_P_READ = ATA_S_DRQ | ATA_I_IN;
inline constexpr int ATAPI_P_WRITE = ATA_S_DRQ;
inline constexpr int ATAPI_P_CMDOUT = ATA_S_DRQ | ATA_I_CMD;
inline constexpr int ATAPI_P_DONEDRQ = ATA_S_DRQ | ATA_I_CMD | ATA_I_IN;
inline constexpr int ATAPI_P_ABORT = 0;
inline constexpr int ATAPI_P_DONE = ATA_I_CMD | ATA_I_IN;

// ATA commands.
inline constexpr int ATA_NOP = 0x00;
inline constexpr int ATA_DEVICE_RESET = 0x08;
inline constexpr int ATA_READ = 0x20;
inline constexpr int ATA_READ48 = 0x24;
inline constexpr int ATA_READ_DMA48 = 0x25;
inline constexpr int ATA_READ_DMA_QUEUED48 = 0x26;
inline constexpr int ATA_READ_NATIVE_MAX_ADDRESS48 = 0x27;
inline constexpr int ATA_READ_MUL48 = 0x29;
inline constexpr int ATA_WRITE = 0x30;
inline constexpr int ATA_WRITE48 = 0x34;
inline constexpr int ATA_WRITE_DMA48 = 0x35;
inline constexpr int ATA_WRITE_DMA_QUEUED48 = 0x36;
inline constexpr int ATA_SET_MAX_ADDRESS48 = 0x37;
inline constexpr int ATA_WRITE_MUL48 = 0x39;
inline constexpr int ATA_SEEK = 0x70;
inline constexpr int ATA_PACKET_CMD = 0xa0;
inline constexpr int ATA_ATAPI_IDENTIFY = 0xa1;
inline constexpr int ATA_SERVICE = 0xa2;
inline constexpr int ATA_SMART_CMD = 0xb0;
inline constexpr int ATA_CFA_ERASE = 0xc0;
inline constexpr int ATA_READ_MUL = 0xc4;
inline constexpr int ATA_WRITE_MUL = 0xc5;
inline constexpr int ATA_SET_MULTI = 0xc6;
inline constexpr int ATA_READ_DMA_QUEUED = 0xc7;
inline constexpr int ATA_READ_DMA = 0xc8;
inline constexpr int ATA_WRITE_DMA = 0xca;
inline constexpr int ATA_WRITE_DMA_QUEUED = 0xcc;
inline constexpr int ATA_STANDBY_IMMEDIATE = 0xe0;
inline constexpr int ATA_STANDBY_CMD = 0xe2;
inline constexpr int ATA_SLEEP = 0xe6;
inline constexpr int ATA_FLUSHCACHE = 0xe7;
inline constexpr int ATA_FLUSHCACHE48 = 0xea;
inline constexpr int ATA_ATA_IDENTIFY = 0xec;
inline constexpr int ATA_SETFEATURES = 0xef;
inline constexpr int ATA_READ_NATIVE_MAX_ADDRESS = 0xf8;
inline constexpr int ATA_SET_MAX_ADDRESS = 0xf9;

// SET FEATURES features.
inline constexpr int ATA_SF_ENAB_WCACHE = 0x02;
inline constexpr int ATA_SF_SETXFER = 0x03;
inline constexpr int ATA_SF_ENAB_APM = 0x05;
inline constexpr int ATA_SF_DIS_RCACHE = 0x55;
inline constexpr int ATA_SF_DIS_WCACHE = 0x82;
inline constexpr int ATA_SF_ENAB_RCACHE = 0xaa;

// ATAPI packet opcodes the layer itself issues.
inline constexpr int ATAPI_TEST_UNIT_READY = 0x00;
inline constexpr int ATAPI_REQUEST_SENSE = 0x03;
inline constexpr int ATAPI_READ = 0x08;
inline constexpr int ATAPI_WRITE = 0x0a;
inline constexpr int ATAPI_PREVENT_ALLOW = 0x1e;
inline constexpr int ATAPI_READ_CAPACITY = 0x25;
inline constexpr int ATAPI_READ_BIG = 0x28;
inline constexpr int ATAPI_WRITE_BIG = 0x2a;
inline constexpr int ATAPI_MODE_SENSE_BIG = 0x5a;
inline constexpr int ATAPI_SERVICE_ACTION_IN = 0x96;
inline constexpr int ATAPI_READ_CD = 0xbe;
inline constexpr int ATAPI_POLL_DSC = 0xff;

// Transfer modes.
inline constexpr int ATA_MODE_MASK = 0x0f;
inline constexpr int ATA_DMA_MASK = 0xf0;
inline constexpr int ATA_PIO = 0x00;
inline constexpr int ATA_PIO0 = 0x08;
inline constexpr int ATA_PIO1 = 0x09;
inline constexpr int ATA_PIO2 = 0x0a;
inline constexpr int ATA_PIO3 = 0x0b;
inline constexpr int ATA_PIO4 = 0x0c;
inline constexpr int ATA_PIO_MAX = 0x0f;
inline constexpr int ATA_DMA = 0x10;
inline constexpr int ATA_WDMA0 = 0x20;
inline constexpr int ATA_WDMA1 = 0x21;
inline constexpr int ATA_WDMA2 = 0x22;
inline constexpr int ATA_UDMA0 = 0x40;
inline constexpr int ATA_UDMA1 = 0x41;
inline constexpr int ATA_UDMA2 = 0x42;
inline constexpr int ATA_UDMA3 = 0x43;
inline constexpr int ATA_UDMA4 = 0x44;
inline constexpr int ATA_UDMA5 = 0x45;
inline constexpr int ATA_UDMA6 = 0x46;
inline constexpr int ATA_SA150 = 0x47;
inline constexpr int ATA_SA300 = 0x48;
inline constexpr int ATA_USB = 0x80;
inline constexpr int ATA_USB1 = 0x81;
inline constexpr int ATA_USB2 = 0x82;
inline constexpr int ATA_DMA_MAX = 0x4f;

// Channel flags, presence bits and state.
inline constexpr int ATA_NO_SLAVE = 0x01;
inline constexpr int ATA_USE_16BIT = 0x02;
inline constexpr int ATA_ATAPI_DMA_RO = 0x04;
inline constexpr int ATA_NO_48BIT_DMA = 0x08;
inline constexpr int ATA_ALWAYS_DMASTAT = 0x10;
inline constexpr int ATA_ATA_MASTER = 0x01;
inline constexpr int ATA_ATA_SLAVE = 0x02;
inline constexpr int ATA_ATAPI_MASTER = 0x04;
inline constexpr int ATA_ATAPI_SLAVE = 0x08;
inline constexpr int ATA_IDLE = 0x0000;
inline constexpr int ATA_ACTIVE = 0x0001;
inline constexpr int ATA_STALL_QUEUE = 0x0002;
inline constexpr int ATA_LF_LOCK = 0x0001;
inline constexpr int ATA_LF_UNLOCK = 0x0002;
inline constexpr int ATA_LF_WHICH = 0x0004;

// Device positions and flags.
inline constexpr int ATA_MASTER = 0x00;
inline constexpr int ATA_SLAVE = 0x10;
inline constexpr int ATA_D_USE_CHS = 0x0001;
inline constexpr int ATA_D_MEDIA_CHANGED = 0x0002;
inline constexpr int ATA_D_48BIT_ACTIVE = 0x0008;
inline constexpr int ATA_D_SLOW_WRITE = 0x9000;

// Request flags.
enum : uint32_t {
  ATA_R_CONTROL = 0x00000001,
  ATA_R_READ = 0x00000002,
  ATA_R_WRITE = 0x00000004,
  ATA_R_ATAPI = 0x00000008,
  ATA_R_DMA = 0x00000010,
  ATA_R_QUIET = 0x00000020,
  ATA_R_TIMEOUT = 0x00000040,
  ATA_R_ORDERED = 0x00000100,
  ATA_R_AT_HEAD = 0x00000200,
  ATA_R_REQUEUE = 0x00000400,
  ATA_R_THREAD = 0x00000800,
  ATA_R_DIRECT = 0x00001000,
  ATA_R_DEBUG = 0x10000000,
  ATA_R_DANGER1 = 0x20000000,
  ATA_R_DANGER2 = 0x40000000,
};

// IDENTIFY data, as 256 little-endian words (the standard's layout).
struct ata_params {
  uint16_t w[256];
  uint16_t config() const { return w[0]; }
  uint16_t cylinders() const { return w[1]; }
  uint16_t heads() const { return w[3]; }
  uint16_t sectors() const { return w[6]; }
  char *serial() { return reinterpret_cast<char *>(&w[10]); }
  char *revision() { return reinterpret_cast<char *>(&w[23]); }
  char *model() { return reinterpret_cast<char *>(&w[27]); }
  const char *model() const { return reinterpret_cast<const char *>(&w[27]); }
  const char *revision() const { return reinterpret_cast<const char *>(&w[23]); }
};
static_assert(sizeof(struct ata_params) == 512);

// IDENTIFY words and bits the layer reads.
inline constexpr int ATA_PROTO_ATAPI = 0x8000;
inline constexpr int ATA_PROTO_MASK = 0x8003;
inline constexpr int ATA_PROTO_ATAPI_12 = 0x8000;
inline constexpr int ATA_DRQ_MASK = 0x0060;
inline constexpr int ATA_DRQ_INTR = 0x0020;
inline constexpr int ATA_ATAPI_TYPE_MASK = 0x1f00;
inline constexpr int ATA_CFA_MAGIC1 = 0x844a;
inline constexpr int ATA_CFA_MAGIC2 = 0x848a;
inline constexpr int ATA_FLAG_54_58 = 0x0001;
inline constexpr int ATA_FLAG_64_70 = 0x0002;
inline constexpr int ATA_FLAG_88 = 0x0004;
inline constexpr int ATA_SUPPORT_LOOKAHEAD = 0x0040;  // word 82
inline constexpr int ATA_SUPPORT_WRITECACHE = 0x0020;
inline constexpr int ATA_SUPPORT_APM = 0x0008;  // word 83
inline constexpr int ATA_SUPPORT_ADDRESS48 = 0x0400;
inline constexpr int ATA_SUPPORT_FLUSHCACHE = 0x1000;
inline constexpr int ATA_CABLE_ID = 0x2000;  // word 93

struct ata_channel;
struct ata_request;
struct ata_dma_engine;

// One register: a bus resource and a byte offset in it.
struct ata_resource {
  struct rman_resource *res;
  int offset;
};

// A channel's hardware operations.
struct ata_hw_ops {
  int (*status)(device_t dev);
  int (*begin_transaction)(struct ata_request *request);
  int (*end_transaction)(struct ata_request *request);
  int (*command)(struct ata_request *request);
};

// A channel's bus-master engine (the attachments build it). The
// operations take the channel device.
struct ata_dma_engine {
  bus_dma_tag_t dmatag;
  bus_dma_tag_t sg_tag;
  bus_dmamap_t sg_map;
  void *sg;
  uint64_t sg_bus;
  bus_dma_tag_t data_tag;
  bus_dmamap_t data_map;
  bus_dma_tag_t work_tag;
  bus_dmamap_t work_map;
  void *work;
  uint64_t work_bus;
  u_int alignment, boundary, segsize, max_iosize, cur_iosize;
  int flags;
  void (*alloc)(device_t dev);
  void (*free)(device_t dev);
  void (*setprd)(void *xsc, bus_dma_segment_t *segs, int nsegs, int error);
  int (*load)(device_t dev, caddr_t data, int32_t count, int dir, void *addr, int *nsegs);
  int (*unload)(device_t dev);
  int (*start)(device_t dev);
  int (*stop)(device_t dev);
  void (*reset)(device_t dev);
};
// What a load hands the engine's setprd: the table to fill; the segment
// count and the mapping error come back.
struct ata_dmasetprd_args {
  void *table;
  int nsegs;
  int error;
};

enum { ATA_DMA_READ = 0x01, ATA_DMA_LOADED = 0x02, ATA_DMA_ACTIVE = 0x04 };

struct ata_channel {
  device_t dev;
  int unit;
  struct ata_resource r_io[ATA_MAX_RES];
  struct rman_resource *r_irq;
  void *ih;
  struct ata_hw_ops hw;
  struct ata_dma_engine *dma;
  int flags;
  int devices;
  struct mtx state_mtx;  // guards state, running and the hardware in a transaction
  int state;
  struct mtx queue_mtx;  // guards the queue and the freeze point; before state_mtx
  tailq_head<struct ata_request> ata_queue;
  struct ata_request *freezepoint;
  struct ata_request *running;
  struct ata_device *made[2];  // the records made for the master and the slave
};

struct ata_device {
  device_t dev;
  int unit;
  struct ata_params param;
  int mode;
  int max_iosize;
  int flags;
};

struct ata_composite {
  struct mtx lock;
  uint32_t rd_needed, rd_done, wr_needed, wr_depend, wr_done;
  struct ata_request *request[32];
  uint32_t residual;
};

struct ata_request {
  device_t dev;
  device_t parent;
  union {
    struct {
      uint8_t command;
      uint16_t feature;
      uint16_t count;
      uint64_t lba;
    } ata;
    struct {
      uint8_t ccb[16];
      uint8_t sense[18];
      uint8_t saved_cmd;
    } atapi;
  } u;
  uint32_t bytecount;
  uint32_t transfersize;
  caddr_t data;
  int flags;
  uint8_t status, error, dmastat;
  uint32_t donecount;
  int result;
  void (*callback)(struct ata_request *request);
  struct sema done;
  int retries;
  int timeout;
  struct callout callout;
  struct task task;
  struct bio *bio;
  int this_;
  struct ata_composite *composite;
  void *driver;
  tailq_entry<struct ata_request> chain;
};

// A channel's queue of waiting requests.
using ata_rq = tailq<struct ata_request, &ata_request::chain>;
inline ata_rq &ata_queue_of(struct ata_channel *ch) { return ata_rq::of(ch->ata_queue); }

MALLOC_DECLARE(M_ATA);
MALLOC_DECLARE(M_ATADMA);

// Register access through a channel's map.
uint8_t ATA_IDX_INB(struct ata_channel *ch, int idx);
uint16_t ATA_IDX_INW(struct ata_channel *ch, int idx);
uint32_t ATA_IDX_INL(struct ata_channel *ch, int idx);
void ATA_IDX_OUTB(struct ata_channel *ch, int idx, uint8_t v);
void ATA_IDX_OUTW(struct ata_channel *ch, int idx, uint16_t v);
void ATA_IDX_OUTL(struct ata_channel *ch, int idx, uint32_t v);
// A register of a controller's own block (width 1, 2 or 4 bytes).
uint32_t ata_res_read(struct rman_resource *res, int offset, int width);
void ata_res_write(struct rman_resource *res, int offset, int width, uint32_t v);
void ATA_IDX_INSW_STRM(struct ata_channel *ch, int idx, void *buf, int count);
void ATA_IDX_INSL_STRM(struct ata_channel *ch, int idx, void *buf, int count);
void ATA_IDX_OUTSW_STRM(struct ata_channel *ch, int idx, const void *buf, int count);
void ATA_IDX_OUTSL_STRM(struct ata_channel *ch, int idx, const void *buf, int count);

__BEGIN_DECLS
extern devclass_t ata_devclass;
extern int ata_dma, atapi_dma, ata_wc;
extern int ata_delay_select;
extern int (*ata_raid_ioctl_func)(u_long cmd, caddr_t data);

// The request zones.
void ata_init(void);
void ata_uninit(void);

// Channel life cycle.
int ata_probe(device_t dev);
int ata_attach(device_t dev);
int ata_detach(device_t dev);
int ata_reinit(device_t dev);
int ata_suspend(device_t dev);
int ata_resume(device_t dev);
int ata_interrupt(void *data);
int ata_identify(device_t dev);
void ata_default_registers(device_t dev);
void ata_udelay(int interval);
// The ISA attachment's probe (taskfile and control ports from the bus).
int ata_isa_probe(device_t dev);
// The PC Card attachment: a fixed-disk function or a known adapter; the
// taskfile and control register from the function's I/O window.
int ata_pccard_probe(device_t dev);
int ata_pccard_attach(device_t dev);
int ata_pccard_detach(device_t dev);
// Deletes a channel's children with the device records made for them.
void ata_delete_children(device_t dev);
// True on the channel that the board's programmable logic shares.
bool ata_cpld_channel(device_t dev);

// The disk number of an "ad" child (its boot-list slot), -1 for others.
int ad_position(device_t child);
// Callback of asynchronous control commands (the disk driver's).
void ad_controlcmd_done(struct ata_request *request);
// The control device /dev/ata.
void ata_cdev_create(void);
void ata_cdev_destroy(void);

// Devices.
int ata_getparam(struct ata_device *atadev, int init);
int ata_pmode(const struct ata_params *ap);
int ata_wmode(const struct ata_params *ap);
int ata_umode(const struct ata_params *ap);
int ata_limit_mode(struct ata_device *atadev, int mode, int maxmode);
const char *ata_mode2str(int mode);
void bswap(int8_t *buf, int len);
void btrim(int8_t *buf, int len);
void bpack(int8_t *src, int8_t *dst, int len);
// Cleans the strings of IDENTIFY data; ENXIO when the model is unprintable.
int ata_clean_params(struct ata_params *ap);
// The first mode of a newly identified device.
int ata_first_mode(struct ata_channel *ch, const struct ata_params *ap);

// Requests.
struct ata_request *ata_alloc_request(void);
void ata_free_request(struct ata_request *request);
void ata_queue_request(struct ata_request *request);
int ata_controlcmd(device_t dev, uint8_t command, uint16_t feature, uint64_t lba, uint16_t count);
int ata_atapicmd(device_t dev, const uint8_t *ccb, caddr_t data, int count, int flags, int timeout);
void ata_start(device_t dev);
void ata_finish(struct ata_request *request);
void ata_completed(void *context, int dummy);
void ata_timeout(void *arg);
void ata_fail_requests(device_t dev);
const char *ata_cmd2str(struct ata_request *request);
const char *ata_skey2str(uint8_t skey);
void ata_sort_queue(struct ata_channel *ch, struct ata_request *request);
uint64_t ata_get_lba(struct ata_request *request);

// The bus-master DMA engine.
void ata_dmainit(device_t dev);
int ata_dmaload(device_t dev, caddr_t data, int32_t count, int dir, void *addr, int *nsegs);
int ata_dmaunload(device_t dev);

// Chip code shared by the controllers.
bool ata_atapi(device_t dev);
void ata_print_cable(device_t dev, const char *who);
int ata_check_80pin(device_t dev, int mode);
int ata_mode2idx(int mode);
void ata_generic_setmode(device_t dev, int mode);
// Controller-wide exclusion of the channels (a chip's locking method):
// the channel unit that owns the controller, -1 when an unlock restarted
// a waiting channel.
int ata_serialize(device_t dev, int flags);
// Frees a controller's serialisation record when it detaches.
void ata_serialize_free(device_t ctlr);

// SATA links.
void ata_sata_phy_enable(struct ata_channel *ch);
int ata_sata_phy_reset(device_t dev);
int ata_sata_connect(struct ata_channel *ch);
void ata_sata_phy_check_events(device_t dev);
void ata_sata_setmode(device_t dev, int mode);
// Queues a hot-plug task for the channel (attach or detach).
void ata_sata_queue_event(device_t dev, bool attach);

// The PCI attachment's engine operations and interrupt test.
void ata_pci_dmainit(device_t dev);
// True for a controller in legacy mode (fixed ports and interrupts).
bool ata_legacy(device_t dev);
int ata_pci_status(device_t dev);

// Taskfile protocol.
void ata_generic_hw(device_t dev);
int ata_begin_transaction(struct ata_request *request);
int ata_end_transaction(struct ata_request *request);
int ata_generic_command(struct ata_request *request);
int ata_generic_status(device_t dev);
int ata_wait(struct ata_channel *ch, struct ata_device *atadev, uint8_t mask);
void ata_pio_read(struct ata_request *request, int length);
void ata_pio_write(struct ata_request *request, int length);
void ata_generic_reset(device_t dev);
void ata_modify_if_48bit(struct ata_request *request);
__END_DECLS

// Methods of the "ata" interface, supplied by a channel's parent (the
// first three) or by a child driver (reinit).
#define ATA_OPS(dev) (((kobj_t)(dev))->ops)
KOBJ_METHOD_DECLARE(ata_locking, ATA_LOCKING, int, (device_t channel, int mode), (channel, mode), ATA_OPS(channel))
KOBJ_METHOD_DECLARE(ata_setmode, ATA_SETMODE, void, (device_t channel, device_t dev), (channel, dev), ATA_OPS(channel))
KOBJ_METHOD_DECLARE(ata_reset, ATA_RESET, void, (device_t channel), (channel), ATA_OPS(channel))
KOBJ_METHOD_DECLARE(ata_reinit, ATA_REINIT, int, (device_t dev), (dev), ATA_OPS(dev))
