/*
 * Runs the HTTP client against local servers that redirect, stall, cut off or never answer, and
 * checks how each ending is reported. Each exchange follows one order: build_client gives a
 * client, connect a connection, send returns once the final headers are in, and read_body then
 * hands the body to a callback. A connection can be used for several sends in turn, and
 * cancelled() and request_sent() tell how its latest send ended. A CancelToken fired from another
 * thread must break either wait, while the idle limit ends a wait that nobody cancels.
 */
#include "downloader/transfer/http/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "downloader/transfer/http/client_factory.h"
#include "support/http/fault_server.h"
#include "support/http/test_helpers.h"

namespace tdm {
namespace {

using test::HttpFault;
using test::HttpFaultServer;
using test::HttpRequestInfo;

// Uses EXPECT because the fatal ASSERT macros return without a value and do not compile in a
// function that returns one.
std::shared_ptr<HttpClient> plain_client() {
  auto client = build_client(std::nullopt, std::nullopt);
  EXPECT_TRUE(client.ok());
  return *client;
}

// The client is a temporary that this function lets go of, so the tests rely on a connection that
// works without the caller holding its client. A failure is thrown, which GoogleTest reports as a
// failed test.
std::unique_ptr<HttpConnection> open_connection() {
  auto opened = plain_client()->connect();
  if (!opened) throw std::runtime_error(opened.error());
  return std::move(opened).value();
}

TEST(HttpClientBuild, RefusesAProxyTheClientCannotParse) {
  // The space makes the host unparseable; the scheme and port are fine.
  ProxyConfig proxy{true, "http", "bad host", 8080, std::nullopt, std::nullopt};
  auto client = build_client(proxy, std::nullopt);
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.error().starts_with("proxy inválido: ")) << client.error();
  // A message longer than the prefix proves that a reason follows it.
  EXPECT_GT(client.error().size(), std::string("proxy inválido: ").size());

  // Now the host is valid, so the scheme alone must cause the refusal.
  proxy.scheme = "gopher";
  proxy.host = "localhost";
  client = build_client(proxy, std::nullopt);
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.error().starts_with("proxy inválido: ")) << client.error();
}

// A user name without a password is dropped rather than sent alone.
TEST(HttpClientBuild, FormsTheProxyUrlAndAttachesCredentialsOnlyInPairs) {
  ProxyConfig proxy{true, "socks5", "127.0.0.1", 1080, "user", std::nullopt};
  auto client = build_client(proxy, std::nullopt);
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_EQ((*client)->options().proxy_url, "socks5://127.0.0.1:1080");
  EXPECT_EQ((*client)->options().proxy_username, std::nullopt);

  // What counts is that both values are present, not that they hold text: two empty strings still
  // form a pair and are passed on.
  proxy.username = "";
  proxy.password = "";
  client = build_client(proxy, std::nullopt);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ((*client)->options().proxy_username, "");
  EXPECT_EQ((*client)->options().proxy_password, "");

  // The scheme, host and port are still filled in, so the flag by itself must keep the proxy out
  // of the options.
  proxy.enabled = false;
  client = build_client(proxy, std::nullopt);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ((*client)->options().proxy_url, std::nullopt);
  EXPECT_EQ((*client)->options().connect_timeout_ms, 15000);
}

