// ISA DMA: the two 8237A controllers of the PC, channels 0-3 moving bytes
// and 4-7 moving 16-bit words, with bounce buffers for buffers the
// controllers cannot reach (above 16 MB, not contiguous, or crossing a
// 64 KB / 128 KB window).

#include "sys/param.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

#include "isa/isavar.h"
#include "machine/cpufunc.h"
#include "machine/pmap.h"
#include "vm/pmap.h"
#include "vm/vm_contig.h"

namespace {

// Controller 1 (channels 0-3).
constexpr u_int DMA1_STATUS = 0x08, DMA1_SMSK = 0x0a, DMA1_MODE = 0x0b, DMA1_FFC = 0x0c;
// Controller 2 (channels 4-7).
constexpr u_int DMA2_BASE = 0xc0, DMA2_STATUS = 0xd0, DMA2_SMSK = 0xd4, DMA2_MODE = 0xd6, DMA2_FFC = 0xd8;
// The page ports do not follow channel order, hence the table: channel 1 uses 0x83 and channel 2
// uses 0x81.
constexpr u_int kPageRegs[8] = {0x87, 0x83, 0x81, 0x82, 0x8f, 0x8b, 0x89, 0x8a};

constexpr uint8_t DMA37MD_SINGLE = 0x40, DMA37MD_AUTO = 0x10, DMA37MD_WRITE = 0x04, DMA37MD_READ = 0x08,
                  DMA37MD_CASCADE = 0xc0, DMA37SM_SET = 0x04;

constexpr vm_paddr_t kIsaDmaLimit = 0x1000000;  // 16 MB

// One bit per channel: inuse from acquire to release, busy from start to done, auto_mode for
// transfers started with ISADMA_RAW, bounced while data goes through the bounce buffer.
uint8_t dma_inuse, dma_busy, dma_auto_mode, dma_bounced;
caddr_t dma_bouncebuf[8];
u_int dma_bouncebufsize[8];

bool word_channel(int chan) { return (chan & 4) != 0; }
vm_paddr_t dma_window(int chan) { return word_channel(chan) ? 0x20000 : 0x10000; }
// Registers of the second controller are two ports apart: channel 5 has its address at 0xc4 and
// its count at 0xc6, while channel 2 uses ports 4 and 5.
u_int addr_port(int chan) { return word_channel(chan) ? DMA2_BASE + 4 * (chan - 4) : static_cast<u_int>(2 * chan); }
u_int count_port(int chan) { return addr_port(chan) + (word_channel(chan) ? 2 : 1); }
u_int smsk_port(int chan) { return word_channel(chan) ? DMA2_SMSK : DMA1_SMSK; }
u_int mode_port(int chan) { return word_channel(chan) ? DMA2_MODE : DMA1_MODE; }
u_int ffc_port(int chan) { return word_channel(chan) ? DMA2_FFC : DMA1_FFC; }
uint8_t chan_bits(int chan) { return static_cast<uint8_t>(chan & 3); }
uint8_t bit(int chan) { return static_cast<uint8_t>(1u << chan); }

bool valid_channel(int chan) { return chan >= 0 && chan <= 7; }

// The physical address behind a kernel address: kernel-map pages first,
// then the kernel's page tables (wired mappings made with pmap_kenter).
vm_paddr_t kernel_phys(vm_offset_t va) {
  vm_paddr_t pa = pmap_kextract(va);
  // An address of 0 is taken as no mapping, so physical page 0 cannot be told apart from a missing
  // one.
  if (pa == 0) pa = pmap_extract(kernel_pmap, va);
  return pa;
}

}  // namespace

extern "C" void isa_dma_model_reset(void) {
  dma_inuse = dma_busy = dma_auto_mode = dma_bounced = 0;
  for (int i = 0; i < 8; i++) {
    dma_bouncebuf[i] = nullptr;
    dma_bouncebufsize[i] = 0;
  }
}

// Gives the channel a bounce buffer. A channel that already has one keeps it, whatever size is
// asked for now, and 0 is returned.
extern "C" int isa_dma_init(int chan, u_int bouncebufsize, int flag) {
  if (!valid_channel(chan)) panic("isa_dma_init: channel out of range");
  if (dma_bouncebuf[chan] != nullptr) return 0;
  dma_bouncebufsize[chan] = bouncebufsize;
  auto *buf = static_cast<caddr_t>(malloc(bouncebufsize, M_DEVBUF, flag));
  // Ordinary memory is used if it happens to be reachable by the controller; otherwise
  // contigmalloc is asked for a range below 16 MB that does not cross the channel's window.
  if (buf != nullptr && isa_dmarangecheck(buf, bouncebufsize, chan) != 0) {
    free(buf, M_DEVBUF);
    buf = nullptr;
  }
  if (buf == nullptr) {
    buf = static_cast<caddr_t>(contigmalloc(bouncebufsize, M_DEVBUF, flag, 0ul, kIsaDmaLimit - 1, 1ul,
                                            static_cast<unsigned long>(dma_window(chan))));
    if (buf == nullptr) {
      dma_bouncebufsize[chan] = 0;
      return ENOMEM;
    }
  }
  dma_bouncebuf[chan] = buf;
  return 0;
}

