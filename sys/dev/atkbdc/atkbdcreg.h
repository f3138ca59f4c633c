#pragma once
// The i8042 keyboard controller: the access layer the keyboard and mouse
// drivers share (command and data transfer with bounded waits, a queue per
// device for bytes that arrive while the other is talked to, resets and
// self-tests, the command byte), and the records of its ISA bus driver.

#include "sys/bus.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct rman_resource;

// Status register.
#define KBDS_ANY_BUFFER_FULL 0x01
#define KBDS_INPUT_BUFFER_FULL 0x02
#define KBDS_BUFFER_FULL 0x21
#define KBDS_KBD_BUFFER_FULL 0x01
#define KBDS_AUX_BUFFER_FULL 0x21

// Controller commands.
#define KBDC_GET_COMMAND_BYTE 0x20
#define KBDC_SET_COMMAND_BYTE 0x60
#define KBDC_TEST_AUX_PORT 0xa9
#define KBDC_DIAGNOSE 0xaa
#define KBDC_TEST_KBD_PORT 0xab
#define KBDC_DISABLE_KBD_PORT 0xad
#define KBDC_WRITE_TO_AUX 0xd4

// Command byte.
#define KBD_KBD_CONTROL_BITS 0x11  // port disable 0x10, interrupt 0x01
#define KBD_DISABLE_KBD_PORT 0x10
#define KBD_ENABLE_KBD_PORT 0x00
#define KBD_ENABLE_KBD_INT 0x01
#define KBD_DISABLE_KBD_INT 0x00
#define KBD_AUX_CONTROL_BITS 0x22
#define KBD_DISABLE_AUX_PORT 0x20
#define KBD_ENABLE_AUX_PORT 0x00
#define KBD_ENABLE_AUX_INT 0x02
#define KBD_DISABLE_AUX_INT 0x00
#define KBD_TRANSLATION 0x40
#define KBD_OVERRIDE_KBD_LOCK 0x08

// Device commands and answers.
#define KBDC_RESET_KBD 0xff
#define KBDC_ENABLE_KBD 0xf4
#define KBDC_ECHO 0xee
#define PSMC_RESET_DEV 0xff
#define KBD_ACK 0xfa
#define KBD_RESEND 0xfe
#define KBD_RESET_FAIL 0xfc
#define KBD_RESET_DONE 0xaa
#define KBD_DIAG_DONE 0x55
#define KBD_ECHO 0xee
#define PSM_ACK 0xfa
#define PSM_RESET_DONE 0xaa

#define KBDQ_BUFSIZE 32

struct kqueue_ring {
  int head, tail;
  uint8_t q[KBDQ_BUFSIZE];
};

struct atkbdc_softc {
  struct rman_resource *port0;  // data port
  struct rman_resource *port1;  // status and command port
  int iot;                      // port I/O
  u_int ioh0, ioh1;             // 0x60, 0x64
  int command_byte;             // -1: unknown
  int command_mask;             // the command-byte bits the drivers own
  int lock;
  struct kqueue_ring kbd;
  struct kqueue_ring aux;
};
typedef struct atkbdc_softc *KBDC;

// A child of the bus driver: its resources and Plug and Play values.
struct atkbdc_device {
  struct resource_list resources;
  int rid;
  uint32_t vendorid, serial, logicalid, compatid;
};
#define KBDC_IVAR_VENDORID 0
#define KBDC_IVAR_SERIAL 1
#define KBDC_IVAR_LOGICALID 2
#define KBDC_IVAR_COMPATID 3

#define KBDC_RID_KBD 0
#define KBDC_RID_AUX 1

__BEGIN_DECLS
extern int kbdc_verbose;  // the layer's own verbose flag, beside bootverbose

struct atkbdc_softc *atkbdc_get_softc(int unit);
KBDC atkbdc_open(int unit);
int atkbdc_configure(void);
int atkbdc_setup(struct atkbdc_softc *sc, int tag, u_int h0, u_int h1);
int atkbdc_probe_unit(int unit, struct rman_resource *port0, struct rman_resource *port1);
int atkbdc_attach_unit(int unit, struct atkbdc_softc *sc, struct rman_resource *port0,
                       struct rman_resource *port1);

int kbdc_lock(KBDC kbdc, int lock);
int kbdc_data_ready(KBDC kbdc);
int write_controller_command(KBDC kbdc, int c);
int write_controller_data(KBDC kbdc, int c);
int write_kbd_command(KBDC kbdc, int c);
int write_aux_command(KBDC kbdc, int c);
int send_kbd_command(KBDC kbdc, int c);
int send_aux_command(KBDC kbdc, int c);
int send_kbd_command_and_data(KBDC kbdc, int c, int d);
int send_aux_command_and_data(KBDC kbdc, int c, int d);
int read_controller_data(KBDC kbdc);
int read_kbd_data(KBDC kbdc);
int read_kbd_data_no_wait(KBDC kbdc);
int read_aux_data(KBDC kbdc);
int read_aux_data_no_wait(KBDC kbdc);
void empty_kbd_buffer(KBDC kbdc, int wait);
void empty_aux_buffer(KBDC kbdc, int wait);
void empty_both_buffers(KBDC kbdc, int wait);
int reset_kbd(KBDC kbdc);
int reset_aux_dev(KBDC kbdc);
int test_controller(KBDC kbdc);
int test_kbd_port(KBDC kbdc);
int test_aux_port(KBDC kbdc);
int kbdc_get_device_mask(KBDC kbdc);
void kbdc_set_device_mask(KBDC kbdc, int mask);
int get_controller_command_byte(KBDC kbdc);
int set_controller_command_byte(KBDC kbdc, int command, int flag);

extern struct kobj_class atkbdc_isa_driver;
__END_DECLS
