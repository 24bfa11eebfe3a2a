/*
 * Turns a response's ETag, Last-Modified and Date into `Validators`, keeps them in the download's
 * progress, and compares stored ones with those of later answers. `response_validators` decides
 * whether the date is exact; the store and load functions carry that flag through a text prefix,
 * and the comparisons rely on it. The comparisons rest on `strong_tag` and `differ`: the first
 * serves proofs of sameness, the second finds differences, and a missing validator alone is no
 * difference.
 */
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
  // Callers get a reference, so the empty answer needs an object that outlives the call.
  static const std::optional<std::string> kNone;
  const auto& etag = validators.etag;
  // The size check keeps a lone quote from passing as both the opening and the closing one.
  return etag && etag->size() >= 2 && etag->front() == '"' && etag->back() == '"' ? etag : kNone;
}

bool differ(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && normalize_validator(*a) != normalize_validator(*b);
}

// A Last-Modified closer than this to the answer's Date may name a second in which the file
// changed again: it proves no version of its own.
constexpr std::int64_t kVersionDateMargin = 60;

constexpr std::string_view kWeakPrefix = "W/";

}  // namespace

Validators response_validators(const HttpResponse& response) {
  Validators validators{validator(response, "etag"), validator(response, "last-modified")};
  if (validators.last_modified) {
    const std::optional<std::int64_t> modified = parse_http_date(*validators.last_modified);
    const std::optional<std::int64_t> made =
        parse_http_date(validator(response, "date").value_or(""));
    // With Last-Modified at 12:00:00, a Date of 12:00:59 leaves 59 seconds and the date is
    // inexact; 12:01:00 leaves 60 and makes it exact.
    validators.exact_date = modified && made && *made - *modified >= kVersionDateMargin;
  }
  return validators;
}

Validators stored_validators(TransferProgress& progress) {
  auto etag = progress.etag.lock();
  auto last_modified = progress.last_modified.lock();
  Validators validators{*etag, *last_modified};
  if (validators.last_modified) {
    std::string_view date = *validators.last_modified;
    validators.exact_date = !date.starts_with(kWeakPrefix);
    // `date` views the string being replaced, so the rest is copied into a new string before the
    // assignment.
    if (!validators.exact_date) validators.last_modified = std::string(date.substr(2));
  }
  return validators;
}

void store_validators(TransferProgress& progress, const Validators& validators) {
  progress.etag.set(validators.etag);
  std::optional<std::string> date = validators.last_modified;
  if (date && !validators.exact_date) date = std::string(kWeakPrefix) + *date;
  progress.last_modified.set(date);
}

ResourceVersion stored_version(TransferProgress& progress) {
  return {stored_validators(progress), progress.total.get()};
}

// The words put in front keep the two kinds apart, so a tag never equals a date when results are
// compared as text.
std::optional<std::string> exact_version(const Validators& validators) {
  if (const auto& tag = strong_tag(validators)) return "tag " + *tag;
  if (validators.last_modified && validators.exact_date) {
    return "date " + normalize_validator(*validators.last_modified);
  }
  return std::nullopt;
}

bool names_a_version(const Validators& validators) {
  return exact_version(validators).has_value();
}

bool validators_differ(const Validators& a, const Validators& b) {
  const auto& a_tag = strong_tag(a);
  const auto& b_tag = strong_tag(b);
  // Two strong tags name their bytes: equal ones are the same bytes whatever the dates say.
  if (a_tag && b_tag) return *a_tag != *b_tag;
  return differ(a.etag, b.etag) || differ(a.last_modified, b.last_modified);
}

bool names_another_version(const Validators& stored, const Validators& fresh) {
  if (validators_differ(stored, fresh)) return true;
  if (!names_a_version(stored)) return false;
  const auto& stored_tag = strong_tag(stored);
  const auto& fresh_tag = strong_tag(fresh);
  const bool same_tag = stored_tag && fresh_tag && *stored_tag == *fresh_tag;
  // An exact date seen again is the same modification, whatever the new answer's Date.
  const bool same_date = stored.exact_date && stored.last_modified && fresh.last_modified &&
                         !differ(stored.last_modified, fresh.last_modified);
  // Silence counts against the answer here: if the stored version has a strong tag and the new
  // answer carries no validators, nothing differs above, yet neither flag holds and the result is
  // true.
  return !same_tag && !same_date;
}

std::optional<std::string> other_version_mark(const Validators& stored, const Validators& met) {
  const auto& stored_tag = strong_tag(stored);
  const auto& met_tag = strong_tag(met);
  if (stored_tag && met_tag) {
    if (*stored_tag != *met_tag) return "tag " + *met_tag;
  } else {
    std::string mark;
    if (differ(stored.etag, met.etag)) mark = "tag " + *met.etag;
    if (differ(stored.last_modified, met.last_modified) && met.exact_date) {
      mark += " date " + normalize_validator(*met.last_modified);
    }
    if (!mark.empty()) return mark;
    // With no mark made, a difference can only come from a date that is not exact, which names
    // nothing to compare later.
    if (validators_differ(stored, met)) return std::nullopt;
  }
  return exact_version(met);
}

bool another_complete_length(const ResourceVersion& expected,
                             std::optional<std::string_view> content_range) {
  // An unknown total on either side gives false; a known total of 1000 against a complete length
  // of 2000 gives true.
  const std::optional<std::uint64_t> total = content_range_total(content_range);
  return expected.total && total && *expected.total != *total;
}

std::optional<std::string> if_range_value(const Validators& validators) {
  if (const auto& tag = strong_tag(validators)) return tag;
  if (validators.exact_date) return validators.last_modified;
  return std::nullopt;
}

}  // namespace tdm
