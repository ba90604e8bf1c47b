/*
 * Tests the archive extractor and writer by feeding them archives built in memory and checking the
 * files and error messages that come out. Most extraction tests describe entries as TestEntry
 * values, turn them into a gzip tar string with makeTarGz, and pass it through the lower-case
 * extract helper into the dest folder of a Dir. Dir also holds a sibling folder, outside, where a
 * write that left dest would show up. GeneratedArchive replaces the in-memory string where the
 * archive would be too large to build. The writer tests run WriteTarGz, compare its bytes, and
 * read the result back with the system tar or with Extract.
 */
#include "cli/internal/tarball/tarball.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/digest/digest.h"
#include "platform/process/process.h"
#include "testing/scratch_dir.h"

namespace zarn::cli::tarball {
namespace {

namespace fs = std::filesystem;

// The meaning of link depends on type: with AE_IFLNK it is the symlink target, and with the
// default AE_IFREG a non-empty link turns the entry into a hard link.
struct TestEntry {
  std::string name;
  std::string data;
  unsigned type = AE_IFREG;
  std::string link = {};  // symbolic or hard link target
};

// makeTarGz writes entries verbatim, whatever their names, the way a hostile archive would.
std::string makeTarGz(const std::vector<TestEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  // A last block of 1 byte means no padding. Otherwise the library fills the final write up to its
  // block size, leaving NUL bytes after the end of the gzip stream.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* d, const void* b, size_t n) -> la_ssize_t {
        static_cast<std::string*>(d)->append(static_cast<const char*>(b), n);
        // Returning the full n tells the library that the whole buffer was taken; a smaller count
        // would make it offer the rest again.
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& t : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, t.name.c_str());
    archive_entry_set_filetype(e, t.type);
    archive_entry_set_perm(e, t.type == AE_IFDIR ? 0755 : 0644);
    if (t.type == AE_IFLNK) archive_entry_copy_symlink(e, t.link.c_str());
    // libarchive has no file type for hard links: an entry is one as soon as a hardlink path is
    // set on it.
    if (t.type == AE_IFREG && !t.link.empty()) archive_entry_copy_hardlink(e, t.link.c_str());
    // The tar header carries the size ahead of the data, so it has to be set before
    // archive_write_header and match what is written afterwards.
    archive_entry_set_size(e, static_cast<la_int64_t>(t.data.size()));
    archive_write_header(a, e);
    if (!t.data.empty()) archive_write_data(a, t.data.data(), t.data.size());
    archive_entry_free(e);
  }
  // Closing writes the end-of-archive blocks and flushes the compressor through the callback, so
  // out is complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

class Dir {
 public:
  // dest is created up front because Extract fails on a destination that does not exist, as
  // BrokenStreams checks.
  explicit Dir(const std::string& name) : dir_(name), p_(dir_.path()) {
    fs::create_directories(p_ / "dest");
    fs::create_directories(p_ / "outside");
  }
  std::string dest() const { return (p_ / "dest").string(); }
  fs::path outside() const { return p_ / "outside"; }
  fs::path at(const std::string& rel) const { return p_ / "dest" / rel; }

 private:
  // Must stay declared before p_, which the constructor initialises from dir_.path().
  zarn::testing::ScratchDir dir_;
  fs::path p_;
};

// A file that cannot be opened reads as an empty string, so checks that something is absent use
// fs::exists instead.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Status extract(const std::string& archive, const std::string& dest, bool strip, const Limits& limits = {}) {
  platform::io::StringReader r(archive);
  return Extract(r, dest, strip, limits);
}

