/*
 * Defines the binary interface between user programs and the ioctl handlers: fixed-width records
 * and the command numbers that select them. A record's size is also encoded in its command number,
 * so a layout change alters both and cuts off programs built with the old one.
 */
#pragma once
// The records and command numbers of /dev/ata and of the ATA device
// ioctls (i386 user layout).

#include <cstddef>
#include <cstdint>

struct ata_ioc_devices {
  int32_t channel;
  char name[2][32];
  uint8_t params[2][512];
};
static_assert(sizeof(struct ata_ioc_devices) == 1092);

struct ata_cpld_access {
  int32_t channel;
  uint32_t reg;
  uint32_t value;
};
static_assert(sizeof(struct ata_cpld_access) == 12);

struct ata_ioc_request {
  // Packing puts lba at offset 4 without padding, and raw widens the union to 36 bytes, where data
  // starts.
  union {
    struct {
      uint8_t command;
      uint8_t feature;
      uint8_t pad0[2];
      uint64_t lba;
      uint16_t count;
    } __attribute__((packed)) ata;
    struct {
      uint8_t ccb[16];
      uint8_t sense[18];
    } atapi;
    uint8_t raw[36];
  } u;
  uint32_t data;  // user address
  int32_t count;
  int32_t flags;
  int32_t timeout;
  int32_t error;
};
static_assert(sizeof(struct ata_ioc_request) == 56);
static_assert(offsetof(struct ata_ioc_request, data) == 36);

enum : uint32_t {
  ATA_CMD_CONTROL = 0x01,
  ATA_CMD_READ = 0x02,
  ATA_CMD_WRITE = 0x04,
  ATA_CMD_ATAPI = 0x08,
};

// The record size sits in the bits above the low 16: ATA_IOC_DEVICES holds 0x444 = 1092 and
// ATA_IOC_REQUEST 0x38 = 56, matching the assertions above.
enum : unsigned long {
  ATA_IOC_GET_MAX_CHANNEL = 0x40046101,
  ATA_IOC_REINIT = 0x80046102,
  ATA_IOC_ATTACH = 0x80046103,
  ATA_IOC_DETACH = 0x80046104,
  ATA_IOC_DEVICES = 0xc4446105,
  ATA_IOC_CPLD_READ = 0xc00c6168,
  ATA_IOC_CPLD_WRITE = 0xc00c6169,
  ATA_IOC_REQUEST = 0xc0386164,
  ATA_IOC_GET_PARAMS = 0x42006165,
  ATA_IOC_GET_MODE = 0x40046166,
  ATA_IOC_SET_MODE = 0x80046167,
};

struct cdev;
struct thread;
// The control device's ioctl entry.
int ata_ioctl(struct cdev *dev, unsigned long cmd, char *data, int fflag, struct thread *td);
