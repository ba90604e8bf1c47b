// Minimal output/input streams that know whether they are an operating-system file, so
// callers can decide on colour, prompts and progress.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace zarn::platform::io {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view s) = 0;
  // The file descriptor behind this writer, or -1 when it is not an operating-system file.
  virtual int Fd() const { return -1; }
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes; an empty string means end of input.
  virtual Result<std::string> Read(size_t n) = 0;
  virtual int Fd() const { return -1; }
};

// A writer on a file descriptor (writes everything, retrying short writes). On a Windows
// console the text goes out as UTF-16 with escape sequences turned on, whatever the console's
// code page; a character split between two writes is held until it is whole.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view s) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
  std::string pending_;
};

// CompleteUTF8 is the length of the longest prefix of s that does not end inside a UTF-8
// sequence still waiting for its continuation bytes.
size_t CompleteUTF8(std::string_view s);

class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::string> Read(size_t n) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// A writer that collects text in memory.
class StringWriter final : public Writer {
 public:
  Status Write(std::string_view s) override {
    buf_.append(s);
    return {};
  }
  const std::string& str() const { return buf_; }
  void clear() { buf_.clear(); }

 private:
  std::string buf_;
};

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string s) : buf_(std::move(s)) {}
  Result<std::string> Read(size_t n) override {
    std::string out = buf_.substr(pos_, n);
    pos_ += out.size();
    return out;
  }

 private:
  std::string buf_;
  size_t pos_ = 0;
};

// Arguments is the program's command line in UTF-8. On Windows it is read once from the wide
// command line (whatever the code page), and the standard streams are put in binary mode so
// what we write reaches files and pipes byte for byte.
std::vector<std::string> Arguments(int argc, char** argv);

Writer& Stdout();
Writer& Stderr();
Reader& Stdin();

// ReadLine reads up to and excluding '\n' (a trailing '\r' is dropped); false at end of input
// with nothing read.
Result<std::optional<std::string>> ReadLine(Reader& r);

}  // namespace zarn::platform::io
