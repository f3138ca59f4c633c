// A boot of the hosted kernel whose board carries UHCI functions with
// devices on their ports: the controller attaches on the PCI bus, its bus
// and root hub come up, and cold exploration addresses and configures what
// the ports hold through the board's frame-list walk, gives up on devices
// that refuse an address or do not answer, and a host system error halts
// the second controller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_kernel.h"

namespace {

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(UsbBoot, ControllersEnumerateTheirPortsOnTheHostedBoard) {
  const std::vector<std::string> settings = {
      "pci.dev.0=0:7.0 8086:7020 0c0300 pin=D io=0x20:0xc000:32 cfg=0x60:0x10 cmd=1",
      "pci.dev.1=0:8.0 8086:7112 0c0300 pin=A io=0x20:0xc020:32 cfg=0x60:0x10 cmd=1",
      "usb.log=1",
      "usb.0:7.0-1=hub ports=4",
      "usb.0:7.0-1.2=dev vendor=0x1234 product=0x5678 string.2=Widget",
      "usb.0:7.0-1.3=dev address=stall",
      "usb.0:7.0-1.4=dev silent",
      "usb.0:7.0-2=dev ifaces=3,255 string.1=Maker",
      "uhci.0:8.0.fault=hse@30",
      "usb.0:8.0-1=dev",
  };
  std::vector<std::string> args;
  for (const std::string &s : settings) args.insert(args.end(), {"-b", s});
  const kernel_run r = run_kernel(args);
  const std::string &out = r.out;

  // In order: the first controller, its bus and root hub, the hub on its
  // first port with the device behind it, the device on its second port.
  const char *const in_order[] = {
      "uhci0: <Intel 82371SB (PIIX3) USB controller> port 0xc000-0xc01f at device 7.0 on pci0\n",
      "usb0: <Intel 82371SB (PIIX3) USB controller> on uhci0\n",
      "usb0: USB revision 1.0\n",
      "uhub0: Intel UHCI root hub, class 9/0, rev 1.00/1.00, addr 1\n",
      "uhub0: 2 ports with 2 removable, self powered\n",
      "board: usb 0:7.0-1: address 2\n",
      "board: usb 0:7.0-1: configuration 1\n",
      "uhub2: 4 ports with 4 removable, self powered\n",
      "board: usb 0:7.0-1.2: address 3\n",
      "board: usb 0:7.0-1.2: configuration 1\n",
      "uhub2: device problem (SET_ADDR_FAILED), disabling port 3\n",
      "uhub2: device problem (SET_ADDR_FAILED), disabling port 4\n",
      "board: usb 0:7.0-2: address 4\n",
      "board: usb 0:7.0-2: configuration 1\n",
  };
  size_t at = 0;
  for (const char *want : in_order) {
    size_t found = out.find(want, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: \"" << want << "\"\n" << out;
    at = found;
  }
  EXPECT_NE(out.find("uhub2: Halvern hub, class 9/0, rev 1.10/1.00, addr 2\n"), std::string::npos) << out;
  // The device refusing its address: the port reset for it, then again
  // after the fourth, eighth and twelfth failure; it never gets one. The
  // silent one times out the same way.
  EXPECT_EQ(count(out, "board: usb 0:7.0-1.3: reset\n"), 4u) << out;
  EXPECT_EQ(count(out, "board: usb 0:7.0-1.3: address"), 0u) << out;
  EXPECT_EQ(count(out, "board: usb 0:7.0-1.4: address"), 0u) << out;

  // The second controller runs, then halts on a host system error: said
  // once, and its device is never addressed.
  EXPECT_NE(out.find("usb1: <Intel 82371AB/EB (PIIX4) USB controller> on uhci1\n"), std::string::npos) << out;
  EXPECT_EQ(count(out, "uhci1: host system error\n"), 1u) << out;
  EXPECT_EQ(count(out, "uhci1: host controller halted\n"), 1u) << out;
  EXPECT_EQ(count(out, "board: usb 0:8.0-1: address"), 0u) << out;
  EXPECT_EQ(out.find("Fatal trap"), std::string::npos) << out;
}

}  // namespace
