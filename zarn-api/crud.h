// The request helpers the object families share: the generic collection (list, get,
// create, update, remove) and reshaping a call's outcome. Included by the families'
// sources only.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "zarn-api/client.h"
#include "zarn-api/url.h"

namespace zarn::api::detail {

// reshape keeps the reply and the error of o and gives it the value v.
template <typename U, typename T>
Outcome<U> reshape(Outcome<T>&& o, U v = U{}) {
  Outcome<U> out;
  out.response = std::move(o.response);
  out.err = std::move(o.err);
  if (!out.err) out.value = std::move(v);
  return out;
}

// failed is an outcome with an error and no reply.
template <typename T>
Outcome<T> failed(Error err) {
  Outcome<T> out;
  out.err = std::move(err);
  return out;
}

// crud is one org-scoped collection ("/nodes") whose objects decode into T.
template <typename T>
struct crud {
  const Client& c;
  std::string_view collection;

  std::string path() const { return c.orgPath(collection); }
  std::string path(std::string_view name) const {
    return c.orgPath(std::string(collection) + "/" + PathSegment(name));
  }

  Outcome<NameURLs> list(const Context& ctx) const { return Do<NameURLs>(ctx, c, "GET", path()); }
  Outcome<T> get(const Context& ctx, std::string_view name) const { return Do<T>(ctx, c, "GET", path(name)); }
  template <typename B>
  Outcome<T> create(const Context& ctx, const B& body) const {
    return Do<T>(ctx, c, "POST", path(), body);
  }
  template <typename B>
  Outcome<T> update(const Context& ctx, std::string_view name, const B& body) const {
    return Do<T>(ctx, c, "PUT", path(name), body);
  }
  Outcome<Nothing> remove(const Context& ctx, std::string_view name) const {
    return reshape<Nothing>(Do<T>(ctx, c, "DELETE", path(name)));
  }
};

}  // namespace zarn::api::detail
