// The screen console's console unit on the board's display adapters: the
// first initialisation keeps what the firmware left on the screen and its
// cursor, attach names the adapter, and output drawn to the shown screen
// lands in the adapter's text buffer.
#include "bus_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include "board_vga.h"
#include "console.h"
#include "dev/fb/fbreg.h"
#include "dev/syscons/sctermvar.h"
#include "sys/cons.h"
#include "dev/sio/siovar.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/tty.h"
#include "sys/clist.h"
#include "sys/eventhandler.h"
#include "sys/systm.h"

namespace {

class ScAttach : public BusMachine {
 protected:
  void start(std::vector<std::pair<std::string, std::string>> settings) {
    machine(std::move(settings));
    if (!eventhandler_lists_initted) eventhandler_init(nullptr);
    fresh_msgbuf(16384);
    vid_malloc = 1;
    vga_test_reset();
    (void)vid_configure(0);
  }
  void TearDown() override {
    sccnterm(&sc_consdev);
    scterm(0, SC_KERNEL_CONSOLE);
    sc_console_unit = -1;
    bootverbose = 0;
    cold = 1;
    BusMachine::TearDown();
  }
  static uint16_t *text(int cell) {
    return static_cast<uint16_t *>(board_phys(0xb8000 + 2 * static_cast<uint32_t>(cell), 2));
  }
  // What the console's init and the bus attach do at boot.
  void boot_console() {
    sc_console_unit = 0;
    scinit(0, SC_KERNEL_CONSOLE);
    ASSERT_EQ(sc_attach_unit(0, SC_KERNEL_CONSOLE), 0);
  }
};

TEST_F(ScAttach, WithoutAnAdapterTheProbeFails) {
  start({});
  bootverbose = 1;
  EXPECT_EQ(sc_probe_unit(0, 0), ENXIO);
  EXPECT_NE(msgbuf_text().find("sc0: no video adapter found.\n"), std::string::npos);
}

// Attach names the adapter by its type, monochrome displays in their own form.
struct named_adapter {
  const char *what;
  std::vector<std::pair<std::string, std::string>> settings;
  const char *line;
};
const named_adapter kAdapters[] = {
    {"Vga", {{"vga", "vga"}}, "sc0: VGA <16 virtual consoles, flags=0x200>\n"},
    {"MonoVga", {{"vga", "vga"}, {"vga.mono", "1"}}, "sc0: VGA (mono) <16 virtual consoles, flags=0x200>\n"},
    {"Ega", {{"vga", "ega"}}, "sc0: EGA <16 virtual consoles, flags=0x200>\n"},
    {"Cga", {{"vga", "cga"}}, "sc0: CGA <16 virtual consoles, flags=0x200>\n"},
    {"Mda", {{"vga", "mda"}}, "sc0: MDA <16 virtual consoles, flags=0x200>\n"},
};

class ScAdapter : public ScAttach, public ::testing::WithParamInterface<named_adapter> {};

TEST_P(ScAdapter, AttachNamesTheAdapter) {
  const named_adapter &c = GetParam();
  start(c.settings);
  EXPECT_EQ(sc_probe_unit(0, 0), 0);
  boot_console();
  EXPECT_NE(msgbuf_text().find(c.line), std::string::npos) << msgbuf_text();
  struct scr_stat *scp = sc_get_stat(nullptr);
  EXPECT_EQ(scp, sc_console);
  EXPECT_EQ(scp->sc->vtys, 16);
  EXPECT_EQ(scp->xsize, 80);
  EXPECT_EQ(scp->ysize, 25);
}

INSTANTIATE_TEST_SUITE_P(Adapters, ScAdapter, ::testing::ValuesIn(kAdapters),
                         [](const ::testing::TestParamInfo<named_adapter> &i) { return std::string(i.param.what); });

TEST_F(ScAttach, TheBootScreenStaysAndOutputReachesTheAdapter) {
  start({{"vga", "vga"}});
  const char *boot = "loader";
  for (int i = 0; boot[i] != '\0'; i++) *text(i) = static_cast<uint16_t>(0x0700 | boot[i]);
  bootverbose = 1;
  boot_console();
  struct scr_stat *scp = sc_get_stat(nullptr);
  EXPECT_EQ(sc_vtb_getc(&scp->vtb, 0), 'l');
  EXPECT_EQ(sc_vtb_getc(&scp->vtb, 5), 'r');
  EXPECT_EQ(scp->sc->flags & SC_INIT_DONE, SC_INIT_DONE);
  EXPECT_NE(msgbuf_text().find("sc0: fb0, terminal emulator: sc ("), std::string::npos) << msgbuf_text();

  sc_move_cursor(scp, 0, 2);
  const char out[] = "hi\x1b[1;31mX";
  sc_puts(scp, reinterpret_cast<const u_char *>(out), static_cast<int>(strlen(out)));
  scrn_update(scp, 1);
  EXPECT_EQ(*text(160), 0x0700 | 'h');
  EXPECT_EQ(*text(161), 0x0700 | 'i');
  EXPECT_EQ(*text(162), 0x0c00 | 'X');
  EXPECT_EQ(*text(0), 0x0700 | 'l');
}

}  // namespace

