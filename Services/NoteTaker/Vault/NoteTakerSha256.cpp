#include "Services/NoteTaker/Vault/NoteTakerSha256.h"

#include <openssl/evp.h>
#include <stdexcept>

namespace brintovale {

struct NoteTakerSha256::Impl {
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    ~Impl() { EVP_MD_CTX_free(context); }
};

NoteTakerSha256::NoteTakerSha256() : d(std::make_unique<Impl>())
{
    if (!d->context || EVP_DigestInit_ex(d->context, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is unavailable");
}

NoteTakerSha256::~NoteTakerSha256() = default;

void NoteTakerSha256::addData(QByteArrayView bytes)
{
    if (!bytes.isEmpty())
        EVP_DigestUpdate(d->context, bytes.data(), size_t(bytes.size()));
}

QString NoteTakerSha256::hexResult()
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(d->context, out, &length);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(out), int(length)).toHex());
}

QString NoteTakerSha256::hex(QByteArrayView bytes)
{
    NoteTakerSha256 hash;
    hash.addData(bytes);
    return hash.hexResult();
}

} // namespace brintovale
