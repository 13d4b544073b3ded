#pragma once
// The account routes, with the Microsoft sign-in routes. They reach the
// account manager through Deps::manager.

#include "api/deps.h"
#include "discovery/discovery.h"

namespace corvane::api {

class Router;

// The Microsoft sign-in routes; register_account_routes calls it.
void register_sign_in_routes(Router& r, Deps& d);
// The account routes, with the sign-in routes.
void register_account_routes(Router& r, Deps& d, discovery::DiscoveryLookups lookups = discovery::system_lookups());

inline RouteGroup account_routes() {
  return [](Router& r, Deps& d) { register_account_routes(r, d); };
}

}  // namespace corvane::api
