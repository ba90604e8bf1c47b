// The kinds of failure the HTTP layer reports when no reply came: each is a typed error so
// that callers (retries, the plain-language explanations) branch on kind, not text.
#pragma once

#include <string>

#include "platform/errors/errors.h"

namespace zarn::api {

using platform::errors::ErrorBase;

// URLError names the failed request: its method, its URL and the cause.
// Text: `Get "https://host/path": cause`.
class URLError final : public ErrorBase {
 public:
  URLError(std::string op, std::string url, Error err)
      : Op(std::move(op)), URL(std::move(url)), Err(std::move(err)) {}
  std::string Message() const override;
  Error Unwrap() const override { return Err; }

  std::string Op;
  std::string URL;
  Error Err;
};

// OpError is a failed network operation ("dial", "read", "write") on an address.
// Text: "dial tcp 127.0.0.1:1234: connect: connection refused".
class OpError final : public ErrorBase {
 public:
  OpError(std::string op, std::string addr, Error err)
      : Op(std::move(op)), Addr(std::move(addr)), Err(std::move(err)) {}
  std::string Message() const override;
  Error Unwrap() const override { return Err; }

  std::string Op;
  std::string Addr;
  Error Err;  // the inner reason, for example "connect: connection refused"
};

// DNSError is a failed name lookup. Text: "lookup NAME: no such host".
class DNSError final : public ErrorBase {
 public:
  DNSError(std::string name, std::string reason) : Name(std::move(name)), Reason(std::move(reason)) {}
  std::string Message() const override { return "lookup " + Name + ": " + Reason; }

  std::string Name;
  std::string Reason;
};

// HostnameError: the certificate is not valid for the host that was asked for.
class HostnameError final : public ErrorBase {
 public:
  HostnameError(std::string host, std::string detail) : Host(std::move(host)), Detail(std::move(detail)) {}
  std::string Message() const override;

  std::string Host;
  std::string Detail;
};

// CertificateVerificationError: the peer's chain did not verify. Kind tells the common
// reasons apart.
class CertificateVerificationError final : public ErrorBase {
 public:
  enum class Kind { UnknownAuthority, Expired, Invalid };
  CertificateVerificationError(Kind kind, std::string reason) : kind(kind), Reason(std::move(reason)) {}
  std::string Message() const override { return "tls: failed to verify certificate: " + Reason; }

  Kind kind;
  std::string Reason;
};

// SystemRootsError: the trusted roots could not be loaded.
class SystemRootsError final : public ErrorBase {
 public:
  explicit SystemRootsError(std::string detail) : Detail(std::move(detail)) {}
  std::string Message() const override { return "tls: failed to load system roots: " + Detail; }
  std::string Detail;
};

// RecordHeaderError: the peer did not answer with TLS (often a plain-HTTP server).
class RecordHeaderError final : public ErrorBase {
 public:
  explicit RecordHeaderError(std::string detail) : Detail(std::move(detail)) {}
  std::string Message() const override {
    return "tls: first record does not look like a TLS handshake (" + Detail + ")";
  }
  std::string Detail;
};

// TimeoutError: the HTTP client's own overall timeout ran out. It counts as a deadline
// expiry, so it is not retried.
class TimeoutError final : public ErrorBase {
 public:
  explicit TimeoutError(std::string detail) : Detail(std::move(detail)) {}
  std::string Message() const override { return Detail + " (client timeout exceeded)"; }
  bool Is(const Error& target) const override;
  std::string Detail;
};

}  // namespace zarn::api
