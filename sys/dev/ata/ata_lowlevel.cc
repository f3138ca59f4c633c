// The taskfile protocol of a parallel-ATA (or taskfile-compatible SATA)
// channel: selecting a device and loading its registers, ATA and ATAPI
// commands, PIO data phases, DMA transactions through the channel's
// engine, interrupt ownership, status waits, the channel reset with device
// detection, and the 48-bit forms of 28-bit commands.

#include "dev/ata/ata.h"

#include "machine/clock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/param.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Carries a request through a channel's taskfile registers in two halves. ata_begin_transaction
// picks ATA or ATAPI, PIO or DMA, issues the command through the channel's hook and either
// finishes at once (1) or arms the timeout and returns 0; ata_end_transaction then reads the
// status and returns 0 while more phases remain. PIO progress lives in the request's donecount and
// transfersize, which the move routines read and the end half advances. ata_modify_if_48bit must
// run before a command is loaded, because its per-device flag decides how registers are written
// and read back. Reset rebuilds the channel's device bits by polling master and slave.
int ata_delay_select = 1;
SYSCTL_DECL(_hw_re);
SYSCTL_INT(_hw_re, OID_AUTO, ata_delay_select, CTLFLAG_RW, &ata_delay_select, 0,
           "ATA delay value for switching between devices");

namespace {
struct ata_channel *channel_of(struct ata_request *r) {
  return static_cast<struct ata_channel *>(device_get_softc(r->parent));
}
struct ata_device *device_of(struct ata_request *r) {
  return static_cast<struct ata_device *>(device_get_softc(r->dev));
}
int packet_words(const struct ata_device *atadev) {
  return (atadev->param.config() & ATA_PROTO_MASK) == ATA_PROTO_ATAPI_12 ? 6 : 8;
}
void send_packet(struct ata_channel *ch, struct ata_request *request, struct ata_device *atadev) {
  ATA_IDX_OUTSW_STRM(ch, ATA_DATA, request->u.atapi.ccb, packet_words(atadev));
}
void arm_timeout(struct ata_request *request) {
  callout_reset(&request->callout, request->timeout * hz, ata_timeout, request);
}
// Loads the request's data into the DMA engine; 0 or the load's error.
int dma_load(struct ata_channel *ch, struct ata_request *request) {
  return ch->dma->load(request->parent, request->data, static_cast<int32_t>(request->bytecount),
                       request->flags & ATA_R_READ, ch->dma->sg, nullptr);
}
void dma_unload_if_loaded(struct ata_channel *ch, struct ata_request *request) {
  if (ch->dma != nullptr && (ch->dma->flags & ATA_DMA_LOADED)) (void)ch->dma->unload(request->parent);
}
}  // namespace

void ata_generic_hw(device_t dev) {
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  ch->hw.begin_transaction = ata_begin_transaction;
  ch->hw.end_transaction = ata_end_transaction;
  ch->hw.status = ata_generic_status;
  ch->hw.command = ata_generic_command;
}

// --- Transactions ----------------------------------------------------------