TEST(Tarball, EscapesAndWithin) {
  // The answer depends on depth, not on the mere presence of `..`: "a/../b" goes down one and back
  // to zero, while "a/../../x" reaches minus one. "..x" is an ordinary name, and a drive letter
  // counts as absolute on every platform.
  const std::pair<const char*, bool> cases[] = {
      {"a/b", false}, {"a/../b", false}, {"./a", false},  {"..", true},  {"../x", true},
      {"a/../../x", true}, {"/etc/x", true}, {"C:/x", true}, {"..x", false}, {"a/..", false},
  };
  for (auto [p, want] : cases) EXPECT_EQ(Escapes(p), want) << p;
  EXPECT_TRUE(Within("/a/b", "/a/b/c"));
  EXPECT_TRUE(Within("/a/b", "/a/b/c/../d"));
  // The two paths share the text "/a/b" but not the folder, so a plain string prefix test would
  // get this wrong.
  EXPECT_FALSE(Within("/a/b", "/a/bc"));
  EXPECT_FALSE(Within("/a/b", "/a/b/../x"));
}

TEST(Tarball, ExtractsWithAndWithoutStrip) {
  // The names spell the same top folder in different ways: a leading "./", a doubled slash and
  // backslashes. They have to be normalised before stripping, or the wrong component would be
  // dropped.
  std::string archive = makeTarGz({
      {"./cookbook/", "", AE_IFDIR},
      {"./cookbook/recipes/default.rb", "r"},
      {"cookbook//attributes/x.rb", "a"},
      {"cookbook\\files\\win.txt", "w"},
      {"toplevel.txt", "t"},
      {"cookbook/empty/", "", AE_IFDIR},
  });
  Dir d("tb-strip");
  ASSERT_TRUE(extract(archive, d.dest(), true));
  EXPECT_EQ(readAll(d.at("recipes/default.rb")), "r");
  EXPECT_EQ(readAll(d.at("attributes/x.rb")), "a");
  EXPECT_EQ(readAll(d.at("files/win.txt")), "w");
  EXPECT_TRUE(fs::is_directory(d.at("empty")));
  // Stripping the top component of a single-component name leaves nothing to write, so the entry
  // is dropped without an error.
  EXPECT_FALSE(fs::exists(d.at("toplevel.txt")));
  EXPECT_FALSE(fs::exists(d.at("cookbook")));
  // The expected mode is 0640, although makeTarGz stores 0644 for files: the archived bits are not
  // copied as they stand.
  EXPECT_EQ(fs::status(d.at("recipes/default.rb")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  Dir k("tb-keep");
  ASSERT_TRUE(extract(archive, k.dest(), false));
  EXPECT_EQ(readAll(k.at("cookbook/recipes/default.rb")), "r");
  EXPECT_EQ(readAll(k.at("toplevel.txt")), "t");
}

TEST(Tarball, RefusesEntriesThatLeaveTheDestination) {
  struct Case {
    std::vector<TestEntry> entries;
    bool strip;
    std::string want;
  };
  // In the third case stripping "cb" leaves "../../x", yet the message must quote the name as the
  // archive has it. The fourth shows that a good first entry does not stop a later one from being
  // refused.
  const Case cases[] = {
      {{{"../../etc/x", "x"}}, false, "archive entry \"../../etc/x\" escapes the destination directory"},
      {{{"/etc/x", "x"}}, false, "archive entry \"/etc/x\" escapes the destination directory"},
      {{{"cb/../../x", "x"}}, true, "archive entry \"cb/../../x\" escapes the destination directory"},
      {{{"ok.txt", "x"}, {"a/../../x", "x"}}, false, "archive entry \"a/../../x\" escapes the destination directory"},
  };
  for (const auto& c : cases) {
    Dir d("tb-escape");
    auto st = extract(makeTarGz(c.entries), d.dest(), c.strip);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    // This resolves to the folder that holds both dest and outside, which is where "a/../../x"
    // would land if it were joined to dest.
    EXPECT_FALSE(fs::exists(d.outside() / ".." / "x"));
  }
}

TEST(Tarball, NamesAreUtf8) {
  // a name outside ASCII arrives as written; one that is not UTF-8 is refused, not garbled
  Dir ok("tb-utf8");
  ASSERT_TRUE(extract(makeTarGz({{"cb/r\xc3\xa9glages/\xe6\x97\xa5.rb", "j"}}), ok.dest(), true));
  EXPECT_EQ(readAll(ok.at("r\xc3\xa9glages/\xe6\x97\xa5.rb")), "j");
  Dir bad("tb-not-utf8");
  auto st = extract(makeTarGz({{"cb/ok.rb", "x"}, {"cb/bad\xff.rb", "x"}}), bad.dest(), true);
  ASSERT_FALSE(st);
  // The message holds the four characters \xff, not the raw byte, so the error text itself stays
  // valid UTF-8.
  EXPECT_EQ(st.error().message(), "archive entry \"cb/bad\\xff.rb\" has a name that is not UTF-8");
}

TEST(Tarball, LinksInTheArchiveOrOnDiskNeverLeadOutside) {
  Dir d("tb-links");
  // link entries are skipped, so a later file "through" them lands in a real directory
  auto st = extract(makeTarGz({{"out", "", AE_IFLNK, d.outside().string()},
                               {"hard", "", AE_IFREG, "/etc/passwd"},
                               {"out/x", "inside"}}),
                    d.dest(), false);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(fs::is_symlink(d.at("out")));
  EXPECT_EQ(readAll(d.at("out/x")), "inside");
  EXPECT_FALSE(fs::exists(d.at("hard")));
  EXPECT_FALSE(fs::exists(d.outside() / "x"));

  // links planted in the destination beforehand: as a directory on the way, at the final
  // name, and a FIFO that would block a plain open
  Dir p("tb-planted");
  fs::create_symlink(p.outside(), p.at("evil"));
  std::ofstream(p.outside() / "target") << "keep";
  fs::create_symlink(p.outside() / "target", p.at("file"));
  // Opening a FIFO for writing normally waits for a reader, so an extractor that did so would hang
  // this test rather than fail it.
  ASSERT_EQ(::mkfifo(p.at("fifo").c_str(), 0600), 0);
  const std::pair<const char*, const char*> planted[] = {
      {"evil/x", "mkdir evil: "}, {"evil/sub/x", "mkdir evil/sub: "}, {"file", "create file: "}, {"fifo", "create fifo: "}};
  // Every planted name gets an archive of its own, since extraction stops at the first error and
  // would hide the later cases. The expected prefix shows which step refused: mkdir for a link on
  // the way, create for one at the final name.
  for (auto [name, prefix] : planted) {
    auto r = extract(makeTarGz({{name, "bad"}}), p.dest(), false);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
  }
  auto dir = extract(makeTarGz({{"evil/sub/", "", AE_IFDIR}}), p.dest(), false);
  ASSERT_FALSE(dir);
  EXPECT_FALSE(fs::exists(p.outside() / "x"));
  EXPECT_FALSE(fs::exists(p.outside() / "sub"));
  // Opening the linked name with truncation would already have emptied this file, even if no data
  // followed.
  EXPECT_EQ(readAll(p.outside() / "target"), "keep");
}

TEST(Tarball, EntryCap) {
  // Empty folders and files cost no bytes; the count alone stops them, skipped kinds included.
  Limits three;
  three.Entries = 3;
  Dir d("tb-cap-entries");
  // The skipped link "l" is the third entry, so "c" is the fourth and is refused although only "a"
  // and "b" were written. The archive of exactly three entries below passes, so the cap is
  // inclusive.
  auto st = extract(makeTarGz({{"a/", "", AE_IFDIR}, {"b", ""}, {"l", "", AE_IFLNK, "b"}, {"c", ""}}), d.dest(), false,
                    three);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "archive has more than 3 entries: extraction is capped at 3 entries per archive");
  EXPECT_FALSE(fs::exists(d.at("c")));
  Dir ok("tb-cap-entries-ok");
  EXPECT_TRUE(extract(makeTarGz({{"a/", "", AE_IFDIR}, {"b", ""}, {"c", ""}}), ok.dest(), false, three));

  // The default: 100,001 entries of links (never written, so the test makes no files).
  std::vector<TestEntry> many;
  for (int i = 0; i <= 100000; i++) many.push_back({"l" + std::to_string(i), "", AE_IFLNK, "x"});
  Dir big("tb-cap-entries-default");
  st = extract(makeTarGz(many), big.dest(), false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "archive has more than 100000 entries: extraction is capped at 100000 entries per archive");
}

TEST(Tarball, SizeCaps) {
  // 16 bytes per file and 25 per archive; Entries keeps its default. The messages give caps in
  // whole MiB, so both print as 0.
  Limits small{16, 25};
  Dir f("tb-cap-file");
  auto st = extract(makeTarGz({{"a", std::string(16, 'a')}, {"b", std::string(17, 'b')}}), f.dest(), false, small);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "archive entry \"b\" is too large: extraction is capped at 0 MiB per file and 0 MiB per archive");
  EXPECT_EQ(readAll(f.at("a")), std::string(16, 'a'));  // files already written stay

  Dir t("tb-cap-total");
  // The running total reaches 20 after "b"; "c" would make it 26, over the cap of 25. With 5 bytes
  // in "c" the total is exactly 25 and passes, and that second run also writes over the files left
  // by the first.
  st = extract(makeTarGz({{"a", std::string(10, 'a')}, {"b", std::string(10, 'b')}, {"c", std::string(6, 'c')}}),
               t.dest(), false, small);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("\"c\" is too large"), std::string::npos);
  EXPECT_TRUE(fs::exists(t.at("b")));
  EXPECT_TRUE(extract(makeTarGz({{"a", std::string(10, 'a')}, {"b", std::string(10, 'b')}, {"c", std::string(5, 'c')}}),
                      t.dest(), false, small));
}