extern "C" int isa_dma_acquire(int chan) {
  if (!valid_channel(chan)) panic("isa_dma_acquire: channel out of range");
  if ((dma_inuse & bit(chan)) != 0) {
    printf("isa_dma_acquire: channel %d already in use\n", chan);
    return EBUSY;
  }
  dma_inuse |= bit(chan);
  // Auto mode left from an earlier use would make isa_dmadone leave the channel unmasked.
  dma_auto_mode &= static_cast<uint8_t>(~bit(chan));
  return 0;
}

// Forgets the channel's state but does not mask it in the controller; the bounce buffer stays for
// the next user.
extern "C" void isa_dma_release(int chan) {
  if (!valid_channel(chan)) panic("isa_dma_release: channel out of range");
  uint8_t keep = static_cast<uint8_t>(~bit(chan));
  dma_busy &= keep;
  dma_inuse &= keep;
  dma_auto_mode &= keep;
}

extern "C" void isa_dmacascade(int chan) {
  if (!valid_channel(chan)) panic("isa_dmacascade: channel out of range");
  outb(mode_port(chan), static_cast<uint8_t>(DMA37MD_CASCADE | chan_bits(chan)));
  outb(smsk_port(chan), chan_bits(chan));
}

// Programs one transfer and unmasks the channel. nbytes must be at least 1, or 2 on a word
// channel, because the count register holds one less than the number of units.
extern "C" void isa_dmastart(int flags, caddr_t addr, u_int nbytes, int chan) {
  if (!valid_channel(chan)) panic("isa_dmastart: channel out of range");
  dma_busy |= bit(chan);
  if (isa_dmarangecheck(addr, nbytes, chan) != 0) {
    if (dma_bouncebuf[chan] == nullptr || dma_bouncebufsize[chan] < nbytes) panic("isa_dmastart: bad bounce buffer");
    dma_bounced |= bit(chan);
    // For a write to the device the data has to be in the bounce buffer before the transfer
    // starts; for a read isa_dmadone copies it out afterwards.
    if ((flags & ISADMA_READ) == 0) bcopy(addr, dma_bouncebuf[chan], nbytes);
    addr = dma_bouncebuf[chan];
  }
  vm_paddr_t phys = kernel_phys(reinterpret_cast<vm_offset_t>(addr));
  if ((flags & ISADMA_RAW) != 0)
    dma_auto_mode |= bit(chan);
  else
    dma_auto_mode &= static_cast<uint8_t>(~bit(chan));

  uint8_t mode = DMA37MD_SINGLE | chan_bits(chan);
  if ((flags & ISADMA_RAW) != 0) mode |= DMA37MD_AUTO;
  // The controller names directions from the memory's side, so reading from a device is a memory
  // write.
  mode |= (flags & ISADMA_READ) != 0 ? DMA37MD_WRITE : DMA37MD_READ;
  outb(mode_port(chan), mode);
  // Resets the byte flip-flop, so that the next write to an address or count port is taken as the
  // low byte.
  outb(ffc_port(chan), 0);
  // Word channels count addresses in 16-bit units. For 0x34000 the low 16 bits written are 0xa000
  // and the page is 3, whose lowest bit the hardware ignores: 0x20000 + 2 * 0xa000 = 0x34000.
  uint32_t address = static_cast<uint32_t>(word_channel(chan) ? phys >> 1 : phys);
  // 512 bytes are 511 on a byte channel and 255 on a word channel.
  u_int count = word_channel(chan) ? nbytes / 2 - 1 : nbytes - 1;
  outb(addr_port(chan), static_cast<uint8_t>(address));
  outb(addr_port(chan), static_cast<uint8_t>(address >> 8));
  outb(kPageRegs[chan], static_cast<uint8_t>(phys >> 16));
  outb(count_port(chan), static_cast<uint8_t>(count));
  outb(count_port(chan), static_cast<uint8_t>(count >> 8));
  // Unmasking comes last, since the device may start transferring as soon as it is done.
  outb(smsk_port(chan), chan_bits(chan));
}

