// Proxies set in the environment for other programs are not used: with every
// proxy variable naming a stand-in proxy on loopback, the S3 engine's
// exchange and the web capture's client go straight to their peer (a closed
// port on 127.0.0.1, so the attempt fails) and the proxy sees no connection.
#include "wick_core/curl_easy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "support/proxy.hpp"
#include "support/support.hpp"
#include "wick_core/error.hpp"
#include "wick_core/runtime.hpp"
#include "wick_core/web/download/client.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace wick_core;

namespace {

std::string closed_address() { return "http://127.0.0.1:" + std::to_string(tarnwick_test::free_port()) + "/bucket/key"; }

}  // namespace

TEST(CurlEasy, EnvironmentProxiesAreIgnored) {
    tarnwick_test::LoopbackProxy proxy;
    tarnwick_test::ProxyEnvironment environment(proxy);
    {
        SCOPED_TRACE("the S3 engine");
        runtime::Runtime loop;
        runtime::HttpRequest request;
        request.url = closed_address();
        auto exchange = [&]() -> asio::awaitable<void> {
            auto started = co_await runtime::Exchange::start(request);
            co_await started->head(runtime::Clock::now() + 30s);
        };
        EXPECT_THROW(loop.run(exchange()), Error);
        EXPECT_EQ(proxy.connections(), 0);
    }
    {
        SCOPED_TRACE("the web capture's client");
        runtime::Runtime loop;
        web::client::Client client(loop.context(), "tarnwick-test");
        web::client::Request request;
        request.url = closed_address();
        auto send = [&]() -> asio::awaitable<void> { co_await client.send(request); };
        EXPECT_THROW(loop.run(send()), Error);
        EXPECT_EQ(proxy.connections(), 0);
    }
}
