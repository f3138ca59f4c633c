#pragma once
// The PS/2 mouse on the keyboard controller's auxiliary port: its per-unit
// record and the entry points its tests and the console's mouse code use.

#include "sys/callout.h"
#include "sys/cdefs.h"
#include "sys/mouse.h"
#include "sys/selinfo.h"
#include "sys/sysctl.h"
#include "sys/time.h"

#include "dev/atkbdc/atkbdcreg.h"

#define PSM_BUFSIZE 960
#define PSM_SMALLBUFSIZE 240
#define PSM_PACKETQUEUE 128
#define MOUSE_PS2_MAXPACKET 16

// Driver state.
#define PSM_VALID 0x80
#define PSM_OPEN 0x01
#define PSM_ASLP 0x02
#define PSM_SOFTARMED 0x04

// Driver flags.
#define PSM_FLAGS_FINGERDOWN 0x0001
#define PSM_NEED_SYNCBITS 0x0008

// Configuration flags (the "flags" hint).
#define PSM_CONFIG_RESOLUTION 0x000f
#define PSM_CONFIG_ACCEL 0x00f0
#define PSM_CONFIG_NOCHECKSYNC 0x0100
#define PSM_CONFIG_NOIDPROBE 0x0200
#define PSM_CONFIG_NORESET 0x0400
#define PSM_CONFIG_FORCETAP 0x0800
#define PSM_CONFIG_IGNPORTERROR 0x1000
#define PSM_CONFIG_HOOKRESUME 0x2000
#define PSM_CONFIG_INITAFTERSUSPEND 0x4000

struct psm_ringbuf {
  int count, head, tail;
  unsigned char buf[PSM_BUFSIZE];
};

struct psm_packetbuf {
  unsigned char ipacket[MOUSE_PS2_MAXPACKET];
  int inputbytes;
};

struct psm_softc {
  int unit;
  struct selinfo rsel;
  int state;
  int config;
  int flags;
  KBDC kbdc;
  struct rman_resource *intr;
  void *ih;
  mousehw_t hw;
  synapticshw_t synhw;
  sysctl_ctx_list syninfo_ctx;
  struct sysctl_oid *syninfo_tree;
  int syn_directional_scrolls, syn_low_speed_threshold, syn_min_movement, syn_squelch_level;
  mousemode_t mode;
  mousemode_t dflt_mode;
  mousestatus_t status;
  struct psm_ringbuf queue;
  struct psm_packetbuf pqueue[PSM_PACKETQUEUE];
  int pqueue_start, pqueue_end;
  int button;
  int xold, yold, xaverage, yaverage;
  int squelch;
  int zmax;
  int syncerrors, pkterrors;
  int lasterr;  // the command count at the last sync error
  int cmdcount;
  struct timeval inputtimeout;
  struct timeval lastsoftintr;
  struct timeval lastinputerror;  // zero: none yet
  struct timeval taptimeout;
  int watchdog;
  struct callout_handle callout;
  struct callout_handle softcallout;
  struct cdev *dev;
  struct cdev *bdev;
};

__BEGIN_DECLS
extern int psm_synaptics_support;
extern int psm_loglevel;
extern int psm_pkterrthresh;
extern struct kobj_class psm_driver;
extern struct kobj_class psmcpnp_driver;
extern struct cdevsw psm_cdevsw;

struct psm_softc *psm_softc_of(int unit);
// The model's printed name.
const char *model_name(int model);
void psmintr(void *arg);
void psmsoftintr(void *arg);
void psmtimeout(void *arg);
__END_DECLS