int ata_begin_transaction(struct ata_request *request) {
  struct ata_channel *ch = channel_of(request);
  struct ata_device *atadev = device_of(request);
  // On channels that can only read by ATAPI DMA, a write loses its DMA flag here, before kind is
  // computed, and so runs as PIO packet phases. All three bits must be set for this; an ATAPI DMA
  // read keeps its flag.
  if ((ch->flags & ATA_ATAPI_DMA_RO) &&
      (request->flags & (ATA_R_ATAPI | ATA_R_DMA | ATA_R_WRITE)) == (ATA_R_ATAPI | ATA_R_DMA | ATA_R_WRITE))
    request->flags &= ~ATA_R_DMA;

  // This can clear ATA_R_DMA when the channel lacks 48-bit DMA, so it has to come before kind is
  // derived from the flags.
  if (!(request->flags & ATA_R_ATAPI)) ata_modify_if_48bit(request);
  int kind = request->flags & ATA_R_ATAPI;
  if ((request->flags & ATA_R_DMA) && ch->dma != nullptr) kind |= ATA_R_DMA;

  switch (kind) {
    case 0:  // ATA PIO data and control commands
      if (ch->hw.command(request) != 0) {
        device_printf(request->dev, "error issuing %s command\n", ata_cmd2str(request));
        request->result = EIO;
        goto finished;
      }
      if (request->u.ata.command == ATA_DEVICE_RESET) {
        // Device reset is polled to its end here, not by interrupt: about a million 10-microsecond
        // steps, roughly 10 seconds. If the device is still busy then, the request finishes with
        // that last status.
        int timeout = 1000001;
        do {
          DELAY(10);
          request->status = ATA_IDX_INB(ch, ATA_STATUS);
        } while ((request->status & ATA_S_BUSY) && timeout--);
        if (request->status & ATA_S_ERROR) request->error = ATA_IDX_INB(ch, ATA_ERROR);
        goto finished;
      }
      if (request->flags & ATA_R_WRITE) {
        if (ata_wait(ch, atadev, ATA_S_READY | ATA_S_DRQ) < 0) {
          device_printf(request->dev, "timeout waiting for write DRQ\n");
          request->result = EIO;
          goto finished;
        }
        ata_pio_write(request, static_cast<int>(request->transfersize));
      }
      goto continues;

    case ATA_R_DMA:
      if (int error = dma_load(ch, request)) {
        device_printf(request->dev, "setting up DMA failed\n");
        request->result = error;
        goto finished;
      }
      if (ch->hw.command(request) != 0) {
        device_printf(request->dev, "error issuing %s command\n", ata_cmd2str(request));
        request->result = EIO;
        goto finished;
      }
      if (ch->dma->start != nullptr && ch->dma->start(request->parent) != 0) {
        device_printf(request->dev, "error starting DMA\n");
        request->result = EIO;
        goto finished;
      }
      goto continues;

    case ATA_R_ATAPI:
    case ATA_R_ATAPI | ATA_R_DMA:
      // ATAPI_POLL_DSC is not sent to the device: the unit is selected, and the DSC bit in the
      // alternate status answers, with EBUSY when it is clear. The request is over either way.
      if (request->u.atapi.ccb[0] == ATAPI_POLL_DSC) {
        ATA_IDX_OUTB(ch, ATA_DRIVE, static_cast<uint8_t>(ATA_D_IBM | atadev->unit));
        DELAY(10);
        if (!(ATA_IDX_INB(ch, ATA_ALTSTAT) & ATA_S_DSC)) request->result = EBUSY;
        goto finished;
      }
      if (kind & ATA_R_DMA) {
        if (int error = dma_load(ch, request)) {
          device_printf(request->dev, "setting up DMA failed\n");
          request->result = error;
          goto finished;
        }
      }
      if (ch->hw.command(request) != 0) {
        device_printf(request->dev, "error issuing ATA PACKET command\n");
        request->result = EIO;
        goto finished;
      }
      if ((kind & ATA_R_DMA) && ch->dma->start != nullptr && ch->dma->start(request->parent) != 0) {
        request->result = EIO;
        goto finished;
      }
      goto continues;
  }

continues:
  // Armed only once the command is out, so the finished path has no callout to stop. A return of 0
  // leaves completion to ata_end_transaction or the timeout.
  arm_timeout(request);
  return 0;

finished:
  dma_unload_if_loaded(ch, request);
  return 1;
}

namespace {
// Finishes a DMA transaction; fault_bits are the status bits that count
// as an error.
int end_dma(struct ata_channel *ch, struct ata_request *request, uint8_t fault_bits) {
  // The engine is stopped before the buffer is unloaded, so it no longer touches memory whose
  // mapping is going away.
  if (ch->dma->stop != nullptr) request->dmastat = static_cast<uint8_t>(ch->dma->stop(request->parent));
  // A device fault wins over the engine's own. With only dmastat bit 0x02 set, ATA_S_ERROR is
  // added to the status so the request still counts as failed. donecount is set to bytecount only
  // when neither fault nor timeout is seen; partial DMA progress is not reported.
  if (request->status & fault_bits)
    request->error = ATA_IDX_INB(ch, ATA_ERROR);
  else if (request->dmastat & 0x02)
    request->status |= ATA_S_ERROR;
  else if (!(request->flags & ATA_R_TIMEOUT))
    request->donecount = request->bytecount;
  (void)ch->dma->unload(request->parent);
  return 1;
}

// The phase size that stays inside the buffer: the device may announce
// more than the request has room for.
int phase_size(struct ata_request *request, int length) {
  // For example, with transfersize 4096, an announced 4096 and 1000 bytes of room left, the result
  // is 1000; a donecount beyond bytecount gives 0 rather than a negative size.
  int size = min(static_cast<int>(request->transfersize), length);
  int room = static_cast<int>(request->bytecount) - static_cast<int>(request->donecount);
  if (room < 0) room = 0;
  return min(size, room);
}

// An ATAPI data phase of the announced length; the bytes moved.
uint32_t pio_phase(struct ata_request *request, int length, bool read) {
  // The move routines leave donecount alone; the caller adds the value returned here. They get the
  // full announced length, so that the bytes beyond the buffer are still drained or padded.
  int moved = phase_size(request, length);
  if (read)
    ata_pio_read(request, length);
  else
    ata_pio_write(request, length);
  return static_cast<uint32_t>(moved);
}

// The next PIO phase size.
void next_phase(struct ata_request *request) {
  // With bytecount 10000 and transfersize 4096 the phases are 4096, 4096 and 1808.
  request->transfersize = min(request->bytecount - request->donecount, request->transfersize);
}
}  // namespace

