// The validators of a resource (ETag and Last-Modified): read from a response, kept in the
// download's progress, compared to tell whether the resource changed, and sent back in If-Range.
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
};

// The version of the resource that a download's bytes belong to: the validators and the total
// size its probe saw.
struct ResourceVersion {
  Validators validators;
  std::optional<std::uint64_t> total;
};

// A response's validators, each when present and readable as text, trimmed. A Last-Modified less
// than a minute before the response's Date is left out: the file may change again within the
// same second, so such a date names no version (RFC 9110, 8.8.2.2).
Validators response_validators(const HttpResponse& response);

// The validators the download keeps (from its last probe), read under the `etag` lock and,
// within it, the `last_modified` lock.
Validators stored_validators(TransferProgress& progress);
void store_validators(TransferProgress& progress, const Validators& validators);
// The stored validators and the `total` of the download, each read under its own lock.
ResourceVersion stored_version(TransferProgress& progress);

// The validator that names the version of `validators` exactly, in a form that compares: a
// strong ETag, else the Last-Modified date. None when a weak tag is all there is, or nothing.
std::optional<std::string> exact_version(const Validators& validators);

// Whether `validators` name a version exactly.
bool names_a_version(const Validators& validators);

// Whether an answer under `fresh` may not be taken as the version `stored` names: it names
// another one (the strong ETags decide when both have one, else the dates when both have one),
// or it names none of the kinds `stored` does. When `stored` names no version, nothing is known
// to differ.
bool names_another_version(const Validators& stored, const Validators& fresh);

// Whether the complete length in the Content-Range value `content_range` (when present and
// readable) differs from the known total of `expected`: then the answer is of another version,
// whatever its validators say.
bool another_complete_length(const ResourceVersion& expected,
                             std::optional<std::string_view> content_range);

// The If-Range value that asks for a range of exactly the version `validators` name: a strong
// ETag, else the Last-Modified date (a weak tag never matches, so it cannot serve); none when
// neither can name it.
std::optional<std::string> if_range_value(const Validators& validators);

}  // namespace tdm
