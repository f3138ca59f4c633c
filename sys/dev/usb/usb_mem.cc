// DMA memory for the USB host controllers. Memory is never given back to
// the system: a freed block or fragment goes to a free list and serves a
// later request, so a transfer start costs no DMA map set-up. Blocks are
// reused only for requests of more than half their size.

#include "dev/usb/usb_mem.h"

#include "dev/usb/usbdi.h"
#include "dev/usb/usbdivar.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"

int usb_blk_nfree;

namespace {

// What a free fragment keeps in its own memory while it waits.
struct usb_frag_dma {
  struct usbd_dma_block *block;
  uint32_t offs;
  struct usb_frag_dma *next;
  struct usb_frag_dma **prevp;
};
static_assert(sizeof(usb_frag_dma) <= USB_MEM_FRAGMENT);

struct usbd_dma_block *usb_blk_freelist;
struct usb_frag_dma *usb_frag_freelist;

void blk_unlink(struct usbd_dma_block *b) {
  if (b->next != nullptr) b->next->prevp = b->prevp;
  *b->prevp = b->next;
}

void frag_push(struct usb_frag_dma *f) {
  f->next = usb_frag_freelist;
  if (f->next != nullptr) f->next->prevp = &f->next;
  f->prevp = &usb_frag_freelist;
  usb_frag_freelist = f;
}

void frag_unlink(struct usb_frag_dma *f) {
  if (f->next != nullptr) f->next->prevp = f->prevp;
  *f->prevp = f->next;
}

void usbmem_callback(void *arg, bus_dma_segment_t *segs, int nseg, int error) {
  auto *p = static_cast<struct usbd_dma_block *>(arg);
  if (error == EFBIG) {
    printf("usb: mapping to large\n");
    return;
  }
  p->nsegs = nseg;
  if (error == 0 && nseg > 0) {
    p->segs_addr = segs[0].ds_addr;
    p->size = segs[0].ds_len;
  }
}

struct usbd_dma_block *reuse_block(bus_dma_tag_t tag, uint32_t size, uint32_t align) {
  for (struct usbd_dma_block *b = usb_blk_freelist; b != nullptr; b = b->next) {
    if (b->tag == tag && b->size >= size && b->size < size * 2 && b->align >= align) {
      blk_unlink(b);
      usb_blk_nfree--;
      return b;
    }
  }
  return nullptr;
}

}  // namespace

extern "C" {

int usb_block_allocmem(bus_dma_tag_t tag, uint32_t size, uint32_t align, struct usbd_dma_block **dmap) {
  if (struct usbd_dma_block *b = reuse_block(tag, size, align)) {
    *dmap = b;
    return USBD_NORMAL_COMPLETION;
  }
  auto *p = static_cast<struct usbd_dma_block *>(malloc(sizeof(struct usbd_dma_block), M_USB, M_NOWAIT | M_ZERO));
  if (p == nullptr) return USBD_NOMEM;
  if (bus_dma_tag_create(tag, align, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr, nullptr, size,
                         1, size, DMA_ALLOCATE_NOW, nullptr, nullptr, &p->tag) != 0) {
    free(p, M_USB);
    return USBD_NOMEM;
  }
  p->size = size;
  p->align = align;
  if (bus_dmamem_alloc(p->tag, &p->kaddr, DMA_NOWAIT, &p->map) != 0) {
    (void)bus_dma_tag_destroy(p->tag);
    free(p, M_USB);
    return USBD_NOMEM;
  }
  p->nsegs = 0;
  if (bus_dmamap_load(p->tag, p->map, p->kaddr, size, usbmem_callback, p, DMA_NOWAIT) != 0 || p->nsegs == 0) {
    bus_dmamem_free(p->tag, p->kaddr, p->map);
    (void)bus_dma_tag_destroy(p->tag);
    free(p, M_USB);
    return USBD_NOMEM;
  }
  // The block is never unloaded or released: the parent tag is what a
  // later request is matched against.
  p->owntag = p->tag;
  p->tag = tag;
  *dmap = p;
  return USBD_NORMAL_COMPLETION;
}

void usb_block_freemem(struct usbd_dma_block *p) {
  p->next = usb_blk_freelist;
  if (p->next != nullptr) p->next->prevp = &p->next;
  p->prevp = &usb_blk_freelist;
  usb_blk_freelist = p;
  usb_blk_nfree++;
}

int usb_allocmem(struct usbd_bus_rec *bus, uint32_t size, uint32_t align, struct usbd_dma_buf *p) {
  if (align == 0) align = 1;
  bus_dma_tag_t tag = bus->parent_dmatag;
  if (size > USB_MEM_SMALL || align > USB_MEM_SMALL) {
    size = (size + USB_MEM_BLOCK - 1) & ~static_cast<uint32_t>(USB_MEM_BLOCK - 1);
    struct usbd_dma_block *b;
    usbd_status err = usb_block_allocmem(tag, size, align, &b);
    if (err != USBD_NORMAL_COMPLETION) return err;
    b->fullblock = 1;
    p->block = b;
    p->offs = 0;
    p->len = size;
    return USBD_NORMAL_COMPLETION;
  }
  struct usb_frag_dma *f = usb_frag_freelist;
  while (f != nullptr && f->block->tag != tag) f = f->next;
  if (f == nullptr) {
    struct usbd_dma_block *b;
    usbd_status err = usb_block_allocmem(tag, USB_MEM_BLOCK, USB_MEM_SMALL, &b);
    if (err != USBD_NORMAL_COMPLETION) return err;
    b->fullblock = 0;
    b->tag = tag;
    for (uint32_t i = 0; i < USB_MEM_BLOCK; i += USB_MEM_FRAGMENT) {
      auto *nf = static_cast<struct usb_frag_dma *>(static_cast<void *>(static_cast<uint8_t *>(b->kaddr) + i));
      nf->block = b;
      nf->offs = i;
      frag_push(nf);
    }
    f = usb_frag_freelist;
  }
  p->block = f->block;
  p->offs = f->offs;
  p->len = USB_MEM_SMALL;
  frag_unlink(f);
  return USBD_NORMAL_COMPLETION;
}

void usb_freemem(struct usbd_bus_rec *, struct usbd_dma_buf *p) {
  if (p->block->fullblock) {
    usb_block_freemem(p->block);
    return;
  }
  auto *f = static_cast<struct usb_frag_dma *>(KERNADDR(p, 0));
  f->block = p->block;
  f->offs = p->offs;
  frag_push(f);
}

}  // extern "C"
