#pragma once
// The records shared by the USB layers and the host-controller drivers:
// bus, device, interface, endpoint, pipe and transfer, and the two method
// tables through which the layers reach a controller. A controller's own
// bus, pipe and transfer records begin with these.

#include "dev/usb/usb.h"
#include "dev/usb/usb_mem.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/queue.h"

struct usbd_bus_rec;
struct usbd_dev_rec;
struct usbd_iface_rec;
struct usbd_pipe_rec;
struct usbd_xfer_rec;
struct usbd_hub_rec;
struct usbd_port_rec;
struct usb_softc;

typedef int usbd_status;
typedef void (*usbd_callback)(struct usbd_xfer_rec *xfer, void *priv, usbd_status status);

// Deferred work run by the "usbtask" thread.
struct usbd_task_rec {
  tailq_entry<usbd_task_rec> next;
  void (*fun)(void *);
  void *arg;
  uint8_t onqueue;
};

struct usbd_bus_methods {
  usbd_status (*open)(struct usbd_pipe_rec *pipe);
  void (*softintr)(void *bus);
  void (*poll)(struct usbd_bus_rec *bus);
  usbd_status (*allocm)(struct usbd_bus_rec *bus, struct usbd_dma_buf *dma, uint32_t size);
  void (*freem)(struct usbd_bus_rec *bus, struct usbd_dma_buf *dma);
  struct usbd_xfer_rec *(*allocx)(struct usbd_bus_rec *bus);
  void (*freex)(struct usbd_bus_rec *bus, struct usbd_xfer_rec *xfer);
};

struct usbd_pipe_methods {
  usbd_status (*transfer)(struct usbd_xfer_rec *xfer);
  usbd_status (*start)(struct usbd_xfer_rec *xfer);
  void (*abort)(struct usbd_xfer_rec *xfer);
  void (*close)(struct usbd_pipe_rec *pipe);
  void (*clear_toggle)(struct usbd_pipe_rec *pipe);
  void (*done)(struct usbd_xfer_rec *xfer);
};

// Request counters by transfer type.
#define USBD_STAT_CONTROL 0
#define USBD_STAT_ISOC 1
#define USBD_STAT_BULK 2
#define USBD_STAT_INTERRUPT 3

// Bus revision indexes.
#define USBREV_UNKNOWN 0
#define USBREV_PRE_1_0 1
#define USBREV_1_0 2
#define USBREV_1_1 3
#define USBREV_2_0 4

struct usbd_bus_rec {
  device_t bdev;
  const struct usbd_bus_methods *methods;
  uint32_t pipe_size;  // bytes of the controller's pipe record
  struct usbd_dev_rec *root_hub;
  struct usbd_dev_rec *devices[USB_MAX_DEVICES];  // by address; slot 0 stays empty
  uint8_t needs_explore;
  uint8_t use_polling;  // non-zero: driven by polling, nothing sleeps
  struct usb_softc *usbctl;
  uint32_t stats[4];
  int intr_context;
  uint32_t no_intrs;
  int usbrev;
  bus_dma_tag_t parent_dmatag;
};

struct usbd_endpoint_rec {
  usb_endpoint_descriptor_t *edesc;
  int refcnt;  // pipes open on it
  int savedtoggle;
};

struct usbd_iface_rec {
  struct usbd_dev_rec *device;
  usb_interface_descriptor_t *idesc;
  int index;
  int altindex;
  struct usbd_endpoint_rec *endpoints;
  list_head<usbd_pipe_rec> pipes;
};

struct usbd_pipe_rec {
  struct usbd_iface_rec *iface;
  struct usbd_dev_rec *device;
  struct usbd_endpoint_rec *endpoint;
  int refcnt;
  uint8_t running;
  uint8_t aborting;
  tailq_head<usbd_xfer_rec> queue;
  list_entry<usbd_pipe_rec> next;
  struct usbd_xfer_rec *intrxfer;  // the repeating interrupt transfer
  uint8_t repeat;
  int interval;  // ms; -1 takes the endpoint's bInterval
  const struct usbd_pipe_methods *methods;
};

// Transfer flags.
#define USBD_NO_COPY 0x01
#define USBD_SYNCHRONOUS 0x02
#define USBD_SHORT_XFER_OK 0x04
#define USBD_FORCE_SHORT_XFER 0x08
// Request flags.
#define URQ_REQUEST 0x01
#define URQ_AUTO_DMABUF 0x10
#define URQ_DEV_DMABUF 0x20

struct usbd_xfer_rec {
  struct usbd_pipe_rec *pipe;
  void *priv;
  void *buffer;
  uint32_t length;
  uint32_t actlen;
  uint16_t flags;
  uint32_t timeout;  // ms, 0: none
  usbd_status status;
  usbd_callback callback;
  volatile uint8_t done;
  usb_device_request_t request;
  uint16_t *frlengths;
  int nframes;
  struct usbd_dev_rec *device;
  struct usbd_dma_buf dmabuf;
  int rqflags;
  tailq_entry<usbd_xfer_rec> next;
  struct callout timeout_handle;
  struct usbd_task_rec abort_task;
};

using usbd_xfer_queue = tailq<usbd_xfer_rec, &usbd_xfer_rec::next>;
using usbd_pipe_list = list<usbd_pipe_rec, &usbd_pipe_rec::next>;

struct usbd_port_rec {
  usb_port_status_t status;
  uint16_t power;  // mA of the budget
  uint8_t portno;  // 1-based
  uint8_t restartcnt;
  struct usbd_dev_rec *device;
  struct usbd_dev_rec *parent;  // the hub the port belongs to; none for the root port
  struct usbd_tt_rec *tt;
};

struct usbd_tt_rec {
  struct usbd_hub_rec *hub;
};

struct usbd_hub_rec {
  usbd_status (*explore)(struct usbd_dev_rec *hub);
  void *hubsoftc;
  usb_hub_descriptor_t hubdesc;
  struct usbd_port_rec *ports;
};

struct usbd_dev_rec {
  struct usbd_bus_rec *bus;
  struct usbd_pipe_rec *default_pipe;
  uint8_t address;
  uint8_t config;
  uint8_t depth;
  uint8_t speed;
  uint8_t self_powered;
  uint16_t power;
  int16_t langid;  // -1 until read
  int32_t cookie;
  struct usbd_port_rec *powersrc;
  struct usbd_dev_rec *myhub;
  struct usbd_port_rec *myhsport;
  struct usbd_endpoint_rec def_ep;
  usb_endpoint_descriptor_t def_ep_desc;
  usb_device_descriptor_t ddesc;
  const struct usbd_quirks *quirks;
  struct usbd_hub_rec *hub;
  usb_config_descriptor_t *cdesc;
  struct usbd_iface_rec *ifaces;
  device_t *subdevs;  // NULL-terminated
  int *ifacenums;
};

// What a candidate driver finds in its device's instance variables.
struct usb_attach_arg {
  int port;
  int configno;  // -1: none
  int ifaceno;   // -1: the whole device
  int vendor;
  int product;
  int release;
  int matchlvl;  // reserved, always 0
  struct usbd_dev_rec *device;
  struct usbd_iface_rec *iface;
  int usegeneric;
  struct usbd_iface_rec **ifaces;  // interfaces not yet taken
  int nifaces;
};

__BEGIN_DECLS
// Transfer machinery the controller drivers call.
usbd_status usb_insert_transfer(struct usbd_xfer_rec *xfer);
void usb_transfer_complete(struct usbd_xfer_rec *xfer);
void usbd_start_next(struct usbd_pipe_rec *pipe);
__END_DECLS
