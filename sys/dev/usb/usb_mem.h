#pragma once
// Memory a host controller reaches by DMA: whole blocks of a multiple of
// 4096 bytes and 64-byte fragments, kept on free lists once made.

#include "machine/bus_dma.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct usbd_bus_rec;

#define USB_MEM_FRAGMENT 64
#define USB_MEM_BLOCK 4096
#define USB_MEM_SMALL USB_MEM_FRAGMENT
#define USB_MEM_CHUNKS (USB_MEM_BLOCK / USB_MEM_FRAGMENT)

struct usbd_dma_block {
  bus_dma_tag_t tag;  // once made: the parent tag it was made for
  bus_dma_tag_t owntag;  // the tag the block was mapped with, kept for good
  bus_dmamap_t map;
  void *kaddr;
  bus_addr_t segs_addr;  // bus address of the single segment
  int nsegs;
  uint32_t size;
  uint32_t align;
  int fullblock;
  struct usbd_dma_block *next;  // free-list link
  struct usbd_dma_block **prevp;
};

struct usbd_dma_buf {
  struct usbd_dma_block *block;
  uint32_t offs;
  uint32_t len;
};

inline void *KERNADDR(const struct usbd_dma_buf *d, uint32_t o) {
  return static_cast<uint8_t *>(d->block->kaddr) + d->offs + o;
}
inline bus_addr_t DMAADDR(const struct usbd_dma_buf *d, uint32_t o) { return d->block->segs_addr + d->offs + o; }

__BEGIN_DECLS
// Status codes of the USB driver interface.
[[nodiscard]] int usb_allocmem(struct usbd_bus_rec *bus, uint32_t size, uint32_t align, struct usbd_dma_buf *p);
void usb_freemem(struct usbd_bus_rec *bus, struct usbd_dma_buf *p);
[[nodiscard]] int usb_block_allocmem(bus_dma_tag_t tag, uint32_t size, uint32_t align, struct usbd_dma_block **dmap);
void usb_block_freemem(struct usbd_dma_block *p);
// Blocks on the block free list.
extern int usb_blk_nfree;
__END_DECLS