TEST(HttpClient, FollowsRedirectsAndReportsTheFinalResponse) {
  HttpFaultServer server;
  server.put("/file", "hello", "\"e1\"");
  server.redirect("/a", "/b", 301);
  server.redirect("/b", "/file", 302);
  auto connection = open_connection();
  CancelToken cancel;
  // Positions 1 to 3 of "hello", both ends included, are "ell", the body expected below.
  auto sent = connection->send(server.url("/a"), std::string("bytes=1-3"), cancel);
  ASSERT_TRUE(sent.ok()) << sent.error();
  const HttpResponse& response = **sent;
  EXPECT_EQ(response.status, 206);
  ASSERT_NE(response.header("ETag"), nullptr);
  // The same header is found as ETag and as etag: the lookup ignores case.
  EXPECT_EQ(*response.header("etag"), "\"e1\"");
  EXPECT_EQ(response.header("location"), nullptr);  // the redirects' headers are not kept
  EXPECT_EQ(response.local_ip, "127.0.0.1");
  std::string body;
  BodyEnd end = connection->read_body([&](std::string_view chunk) {
    body += chunk;
    return true;
  });
  EXPECT_EQ(end.kind, BodyEnd::Kind::Ended);
  EXPECT_EQ(body, "ell");
  // The Range header went along every hop.
  for (const HttpRequestInfo& request : server.requests()) EXPECT_EQ(request.range, "bytes=1-3");
}

// A status line makes the client drop the headers gathered so far, as it must between redirects.
// These two extra headers begin like one, but the first has no version or code and the second a
// number too long for a 64-bit integer. Taking either for a status line would lose the ETag or the
// length, or change the status.
TEST(HttpClient, OnlyARealStatusLineStartsANewHeaderBlock) {
  HttpFaultServer server;
  server.put("/f", "hello", "\"e1\"");
  server.set_faults([](const HttpRequestInfo&) {
    HttpFault fault;
    fault.extra_headers = {"HTTP/x: y", "HTTP/1.1 99999999999999999999999: z"};
    return fault;
  });
  auto connection = open_connection();
  CancelToken cancel;
  auto sent = connection->send(server.url("/f"), std::nullopt, cancel);
  ASSERT_TRUE(sent.ok()) << sent.error();
  const HttpResponse& response = **sent;
  EXPECT_EQ(response.status, 200);
  ASSERT_NE(response.header("etag"), nullptr);
  EXPECT_EQ(*response.header("etag"), "\"e1\"");
  ASSERT_NE(response.header("content-length"), nullptr);
  EXPECT_EQ(*response.header("content-length"), "5");
  ASSERT_NE(response.header("http/x"), nullptr);
  EXPECT_EQ(*response.header("http/x"), "y");
}

TEST(HttpClient, GivesUpAfterTenRedirectsInARow) {
  HttpFaultServer server;
  // Sets up /r0 to /r1 and so on up to /r10 to /r11. Reaching /r11 takes eleven hops, one more
  // than the client follows.
  for (int i = 0; i < 11; ++i) {
    server.redirect("/r" + std::to_string(i), "/r" + std::to_string(i + 1));
  }
  server.put("/r11", "x");
  auto connection = open_connection();
  CancelToken cancel;
  auto sent = connection->send(server.url("/r0"), std::nullopt, cancel);
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.error().find("redirect"), std::string::npos) << sent.error();
  // Giving up is a failure, not a cancel, and callers tell the two apart by this flag.
  EXPECT_FALSE(connection->cancelled());
}

TEST(HttpClient, ReusesItsConnectionForTheNextRequest) {
  HttpFaultServer server;
  server.put("/f", std::string(100000, 'x'));
  auto connection = open_connection();
  CancelToken cancel;
  // Each body is read to its end before the next send, because HTTP/1.1 can carry a new response
  // on the same connection only after the previous one is consumed.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(connection->send(server.url("/f"), std::nullopt, cancel).ok());
    EXPECT_EQ(connection->read_body([](std::string_view) { return true; }).kind,
              BodyEnd::Kind::Ended);
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The server notes which connection carried each request; equal values for the first and the
  // last mean no new one was opened.
  EXPECT_EQ(requests[2].connection, requests[0].connection);
}

