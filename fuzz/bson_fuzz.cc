// The BSON decoder on arbitrary bytes: no crash (deep nesting included), and
// a decoded document, written back and decoded again, keeps its form.

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "toolbelt/mongodb/bson_codec.h"
#include "toolbelt/mongodb/bson_handles.h"
#include "toolbelt/mongodb/id_lookup.h"

namespace mgo = toolbelt::mongodb;

namespace {

// Encodes d and decodes it again; false when the second decode fails.
bool roundTrip(const toolbelt::Document& d, toolbelt::Document& out) {
  mgo::StackBson b;
  mgo::AppendDocument(b.Get(), d);
  return mgo::DecodeDocument(b.Get(), out).Ok();
}

// The BSON bytes of d (compared as bytes, so that a NaN equals itself).
std::string bytesOf(const toolbelt::Document& d) {
  mgo::StackBson b;
  mgo::AppendDocument(b.Get(), d);
  return std::string(reinterpret_cast<const char*>(bson_get_data(b.Get())), b.Get()->len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bson_t doc;
  if (!bson_init_static(&doc, data, size)) return 0;
  // A store's answer to hello, whatever it holds, is a primary or a reason.
  (void)mgo::PrimaryFromHello(&doc);
  toolbelt::Document first;
  if (!mgo::DecodeDocument(&doc, first).Ok()) return 0;
  // Kinds with no form of their own come back as null once; after that the
  // form must hold.
  toolbelt::Document second, third;
  if (!roundTrip(first, second)) std::abort();
  if (!roundTrip(second, third)) std::abort();
  if (bytesOf(second) != bytesOf(third)) std::abort();
  return 0;
}