int ata_end_transaction(struct ata_request *request) {
  struct ata_channel *ch = channel_of(request);
  struct ata_device *atadev = device_of(request);
  int finished = 1;
  // Reading ATA_STATUS, unlike ATA_ALTSTAT, also clears the device's pending interrupt; the tests
  // below use this saved value.
  request->status = ATA_IDX_INB(ch, ATA_STATUS);
  int kind = request->flags & ATA_R_ATAPI;
  if ((request->flags & ATA_R_DMA) && ch->dma != nullptr) kind |= ATA_R_DMA;

  switch (kind) {
    case ATA_R_DMA:
      finished = end_dma(ch, request, ATA_S_ERROR);
      break;

    case ATA_R_ATAPI | ATA_R_DMA:
      finished = end_dma(ch, request, ATA_S_ERROR | ATA_S_DWF);
      break;

    case ATA_R_ATAPI: {
      int length = ATA_IDX_INB(ch, ATA_CYL_LSB) | ATA_IDX_INB(ch, ATA_CYL_MSB) << 8;
      if (request->flags & ATA_R_TIMEOUT) break;
      // DRQ from the status and the two reason bits form one value that names the phase, so a
      // single switch covers packet, data and completion.
      int phase = (request->status & ATA_S_DRQ) | (ATA_IDX_INB(ch, ATA_IREASON) & (ATA_I_CMD | ATA_I_IN));
      switch (phase) {
        case ATAPI_P_CMDOUT:
          DELAY(10);
          if (!(ATA_IDX_INB(ch, ATA_ALTSTAT) & ATA_S_DRQ)) {
            device_printf(request->dev, "command interrupt without DRQ\n");
            request->status = ATA_S_ERROR;
            break;
          }
          // Devices that interrupt to ask for the packet get it here, since ata_generic_command
          // returned before sending it.
          send_packet(ch, request, atadev);
          return 0;

        case ATAPI_P_WRITE:
          if (request->flags & ATA_R_READ) {
            request->status = ATA_S_ERROR;
            device_printf(request->dev, "%s trying to write on read buffer\n", ata_cmd2str(request));
            break;
          }
          request->donecount += pio_phase(request, length, false);
          next_phase(request);
          return 0;

        case ATAPI_P_READ:
          if (request->flags & ATA_R_WRITE) {
            request->status = ATA_S_ERROR;
            device_printf(request->dev, "%s trying to read on write buffer\n", ata_cmd2str(request));
            break;
          }
          request->donecount += pio_phase(request, length, true);
          next_phase(request);
          return 0;

        case ATAPI_P_DONEDRQ:
          device_printf(request->dev, "WARNING - %s DONEDRQ non conformant device\n", ata_cmd2str(request));
          // The device signals completion yet still holds DRQ, so one last phase is moved for data
          // requests; without a data direction nothing says which way the bytes should go, and it
          // becomes an error. The fall-through then collects the error register.
          if (request->flags & (ATA_R_READ | ATA_R_WRITE)) {
            request->donecount += pio_phase(request, length, request->flags & ATA_R_READ);
          } else {
            request->status = ATA_S_ERROR;
          }
          [[fallthrough]];

        case ATAPI_P_ABORT:
        case ATAPI_P_DONE:
          if (request->status & (ATA_S_ERROR | ATA_S_DWF)) request->error = ATA_IDX_INB(ch, ATA_ERROR);
          break;

        default:
          device_printf(request->dev, "unknown transfer phase\n");
          request->status = ATA_S_ERROR;
      }
      break;
    }

    default: {  // ATA PIO data and control commands
      if (request->flags & ATA_R_TIMEOUT) break;
      if (request->flags & ATA_R_CONTROL) {
        if (atadev->flags & ATA_D_48BIT_ACTIVE) {
          // With HOB set the registers show the high-order bytes; clearing it shows the low ones.
          // Count and lba are built from both reads: sector 0x45 then 0xab puts 0x45 at bits 24 to
          // 31 and 0xab at bits 0 to 7. This replaces the request's own values, even when the
          // command failed.
          ATA_IDX_OUTB(ch, ATA_CONTROL, ATA_A_4BIT | ATA_A_HOB);
          request->u.ata.count = static_cast<uint16_t>(ATA_IDX_INB(ch, ATA_COUNT) << 8);
          request->u.ata.lba = static_cast<uint64_t>(ATA_IDX_INB(ch, ATA_SECTOR)) << 24 |
                               static_cast<uint64_t>(ATA_IDX_INB(ch, ATA_CYL_LSB)) << 32 |
                               static_cast<uint64_t>(ATA_IDX_INB(ch, ATA_CYL_MSB)) << 40;
          ATA_IDX_OUTB(ch, ATA_CONTROL, ATA_A_4BIT);
          request->u.ata.count |= ATA_IDX_INB(ch, ATA_COUNT);
          request->u.ata.lba |= static_cast<uint64_t>(ATA_IDX_INB(ch, ATA_SECTOR)) |
                                static_cast<uint64_t>(ATA_IDX_INB(ch, ATA_CYL_LSB)) << 8 |
                                static_cast<uint64_t>(ATA_IDX_INB(ch, ATA_CYL_MSB)) << 16;
        } else {
          request->u.ata.count = ATA_IDX_INB(ch, ATA_COUNT);
          request->u.ata.lba = static_cast<uint64_t>(ATA_IDX_INB(ch, ATA_SECTOR)) |
                               static_cast<uint64_t>(ATA_IDX_INB(ch, ATA_CYL_LSB)) << 8 |
                               static_cast<uint64_t>(ATA_IDX_INB(ch, ATA_CYL_MSB)) << 16 |
                               static_cast<uint64_t>(ATA_IDX_INB(ch, ATA_DRIVE) & 0xf) << 24;
        }
      }
      if (request->status & ATA_S_ERROR) {
        request->error = ATA_IDX_INB(ch, ATA_ERROR);
        break;
      }
      if (request->flags & (ATA_R_READ | ATA_R_WRITE)) {
        if (request->flags & ATA_R_READ) {
          // Packet devices need not show READY while answering identify, so only DRQ is required
          // for that command.
          uint8_t mask = request->u.ata.command == ATA_ATAPI_IDENTIFY ? ATA_S_DRQ : (ATA_S_READY | ATA_S_DRQ);
          if (ata_wait(ch, atadev, mask) < 0) {
            device_printf(request->dev, "timeout waiting for read DRQ\n");
            request->result = EIO;
            break;
          }
          ata_pio_read(request, static_cast<int>(request->transfersize));
        }
        // For a read this counts the block just moved; for a write, the block sent earlier, which
        // the device has now taken.
        request->donecount += request->transfersize;
        if (request->bytecount > request->donecount) {
          next_phase(request);
          if (request->flags & ATA_R_WRITE) {
            if (ata_wait(ch, atadev, ATA_S_READY | ATA_S_DRQ) < 0) {
              device_printf(request->dev, "timeout waiting for write DRQ\n");
              request->status = ATA_IDX_INB(ch, ATA_STATUS);
              break;
            }
            ata_pio_write(request, static_cast<int>(request->transfersize));
          }
          return 0;
        }
      }
    }
  }
  // The early returns of 0 above leave the callout running, so one timeout covers all phases of
  // the request.
  if (finished) callout_stop(&request->callout);
  return finished;
}

