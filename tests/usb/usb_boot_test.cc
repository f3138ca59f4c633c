// A boot of the hosted kernel whose board carries UHCI functions with
// devices on their ports: the controller attaches on the PCI bus, its bus
// and root hub come up, and cold exploration addresses and configures what
// the ports hold through the board's frame-list walk, gives up on devices
// that refuse an address or do not answer, and a host system error halts
// the second controller.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "run_kernel.h"
#include "support/host_file.h"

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

// A Bulk-Only disk and a CBI floppy on a root port, each backed by a FAT
// image that mkfs.fat made and mcopy filled: the mass-storage driver
// attaches and registers its bus, the access method's scan finds the disk
// through it, and init mounts the volume from da0, reads the file mcopy
// put there and writes one that mtools then reads from the image.
TEST(UsbBoot, MassStorageServesAFatVolume) {
  struct kind {
    const char *setting, *attach, *size;
  };
  const kind kinds[] = {
      {"disk", "umass0: Halvern USB disk, rev 1.10/1.00, addr 2\n", "da0: 1MB (2880 512 byte sectors: 64H 32S/T 1C)\n"},
      {"floppy", "umass0: Halvern USB floppy, rev 1.10/1.30, addr 2\n",
       "da0: 1MB (2880 512 byte sectors: 2H 18S/T 80C)\n"},
  };
  for (const kind &k : kinds) {
    SCOPED_TRACE(k.setting);
    char dir[] = "/tmp/halvern-umass.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir, img = d + "/disk.img", root = d + "/root.iso";
    struct cleanup {
      std::string d;
      ~cleanup() { (void)std::system(("rm -rf " + d).c_str()); }
    } gone{d};
    const std::string make = "mkfs.fat -C -F 12 " + img + " 1440 >/dev/null 2>&1 && printf 'hello from usb\\n' > " + d +
                             "/hello && mcopy -i " + img + " " + d + "/hello ::HELLO.TXT";
    if (std::system(make.c_str()) != 0)
      GTEST_SKIP() << "dosfstools or mtools is not installed (scripts/setup installs them)";
    const std::string tree = "mkdir -p " + d + "/t/dev " + d + "/t/mnt " + d +
                             "/t/sbin && printf '#hosted usbdiskcheck\\n' > " + d + "/t/sbin/init && chmod 755 " + d +
                             "/t/sbin/init && xorriso -as mkisofs -quiet -R -o " + root + " " + d + "/t >/dev/null 2>&1";
    if (std::system(tree.c_str()) != 0) GTEST_SKIP() << "xorriso is not installed (scripts/setup installs it)";
    const std::vector<std::string> settings = {
        "pci.dev.0=0:7.0 8086:7020 0c0300 pin=D io=0x20:0xc000:32 cfg=0x60:0x10 cmd=1",
        std::string("usb.0:7.0-1=") + k.setting + " file=" + img + " ua",
    };
    std::vector<std::string> args = {"-h", "0x800", "-r", root, "-e", "vfs.root.mountfrom=cd9660:/dev/md0"};
    for (const std::string &s : settings) args.insert(args.end(), {"-b", s});
    const kernel_run r = run_kernel(args, "\n");
    const std::string &out = r.out;
    for (const char *want : {k.attach, "umass0:0:0:-1: Attached to scbus0\n", "da0 at umass-sim0 bus 0 target 0 lun 0\n",
                             "da0: <HALVERN USB DISK 1.00> Removable Direct Access SCSI-2 device \n", k.size,
                             "The operating system has halted."})
      EXPECT_NE(out.find(want), std::string::npos) << "missing: \"" << want << "\"\n" << out;
    EXPECT_EQ(out.find("init died"), std::string::npos) << out;
    EXPECT_EQ(out.find("Fatal trap"), std::string::npos) << out;
    FILE *p = popen(("mtype -i " + img + " ::KERNEL.TXT 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char text[128] = {};
    size_t n = fread(text, 1, sizeof text - 1, p);
    pclose(p);
    EXPECT_EQ(std::string(text, n), "written by the kernel\n");
  }
}

// Two Bulk-Only disks on the root ports, each backed by a host file of
// random bytes: both attach on their own buses with their pass-through
// devices, and init, a program driving them from user space, asks
// /dev/xpt0 for the pass-through devices, sends INQUIRY and a failing read
// through /dev/pass0, writes a pattern through /dev/da0, walks the device
// table of /dev/xpt0 and reads kern.disks. The first file then holds the pattern followed by its
// own bytes; the second is untouched.
TEST(UsbBoot, ProgramsDriveTheDisksThroughTheirNodes) {
  char dir[] = "/tmp/halvern-camcheck.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir, root = d + "/root.iso";
  struct cleanup {
    std::string d;
    ~cleanup() { (void)std::system(("rm -rf " + d).c_str()); }
  } gone{d};
  const std::string imgs[] = {d + "/a.img", d + "/b.img"};
  std::string before[2];
  for (int i = 0; i < 2; i++) {
    FILE *f = fopen(imgs[i].c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::srand(unsigned(1234 + i));
    for (int j = 0; j < 1440 * 1024; j++) before[i].push_back(static_cast<char>(std::rand()));
    ASSERT_EQ(fwrite(before[i].data(), 1, before[i].size(), f), before[i].size());
    fclose(f);
  }
  const std::string tree = "mkdir -p " + d + "/t/dev " + d + "/t/sbin && printf '#hosted camcheck\\n' > " + d +
                           "/t/sbin/init && chmod 755 " + d + "/t/sbin/init && xorriso -as mkisofs -quiet -R -o " +
                           root + " " + d + "/t >/dev/null 2>&1";
  if (std::system(tree.c_str()) != 0) GTEST_SKIP() << "xorriso is not installed (scripts/setup installs it)";
  const std::vector<std::string> settings = {
      "pci.dev.0=0:7.0 8086:7020 0c0300 pin=D io=0x20:0xc000:32 cfg=0x60:0x10 cmd=1",
      "usb.0:7.0-1=disk file=" + imgs[0] + " ua",
      "usb.0:7.0-2=disk file=" + imgs[1] + " ua",
  };
  std::vector<std::string> args = {"-h", "0x800", "-r", root, "-e", "vfs.root.mountfrom=cd9660:/dev/md0"};
  for (const std::string &s : settings) args.insert(args.end(), {"-b", s});
  const kernel_run r = run_kernel(args, "\n");
  const std::string &out = r.out;
  for (const char *want : {"da0 at umass-sim0 bus 0 target 0 lun 0\n", "da1 at umass-sim1 bus 1 target 0 lun 0\n",
                           "da0: <HALVERN USB DISK 1.00> Removable Direct Access SCSI-2 device \n",
                           "da1: 1MB (2880 512 byte sectors: 64H 32S/T 1C)\n", "The operating system has halted."})
    EXPECT_NE(out.find(want), std::string::npos) << "missing: \"" << want << "\"\n" << out;
  EXPECT_EQ(out.find("init died"), std::string::npos) << out;
  EXPECT_EQ(out.find("panic"), std::string::npos) << out;

  std::string want = before[0];
  for (int i = 0; i < 4096; i++) want[size_t(i)] = static_cast<char>('0' + i % 61);
  const std::string after[] = {hostfile::read_text(imgs[0].c_str()), hostfile::read_text(imgs[1].c_str())};
  EXPECT_TRUE(after[0] == want) << "/dev/da0's bytes differ from its backing file";
  EXPECT_TRUE(after[1] == before[1]) << "the second disk changed";
}

// CDC ACM modems on the root ports, their lines the board's dial modems:
// the modem driver takes the control and data interfaces of the ones whose
// call management runs over the data interface, reading the break
// capability and the notification endpoint from the descriptors.
TEST(UsbBoot, CdcModemsBecomeSerialPorts) {
  const std::vector<std::string> settings = {
      "pci.dev.0=0:7.0 8086:7020 0c0300 pin=D io=0x20:0xc000:32 cfg=0x60:0x10 cmd=1",
      "usb.0:7.0-1=hub ports=4",
      "usb.0:7.0-1.1=acm",
      "usb.0:7.0-1.2=acm caps=0x02 product=0x0301",
      "usb.0:7.0-1.3=acm cm=0x01 product=0x0302",
  };
  std::vector<std::string> args;
  for (const std::string &s : settings) args.insert(args.end(), {"-b", s});
  const kernel_run r = run_kernel(args);
  const std::string &out = r.out;
  for (const char *want : {"ucom0: Halvern USB modem, rev 1.10/1.00, addr 3, iclass 2/2\n",
                           "ucom0: data interface 1, has CM over data, has break\n",
                           "ucom0: status change notification available\n",
                           "ucom1: Halvern USB modem, rev 1.10/1.00, addr 4, iclass 2/2\n",
                           "ucom1: data interface 1, has CM over data, has no break\n"})
    EXPECT_NE(out.find(want), std::string::npos) << "missing: \"" << want << "\"\n" << out;
  EXPECT_EQ(out.find("ucom2:"), std::string::npos) << "call management not over the data interface\n" << out;
  EXPECT_EQ(out.find("Fatal trap"), std::string::npos) << out;
}

}  // namespace
