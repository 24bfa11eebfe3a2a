// The HTTP client of the engines, on libcurl. A client holds one configuration (proxy, source
// address, timeouts, CA file) and the DNS and TLS-session caches its connections share; every
// worker opens its own HttpConnection (one easy handle driven through a private multi handle),
// so parallel segments never share a TCP connection or an HTTP/2 session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel_token.h"
#include "core/result.h"
#include "downloader/transfer/idle_limit.h"

namespace tdm {

struct HttpClientOptions {
  std::optional<std::string> proxy_url;  // used for every request when set
  std::optional<std::string> proxy_username;
  std::optional<std::string> proxy_password;
  std::optional<std::string> source_address;  // local end of every connection
  std::optional<std::string> ca_file;         // trust store; the system's when absent
  long connect_timeout_ms = 15000;
  long max_redirects = 10;
  // A connection that delivers nothing for this long (no header, no body byte) counts as
  // dropped. Only tests shorten it.
  std::chrono::milliseconds idle_limit = kIdleTransferLimit;
};

// The final response of a request (after redirects): status, headers and the local address.
struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::optional<std::string> local_ip;

  // The first header of that name (case-insensitive), as received.
  const std::string* header(std::string_view name) const;
};

// How reading a body ended.
struct BodyEnd {
  enum class Kind { Ended, Failed, Cancelled, Stopped };
  Kind kind = Kind::Ended;
  std::string error;  // the client's error text for Failed
};

// One connection of one worker; requests on it run one at a time and reuse the connection.
class HttpConnection {
 public:
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Sends a GET for `url` (with "Range: {range}" when given, and "If-Range: {if_range}" with a
  // range) and waits for the final response's headers. The error text says why no response
  // came; a fired `cancel` ends the wait at once (`cancelled()` then tells). A server that sends
  // nothing for the client's idle limit ends it too. The response stays valid until the next
  // send.
  Result<const HttpResponse*> send(const std::string& url, const std::optional<std::string>& range,
                                   const CancelToken& cancel,
                                   const std::optional<std::string>& if_range = std::nullopt);
  // True when the last send or read_body was cut short by its token.
  bool cancelled() const { return cancelled_; }
  // True when the last send got as far as sending its request (or that of a redirect's target)
  // on an established connection: a failure then came from the server, not from connecting.
  bool request_sent() const;

  // Streams the body of the last response to `on_chunk` until it ends. `on_chunk` returns false
  // to stop (the end is then Stopped). A fired token ends a stalled body at once (Cancelled); a
  // body that delivers nothing for the idle limit ends Failed, as a dropped connection does.
  // `on_idle`, when given, runs at least every quarter second while no data comes.
  BodyEnd read_body(const std::function<bool(std::string_view)>& on_chunk,
                    const std::function<void()>& on_idle = {});

  // Drops what is left of the last response (its connection is closed when the body was
  // not read to its end).
  void finish();

 private:
  friend class HttpClient;
  struct Impl;
  explicit HttpConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  bool cancelled_ = false;
};

class HttpClient {
 public:
  // The error is the client's own text of why it cannot be made.
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options);
  // Whether the client accepts `url` as the URL of a proxy; the error is its own text.
  static Status check_proxy_url(const std::string& url);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A new private connection for one worker.
  Result<std::unique_ptr<HttpConnection>> connect();

  const HttpClientOptions& options() const { return options_; }

  // The caches shared by the client's connections (defined with the client).
  struct Shared;

 private:
  explicit HttpClient(HttpClientOptions options);
  HttpClientOptions options_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tdm
