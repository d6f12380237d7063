/*
 * Performs one blocking GET on the calling thread and turns the reply into parsed JSON or an error
 * text. The address and its encoded query are built first, then a libcurl easy handle is
 * configured and driven through a multi handle in a polling loop, which lets the code apply its
 * own wait-for-data time-out and ask for cancellation between polls. The libcurl callbacks and
 * that loop share one Transfer, which holds the body, the time of the last activity and whether
 * data is due. The finished body is converted to UTF-8 before it is parsed.
 */
#include "http_client.h"

#include <curl/curl.h>

#include <QList>
#include <QStringDecoder>
#include <algorithm>
#include <memory>

#include "http_client_proxy.h"

namespace http_client {

namespace {

using Clock = std::chrono::steady_clock;

// The longest we sleep in one poll; keeps the idle check close to the time-out.
constexpr std::chrono::milliseconds POLL_SLICE{50};

// The function-local static makes the global set-up run once per process, even when several
// threads make their first request together.
void initialiseCurlOnce() {
    static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)initialised;
}

struct EasyDeleter {
    void operator()(CURL *h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM *h) const { curl_multi_cleanup(h); }
};
struct UrlDeleter {
    void operator()(CURLU *h) const { curl_url_cleanup(h); }
};
struct CurlStringDeleter {
    void operator()(char *s) const { curl_free(s); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// Keeps the easy handle inside the multi handle for the scope's life.
class MultiMembership {
public:
    // Records whether the add succeeded, so that the destructor removes only a handle that really
    // joined. Every way out of perform() thus detaches the easy handle before get_json() destroys
    // either handle.
    MultiMembership(CURLM *multi, CURL *easy) : multi_(multi), easy_(easy) {
        added_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
    }
    ~MultiMembership() {
        if (added_) {
            curl_multi_remove_handle(multi_, easy_);
        }
    }
    // A copy would remove the same easy handle a second time.
    MultiMembership(const MultiMembership &) = delete;
    MultiMembership &operator=(const MultiMembership &) = delete;
    bool added() const { return added_; }

private:
    CURLM *multi_;
    CURL *easy_;
    bool added_ = false;
};

// What the callbacks see of one exchange.
struct Transfer {
    QByteArray body;
    // True from the moment a request has gone out on an established connection
    // until a new connection is being opened (after a redirect): only then does
    // the wait-for-data time-out run.
    bool awaitingData = false;
    Clock::time_point lastActivity = Clock::now();

    void touch() { lastActivity = Clock::now(); }
};

// libcurl may deliver the body in many pieces, so each is appended. Returning any count other than
// the one received would make libcurl abort the transfer with a write error.
size_t onBody(char *data, size_t size, size_t count, void *user) {
    auto *t = static_cast<Transfer *>(user);
    const size_t n = size * count;
    t->body.append(data, static_cast<qsizetype>(n));
    t->touch();
    return n;
}

// Receives one header line per call, without a terminating null, hence the length test before the
// first five characters are compared. Headers count as activity too, so a server that sends them
// slowly keeps the wait-for-data clock from running out.
size_t onHeader(char *data, size_t size, size_t count, void *user) {
    auto *t = static_cast<Transfer *>(user);
    const size_t n = size * count;
    // A new status line starts a new response: only the last one's body counts.
    if (n >= 5 && std::equal(data, data + 5, "HTTP/")) {
        t->body.clear();
    }
    t->touch();
    return n;
}

// A new connection, for instance to another host after a redirect, stops the wait-for-data clock.
// Until the next request is ready, the connect time-out set in configure() bounds the wait
// instead.
int onSocketOpened(void *user, curl_socket_t, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        static_cast<Transfer *>(user)->awaitingData = false;
    }
    return CURL_SOCKOPT_OK;
}

// Runs once the connection is established and just before the request goes out. The clock is
// restarted here so that time spent connecting is not charged to the wait for data.
int onRequestReady(void *user, char *, char *, int, int) {
    auto *t = static_cast<Transfer *>(user);
    t->awaitingData = true;
    t->touch();
    return CURL_PREREQFUNC_OK;
}

// Joins libcurl's general text for the code with the detail from the error buffer, which stays
// empty when libcurl has nothing to add.
QString curlText(CURLcode code, const char *detail) {
    QString text = QString::fromUtf8(curl_easy_strerror(code));
    if (detail != nullptr && detail[0] != '\0') {
        text += QStringLiteral(": ") + QString::fromUtf8(detail).trimmed();
    }
    return text;
}

// The address with the query appended after any query already in it (joined
// by "&"), ahead of a fragment.
QByteArray withQuery(const QByteArray &address, const QByteArray &query) {
    if (query.isEmpty()) {
        return address;
    }
    const qsizetype hash = address.indexOf('#');
    const QByteArray head = hash < 0 ? address : address.left(hash);
    const QByteArray fragment = hash < 0 ? QByteArray() : address.mid(hash);
    const qsizetype question = head.indexOf('?');
    QByteArray joined = head;
    if (question < 0) {
        joined += '?';
    } else if (question + 1 < head.size()) {
        joined += '&';
    }
    return joined + query + fragment;
}

struct Target {
    QByteArray url;  // with the query
    QByteArray scheme;
    QString host;
};

// The address to fetch, with its query; an empty url with `error` set when it
// is not an http or https address that libcurl can parse.
Target buildTarget(const Request &request, QString &error) {
    const QByteArray address = withQuery(request.url.toUtf8(), encode_query(request.params));
    Url url(curl_url());
    if (!url) {
        error = QStringLiteral("out of memory");
        return {};
    }
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, address.constData(), 0); rc != CURLUE_OK) {
        error = QStringLiteral("bad address \"%1\": %2")
                    .arg(request.url, QString::fromUtf8(curl_url_strerror(rc)));
        return {};
    }
    // The pointer stays null if the part cannot be read, and the owner then has nothing to free.
    // The text is allocated by libcurl and has to be released with curl_free, which CurlString
    // does.
    char *schemePart = nullptr;
    curl_url_get(url.get(), CURLUPART_SCHEME, &schemePart, 0);
    const CurlString scheme(schemePart);
    const QByteArray schemeText = scheme ? QByteArray(scheme.get()).toLower() : QByteArray();
    if (schemeText != "http" && schemeText != "https") {
        error = QStringLiteral("address \"%1\" is neither http nor https").arg(request.url);
        return {};
    }
    char *hostPart = nullptr;
    curl_url_get(url.get(), CURLUPART_HOST, &hostPart, 0);
    const CurlString host(hostPart);
    return {address, schemeText, host ? QString::fromUtf8(host.get()) : QString()};
}

