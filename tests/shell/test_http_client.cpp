#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "env_guard.h"
#include "http_client.h"
#include "http_client_proxy.h"
#include "http_test_server.h"

using http_client::get_json;
using http_client::Request;
using nlohmann::json;
using test_support::HttpTestServer;
using namespace std::chrono_literals;

namespace {

// Keeps proxies of the machine out of requests to 127.0.0.1.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both spellings are cleared because environment names are case-sensitive outside Windows.
        // An inherited no_proxy matters too: it could exempt the host that the proxy test expects
        // to be sent through its proxy.
        for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            env_.unset(name);
        }
    }

    // Builds the request the tests start from; they then change single fields, such as params,
    // cancelled or caBundlePath.
    static Request request(const QString &url, std::chrono::milliseconds timeout = 3500ms) {
        Request r;
        r.url = url;
        r.timeout = timeout;
        // No bundle is expected at this path, so plain HTTP exchanges have to work without one.
        // The certificate test uses the same path to show that HTTPS fails with it.
        r.caBundlePath = QStringLiteral("/nonexistent/cacert.pem");
        return r;
    }

    // GoogleTest builds a new fixture object for each test, so every test starts with a guard of
    // its own.
    test_support::EnvGuard env_;
};

// Describes one canned answer for the server. The explicit json::array calls keep the header a
// list of name and value pairs; with plain braces nlohmann would turn a pair that starts with a
// string into an object member.
json route(int status, const std::string &body, const std::string &contentType = "application/json") {
    return {{"status", status},
            {"body", body},
            {"headers", json::array({json::array({"Content-Type", contentType})})}};
}

// The JSON is given only when the status is exactly 200 and the body parses. /created and /error
// carry valid JSON and still yield none, and /missing is absent from the table, so it gets 404.
TEST_F(HttpClientTest, OnlyStatus200WithJsonBodyIsParsed) {
    HttpTestServer server({{"/object", route(200, R"({"b": 1, "a": [true, null]})")},
                           {"/array", route(200, "[1, 2]")},
                           {"/null", route(200, " null ")},
                           {"/string", route(200, R"("text")")},
                           {"/garbage", route(200, "<html>not json</html>", "text/html")},
                           {"/empty", route(200, "")},
                           {"/created", route(201, R"({"latest_version": "9"})")},
                           {"/nocontent", route(204, "")},
                           {"/error", route(500, R"({"latest_version": "9"})")}});
    struct Case {
        const char *path;
        long status;
        // An empty optional means no JSON is expected. That differs from a JSON null: the body "
        // null " gives an optional that holds a null value.
        std::optional<json> expected;
    };
    const Case cases[] = {
        {"/object", 200, json::parse(R"({"b": 1, "a": [true, null]})")},
        {"/array", 200, json::array({1, 2})},
        {"/null", 200, json(nullptr)},
        {"/string", 200, json("text")},
        {"/garbage", 200, std::nullopt},
        {"/empty", 200, std::nullopt},
        {"/created", 201, std::nullopt},
        {"/nocontent", 204, std::nullopt},
        {"/missing", 404, std::nullopt},
        {"/error", 500, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const auto response = get_json(request(server.url(QString::fromLatin1(c.path))));
        EXPECT_EQ(response.status, c.status);
        // Stops the test on a mismatch, since the dereference below needs both optionals to be
        // filled.
        ASSERT_EQ(response.json.has_value(), c.expected.has_value()) << response.error.toStdString();
        if (c.expected) {
            // Converting to plain json, which sorts its members, leaves member order out of the
            // comparison; the next test checks the order.
            EXPECT_EQ(json(*response.json), *c.expected);
            EXPECT_TRUE(response.error.isEmpty());
        } else {
            EXPECT_FALSE(response.error.isEmpty());
        }
    }
}

TEST_F(HttpClientTest, ObjectMembersKeepTheirOrder) {
    HttpTestServer server({{"/p", route(200, R"({"zeta": 1, "alpha": 2, "mid": 3})")}});
    const auto response = get_json(request(server.url(QStringLiteral("/p"))));
    ASSERT_TRUE(response.json);
    // Compares the text, because order is lost in a plain json value: that would print alpha, mid,
    // zeta.
    EXPECT_EQ(response.json->dump(), R"({"zeta":1,"alpha":2,"mid":3})");
}

// Parameters keep the order of the list, a space becomes + and other reserved or non-ASCII
// characters become percent-encoded UTF-8, so ç gives %C3%A7. With a query already in the URL they
// are joined by & after x=1, and the fragment is not sent.
TEST_F(HttpClientTest, QueryIsEncodedInOrderAndAppendedToAnExistingOne) {
    HttpTestServer server({{"/p", route(200, "{}")}});
    Request r = request(server.url(QStringLiteral("/p")));
    r.params = {{QStringLiteral("app_version"), QStringLiteral("1.0.0")},
                {QStringLiteral("os"), QStringLiteral("win dows")},
                {QStringLiteral("a&b"), QStringLiteral("ç=/?")}};
    ASSERT_TRUE(get_json(r).json);
    r.url = server.url(QStringLiteral("/p?x=1#frag"));
    ASSERT_TRUE(get_json(r).json);
    r.url = server.url(QStringLiteral("/p"));
    // Without parameters the URL must stay as it is, with no trailing question mark.
    r.params.clear();
    ASSERT_TRUE(get_json(r).json);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0]["path"], "/p?app_version=1.0.0&os=win+dows&a%26b=%C3%A7%3D%2F%3F");
    EXPECT_EQ(seen[1]["path"], "/p?x=1&app_version=1.0.0&os=win+dows&a%26b=%C3%A7%3D%2F%3F");
    EXPECT_EQ(seen[2]["path"], "/p");
}

