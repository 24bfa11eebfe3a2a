// What an engine hands back to the runner at the end of a transfer.
#pragma once

#include <string>

namespace tdm {

struct TransferOutcome {
  enum class Kind { Done, Interrupted, Failed };
  Kind kind = Kind::Done;
  std::string message;  // the Spanish error text of Failed

  static TransferOutcome done() { return {Kind::Done, {}}; }
  static TransferOutcome interrupted() { return {Kind::Interrupted, {}}; }
  static TransferOutcome failed(std::string text) { return {Kind::Failed, std::move(text)}; }

  bool is_done() const { return kind == Kind::Done; }
  bool is_interrupted() const { return kind == Kind::Interrupted; }
  bool is_failed() const { return kind == Kind::Failed; }
};

}  // namespace tdm
