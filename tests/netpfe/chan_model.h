#pragma once
// A channelised PIC for the channel and controller tests: one PIC type id
// whose vector has an ifd_op (and, when asked, an ifl_op) over a PIC
// context of a single root record, as a first-generation channelised PIC
// keeps it; its channel and controller-index bit strings and counts are
// the model's own and read back by the cases.
//
// The program's wraps of the controller and channel routines the device
// configuration calls (the scheduler change, the ifc release, the
// controller's channel allocation, the media and iff-down reports) record
// each call as if_pfe_hook_record does and pass it on, unless a case
// scripts the answer.

#include <cstdint>

#include "netpfe/pic_chan.h"

namespace chanm {

constexpr uint16_t kPicType = 0x7a11;  // the model's PIC type id
constexpr int kChanBytes = 128;        // room for 1024 channels

struct root_rec {
  uint8_t chanstr[kChanBytes];
  uint8_t ifdstr[kChanBytes];
  int chans_in_use, ifds_in_use;
};

struct model {
  bool on = false;       // the model answers for kPicType
  bool with_context = true;
  root_rec root = {};
  int ifl_op_calls = 0;  // with an ifl_op: the calls it had
  bool has_ifl_op = false;
};
extern model pic;

// What the device-configuration tests script of the wrapped routines;
// `on` false passes every call on.
struct script {
  bool on = false;
  int sched_result = 0;
  int chan_result = 0;
  uint16_t next_chan = 0;
};
extern script calls;

// Turns the model on with fresh bit strings.
void reset();

}  // namespace chanm
