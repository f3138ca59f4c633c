// The loader's module metadata: searches by name and type, the records of
// one module, deletion and relocation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sys/linker.h"
#include "sys/preload.h"

namespace {

// Metadata laid out as the loader writes it.
class metadata {
 public:
  // The length counts the terminator, so "m" makes a record of length 2.
  metadata &text(uint32_t type, const std::string &s) { return add(type, s.c_str(), s.size() + 1); }
  metadata &word(uint32_t type, uint32_t v) { return add(type, &v, sizeof v); }
  // The records with their end record; the region ends right after it.
  caddr_t finish() {
    add(MODINFO_END, nullptr, 0);
    // Both pointers lead into buf, so no record may be added after this call and the object must
    // outlive their use.
    preload_metadata_end = reinterpret_cast<caddr_t>(buf.data() + buf.size());
    return reinterpret_cast<caddr_t>(buf.data());
  }
  size_t offset(caddr_t p) const { return static_cast<size_t>(p - reinterpret_cast<const char *>(buf.data())); }
  // The end record is included, so the last entry is the offset of the end record.
  std::vector<size_t> starts;  // offset of every record

 private:
  // Kept as 32-bit words, so each record starts on a 4-byte boundary.
  std::vector<uint32_t> buf;
  metadata &add(uint32_t type, const void *data, size_t len) {
    starts.push_back(buf.size() * 4);
    buf.push_back(type);
    // The stored length leaves out the padding: "elf module" is 11 bytes long but takes 12, and a
    // walk has to round up to find the next record.
    buf.push_back(static_cast<uint32_t>(len));
    size_t at = buf.size();
    buf.resize(at + (len + 3) / 4, 0xdeadbeef);  // padding is not zero
    // With no data, at equals the buffer's size and buf[at] would be out of range.
    if (len) memcpy(&buf[at], data, len);
    return *this;
  }
};

class Preload : public ::testing::Test {
 protected:
  metadata md;
  caddr_t kernel, mod_a, data_b, mod_c;

  // Records are numbered in the order added, and the tests index md.starts that way: the kernel
  // has 0 to 6, a.ko 7 to 10, b 11 and 12, c.ko 13 to 15, and the end record is 16.
  void SetUp() override {
    md.text(MODINFO_NAME, "/boot/kernel/kernel")
        .text(MODINFO_TYPE, "elf kernel")
        .word(MODINFO_ADDR, 0x400000)
        .word(MODINFO_SIZE, 0x200000)
        .word(MODINFO_METADATA | MODINFOMD_SSYM, 0x600000)
        .word(MODINFO_METADATA | MODINFOMD_ESYM, 0x640000)
        .word(MODINFO_METADATA | MODINFOMD_DYNAMIC, 0x1234)
        .text(MODINFO_NAME, "/boot/modules/a.ko")
        .text(MODINFO_TYPE, "elf module")
        .word(MODINFO_ADDR, 0x700000)
        .word(MODINFO_SIZE, 0x3000)
        .text(MODINFO_NAME, "/boot/data/b")  // a module without size or address
        .text(MODINFO_TYPE, "pci_vendor_data")
        .text(MODINFO_NAME, "/boot/modules/c.ko")
        .text(MODINFO_TYPE, "elf module")
        .word(MODINFO_SIZE, 0x5000);
    preload_metadata = md.finish();
    // The searches walk preload_metadata, so it has to be set first.
    kernel = preload_search_by_name("/boot/kernel/kernel");
    mod_a = preload_search_by_name("/boot/modules/a.ko");
    data_b = preload_search_by_name("/boot/data/b");
    mod_c = preload_search_by_name("/boot/modules/c.ko");
  }
  void TearDown() override { preload_metadata = preload_metadata_end = nullptr; }