namespace {

// At boot the screen console outranks the serial console; kernel messages
// keep their bright attribute once attach has given user output its own.
TEST_F(ScAttach, TheScreenWinsTheConsoleAndKernelMessagesKeepTheirColours) {
  machine({{"vga", "vga"}}, {"hint.sc.0.at=isa", "hint.sc.0.flags=0x100", "hint.sio.0.at=isa", "hint.sio.0.port=0x3F8", "hint.sio.0.flags=0x10"});
  if (!eventhandler_lists_initted) eventhandler_init(nullptr);
  fresh_msgbuf(16384);
  vid_malloc = 1;
  vga_test_reset();
  (void)vid_configure(0);
  struct consdev cd = sc_consdev;
  sccnprobe(&cd);
  EXPECT_EQ(cd.cn_pri, CN_INTERNAL);
  EXPECT_STREQ(cd.cn_name, "consolectl");
  struct consdev sio = sio_consdev;
  sio.cn_probe(&sio);
  EXPECT_LT(sio.cn_pri, cd.cn_pri);

  sccninit(&cd);
  EXPECT_EQ(sc_console_unit, 0);
  EXPECT_EQ(sc_consptr, &cd);
  ASSERT_NE(sc_console, nullptr);
  sc_move_cursor(sc_console, 0, 0);
  sccnputc(&cd, 'a');
  EXPECT_EQ(*text(0), 0x0f00 | 'a');

  ASSERT_EQ(sc_attach_unit(0, 0x100), 0);
  EXPECT_NE(msgbuf_text().find("sc0: VGA <16 virtual consoles, flags=0x300>\n"), std::string::npos) << msgbuf_text();
  sccnputc(&cd, 'b');
  sc_puts(sc_console, reinterpret_cast<const u_char *>("u"), 1);
  sccnputc(&cd, 'c');
  EXPECT_EQ(*text(1), 0x0f00 | 'b');
  EXPECT_EQ(*text(2), 0x0700 | 'u');
  EXPECT_EQ(*text(3), 0x0f00 | 'c');
  EXPECT_EQ(sccncheckc(&cd), -1);  // no keyboard
}

// A console write during a visual bell's blink waits for the blink to
// end before it is drawn.
TEST_F(ScAttach, ConsoleOutputWaitsForTheVisualBell) {
  start({{"vga", "vga"}});
  boot_console();
  struct scr_stat *scp = sc_get_stat(nullptr);
  struct sc_softc *sc = scp->sc;
  cold = 0;
  sc->flags |= SC_VISUAL_BELL;
  sc_move_cursor(scp, 0, 3);
  sc_bell(scp, 800, 5);
  ASSERT_EQ(sc->blink_in_progress, 2) << "the first step is drawn at once";
  sccnputc(&sc_consdev, 'z');
  EXPECT_EQ(sc_vtb_getc(&scp->vtb, 240), 'z');
  EXPECT_NE(*text(240) & 0xff, 'z') << "drawn over the blink";
  (void)callout_stop(&sc->cblink);
  sc->blink_in_progress = 0;
  sccnupdate(scp);
  EXPECT_EQ(*text(240) & 0xff, 'z');
}

TEST_F(ScAttach, WithoutAnAdapterTheConsoleIsUnusable) {
  machine({}, {});
  vid_malloc = 1;
  vga_test_reset();
  (void)vid_configure(0);
  struct consdev cd = sc_consdev;
  sccnprobe(&cd);
  EXPECT_EQ(cd.cn_pri, CN_DEAD);
}

}  // namespace

