// A body whose very first bytes are refused: the data held back with the headers reaches
// `on_chunk` while the transfer is unpaused, and the read must end there, even when the server
// then sends nothing more (a pause or cancel that came between the headers and the body).
#include <gtest/gtest.h>

#include "downloader/transfer/http/client.h"
#include "downloader/transfer/http/client_factory.h"
#include "support/http/fault_server.h"
#include "support/http/test_helpers.h"

namespace tdm {
namespace {

TEST(HttpClient, RefusingTheFirstBytesEndsTheBodyOfAStalledServer) {
  test::HttpFaultServer server;
  server.put("/stalled", std::string(1 << 20, 'x'));
  server.set_faults([](const test::HttpRequestInfo&) {
    test::HttpFault fault;
    fault.stall_after = 64 * 1024;
    return fault;
  });
  auto client = build_client(std::nullopt, std::nullopt);
  ASSERT_TRUE(client.ok());
  auto connected = (*client)->connect();
  ASSERT_TRUE(connected.ok());
  auto& connection = *connected;
  CancelToken cancel;
  ASSERT_TRUE(connection->send(server.url("/stalled"), std::nullopt, cancel).ok());
  cancel.fire();
  test::within(std::chrono::seconds(20), "a body refused from its first bytes", [&] {
    std::size_t offered = 0;
    BodyEnd end = connection->read_body([&](std::string_view chunk) {
      offered += chunk.size();
      return !cancel.fired();
    });
    EXPECT_NE(end.kind, BodyEnd::Kind::Ended);
    EXPECT_GT(offered, 0u);
  });
  server.release_stalls();
}

}  // namespace
}  // namespace tdm
