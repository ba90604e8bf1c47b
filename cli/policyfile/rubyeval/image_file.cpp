/*
 * Saves the state of a booted interpreter to one file and loads it back with its memory mapped
 * from that file. StageImage serializes the small state and copies the non-zero page runs out of
 * the live guest. Finish then hashes both, writes a temporary file, maps its memories and renames
 * it into place. LoadImage reads the head, parses the state with Reader, maps each memory and
 * checks the digest unless a seal stands in for it. The writing and loading sides must agree on
 * field order, field widths and page alignment, because the file carries no field tags.
 */
#include "cli/policyfile/rubyeval/image_file.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "cli/policyfile/rubyeval/file_seal.h"
#include "platform/digest/digest.h"
#include "platform/fsutil/fsutil.h"

namespace zarn::cli::policyfile::rubyeval {

namespace wasm = platform::wasm;
namespace fs = std::filesystem;
using platform::fsutil::PathOf;
using platform::fsutil::TextOf;

namespace {

constexpr char kMagic[8] = {'Z', 'R', 'B', 'I', 'M', 'G', '0', '1'};
constexpr uint64_t kPage = 65536;

// Rounds up to a whole page: 0 stays 0, 1 becomes 65536, and 65536 stays as it is.
uint64_t alignUp(uint64_t n) { return (n + kPage - 1) / kPage * kPage; }

// Appends numbers in the machine's own byte order and puts a 64-bit count before strings and word
// lists. Reader takes them back the same way.
class Writer {
 public:
  std::string out;
  void u32(uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
  void u64(uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }
  void str(std::string_view s) {
    u64(s.size());
    out.append(s);
  }
  void words(const std::vector<uint64_t>& v) {
    u64(v.size());
    out.append(reinterpret_cast<const char*>(v.data()), v.size() * 8);
  }
};

// Reads what Writer wrote, with a sticky failure flag: once ok is false, later reads yield zeros
// or empty values. Callers can therefore read several fields and test ok once, but must test it
// before trusting a count.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok = true;
  bool take(void* to, size_t n) {
    // pos_ never passes the end of the input, so the subtraction cannot wrap.
    if (!ok || n > in_.size() - pos_) return ok = false;
    if (n) std::memcpy(to, in_.data() + pos_, n);  // an empty vector's data may be null
    pos_ += n;
    return true;
  }
  uint32_t u32() {
    uint32_t v = 0;
    take(&v, 4);
    return v;
  }
  uint64_t u64() {
    uint64_t v = 0;
    take(&v, 8);
    return v;
  }
  std::string str() {
    uint64_t n = u64();
    if (!ok || n > in_.size() - pos_) {
      ok = false;
      return {};
    }
    std::string s(in_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  std::vector<uint64_t> words() {
    uint64_t n = u64();
    // Dividing the remaining bytes avoids an overflow in n * 8: a count of 2^61 would multiply to
    // 0 and pass. It also bounds the allocation below by the input's size.
    if (!ok || n > (in_.size() - pos_) / 8) {
      ok = false;
      return {};
    }
    std::vector<uint64_t> v(n);
    take(v.data(), n * 8);
    return v;
  }
  bool done() const { return ok && pos_ == in_.size(); }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

// The layout: magic, key, the state besides memory, a digest of that state and of every
// non-zero memory page, then each memory at a 64 KiB boundary (zero pages left as holes).
std::string describe(const reactor::RubyImage& img) {
  // LoadImage reads these fields back in exactly this order. A field added, moved or resized here
  // needs the same change there, and a new kMagic so that older files are refused.
  Writer w;
  const wasm::InstanceImage& inst = *img.instance;
  w.u32(static_cast<uint32_t>(inst.memories.size()));
  for (const auto& m : inst.memories) {
    w.u32(m.pages);
    w.u32(static_cast<uint32_t>(m.runs.size()));
    for (auto [first, count] : m.runs) {
      w.u32(first);
      w.u32(count);
    }
  }
  w.u32(static_cast<uint32_t>(inst.tables.size()));
  for (const auto& t : inst.tables) w.words(t);
  w.words(inst.globals);
  w.u32(static_cast<uint32_t>(inst.elems.size()));
  for (const auto& e : inst.elems) w.words(e);
  w.u32(static_cast<uint32_t>(inst.data_dropped.size()));
  for (bool d : inst.data_dropped) w.out.push_back(d ? 1 : 0);
  w.u64(img.wasi.clock_ns);
  w.str(img.wasi.random_state);
  w.str(img.wasi.out);
  w.str(img.wasi.err);
  w.u64(img.wasi.stdin_pos);
  w.u32(static_cast<uint32_t>(img.wasi.preopens.size()));
  for (const auto& p : img.wasi.preopens) w.str(p);
  w.u64(img.handles.size());
  for (uint32_t h : img.handles) w.u32(h);
  return w.out;
}



}  // namespace

namespace {

// The head: magic, key, the state besides memory and a digest; Finish rewrites it in place
// with the real digest, of the same length.
std::string headOf(const std::string& key, const std::string& state, const std::string& sum) {
  Writer head;
  head.out.append(kMagic, sizeof kMagic);
  head.str(key);
  head.str(state);
  head.str(sum);
  return head.out;
}

constexpr size_t kDigestSize = 32;

}  // namespace

Result<std::unique_ptr<StagedImage>> StageImage(const std::string& path, const std::string& key,
                                                const reactor::RubyImage& image,
                                                const std::vector<const uint8_t*>& live,
                                                std::unique_ptr<wasm::PageBuffer> ready) {
  // There must be one live pointer per memory, in the same order, because the copy below pairs
  // them by index.
  if (!image.instance || live.size() != image.instance->memories.size()) return Failf("policyfile: no image to save");
  uint64_t bytes = 0;
  for (const auto& m : image.instance->memories) {
    // Memory that already sits in a file or in its own bytes was not captured from the running
    // guest, so the live pointers would not belong to it.
    if (m.file || !m.bytes.empty()) return Failf("policyfile: the image's memory is not the live one");
    for (auto [first, count] : m.runs) bytes += count * kPage;
  }
  std::unique_ptr<StagedImage> staged(new StagedImage());
  staged->path_ = path;
  staged->key_ = key;
  staged->state_ = describe(image);
  staged->image_ = std::make_shared<reactor::RubyImage>(image);
  // A zero-filled digest of the final length fixes where memory starts before the real one is
  // known. With a 10-byte key and 1000 bytes of state, the head is 8 + 18 + 1008 + 40 = 1074
  // bytes, so memory starts at 65536.
  staged->memoryAt_ = alignUp(headOf(key, staged->state_, std::string(kDigestSize, '\0')).size());
  // A copy is quicker than writing the file, which waits for Finish on another thread.
  staged->pages_ = ready && ready->size() >= bytes ? std::move(ready) : wasm::PageBuffer::Make(bytes);
  staged->pageBytes_ = bytes;
  if (!staged->pages_) return Failf("policyfile: no memory for an image of {} bytes", bytes);
  uint8_t* to = staged->pages_->data();
  for (size_t i = 0; i < live.size(); i++) {
    // Packs the runs without gaps: a run with first 2 and count 3 copies 196608 bytes from offset
    // 131072 of its memory. write walks the runs in the same order to put them back in place.
    for (auto [first, count] : image.instance->memories[i].runs) {
      std::memcpy(to, live[i] + first * kPage, count * kPage);
      to += count * kPage;
    }
  }
  return staged;
}

StagedImage::~StagedImage() = default;

// write writes the whole image to tmp: the head, then each memory at a 64 KiB boundary with its
// zero pages skipped over, so they stay holes where the file system allows.
Status StagedImage::write(const std::string& tmp) {
  auto d = platform::digest::Digest::SHA256();
  // State first, then the packed runs: LoadImage feeds its digest in the same order. Zero pages
  // outside the runs are not hashed.
  d.Add(state_.data(), state_.size());
  d.Add(pages_->data(), pageBytes_);
  std::string head = headOf(key_, state_, d.Sum());
  std::ofstream out(PathOf(tmp), std::ios::binary | std::ios::trunc);
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  uint64_t at = memoryAt_;
  const uint8_t* from = pages_->data();
  for (const auto& m : image_->instance->memories) {
    for (auto [first, count] : m.runs) {
      // Seeking to the run's own offset leaves the pages before it unwritten, and these read back
      // as zeros.
      out.seekp(static_cast<std::streamoff>(at + first * kPage));
      out.write(reinterpret_cast<const char*>(from), static_cast<std::streamsize>(count * kPage));
      from += count * kPage;
    }
    // Advances by the memory's full size, not by what was written, so the next memory starts where
    // the loader looks for it.
    at += m.pages * kPage;
  }
  out.close();
  if (!out) return Failf("policyfile: write {}: {}", tmp, std::strerror(errno ? errno : EIO));
  std::error_code ec;
  // Zero pages at the end were never written, so the file may still be too short. Extending it to
  // the full size lets the last memory be mapped whole.
  fs::resize_file(PathOf(tmp), at, ec);
  if (ec) return Failf("policyfile: write {}: {}", tmp, ec.message());
  return Ok();
}

Result<std::shared_ptr<const reactor::RubyImage>> StagedImage::Finish() {
  // Finish works once, even if it fails, because the copied pages are released after the first
  // write.
  if (done_) return Failf("policyfile: image {} already finished", path_);
  done_ = true;
  std::random_device rd;
  const std::string tmp = path_ + ".tmp-" + std::to_string(rd()) + std::to_string(rd());
  // Deletes the temporary file on each early return. keep is set only after the rename, when that
  // name no longer exists.
  struct RemoveTmp {
    const std::string& tmp;
    bool keep = false;
    ~RemoveTmp() {
      std::error_code ec;
      if (!keep) fs::remove(PathOf(tmp), ec);
    }
  } removeTmp{tmp};
  Status written = write(tmp);
  pages_.reset();  // the file holds them now
  if (!written) return Fail(written.error());
  // The written file is opened before it is renamed into place, so what this image maps is
  // exactly what was written, whoever replaces the file later.
  auto inst = std::make_shared<wasm::InstanceImage>();
  inst->tables = image_->instance->tables;
  inst->globals = image_->instance->globals;
  inst->elems = image_->instance->elems;
  inst->data_dropped = image_->instance->data_dropped;
  uint64_t at = memoryAt_;
  // Maps each memory at the offset write gave it. The new image carries the page runs and the
  // mapped file but no bytes of its own.
  for (const auto& m : image_->instance->memories) {
    auto file = wasm::PageFile::Open(tmp, at, m.pages * kPage);
    if (!file) return Fail(file.error());
    inst->memories.push_back({m.pages, m.runs, {}, *file});
    at += m.pages * kPage;
  }
  // A crash before the rename leaves a staging file; one after it leaves a file whose digest
  // decides, so no sync is needed for safety.
  auto saved = std::make_shared<reactor::RubyImage>(reactor::RubyImage{std::move(inst), image_->wasi, image_->handles});
  std::error_code ec;
  fs::rename(PathOf(tmp), PathOf(path_), ec);
  if (ec) return Failf("policyfile: rename {}: {}", tmp, ec.message());
  removeTmp.keep = true;
  return std::shared_ptr<const reactor::RubyImage>(std::move(saved));
}

Result<std::shared_ptr<const reactor::RubyImage>> LoadImage(const std::string& path, const std::string& key,
                                                            const std::string& sealDir) {
  auto bad = [&path](std::string_view why) { return Failf("policyfile: interpreter image {} {}", path, why); };
  // Taken before the first read, so that Seal can refuse a file that changed while it was being
  // checked.
  auto began = std::chrono::system_clock::now();
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(PathOf(path), ec))) return bad("is not a file");
  uint64_t size = fs::file_size(PathOf(path), ec);
  std::ifstream in(PathOf(path), std::ios::binary);
  if (ec || !in) return Failf("policyfile: open {}: {}", path, ec ? ec.message() : std::strerror(errno));
  uint64_t pos = 0;
  bool readable = true;
  // The head's pieces, each read after its length; nothing longer than the file is allocated.
  auto piece = [&](uint64_t n) {
    std::string out;
    // The min keeps the subtraction from wrapping if pos is past the size. A length from a damaged
    // file is thus refused before resize tries to allocate it.
    if (!readable || n > size - std::min(size, pos)) {
      readable = false;
      return out;
    }
    out.resize(n);
    readable = static_cast<bool>(in.read(out.data(), static_cast<std::streamsize>(n)));
    pos += n;
    return out;
  };
  // Reads an 8-byte length and then that many bytes, matching Writer's str. If the length cannot
  // be read, readable is already false and the second piece comes back empty.
  auto sized = [&] {
    std::string len = piece(8);
    uint64_t n = 0;
    if (readable) std::memcpy(&n, len.data(), 8);
    return piece(n);
  };
  std::string magic = piece(sizeof kMagic);
  std::string fileKey = sized();
  // The state and digest are read only when the key matches, so an image for another key costs no
  // more than its head.
  std::string state = readable && fileKey == key ? sized() : "";
  std::string sum = readable && fileKey == key ? sized() : "";
  in.close();
  if (magic.size() != sizeof kMagic || std::memcmp(magic.data(), kMagic, sizeof kMagic) != 0) return bad("is not an image");
  // The order of these checks picks the message: a key that could not be read means truncation,
  // while a readable but different key means another setup. Truncation after a matching key is
  // caught last.
  if (!readable && fileKey.empty()) return bad("is truncated");
  if (fileKey != key) return bad("belongs to another module, shim or environment");
  if (!readable) return bad("is truncated");
  // pos now stands at the end of the head, so this gives the same offset as memoryAt_ when the
  // file was staged.
  uint64_t at = alignUp(pos);
  // A file sealed as unchanged since its digest was checked is not hashed (nor read) again.
  const std::string sumHex = platform::digest::Hex(sum);
  const bool sealed = seal::Sealed(sealDir, path, sumHex);

