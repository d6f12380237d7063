/*
 * Computes a SHA-1 digest piece by piece in an OpenSSL context: the constructor starts it, updates
 * feed it and reading the digest finishes it, after which the object takes no more data.
 */
#include "sha1.h"

#include <openssl/evp.h>

#include "trv_error.h"

void Sha1::Free::operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
    // ctx_ already owns the context here, so it is freed when the constructor throws.
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr) != 1) {
        throw trv::Error(QStringLiteral("cannot start a SHA-1 computation"));
    }
}

Sha1::~Sha1() = default;

void Sha1::update(const char *data, qint64 size) {
    if (EVP_DigestUpdate(ctx_.get(), data, static_cast<size_t>(size)) != 1) {
        throw trv::Error(QStringLiteral("SHA-1 computation failed"));
    }
}

QByteArray Sha1::rawDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) {
        throw trv::Error(QStringLiteral("SHA-1 computation failed"));
    }
    return QByteArray(reinterpret_cast<const char *>(digest), int(length));
}