TEST(HttpClient, AFiredTokenEndsAStalledBodyAtOnce) {
  HttpFaultServer server;
  server.put("/slow", std::string(1 << 20, 'x'));
  server.set_faults([](const HttpRequestInfo&) {
    HttpFault fault;
    fault.stall_after = 1000;
    return fault;
  });
  auto connection = open_connection();
  CancelToken cancel;
  test::within(std::chrono::seconds(5), "stalled body after cancel", [&] {
    // Sent before the thread exists: a failed ASSERT returns from the lambda, and destroying a
    // thread that is still joinable would terminate the program.
    ASSERT_TRUE(connection->send(server.url("/slow"), std::nullopt, cancel).ok());
    std::thread firer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel.fire();
    });
    std::size_t got = 0;
    const auto start = std::chrono::steady_clock::now();
    // The callback accepts every chunk, so the end can come only from the token, which fires while
    // the read waits for byte 1001.
    BodyEnd end = connection->read_body([&](std::string_view chunk) {
      got += chunk.size();
      return true;
    });
    firer.join();
    EXPECT_EQ(end.kind, BodyEnd::Kind::Cancelled);
    EXPECT_EQ(got, 1000u);
    // The stall never ends by itself: any bound well under the test deadline shows the token did
    // it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  });
}

TEST(HttpClient, AFiredTokenEndsAWaitForHeadersAtOnce) {
  test::SilentServer silent;
  const std::string url = silent.url();
  auto connection = open_connection();
  CancelToken cancel;
  test::within(std::chrono::seconds(5), "send to a silent server after cancel", [&] {
    // Here send itself is what blocks, so the thread must start before it. It is joined before the
    // checks, since it uses the token by reference.
    std::thread firer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel.fire();
    });
    auto sent = connection->send(url, std::nullopt, cancel);
    firer.join();
    EXPECT_FALSE(sent.ok());
    EXPECT_TRUE(connection->cancelled());
  });
}

// The server promises 500000 bytes and closes after about 1000. The headers arrived, so send
// succeeds, and the loss shows up in read_body as Failed with a reason.
TEST(HttpClient, ReportsABodyCutShortAsABodyError) {
  HttpFaultServer server;
  server.put("/f", std::string(500000, 'x'));
  server.set_faults([](const HttpRequestInfo&) {
    HttpFault fault;
    fault.abort_after = 1000;
    return fault;
  });
  auto connection = open_connection();
  CancelToken cancel;
  ASSERT_TRUE(connection->send(server.url("/f"), std::nullopt, cancel).ok());
  BodyEnd end = connection->read_body([](std::string_view) { return true; });
  EXPECT_EQ(end.kind, BodyEnd::Kind::Failed);
  EXPECT_FALSE(end.error.empty());
}