// A gzip tar stream of one entry of the given size, produced as it is read: the file
// never exists anywhere.
class GeneratedArchive final : public platform::io::Reader {
 public:
  explicit GeneratedArchive(uint64_t size) : size_(size) {
    // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
    deflateInit2(&zs_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    char h[512] = {};
    std::strcpy(h, "big.bin");
    std::snprintf(h + 100, 8, "%07o", 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = '0';
    // The literal is split because "\000" would be read as a single octal escape, losing the two
    // version digits.
    std::memcpy(h + 257, "ustar\0" "00", 8);
    // The tar checksum is computed with its own field filled with spaces, so this must come after
    // the other fields are set and before the sum.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    header_.assign(h, 512);
    // File data is rounded up to whole 512-byte blocks: 1000 becomes 1024, and the total is 512 +
    // 1024 + 1024 = 2560, the last 1024 being the two zero blocks that end an archive.
    uint64_t padded = (size + 511) / 512 * 512;
    total_ = 512 + padded + 1024;
  }
  ~GeneratedArchive() override { deflateEnd(&zs_); }

  Result<std::string> Read(size_t n) override {
    std::string out;
    // deflate may keep a whole round of input without emitting anything. An empty result means end
    // of stream to the caller, so the loop goes on until there is output or the archive is
    // finished.
    while (out.empty() && !finished_) {
      std::string raw;
      if (pos_ == 0) raw = header_;
      uint64_t chunk = std::min<uint64_t>(1 << 20, total_ - pos_ - raw.size());
      raw.append(chunk, '\0');
      pos_ += raw.size();
      produced_ += raw.size();
      zs_.next_in = reinterpret_cast<Bytef*>(raw.data());
      zs_.avail_in = static_cast<uInt>(raw.size());
      bool last = pos_ >= total_;
      std::string buf(1 << 16, '\0');
      // raw dies at the end of the round, so deflate runs until it leaves room in the buffer,
      // which means that it has taken all the input.
      do {
        zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
        zs_.avail_out = static_cast<uInt>(buf.size());
        deflate(&zs_, last ? Z_FINISH : Z_NO_FLUSH);
        out.append(buf.data(), buf.size() - zs_.avail_out);
      } while (zs_.avail_out == 0 || (last && zs_.avail_in > 0));
      finished_ = last;
    }
    (void)n;
    return out;
  }
  uint64_t produced() const { return produced_; }

 private:
  z_stream zs_{};
  std::string header_;
  uint64_t size_, total_ = 0, pos_ = 0, produced_ = 0;
  bool finished_ = false;
};

TEST(Tarball, StopsAtTheDefaultPerFileCap) {
  Dir d("tb-cap-real");
  GeneratedArchive big((uint64_t{512} << 20) + 1);
  auto st = Extract(big, d.dest(), false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "archive entry \"big.bin\" is too large: extraction is capped at 512 MiB per file and 2048 MiB per archive");
  // produced() counts tar bytes before compression, and a body of zeros shrinks greatly, so even a
  // small read-ahead can account for megabytes; the bound leaves room for that.
  EXPECT_LT(big.produced(), uint64_t{64} << 20);  // refused from the header, not after unpacking it

  // the generator itself is sound: one byte less is within the cap (checked on a small size)
  Dir ok("tb-cap-gen");
  GeneratedArchive small(1000);
  ASSERT_TRUE(Extract(small, ok.dest(), false));
  EXPECT_EQ(fs::file_size(ok.at("big.bin")), 1000u);
}

TEST(Tarball, BrokenStreams) {
  Dir d("tb-broken");
  auto st = extract("plain text", d.dest(), false);
  EXPECT_EQ(st.error().message(), "open gzip: gzip: invalid header");
  std::string noise;
  // A fixed generator gives the same noise on every run. Noise hardly compresses, so cutting the
  // archive in half ends it in the middle of the file's data.
  for (unsigned i = 0, x = 1; i < 1000000; i++) noise.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 16));
  std::string good = makeTarGz({{"a", noise}});
  st = extract(good.substr(0, good.size() / 2), d.dest(), false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("truncated"), std::string::npos) << st.error().message();
  st = extract(good, d.dest() + "/nope", false);
  EXPECT_EQ(st.error().message().rfind("open destination " + d.dest() + "/nope: ", 0), 0u);
}

