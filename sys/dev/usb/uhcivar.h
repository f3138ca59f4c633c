#pragma once
// The UHCI controller's registers and the state the driver keeps for it:
// as far as the root hub, reset, run and power need it.

#include "dev/usb/usbdivar.h"
#include "sys/callout.h"
#include "sys/cdefs.h"

// Registers, 16-bit unless noted.
#define UHCI_CMD 0x00
#define UHCI_CMD_RS 0x0001
#define UHCI_CMD_HCRESET 0x0002
#define UHCI_CMD_GRESET 0x0004
#define UHCI_CMD_EGSM 0x0008
#define UHCI_CMD_FGR 0x0010
#define UHCI_CMD_MAXP 0x0080
#define UHCI_STS 0x02
#define UHCI_STS_USBINT 0x0001
#define UHCI_STS_USBEI 0x0002
#define UHCI_STS_RD 0x0004
#define UHCI_STS_HSE 0x0008
#define UHCI_STS_HCPE 0x0010
#define UHCI_STS_HCH 0x0020
#define UHCI_STS_ALLINTRS 0x003f
#define UHCI_INTR 0x04
#define UHCI_INTR_ALL 0x000f
#define UHCI_FRNUM 0x06
#define UHCI_FLBASEADDR 0x08  // 32-bit
#define UHCI_SOF 0x0c         // 8-bit
#define UHCI_PORTSC1 0x10
#define UHCI_PORTSC2 0x12

// Port status and control bits.
#define UHCI_PORTSC_CCS 0x0001
#define UHCI_PORTSC_CSC 0x0002
#define UHCI_PORTSC_PE 0x0004
#define UHCI_PORTSC_POEDC 0x0008
#define UHCI_PORTSC_LS 0x0030
#define UHCI_PORTSC_LS_SHIFT 4
#define UHCI_PORTSC_RD 0x0040
#define UHCI_PORTSC_LSDA 0x0100
#define UHCI_PORTSC_PR 0x0200
#define UHCI_PORTSC_OCI 0x0400
#define UHCI_PORTSC_OCIC 0x0800
#define UHCI_PORTSC_SUSP 0x1000
// What a write keeps: the read/write bits, never the change bits.
#define URWMASK(x) ((x) & (UHCI_PORTSC_SUSP | UHCI_PORTSC_PR | UHCI_PORTSC_RD | UHCI_PORTSC_PE))

// Hardware link words.
#define UHCI_PTR_T 0x00000001   // terminate
#define UHCI_PTR_QH 0x00000002  // the target is a queue head
#define UHCI_PTR_VF 0x00000004  // depth first

// Transfer descriptor status bits.
#define UHCI_TD_ACTLEN(s) (((s) + 1) & 0x3ff)
#define UHCI_TD_ZERO_ACTLEN(s) ((s) | 0x3ff)
#define UHCI_TD_BITSTUFF 0x00020000
#define UHCI_TD_CRCTO 0x00040000
#define UHCI_TD_NAK 0x00080000
#define UHCI_TD_BABBLE 0x00100000
#define UHCI_TD_DBUFFER 0x00200000
#define UHCI_TD_STALLED 0x00400000
#define UHCI_TD_ACTIVE 0x00800000
#define UHCI_TD_IOC 0x01000000
#define UHCI_TD_IOS 0x02000000
#define UHCI_TD_LS 0x04000000
#define UHCI_TD_SET_ERRCNT(n) ((uint32_t)(n) << 27)
#define UHCI_TD_SPD 0x20000000
#define UHCI_TD_ERROR (UHCI_TD_BITSTUFF | UHCI_TD_CRCTO | UHCI_TD_BABBLE | UHCI_TD_DBUFFER | UHCI_TD_STALLED)