// Returns 0 while the device is busy, after one more look 100 microseconds later. The alternate
// status is used because reading the main one would clear the interrupt that ata_end_transaction
// has yet to handle.
int ata_generic_status(device_t dev) {
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  if (ATA_IDX_INB(ch, ATA_ALTSTAT) & ATA_S_BUSY) {
    DELAY(100);
    if (ATA_IDX_INB(ch, ATA_ALTSTAT) & ATA_S_BUSY) return 0;
  }
  return 1;
}

// Negative means a timeout: -2 if BUSY did not clear in about a second, -3 if the mask bits did
// not all appear in the further 50 milliseconds (5000 polls of 10 microseconds). Otherwise the
// result is the error bit, zero or positive, so callers testing for < 0 treat a device error as a
// completed wait.
int ata_wait(struct ata_channel *ch, struct ata_device *atadev, uint8_t mask) {
  uint8_t status = 0;
  DELAY(1);
  int timeout = 0;
  while (timeout < 1000000) {
    status = ATA_IDX_INB(ch, ATA_ALTSTAT);
    if (status == 0xff) {
      // A floating bus: select the device again and give it time.
      ATA_IDX_OUTB(ch, ATA_DRIVE, static_cast<uint8_t>(ATA_D_IBM | atadev->unit));
      timeout += 1000;
      DELAY(1000);
      continue;
    }
    if (!(status & ATA_S_BUSY)) break;
    if (timeout > 1000) {
      timeout += 1000;
      DELAY(1000);
    } else {
      timeout += 10;
      DELAY(10);
    }
  }
  if (timeout >= 1000000) return -2;
  if (!mask) return status & ATA_S_ERROR;
  DELAY(1);
  for (int polls = 0; polls < 5000; polls++) {
    status = ATA_IDX_INB(ch, ATA_ALTSTAT);
    if ((status & mask) == mask) return status & ATA_S_ERROR;
    DELAY(10);
  }
  return -3;
}