namespace {

// Writes bytes as a program's output on the terminal.
void output(struct tty *tp, const std::string &bytes) {
  ASSERT_EQ(b_to_q(bytes.data(), static_cast<int>(bytes.size()), &tp->t_outq), 0);
  (void)ttstart(tp);
}

uint16_t cell_of(struct scr_stat *scp, int at) {
  return static_cast<uint16_t>(sc_vtb_geta(&scp->vtb, at) | sc_vtb_getc(&scp->vtb, at));
}

// Every terminal has its device; the first open of one gives it a screen in
// the user colours, and what the shown terminal's programs write reaches
// the adapter.
// A terminal opened while the system still boots gets an emulator of its
// own: the reserved state is the console's.
TEST_F(ScAttach, ATerminalOpenedDuringBootGetsItsOwnEmulator) {
  start({{"vga", "vga"}});
  boot_console();
  ASSERT_EQ(cold, 1);
  struct sc_softc *sc = sc_console->sc;
  struct cdev *v1 = sc->dev[1]->t_dev;
  ASSERT_EQ(v1->si_devsw->d_open(v1, FREAD | FWRITE | O_NONBLOCK, 0, curthread), 0);
  auto *scp = static_cast<struct scr_stat *>(sc->dev[1]->t_sc);
  ASSERT_NE(scp, nullptr);
  ASSERT_NE(scp->tsw, nullptr);
  EXPECT_NE(scp->ts, sc_console->ts);
  output(sc->dev[1], "a");
  EXPECT_EQ(cell_of(scp, 0), 0x0700 | 'a');
}

TEST_F(ScAttach, TerminalsGetScreensOnFirstOpen) {
  start({{"vga", "vga"}});
  boot_console();
  cold = 0;  // terminals are opened once the system runs
  struct sc_softc *sc = sc_console->sc;
  const char *names[] = {"ttyv0", "ttyv1", "ttyv9", "ttyva", "ttyvf"};
  const int index[] = {0, 1, 9, 10, 15};
  for (int i = 0; i < 5; i++) {
    ASSERT_NE(sc->dev[index[i]], nullptr);
    EXPECT_STREQ(devtoname(sc->dev[index[i]]->t_dev), names[i]);
    EXPECT_EQ(minor(sc->dev[index[i]]->t_dev), index[i]);
  }
  EXPECT_EQ(sc->dev[0]->t_sc, sc_console);
  EXPECT_EQ(sc->dev[1]->t_sc, nullptr);

  struct cdev *v1 = sc->dev[1]->t_dev;
  ASSERT_EQ(v1->si_devsw->d_open(v1, FREAD | FWRITE | O_NONBLOCK, 0, curthread), 0);
  auto *scp = static_cast<struct scr_stat *>(sc->dev[1]->t_sc);
  ASSERT_NE(scp, nullptr);
  EXPECT_EQ(scp->index, 1);
  EXPECT_EQ(sc->dev[1]->t_winsize.ws_col, 80);
  EXPECT_EQ(sc->dev[1]->t_winsize.ws_row, 25);
  output(sc->dev[1], "a\x1b[1;31mb\x1b[7mc");
  EXPECT_EQ(cell_of(scp, 0), 0x0700 | 'a');
  EXPECT_EQ(cell_of(scp, 1), 0x0c00 | 'b');
  EXPECT_EQ(cell_of(scp, 2), 0x7800 | 'c');  // reverse keeps the bold
  EXPECT_NE(*text(0), 0x0700 | 'a');  // not the shown terminal

  // The shown terminal.
  struct cdev *v0 = sc->dev[0]->t_dev;
  ASSERT_EQ(v0->si_devsw->d_open(v0, FREAD | FWRITE | O_NONBLOCK, 0, curthread), 0);
  sc_move_cursor(sc_console, 0, 3);
  output(sc->dev[0], "Z");
  scrn_timer(sc);  // the screen timer draws what was written
  EXPECT_EQ(*text(240), 0x0700 | 'Z');

  ASSERT_NE(sc_console_tty, nullptr);
  struct cdev *ctl = sc_console_tty->t_dev;
  EXPECT_STREQ(devtoname(ctl), "consolectl");
  EXPECT_EQ(minor(ctl), 255);
  ASSERT_EQ(ctl->si_devsw->d_open(ctl, FREAD | FWRITE | O_NONBLOCK, 0, curthread), 0);
  EXPECT_EQ(sc_console_tty->t_sc, sc_console);
}

}  // namespace