// Transfer descriptor token fields.
#define UHCI_TD_PID_IN 0x69
#define UHCI_TD_PID_OUT 0xe1
#define UHCI_TD_PID_SETUP 0x2d
#define UHCI_TD_GET_PID(t) ((t) & 0xff)
#define UHCI_TD_SET_DEVADDR(a) ((uint32_t)(a) << 8)
#define UHCI_TD_SET_ENDPT(e) (((uint32_t)(e) & 0xf) << 15)
#define UHCI_TD_SET_DT(t) ((uint32_t)(t) << 19)
#define UHCI_TD_GET_DT(t) (((t) >> 19) & 1)
#define UHCI_TD_SET_MAXLEN(l) (((uint32_t)(l) - 1) << 21)  // 0 bytes: 0x7ff
#define UHCI_TD_GET_MAXLEN(t) ((((t) >> 21) + 1) & 0x7ff)
#define UHCI_TD_OUT(len, endp, dev, dt) \
  (UHCI_TD_SET_MAXLEN(len) | UHCI_TD_SET_ENDPT(endp) | UHCI_TD_SET_DEVADDR(dev) | UHCI_TD_PID_OUT | UHCI_TD_SET_DT(dt))
#define UHCI_TD_IN(len, endp, dev, dt) \
  (UHCI_TD_SET_MAXLEN(len) | UHCI_TD_SET_ENDPT(endp) | UHCI_TD_SET_DEVADDR(dev) | UHCI_TD_PID_IN | UHCI_TD_SET_DT(dt))

// A transfer descriptor in its 32-byte cell: the hardware words, then the
// driver's own.
struct uhci_td {
  uint32_t td_link;
  uint32_t td_status;
  uint32_t td_token;
  uint32_t td_buffer;
};
static_assert(sizeof(uhci_td) == 16);
struct uhci_soft_td {
  struct uhci_td td;
  struct uhci_soft_td *link;  // the next TD of the chain, or of the free list
  uint32_t physaddr;          // bus address of the cell
};
static_assert(sizeof(uhci_soft_td) <= 32);

// A queue head in its 32-byte cell.
struct uhci_qh {
  uint32_t qh_hlink;
  uint32_t qh_elink;
};
struct uhci_soft_qh {
  struct uhci_qh qh;
  struct uhci_soft_qh *hlink;  // the next QH, or of the free list
  struct uhci_soft_td *elink;  // the first TD
  uint32_t physaddr;
  int pos;  // virtual frame, for interrupt QHs
};
static_assert(sizeof(uhci_soft_qh) <= 32);

#define UHCI_STD_SIZE 32
#define UHCI_SQH_SIZE 32
#define UHCI_STD_CHUNK 128  // cells per 4096-byte block
#define UHCI_TD_ALIGN 16

#define UHCI_FRAMELIST_COUNT 1024
#define UHCI_FRAMELIST_ALIGN 4096
#define UHCI_VFRAMELIST_COUNT 128  // virtual frames: the schedule repeats 8 times in the list

// One virtual frame: the hook TD the frame-list entries point at, the last
// isochronous TD after it, its interrupt QHs and how many pipes poll in it.
struct uhci_vframe_rec {
  struct uhci_soft_td *htd;
  struct uhci_soft_td *etd;
  struct uhci_soft_qh *hqh;
  struct uhci_soft_qh *eqh;
  u_int bandwidth;
};

// A transfer on the schedule: its first and last TD, on the controller's
// active list until it completes.
struct uhci_xfer;
struct uhci_active_rec {
  tailq_entry<uhci_active_rec> next;
  struct uhci_xfer *xfer;
  struct uhci_soft_td *stdstart;
  struct uhci_soft_td *stdend;
  int isdone;
};
using uhci_active_list = tailq<uhci_active_rec, &uhci_active_rec::next>;

#define UHCI_XFER_ABORTING 0x1  // an abort runs
#define UHCI_XFER_ABORTWAIT 0x2  // and someone waits for it to end