  // Gives 0xffffffff for a missing record, a value that no record here holds.
  uint32_t word_of(caddr_t mod, int type) {
    caddr_t p = preload_search_info(mod, type);
    return p ? *reinterpret_cast<uint32_t *>(p) : 0xffffffff;
  }
};

// A search returns the start of the module's name record, not its text, also when it matched on
// the type. Names must match in full, and of two modules with one type the first is returned: "elf
// module" gives a.ko, not c.ko.
TEST_F(Preload, FindsModulesByNameAndType) {
  EXPECT_EQ(md.offset(kernel), md.starts[0]);
  EXPECT_EQ(md.offset(mod_a), md.starts[7]);
  EXPECT_EQ(md.offset(data_b), md.starts[11]);
  EXPECT_EQ(md.offset(mod_c), md.starts[13]);
  EXPECT_EQ(preload_search_by_name("/boot/modules/a"), nullptr);
  EXPECT_EQ(preload_search_by_name("elf module"), nullptr);  // a type record is not a name

  EXPECT_EQ(preload_search_by_type("elf kernel"), kernel);
  EXPECT_EQ(preload_search_by_type("elf module"), mod_a);
  EXPECT_EQ(preload_search_by_type("pci_vendor_data"), data_b);
  EXPECT_EQ(preload_search_by_type("elf32 kernel"), nullptr);

  std::vector<caddr_t> names;
  // Null starts the walk, each result is the starting point for the next call, and null ends it.
  for (caddr_t p = preload_search_next_name(nullptr); p != nullptr; p = preload_search_next_name(p)) names.push_back(p);
  EXPECT_EQ(names, (std::vector<caddr_t>{kernel, mod_a, data_b, mod_c}));
}

// The result points at a record's data, past the 8-byte header. A module's records run up to the
// next name record.
TEST_F(Preload, InfoStaysWithinTheModule) {
  EXPECT_STREQ(preload_search_info(kernel, MODINFO_NAME), "/boot/kernel/kernel");
  EXPECT_STREQ(preload_search_info(mod_a, MODINFO_TYPE), "elf module");
  EXPECT_EQ(word_of(kernel, MODINFO_SIZE), 0x200000u);
  EXPECT_EQ(word_of(kernel, MODINFO_METADATA | MODINFOMD_DYNAMIC), 0x1234u);
  EXPECT_EQ(word_of(mod_a, MODINFO_ADDR), 0x700000u);
  // b has no size; c after it does, and is not looked at.
  EXPECT_EQ(preload_search_info(data_b, MODINFO_SIZE), nullptr);
  EXPECT_EQ(preload_search_info(data_b, MODINFO_ADDR), nullptr);
  EXPECT_EQ(word_of(mod_c, MODINFO_SIZE), 0x5000u);
  EXPECT_EQ(preload_search_info(mod_c, MODINFO_ADDR), nullptr);  // the end record stops it too
}

// The offset is added in place to the address and the two symbol bounds: 0x400000 becomes
// 0x40400000. Sizes and the dynamic word must stay as they were.
TEST_F(Preload, RelocationMovesAddressesOnly) {
  preload_bootstrap_relocate(0x40000000);
  EXPECT_EQ(word_of(kernel, MODINFO_ADDR), 0x40400000u);
  EXPECT_EQ(word_of(kernel, MODINFO_METADATA | MODINFOMD_SSYM), 0x40600000u);
  EXPECT_EQ(word_of(kernel, MODINFO_METADATA | MODINFOMD_ESYM), 0x40640000u);
  EXPECT_EQ(word_of(kernel, MODINFO_SIZE), 0x200000u);
  EXPECT_EQ(word_of(kernel, MODINFO_METADATA | MODINFOMD_DYNAMIC), 0x1234u);
  EXPECT_EQ(word_of(mod_a, MODINFO_ADDR), 0x40700000u);
  EXPECT_EQ(word_of(mod_a, MODINFO_SIZE), 0x3000u);
}

TEST_F(Preload, DeletionEmptiesEveryRecordOfTheModule) {
  preload_delete_name("/boot/modules/a.ko");
  EXPECT_EQ(preload_search_by_name("/boot/modules/a.ko"), nullptr);
  EXPECT_EQ(preload_search_by_type("elf module"), mod_c);
  // Records 7 to 10 belong to a.ko. The kernel's record is at offset 0, so adding a start to it
  // gives that record's address. Only the type is checked here; the lengths still have to lead the
  // walk on to b.
  for (size_t i = 7; i < 11; i++) EXPECT_EQ(*reinterpret_cast<uint32_t *>(kernel + md.starts[i]), uint32_t{MODINFO_EMPTY});
  EXPECT_EQ(word_of(kernel, MODINFO_SIZE), 0x200000u);
  EXPECT_STREQ(preload_search_info(data_b, MODINFO_TYPE), "pci_vendor_data");
  std::vector<caddr_t> names;
  for (caddr_t p = preload_search_next_name(nullptr); p != nullptr; p = preload_search_next_name(p)) names.push_back(p);
  EXPECT_EQ(names, (std::vector<caddr_t>{kernel, data_b, mod_c}));
}

// Deletion and relocation have no result to check; the test passes if they return without touching
// memory.
TEST(PreloadMissing, EverySearchGivesNull) {
  preload_metadata = nullptr;
  EXPECT_EQ(preload_search_by_name("/boot/kernel/kernel"), nullptr);
  EXPECT_EQ(preload_search_by_type("elf kernel"), nullptr);
  EXPECT_EQ(preload_search_next_name(nullptr), nullptr);
  preload_delete_name("x");
  preload_bootstrap_relocate(0x40000000);
}

// Both modules named "m" go in one call, and the deletion stops at "n", whose size record must
// survive.
TEST(PreloadRepeated, DeletionCoversConsecutiveRecordsOfOneName) {
  metadata md;
  md.text(MODINFO_NAME, "m").word(MODINFO_SIZE, 1).text(MODINFO_NAME, "m").word(MODINFO_SIZE, 2)
      .text(MODINFO_NAME, "n").word(MODINFO_SIZE, 3);
  preload_metadata = md.finish();
  preload_delete_name("m");
  EXPECT_EQ(preload_search_by_name("m"), nullptr);
  caddr_t n = preload_search_by_name("n");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(*reinterpret_cast<uint32_t *>(preload_search_info(n, MODINFO_SIZE)), 3u);
  EXPECT_EQ(preload_search_next_name(nullptr), n);
  // The metadata is a local, so the global must not keep pointing at it.
  preload_metadata = nullptr;
}

// Records that leave the region, or texts that are not terminated inside
// their record, end the walk or do not match; the records are copied into
// a heap block of exactly the region's size, so a read past it is caught.
TEST(PreloadBounds, NoRecordIsReadPastTheRegion) {
  struct {
    const char *name;
    int cut;          // bytes taken off the region's end
    uint32_t b_len;   // length written into b's name record (0: as built)
    bool a, b;        // found by name
  } cases[] = {
      {"whole", 0, 0, true, true},
      {"no end record", 8, 0, true, true},
      {"b's name cut by the end", 8 + 2, 0, true, false},
      {"b's header cut by the end", 8 + 4 + 5, 0, true, false},
      {"b's length runs past the end", 0, 0x7ffffff0, true, false},
      {"b's text not terminated in its record", 0, 1, true, false},
  };
  for (auto &c : cases) {
    metadata md;
    md.text(MODINFO_NAME, "a").word(MODINFO_SIZE, 1).text(MODINFO_NAME, "bb");
    caddr_t built = md.finish();
    // The end record is a bare 8-byte header, so the whole region is 36 + 8 = 44 bytes. Record
    // "bb" starts at 24 with its text at 32: a cut of 10 leaves 34 bytes and loses the terminator,
    // and a cut of 17 leaves 27, only 3 bytes of its header.
    size_t size = md.starts.back() + 8 - static_cast<size_t>(c.cut);
    std::vector<char> region(built, built + size);
    auto *copy = static_cast<char *>(malloc(size));
    memcpy(copy, region.data(), size);
    // The length is the second word of a record's header, hence the 4. A length of 1 covers just
    // the first "b", with no terminator inside the record.
    if (c.b_len != 0) memcpy(copy + md.starts[2] + 4, &c.b_len, 4);
    preload_metadata = copy;
    preload_metadata_end = copy + size;
    EXPECT_EQ(preload_search_by_name("a") != nullptr, c.a) << c.name;
    EXPECT_EQ(preload_search_by_name("bb") != nullptr, c.b) << c.name;
    EXPECT_EQ(preload_search_by_type("none"), nullptr) << c.name;
    std::vector<caddr_t> names;
    for (caddr_t p = preload_search_next_name(nullptr); p != nullptr; p = preload_search_next_name(p))
      names.push_back(p);
    // Only the first module is certain to be listed in every case; whether a damaged name record
    // is counted is left open.
    EXPECT_GE(names.size(), 1u) << c.name;
    // No module has this name, so the search has to go through all that can be walked. This call
    // and the next are here for their reads, not for a result.
    preload_delete_name("zz");
    preload_bootstrap_relocate(0x40000000);
    preload_metadata = preload_metadata_end = nullptr;
    free(copy);
  }
}

}  // namespace
