/*
 * Routes JSON events to the reader that must take each one, and builds or skips values on the way.
 * ReaderStack keeps a frame per open container: a value goes to the root reader when nothing is
 * open, to the reader chosen by the last key inside an object, or to the one element() gives
 * inside an array. Errors return through the same stack, which adds the context of the enclosing
 * frames. Key and end events use the innermost frame unchecked, so a container must be open when
 * they arrive.
 */
#include "core/json_value_reader.h"

#include <charconv>
#include <cstdlib>
#include <string>

namespace tdm {
namespace {

Error duplicate_key(std::string_view key) {
  return make_error("duplicate field `" + std::string(key) + "`");
}

}  // namespace

// ---- ValueReader ----

Error ValueReader::mismatch() const {
  return make_error("invalid type: expected " + std::string(expected()));
}

// Containers that hand out member or element readers override these; the stack calls them only
// after a successful begin.
Result<ValueReader*> ValueReader::member(std::string_view) {
  return mismatch();
}
Result<ValueReader*> ValueReader::element() {
  return mismatch();
}

// ---- SkipReader ----

Result<ValueReader*> SkipReader::begin_object() {
  // One set for each open object, so a key may repeat at another depth: {"a":{"a":1}} passes,
  // {"a":1,"a":2} is refused.
  open_objects_.emplace_back();
  return this;
}

Result<ValueReader*> SkipReader::member(std::string_view key) {
  if (!open_objects_.back().emplace(key).second) return duplicate_key(key);
  return this;
}

Status SkipReader::end_object() {
  open_objects_.pop_back();
  return ok_status();
}

// ---- DomBuilder ----

Status DomBuilder::null_value() {
  *target_ = nullptr;
  return ok_status();
}

Status DomBuilder::bool_value(bool value) {
  *target_ = value;
  return ok_status();
}

Status DomBuilder::unsigned_value(std::uint64_t value) {
  *target_ = value;
  return ok_status();
}

Status DomBuilder::other_number(std::string_view text) {
  const char* end = text.data() + text.size();
  std::int64_t integer = 0;
  // Kept as an integer only if the whole text is consumed: "-5" is stored as -5, while "1.5" stops
  // at the point and a value below the 64-bit range sets ec, so both go on to strtod.
  auto [at, ec] = std::from_chars(text.data(), end, integer);
  if (ec == std::errc() && at == end) {
    *target_ = integer;
    return ok_status();
  }
  // The scanner checked the number's form and range.
  *target_ = std::strtod(std::string(text).c_str(), nullptr);
  return ok_status();
}

Status DomBuilder::string_value(std::string_view text) {
  *target_ = std::string(text);
  return ok_status();
}

Result<ValueReader*> DomBuilder::begin_object() {
  *target_ = Json::object();
  // target_ moves on to each child, so the container is kept here for its later members.
  open_.push_back(target_);
  return this;
}

Result<ValueReader*> DomBuilder::member(std::string_view key) {
  // The member starts as null and the next event fills it through target_; for a repeated key
  // emplace inserts nothing.
  auto [it, inserted] = open_.back()->get_ref<Json::object_t&>().emplace(key, nullptr);
  if (!inserted) return duplicate_key(key);
  target_ = &it->second;
  return this;
}

Status DomBuilder::end_object() {
  open_.pop_back();
  return ok_status();
}

Result<ValueReader*> DomBuilder::begin_array() {
  *target_ = Json::array();
  open_.push_back(target_);
  return this;
}

Result<ValueReader*> DomBuilder::element() {
  // Only the last element is ever open, so growing the list moves nothing still in use.
  target_ = &open_.back()->get_ref<Json::array_t&>().emplace_back();
  return this;
}

Status DomBuilder::end_array() {
  open_.pop_back();
  return ok_status();
}

// ---- ReaderStack ----

template <typename Failed>
Error ReaderStack::located(const Failed& failed, std::size_t levels) const {
  std::string where;
  for (std::size_t i = 0; i < levels; ++i) where += frames_[i].reader->context();
  return failed.error_with_prefix(where);
}

Result<ValueReader*> ReaderStack::next_reader() {
  if (frames_.empty()) return root_;
  // One pointer is enough for all depths: after a nested object closes, the outer one gets a key
  // or its end next, so the stale reader is replaced before another value comes.
  if (frames_.back().object) return member_;
  return frames_.back().reader->element();
}

template <typename Read>
Status ReaderStack::read_value(Read read) {
  Result<ValueReader*> target = next_reader();
  if (!target) return located(target, frames_.size());
  Status done = read(**target);
  // A number given for the text field `url` of the root record becomes "field `url`: invalid type:
  // expected a string".
  if (!done) return located(done, frames_.size());
  return done;
}

template <typename Begin>
Status ReaderStack::open(Begin begin, bool object) {
  Result<ValueReader*> target = next_reader();
  if (!target) return located(target, frames_.size());
  Result<ValueReader*> container = begin(**target);
  if (!container) return located(container, frames_.size());
  // The frame holds the reader that begin returned, which need not be the target: an optional
  // returns its inner reader, which then gets the members and the end event directly.
  frames_.push_back({*container, object});
  return ok_status();
}

Status ReaderStack::null_value() {
  return read_value([](ValueReader& r) { return r.null_value(); });
}

Status ReaderStack::bool_value(bool value) {
  return read_value([&](ValueReader& r) { return r.bool_value(value); });
}

Status ReaderStack::unsigned_value(std::uint64_t value) {
  return read_value([&](ValueReader& r) { return r.unsigned_value(value); });
}

Status ReaderStack::other_number(std::string_view text) {
  return read_value([&](ValueReader& r) { return r.other_number(text); });
}

Status ReaderStack::string_value(std::string_view text) {
  return read_value([&](ValueReader& r) { return r.string_value(text); });
}

Status ReaderStack::begin_object() {
  return open([](ValueReader& r) { return r.begin_object(); }, true);
}

Status ReaderStack::begin_array() {
  return open([](ValueReader& r) { return r.begin_array(); }, false);
}

// Key and end events concern the innermost container itself, not a value inside it: its own
// context (the member last read) does not apply.
Status ReaderStack::key(std::string_view key) {
  Result<ValueReader*> reader = frames_.back().reader->member(key);
  // With the outer frames only, a repeated `b` inside member `a` reads "field `a`: duplicate field
  // `b`".
  if (!reader) return located(reader, frames_.size() - 1);
  member_ = *reader;
  return ok_status();
}

Status ReaderStack::end_object() {
  Status ended = frames_.back().reader->end_object();
  if (!ended) return located(ended, frames_.size() - 1);
  frames_.pop_back();
  return ended;
}

Status ReaderStack::end_array() {
  Status ended = frames_.back().reader->end_array();
  if (!ended) return located(ended, frames_.size() - 1);
  frames_.pop_back();
  return ended;
}

}  // namespace tdm
