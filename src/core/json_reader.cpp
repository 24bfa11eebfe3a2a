/*
 * Parses a whole text into a Json tree by passing the scanner's events through a ReaderStack to a
 * DomBuilder, and writes ordered values back as text.
 */
#include "core/json_reader.h"

namespace tdm {

Result<Json> parse_json_strict(std::string_view text) {
  Json out;
  DomBuilder builder(&out);
  ReaderStack stack(builder);
  Status read = scan_json(text, stack);
  if (!read) return make_error(read.error());
  return out;
}

std::string dump_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace tdm
