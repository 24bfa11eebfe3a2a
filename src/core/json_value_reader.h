// Readers that take JSON events into typed values: one reader per kind of value (text, u64,
// boolean, optional, list; records in json_reader.h), a reader that skips a value whole, one
// that builds a parsed value, and the stack that hands each event to the reader it belongs to.
// Nothing is built that the target does not keep, and a key given twice is refused in every
// object, skipped ones included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json_events.h"
#include "core/result.h"

namespace tdm {

// Reads one JSON value into its target. Containers hand out the reader of each member or
// element; a reader may hand out itself when it reads a whole subtree on its own.
class ValueReader {
 public:
  virtual ~ValueReader() = default;

  virtual Status null_value() { return mismatch(); }
  virtual Status bool_value(bool) { return mismatch(); }
  virtual Status unsigned_value(std::uint64_t) { return mismatch(); }
  virtual Status other_number(std::string_view) { return mismatch(); }
  virtual Status string_value(std::string_view) { return mismatch(); }

  // The reader that takes the members (or elements) of the container just opened.
  virtual Result<ValueReader*> begin_object() { return mismatch(); }
  virtual Result<ValueReader*> member(std::string_view key);
  virtual Status end_object() { return ok_status(); }
  virtual Result<ValueReader*> begin_array() { return mismatch(); }
  virtual Result<ValueReader*> element();
  virtual Status end_array() { return ok_status(); }

  // Where a problem in the value being read lies, as a prefix ("field `url`: ").
  virtual std::string context() const { return {}; }

 protected:
  // What the target takes, for the type error: "a string", "u64", ...
  virtual std::string_view expected() const = 0;

 private:
  Error mismatch() const;
};

// Skips a value of any shape, still refusing a key given twice in any of its objects.
class SkipReader final : public ValueReader {
 public:
  Status null_value() override { return ok_status(); }
  Status bool_value(bool) override { return ok_status(); }
  Status unsigned_value(std::uint64_t) override { return ok_status(); }
  Status other_number(std::string_view) override { return ok_status(); }
  Status string_value(std::string_view) override { return ok_status(); }
  Result<ValueReader*> begin_object() override;
  Result<ValueReader*> member(std::string_view key) override;
  Status end_object() override;
  Result<ValueReader*> begin_array() override { return this; }
  Result<ValueReader*> element() override { return this; }

 protected:
  std::string_view expected() const override { return "any value"; }

 private:
  std::vector<std::unordered_set<std::string>> open_objects_;  // keys of each open object
};

// Builds the parsed value of the whole document.
class DomBuilder final : public ValueReader {
 public:
  explicit DomBuilder(Json* root) : target_(root) {}
  Status null_value() override;
  Status bool_value(bool value) override;
  Status unsigned_value(std::uint64_t value) override;
  Status other_number(std::string_view text) override;
  Status string_value(std::string_view text) override;
  Result<ValueReader*> begin_object() override;
  Result<ValueReader*> member(std::string_view key) override;
  Status end_object() override;
  Result<ValueReader*> begin_array() override;
  Result<ValueReader*> element() override;
  Status end_array() override;

 protected:
  std::string_view expected() const override { return "any value"; }

 private:
  Json* target_;             // the value the next event fills
  std::vector<Json*> open_;  // the open containers, innermost last
};

// Hands each event to the reader it belongs to, starting with `root` for the document. An error
// is prefixed with the context of the readers around it.
class ReaderStack final : public JsonEvents {
 public:
  explicit ReaderStack(ValueReader& root) : root_(&root) {}

  Status null_value() override;
  Status bool_value(bool value) override;
  Status unsigned_value(std::uint64_t value) override;
  Status other_number(std::string_view text) override;
  Status string_value(std::string_view text) override;
  Status begin_object() override;
  Status key(std::string_view key) override;
  Status end_object() override;
  Status begin_array() override;
  Status end_array() override;

 private:
  struct Frame {
    ValueReader* reader;
    bool object;
  };
  template <typename Read>
  Status read_value(Read read);
  template <typename Begin>
  Status open(Begin begin, bool object);
  Result<ValueReader*> next_reader();
  // `failed` with the context of the `levels` outermost frames before its text.
  template <typename Failed>
  Error located(const Failed& failed, std::size_t levels) const;

  ValueReader* root_;
  ValueReader* member_ = nullptr;  // the reader of the current member's value
  std::vector<Frame> frames_;
};

// ---- typed readers; records are read by the specialisation in json_reader.h ----

template <typename T>
class Reader;

template <>
class Reader<std::string> final : public ValueReader {
 public:
  void bind(std::string* out) { out_ = out; }
  Status string_value(std::string_view text) override {
    out_->assign(text);
    return ok_status();
  }

 protected:
  std::string_view expected() const override { return "a string"; }

 private:
  std::string* out_ = nullptr;
};

// Only a non-negative integer that fits in 64 bits: no sign, fraction, exponent or string.
template <>
class Reader<std::uint64_t> final : public ValueReader {
 public:
  void bind(std::uint64_t* out) { out_ = out; }
  Status unsigned_value(std::uint64_t value) override {
    *out_ = value;
    return ok_status();
  }

 protected:
  std::string_view expected() const override { return "u64"; }

 private:
  std::uint64_t* out_ = nullptr;
};

template <>
class Reader<bool> final : public ValueReader {
 public:
  void bind(bool* out) { out_ = out; }
  Status bool_value(bool value) override {
    *out_ = value;
    return ok_status();
  }

 protected:
  std::string_view expected() const override { return "a boolean"; }

 private:
  bool* out_ = nullptr;
};

// null empties the optional; any other value is read as T.
template <typename T>
class Reader<std::optional<T>> final : public ValueReader {
 public:
  void bind(std::optional<T>* out) { out_ = out; }
  Status null_value() override {
    out_->reset();
    return ok_status();
  }
  Status bool_value(bool value) override { return inner().bool_value(value); }
  Status unsigned_value(std::uint64_t value) override { return inner().unsigned_value(value); }
  Status other_number(std::string_view text) override { return inner().other_number(text); }
  Status string_value(std::string_view text) override { return inner().string_value(text); }
  Result<ValueReader*> begin_object() override { return inner().begin_object(); }
  Result<ValueReader*> begin_array() override { return inner().begin_array(); }

 protected:
  std::string_view expected() const override { return "an optional value"; }

 private:
  ValueReader& inner() {
    out_->emplace();
    inner_.bind(&**out_);
    return inner_;
  }
  std::optional<T>* out_ = nullptr;
  Reader<T> inner_;
};

// A list is replaced whole; its elements are read one after the other by one reader.
template <typename T>
class Reader<std::vector<T>> final : public ValueReader {
 public:
  void bind(std::vector<T>* out) { out_ = out; }
  Result<ValueReader*> begin_array() override {
    out_->clear();
    return this;
  }
  Result<ValueReader*> element() override {
    element_.bind(&out_->emplace_back());
    return &element_;
  }

 protected:
  std::string_view expected() const override { return "a sequence"; }

 private:
  std::vector<T>* out_ = nullptr;
  Reader<T> element_;
};

}  // namespace tdm
