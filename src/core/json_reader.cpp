#include "core/json_reader.h"

#include <set>
#include <vector>

namespace tdm {
namespace {

struct DuplicateKey {
  std::string key;
};

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  auto detect_duplicates = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() &&
            !open_objects.back().insert(parsed.get<std::string>()).second) {
          throw DuplicateKey{parsed.get<std::string>()};
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), detect_duplicates);
  } catch (const DuplicateKey& dup) {
    return make_error("duplicate field `" + dup.key + "`");
  } catch (const Json::exception& e) {
    return make_error(e.what());
  }
}

std::string dump_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string read_json_value(const Json& j, std::string& out) {
  if (!j.is_string()) return "invalid type: expected a string";
  out = j.get_ref<const std::string&>();
  return {};
}

std::string read_json_value(const Json& j, std::uint64_t& out) {
  // nlohmann stores every non-negative integer literal as unsigned; signed, fractional,
  // exponent and out-of-range numbers land in the other number kinds.
  if (!j.is_number_unsigned()) return "invalid type: expected u64";
  out = j.get<std::uint64_t>();
  return {};
}

std::string read_json_value(const Json& j, bool& out) {
  if (!j.is_boolean()) return "invalid type: expected a boolean";
  out = j.get<bool>();
  return {};
}

}  // namespace tdm
