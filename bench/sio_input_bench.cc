// Serial input: a mebibyte received through the interrupt routine
// (siointr1, from the board's 16550A model) and the software interrupt's
// delivery (sioinput, from siopoll) into an open raw terminal, in 16-byte
// bursts as a FIFO brings them, beside memcpy of the same bursts through a
// ring into a queue. The machine is the bus tests' (tests/bus/bus_fixture.h)
// with the console on sio0 and the port under measurement on sio1.
#include <algorithm>
#include <string>
#include <vector>

#include "bench_support.h"
#include "board_uart.h"
#include "bus_fixture.h"
#include "dev/sio/siovar.h"
#include "support/kernel_threads.h"
#include "sys/clist.h"
#include "sys/fcntl.h"
#include "sys/tty.h"

namespace {

constexpr size_t kBurst = 16;

class Machine : public BusMachine {
 public:
  void TestBody() override {}
  struct sio_port *com = nullptr;
  struct tty *tp = nullptr;
  console_capture *cap = nullptr;
  bool start() {
    machine({}, {"hint.sio.0.at=isa", "hint.sio.0.port=0x3F8", "hint.sio.0.flags=0x10", "hint.sio.0.irq=4",
                 "hint.sio.1.at=isa", "hint.sio.1.port=0x3E8", "hint.sio.1.irq=5"});
    kernel_threads_start();
    disable_intr();
    cap = new console_capture;
    add("isa", &isahint_driver);
    add("isa", &sio_isa_driver);
    (void)configure();
    isa_probe_children(find("isa", 0));
    // The probe's lines are kept off the report.
    delete cap;
    cap = nullptr;
    com = sio_port_of(1);
    if (com == nullptr) return false;
    tp = com->tp;
    if (ttyopen(tp->t_dev, FREAD | FWRITE | O_NONBLOCK, 0, curthread) != 0) return false;
    struct termios t = tp->t_termios;
    t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    t.c_iflag &= ~(ICRNL | IXON | IXOFF | ISTRIP | INPCK | BRKINT | PARMRK | IMAXBEL);
    tp->t_termios = t;
    if (tp->t_param(tp, &t) != 0) return false;
    ttyldoptim(tp);
    return true;
  }
  static Machine &get() {
    static Machine *m = [] {
      auto *n = new Machine;
      if (!n->start()) {
        fprintf(stderr, "sio_input: the port did not come up\n");
        abort();
      }
      return n;
    }();
    return *m;
  }
};

std::string pattern() {
  std::string p(bench::scaled(1 << 20), 0);
  for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<char>(i * 131 + i / 251);
  return p;
}

void Input_kernel(benchmark::State &state) {
  Machine &m = Machine::get();
  std::string data = pattern();
  std::string got(data.size(), 0);
  for (auto _ : state) {
    size_t in = 0;
    for (size_t at = 0; at < data.size(); at += kBurst) {
      board_uart_queue_input(1, data.substr(at, std::min(kBurst, data.size() - at)));
      board_uart_poll();
      siointr(m.com);  // siointr1 under the port lock
      siopoll(nullptr);
      in += static_cast<size_t>(q_to_b(&m.tp->t_rawq, &got[in], static_cast<int>(got.size() - in)));
    }
    if (in != data.size() || got != data) {
      state.SkipWithError("the bytes received differ");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// The same bursts copied into a ring the size of the port's and out to a
// queue, as the two steps move them.
void Input_memcpy(benchmark::State &state) {
  Machine &m = Machine::get();
  std::string data = pattern();
  std::vector<char> ring(static_cast<size_t>(m.com->ibufsize));
  std::string got(data.size(), 0);
  for (auto _ : state) {
    size_t in = 0;
    for (size_t at = 0; at < data.size(); at += kBurst) {
      size_t n = std::min(kBurst, data.size() - at);
      memcpy(ring.data(), data.data() + at, n);
      benchmark::ClobberMemory();
      memcpy(&got[in], ring.data(), n);
      in += n;
    }
    benchmark::DoNotOptimize(got.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

}  // namespace

BENCHMARK(Input_kernel)->Name("SioInput/kernel")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Input_memcpy)->Name("SioInput/memcpy")->UseRealTime()->Unit(benchmark::kMillisecond);
HALVERN_BENCH_MAIN()
