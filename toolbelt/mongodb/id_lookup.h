// Looking documents up by the id texts another system wrote for them. A
// search index names every document by a text; the store's _id it stands
// for may be an object id, a text, a number or a binary UUID, and the text
// may be written in more than one way ("5F1A..." for an object id, "7001"
// or "7001.0" for a number, a UUID with or without its hyphens). Before a
// caller concludes that the store does not hold a document it asks for
// every value the text can stand for (IdForms), so that "not held" means
// none of them is there.
//
// What no text spells (a document as _id, a date) cannot be looked up:
// OtherIdKind tells whether the collection holds any such _id, so that a
// caller can refuse to act on "not held". A binary _id is looked up by its
// hex and its base64 (generic; for 16 bytes also as a digest and a UUID):
// one written otherwise, or of another subtype, cannot be told apart from
// an absent one. A number from 2^53 on may be written rounded by an
// indexer that reads it as a double: CouldBeRoundedNumber tells such a text,
// whose "not held" proves nothing either.
//
// Consistency: the look-ups read from the primary with majority read
// concern, and ReadsFromPrimary tells whether the server a direct
// connection reaches is one, since a direct connection ignores the read
// preference.
//
// Thread contract: as MongodbSim's; every call blocks on the store with
// no deadline of its own (server selection aside), and heeds no stop.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolbelt/mongodb/mongodb.h"
#include "toolbelt/result.h"

namespace toolbelt::mongodb {

// What the store says of one id text.
enum class Held { Yes, No };

// IdFormKeys: the keys (StoreIdKey's form) of every store value that text
// may stand for, the text itself first. Exposed for tests.
std::vector<std::string> IdFormKeys(std::string_view text);

// CouldBeRoundedNumber: text is a number of magnitude 2^53 or more.
bool CouldBeRoundedNumber(std::string_view text);

// LookUpIdTexts asks the collection, in one query, which of ids it holds
// under any of their forms, and answers beside ids. An error when the
// store could not be read (nothing is known of any id then).
Result<std::vector<Held>> LookUpIdTexts(MongodbSim& m, const std::string& db,
                                        const std::string& coll,
                                        const std::vector<std::string>& ids);

// OtherIdKind: the kind of an _id in the collection that no id text can be
// looked up as (for example "document" or "date"), when there is one;
// nullopt when every _id is an object id, a text, a number or a binary.
Result<std::optional<std::string>> OtherIdKind(MongodbSim& m, const std::string& db,
                                               const std::string& coll);

// ReadsFromPrimary: whether the look-ups read from a primary (or through a
// router); the error says what the server is when it is not, or why it
// could not be asked.
Status ReadsFromPrimary(MongodbSim& m);

// PrimaryFromHello reads a server's answer to hello (or isMaster): a
// primary, or a router, is fine; anything else is an error saying what it
// is. Exposed for tests.
Status PrimaryFromHello(const bson_t* reply);

// HasCollection: whether db holds coll; an error when the store could not
// be asked.
Result<bool> HasCollection(MongodbSim& m, const std::string& db, const std::string& coll);

}  // namespace toolbelt::mongodb
