/*
 * Turns the node's HTTP outcomes into either a JSON object or a short reason fit for the log.
 * AskNode sends one request and hands the outcome to JsonAnswer, which accepts only an answered
 * 2xx whose body is a JSON object and otherwise returns AnswerCause. AnswerCause gives "answered
 * STATUS", or the exchange's failure, followed by the node's own error type and reason when the
 * body has them. RefusalReason reads a 401 or 403 body for the failed credential or refused
 * action, and NodeReason repeats a request as GET to get such a body. Every reason is cut to
 * REASON_CHARS and escaped.
 */
#include "timed_tasks/escheck/search_node/node_answer.h"

#include "timed_tasks/escheck/search_node/document_exists.h"
#include "toolbelt/text_escape.h"

namespace escheck {
namespace {

// The node's reasons can be long (a stack of causes); the first words say it.
constexpr std::size_t REASON_CHARS = 300;

// A number or object where text is expected counts as no text.
std::string textOf(const nlohmann::json& j) {
  return j.is_string() ? j.get<std::string>() : std::string();
}

}  // namespace

bool SomeShardsFailed(const nlohmann::json& answer) {
  if (!answer.is_object()) return false;
  const auto shards = answer.find("_shards");
  if (shards == answer.end() || !shards->is_object()) return false;
  const auto failed = shards->find("failed");
  // Comparing as a double accepts an integer or a float count; a missing or non-numeric count
  // means no failure.
  return failed != shards->end() && failed->is_number() && failed->get<double>() > 0;
}

std::string AnswerCause(const HttpOutcome& out, std::string_view body) {
  // The node's own reason says what it refused, whichever privilege that is.
  std::string cause = out.What == HttpOutcome::Kind::Answered
                          ? "answered " + std::to_string(out.Status)
                          : CauseOf(out, "");
  if (out.What != HttpOutcome::Kind::Answered) {
    // Memory that ran out says all there is in its cause.
    if (!out.Error.empty() && out.What != HttpOutcome::Kind::OutOfMemory) {
      cause += ": " + toolbelt::EscapeForLog(out.Error);
    }
    return cause;
  }
  // A body that is not JSON leaves reason empty, and the cause is returned alone.
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  std::string reason;
  if (j.is_object() && j.contains("error")) {
    const nlohmann::json& e = j["error"];
    if (e.is_object()) {
      const std::string type = e.contains("type") ? textOf(e["type"]) : "";
      reason = e.contains("reason") ? textOf(e["reason"]) : "";
      // Type and reason are joined, as in "security_exception: action [...] is unauthorized"; a
      // type without a reason stands alone.
      if (!type.empty()) reason = reason.empty() ? type : type + ": " + reason;
    } else {
      // An error given as a plain string is used as the reason.
      reason = textOf(e);
    }
  }
  if (reason.empty()) return cause;
  // A reason of 400 characters keeps its first 300 plus "..."; escaping comes afterwards and may
  // lengthen it.
  if (reason.size() > REASON_CHARS) reason = reason.substr(0, REASON_CHARS) + "...";
  return cause + ": " + toolbelt::EscapeForLog(reason);
}

toolbelt::Result<nlohmann::json> JsonAnswer(const HttpOutcome& out, const std::string& body) {
  // Only 200 to 299 is accepted, so a redirect or a 1xx also gives an error with its cause.
  if (out.What != HttpOutcome::Kind::Answered || out.Status < 200 || out.Status > 299) {
    return toolbelt::Error{AnswerCause(out, body)};
  }
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) {
    // The body is not quoted, so this message stays short whatever the node sent.
    return toolbelt::Error{"answered " + std::to_string(out.Status) + " with no JSON object"};
  }
  return j;
}

std::string RefusalReason(std::string_view body) {
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  // A body without an error object has nothing to say of the refusal.
  if (!j.is_object() || !j.contains("error") || !j["error"].is_object()) return "";
  const nlohmann::json& e = j["error"];
  // Elasticsearch names the credential that failed, and how, apart from its
  // generic "unable to authenticate" reason.
  std::string reason = e.contains("additional_unsuccessful_credentials")
                           ? textOf(e["additional_unsuccessful_credentials"])
                           : "";
  // The generic reason is used only when no credential is named.
  if (reason.empty() && e.contains("reason")) reason = textOf(e["reason"]);
  if (reason.size() > REASON_CHARS) reason = reason.substr(0, REASON_CHARS) + "...";
  return toolbelt::EscapeForLog(reason);
}

std::string NodeReason(EsClient& client, EsConnection& conn, const std::string& path) {
  std::string response;
  const HttpOutcome out = client.Send(conn, "GET", path, "", response, SMALL_ANSWER_BYTES);
  // When the second request fails too there is no body to read, and the caller gets "".
  if (out.What != HttpOutcome::Kind::Answered) return "";
  return RefusalReason(response);
}

toolbelt::Result<nlohmann::json> AskNode(EsClient& client, EsConnection& conn, const char* method,
                                         const std::string& path, const std::string& body,
                                         std::size_t limit) {
  std::string response;
  const HttpOutcome out = client.Send(conn, method, path, body, response, limit);
  return JsonAnswer(out, response);
}

}  // namespace escheck