TEST_F(HttpClientTest, SendsNoHeaderOfItsOwn) {
    HttpTestServer server({{"/p", route(200, "{}")}});
    ASSERT_TRUE(get_json(request(server.url(QStringLiteral("/p")))).json);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    for (const auto &header : seen[0]["headers"]) {
        const std::string name = header[0];
        // The comparison is case-sensitive, and any name besides these two fails, a User-Agent for
        // instance.
        EXPECT_TRUE(name == "Host" || name == "Accept") << name;
    }
}

TEST_F(HttpClientTest, FollowsRedirectsUpToThirty) {
    HttpTestServer server(
        {{"/final", route(200, R"({"ok": true})")}, {"/nowhere", {{"status", 302}, {"body", ""}}}});
    const auto chain = get_json(request(server.url(QStringLiteral("/hop/3/final"))));
    ASSERT_TRUE(chain.json) << chain.error.toStdString();
    EXPECT_EQ(json(*chain.json), json({{"ok", true}}));
    // /hop/3 leads through /hop/2, /hop/1 and /hop/0 to /final: four redirects, five requests.
    EXPECT_EQ(server.requests().size(), 5u);

    // /hop/29 takes 30 redirects to reach /final.
    EXPECT_TRUE(get_json(request(server.url(QStringLiteral("/hop/29/final")))).json);

    // One hop more makes 31 redirects, just past the limit.
    const auto tooMany = get_json(request(server.url(QStringLiteral("/hop/30/final"))));
    EXPECT_FALSE(tooMany.json);

    // A 302 without a Location header leaves nowhere to go, so the exchange ends with that status
    // and no JSON.
    const auto noTarget = get_json(request(server.url(QStringLiteral("/nowhere"))));
    EXPECT_FALSE(noTarget.json);
    EXPECT_EQ(noTarget.status, 302);
}

TEST_F(HttpClientTest, SilentServerEndsTheExchangeAfterTheTimeout) {
    HttpTestServer server({{"/silent", {{"delay", 20}, {"body", "{}"}}}});
    QElapsedTimer clock;
    clock.start();
    const auto response = get_json(request(server.url(QStringLiteral("/silent")), 600ms));
    const qint64 elapsed = clock.elapsed();
    EXPECT_FALSE(response.json);
    // Status 0 stands for an exchange in which no HTTP answer arrived.
    EXPECT_EQ(response.status, 0);
    // The lower bound leaves 50 ms below the 600 ms time-out for timer inaccuracy.
    EXPECT_GE(elapsed, 550);
    EXPECT_LT(elapsed, 5000);  // far below the server's 20 s
}

TEST_F(HttpClientTest, CancelledExchangeEndsWithoutWaitingForTheTimeout) {
    HttpTestServer server({{"/silent", {{"delay", 20}, {"body", "{}"}}}});
    Request r = request(server.url(QStringLiteral("/silent")), 10000ms);
    QElapsedTimer clock;
    clock.start();
    // Turns true after 300 ms, while the server is still silent. The 3 s bound below lies well
    // under the 10 s time-out, so only the cancellation can end the exchange in time. The lambda
    // refers to the local clock, which therefore has to outlive the call.
    r.cancelled = [&clock] { return clock.elapsed() > 300; };
    const auto response = get_json(r);
    EXPECT_FALSE(response.json);
    EXPECT_LT(clock.elapsed(), 3000);
}