// The transfer record with what the controller adds.
struct uhci_xfer {
  struct usbd_xfer_rec xfer;
  struct uhci_active_rec iinfo;
  int curframe;  // isochronous: the first frame of the transfer
  int uhci_xfer_flags;
};

// The per-pipe state the controller keeps after the common record.
struct uhci_pipe {
  struct usbd_pipe_rec pipe;
  int nexttoggle;
  int aborted;
  union {
    struct {
      struct uhci_soft_qh *sqh;
      struct uhci_soft_td *setup, *stat;
      struct usbd_dma_buf reqdma;  // the 8 SETUP bytes
      u_int length;
    } ctl;
    struct {
      struct uhci_soft_qh *sqh;
    } bulk;
    struct {
      int npoll;
      struct uhci_soft_qh **qhs;
    } intr;
    struct {
      struct uhci_soft_td **stds;  // one per virtual frame
      int next;                    // the next frame to fill, -1 before the first transfer
      int inuse;                   // frames holding transfers
    } iso;
  } u;
};

struct uhci_softc_rec {
  struct usbd_bus_rec sc_bus;  // first: the layers above see the bus
  uintptr_t iot;               // 0: I/O ports; else registers in memory at ioh
  uintptr_t ioh;
  device_t sc_dev;
  uint8_t sc_addr;   // the root hub's address
  uint8_t sc_conf;   // the root hub's configuration
  uint8_t sc_saved_sof;
  uint16_t sc_saved_frnum;
  uint32_t sc_flbase;  // bus address of the frame list
  uint8_t sc_isreset;  // a port reset waits to be reported
  uint8_t sc_suspend;
  uint8_t sc_dying;
  struct usbd_xfer_rec *sc_intr_xfer;  // the root hub's status-change transfer
  int sc_ival;                         // its poll interval in ticks
  struct callout sc_poll_handle;
  char sc_vendor[32];
  uint16_t sc_id_vendor;
  struct uhci_soft_td *sc_freetds;
  struct uhci_soft_qh *sc_freeqhs;
  struct uhci_cell_block *sc_cell_blocks;  // the DMA blocks cut into TDs and QHs
  struct usbd_dma_buf sc_dma;  // the frame list
  struct uhci_vframe_rec sc_vframes[UHCI_VFRAMELIST_COUNT];
  struct uhci_soft_qh *sc_lctl_start, *sc_lctl_end;  // low-speed control
  struct uhci_soft_qh *sc_hctl_start, *sc_hctl_end;  // full-speed control
  struct uhci_soft_qh *sc_bulk_start, *sc_bulk_end;
  struct uhci_soft_qh *sc_last_qh;  // holds the dummy TD; the loop closes here
  int sc_loops;                     // bulk users of the reclamation loop
  tailq_head<uhci_active_rec> sc_intrhead;  // transfers on the schedule
  tailq_head<usbd_xfer_rec> sc_free_xfers;  // transfer records kept for reuse
};

// The controller a transfer runs on: its bus record is the softc's first member.
inline struct uhci_softc_rec *uhci_softc_of(struct usbd_xfer_rec *xfer) {
  return reinterpret_cast<struct uhci_softc_rec *>(xfer->pipe->device->bus);
}

// Why uhci_power runs.
#define PWR_RESUME 0
#define PWR_SUSPEND 1

__BEGIN_DECLS
extern const struct usbd_pipe_methods uhci_root_ctrl_methods, uhci_root_intr_methods;
extern const struct usbd_pipe_methods uhci_device_ctrl_methods, uhci_device_intr_methods, uhci_device_bulk_methods,
    uhci_device_isoc_methods;
extern const struct usbd_bus_methods uhci_bus_methods;
void uhci_noop(struct usbd_pipe_rec *pipe);
usbd_status uhci_open(struct usbd_pipe_rec *pipe);
extern int usb_want_missed_connections_workaround;