// Without a proxy in the environment (which libcurl reads itself), the
// system's proxy settings decide.
bool applySystemProxy(CURL *easy, const Target &target) {
    if (environment_names_a_proxy()) {
        return true;
    }
    const auto proxy =
        system_proxy_for(read_system_proxy_settings(), QString::fromLatin1(target.scheme), target.host);
    // No proxy for this target counts as success and leaves the option unset. The temporary UTF-8
    // text may die after the call because libcurl copies string options.
    return !proxy || curl_easy_setopt(easy, CURLOPT_PROXY, proxy->toUtf8().constData()) == CURLE_OK;
}

// Sets the options on the easy handle and returns false if one was refused. The handle keeps plain
// pointers to `transfer` and `errorBuffer`, so both must outlive the transfer; the URL and bundle
// path are copied by libcurl.
bool configure(CURL *easy, const QByteArray &url, const Request &request, Transfer &transfer,
               char *errorBuffer) {
    const QByteArray caBundle = request.caBundlePath.toLocal8Bit();
    // At least 1 ms, because libcurl reads 0 as a request for its own default connect time-out,
    // which is far longer.
    const long connectMs =
        static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, request.timeout.count()));
    bool ok = true;
    // Remembers a failure across all the calls: one refused option makes the result false, and a
    // later success cannot turn it back.
    auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer));
    set(curl_easy_setopt(easy, CURLOPT_URL, url.constData()));
    set(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
    set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MAX_REDIRECTS));
    set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectMs));
    // Certificates are checked against the given bundle and nothing else.
    set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(easy, CURLOPT_CAINFO, caBundle.constData()));
    set(curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, caBundle.constData()));
    // No CA folder either; a TLS back end that has no such folders (Schannel) has
    // none to turn off.
    auto noCaFolder = [&set](CURLcode rc) { set(rc == CURLE_NOT_BUILT_IN ? CURLE_OK : rc); };
    noCaFolder(curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr));
    noCaFolder(curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr));
    set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody));
    set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer));
    set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader));
    set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer));
    set(curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, onSocketOpened));
    set(curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &transfer));
    set(curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onRequestReady));
    set(curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer));
    return ok;
}

// Runs the transfer to its end, or until the server has kept us waiting for
// data longer than the time-out. Returns the transfer's result code.
CURLcode perform(CURLM *multi, CURL *easy, Transfer &transfer, const Request &request, QString &error) {
    MultiMembership membership(multi, easy);
    if (!membership.added()) {
        error = QStringLiteral("cannot start the transfer");
        return CURLE_FAILED_INIT;
    }
    for (;;) {
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
            error = QString::fromUtf8(curl_multi_strerror(mc));
            return CURLE_FAILED_INIT;
        }
        // Tested before the time-out and cancellation, so a transfer that has just finished is
        // still reported by its own result.
        if (running == 0) {
            break;
        }
        // The clock restarts with every piece of data, so a long download may exceed the time-out
        // as a whole. With 3500 ms, a silent server is given up at the first pass after that,
        // about 3550 ms at the latest while polls last 50 ms.
        if (transfer.awaitingData && Clock::now() - transfer.lastActivity > request.timeout) {
            error = QStringLiteral("no data from the server for %1 ms").arg(request.timeout.count());
            return CURLE_OPERATION_TIMEDOUT;
        }
        if (request.cancelled && request.cancelled()) {
            error = QStringLiteral("cancelled");
            return CURLE_ABORTED_BY_CALLBACK;
        }
        // Returns early when a socket becomes ready, so the slice delays only the idle and
        // cancellation checks, not the data.
        if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(POLL_SLICE.count()), nullptr);
            mc != CURLM_OK) {
            error = QString::fromUtf8(curl_multi_strerror(mc));
            return CURLE_FAILED_INIT;
        }
    }
    int left = 0;
    // The result code of a finished transfer is found only in the multi handle's message queue.
    // `error` stays empty on this path even if the code is a failure, which tells get_json() to
    // take its text from libcurl.
    while (CURLMsg *msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
            return msg->data.result;
        }
    }
    error = QStringLiteral("the transfer ended without a result");
    return CURLE_FAILED_INIT;
}