// A connection that delivers nothing for the idle limit ends as a dropped one would: without an
// answer when the server never answers, with a body error when its body stops. The limit is
// shortened here; the deadline only keeps a hang from stalling the suite.
TEST(HttpClient, ASilentConnectionEndsAtTheIdleLimit) {
  HttpFaultServer server;
  server.put("/f", std::string(1 << 20, 'x'));
  test::SilentServer never_accepted;
  struct Case {
    const char* name;
    std::string url;
    HttpFault fault;
    bool answered;  // headers came before the silence
  };
  HttpFault silent;
  silent.silent = true;
  HttpFault stalled_body;
  stalled_body.stall_after = 1000;
  // The second case never reaches the fault server, so its empty fault plays no part. Its request
  // still counts as sent, because the system completes a TCP handshake for a listening socket
  // before the program accepts it.
  const Case cases[] = {
      {"accepted, never answered", server.url("/f"), silent, false},
      {"connection never accepted", never_accepted.url(), {}, false},
      {"body stops after 1000 bytes", server.url("/f"), stalled_body, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_faults([&](const HttpRequestInfo&) { return c.fault; });
    // The limit of 1000 ms is where the "1 s" in the expected messages comes from.
    auto connection = test::impatient_sources(std::chrono::milliseconds(1000))[0].client->connect();
    ASSERT_TRUE(connection.ok());
    CancelToken cancel;
    test::within(std::chrono::seconds(20), "a silent connection", [&] {
      auto sent = (*connection)->send(c.url, std::nullopt, cancel);
      // Sending succeeds exactly when headers came before the silence. A failed ASSERT leaves just
      // this lambda, not the test.
      ASSERT_EQ(sent.ok(), c.answered) << (sent.ok() ? "" : sent.error());
      EXPECT_FALSE((*connection)->cancelled());
      if (!c.answered) {
        EXPECT_EQ(sent.error(), "el servidor no envió nada en 1 s");
        // The request went out: the server, not the connection, failed it.
        EXPECT_TRUE((*connection)->request_sent());
        return;
      }
      std::size_t got = 0;
      BodyEnd end = (*connection)->read_body([&](std::string_view chunk) {
        got += chunk.size();
        return true;
      });
      EXPECT_EQ(end.kind, BodyEnd::Kind::Failed);
      EXPECT_EQ(end.error, "el servidor no envió nada en 1 s");
      // What came before the silence was still handed over in full.
      EXPECT_EQ(got, 1000u);
    });
    server.release_stalls();
  }
}

// Every chunk restarts the idle count, and a wait for the speed limit inside the body is the
// program's, not the server's: neither a long body nor a long wait counts as silence.
TEST(HttpClient, AWaitInsideTheBodyIsNotSilence) {
  HttpFaultServer server;
  // A body that takes longer than the limit in all, in pieces that come well within it.
  server.put("/f", std::string(1'000'000, 'x'));
  // A million bytes at a million per second take about one second, twice the 500 ms limit set
  // below.
  server.set_faults([](const HttpRequestInfo&) {
    HttpFault fault;
    fault.rate_bps = 1'000'000;
    return fault;
  });
  auto connection = test::impatient_sources(std::chrono::milliseconds(500))[0].client->connect();
  ASSERT_TRUE(connection.ok());
  CancelToken cancel;
  ASSERT_TRUE((*connection)->send(server.url("/f"), std::nullopt, cancel).ok());
  std::size_t got = 0;
  BodyEnd end = (*connection)->read_body([&](std::string_view chunk) {
    // The first chunk waits longer than the limit, as a slow speed limit makes it wait.
    if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // Counted after the sleep, so the test for zero above holds for the first chunk and later ones
    // pass without delay.
    got += chunk.size();
    return true;
  });
  EXPECT_EQ(end.kind, BodyEnd::Kind::Ended) << end.error;
  EXPECT_EQ(got, 1'000'000u);
}

// The flag decides whether a failure is told as a failed connect or as a server that broke off, so
// it must describe the latest attempt, not the connection's whole past.
TEST(HttpClient, TellsAFailedConnectFromARequestTheServerFailed) {
  HttpFaultServer server;
  server.put("/f", "data");
  server.set_faults([](const HttpRequestInfo&) {
    HttpFault fault;
    // The server takes the connection and closes it without answering, so the request did go out.
    fault.refuse = true;
    return fault;
  });
  auto connection = open_connection();
  CancelToken cancel;
  auto sent = connection->send(server.url("/f"), std::nullopt, cancel);
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(connection->request_sent()) << sent.error();

  // Nothing is expected to listen on port 1, so connecting fails. The flag was true after the
  // previous send and must be cleared.
  sent = connection->send("http://127.0.0.1:1/f", std::nullopt, cancel);
  ASSERT_FALSE(sent.ok());
  EXPECT_FALSE(connection->request_sent()) << sent.error();

  // A redirect that leads nowhere: the first request went out, the one that failed did not.
  server.set_faults({});
  // The first hop is now answered normally; the second leads to the dead port, and the flag
  // follows that last hop.
  server.redirect("/away", "http://127.0.0.1:1/f");
  sent = connection->send(server.url("/away"), std::nullopt, cancel);
  ASSERT_FALSE(sent.ok());
  EXPECT_FALSE(connection->request_sent()) << sent.error();
}

}  // namespace
}  // namespace tdm
