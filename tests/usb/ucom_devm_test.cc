// The port-type method registry of the USB serial ports: registration and
// its refusals, unregistration with the deletes of the type's ports, the
// offer of attached ports to a type's record, and the claimed-port lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kmem_hooks.h"
#include "dev/usb/ucom_modem.h"

namespace {

// Port numbers go in as the callbacks are called, so a test can check the order as well as the
// set. Being globals they outlive a test, and SetUp empties them.
std::vector<uint32_t> added, deleted;
int add_port(uint32_t port, struct ucom_softc *) { return added.push_back(port), 0; }
int delete_port(uint32_t port) { return deleted.push_back(port), 0; }

// The registry's list and slot table are globals, and the list links records that are locals of
// the test bodies. The reset on both sides keeps a test from starting with another's slots or with
// pointers to its dead records.
class UcomDevm : public ::testing::Test {
 protected:
  void SetUp() override {
    ucom_devm_reset();
    added.clear();
    deleted.clear();
    kmem::log().clear();
  }
  void TearDown() override { ucom_devm_reset(); }
  // Registration links the caller's own object, as the address comparisons in the tests show, so
  // the record must stay in place while it is registered.
  static ucom_devm record(uint16_t type) {
    ucom_devm d = {};
    d.porttype = type;
    d.ifd_add = add_port;
    d.ifd_delete = delete_port;
    return d;
  }
  static std::vector<std::pair<int, std::string>> logged() { return kmem::log(); }
};

TEST_F(UcomDevm, RegistrationRefusesNullBadAndRepeatedTypes) {
  // Two separate records share type 98 so that the lookup tells which one won, and 125 with 126
  // pins the upper edge of the accepted types.
  ucom_devm first = record(98), second = record(98), top = record(125), over = record(126);
  register_ucomdev_methods(&first);
  register_ucomdev_methods(&second);
  register_ucomdev_methods(&top);
  register_ucomdev_methods(&over);
  register_ucomdev_methods(nullptr);
  EXPECT_EQ(get_ucomdev_methods(98), &first) << "the first record stays";
  EXPECT_EQ(get_ucomdev_methods(125), &top);
  EXPECT_EQ(get_ucomdev_methods(126), nullptr);
  EXPECT_EQ(ucom_devm_list_head, &top) << "newest first";
  EXPECT_EQ(top.next, &first);
  const std::vector<std::pair<int, std::string>> want = {
      {7, "register_ucomdev_methods: The methods for porttype 98 already exist\n"},
      {7, "register_ucomdev_methods: Invalid porttype\n"},
      {7, "register_ucomdev_methods: NULL devm!\n"},
  };
  EXPECT_EQ(logged(), want);
}

TEST_F(UcomDevm, UnregisteringDeletesTheTypesPortsThenUnlinks) {
  ucom_devm modem = record(98), other = record(7);
  register_ucomdev_methods(&other);
  register_ucomdev_methods(&modem);
  // A slot of type 7 sits between the two of type 98, so a delete that ignored the type would put
  // 2 in the list.
  ucom_open_bitmap[0].porttype = 98;
  ucom_open_bitmap[2].porttype = 7;
  ucom_open_bitmap[3].porttype = 98;
  kmem::log().clear();
  unregister_ucomdev_methods(&modem);
  EXPECT_EQ(deleted, (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(get_ucomdev_methods(98), nullptr);
  EXPECT_EQ(ucom_devm_list_head, &other);
  const std::vector<std::pair<int, std::string>> want = {
      {7, "unregister_ucomdev_methods: Unregistering the methods for  porttype 98\n"},
      {7, "unregister_ucomdev_methods: doing ifd delete for the device on port 0\n"},
      {7, "unregister_ucomdev_methods: doing ifd delete for the device on port 3\n"},
  };
  EXPECT_EQ(logged(), want);
  EXPECT_EQ(ucom_open_bitmap[0].porttype, 98) << "the slots are the registering code's to clear";

  // A record that is not registered, and NULL: nothing is deleted.
  deleted.clear();
  kmem::log().clear();
  // Slots 0 and 3 still carry type 98 here, so an unregister that walked the slots without first
  // finding the record would delete them again.
  unregister_ucomdev_methods(&modem);
  unregister_ucomdev_methods(nullptr);
  EXPECT_TRUE(deleted.empty());
  EXPECT_EQ(logged(), (std::vector<std::pair<int, std::string>>{{7, "unregister_ucomdev_methods: NULL devm!\n"}}));
}

TEST_F(UcomDevm, AttachAllOffersTheTypesSlotsAndClaimsAreLookedUpBySlot) {
  ucom_devm modem = record(98);
  ucomdev_attach_all(98);  // no record yet: nothing
  EXPECT_TRUE(added.empty());
  register_ucomdev_methods(&modem);
  ucom_open_bitmap[1].porttype = 98;
  ucom_open_bitmap[4].porttype = 98;
  ucom_open_bitmap[2].porttype = 5;
  ucomdev_attach_all(98);
  EXPECT_EQ(added, (std::vector<uint32_t>{1, 4}));
  // Both offers were accepted with 0, and each counts once.
  EXPECT_EQ(modem.attached, 2);

  EXPECT_EQ(get_uport_dev_methods(1), nullptr) << "not claimed yet";
  // A matching porttype alone is not a claim. The test sets the two fields an ifd_add callback
  // would fill in.
  ucom_open_bitmap[1].opened_by_modem = 1;
  ucom_open_bitmap[1].devm = &modem;
  EXPECT_EQ(get_uport_dev_methods(1), &modem);
  EXPECT_EQ(get_uport_dev_methods(5), nullptr);
  EXPECT_EQ(get_uport_dev_methods(0xffffffff), nullptr);
}

}  // namespace
