#include "downloader/transfer/http/validators.h"

#include "core/utf8.h"
#include "downloader/transfer/http/headers.h"

namespace tdm {
namespace {

std::optional<std::string> validator(const HttpResponse& response, std::string_view name) {
  auto value = header_text(response, name);
  if (!value) return std::nullopt;
  return std::string(trim(*value));
}

bool differ(const std::string& stored, const std::string& fresh) {
  return normalize_validator(stored) != normalize_validator(fresh);
}

}  // namespace

Validators response_validators(const HttpResponse& response) {
  return {validator(response, "etag"), validator(response, "last-modified")};
}

Validators stored_validators(TransferProgress& progress) {
  auto etag = progress.etag.lock();
  auto last_modified = progress.last_modified.lock();
  return {*etag, *last_modified};
}

void store_validators(TransferProgress& progress, const Validators& validators) {
  progress.etag.set(validators.etag);
  progress.last_modified.set(validators.last_modified);
}

ResourceVersion stored_version(TransferProgress& progress) {
  return {stored_validators(progress), progress.total.get()};
}

bool names_a_version(const Validators& validators) {
  return validators.etag || validators.last_modified;
}

bool names_another_version(const Validators& stored, const Validators& fresh) {
  if (stored.etag && fresh.etag) return differ(*stored.etag, *fresh.etag);
  if (stored.last_modified && fresh.last_modified) {
    return differ(*stored.last_modified, *fresh.last_modified);
  }
  return false;
}

bool another_complete_length(const ResourceVersion& expected,
                             std::optional<std::string_view> content_range) {
  const std::optional<std::uint64_t> total = content_range_total(content_range);
  return expected.total && total && *expected.total != *total;
}

std::optional<std::string> if_range_value(const Validators& validators) {
  const auto& etag = validators.etag;
  if (etag && etag->size() >= 2 && etag->front() == '"' && etag->back() == '"') return etag;
  return validators.last_modified;
}

}  // namespace tdm