int ata_generic_command(struct ata_request *request) {
  struct ata_channel *ch = channel_of(request);
  struct ata_device *atadev = device_of(request);
  DELAY(ata_delay_select);
  ATA_IDX_OUTB(ch, ATA_DRIVE, static_cast<uint8_t>(ATA_D_IBM | ATA_D_LBA | atadev->unit));
  ATA_IDX_OUTB(ch, ATA_DRIVE, static_cast<uint8_t>(ATA_D_IBM | ATA_D_LBA | atadev->unit));
  if (ata_wait(ch, atadev, 0) < 0) {
    device_printf(request->dev, "timeout waiting to issue command\n");
    return -1;
  }
  // Also turns device interrupts back on after ata_generic_reset, which leaves ATA_A_IDS set.
  ATA_IDX_OUTB(ch, ATA_CONTROL, ATA_A_4BIT);

  if (request->flags & ATA_R_ATAPI) {
    if (request->flags & ATA_R_DMA) {
      ATA_IDX_OUTB(ch, ATA_FEATURE, 0x01);
      ATA_IDX_OUTB(ch, ATA_CYL_LSB, 0);
      ATA_IDX_OUTB(ch, ATA_CYL_MSB, 0);
    } else {
      ATA_IDX_OUTB(ch, ATA_FEATURE, 0);
      // For PIO the cylinder registers tell the device the largest byte count per data phase; it
      // may announce less, which ata_end_transaction reads back from the same registers.
      ATA_IDX_OUTB(ch, ATA_CYL_LSB, static_cast<uint8_t>(request->transfersize));
      ATA_IDX_OUTB(ch, ATA_CYL_MSB, static_cast<uint8_t>(request->transfersize >> 8));
    }
    ATA_IDX_OUTB(ch, ATA_COMMAND, ATA_PACKET_CMD);
    // A device of this type interrupts when it wants the packet, and ata_end_transaction sends it.
    // Others are polled below for up to 5000 steps of 20 microseconds, 100 milliseconds.
    if ((atadev->param.config() & ATA_DRQ_MASK) == ATA_DRQ_INTR) return 0;
    int timeout;
    for (timeout = 5000; timeout > 0; timeout--) {
      int reason = ATA_IDX_INB(ch, ATA_IREASON);
      int status = ATA_IDX_INB(ch, ATA_STATUS);
      if (((reason & (ATA_I_CMD | ATA_I_IN)) | (status & (ATA_S_DRQ | ATA_S_BUSY))) == ATAPI_P_CMDOUT) break;
      DELAY(20);
    }
    if (timeout <= 0) {
      device_printf(request->dev, "timeout waiting for ATAPI ready\n");
      request->result = EIO;
      return -1;
    }
    DELAY(10);
    send_packet(ch, request, atadev);
    return 0;
  }

  uint64_t lba = request->u.ata.lba;
  if (atadev->flags & ATA_D_48BIT_ACTIVE) {
    // Each register holds two bytes, and the one written first becomes the high-order byte, so the
    // pairs must keep this order. For lba 0x0123456789ab the sector register gets 0x45 then 0xab,
    // the low cylinder 0x23 then 0x89, the high cylinder 0x01 then 0x67.
    ATA_IDX_OUTB(ch, ATA_FEATURE, static_cast<uint8_t>(request->u.ata.feature >> 8));
    ATA_IDX_OUTB(ch, ATA_FEATURE, static_cast<uint8_t>(request->u.ata.feature));
    ATA_IDX_OUTB(ch, ATA_COUNT, static_cast<uint8_t>(request->u.ata.count >> 8));
    ATA_IDX_OUTB(ch, ATA_COUNT, static_cast<uint8_t>(request->u.ata.count));
    ATA_IDX_OUTB(ch, ATA_SECTOR, static_cast<uint8_t>(lba >> 24));
    ATA_IDX_OUTB(ch, ATA_SECTOR, static_cast<uint8_t>(lba));
    ATA_IDX_OUTB(ch, ATA_CYL_LSB, static_cast<uint8_t>(lba >> 32));
    ATA_IDX_OUTB(ch, ATA_CYL_LSB, static_cast<uint8_t>(lba >> 8));
    ATA_IDX_OUTB(ch, ATA_CYL_MSB, static_cast<uint8_t>(lba >> 40));
    ATA_IDX_OUTB(ch, ATA_CYL_MSB, static_cast<uint8_t>(lba >> 16));
    ATA_IDX_OUTB(ch, ATA_DRIVE, static_cast<uint8_t>(ATA_D_LBA | atadev->unit));
  } else {
    ATA_IDX_OUTB(ch, ATA_FEATURE, static_cast<uint8_t>(request->u.ata.feature));
    // A count of 256 is written as 0, which 28-bit commands take to mean 256 sectors.
    ATA_IDX_OUTB(ch, ATA_COUNT, static_cast<uint8_t>(request->u.ata.count));
    if (atadev->flags & ATA_D_USE_CHS) {
      const struct ata_params &p = atadev->param;
      uint32_t heads, sectors;
      if (p.w[53] & ATA_FLAG_54_58) {
        heads = p.w[55];
        sectors = p.w[56];
      } else {
        heads = p.heads();
        sectors = p.sectors();
      }
      if (heads == 0 || sectors == 0) return -1;  // no geometry to address by
      // Sectors count from 1, cylinders and heads from 0. With 16 heads and 63 sectors, lba 10000
      // is cylinder 9, head 14, sector 47.
      uint32_t cyl = static_cast<uint32_t>(lba / (sectors * heads));
      ATA_IDX_OUTB(ch, ATA_SECTOR, static_cast<uint8_t>(lba % sectors + 1));
      ATA_IDX_OUTB(ch, ATA_CYL_LSB, static_cast<uint8_t>(cyl));
      ATA_IDX_OUTB(ch, ATA_CYL_MSB, static_cast<uint8_t>(cyl >> 8));
      ATA_IDX_OUTB(ch, ATA_DRIVE,
                   static_cast<uint8_t>(ATA_D_IBM | atadev->unit | (((lba % (sectors * heads)) / sectors) & 0xf)));
    } else {
      ATA_IDX_OUTB(ch, ATA_SECTOR, static_cast<uint8_t>(lba));
      ATA_IDX_OUTB(ch, ATA_CYL_LSB, static_cast<uint8_t>(lba >> 8));
      ATA_IDX_OUTB(ch, ATA_CYL_MSB, static_cast<uint8_t>(lba >> 16));
      ATA_IDX_OUTB(ch, ATA_DRIVE, static_cast<uint8_t>(ATA_D_IBM | ATA_D_LBA | atadev->unit | ((lba >> 24) & 0x0f)));
    }
  }
  ATA_IDX_OUTB(ch, ATA_COMMAND, request->u.ata.command);
  return 0;
}

