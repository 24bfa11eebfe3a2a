// The validators of a resource (ETag and Last-Modified): read from a response, kept in the
// download's progress, compared to tell whether the resource changed, and sent back in If-Range.
#pragma once

#include <optional>
#include <string>

#include "downloader/model/transfer_progress.h"
#include "downloader/transfer/http/client.h"

namespace tdm {

struct Validators {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};

// A response's validators, each when present and readable as text, trimmed.
Validators response_validators(const HttpResponse& response);

// The validators the download keeps (from its last probe), read under the `etag` lock and,
// within it, the `last_modified` lock.
Validators stored_validators(TransferProgress& progress);
void store_validators(TransferProgress& progress, const Validators& validators);

// Whether `validators` hold anything that tells a version apart.
bool names_a_version(const Validators& validators);

// Whether `fresh` names another version of the resource than `stored`: the ETags decide when
// both have one, else the dates when both have one; otherwise it counts as the same.
bool names_another_version(const Validators& stored, const Validators& fresh);

// The If-Range value that asks for a range of exactly the version `validators` name: a strong
// ETag, else the Last-Modified date (a weak tag never matches, so it cannot serve); none when
// neither can name it.
std::optional<std::string> if_range_value(const Validators& validators);

}  // namespace tdm