TEST(Tarball, WriterIsDeterministicAndReadableByTar) {
  Dir d("tb-write");
  std::ofstream(d.at("on-disk")) << "disk bytes";
  // With "web/" the name is 146 bytes and its last slash is at index 21, too early to leave at
  // most 100 bytes after it, so the writer has to use an extended header.
  std::string longName = "templates/default/" + std::string(120, 'n') + ".erb";
  std::vector<WriteEntry> entries = {
      {"README.md", "", "readme", true},
      {"files/with space é.txt", d.at("on-disk").string(), "", false},
      {longName, "", "", true},
  };
  auto a = WriteTarGz(entries, "web/", "web.tgz");
  auto b = WriteTarGz(entries, "web/", "web.tgz");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, *b);
  // gzip header: the name flag, no time, then the name
  ASSERT_GT(a->size(), 20u);
  EXPECT_EQ(static_cast<unsigned char>((*a)[3]) & 0x08, 0x08);
  EXPECT_EQ(a->substr(4, 4), std::string(4, '\0'));
  // The fixed gzip header is 10 bytes and the name follows it, ending in a NUL, which is where the
  // C string stops.
  EXPECT_EQ(std::string(a->c_str() + 10), "web.tgz");

  std::string path = (fs::path(d.dest()) / "web.tgz").string();
  std::ofstream(path, std::ios::binary) << *a;
  platform::process::Options opts;
  // tar prints times in the local zone and may escape bytes its locale cannot show; both are
  // pinned so that the listing can be compared as text.
  opts.extraEnv = {{"TZ", "UTC"}, {"LC_ALL", "C.UTF-8"}};
  auto out = platform::process::Run({"tar", "-tzvf", path}, opts);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->exitCode, 0) << out->err;
  // The null slot stands for longName, which is built at run time.
  const char* names[] = {"web/README.md", "web/files/with space é.txt", nullptr};
  std::vector<std::string> lines;
  for (size_t from = 0, nl; (nl = out->out.find('\n', from)) != std::string::npos; from = nl + 1) {
    lines.push_back(out->out.substr(from, nl - from));
  }
  ASSERT_EQ(lines.size(), 3u) << out->out;
  for (size_t i = 0; i < 3; i++) {
    std::string want = names[i] ? names[i] : "web/" + longName;
    EXPECT_EQ(lines[i].rfind("-rw-r--r-- 0/0", 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find(" 1970-01-01 00:00 " + want), std::string::npos) << lines[i];
  }
  // The size column: "disk bytes" is 10 bytes, which shows that the content came from DiskPath.
  EXPECT_NE(lines[1].find(" 10 1970"), std::string::npos) << lines[1];

  Dir back("tb-roundtrip");
  ASSERT_TRUE(extract(*a, back.dest(), true));
  EXPECT_EQ(readAll(back.at("files/with space é.txt")), "disk bytes");
  EXPECT_TRUE(fs::exists(back.at(longName)));
}

