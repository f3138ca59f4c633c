#pragma once
// A small interface hierarchy for the interface layer's tests: the device
// trees and index tables set up as start-up leaves them (with a bare
// .local. device at index 0), and devices, units, families and addresses
// linked in directly, without device kinds or reports.

#include <deque>
#include <memory>
#include <string>

#include "net/if_unnumbered.h"
#include "net/if_var.h"

namespace iftest {

// What a hierarchy does with an interface layer that start-up made before
// it (that start runs once per program): `fresh` sets it aside for bare
// trees and tables and puts it back when the hierarchy goes; `kept` leaves
// it, with its .local. units and index tables, and takes out only what the
// hierarchy itself added when it goes.
enum class started_layer { fresh, kept };

class hierarchy {
 public:
  explicit hierarchy(started_layer mode = started_layer::fresh);
  ~hierarchy();
  ifd_t *device(const std::string &name, uint16_t index, uint16_t flags = 0, uint32_t status = 0);
  ifl_t *unit(ifd_t *ifd, uint32_t subunit, uint32_t index, uint32_t status = 0);
  iff_t *family(ifl_t *ifl, uint8_t af, uint16_t rtb_id = 0);
  // An address whose second next hop is `nh` (NULL: none).
  ifa_t *address(iff_t *iff, void *nh);
  // An unnumbered family (with its borrower tail) on a new unit, borrowing
  // from the family of its code on the donor unit; its own next-hop table
  // is freed with the hierarchy.
  iff_t *borrower(ifd_t *ifd, uint32_t subunit, uint32_t index, uint32_t donor_index, uint8_t af);

 private:
  std::deque<ifd_t> devs_;
  std::deque<ifl_t> units_;
  // Each with the unnumbered part that IPv4 and IPv6 families carry behind them.
  struct family_rec {
    iff_t iff;
    struct iff_unnum un;
  };
  std::deque<family_rec> families_;
  std::deque<ifa_t> addrs_;
  struct unnumbered {
    iff_t iff;
    struct iff_unnum un;
  };
  std::deque<unnumbered> borrowers_;
  started_layer mode_;
  // The family tables this hierarchy made: a start of the interface layer
  // after it replaces them with its own, and nothing else holds them then.
  struct itable32 *made_[IF_NAF] = {};
  // The started layer a fresh hierarchy set aside: its name tree, its
  // .local. device and its index tables.
  struct set_aside {
    struct patroot root;
    ifd_t local;
    struct itable32 *tables[IF_NAF];
  };
  std::unique_ptr<set_aside> started_;
};

}  // namespace iftest