uint16_t uhci_read2(struct uhci_softc_rec *sc, int reg);
void uhci_write2(struct uhci_softc_rec *sc, int reg, uint16_t v);
uint8_t uhci_read1(struct uhci_softc_rec *sc, int reg);
void uhci_write1(struct uhci_softc_rec *sc, int reg, uint8_t v);
void uhci_write4(struct uhci_softc_rec *sc, int reg, uint32_t v);

void uhci_globalreset(struct uhci_softc_rec *sc);
void uhci_reset(struct uhci_softc_rec *sc);
usbd_status uhci_run(struct uhci_softc_rec *sc, int run);
void uhci_power(int why, void *v);
struct uhci_soft_td *uhci_alloc_std(struct uhci_softc_rec *sc);
void uhci_free_std(struct uhci_softc_rec *sc, struct uhci_soft_td *std);
struct uhci_soft_qh *uhci_alloc_sqh(struct uhci_softc_rec *sc);
void uhci_free_sqh(struct uhci_softc_rec *sc, struct uhci_soft_qh *sqh);
usbd_status uhci_alloc_std_chain(struct uhci_pipe *upipe, struct uhci_softc_rec *sc, int len, int rd,
                                 uint16_t flags, struct usbd_dma_buf *dma, struct uhci_soft_td **sp,
                                 struct uhci_soft_td **ep);
void uhci_free_std_chain(struct uhci_softc_rec *sc, struct uhci_soft_td *std, struct uhci_soft_td *stdend);
usbd_status uhci_build_schedule(struct uhci_softc_rec *sc);
// Gives back the frame list and every block of TDs and QHs: the controller
// is stopped and nothing of its schedule is used again.
void uhci_release_schedule(struct uhci_softc_rec *sc);
void uhci_add_ls_ctrl(struct uhci_softc_rec *sc, struct uhci_soft_qh *sqh);
void uhci_add_hs_ctrl(struct uhci_softc_rec *sc, struct uhci_soft_qh *sqh);
void uhci_add_bulk(struct uhci_softc_rec *sc, struct uhci_soft_qh *sqh);
void uhci_remove_ls_ctrl(struct uhci_softc_rec *sc, struct uhci_soft_qh *sqh);
void uhci_remove_hs_ctrl(struct uhci_softc_rec *sc, struct uhci_soft_qh *sqh);
void uhci_remove_bulk(struct uhci_softc_rec *sc, struct uhci_soft_qh *sqh);
void uhci_add_intr(struct uhci_softc_rec *sc, struct uhci_soft_qh *sqh);
void uhci_remove_intr(struct uhci_softc_rec *sc, struct uhci_soft_qh *sqh);
usbd_status uhci_device_setintr(struct uhci_softc_rec *sc, struct uhci_pipe *upipe, int ival);
usbd_status uhci_init(struct uhci_softc_rec *sc);
int uhci_detach(struct uhci_softc_rec *sc, int flags);
void uhci_shutdown(void *sc);
int uhci_intr(void *sc);
void uhci_intr_dummy(void *sc);
usbd_status uhci_device_request(struct usbd_xfer_rec *xfer);
void uhci_device_ctrl_done(struct usbd_xfer_rec *xfer);
void uhci_add_intr_info(struct uhci_softc_rec *sc, struct uhci_active_rec *ii);
void uhci_del_intr_info(struct uhci_softc_rec *sc, struct uhci_active_rec *ii);
void uhci_check_intr(struct uhci_softc_rec *sc, struct uhci_active_rec *ii);
void uhci_idone(struct uhci_active_rec *ii);
void uhci_softintr(void *bus);
int uhci_intr1(struct uhci_softc_rec *sc);
void uhci_timeout(void *xfer);
void uhci_timeout_task(void *xfer);
void uhci_abort_xfer(struct usbd_xfer_rec *xfer, usbd_status status);
usbd_status uhci_portreset(struct uhci_softc_rec *sc, int index);
int uhci_str(usb_string_descriptor_t *p, int l, const char *s);
void uhci_poll_hub(void *addr);
__END_DECLS
