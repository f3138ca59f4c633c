#pragma once
// Pointing devices: the records and ioctls of the mouse drivers and the two
// output packet formats their readers see.

#include "sys/ioccom.h"
#include "sys/types.h"

// Button bits of a status.
#define MOUSE_BUTTON1DOWN 0x0001  // left
#define MOUSE_BUTTON2DOWN 0x0002  // middle
#define MOUSE_BUTTON3DOWN 0x0004  // right
#define MOUSE_BUTTON4DOWN 0x0008
#define MOUSE_BUTTON5DOWN 0x0010
#define MOUSE_BUTTON6DOWN 0x0020
#define MOUSE_BUTTON7DOWN 0x0040
#define MOUSE_STDBUTTONS 0x0007
#define MOUSE_EXTBUTTONS 0x7ffffff8
#define MOUSE_POSCHANGED 0x80000000

struct mousehw {
  int buttons;
  int iftype;  // MOUSE_IF_PS2
  int type;    // MOUSE_MOUSE, MOUSE_TRACKBALL, MOUSE_UNKNOWN
  int model;   // MOUSE_MODEL_*
  int hwid;    // the device id; model id in bits 8-15 for the extended Logitech mice
};
typedef struct mousehw mousehw_t;

struct old_mousehw {
  int buttons;
  int iftype;
  int type;
  int hwid;
};

#define MOUSE_IF_PS2 3
#define MOUSE_MOUSE 0
#define MOUSE_TRACKBALL 1
#define MOUSE_UNKNOWN (-1)

#define MOUSE_MODEL_GENERIC 0
#define MOUSE_MODEL_GLIDEPOINT 1
#define MOUSE_MODEL_NETSCROLL 2
#define MOUSE_MODEL_NET 3
#define MOUSE_MODEL_INTELLI 4
#define MOUSE_MODEL_THINK 5
#define MOUSE_MODEL_EASYSCROLL 6
#define MOUSE_MODEL_MOUSEMANPLUS 7
#define MOUSE_MODEL_KIDSPAD 8
#define MOUSE_MODEL_VERSAPAD 9
#define MOUSE_MODEL_EXPLORER 10
#define MOUSE_MODEL_4D 11
#define MOUSE_MODEL_4DPLUS 12
#define MOUSE_MODEL_SYNAPTICS 13

struct mousemode {
  int protocol;    // MOUSE_PROTO_PS2 or MOUSE_PROTO_SYSMOUSE
  int rate;        // reports per second, -1 unknown
  int resolution;  // MOUSE_RES_*, or -2 - the device's value
  int accelfactor;
  int level;       // 0, 1, 2
  int packetsize;
  unsigned char syncmask[2];  // mask, bits
};
typedef struct mousemode mousemode_t;
static_assert(sizeof(struct mousemode) == 28, "the ioctl's size");

struct old_mousemode {
  int protocol;
  int rate;
  int resolution;  // 0 default, 1 low ... 4 high
  int accelfactor;
};

#define MOUSE_PROTO_PS2 7
#define MOUSE_PROTO_SYSMOUSE 12

#define MOUSE_RES_UNKNOWN (-1)
#define MOUSE_RES_DEFAULT 0
#define MOUSE_RES_LOW (-2)
#define MOUSE_RES_MEDIUMLOW (-3)
#define MOUSE_RES_MEDIUMHIGH (-4)
#define MOUSE_RES_HIGH (-5)

struct mousestatus {
  int flags;  // button changes, MOUSE_POSCHANGED
  int button;
  int obutton;
  int dx, dy, dz;
};
typedef struct mousestatus mousestatus_t;

struct mousevar {
  int var[16];
};
typedef struct mousevar mousevar_t;
#define MOUSE_VARS_PS2_SIG 0x00325350  // "PS2"

struct mousedata {
  int len;  // at most 16
  int buf[16];
};
typedef struct mousedata mousedata_t;

// The touchpad's capability fields, as identified.
struct synapticshw {
  int infoMajor;
  int infoMinor;
  int infoRot180;
  int infoPortrait;
  int infoSensor;
  int infoHardware;
  int infoNewAbs;
  int capPen;
  int infoSimplC;
  int infoGeometry;
  int capExtended;
  int capSleep;
  int capFourButtons;
  int capMultiFinger;
  int capPalmDetect;
  int capPassthrough;
};
typedef struct synapticshw synapticshw_t;
static_assert(sizeof(struct synapticshw) == 64, "the ioctl's size");

#define MOUSE_GETSTATUS _IOR('M', 0, mousestatus_t)
#define OLD_MOUSE_GETHWINFO _IOR('M', 1, struct old_mousehw)
#define MOUSE_GETHWINFO _IOR('M', 1, mousehw_t)
#define OLD_MOUSE_GETMODE _IOR('M', 2, struct old_mousemode)
#define MOUSE_GETMODE _IOR('M', 2, mousemode_t)
#define OLD_MOUSE_SETMODE _IOW('M', 3, struct old_mousemode)
#define MOUSE_SETMODE _IOW('M', 3, mousemode_t)
#define MOUSE_GETLEVEL _IOR('M', 4, int)
#define MOUSE_SETLEVEL _IOW('M', 5, int)
#define MOUSE_GETVARS _IOR('M', 6, mousevar_t)
#define MOUSE_SETVARS _IOW('M', 7, mousevar_t)
#define MOUSE_READSTATE _IOWR('M', 8, mousedata_t)
#define MOUSE_READDATA _IOWR('M', 9, mousedata_t)
#define MOUSE_SYN_GETHWINFO _IOR('M', 100, synapticshw_t)

// Level 0: the 3-byte PS/2 packet.
#define MOUSE_PS2_PACKETSIZE 3
#define MOUSE_PS2_SYNCMASK 0xc8
#define MOUSE_PS2_SYNC 0x08
#define MOUSE_PS2_BUTTONS 0x07
#define MOUSE_PS2_BUTTON1DOWN 0x01  // left
#define MOUSE_PS2_BUTTON2DOWN 0x04  // middle
#define MOUSE_PS2_BUTTON3DOWN 0x02  // right
#define MOUSE_PS2_TAP 0x08
#define MOUSE_PS2_XNEG 0x10
#define MOUSE_PS2_YNEG 0x20
#define MOUSE_PS2_XOVERFLOW 0x40
#define MOUSE_PS2_YOVERFLOW 0x80

// Level 1: the 8-byte packet.
#define MOUSE_SYS_PACKETSIZE 8
#define MOUSE_SYS_SYNCMASK 0xf8
#define MOUSE_SYS_SYNC 0x80
#define MOUSE_SYS_BUTTON1UP 0x04
#define MOUSE_SYS_BUTTON2UP 0x02
#define MOUSE_SYS_BUTTON3UP 0x01
#define MOUSE_SYS_EXTBUTTONS 0x7f
