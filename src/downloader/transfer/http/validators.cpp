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

// A weak tag ("W/...") never matches in a range request: it names no version exactly.
const std::optional<std::string>& strong_tag(const Validators& validators) {
  static const std::optional<std::string> kNone;
  const auto& etag = validators.etag;
  return etag && etag->size() >= 2 && etag->front() == '"' && etag->back() == '"' ? etag : kNone;
}

// A Last-Modified closer than this to the answer's Date may name a second in which the file
// changed again: it is no version of its own.
constexpr std::int64_t kVersionDateMargin = 60;

}  // namespace

Validators response_validators(const HttpResponse& response) {
  Validators validators{validator(response, "etag"), validator(response, "last-modified")};
  if (validators.last_modified) {
    const std::optional<std::int64_t> modified = parse_http_date(*validators.last_modified);
    const std::optional<std::int64_t> made =
        parse_http_date(validator(response, "date").value_or(""));
    if (modified && made && *made - *modified < kVersionDateMargin) {
      validators.last_modified.reset();
    }
  }
  return validators;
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

std::optional<std::string> exact_version(const Validators& validators) {
  if (const auto& tag = strong_tag(validators)) return "tag " + *tag;
  if (validators.last_modified) return "date " + normalize_validator(*validators.last_modified);
  return std::nullopt;
}

bool names_a_version(const Validators& validators) {
  return exact_version(validators).has_value();
}

bool names_another_version(const Validators& stored, const Validators& fresh) {
  if (!names_a_version(stored)) return false;
  const auto& stored_tag = strong_tag(stored);
  const auto& fresh_tag = strong_tag(fresh);
  if (stored_tag && fresh_tag) return *stored_tag != *fresh_tag;
  if (stored.last_modified && fresh.last_modified) {
    return normalize_validator(*stored.last_modified) != normalize_validator(*fresh.last_modified);
  }
  return true;
}

bool another_complete_length(const ResourceVersion& expected,
                             std::optional<std::string_view> content_range) {
  const std::optional<std::uint64_t> total = content_range_total(content_range);
  return expected.total && total && *expected.total != *total;
}

std::optional<std::string> if_range_value(const Validators& validators) {
  if (const auto& tag = strong_tag(validators)) return tag;
  return validators.last_modified;
}

}  // namespace tdm
