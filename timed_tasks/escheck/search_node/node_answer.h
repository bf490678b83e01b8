// Reading the search node's answers that the job takes whole (which engine
// it runs, a field's mapping, a count, a point in time): the JSON of a 2xx
// answer, or why there is none, in a few words with the node's own reason.
//
// Thread contract: pure functions, but for AskNode, which has EsClient's
// (one EsConnection per thread).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "timed_tasks/escheck/search_node/es_client.h"
#include "toolbelt/result.h"

namespace escheck {

// The most such an answer may hold; a longer one is not read.
inline constexpr std::size_t SMALL_ANSWER_BYTES = 1 << 20;

// AnswerCause says why an exchange gave no usable answer: "answered 403:
// security_exception: action [...] is unauthorized ..." (the node's error
// type and reason, when its body has them, made safe for the log and cut
// short), or how the exchange failed ("timed out: ...").
std::string AnswerCause(const HttpOutcome& out, std::string_view body);

// JsonAnswer is the answer's JSON object when the node answered 2xx with
// one; an error with AnswerCause otherwise, or when the body is not a JSON
// object ("answered 200 with no JSON object").
toolbelt::Result<nlohmann::json> JsonAnswer(const HttpOutcome& out, const std::string& body);

// SomeShardsFailed is true when a search, count or point-in-time answer says
// that some of its shards failed (_shards.failed above 0): its figures then
// cover part of the index only.
bool SomeShardsFailed(const nlohmann::json& answer);

// RefusalReason reads a refusal's body (401 or 403) for what the node says
// of it: the action it refused ("action [indices:data/read/get] is
// unauthorized for ..."), or why the credentials failed ("API key: api key is
// expired"); empty when the body says nothing. Made safe for the log.
std::string RefusalReason(std::string_view body);

// NodeReason asks for path once more with GET, for the reason a refusal's
// body gives (RefusalReason); a HEAD's refusal has no body. Empty when the
// node says nothing.
std::string NodeReason(EsClient& client, EsConnection& conn, const std::string& path);

// AskNode sends one request and reads its answer with JsonAnswer.
toolbelt::Result<nlohmann::json> AskNode(EsClient& client, EsConnection& conn, const char* method,
                                         const std::string& path, const std::string& body = "",
                                         std::size_t limit = SMALL_ANSWER_BYTES);

}  // namespace escheck