// --- PIO data --------------------------------------------------------------

namespace {
// Moves size bytes between the buffer and the data register.
void pio_move(struct ata_channel *ch, struct ata_request *request, int size, bool read) {
  // donecount is the offset, so phases continue where the last one ended. Sizes not divisible by
  // 4, such as 18, go as 16-bit words, here 9, as does everything on ATA_USE_16BIT channels.
  caddr_t at = request->data + request->donecount;
  bool dwords = !(ch->flags & ATA_USE_16BIT) && (size % sizeof(int32_t)) == 0;
  if (read) {
    if (dwords)
      ATA_IDX_INSL_STRM(ch, ATA_DATA, at, size / 4);
    else
      ATA_IDX_INSW_STRM(ch, ATA_DATA, at, size / 2);
  } else {
    if (dwords)
      ATA_IDX_OUTSL_STRM(ch, ATA_DATA, at, size / 4);
    else
      ATA_IDX_OUTSW_STRM(ch, ATA_DATA, at, size / 2);
  }
}
}  // namespace

void ata_pio_read(struct ata_request *request, int length) {
  struct ata_channel *ch = channel_of(request);
  int size = phase_size(request, length);
  pio_move(ch, request, size, true);
  if (length > size) {
    device_printf(request->dev, "WARNING - %s read data overrun %d>%d\n", ata_cmd2str(request), length, size);
    // The device must be emptied of everything it announced, or DRQ would stay set; the surplus is
    // read and dropped.
    for (int resid = size; resid < length; resid += sizeof(int16_t)) (void)ATA_IDX_INW(ch, ATA_DATA);
  }
}

void ata_pio_write(struct ata_request *request, int length) {
  struct ata_channel *ch = channel_of(request);
  struct ata_device *atadev = device_of(request);
  int size = phase_size(request, length);
  if ((atadev->flags & ATA_D_SLOW_WRITE) == ATA_D_SLOW_WRITE && request->bytecount > DEV_BSIZE) DELAY(250);
  pio_move(ch, request, size, false);
  if (length > size) {
    device_printf(request->dev, "WARNING - %s write data underrun %d>%d\n", ata_cmd2str(request), length, size);
    for (int resid = size; resid < length; resid += sizeof(int16_t)) ATA_IDX_OUTW(ch, ATA_DATA, 0);
  }
}