TEST_F(HttpClientTest, TimeoutBoundsEachWaitNotTheWholeExchange) {
    // Four pieces 400 ms apart: 1.2 s in all, each wait below the 800 ms time-out.
    HttpTestServer server({{"/drip",
                            {{"chunks", {"{\"a\"", ": ", "[1,", " 2]}"}},
                             {"chunk_delay", 0.4},
                             {"headers", {{"Content-Type", "application/json"}}}}}});
    const auto response = get_json(request(server.url(QStringLiteral("/drip")), 800ms));
    ASSERT_TRUE(response.json) << response.error.toStdString();
    EXPECT_EQ(json(*response.json), json::parse(R"({"a": [1, 2]})"));
}

// The same text arrives in three encodings and must come out as the same UTF-8 string. The first
// two bodies are passed as hex because their bytes are not valid UTF-8, which nlohmann strings are
// expected to hold.
TEST_F(HttpClientTest, BodyIsDecodedByItsDeclaredCharacterSet) {
    // FFFE is the little-endian byte order mark. The code units are copied in the host's own
    // order, so the mark fits on little-endian machines. The size is doubled because QString
    // counts 16-bit units, not bytes.
    const QByteArray utf16 = QByteArray::fromHex("FFFE") + [] {
        const QString text = QStringLiteral(u"{\"reason\": \"Atualização\"}");
        return QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
    }();
    HttpTestServer server(
        {{"/utf16",
          {{"body_hex", utf16.toHex().toStdString()},
           {"headers", {{"Content-Type", "application/json; charset=\"UTF-16\""}}}}},
         {"/latin1",
          {{"body_hex", QByteArray("{\"reason\": \"Atualiza\xe7\xe3o\"}").toHex().toStdString()},
           {"headers", {{"Content-Type", "text/plain; charset=ISO-8859-1"}}}}},
         {"/plain", route(200, "{\"reason\": \"Atualização\"}", "application/json")}});
    for (const char *path : {"/utf16", "/latin1", "/plain"}) {
        SCOPED_TRACE(path);
        const auto response = get_json(request(server.url(QString::fromLatin1(path))));
        ASSERT_TRUE(response.json) << response.error.toStdString();
        EXPECT_EQ((*response.json)["reason"], "Atualização");
    }
}

TEST_F(HttpClientTest, RefusesAddressesThatAreNotHttp) {
    // In turn: no scheme, two schemes other than HTTP, an empty address and a missing host. Each
    // must come back with an error text.
    for (const char *url : {"127.0.0.1:1/api/v1/update/policy", "ftp://127.0.0.1/policy",
                            "file:///etc/hostname", "", "http://"}) {
        SCOPED_TRACE(url);
        const auto response = get_json(request(QString::fromLatin1(url)));
        EXPECT_FALSE(response.json);
        EXPECT_FALSE(response.error.isEmpty());
    }
}

TEST_F(HttpClientTest, UnreachableServerGivesNothing) {
    // A port that was just free: the connection is refused.
    int port = 0;
    {
        HttpTestServer server({});
        port = server.port();
    }
    const auto response = get_json(request(QStringLiteral("http://127.0.0.1:%1/p").arg(port), 1000ms));
    EXPECT_FALSE(response.json);
    EXPECT_EQ(response.status, 0);
}

TEST_F(HttpClientTest, HonoursTheProxyOfTheEnvironment) {
    HttpTestServer proxy({{"/api/v1/update/policy", route(200, R"({"via": "proxy"})")}});
    // Has to come after SetUp, which removes this variable. The fixture's own server plays the
    // proxy here.
    env_.set("http_proxy", proxy.url(QString()).toUtf8());
    const auto response =
        get_json(request(QStringLiteral("http://updates.trevalo.example/api/v1/update/policy")));
    ASSERT_TRUE(response.json) << response.error.toStdString();
    EXPECT_EQ((*response.json)["via"], "proxy");
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    // A client talking to a proxy sends the absolute URL instead of only the path, which shows the
    // request was not made directly. The proxy receives the host name as it stands, so the name
    // need not resolve.
    EXPECT_EQ(seen[0]["path"], "http://updates.trevalo.example/api/v1/update/policy");
}

