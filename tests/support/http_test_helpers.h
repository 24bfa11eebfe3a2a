// Shorthands shared by the HTTP engine tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/cancel_token.h"
#include "downloader/model/transfer_outcome.h"
#include "downloader/transfer/http_source.h"

namespace tdm::test {

// One source without an interface, through a client built the program's way.
HttpSources direct_sources();

// "Done", "Interrupted" or "Failed: <message>", for readable assertions.
std::string describe(const TransferOutcome& outcome);

// Runs `body` on a thread and fails the test when it has not returned within `deadline`
// (the thread is then left running; the process ends with the test binary).
void within(std::chrono::milliseconds deadline, const std::string& what,
            std::function<void()> body);

}  // namespace tdm::test