  auto img = std::make_shared<reactor::RubyImage>();
  auto inst = std::make_shared<wasm::InstanceImage>();
  Reader s(state);
  uint32_t mems = s.u32();
  // The state is parsed before its digest is compared, so counts and ranges need their own checks
  // along the way.
  if (!s.ok || mems > 16) return bad("is damaged");
  auto d = platform::digest::Digest::SHA256();
  d.Add(state.data(), state.size());
  for (uint32_t i = 0; i < mems && s.ok; i++) {
    wasm::InstanceImage::MemoryImage m;
    m.pages = s.u32();
    uint32_t runs = s.u32();
    for (uint32_t j = 0; j < runs && s.ok; j++) {
      uint32_t first = s.u32(), count = s.u32();
      m.runs.emplace_back(first, count);
    }
    // 65536 pages of 64 KiB make 4 GiB, the whole address space of a 32-bit WebAssembly memory.
    if (!s.ok || m.pages > 65536) return bad("is damaged");
    auto file = wasm::PageFile::Open(path, at, m.pages * kPage);
    if (!file) return bad("is truncated");
    // A sealed file needs no view here, since its pages are not hashed.
    const uint8_t* view = sealed ? nullptr : (*file)->View();
    if (!sealed && !view && m.pages) return bad("could not be mapped");
    for (auto [first, count] : m.runs) {
      // Adding in 64 bits keeps a large first from wrapping: 4294967295 + 2 would become 1 in 32
      // bits and pass. This must come before the pages are hashed, which reads through the view.
      if (static_cast<uint64_t>(first) + count > m.pages) return bad("is damaged");
      if (!sealed) d.Add(view + first * kPage, count * kPage);
    }
    m.file = *file;
    at += m.pages * kPage;
    inst->memories.push_back(std::move(m));
  }
  uint32_t tables = s.u32();
  for (uint32_t i = 0; i < tables && s.ok; i++) inst->tables.push_back(s.words());
  inst->globals = s.words();
  uint32_t elems = s.u32();
  for (uint32_t i = 0; i < elems && s.ok; i++) inst->elems.push_back(s.words());
  uint32_t datas = s.u32();
  for (uint32_t i = 0; i < datas && s.ok; i++) {
    char c = 0;
    s.take(&c, 1);
    inst->data_dropped.push_back(c != 0);
  }
  img->wasi.clock_ns = s.u64();
  img->wasi.random_state = s.str();
  img->wasi.out = s.str();
  img->wasi.err = s.str();
  img->wasi.stdin_pos = s.u64();
  uint32_t preopens = s.u32();
  for (uint32_t i = 0; i < preopens && s.ok; i++) img->wasi.preopens.push_back(s.str());
  uint64_t handles = s.u64();
  // Each handle takes 4 bytes of the state, so a count above its size cannot be genuine and is
  // refused before the loop.
  if (!s.ok || handles > state.size()) return bad("is damaged");
  for (uint64_t i = 0; i < handles && s.ok; i++) img->handles.push_back(s.u32());
  // Bytes left over also count as damage, so the state must be used up exactly.
  if (!s.done()) return bad("is damaged");
  if (sealed) {
    // Still the sealed file after it was opened for mapping.
    if (!seal::Sealed(sealDir, path, sumHex)) return bad("changed while it was read");
  } else {
    if (d.Sum() != sum) return bad("does not match its digest");
    seal::Seal(sealDir, path, sumHex, began);
  }
  // The digest covered the memory through a shared view; restores map their own private copies.
  img->instance = std::move(inst);
  return std::shared_ptr<const reactor::RubyImage>(std::move(img));
}

}  // namespace zarn::cli::policyfile::rubyeval