bool unreservedInQuery(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

QByteArray formEncode(const QString &text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    // Room for the worst case, in which each byte becomes three characters.
    out.reserve(utf8.size() * 3);
    for (const char c : utf8) {
        if (unreservedInQuery(c)) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            // char may be signed, and a negative value would index outside HEX. For "é" the UTF-8
            // bytes C3 A9 give "%C3%A9".
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0F];
        }
    }
    return out;
}

}  // namespace

QByteArray encode_query(const QueryParams &params) {
    QByteArray out;
    for (const auto &[key, value] : params) {
        // Tests the output, not the position: even a pair with empty key and value has written
        // "=", so the next one still gets its separator.
        if (!out.isEmpty()) {
            out += '&';
        }
        out += formEncode(key) + '=' + formEncode(value);
    }
    return out;
}

QByteArray charset_of(const QByteArray &contentType) {
    const QList<QByteArray> parts = contentType.split(';');
    // Starts at 1 because part 0 is the media type. The first charset parameter decides:
    // `text/html; Charset="UTF-8"` gives "utf-8".
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray param = parts[i].trimmed();
        const qsizetype eq = param.indexOf('=');
        if (eq < 0 || param.left(eq).trimmed().toLower() != "charset") {
            continue;
        }
        QByteArray value = param.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) {
            value = value.mid(1, value.size() - 2);
        }
        return value.trimmed().toLower();
    }
    return {};
}

QByteArray to_utf8(const QByteArray &body, const QByteArray &charset) {
    QStringDecoder decoder(charset.isEmpty() ? "utf-8" : charset.constData());
    // A charset name that Qt does not know falls back to UTF-8 rather than failing the request.
    if (!decoder.isValid()) {
        decoder = QStringDecoder(QStringConverter::Utf8);
    }
    const QString text = decoder.decode(body);
    return text.toUtf8();
}

Response get_json(const Request &request) noexcept {
    Response response;
    try {
        initialiseCurlOnce();
        const Target target = buildTarget(request, response.error);
        if (target.url.isEmpty()) {
            return response;
        }
        Easy easy(curl_easy_init());
        Multi multi(curl_multi_init());
        if (!easy || !multi) {
            response.error = QStringLiteral("cannot create a libcurl handle");
            return response;
        }
        Transfer transfer;
        // Zeroed so that curlText() finds an empty detail if libcurl writes none.
        char errorBuffer[CURL_ERROR_SIZE] = {};
        if (!configure(easy.get(), target.url, request, transfer, errorBuffer) ||
            !applySystemProxy(easy.get(), target)) {
            response.error = QStringLiteral("this libcurl lacks an option the client needs");
            return response;
        }
        QString loopError;
        const CURLcode rc = perform(multi.get(), easy.get(), transfer, request, loopError);
        // Read before the failures are sorted out, so that a response cut off by a time-out or
        // cancellation still reports the status that had arrived.
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
        // A text from the loop comes first, since it says more than the code returned with it: a
        // cancellation, for example, would otherwise read as a callback abort.
        if (!loopError.isEmpty()) {
            response.error = loopError;
            return response;
        }
        if (rc != CURLE_OK) {
            response.error = curlText(rc, errorBuffer);
            return response;
        }
        if (response.status != 200) {
            response.error = QStringLiteral("status %1").arg(response.status);
            return response;
        }
        char *contentType = nullptr;
        curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_TYPE, &contentType);
        const QByteArray text = to_utf8(transfer.body, charset_of(QByteArray(contentType)));
        // The last argument turns off parse exceptions; malformed text yields a discarded value,
        // which is tested next.
        auto parsed = nlohmann::ordered_json::parse(text.constBegin(), text.constEnd(), nullptr, false);
        if (parsed.is_discarded()) {
            response.error = QStringLiteral("the body is not JSON");
            return response;
        }
        response.json = std::move(parsed);
    } catch (const std::exception &e) {
        // Restores the rule that `json` is empty whenever `error` is set.
        response.json.reset();
        response.error = QString::fromUtf8(e.what());
    } catch (...) {
        response.json.reset();
        response.error = QStringLiteral("unexpected failure");
    }
    return response;
}

}  // namespace http_client
