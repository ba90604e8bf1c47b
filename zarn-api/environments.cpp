/*
 * Maps the environment calls onto the shared crud helper, bound to the client and the
 * /environments path.
 */
#include "zarn-api/environments.h"

#include "zarn-api/crud.h"

namespace zarn::api {

namespace {
detail::crud<Environment> environments(const Client* c) { return {*c, "/environments"}; }
}  // namespace

Outcome<NameURLs> EnvironmentsService::List(const Context& ctx) const { return environments(c).list(ctx); }
Outcome<Environment> EnvironmentsService::Get(const Context& ctx, std::string_view name) const {
  return environments(c).get(ctx, name);
}
Outcome<Nothing> EnvironmentsService::Create(const Context& ctx, const Environment& env) const {
  // The create reply is not an Environment for the caller, so its value is dropped and the outcome
  // kept.
  return detail::reshape<Nothing>(environments(c).create(ctx, env));
}
Outcome<Environment> EnvironmentsService::Update(const Context& ctx, const Environment& env) const {
  // The name in the path comes from env itself, so path and body agree.
  return environments(c).update(ctx, env.Name, env);
}
Outcome<Nothing> EnvironmentsService::Delete(const Context& ctx, std::string_view name) const {
  return environments(c).remove(ctx, name);
}

}  // namespace zarn::api
