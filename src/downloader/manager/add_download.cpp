/*
 * Turns a request into a registered, running download. add_download() checks the request, builds
 * the client and chooses the folder before it touches the disk, then fixes the segment count, the
 * id and a destination claimed under that id. The claim links the later steps: the entry's real
 * location is looked up by the same id, and a failure between claim and registration has to
 * release it. The entry is filled completely before it is registered, persisted, recorded in the
 * history and given to launch_runner(), in that order.
 */
#include "downloader/manager/add_download.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <system_error>

#include "core/clock.h"
#include "core/url.h"
#include "core/utf8.h"
#include "downloader/manager/download_folder.h"
#include "downloader/manager/download_helpers.h"
#include "downloader/manager/name_length.h"
#include "downloader/manager/ownership.h"
#include "downloader/manager/runner.h"
#include "downloader/records/atomic_file.h"
#include "downloader/records/history.h"
#include "downloader/records/persistence.h"
#include "downloader/transfer/speed_limiter.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

constexpr std::uint64_t kMaxConnections = 16;
constexpr int kNumberedNames = 999;

bool has_nul(const std::optional<std::string>& text) {
  return text && text->find('\0') != std::string::npos;
}

std::string accepted_url(std::string_view trimmed) {
  std::string lower = ascii_lower(trimmed);
  for (std::string_view scheme : {"http://", "https://", "ftp://", "ftps://"}) {
    if (lower.starts_with(scheme)) return std::string(trimmed);
  }
  return "https://" + std::string(trimmed);
}

// The name before the last dot and the text after it; a name whose only dot comes first has
// no extension.
void split_name(const std::string& name, std::string& stem, std::optional<std::string>& ext) {
  // "archive.tar.gz" gives the stem "archive.tar" and the extension "gz"; ".profile" is all stem.
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    stem = name;
    ext.reset();
  } else {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  if (stem.empty() || stem == "..") stem = "download";
}

// "stem (n).ext", fitted to the longest name the download's files allow.
std::string numbered_name(const std::string& stem, const std::optional<std::string>& ext,
                          std::uint64_t n, std::size_t most_bytes) {
  return fitted_name(stem, " (" + std::to_string(n) + ")", ext, most_bytes);
}

// Claims the first free name in `folder` for `id`: the name itself, then "stem (n).ext". Never
// settles on a path that is owned or has files of any kind on disk, and two additions never
// claim one path. A name too long for the download's sidecar or part files is shortened, its
// extension kept.
fs::path claim_free_destination(DownloadManager& manager, const fs::path& folder,
                                const std::string& name, std::uint64_t parts,
                                const std::string& id) {
  // The limit depends on `parts`, so the same count must go to the search and to the name fitting.
  const std::size_t most_bytes = most_name_bytes(parts);
  std::string stem;
  std::optional<std::string> ext;
  split_name(name, stem, ext);
  FreeNameSearch search(manager, folder, parts);
  if (auto claimed = search.claim_if_free(
          name.size() <= most_bytes ? name : fitted_name(stem, "", ext, most_bytes), id)) {
    return *claimed;
  }
  for (int n = 1; n <= kNumberedNames; ++n) {
    if (auto claimed = search.claim_if_free(numbered_name(stem, ext, n, most_bytes), id)) {
      return *claimed;
    }
  }
  // Tried once when the name and its 999 numbered forms are all taken; this form carries no
  // extension.
  if (auto claimed =
          search.claim_if_free(fitted_name(stem, " (nuevo)", std::nullopt, most_bytes), id)) {
    return *claimed;
  }
  // Numbering resumes at 1000 and has no upper bound: the function returns only with a claimed
  // path.
  for (std::uint64_t n = kNumberedNames + 1;; ++n) {
    if (auto claimed = search.claim_if_free(numbered_name(stem, ext, n, most_bytes), id)) {
      return *claimed;
    }
  }
}

std::string new_uuid_v4() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Fallback when OpenSSL's generator reports failure; every byte is then drawn again, so
    // nothing of the failed call remains.
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  // Sets the version and variant bits of a random UUID: the high half of byte 6 becomes 4 and the
  // top two bits of byte 8 become 10, so 0xFF turns into 0x4F and 0xBF. The other 122 bits stay
  // random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  // 36 characters and the closing NUL.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::uint64_t clamp(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
  return value < low ? low : (value > high ? high : value);
}

}  // namespace

std::string sanitize_file_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, so multi-byte UTF-8 characters stay whole.
    bool replace = byte < 32 || byte == 127 || c == '/' || c == ':' || c == '\\';
    out.push_back(replace ? '_' : c);
  }
  // Trimming follows the replacement, so a trailing line break has already become "_" and stays;
  // callers that want it gone trim first, as add_download() does.
  std::string trimmed(trim(out));
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return "download";
  return trimmed;
}

