#include "downloader/transfer/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>

#include "core/utf8.h"
#include "downloader/transfer/http/headers.h"
#include "downloader/transfer/http/request_url.h"

namespace tdm {
namespace {

// Large receive buffers keep the number of body chunks (and so of writes) low.
constexpr long kReceiveBuffer = 256 * 1024;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string_view strip_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return &value;
  }
  return nullptr;
}

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Shared() {
    if (share) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[data].unlock();
  }
};

struct HttpConnection::Impl {
  enum class Phase { Idle, Headers, Body, Finished };
  using Steady = std::chrono::steady_clock;

  std::shared_ptr<HttpClient::Shared> shared;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* request_headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool follow_redirects = true;

  Phase phase = Phase::Idle;
  bool in_multi = false;
  // The header block being received; each status line starts a new one.
  HttpResponse block;
  bool block_complete = false;
  bool has_location = false;
  // Set once the final response is known.
  bool response_ready = false;
  HttpResponse response;
  // Set once the transfer has ended (CURLMSG_DONE).
  bool done = false;
  CURLcode result = CURLE_OK;
  // Whether the request of the latest leg (a redirect starts a new one) went out on an
  // established connection.
  bool request_sent = false;
  // When the server last delivered something; the idle limit counts from here.
  std::chrono::milliseconds idle_limit = kIdleTransferLimit;
  Steady::time_point last_heard{};
  // Body reading.
  const std::function<bool(std::string_view)>* sink = nullptr;
  bool stopped = false;
  std::optional<CancelToken> token;
  std::optional<CancelCallback> wake;

  ~Impl() {
    wake.reset();
    if (in_multi) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (request_headers) curl_slist_free_all(request_headers);
  }

  std::string error_text(CURLcode code) const {
    if (errbuf[0] != '\0') {
      std::string text(errbuf);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      return text;
    }
    return curl_easy_strerror(code);
  }

  void capture_response() {
    response = block;
    long code = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code != 0) {
      response.status = code;
    }
    char* ip = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &ip) == CURLE_OK && ip && *ip) {
      response.local_ip = ip;
    } else {
      response.local_ip.reset();
    }
    response_ready = true;
  }

  void heard() { last_heard = Steady::now(); }
  bool idle_too_long() const { return Steady::now() - last_heard >= idle_limit; }
  // A poll of at most `ms` that still wakes when the idle limit is reached.
  int poll_ms(int ms) const {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(idle_limit - (Steady::now() - last_heard));
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, ms));
  }
  std::string idle_text() const {
    const auto ms = idle_limit.count();
    return "el servidor no envió nada en " +
           (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
  }

  static int on_prereq(void* self_ptr, char*, char*, int, int) {
    static_cast<Impl*>(self_ptr)->request_sent = true;
    return CURL_PREREQFUNC_OK;
  }

  bool is_followed_redirect() const {
    return follow_redirects && block.status >= 300 && block.status < 400 && has_location;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    const size_t n = size * count;
    self->heard();
    std::string_view line(data, n);
    // A new block (a redirect's target, or the answer after "100 Continue") starts with a status
    // line; a header that merely begins with "HTTP/" does not.
    if (auto status = parse_status_line(line)) {
      self->block = HttpResponse{};
      self->block_complete = false;
      self->has_location = false;
      self->block.status = *status;
      return n;
    }
    if (line == "\r\n" || line == "\n") {
      self->block_complete = true;
      // The request to the redirect's target has not gone out yet.
      if (self->is_followed_redirect()) self->request_sent = false;
      return n;
    }
    if (line.front() == ' ' || line.front() == '\t') return n;  // obsolete folding: ignored
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name = ascii_lower(line.substr(0, colon));
    if (name == "location") self->has_location = true;
    self->block.headers.emplace_back(std::move(name),
                                     std::string(strip_ows(line.substr(colon + 1))));
    return n;
  }

  static size_t on_write(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    const size_t n = size * count;
    if (self->phase == Phase::Headers) {
      if (self->is_followed_redirect()) return n;  // the body of a redirect is not ours
      self->capture_response();
      // Hold the data: curl hands it over again once the caller asks for the body.
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->phase == Phase::Body && self->sink) {
      const bool taken = (*self->sink)(std::string_view(data, n));
      // Counted from when the chunk was taken: a wait for the speed limit is not the server's.
      self->heard();
      if (!taken) {
        self->stopped = true;
        return 0;
      }
      return n;
    }
    self->stopped = true;
    return 0;
  }

  // One round of the multi loop; records the end of the transfer.
  void drive() {
    int running = 0;
    curl_multi_perform(multi, &running);
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        done = true;
        result = msg->data.result;
      }
    }
  }

  void wait(int timeout_ms) { curl_multi_poll(multi, nullptr, 0, timeout_ms, nullptr); }

  void remove() {
    if (in_multi) {
      curl_multi_remove_handle(multi, easy);
      in_multi = false;
    }
  }
};

