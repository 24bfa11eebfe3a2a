// The user-facing texts that more than one step of the HTTP engine reports, spelled once.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "downloader/model/transfer_outcome.h"
#include "downloader/transfer/http/client.h"

namespace tdm {

// Prefixes put before the client's or the system's own error text.
inline constexpr std::string_view kConnectFailed = "no se pudo conectar: ";
inline constexpr std::string_view kBodyFailed = "error de descarga: ";
inline constexpr std::string_view kWriteFailed = "error de escritura: ";

// The prefix of a request that got no answer on `connection`: connecting failed, or the server
// failed the request after it went out on an established connection (a reset stream, an empty
// reply, a server that stayed silent).
inline std::string_view no_answer_prefix(const HttpConnection& connection) {
  return connection.request_sent() ? kBodyFailed : kConnectFailed;
}

// An answer with a status the engine cannot use.
inline std::string status_message(long status) {
  return "el servidor respondió con HTTP " + std::to_string(status);
}

// A failed transfer whose message is `result`'s error after `prefix`.
template <typename T>
TransferOutcome failure(const Result<T>& result, std::string_view prefix) {
  return TransferOutcome::failed(result.error_with_prefix(prefix).message);
}

}  // namespace tdm