// Must get the same flags and address as isa_dmastart, since they decide whether and where bounced
// data is copied back.
extern "C" void isa_dmadone(int flags, caddr_t addr, int nbytes, int chan) {
  if (!valid_channel(chan)) panic("isa_dmadone: channel out of range");
  if (((dma_busy | dma_auto_mode) & bit(chan)) == 0) printf("isa_dmadone: channel %d not busy\n", chan);
  // An auto-mode channel is left running, as it reloads itself at the end of each pass.
  if ((dma_auto_mode & bit(chan)) == 0) outb(smsk_port(chan), static_cast<uint8_t>(chan_bits(chan) | DMA37SM_SET));
  if ((dma_bounced & bit(chan)) != 0) {
    if ((flags & ISADMA_READ) != 0) bcopy(dma_bouncebuf[chan], addr, static_cast<size_t>(nbytes));
    dma_bounced &= static_cast<uint8_t>(~bit(chan));
  }
  dma_busy &= static_cast<uint8_t>(~bit(chan));
}

extern "C" int isa_dmastatus(int chan) {
  if (!valid_channel(chan)) panic("isa_dmastatus: channel out of range");
  if ((dma_inuse & bit(chan)) == 0) {
    printf("isa_dmastatus: channel %d not active\n", chan);
    return -1;
  }
  if (((dma_busy | dma_auto_mode) & bit(chan)) == 0) {
    printf("chan %d not busy\n", chan);
    return -2;
  }
  // Interrupts stay off so that nothing else touches the flip-flop between the paired byte reads.
  uint32_t ef = read_eflags();
  disable_intr();
  outb(ffc_port(chan), 0);
  u_int low1 = inb(count_port(chan));
  u_int high1 = inb(count_port(chan));
  outb(ffc_port(chan), 0);
  u_int low2 = inb(count_port(chan));
  u_int high2 = inb(count_port(chan));
  write_eflags(ef);
  // The low byte wrapped between the reads when it grew: the second pair
  // is consistent then.
  u_int cnt = low1 >= low2 ? (high1 << 8) + low1 : (high2 << 8) + low2;
  // After the last unit the register reads 0xffff, which becomes 0 bytes left; 255 on a word
  // channel becomes 256 words, or 512 bytes.
  cnt = (cnt + 1) & 0xffff;
  if (word_channel(chan)) cnt <<= 1;
  return static_cast<int>(cnt);
}

// Returns the channel's terminal-count bit, nonzero but not necessarily 1. Reading the status
// clears these bits for all four channels of that controller.
extern "C" int isa_dmatc(int chan) {
  if (!valid_channel(chan)) panic("isa_dmatc: channel out of range");
  if (word_channel(chan)) return inb(DMA2_STATUS) & (1 << (chan & 3));
  return inb(DMA1_STATUS) & (1 << chan);
}

// Masks the channel first, so the remaining byte count it returns no longer moves. The channel
// stays busy until isa_dmadone.
extern "C" int isa_dmastop(int chan) {
  if (!valid_channel(chan)) panic("isa_dmastop: channel out of range");
  if ((dma_inuse & bit(chan)) == 0) printf("isa_dmastop: channel %d not acquired\n", chan);
  if (((dma_busy | dma_auto_mode) & bit(chan)) == 0) {
    printf("chan %d not busy\n", chan);
    return -2;
  }
  outb(smsk_port(chan), static_cast<uint8_t>(chan_bits(chan) | DMA37SM_SET));
  return isa_dmastatus(chan);
}

// Walks the buffer page by page and returns 1 when the controller cannot reach it directly, which
// makes isa_dmastart bounce it.
extern "C" int isa_dmarangecheck(caddr_t va, u_int length, int chan) {
  vm_offset_t start = reinterpret_cast<vm_offset_t>(va);
  vm_offset_t endva = round_page(start + length);
  vm_paddr_t window = dma_window(chan);
  vm_paddr_t priorpage = 0;
  for (vm_offset_t pg = start; pg < endva; pg = trunc_page(pg) + PAGE_SIZE) {
    vm_paddr_t phys = trunc_page(kernel_phys(pg));
    if (phys == 0) panic("isa_dmacheck: no physical page present");
    if (phys >= kIsaDmaLimit) return 1;
    if (priorpage != 0) {
      if (priorpage + PAGE_SIZE != phys) return 1;
      // Pages 0xf000 and 0x10000 lie in different 64 KB windows, so a byte channel fails here, but
      // both fit in the first 128 KB window of a word channel.
      if ((priorpage & ~(window - 1)) != (phys & ~(window - 1))) return 1;
    }
    priorpage = phys;
  }
  return 0;
}
