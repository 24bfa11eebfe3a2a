// The script that gives the page its `shellBridge`, injected before the page's own scripts.
#pragma once

#include <string_view>

namespace tdm {

// Name of the script message handler the bridge posts to.
inline constexpr std::string_view kBridgeHandlerName = "tdmBridge";

// Name of the page-side function that takes a batch of events: an array of [event, payload].
inline constexpr std::string_view kDeliverFunctionName = "__tdmDeliverEvents";

// Source of the injected script.
std::string_view bridge_script_source();

}  // namespace tdm
