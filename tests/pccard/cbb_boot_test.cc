// A booted board with a PCI-CardBus bridge: the bridge attaches on the PCI
// bus, numbers its CardBus bus and takes its interrupt by the board's
// rules; its event thread examines the socket at start and after each
// card-detect change the board's socket raises as init (a hosted program of
// this binary) pulls the card and puts it back. The card is a serial port
// (a 16-bit card, or a CardBus modem): its function attaches as sio4, and
// what init writes to the port's terminal reaches the card's UART.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "board_cbb.h"
#include "imgact_hosted.h"
#include "support/report_boot.h"
#include "support/report_rows.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "usys.h"

namespace {

constexpr int kAllDone = 47;
constexpr int32_t kWrite = 4, kOpen = 5, kMmap = 197, kNanosleep = 240;
constexpr int32_t kReport = 210, kEnd = 211, kCard = 212, kUart = 213;
constexpr int32_t kRdwrNonblock = 0x2 | 0x4;
constexpr uint32_t kPage = 0x20000000, kName = kPage, kRecord = kPage + 0x100, kPath = kPage + 0x200,
                   kData = kPage + 0x300;
constexpr int kBus = 0, kSlot = 5;
constexpr char kSent[] = "ATZ\r";

int32_t addr(uint32_t a) { return static_cast<int32_t>(a); }

// ---- the kernel side ----

// The card in the bridge's socket: a[0] 0 pulls it, else puts it back.
int card_row(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  if (a[0] == 0) board_cbb_remove(kBus, kSlot, 0);
  else board_cbb_put_back(kBus, kSlot, 0);
  td->td_retval[0] = 0;
  return 0;
}

// 1 when the card's UART has sent what init wrote.
int uart_row(struct thread *td, void *) {
  td->td_retval[0] = board_cbb_uart_output(kBus, kSlot, 0) == kSent ? 1 : 0;
  return 0;
}

// ---- the program ----

void nap_ms(int ms) {
  user_store32(kRecord, static_cast<uint32_t>(ms / 1000));
  user_store32(kRecord + 4, static_cast<uint32_t>(ms % 1000) * 1000000u);
  usys::call(kNanosleep, {addr(kRecord), 0});
}

void report(const char *name, int32_t value) {
  uint32_t n = 0;
  while (name[n] != '\0') n++;
  user_store(kName, name, n + 1);
  usys::call(kReport, {addr(kName), value});
}

// Quiet seconds between the changes, so that each is examined; then the
// card's port written.
void cbb_main() {
  (void)usys::call(kMmap, {addr(kPage), 0x1000, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  nap_ms(1500);
  report("pulled", usys::call(kCard, {0}));
  nap_ms(2500);
  report("inserted", usys::call(kCard, {1}));
  nap_ms(2500);
  user_store(kPath, "/dev/cuad4", 11);
  const int32_t fd = usys::call(kOpen, {addr(kPath), kRdwrNonblock});
  report("opened", fd >= 0 ? 1 : fd);
  if (fd >= 0) {
    user_store(kData, kSent, sizeof kSent - 1);
    report("wrote", usys::call(kWrite, {fd, addr(kData), static_cast<int32_t>(sizeof kSent - 1)}));
    nap_ms(100);
    report("uart", usys::call(kUart, {}));
  }
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("cbbboot", cbb_main);
  sysent[kCard] = {1 | SYF_MPSAFE, card_row, 0};
  sysent[kUart] = {0 | SYF_MPSAFE, uart_row, 0};
  sysent[kReport] = {2 | SYF_MPSAFE, report_boot::report_row, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, report_boot::end_row<kAllDone>, 0};
}
SYSINIT(cbb_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// ---- outside ----

using settings_t = std::vector<std::pair<std::string, std::string>>;

// The board whose firmware routes the bridge wrongly has it wired to IRQ
// 15, which the bridge takes whatever it was given; one that may find no
// routed interrupt falls back to 15; the others interrupt through the PCI
// link the firmware routed.
struct board_case {
  const char *name;
  settings_t settings;
  std::vector<const char *> said;  // in order, before the first look at the socket
  const char *state;               // Present State with the card in
  const char *port;                // the card's port attaching, nullptr: the bridge does not attach
};

TEST(cbb_boot, TheBridgeAttachesSeesTheCardComeAndGoAndItsPortCarriesBytes) {
  const std::string root = report_boot::root_image("cbbboot");
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const settings_t bridge = {{"pci.dev.0", "0:5.0 104c:ac1c 060700 pin=A mem=0x10:mem:4096"}};
  const char *modem = "sio4: <Xircom Cardbus modem> port 0x1000-0x100f irq 3 at device 0.0 on cardbus0\n";
  const board_case cases[] = {
      {"a CardBus modem, routed by the firmware", {{"cbb.0:5.0.card", "cardbus"}}, {}, "30000420", modem},
      {"a 16-bit serial card", {{"cbb.0:5.0.card", "pc16"}}, {}, "30000410",
       "sio4: <Halvern Serial> at port 0x100-0x107 irq 3 function 0 config 1 on pccard0\n"},
      {"wrong firmware, wired to 15",
       {{"cbb.0:5.0.card", "cardbus"}, {"re.profile", "3"}, {"cbb.0:5.0.irq", "15"}},
       {"cbb: BIOS allocated IRQ is not correct\n", "cbb: Setting IRQ to 15 \n"}, "30000420",
       "sio4: <Xircom Cardbus modem> port 0x1000-0x100f irq 15 at device 0.0 on cardbus0\n"},
      {"no routable interrupt, the board falls back to 15",
       {{"cbb.0:5.0.card", "cardbus"}, {"re.profile", "4"}, {"pir.mask", "0"}, {"cbb.0:5.0.irq", "15"}}, {},
       "30000420", "sio4: <Xircom Cardbus modem> port 0x1000-0x100f irq 15 at device 0.0 on cardbus0\n"},
      {"no routable interrupt and no fallback",
       {{"cbb.0:5.0.card", "cardbus"}, {"pir.mask", "0"}},
       {"cbb: Unable to map IRQ...\n", "device_attach: cbb0 attach returned 12\n"}, "30000420", nullptr},
  };
  for (const board_case &bc : cases) {
    SCOPED_TRACE(bc.name);
    settings_t settings = bridge;
    settings.insert(settings.end(), bc.settings.begin(), bc.settings.end());
    const report_boot::run r = testboot::boot(root, {"hw.cbb.debug=1"}, "", {}, 32u << 20, settings);
    const std::string &c = r.console;
    ASSERT_EQ(r.exit_code, kAllDone) << c;
    EXPECT_EQ(r.result("pulled"), 0);
    EXPECT_EQ(r.result("inserted"), 0);
    std::vector<std::string> lines = {"cbb0: <TI1225 PCI-CardBus Bridge> at device 5.0 on pci0\n",
                                      "cbb0: Secondary bus set to 2 subbus 3\n"};
    lines.insert(lines.end(), bc.said.begin(), bc.said.end());
    if (bc.port != nullptr) {
      // The first look at the socket (the card at 5 V), the port, the
      // pulled card, the card back and its port again.
      const std::string look = std::string("cbb0: Status is 0x") + bc.state + "\n";
      const std::string inserted = std::string("cbb0: card inserted: event=0x00000000, state=") + bc.state + "\n";
      for (const std::string &l : {look, inserted, std::string(bc.port), std::string("cbb0: Status is 0x30000006\n"),
                                   look, inserted, std::string(bc.port)})
        lines.push_back(l);
    }
    size_t at = 0;
    for (const std::string &line : lines) {
      const size_t found = c.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << c;
      at = found + 1;
    }
    EXPECT_EQ(c.find("cbb0: Status is", at), std::string::npos) << "one look per change\n" << c;
    if (bc.port == nullptr) {
      EXPECT_EQ(c.find("cbb0: Status is"), std::string::npos) << "no thread\n" << c;
      continue;
    }
    EXPECT_EQ(r.result("opened"), 1) << c;
    EXPECT_EQ(r.result("wrote"), static_cast<int>(sizeof kSent - 1)) << c;
    EXPECT_EQ(r.result("uart"), 1) << "what was written left the card's UART\n" << c;
  }
  testboot::remove_image(root);
}

}  // namespace
