// A single client on the test store, for seeding and probing behind the code
// under test (tests and test tools alike).
#pragma once

#include <mongoc/mongoc.h>

#include <string>

#include "toolbelt/mongodb/bson_handles.h"
#include "toolbelt/mongodb/mongodb.h"

namespace escheck::testing {

// DirectClient connects straight to addr, logging in as user when one is
// given; null when addr does not make a connection string.
inline toolbelt::mongodb::ClientPtr DirectClient(const std::string& addr, const std::string& user,
                                                 const std::string& password,
                                                 const std::string& authSource = "admin") {
  toolbelt::mongodb::InitDriver();
  toolbelt::mongodb::UriPtr uri(mongoc_uri_new(
      ("mongodb://" + addr + "/?directConnection=true&serverSelectionTimeoutMS=5000").c_str()));
  if (!uri) return nullptr;
  if (!user.empty()) {
    mongoc_uri_set_username(uri.get(), user.c_str());
    mongoc_uri_set_password(uri.get(), password.c_str());
    mongoc_uri_set_auth_source(uri.get(), authSource.c_str());
  }
  return toolbelt::mongodb::ClientPtr(mongoc_client_new_from_uri(uri.get()));
}

}  // namespace escheck::testing