HttpConnection::HttpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpConnection::~HttpConnection() = default;

Result<const HttpResponse*> HttpConnection::send(const std::string& url,
                                                 const std::optional<std::string>& range,
                                                 const CancelToken& cancel,
                                                 const std::optional<std::string>& if_range) {
  Impl& s = *impl_;
  finish();
  cancelled_ = false;
  s.errbuf[0] = '\0';
  s.block = HttpResponse{};
  s.block_complete = false;
  s.has_location = false;
  s.response_ready = false;
  s.done = false;
  s.result = CURLE_OK;
  s.stopped = false;
  s.sink = nullptr;
  s.request_sent = false;

  if (s.request_headers) {
    curl_slist_free_all(s.request_headers);
    s.request_headers = nullptr;
  }
  if (range) {
    s.request_headers = curl_slist_append(nullptr, ("Range: " + *range).c_str());
    if (if_range) {
      s.request_headers = curl_slist_append(s.request_headers, ("If-Range: " + *if_range).c_str());
    }
  }
  curl_easy_setopt(s.easy, CURLOPT_HTTPHEADER, s.request_headers);
  const std::string request_url = encode_request_url(url);
  curl_easy_setopt(s.easy, CURLOPT_URL, request_url.c_str());

  s.token = cancel;
  CURLM* multi = s.multi;
  s.wake.emplace(cancel, [multi] { curl_multi_wakeup(multi); });

  s.phase = Impl::Phase::Headers;
  if (CURLMcode rc = curl_multi_add_handle(s.multi, s.easy); rc != CURLM_OK) {
    s.phase = Impl::Phase::Idle;
    return make_error(curl_multi_strerror(rc));
  }
  s.in_multi = true;
  s.heard();
  while (true) {
    if (cancel.fired()) {
      cancelled_ = true;
      finish();
      return make_error("operación cancelada");
    }
    s.drive();
    if (s.response_ready) return &s.response;
    if (s.done) break;
    if (s.idle_too_long()) {
      // No answer: the connection is dropped here, as if the server had closed it.
      std::string error = s.idle_text();
      finish();
      return make_error(std::move(error));
    }
    s.wait(s.poll_ms(1000));
  }
  // The transfer ended before any body byte: an empty body, or a failure.
  if (s.result == CURLE_OK) {
    s.capture_response();
    return &s.response;
  }
  if (s.block_complete && s.block.status >= 200 &&
      !(s.block.status >= 300 && s.block.status < 400)) {
    // The headers came in full, then the connection failed: a body error.
    s.capture_response();
    return &s.response;
  }
  std::string error = s.error_text(s.result);
  finish();
  return make_error(std::move(error));
}

