// The validators of a resource (ETag and Last-Modified): read from a response, kept in the
// download's progress, compared to tell whether two answers are one version, and sent back in
// If-Range. Sameness and difference are two questions: only an exact validator (a strong tag, or
// a date well before the answer's own Date) proves two answers the same, but any validator that
// differs (a weak tag, a recent date) proves them different.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/model/transfer_progress.h"
#include "downloader/transfer/http/client.h"

namespace tdm {

struct Validators {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  // `last_modified` names its version exactly: it lies at least a minute before the Date of the
  // answer it came with (RFC 9110, 8.8.2.2). A later or recent date, or one without a readable
  // Date, may name a second in which the file changed again.
  bool exact_date = false;
};

// The version of the resource that a download's bytes belong to: the validators and the total
// size its probe saw.
struct ResourceVersion {
  Validators validators;
  std::optional<std::uint64_t> total;
};

// A response's validators, each when present and readable as text, trimmed.
Validators response_validators(const HttpResponse& response);

// The validators the download keeps, read under the `etag` lock and, within it, the
// `last_modified` lock. A date that is not exact is kept with the weak prefix "W/", so that a
// later run, in this process or another, still knows it proves nothing the same.
Validators stored_validators(TransferProgress& progress);
void store_validators(TransferProgress& progress, const Validators& validators);
// The stored validators and the `total` of the download, each read under its own lock.
ResourceVersion stored_version(TransferProgress& progress);

// The validator that names the version of `validators` exactly, in a form that compares: a
// strong ETag, else an exact date. None when only weak tags or recent dates are there, or nothing.
std::optional<std::string> exact_version(const Validators& validators);

// Whether `validators` name a version exactly.
bool names_a_version(const Validators& validators);

// Whether `a` and `b` are known to be different versions: both have strong tags and these differ,
// or (without two strong tags) a validator both have differs, whether it can prove sameness or not.
bool validators_differ(const Validators& a, const Validators& b);

// Whether an answer under `fresh` may not be taken as the version `stored` names: a validator
// differs, or `stored` names its version exactly and `fresh` does not show that very validator.
// When `stored` names no version exactly, only a difference tells.
bool names_another_version(const Validators& stored, const Validators& fresh);

// What an answer under `met` that is not of the version `stored` says about its own version, in a
// form that compares across answers: the validators that made it another one, when they could
// name a version again (tags, exact dates). None when only a recent date tells it apart (a date of
// "now" is made per answer) or it shows nothing.
std::optional<std::string> other_version_mark(const Validators& stored, const Validators& met);

// Whether the complete length in the Content-Range value `content_range` (when present and
// readable) differs from the known total of `expected`: then the answer is of another version,
// whatever its validators say.
bool another_complete_length(const ResourceVersion& expected,
                             std::optional<std::string_view> content_range);

// The If-Range value that asks for a range of exactly the version `validators` name: a strong
// ETag, else an exact date (a weak tag never matches, and a recent date may match another
// version); none when neither can name it.
std::optional<std::string> if_range_value(const Validators& validators);

}  // namespace tdm
