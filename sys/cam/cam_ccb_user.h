#pragma once
// Control blocks as user space sends them (the ioctls of the transport and
// pass-through devices): 608 bytes in the i386 layout on every target, with
// 4-byte slots for pointers. The ioctls turn them into the kernel's own
// record and back here, at the edge.

#include <cstdint>

#include "cam/cam_ccb.h"

struct thread;

#define CAM_USER_CCB_SIZE 608

struct ccb_hdr_user {
  uint32_t priority;
  uint32_t generation;
  int32_t index;
  uint32_t xpt_links[2];
  uint32_t sim_links[2];
  uint32_t periph_links[2];
  uint32_t retry_count;
  uint32_t cbfcnp;
  uint32_t func_code;
  uint32_t status;
  uint32_t path;
  uint32_t path_id;
  uint32_t target_id;
  uint32_t target_lun;
  uint32_t flags;
  uint32_t periph_priv[2];
  uint32_t sim_priv[2];
  uint32_t timeout;
  uint32_t timeout_ch;
};
static_assert(sizeof(struct ccb_hdr_user) == 96);

struct ccb_scsiio_user {
  uint32_t next_ccb;
  uint32_t req_map;
  uint32_t data_ptr;
  uint32_t dxfer_len;
  uint8_t sense_data[SSD_FULL_SIZE];
  uint8_t sense_len;
  uint8_t cdb_len;
  uint16_t sglist_cnt;
  uint8_t scsi_status;
  uint8_t sense_resid;
  uint8_t pad[2];
  uint32_t resid;
  uint8_t cdb[IOCDBLEN];  // the command, or its user address with CAM_CDB_POINTER
  uint32_t msg_ptr;
  uint16_t msg_len;
  uint8_t tag_action;
  uint8_t pad2;
  uint32_t tag_id;
  uint32_t init_id;
};

struct ccb_dev_match_user {
  uint32_t status;
  uint32_t num_patterns;
  uint32_t pattern_buf_len;
  uint32_t patterns;
  uint32_t num_matches;
  uint32_t match_buf_len;
  uint32_t matches;
  uint32_t generations[4];
  uint32_t position_type;
  uint32_t cookie[5];
};

struct ccb_getdevlist_user {
  char periph_name[DEV_IDLEN];
  uint32_t unit_number;
  uint32_t generation;
  uint32_t index;
  uint32_t status;
};

struct ccb_user {
  struct ccb_hdr_user ccb_h;
  union {
    struct ccb_scsiio_user csio;
    struct ccb_dev_match_user cdm;
    struct ccb_getdevlist_user cgdl;
    uint32_t scan_flags;
    uint8_t bytes[CAM_USER_CCB_SIZE - sizeof(struct ccb_hdr_user)];
  } body;
};
static_assert(sizeof(struct ccb_user) == CAM_USER_CCB_SIZE);
static_assert(__builtin_offsetof(struct ccb_user, body.csio.sense_data) == 112);
static_assert(__builtin_offsetof(struct ccb_user, body.csio.cdb) == 156);
static_assert(__builtin_offsetof(struct ccb_user, body.csio.tag_action) == 178);
static_assert(__builtin_offsetof(struct ccb_user, body.cdm.position_type) == 140);
static_assert(__builtin_offsetof(struct ccb_user, body.cdm.cookie) == 144);
static_assert(__builtin_offsetof(struct ccb_user, body.cgdl.status) == 124);

// The ioctls' commands.
#define CAMIOCOMMAND 0xC2601502u
#define CAMGETPASSTHRU 0xC2601503u

__BEGIN_DECLS
// Fills the kernel record from a user block: header, and the body of the
// functions user space may send. Refuses (EINVAL) physical addresses and
// sense data held by pointer; a command held by pointer is copied in.
[[nodiscard]] int cam_ccb_from_user(const struct ccb_user *u, union ccb *k);
// Writes the results back over the caller's block, keeping its own words
// (its private fields among them).
void cam_ccb_to_user(const union ccb *k, struct ccb_user *u);
__END_DECLS
