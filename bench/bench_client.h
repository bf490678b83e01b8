// The benchmark tools' search client: the node at url, with the credentials
// and CA file the job reads from the same ESCHECK_* variables, so that a
// tool meets the node as the job's runs beside it do.
#pragma once

#include <memory>
#include <string>

#include "tests/tools/peer_config.h"
#include "timed_tasks/escheck/search_node/es_client.h"

namespace escheck::tools {

inline toolbelt::Result<std::unique_ptr<EsClient>> SearchClientFromEnv(const std::string& url) {
  EsClientOptions options;
  options.CAFile = Env("ESCHECK_ES_CA_FILE");
  return EsClient::Create(url, Env("ESCHECK_ES_USER_NAME"), Env("ESCHECK_ES_PASSWORD"), options);
}

}  // namespace escheck::tools