// --- Reset and detection ---------------------------------------------------

namespace {
// Rejects a status with its top five bits all set, as on a floating bus (0xff), and the value
// 0xa5. 0x50 passes, and so does 0x00, so an empty position may still be probed.
bool answers(uint8_t status) { return (status & 0xf8) != 0xf8 && status != 0xa5; }

// present_mask is the side's bit in the reset loop's mask; ata_bit and atapi_bit are what it adds
// to ch->devices. fmt must take four values: status, error and the two cylinder bytes.
struct probe_side {
  uint8_t select;
  int present_mask, ata_bit, atapi_bit;
  const char *fmt;
};

// One look at a busy side; false when it drops out of the mask.
void look(struct ata_channel *ch, device_t dev, const probe_side &s, int pass, int &mask, uint8_t &stat) {
  ATA_IDX_OUTB(ch, ATA_DRIVE, s.select);
  DELAY(10);
  uint8_t err = ATA_IDX_INB(ch, ATA_ERROR);
  uint8_t lsb = ATA_IDX_INB(ch, ATA_CYL_LSB);
  uint8_t msb = ATA_IDX_INB(ch, ATA_CYL_MSB);
  stat = ATA_IDX_INB(ch, ATA_STATUS);
  if (bootverbose) device_printf(dev, s.fmt, stat, err, lsb, msb);
  // Four equal registers suggest nothing is driving the bus. The side is given up once that is
  // seen after pass 10, or after pass 100 while BUSY is set.
  if (stat == err && lsb == err && msb == err && pass > ((stat & ATA_S_BUSY) ? 100 : 10)) mask &= ~s.present_mask;
  if (!(stat & ATA_S_BUSY)) {
    // After a reset the error register holds a diagnostic code; bit 7 is masked off because on the
    // master it reports on the slave. 0x14 and 0xeb are the packet-device signature, and anything
    // else needs READY to count as a disk.
    if ((err & 0x7f) == ATA_E_ILI) {
      if (lsb == 0x14 && msb == 0xeb) {
        ch->devices |= s.atapi_bit;
      } else if (stat & ATA_S_READY) {
        ch->devices |= s.ata_bit;
      }
    } else if ((stat & 0x0f) && err == lsb && err == msb) {
      // BUSY is the reset loop's sign that a side is not settled, so setting it here buys another
      // look.
      stat |= ATA_S_BUSY;
    }
  }
}
}  // namespace

