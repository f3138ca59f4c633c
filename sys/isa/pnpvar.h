#pragma once
// ISA Plug and Play: the cards' register interface, the isolation that gives
// each card a number, the configuration written into a logical device, and
// the parser that turns a logical device's resource data into the ISA bus's
// candidate configurations.

#include "isa/isavar.h"
#include "sys/types.h"

// Ports: the register address, the write data, and the read data at
// (pnp_rd_port << 2) | 3.
#define PNP_ADDRESS 0x279
#define PNP_WRITE_DATA 0xa79

// Card registers.
#define PNP_SET_RD_DATA 0x00
#define PNP_SERIAL_ISOLATION 0x01
#define PNP_CONFIG_CONTROL 0x02
#define PNP_CONFIG_CONTROL_WAIT_FOR_KEY 0x02
#define PNP_CONFIG_CONTROL_RESET_CSN 0x04
#define PNP_WAKE 0x03
#define PNP_RESOURCE_DATA 0x04
#define PNP_STATUS 0x05
#define PNP_SET_CSN 0x06
#define PNP_SET_LDN 0x07
#define PNP_ACTIVATE 0x30
#define PNP_MEM_BASE_HIGH(i) (0x40 + 8 * (i))
#define PNP_MEM_BASE_LOW(i) (0x41 + 8 * (i))
#define PNP_MEM_RANGE_HIGH(i) (0x43 + 8 * (i))
#define PNP_MEM_RANGE_LOW(i) (0x44 + 8 * (i))
#define PNP_IO_BASE_HIGH(j) (0x60 + 2 * (j))
#define PNP_IO_BASE_LOW(j) (0x61 + 2 * (j))
#define PNP_IRQ_LEVEL(k) (0x70 + 2 * (k))
#define PNP_IRQ_TYPE(k) (0x71 + 2 * (k))
#define PNP_DMA_CHANNEL(l) (0x74 + (l))
#define PNP_DMA_NONE 4

// What one logical device can be programmed with.
#define PNP_NMEM 4
#define PNP_NPORT 8
#define PNP_NIRQ 2
#define PNP_NDRQ 2

// Cards one isolation run numbers.
#define PNP_MAX_CARDS 7
// The serial identifier: vendor id, serial number, checksum.
#define PNP_SERIAL_LEN 9
// The seed of the initiation key and of the identifier's checksum.
#define PNP_LFSR_SEED 0x6a

// Resource-data items. A small item's tag is name << 3 | length; a large
// item's tag is 0x80 | name, followed by a 16-bit little-endian length.
#define PNP_RES_LARGE 0x80
#define PNP_SRES_NAME(tag) (((tag) >> 3) & 0x0f)
#define PNP_SRES_LEN(tag) ((tag) & 0x07)
#define PNP_LRES_NAME(tag) ((tag) & 0x7f)
// The end tag is the small item named 15: every tag from 0x78 to 0x7f.
#define PNP_SRES_IS_END(tag) ((tag) >= 0x78 && (tag) < PNP_RES_LARGE)

enum {
  PNP_TAG_VERSION = 1,
  PNP_TAG_LOGICAL_DEVICE = 2,
  PNP_TAG_COMPAT_DEVICE = 3,
  PNP_TAG_IRQ_FORMAT = 4,
  PNP_TAG_DMA_FORMAT = 5,
  PNP_TAG_START_DEPENDANT = 6,
  PNP_TAG_END_DEPENDANT = 7,
  PNP_TAG_IO_RANGE = 8,
  PNP_TAG_IO_FIXED = 9,
  PNP_TAG_VENDOR = 14,
  PNP_TAG_END = 15,
};
enum {
  PNP_TAG_MEMORY_RANGE = 1,
  PNP_TAG_ID_ANSI = 2,
  PNP_TAG_ID_UNICODE = 3,
  PNP_TAG_LARGE_VENDOR = 4,
  PNP_TAG_MEMORY32_RANGE = 5,
  PNP_TAG_MEMORY32_FIXED = 6,
};

// Candidate configurations of one logical device: its independent
// resources and up to eight dependent functions.
#define PNP_MAX_CONFIGS 9

// The logical device a configuration callback programs.
struct pnp_card_ref {
  int32_t csn;
  int32_t ldn;
};

// A card that needs more than its resource data says.
enum pnp_quirk_kind {
  PNP_QUIRK_WRITE_REG = 1,  // write register arg1 with arg2 in the logical device
  PNP_QUIRK_EXTRA_IO = 2,   // more I/O ranges at arg1 and arg2 past the first one
};
struct pnp_quirk_entry {
  uint32_t vendor_id;
  uint32_t logical_id;  // 0: every logical device
  int type;
  int arg1, arg2;
};

typedef int pnp_scan_cb(device_t dev, u_char tag, u_char *res, int len, struct isa_pnp_config *config, int ldn);

__BEGIN_DECLS
extern u_int pnp_rd_port;

// The card protocol.
void pnp_write(int reg, u_char value);
void pnp_send_initiation_key(void);
int pnp_get_serial(u_char serial[PNP_SERIAL_LEN]);
int pnp_get_resource_info(u_char *buffer, int len);
[[nodiscard]] int pnp_read_bytes(int amount, u_char **resourcesp, int *spacep, int *lenp);
[[nodiscard]] int pnp_read_resources(u_char **resourcesp, int *spacep, int *lenp);
int pnp_isolation_protocol(device_t parent);
int pnp_create_devices(device_t parent, const u_char serial[PNP_SERIAL_LEN], int csn, u_char *resources, int len);
void pnp_set_config(void *arg, struct isa_pnp_config *config, int enable);
void pnp_check_quirks(uint32_t vendor_id, uint32_t logical_id, int ldn, struct isa_pnp_config *config);
void pnp_identify(driver_t *driver, device_t parent);

// Ids as text: three letters and four lower-case hexadecimal digits, in a
// buffer the next call overwrites.
char *pnp_eisaformat(uint32_t id);
// "<id text>: " and the message.
void pnp_printf(uint32_t id, const char *fmt, ...) __printflike(2, 3);

// The resource-data parser.
void pnp_parse_resources(device_t dev, u_char *resources, int len, int ldn);
int pnp_parse_desc(device_t dev, u_char tag, u_char *res, int len, struct isa_pnp_config *config, int ldn);
void pnp_parse_dependant(device_t dev, u_char *resources, int len, struct isa_pnp_config *config, int ldn);
u_char *pnp_scan_resources(device_t dev, u_char *resources, int len, struct isa_pnp_config *config, int ldn,
                           pnp_scan_cb *cb);
void pnp_merge_resources(device_t dev, const struct isa_pnp_config *from, struct isa_pnp_config *to);
__END_DECLS