std::string file_name_from_url(std::string_view url) {
  // Cut first, so a slash in the query cannot start a new last segment.
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  std::string_view last;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t slash = rest.find('/', start);
    std::size_t end = slash == std::string_view::npos ? rest.size() : slash;
    if (end > start) last = rest.substr(start, end - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (last.empty()) return "download";
  // Decoded after the split, so an escaped slash does not divide the name: "a%2Fb.zip" becomes
  // "a/b.zip" and then "a_b.zip".
  std::optional<std::string> decoded = percent_decode(last);
  if (!decoded || decoded->empty()) return "download";
  return sanitize_file_name(*decoded);
}

Result<std::string> add_download(const std::shared_ptr<DownloadManager>& manager,
                                 const NewDownloadMeta& meta,
                                 const std::shared_ptr<EventSink>& app_handle) {
  DownloadManager& m = *manager;
  std::string_view trimmed_url = trim(meta.url);
  if (trimmed_url.empty()) return make_error("la URL está vacía");
  // A NUL would silently cut the path short at the system call; refuse it before anything opens.
  if (has_nul(meta.dest_dir)) return make_error("la carpeta de destino contiene un carácter nulo");
  if (has_nul(meta.filename)) return make_error("el nombre de archivo contiene un carácter nulo");
  std::string url = accepted_url(trimmed_url);

  std::optional<std::string> single_interface;
  if (meta.interface) {
    std::string_view name = trim(*meta.interface);
    if (!name.empty()) single_interface = std::string(name);
  }

  Result<std::shared_ptr<HttpClient>> client = client_from_proxy(m);
  if (!client) return make_error(client.error());

  std::vector<std::string> requested = meta.interfaces;
  // The single interface counts only when the list is empty; the entry records it in either case.
  if (requested.empty() && single_interface) requested.push_back(*single_interface);
  std::vector<std::string> interfaces = effective_interfaces(m, requested);

  std::string name;
  if (meta.filename && !trim(*meta.filename).empty()) {
    name = sanitize_file_name(trim(*meta.filename));
  } else {
    name = file_name_from_url(url);
  }

  Result<fs::path> chosen_folder = download_folder(meta.dest_dir, m.home_dir, m.default_dir);
  if (!chosen_folder) return make_error(chosen_folder.error());
  const fs::path folder = std::move(*chosen_folder);
  {
    std::error_code ec;
    fs::file_status status = fs::status(folder, ec);
    if (ec || status.type() == fs::file_type::not_found) {
      std::error_code create_ec;
      fs::create_directories(folder, create_ec);
      if (create_ec) return make_error("no se pudo crear la carpeta: " + create_ec.message());
    }
  }

  // The segment count is known before the name: the name has to leave room for every part file.
  const bool ftp = is_ftp_url(url);
  std::uint64_t segments = 1;
  if (!ftp) {
    // The interface count is a lower bound for the segments: 2 requested segments on 3 interfaces
    // become 3. FTP stays at one segment whatever was asked.
    segments = clamp(meta.segments, 1, kMostSegments);
    if (interfaces.size() > segments) segments = interfaces.size();
  }

  const std::string id = new_uuid_v4();
  const fs::path dest_path =
      claim_free_destination(m, folder, name, std::max(segments, kMostSegments), id);
  if (dest_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dest_path.parent_path(), ec);
    if (ec) {
      // No entry exists yet to own the claim, so it is given back here; otherwise the name would
      // stay reserved for an unused id.
      m.reserved_paths.lock()->release(id);
      return make_error("no se pudo crear la carpeta de descarga: " + ec.message());
    }
  }

  std::string file_name = dest_path.filename().native();
  // The entry's name must be valid UTF-8; if fitting the name or the path broke that, the chosen
  // name is shown instead, while dest_path keeps the real one.
  if (file_name.empty() || !is_valid_utf8(file_name)) file_name = name;

  AppSettings settings = m.settings.get();
  // A count of 0 means no choice of its own, and the settings decide.
  const bool own_connections = meta.connections && *meta.connections > 0 && !ftp;
  std::uint64_t connections = own_connections ? *meta.connections : settings.max_connections;
  connections = clamp(connections, 1, kMaxConnections);
  // No more connections than segments: a request for 40 is clamped to 16, and with 8 segments ends
  // at 8.
  if (connections > segments) connections = segments;

  auto entry = std::make_shared<DownloadEntry>();
  entry->max_connections = own_connections ? meta.connections : std::nullopt;
  if (meta.max_speed_kbps && *meta.max_speed_kbps > 0) entry->max_speed_kbps = meta.max_speed_kbps;
  entry->app_handle = app_handle;
  entry->id = id;
  entry->url = url;
  entry->filename = file_name;
  entry->dest_path = dest_path;
  entry->real_dest_path = claimed_location(m, id).value_or(dest_path);
  entry->interfaces = std::move(interfaces);
  entry->record_path = record_file_path(m.data_dir, entry->id);
  entry->interface = single_interface;
  entry->expected_sha256 = meta.expected_sha256;
  entry->client = std::move(*client);
  // A download with its own speed limit gets a limiter to itself; the others use the manager's.
  entry->limiter = entry->max_speed_kbps ? SpeedLimiter::create(*entry->max_speed_kbps) : m.limiter;
  entry->segments = segments;
  entry->connections = connections;
  entry->created_at = system_clock()->unix_seconds();

  m.downloads.lock()->insert_or_assign(entry->id, entry);
  with_claimed_files(m, *entry,
                     [&entry](const fs::path& files_at) { persist_download(*entry, files_at); });
  record_history(m, *entry);
  // Comes last, so the run finds the entry already registered and persisted.
  launch_runner(manager, entry, false);
  return entry->id;
}

}  // namespace tdm