void ata_generic_reset(device_t dev) {
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  uint8_t ostat0 = 0, ostat1 = 0, stat0 = 0, stat1 = 0;
  int mask = 0;

  ATA_IDX_OUTB(ch, ATA_DRIVE, ATA_D_IBM | ATA_D_LBA | ATA_MASTER);
  DELAY(10);
  ostat0 = ATA_IDX_INB(ch, ATA_STATUS);
  if (answers(ostat0)) {
    stat0 = ATA_S_BUSY;
    mask |= 0x01;
  }
  if (!(ch->flags & ATA_NO_SLAVE)) {
    ATA_IDX_OUTB(ch, ATA_DRIVE, ATA_D_IBM | ATA_D_LBA | ATA_SLAVE);
    DELAY(10);
    ostat1 = ATA_IDX_INB(ch, ATA_STATUS);
    if (answers(ostat1)) {
      stat1 = ATA_S_BUSY;
      mask |= 0x02;
    }
  }
  if (bootverbose) device_printf(dev, "reset tp1 mask=%02x ostat0=%02x ostat1=%02x\n", mask, ostat0, ostat1);
  ch->devices = 0;
  if (!mask) return;

  ATA_IDX_OUTB(ch, ATA_DRIVE, ATA_D_IBM | ATA_D_LBA | ATA_MASTER);
  DELAY(10);
  ATA_IDX_OUTB(ch, ATA_CONTROL, ATA_A_IDS | ATA_A_RESET);
  DELAY(10000);
  ATA_IDX_OUTB(ch, ATA_CONTROL, ATA_A_IDS);
  DELAY(100000);
  (void)ATA_IDX_INB(ch, ATA_ERROR);

  static constexpr probe_side kMaster = {ATA_D_IBM | ATA_MASTER, 0x01, ATA_ATA_MASTER, ATA_ATAPI_MASTER,
                                         "stat0=0x%02x err=0x%02x lsb=0x%02x msb=0x%02x\n"};
  static constexpr probe_side kSlave = {ATA_D_IBM | ATA_SLAVE, 0x02, ATA_ATA_SLAVE, ATA_ATAPI_SLAVE,
                                        "stat1=0x%02x err=0x%02x lsb=0x%02x msb=0x%02x\n"};
  for (int pass = 0; pass < 310; pass++) {
    if ((mask & 0x01) && (stat0 & ATA_S_BUSY)) look(ch, dev, kMaster, pass, mask, stat0);
    // The slave waits until the master has settled or been dropped from the mask.
    if ((mask & 0x02) && (stat1 & ATA_S_BUSY) && !((mask & 0x01) && (stat0 & ATA_S_BUSY)))
      look(ch, dev, kSlave, pass, mask, stat1);

    if (mask == 0x00) break;
    // 0xff includes BUSY and would hold the loop to its end, so it is given up after pass 10, or
    // after pass 20 when both sides are present, where the other side is still waited for.
    if (mask == 0x01 && (!(stat0 & ATA_S_BUSY) || (stat0 == 0xff && pass > 10))) break;
    if (mask == 0x02 && (!(stat1 & ATA_S_BUSY) || (stat1 == 0xff && pass > 10))) break;
    if (mask == 0x03) {
      if (!(stat0 & ATA_S_BUSY) && !(stat1 & ATA_S_BUSY)) break;
      if (stat0 == 0xff && pass > 20) mask &= ~0x01;
      if (stat1 == 0xff && pass > 20) mask &= ~0x02;
    }
    DELAY(100000);
  }
  // %b (value, bit names) is the kernel's own conversion.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
  if (bootverbose)
    device_printf(dev, "reset tp2 stat0=%02x stat1=%02x devices=0x%b\n", stat0, stat1, ch->devices,
                  "\20\4ATAPI_SLAVE\3ATAPI_MASTER\2ATA_SLAVE\1ATA_MASTER");
#pragma GCC diagnostic pop
}

// --- 48-bit commands -------------------------------------------------------

void ata_modify_if_48bit(struct ata_request *request) {
  struct ata_channel *ch = channel_of(request);
  struct ata_device *atadev = device_of(request);
  // Cleared on each call, so a 48-bit request does not leave its register layout to the next one.
  atadev->flags &= ~ATA_D_48BIT_ACTIVE;
  if ((request->u.ata.lba < 0x0fffffff && request->u.ata.count <= 256) ||
      !(atadev->param.w[83] & ATA_SUPPORT_ADDRESS48))
    return;
  bool no_dma48 = ch->flags & ATA_NO_48BIT_DMA;
  // The PIO form that stands in for a DMA command on a channel without
  // 48-bit DMA.
  auto pio = [&](uint8_t mul, uint8_t single) {
    // With the DMA flag gone, ata_begin_transaction takes the PIO path; the multiple form is
    // chosen when a block is larger than DEV_BSIZE.
    request->flags &= ~ATA_R_DMA;
    return request->transfersize > DEV_BSIZE ? mul : single;
  };
  uint8_t command = request->u.ata.command;
  switch (command) {
    case ATA_READ: command = ATA_READ48; break;
    case ATA_READ_MUL: command = ATA_READ_MUL48; break;
    case ATA_READ_DMA:
    case ATA_READ_DMA_QUEUED:
      if (no_dma48)
        command = pio(ATA_READ_MUL48, ATA_READ48);
      else
        command = command == ATA_READ_DMA ? ATA_READ_DMA48 : ATA_READ_DMA_QUEUED48;
      break;
    case ATA_WRITE: command = ATA_WRITE48; break;
    case ATA_WRITE_MUL: command = ATA_WRITE_MUL48; break;
    case ATA_WRITE_DMA:
      command = no_dma48 ? pio(ATA_WRITE_MUL48, ATA_WRITE48) : ATA_WRITE_DMA48;
      break;
    case ATA_WRITE_DMA_QUEUED:
      if (no_dma48) {
        request->flags &= ~ATA_R_DMA;
        command = ATA_WRITE48;
      } else {
        command = ATA_WRITE_DMA_QUEUED48;
      }
      break;
    case ATA_FLUSHCACHE: command = ATA_FLUSHCACHE48; break;
    case ATA_READ_NATIVE_MAX_ADDRESS: command = ATA_READ_NATIVE_MAX_ADDRESS48; break;
    case ATA_SET_MAX_ADDRESS: command = ATA_SET_MAX_ADDRESS48; break;
    default: return;
  }
  request->u.ata.command = command;
  atadev->flags |= ATA_D_48BIT_ACTIVE;
}