TEST_F(HttpClientTest, HttpsCertificateIsCheckedAgainstTheGivenBundle) {
    HttpTestServer server({{"/p", route(200, R"({"secure": true})")}}, /*tls=*/true);
    Request r = request(server.url(QStringLiteral("/p")));
#ifdef _WIN32
    // Schannel matches the host only against the certificate's DNS names.
    r.url.replace(QStringLiteral("//127.0.0.1:"), QStringLiteral("//localhost:"));
#endif

    r.caBundlePath = server.caBundle();
    const auto trusted = get_json(r);
    ASSERT_TRUE(trusted.json) << trusted.error.toStdString();
    EXPECT_EQ((*trusted.json)["secure"], true);

    // Same server and URL, only the bundle differs: one that does not vouch for the server, then
    // one that cannot be read. Status 0 shows that the exchange failed during the TLS handshake or
    // before it.
    for (const QString &bundle : {server.otherCaBundle(), QStringLiteral("/nonexistent/cacert.pem")}) {
        SCOPED_TRACE(bundle.toStdString());
        r.caBundlePath = bundle;
        const auto refused = get_json(r);
        EXPECT_FALSE(refused.json);
        EXPECT_EQ(refused.status, 0);
    }
    // Only the trusted attempt got as far as a request.
    EXPECT_EQ(server.requests().size(), 1u);
}

// The parameter name is matched in any case, and the value comes back in lower case, without
// quotes or what follows the next semicolon. Without a charset the result is empty.
TEST(HttpClientHelpers, CharsetOfContentType) {
    struct Case {
        const char *contentType;
        const char *charset;
    };
    const Case cases[] = {
        {"application/json", ""},
        {"application/json; charset=UTF-8", "utf-8"},
        {"text/plain;CHARSET=\"iso-8859-1\" ; q=1", "iso-8859-1"},
        {"", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(http_client::charset_of(c.contentType), QByteArray(c.charset)) << c.contentType;
    }
    // An unknown charset leaves the bytes unchanged instead of losing the body.
    EXPECT_EQ(http_client::to_utf8("{\"a\": \"\xc3\xa7\"}", "no-such-charset"),
              QByteArray("{\"a\": \"\xc3\xa7\"}"));
}

}  // namespace

namespace {

TEST(SystemProxy, SettingsGiveTheProxyForSchemeAndHost) {
    using http_client::SystemProxySettings;
    struct Case {
        SystemProxySettings settings;
        const char *scheme;
        const char *host;
        std::optional<QString> expected;
    };
    // Builds enabled settings; the disabled case is written out in the table's first row.
    const auto on = [](const char *server, const char *bypass = "") {
        return SystemProxySettings{true, QString::fromLatin1(server), QString::fromLatin1(bypass)};
    };
    // Bypass patterns are separated by semicolons, ignore case and tolerate a space after the
    // separator: "*.Example; 10.*" exempts updates.trevalo.example. "*.example" does not match
    // example.org, and <local> exempts intranet, which has no dot, but not a.example.
    const Case cases[] = {
        {SystemProxySettings{false, QStringLiteral("proxy:8080"), QString()}, "https", "a.example",
         std::nullopt},
        {on(""), "https", "a.example", std::nullopt},
        {on("proxy:8080"), "https", "a.example", QStringLiteral("http://proxy:8080")},
        {on("proxy:8080"), "http", "a.example", QStringLiteral("http://proxy:8080")},
        {on("http=hp:80;https=sp:443"), "https", "a.example", QStringLiteral("http://sp:443")},
        {on("http=hp:80;https=sp:443"), "http", "a.example", QStringLiteral("http://hp:80")},
        {on("http=hp:80"), "https", "a.example", std::nullopt},
        {on("https=https://sp:443"), "https", "a.example", QStringLiteral("https://sp:443")},
        {on("socks=sk:1080"), "https", "a.example", QStringLiteral("socks4://sk:1080")},
        {on("proxy:8080", "<local>"), "https", "intranet", std::nullopt},
        {on("proxy:8080", "<local>"), "https", "a.example", QStringLiteral("http://proxy:8080")},
        {on("proxy:8080", "*.Example; 10.*"), "https", "updates.trevalo.example", std::nullopt},
        {on("proxy:8080", "*.example;10.*"), "http", "10.1.2.3", std::nullopt},
        {on("proxy:8080", "*.example"), "http", "example.org", QStringLiteral("http://proxy:8080")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings.server.toStdString() + " / " + c.settings.bypass.toStdString() + " / " +
                     c.host);
        EXPECT_EQ(http_client::system_proxy_for(c.settings, QString::fromLatin1(c.scheme),
                                                QString::fromLatin1(c.host)),
                  c.expected);
    }
}

}  // namespace