BodyEnd HttpConnection::read_body(const std::function<bool(std::string_view)>& on_chunk,
                                  const std::function<void()>& on_idle) {
  Impl& s = *impl_;
  if (!s.response_ready) return {BodyEnd::Kind::Failed, "no hay respuesta"};
  if (s.done) {
    // Nothing was held back: the transfer ended with the headers.
    BodyEnd end =
        s.result == CURLE_OK ? BodyEnd{} : BodyEnd{BodyEnd::Kind::Failed, s.error_text(s.result)};
    finish();
    return end;
  }
  s.phase = Impl::Phase::Body;
  s.sink = &on_chunk;
  const CancelToken& cancel = *s.token;
  // Unpausing hands the held data to `on_chunk` at once; when it refuses it (a token that fired
  // before the body was asked for), the transfer is over: no later callback would tell.
  if (CURLcode unpaused = curl_easy_pause(s.easy, CURLPAUSE_CONT); unpaused != CURLE_OK) {
    s.done = true;
    s.result = unpaused;
  }
  s.heard();
  while (!s.done) {
    if (cancel.fired() && !s.stopped) {
      cancelled_ = true;
      finish();
      return {BodyEnd::Kind::Cancelled, {}};
    }
    s.drive();
    if (s.done) break;
    if (s.idle_too_long()) {
      // A body that stopped coming: dropped at this point, like a connection the server closed.
      BodyEnd stalled{BodyEnd::Kind::Failed, s.idle_text()};
      finish();
      return stalled;
    }
    if (on_idle) {
      s.wait(s.poll_ms(250));
      on_idle();
    } else {
      s.wait(s.poll_ms(1000));
    }
  }
  BodyEnd end;
  if (s.stopped) {
    end.kind = BodyEnd::Kind::Stopped;
  } else if (s.result != CURLE_OK) {
    end = {BodyEnd::Kind::Failed, s.error_text(s.result)};
  }
  finish();
  return end;
}

bool HttpConnection::request_sent() const {
  return impl_->request_sent;
}

void HttpConnection::finish() {
  Impl& s = *impl_;
  s.wake.reset();
  s.remove();
  s.sink = nullptr;
  s.phase = Impl::Phase::Idle;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

HttpClient::~HttpClient() = default;

Status HttpClient::check_proxy_url(const std::string& url) {
  global_init();
  CURLU* parsed = curl_url();
  CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &text, 0) == CURLUE_OK && text) {
      scheme = ascii_lower(text);
      curl_free(text);
    }
  }
  curl_url_cleanup(parsed);
  if (rc != CURLUE_OK) return make_error(curl_url_strerror(rc));
  static constexpr std::string_view kSchemes[] = {"http",    "https",  "socks4",
                                                  "socks4a", "socks5", "socks5h"};
  for (std::string_view known : kSchemes) {
    if (known == scheme) return ok_status();
  }
  return make_error("unsupported proxy scheme \"" + scheme + "\"");
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  global_init();
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(options)));
  auto shared = std::make_shared<Shared>();
  shared->share = curl_share_init();
  if (!shared->share) return make_error("curl_share_init failed");
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  client->shared_ = std::move(shared);
  // A first connection proves that every option is accepted.
  auto first = client->connect();
  if (!first) return Error{first.error()};
  return client;
}

Result<std::unique_ptr<HttpConnection>> HttpClient::connect() {
  global_init();
  auto impl = std::make_unique<HttpConnection::Impl>();
  impl->shared = shared_;
  impl->idle_limit = options_.idle_limit;
  impl->easy = curl_easy_init();
  impl->multi = curl_multi_init();
  if (!impl->easy || !impl->multi) return make_error("curl_easy_init failed");
  CURL* e = impl->easy;
  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, impl->errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, options_.max_redirects);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpConnection::Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, impl.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpConnection::Impl::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, impl.get());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &HttpConnection::Impl::on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, impl.get());
  if (options_.proxy_url) {
    curl_easy_setopt(e, CURLOPT_PROXY, options_.proxy_url->c_str());
    if (options_.proxy_username && options_.proxy_password) {
      curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, options_.proxy_username->c_str());
      curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, options_.proxy_password->c_str());
    }
  }
  if (options_.source_address) {
    curl_easy_setopt(e, CURLOPT_INTERFACE, ("host!" + *options_.source_address).c_str());
  }
  if (options_.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file->c_str());
  return std::unique_ptr<HttpConnection>(new HttpConnection(std::move(impl)));
}

}  // namespace tdm
