#pragma once
// The transport's tree of buses, targets and devices, for the modules of
// the access method that walk it (scans, the transport device, the
// peripheral framework).

#include "cam/cam.h"
#include "cam/cam_periph.h"
#include "cam/cam_queue.h"
#include "cam/scsi/scsi_all.h"
#include "sys/callout.h"
#include "sys/queue.h"
#include "sys/time.h"

struct cam_sim;
struct cdev;
struct cdevsw;
struct thread;

// A device's place on a SIM's allocation or send queue.
struct cam_ed_qinfo {
  struct cam_pinfo pinfo;
  struct cam_ed *device;
};

struct async_node {
  slist_entry<async_node> links;
  uint32_t event_enable;
  ac_callback_t *callback;
  void *callback_arg;
};
using async_list = slist<async_node, &async_node::links>;

// Quirk bits.
enum : uint8_t {
  CAM_QUIRK_NOLUNS = 0x01,
  CAM_QUIRK_NOSERIAL = 0x02,
  CAM_QUIRK_HILUNS = 0x04,
  CAM_QUIRK_NOHILUNS = 0x08,
};

struct xpt_quirk_entry {
  struct scsi_inquiry_pattern inq_pat;
  uint8_t quirks;
  uint32_t mintags;
  uint32_t maxtags;
};

// Device flags.
enum : uint32_t {
  CAM_DEV_UNCONFIGURED = 0x01,
  CAM_DEV_REL_TIMEOUT_PENDING = 0x02,
  CAM_DEV_REL_ON_COMPLETE = 0x04,
  CAM_DEV_REL_ON_QUEUE_EMPTY = 0x08,
  CAM_DEV_RESIZE_QUEUE_NEEDED = 0x10,
  CAM_DEV_TAG_AFTER_COUNT = 0x20,
  CAM_DEV_INQUIRY_DATA_VALID = 0x40,
};

#define SCP_QUEUE_DQUE 0x01  // queue flags: queueing disabled by the control page

struct cam_ed {
  struct cam_ed_qinfo alloc_ccb_entry;
  struct cam_ed_qinfo send_ccb_entry;
  struct cam_et *target;
  lun_id_t lun_id;
  struct camq drvq;  // peripherals waiting for control blocks
  struct cam_ccbq ccbq;
  async_list asyncs;
  uint32_t generation;
  const struct xpt_quirk_entry *quirk;
  struct scsi_inquiry_data inq_data;
  uint8_t inq_flags;  // SID_CmdQue: tagged queueing in use
  uint8_t queue_flags;
  uint8_t serial_num_len;
  uint8_t *serial_num;
  periph_dev_list periphs;
  uint32_t qfrozen_cnt;
  uint32_t flags;
  uint32_t tag_delay_count;
  uint32_t tag_saved_openings;
  uint32_t refcount;
  struct callout c_handle;
  tailq_entry<cam_ed> links;
};
using cam_ed_list = tailq<cam_ed, &cam_ed::links>;

struct cam_et {
  cam_ed_list ed_entries;
  tailq_entry<cam_et> links;
  struct cam_eb *bus;
  target_id_t target_id;
  uint32_t refcount;
  uint32_t generation;
  struct timeval last_reset;
};
using cam_et_list = tailq<cam_et, &cam_et::links>;

struct cam_eb {
  cam_et_list et_entries;
  tailq_entry<cam_eb> links;
  path_id_t path_id;
  struct cam_sim *sim;
  struct timeval last_reset;
  uint32_t flags;
  uint32_t refcount;
  uint32_t generation;
};
using cam_eb_list = tailq<cam_eb, &cam_eb::links>;

__BEGIN_DECLS
extern cam_eb_list xpt_busses;
extern struct periph_driver xpt_driver;
extern struct periph_driver probe_driver;
extern struct periph_driver pass_driver;
extern struct periph_driver dadriver;
extern const struct xpt_quirk_entry xpt_quirk_table[];
extern const int xpt_quirk_table_size;

typedef int xpt_busfunc_t(struct cam_eb *bus, void *arg);
typedef int xpt_targetfunc_t(struct cam_et *target, void *arg);
typedef int xpt_devicefunc_t(struct cam_ed *device, void *arg);
typedef int xpt_periphfunc_t(struct cam_periph *periph, void *arg);
typedef int xpt_pdrvfunc_t(struct periph_driver **pdrv, void *arg);
// Walkers of one list each, from the given element or the first, until the
// function answers 0; the last answer.
int xptbustraverse(struct cam_eb *start_bus, xpt_busfunc_t *tr_func, void *arg);
int xpttargettraverse(struct cam_eb *bus, struct cam_et *start_target, xpt_targetfunc_t *tr_func, void *arg);
int xptdevicetraverse(struct cam_et *target, struct cam_ed *start_device, xpt_devicefunc_t *tr_func, void *arg);
int xptperiphtraverse(struct cam_ed *device, struct cam_periph *start_periph, xpt_periphfunc_t *tr_func, void *arg);
int xptpdrvtraverse(struct periph_driver **start_pdrv, xpt_pdrvfunc_t *tr_func, void *arg);
int xptpdperiphtraverse(struct periph_driver **pdrv, struct cam_periph *start_periph, xpt_periphfunc_t *tr_func,
                        void *arg);
int xpt_for_all_busses(xpt_busfunc_t *tr_func, void *arg);
int xpt_for_all_devices(xpt_devicefunc_t *tr_func, void *arg);

// Compiles a path whose record the caller owns.
cam_status xpt_compile_path(struct cam_path *new_path, struct cam_periph *perph, path_id_t path_id,
                            target_id_t target_id, lun_id_t lun_id);
void xpt_release_path(struct cam_path *path);
// The device's tagged-queueing test on its inquiry data (version 4 and above:
// command queueing and basic queueing differ; below: command queueing).
int xpt_inquiry_tagged(const struct scsi_inquiry_data *inq);
void xpt_find_quirk(struct cam_ed *device);
void xpt_run_dev_allocq(struct cam_eb *bus);
void xpt_run_dev_sendq(struct cam_eb *bus);
void xpt_start_tags(struct cam_path *path);
void xpt_toggle_tags(struct cam_path *path);
// Runs the completion queue's control blocks (the software interrupt's
// work), for polled execution.
void camisr_runqueue(void);
// Runs the start-up configuration of every bus (the configuration hook's work).
void xpt_run_config(void);
// Milliseconds a device is left alone after a bus reset.
extern int scsi_delay;
// Runs a device-table match (function XPT_DEV_MATCH) on kernel buffers.
void xpt_dev_match(union ccb *start_ccb);
// The transport device "xpt0", made once start-up configuration is done.
void xpt_make_dev(void);
int xptopen(struct cdev *dev, int flags, int devtype, struct thread *td);
int xptclose(struct cdev *dev, int flags, int devtype, struct thread *td);
int xptioctl(struct cdev *dev, u_long cmd, caddr_t addr, int flag, struct thread *td);
// The pass-through devices' switch.
struct cdevsw *pass_switch(void);
struct cdev *pass_dev(struct cam_periph *periph);
// Scans; the scan module gives them.
void xpt_scan_bus(struct cam_periph *periph, union ccb *ccb);
void xpt_scan_lun(struct cam_periph *periph, struct cam_path *path, uint32_t flags, union ccb *request_ccb);
__END_DECLS
