#pragma once

// SHA-1 through OpenSSL, which uses the processor's SHA instructions where it has them.

#include <QByteArray>
#include <QString>
#include <memory>

typedef struct evp_md_ctx_st EVP_MD_CTX;

// A SHA-1 computation fed chunk by chunk. Failures are trv::Error.
class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1 &) = delete;
    Sha1 &operator=(const Sha1 &) = delete;

    void update(const char *data, qint64 size);
    void update(const QByteArray &bytes) { update(bytes.constData(), bytes.size()); }
    // The 20 bytes of the digest; ends the computation.
    QByteArray rawDigest();
    // 40 lower-case hex digits; ends the computation.
    QString hexDigest() { return QString::fromLatin1(rawDigest().toHex()); }

private:
    struct Free {
        void operator()(EVP_MD_CTX *ctx) const;
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};