// The archive bytes are part of what the server stores and compares: they must not move when
// the writer changes or runs on another system. The digests pin today's output.
TEST(Tarball, WriterBytesAreFixed) {
  const std::string n99 = std::string(96, 'a');  // with "cb/": 99 bytes
  struct Case {
    const char* what;
    std::vector<WriteEntry> entries;
    const char* sha256;
  };
  // The cases cover the ways a name can be stored. At 101 bytes the name still needs no extended
  // header: it splits at the slash after "cb", leaving 98 bytes for the name field. With 160
  // letters in the folder the slash is at index 163, past the prefix limit of 155, so an extended
  // header is written. The 513-byte file needs 511 bytes of padding.
  const Case cases[] = {
      {"short ASCII", {{"README.md", "", "readme\n", true}, {"empty", "", "", true}}, "c6ba0ba13877f05e12aebe1c2adb1390208794a51ca8fd1e439ed26901c9d88b"},
      {"outside ASCII", {{"recipes/\xce\xb4.rb", "", "d", true}, {"files/\xe6\x97\xa5\xe6\x9c\xac/\xe6\x97\xa5.txt", "", std::string(513, 'x'), true}}, "d19d0cfdd2776397be851756a70518951cfece541935ca81ab88145c04568fd3"},
      {"99, 100, 101 bytes", {{n99, "", "a", true}, {n99 + "b", "", "b", true}, {n99 + "bc", "", "c", true}}, "6c05667467d665460269ed3021a377436c76b6b388eb69c203c8ae3ae709fa7f"},
      {"long, split at a slash", {{std::string(60, 'd') + "/" + std::string(60, 'f'), "", "x", true}}, "52366cbeb9685c884f672a8117afd8ec3ba3c03ca79cf62828ebc97b425f2ba4"},
      {"long file name", {{"templates/" + std::string(120, 'n') + ".erb", "", "x", true}}, "f11c19c3f42a9909056501bea0d9036f66168bd4cfb98ad26a3c29005405d594"},
      {"long directory part", {{std::string(160, 'd') + "/f", "", "x", true}, {std::string(70, 'e') + "/" + std::string(90, 'g') + "/" + std::string(20, 'h'), "", "y", true}}, "87a2e412ad8d6a06e2e86dae82c7b3746ee236d04ceb3fa7c211b3b8459d6fe4"},
      {"long outside ASCII", {{std::string(35, 'x') + "/" + [] { std::string s; for (int i = 0; i < 40; i++) s += "\xe6\x97\xa5"; return s; }(), "", "z", true},
                              {[] { std::string s; for (int i = 0; i < 70; i++) s += "\xc3\xa9"; return s; }() + "/x.rb", "", "z", true}}, "5271171b4e1e2d52cffdcfca8814956453d85944ed15c47c5443018bb0557a3b"},
  };
  for (const auto& c : cases) {
    auto a = WriteTarGz(c.entries, "cb/", "cb.tgz");
    ASSERT_TRUE(a) << c.what << ": " << a.error().message();
    // The digest covers the compressed bytes, so a change in zlib's output alters it just as a
    // change in the tar layout does.
    EXPECT_EQ(platform::digest::SHA256Hex(*a), c.sha256) << c.what;
    Dir back("tb-fixed");
    ASSERT_TRUE(extract(*a, back.dest(), true)) << c.what;
    for (const auto& e : c.entries) EXPECT_EQ(readAll(back.at(e.Path)), e.Bytes) << c.what << ": " << e.Path;
  }
}

}  // namespace
}  // namespace zarn::cli::tarball
