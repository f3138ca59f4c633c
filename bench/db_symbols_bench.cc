// The debugger's address-to-symbol search over the i386 kernel's own
// symbol table (build/i386/halvern.elf, or the image HALVERN_I386_ELF
// names), beside std::map::upper_bound over the same (address, symbol)
// pairs. Addresses are drawn across the text and data the symbols cover.
// Without an i386 image the table is a synthetic one of the same size.
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "ddb/db_sym.h"
#include "sys/elf32.h"

namespace {

struct Data {
  std::string image;          // the file, or the synthetic table's strings
  std::vector<Elf32_Sym> syms;
  const char *strtab = nullptr;
  std::map<uint32_t, const Elf32_Sym *> by_addr;
  std::vector<uint32_t> queries;
  const char *source = "";

  bool load(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::stringstream s;
    s << f.rdbuf();
    image = s.str();
    if (image.size() < sizeof(Elf32_Ehdr)) return false;
    Elf32_Ehdr eh;
    memcpy(&eh, image.data(), sizeof eh);
    for (unsigned i = 0; i < eh.e_shnum; i++) {
      Elf32_Shdr sh;
      size_t at = eh.e_shoff + size_t(i) * sizeof sh;
      if (at + sizeof sh > image.size()) return false;
      memcpy(&sh, image.data() + at, sizeof sh);
      if (sh.sh_type != SHT_SYMTAB) continue;
      Elf32_Shdr strh;
      size_t sat = eh.e_shoff + size_t(sh.sh_link) * sizeof strh;
      if (sat + sizeof strh > image.size() || sh.sh_offset + sh.sh_size > image.size()) return false;
      memcpy(&strh, image.data() + sat, sizeof strh);
      syms.resize(sh.sh_size / sizeof(Elf32_Sym));
      memcpy(syms.data(), image.data() + sh.sh_offset, syms.size() * sizeof(Elf32_Sym));
      strtab = image.data() + strh.sh_offset;
      return !syms.empty();
    }
    return false;
  }

  void synthesise(size_t n) {
    std::mt19937 rng(1);
    image.assign(1, '\0');
    syms.assign(1, Elf32_Sym{});
    uint32_t addr = 0xc0400000;
    for (size_t i = 0; i < n; i++) {
      addr += 16 + rng() % 512;
      Elf32_Sym s{};
      s.st_name = uint32_t(image.size());
      s.st_value = addr;
      s.st_info = (i % 4 == 0 ? 0x00 : 0x10) | (i % 3 == 0 ? 1 : 2);  // local or global, object or function
      s.st_shndx = 1;
      image += "sym" + std::to_string(i) + '\0';
      syms.push_back(s);
    }
    strtab = image.data();
  }

  Data() {
    const char *env = getenv("HALVERN_I386_ELF");
    std::string path = env != nullptr ? env : HALVERN_I386_ELF_DEFAULT;
    if (load(path)) {
      source = "symbols of the i386 image";
    } else {
      synthesise(40000);
      source = "synthetic table (no i386 image: cmake --preset i386 && cmake --build build/i386)";
    }
    // The search's table, and the map of the symbols it can return.
    db_nsymtab = 0;
    db_add_symbol_table(reinterpret_cast<const char *>(syms.data()),
                        reinterpret_cast<const char *>(syms.data() + syms.size()), "elf", strtab);
    uint32_t lo = ~0u, hi = 0;
    for (const Elf32_Sym &s : syms) {
      int type = s.st_info & 0xf;
      if (s.st_name == 0 || type > 2 || s.st_value < 0x100000) continue;
      auto it = by_addr.find(s.st_value);
      // At one address a global comes before a local.
      if (it == by_addr.end() || (it->second->st_info < 16 && s.st_info >= 16)) by_addr[s.st_value] = &s;
      lo = s.st_value < lo ? s.st_value : lo;
      hi = s.st_value > hi ? s.st_value : hi;
    }
    std::mt19937 rng(2);
    queries.resize(bench::scaled(4096));
    for (uint32_t &q : queries) q = lo + uint32_t(rng() % (uint64_t(hi - lo) + 1));
    // Both must name the same symbol's address.
    for (uint32_t q : queries) {
      db_expr_t off;
      c_db_sym_t sym = db_search_symbol(q, DB_STGY_ANY, &off);
      auto it = by_addr.upper_bound(q);
      --it;
      db_expr_t value = 0;
      db_symbol_values(sym, nullptr, &value);
      if (sym == nullptr || uint32_t(value) != it->first) {
        fprintf(stderr, "db_symbols: the two searches disagree at %#x\n", q);
        abort();
      }
    }
  }
  static Data &get() {
    static Data d;
    return d;
  }
};

void Search_kernel(benchmark::State &state) {
  Data &d = Data::get();
  size_t i = 0;
  for (auto _ : state) {
    db_expr_t off;
    benchmark::DoNotOptimize(db_search_symbol(d.queries[i], DB_STGY_ANY, &off));
    i = i + 1 == d.queries.size() ? 0 : i + 1;
  }
  state.counters["symbols"] = double(d.syms.size());
  state.SetLabel(d.source);
}

void Search_map(benchmark::State &state) {
  Data &d = Data::get();
  size_t i = 0;
  for (auto _ : state) {
    auto it = d.by_addr.upper_bound(d.queries[i]);
    benchmark::DoNotOptimize(--it);
    i = i + 1 == d.queries.size() ? 0 : i + 1;
  }
  state.counters["symbols"] = double(d.by_addr.size());
}

}  // namespace

BENCHMARK(Search_kernel)->Name("DbSearchSymbol/kernel")->UseRealTime();
BENCHMARK(Search_map)->Name("DbSearchSymbol/std_map_upper_bound")->UseRealTime();

HALVERN_BENCH_MAIN()
